"""The server as a child process: over standard streams (--stdio) and listening with its port printed
first, as other languages' tests start it."""

import hashlib
import json
import os
import pty
import select
import signal
import socket
import subprocess
import sys
import time

import pytest

from testserver.tests.miniclient import MiniClient, PipeSocket, read_available, read_frames

WAIT = 10.0


def _start(repo_root, *args, stdin=subprocess.DEVNULL):
    return subprocess.Popen([sys.executable, "-m", "testserver"] + list(args), cwd=repo_root, stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _finish(proc):
    try:
        proc.wait(WAIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(WAIT)
    err = proc.stderr.read().decode(errors="replace")
    proc.stdout.close()
    proc.stderr.close()
    return proc.returncode, err


def read_available_line(proc, deadline):
    """One read of the child's standard output (the port line arrives in one piece in practice)."""
    poller = select.poll()
    poller.register(proc.stdout.fileno(), select.POLLIN)
    remaining = deadline - time.monotonic()
    if remaining <= 0 or not poller.poll(remaining * 1000):
        pytest.fail("the child printed no port in time")
    data = os.read(proc.stdout.fileno(), 64)
    return data, data == b""


def test_stdio_session_exits_after_release2_with_input_still_open(repo_root, tmp_path):
    transcript = tmp_path / "t.jsonl"
    proc = _start(repo_root, "--stdio", "--scenario", "rpc", "--transcript", str(transcript),
                  stdin=subprocess.PIPE)
    try:
        c = MiniClient(sock=PipeSocket(proc))
        c.send_protocol()
        c.send("user-mirror", ("", "arg"), data=b"\0nul\0inside", reply="client-Back")
        c.expect("protocol")
        back = c.expect("client-Back")
        assert back.args == [b"arg"] and back.getb("data") == b"\0nul\0inside"
        c.expect("release")
        c.send("user-compress")
        c.expect("compress1")  # both directions deflated from here
        c.expect("release")
        c.send("user-mirror", data=b"z" * 100000)
        assert c.expect("client-Mirror").getb("data") == b"z" * 100000
        c.expect("release")
        c.send("flush1", himark="2000", fseq="5060")
        assert c.expect("flush2").named == [("himark", b"2000"), ("fseq", b"5060"), ("func", b"flush2")]
        c.send("release2")
        rest, ended = read_available(proc.stdout.fileno(), time.monotonic() + WAIT)
        assert ended and rest == b""
        # Standard input is still open: the server must leave on "release2" alone.
        rc, err = _finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.stdin.close()
    assert rc == 0, err
    funcs = [(r["dir"], r.get("func")) for r in map(json.loads, transcript.read_text().splitlines())
             if r["dir"] != "*"]
    assert funcs[0] == ("C", "protocol") and funcs[-1] == ("C", "release2")
    assert funcs.index(("S", "protocol")) < funcs.index(("S", "client-Back"))


def test_stdio_exits_at_end_of_input_and_reports_failures_on_stderr_only(repo_root):
    proc = _start(repo_root, "--stdio", "--scenario", "rpc", stdin=subprocess.PIPE)
    try:
        c = MiniClient(sock=PipeSocket(proc))
        c.send_protocol()
        c.send("user-mirror", n="1")
        c.send("user-malformed", ("", "no-such-case"))  # the handler fails: no release, then the end
        out, ended = read_available(proc.stdout.fileno(), time.monotonic() + WAIT)
        assert ended
        proc.stdin.close()
        rc, err = _finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert rc == 1
    assert [m.func for m in read_frames(out)] == ["protocol", "client-Mirror", "release"]
    assert "no malformed frame 'no-such-case'" in err and "C> user-malformed" in err


def test_stdio_exits_when_input_ends_without_release2(repo_root):
    proc = _start(repo_root, "--stdio", stdin=subprocess.PIPE)
    try:
        proc.stdin.write(b"")
        proc.stdin.close()
        rc, err = _finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert rc == 0, err


def test_listening_child_prints_its_port_first_and_writes_json_lines(repo_root, tmp_path):
    transcript = tmp_path / "t.jsonl"
    proc = _start(repo_root, "--scenario", "rpc", "--transcript", str(transcript), "--sessions", "1")
    try:
        port = _read_port(proc)
        assert 0 < port < 65536
        c = MiniClient(port)
        c.send_protocol()
        big = os.urandom(3000) * 300
        c.send("user-mirror", data=big)
        c.expect("protocol")
        assert c.expect("client-Mirror").getb("data") == big
        c.expect("release")
        c.send("release2")
        assert c.wait_eof()
        rc, err = _finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert rc == 0, err
    records = [json.loads(line) for line in transcript.read_text().splitlines()]
    mirrored = [r for r in records if r.get("func") == "client-Mirror"]
    assert mirrored[0]["vars"][0][0] == "data"
    assert mirrored[0]["vars"][0][1]["len"] == len(big)
    assert mirrored[0]["vars"][0][1]["md5"] == hashlib.md5(big).hexdigest()


def test_unknown_scenario_is_refused(repo_root):
    proc = _start(repo_root, "--scenario", "no-such-scenario")
    rc, err = _finish(proc)
    assert rc == 2 and "no scenario 'no-such-scenario'" in err


def test_at_a_terminal_the_address_follows_the_port_once_the_server_listens(repo_root):
    # Standard error is a terminal, as for a person who started the server by hand; standard output
    # stays a pipe and still carries only the port.
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "testserver", "--scenario", "demo"], cwd=repo_root,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    try:
        port = int(proc.stdout.readline().decode().strip())
        # Listening by the time it said so: a connection is accepted at once.
        socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
        said = b""
        deadline = time.monotonic() + WAIT
        while not said.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([master], [], [], 0.1)[0]:
                said += os.read(master, 256)
        assert said.decode().strip() == \
            "testserver: scenario demo listening on 127.0.0.1:%d (Ctrl-C stops it)" % port
        proc.send_signal(signal.SIGINT)
        assert proc.wait(WAIT) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(WAIT)
        proc.stdout.close()
        os.close(master)


def test_an_address_in_use_is_refused_with_a_message_and_no_port(repo_root):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        proc = _start(repo_root, "--scenario", "demo", "--listen", "127.0.0.1:%d" % port)
        out = proc.stdout.read()
        rc, err = _finish(proc)
    assert (rc, out) == (2, b"")
    assert err.strip() == "testserver: cannot listen on 127.0.0.1:%d: Address already in use" % port


@pytest.mark.parametrize("argv, listen, limit", [
    ([], ("127.0.0.1", 0), 600.0),
    (["--stdio"], ("127.0.0.1", 0), 600.0),
    # A person who names the address runs the server until Ctrl-C.
    (["--listen", "127.0.0.1:1666"], ("127.0.0.1", 1666), 0.0),
    (["--listen", "127.0.0.1:1666", "--max-seconds", "30"], ("127.0.0.1", 1666), 30.0),
    (["--max-seconds", "0"], ("127.0.0.1", 0), 0.0),
], ids=["program", "stdio", "listen", "listen-limited", "unlimited"])
def test_only_a_server_without_a_named_address_stops_by_itself(argv, listen, limit):
    from testserver.__main__ import _parser, _resolve_defaults

    args = _resolve_defaults(_parser().parse_args(argv))
    assert (args.listen, args.max_seconds) == (listen, limit)


def test_help_shows_the_default_of_every_option():
    from testserver.__main__ import _parser

    parser = _parser()
    formatter = parser._get_formatter()
    for action in parser._actions:
        if not action.option_strings or action.dest in ("help", "list"):
            continue
        text = " ".join(formatter._expand_help(action).split())
        assert "default" in text, action.option_strings


def test_a_listening_server_named_a_limit_stops_after_it(repo_root):
    proc = _start(repo_root, "--scenario", "demo", "--listen", "127.0.0.1:0", "--max-seconds", "0.5")
    assert proc.stdout.readline().strip().isdigit()
    rc, err = _finish(proc)
    assert rc == 1 and "stopped after" in err


def _read_port(proc):
    first = b""
    deadline = time.monotonic() + WAIT
    while not first.endswith(b"\n"):
        chunk, ended = read_available_line(proc, deadline)
        first += chunk
        assert not ended or first.endswith(b"\n"), "no port line"
    return int(first.decode().strip())


def test_a_client_gone_before_the_extra_connections_its_command_asked_for_ends_the_server(repo_root):
    # Waiting for three connections to end, as a parallel transfer's test does; the client gives up
    # (a break) before it makes the two extra ones.
    proc = _start(repo_root, "--scenario", "transfer", "--sessions", "3")
    try:
        c = MiniClient(_read_port(proc))
        c.send_protocol()
        steps = [{"vars": [["token", "gone"], ["peer", "2"]], "files": [[], []]}]
        c.send("user-parallel", ("", json.dumps(steps)))
        c.expect("protocol")
        c.expect("client-ReceiveFiles")
        c.close()
        rc, err = _finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
    # Within the wait of _finish, not the server's ten-minute limit; and a client that closed
    # mid-command is no failure of the script.
    assert rc == 0, err
    assert "failure" not in err, err
