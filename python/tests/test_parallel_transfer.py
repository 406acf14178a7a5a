"""A sync the server hands to extra connections: every connection's files are written and the output
of the worker threads reaches the result of the command that asked for them, and Ctrl-C stops it, also
while the extra connections are still being set up."""

import hashlib
import os
import signal
import socket
import subprocess
import threading
import time

import Z7
from adapter_support import connect
from child_support import CHILD_SECONDS, finish, read_line, start_child
from testserver import tls, transfer


def _interrupt_within_3_seconds(child):
    """Sends the child SIGINT; its command must end with KeyboardInterrupt within 3 s of it."""
    sent = time.monotonic()
    os.kill(child.pid, signal.SIGINT)
    words = read_line(child, "interrupted")
    assert float(words[1]) - sent < 3.0


def test_sync_with_two_peers_writes_every_connections_files(scripted_server, tmp_path):
    shares = [[{"path": str(tmp_path / ("c%d-f%d" % (c, f))), "data": "conn %d file %d\n" % (c, f)}
               for f in range(3)] for c in range(2)]
    step = {"vars": [["token", "PY1"], ["peer", "2"]], "files": shares}
    server = scripted_server({"sync": lambda cmd: transfer.parallel_step(cmd, step),
                              "transmit": transfer.transmit})
    z7 = connect(server, user="ann")
    out = z7.run("sync")
    transmits = [line for line in out if line.startswith("transmit args=-tPY1 user=ann ")]
    assert len(transmits) == 2, out
    assert sorted(line for line in out if line.startswith("wrote ")) == sorted(
        "wrote c%d-f%d ok" % (c, f) for c in range(2) for f in range(3))
    assert out[-1] == "receive: no reply transmits=2"
    for c in range(2):
        for f in range(3):
            with open(os.path.join(tmp_path, "c%d-f%d" % (c, f))) as fh:
                assert fh.read() == "conn %d file %d\n" % (c, f)


def test_an_output_handler_reads_the_adapter_on_every_connections_thread(scripted_server, tmp_path):
    # The extra connections' output reaches the handler on the transfer's own threads; reading the
    # adapter there is part of the same command, while writing to it is still refused.
    shares = [[{"path": str(tmp_path / ("c%d" % c)), "data": "conn %d\n" % c}] for c in range(2)]
    step = {"vars": [["token", "PYREAD"], ["peer", "2"]], "files": shares}
    server = scripted_server({"sync": lambda cmd: transfer.parallel_step(cmd, step),
                              "transmit": transfer.transmit})
    z7 = connect(server, user="ann", client="ws1")
    cwd = z7.cwd
    main = threading.get_ident()
    seen = []

    class Reading(Z7.OutputHandler):
        def outputInfo(self, info):
            try:
                z7.prog = "changed"
                written = "written"
            except RuntimeError as e:
                written = str(e)
            seen.append((info, threading.get_ident() != main, z7.client, z7.cwd, z7.handler is self,
                         written))
            return Z7.OutputHandler.HANDLED

    z7.handler = Reading()
    z7.run("sync")
    transmits = [row for row in seen if row[0].startswith("transmit args=-tPYREAD ")]
    assert len(transmits) == 2, seen
    refused = "prog - the adapter is running a command on another thread; one command at a time."
    for row in transmits:
        assert row[1:] == (True, "ws1", cwd, True, refused), row
    # On the command's own thread the adapter is read and written as before.
    last = seen[-1]
    assert last[0] == "receive: no reply transmits=2" and last[1:] == (
        False, "ws1", cwd, True, "written"), seen
    assert z7.prog == "changed"


# The child's side: a sync whose extra connections the server holds until the client goes.
HUNG_SYNC = """
    z7 = Z7.Z7()
    z7.port = sys.argv[1]
    z7.connect()
    say("waiting")
    try:
        z7.run("sync")
        say("returned")
    except KeyboardInterrupt:
        say("interrupted", time.monotonic())
"""


def test_ctrl_c_stops_a_transfer_whose_connections_hang(scripted_server):
    step = {"vars": [["token", "PYHANG"], ["peer", "2"]], "mode": "hang"}
    server = scripted_server({"sync": lambda cmd: transfer.parallel_step(cmd, step),
                              "transmit": transfer.transmit}, check=False)
    child = start_child(HUNG_SYNC, server.address)
    try:
        read_line(child, "waiting")
        deadline = time.monotonic() + CHILD_SECONDS
        while transfer._TRANSMITS.get("PYHANG", {}).get("ran", 0) < 2:
            assert time.monotonic() < deadline, "the extra connections never started"
            time.sleep(0.02)
        _interrupt_within_3_seconds(child)
    finally:
        status, out, err = finish(child)
    assert status == 0, err


def _key_fingerprint(cert):
    """The trust file's fingerprint of the certificate's key: SHA-1 of its public key (DER), in
    colon-separated upper-case hex."""
    pem = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True,
                         capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pem, check=True,
                         capture_output=True).stdout
    digest = hashlib.sha1(der).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


class StallingFrontDoor:
    """A listener in front of a TLS server: its first connection is carried byte for byte to the
    server, and every later one is taken and never answered, so the client's extra connections stall
    in their handshakes."""

    def __init__(self, backend_port):
        self._backend_port = backend_port
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._held = []
        self._sockets = []
        self._changed = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            with self._changed:
                self._sockets.append(sock)
                if len(self._sockets) > 1:
                    self._held.append(sock)
                    self._changed.notify_all()
                    continue
            back = socket.create_connection(("127.0.0.1", self._backend_port))
            self._sockets.append(back)
            for a, b in ((sock, back), (back, sock)):
                threading.Thread(target=self._carry, args=(a, b), daemon=True).start()

    @staticmethod
    def _carry(source, target):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                target.sendall(data)
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def wait_held(self, count, timeout):
        """Waits until count connections are held unanswered; False when they did not come."""
        with self._changed:
            return self._changed.wait_for(lambda: len(self._held) >= count, timeout)

    def close(self):
        self._listener.close()
        with self._changed:
            for sock in self._sockets:
                sock.close()


def test_ctrl_c_stops_a_transfer_whose_connections_stall_in_the_tls_handshake(
        scripted_server, z7_env, tmp_path):
    cert, key = tls.make_credentials("self-signed", str(tmp_path))
    step = {"vars": [["token", "PYTLS"], ["peer", "2"]]}
    server = scripted_server({"sync": lambda cmd: transfer.parallel_step(cmd, step),
                              "transmit": transfer.transmit}, check=False,
                             tls=tls.server_context(cert, key))
    front = StallingFrontDoor(server.port)
    try:
        with open(z7_env["Z7TRUST"], "w") as f:
            f.write("127.0.0.1:%d=**++**:%s\n" % (front.port, _key_fingerprint(cert)))
        child = start_child(HUNG_SYNC, "ssl:127.0.0.1:%d" % front.port)
        try:
            read_line(child, "waiting")
            # The first extra connection stalls in its handshake; the set-ups run one at a time, so
            # the second waits its turn, and the stop must end both.
            assert front.wait_held(1, CHILD_SECONDS), "the extra connections never came"
            _interrupt_within_3_seconds(child)
        finally:
            status, out, err = finish(child)
        assert status == 0, err
    finally:
        front.close()
