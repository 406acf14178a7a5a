"""The scenarios the client engine's tests start by name: the answers to "discover", the command that
holds until more are queued, and the unknown function followed by output that must never reach another
command. Each must put exactly the promised messages on the wire."""

import subprocess
import sys

import pytest

from testserver import scenarios, session
from testserver.__main__ import _config, _parser
from testserver.tests.miniclient import MiniClient, PipeSocket

WAIT = 10.0


def _serve(scripted_server, name, **options):
    sc = scenarios.get(name)
    return scripted_server(sc.handlers, server_vars=sc.server_vars, default=sc.default, **options)


def _finish(c):
    c.send("release2")
    assert c.wait_eof()


def _code(msg):
    return int(msg.get("code0")) & 0xFFFFFFFF


@pytest.mark.parametrize("unicode", [False, True], ids=["plain", "unicode"])
@pytest.mark.parametrize("kind", sorted(scenarios.DISCOVER))
def test_discover_scenarios_answer_discover_and_release_everything_else(scripted_server, kind, unicode):
    server = _serve(scripted_server, scenarios.discover_scenario(kind, unicode))
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-discover", prog="test")
    c.send("user-info")
    reply = c.expect("protocol")
    assert ("unicode" in reply.names()) == unicode
    assert reply.get("server2") == "60"

    if kind == "release":
        assert c.expect("release")
    else:
        msg = c.expect("client-Message")
        code = _code(msg)
        if kind == "unknown":
            assert code == session.UNKNOWN_COMMAND_CODE
            assert msg.get("fmt0") == session.UNKNOWN_COMMAND
        elif kind == "identity":
            assert code == session.HOST_KEY_UNKNOWN_CODE
            assert msg.get("fmt0") == session.HOST_KEY_UNKNOWN
            assert msg.get("host") == server.address
            assert msg.get("key") == scenarios.TEST_FINGERPRINT
            # The command to run is the client's to name.
            assert msg.get("cmd") is None
        else:
            # A plain failure: severity failed, and a code the client excuses in no way.
            assert code >> 28 == 3
            assert code & 0xFFFF not in (session.UNKNOWN_COMMAND_CODE & 0xFFFF,
                                         session.HOST_KEY_UNKNOWN_CODE & 0xFFFF)
            assert msg.get("fmt0") == scenarios.FAILED_MESSAGE
            assert msg.get("reason")
        c.expect("release")
    # Any other command: "release" alone.
    assert c.recv().func == "release"
    _finish(c)
    server.wait_ended(1)
    assert [x.outcome for x in server.commands] == ["released", "released"]


def test_the_command_line_selects_a_discover_answer_for_any_scenario():
    cfg = _config(_parser().parse_args(["--scenario", "rpc", "--discover", "identity", "--unicode"]))
    assert cfg.handlers["discover"] is scenarios.DISCOVER["identity"]
    assert "mirror" in cfg.handlers
    assert ("unicode", "") in cfg.server_vars and ("server2", "60") in cfg.server_vars
    # "unicode" once, also when the scenario's reply has it already.
    cfg = _config(_parser().parse_args(["--scenario", "discover-release-unicode", "--unicode"]))
    assert [n for n, _ in cfg.server_vars].count("unicode") == 1
    # Without the options the scenario's own answer and reply stand.
    cfg = _config(_parser().parse_args(["--scenario", "discover-failed"]))
    assert cfg.handlers["discover"] is scenarios.DISCOVER["failed"]
    assert all(n != "unicode" for n, _ in cfg.server_vars)


def test_a_discover_scenario_runs_over_standard_streams(repo_root):
    proc = subprocess.Popen([sys.executable, "-m", "testserver", "--stdio", "--scenario", "discover-unknown-unicode"],
                            cwd=repo_root, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        c = MiniClient(sock=PipeSocket(proc))
        c.send_protocol()
        c.send("user-discover")
        assert "unicode" in c.expect("protocol").names()
        assert _code(c.expect("client-Message")) == session.UNKNOWN_COMMAND_CODE
        c.expect("release")
        c.send("release2")
        proc.wait(WAIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(WAIT)
        proc.stdin.close()
        err = proc.stderr.read().decode(errors="replace")
        proc.stdout.close()
        proc.stderr.close()
    assert proc.returncode == 0, err


def test_hold_answers_nothing_until_enough_commands_are_queued(scripted_server):
    server = _serve(scripted_server, "pipeline")
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-hold", ("", "3"))
    c.expect("protocol")
    c.send("user-a")
    c.send("user-b", ("", "x"))
    # Two queued behind it: still held.
    with pytest.raises(TimeoutError):
        c.recv(timeout=0.3)
    c.send("user-c")
    outputs = []
    for _ in range(4):
        outputs.append(c.expect("client-OutputInfo").get("data"))
        c.expect("release")
    assert outputs == ["output of user-hold 3", "output of user-a", "output of user-b x", "output of user-c"]
    _finish(c)
    server.wait_ended(1)
    assert "user-hold held until 3 command(s) queued behind it" in server.transcript()


def test_a_hold_that_never_fills_fails_the_command(scripted_server):
    server = scripted_server({"hold": [("hold", 2)]}, check=False, timeout=0.3)
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-hold")
    c.send("user-next")
    c.expect("protocol")
    # The failed handler closes the connection instead of answering.
    assert c.wait_eof()
    server.stop()
    with pytest.raises(AssertionError, match="hold: 1 command\\(s\\) queued behind this one, expected 2"):
        server.check()


def test_unknown_function_then_stale_output_then_the_next_command_is_served(scripted_server):
    server = _serve(scripted_server, "unknown-function")
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-fatal")
    c.send("user-info", ("", "arg"))
    c.expect("protocol")
    missing = c.expect(scenarios.MISSING_FUNCTION)
    assert missing.get("handle") == "h1"
    # What a client that kept the connection would read next, and take for the next command's.
    assert c.expect("client-OutputInfo").get("data") == "stale output of user-fatal"
    c.expect("release")
    assert c.expect("client-OutputInfo").get("data") == "output of user-info arg"
    c.expect("release")
    _finish(c)
    server.wait_ended(1)
    assert [x.outcome for x in server.commands] == ["ended without release", "released"]


def test_a_client_that_drops_the_connection_after_the_unknown_function_is_no_failure(scripted_server):
    server = _serve(scripted_server, "unknown-function")
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-fatal")
    c.expect("protocol")
    c.expect(scenarios.MISSING_FUNCTION)
    c.close()
    server.wait_ended(1)
    # The fixture's check() after the test fails on a handler failure.
    assert server.commands[0].outcome == "ended without release"
