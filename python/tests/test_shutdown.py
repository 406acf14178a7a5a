"""A script that ends while a daemon thread of its runs commands: the interpreter goes away under the
thread wherever it is (waiting on the server, in a callback), and the process still exits with the
script's own status, never with an abort.

Each run is a child interpreter against a server of this process; the main thread returns after a
different delay in each run, so the thread is caught at different points of its commands."""

import itertools
import os
import time

import pytest

from child_support import finish, read_line, start_child
from testserver import files

# How many children per case, and how long each one's main thread lets the worker run after its
# first command came back (milliseconds, one per run).
DELAYS_MS = [0, 3, 7, 15, 30, 60]

# The worker runs its command back to back until the interpreter ends it. With a handler, every
# line of output is a call into Python from the thread running the command.
WORKER = """
    import threading
    z7 = Z7.Z7()
    z7.port = sys.argv[1]
    z7.exception_level = 0
    if sys.argv[3] == "handler":
        class Lines(Z7.OutputHandler):
            def outputInfo(self, info):
                return Z7.OutputHandler.HANDLED
        z7.handler = Lines()
    z7.connect()
    first = threading.Event()

    def work():
        while True:
            z7.run(sys.argv[2])
            first.set()

    threading.Thread(target=work, daemon=True).start()
    if not first.wait(10):
        say("no command came back")
        sys.exit(3)
    time.sleep(int(sys.argv[4]) / 1000)
    say("leaving")
"""


def lines(cmd):
    for i in range(20):
        cmd.send("client-OutputInfo", data="line %d" % i, level="0")


@pytest.mark.parametrize("handler", ["none", "handler"])
def test_a_script_ends_while_a_daemon_thread_runs_commands(scripted_server, handler):
    # The children go away in the middle of commands: what the server then reports is not checked.
    server = scripted_server({"lines": lines}, check=False)
    for delay in DELAYS_MS:
        child = start_child(WORKER, server.address, "lines", handler, str(delay))
        read_line(child, "leaving")
        status, out, err = finish(child)
        assert status == 0, "run with %d ms: exit status %d\n%s\n%s" % (delay, status, out, err)
        assert "terminate" not in err and "Fatal" not in err, err


# The worker runs a sync that the server hands to eight extra connections, again and again. Each
# connection streams small files, each with its digest, and says nothing the script would have to
# collect, so when the main thread returns the transfer tasks are opening, writing and hashing files
# on threads of their own, needing nothing of the interpreter. The process must not tear down what
# those threads use (the digests' library state, static objects) under them.
#
# The main thread either sleeps before it returns, so the tasks run at full speed while the process
# ends, or computes with a long switch interval, so the thread that waits for the tasks is most
# likely waiting for the interpreter lock when the interpreter begins to finalize (and is ended
# there by the interpreter).
TRANSFER_WORKER = """
    import threading
    z7 = Z7.Z7()
    z7.port = sys.argv[1]
    z7.exception_level = 0
    z7.connect()

    def work():
        while True:
            z7.run("sync")

    threading.Thread(target=work, daemon=True).start()
    deadline = time.monotonic() + 10
    while not os.listdir(sys.argv[2]):
        if time.monotonic() > deadline:
            say("no file arrived")
            sys.exit(3)
        time.sleep(0.001)
    delay = int(sys.argv[4]) / 1000
    if sys.argv[3] == "sleeps":
        time.sleep(delay)
    else:
        sys.setswitchinterval(0.05)
        end = time.monotonic() + 0.1 + delay
        while time.monotonic() < end:
            sum(range(1000))
    say("leaving")
"""

TRANSFER_PEERS = 8
FILES_PER_PEER = 400


# (what the main thread does, what the child does before importing the package, runs). A child's
# own digests that start OpenSSL before the module is imported leave OpenSSL's exit handler
# registered, whatever the module asks for.
@pytest.mark.parametrize("main, first, runs", [
    ("sleeps", "", 20),
    ("sleeps", "import hashlib; hashlib.md5(b'')\n", 12),
    ("computes", "", 16),
], ids=["sleeps", "sleeps-openssl-first", "computes"])
def test_a_script_ends_while_a_daemon_thread_runs_a_parallel_transfer(scripted_server, tmp_path,
                                                                      main, first, runs):
    folder = tmp_path / "files"
    folder.mkdir()
    peers = itertools.count()

    def sync(cmd):
        cmd.send("client-ReceiveFiles", ("token", "EXIT"), ("peer", str(TRANSFER_PEERS)))

    def transmit(cmd):
        peer = next(peers) % TRANSFER_PEERS
        for f in range(FILES_PER_PEER):
            files.write_file(cmd, str(folder / ("p%d-f%d" % (peer, f))), b"%d:%d\n" % (peer, f),
                             digest=True, handle="t")

    # The children go away in the middle of the transfer: what the server then reports is not checked.
    server = scripted_server({"sync": sync, "transmit": transmit}, check=False)
    failures = []
    for run in range(runs):
        for name in os.listdir(folder):
            os.unlink(folder / name)
        child = start_child(TRANSFER_WORKER, server.address, str(folder), main, str(run % 5),
                            first=first)
        read_line(child, "leaving")
        status, out, err = finish(child)
        if status != 0 or err:
            failures.append("run %d: exit status %d\n%s" % (run, status, err[-2000:]))
    assert not failures, "\n".join(failures)


# A child forked while a daemon thread runs a command has that command's thread no more: its end
# has nothing to wait for.
FORKING_WORKER = """
    import threading
    z7 = Z7.Z7()
    z7.port = sys.argv[1]
    z7.connect()
    threading.Thread(target=lambda: z7.run("hold"), daemon=True).start()
    time.sleep(0.3)
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    began = time.monotonic()
    os.waitpid(pid, 0)
    say("forked child ended", time.monotonic() - began)
"""


def test_a_child_forked_while_a_daemon_thread_runs_a_command_ends_at_once(scripted_server):
    def hold(cmd):
        deadline = time.monotonic() + 10
        while not cmd.session.conn.closed.is_set() and time.monotonic() < deadline:
            time.sleep(0.01)
        cmd.release = False

    server = scripted_server({"hold": hold}, check=False)
    child = start_child(FORKING_WORKER, server.address)
    words = read_line(child, "forked child ended")
    status, out, err = finish(child)
    assert status == 0, err
    # A child that waited for the command's thread would wait for as long as the server holds it
    # (10 s); a busy machine may take a second or more to end a process that does not.
    assert float(words[3]) < 5.0


# The capsule goes while the interpreter finalizes, from the finalizing thread, which keeps the lock
# until the asking thread has parked or been ended.
ASKING = """
    import Z7API
    probe = Z7API._lock_asked_while_finalizing()
    say("leaving")
"""


def test_a_library_thread_asking_for_the_lock_while_the_interpreter_finalizes_parks():
    child = start_child(ASKING)
    status, out, err = finish(child)
    assert status == 0, err
    assert out.splitlines() == ["leaving", "parked"], (out, err)
