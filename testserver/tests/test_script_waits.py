"""The waiting verbs of the dialogue scenario's user-script: "expect_nothing" (a request the client must
leave unanswered) and "expect_close" (a request after which the client must drop the connection). Each
passes on the behaviour it names and fails the command on the other."""

import json

import pytest

from testserver import scenarios
from testserver.session import ScriptError
from testserver.tests.miniclient import MiniClient


def _serve(scripted_server, **options):
    sc = scenarios.get("dialogue")
    return scripted_server(sc.handlers, server_vars=sc.server_vars, default=sc.default, **options)


def _start(server, steps):
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-script", ("script", json.dumps(steps)))
    c.expect("protocol")
    return c


def test_expect_nothing_passes_on_silence_and_fails_on_a_reply(scripted_server):
    steps = [["send", {"func": "client-SSO", "vars": [["confirm", "dm-SSO"]]}],
             ["expect_nothing", {"seconds": 0.3}]]
    server = _serve(scripted_server)
    c = _start(server, steps)
    c.expect("client-SSO")
    c.expect("release")
    c.send("release2")
    assert c.wait_eof()

    server = _serve(scripted_server, check=False)
    c = _start(server, steps)
    c.expect("client-SSO")
    c.send("dm-SSO", ("status", "pass"))
    assert c.wait_eof()
    server.wait_ended(1)
    with pytest.raises(ScriptError, match="expected no reply, the client invoked dm-SSO"):
        server.check()


def test_expect_close_ends_the_command_without_release_and_fails_when_the_client_stays(scripted_server):
    steps = [["send", {"func": "client-SSO", "vars": [["confirm", "dm-SSO"]]}],
             ["expect_close", {"timeout": 0.5}]]
    server = _serve(scripted_server)
    c = _start(server, steps)
    c.expect("client-SSO")
    c.close()
    server.wait_ended(1)
    assert [x.outcome for x in server.commands] == ["ended without release"]

    server = _serve(scripted_server, check=False)
    c = _start(server, steps)
    c.expect("client-SSO")
    assert c.wait_eof()
    server.wait_ended(1)
    with pytest.raises(ScriptError, match="the client did not close the connection"):
        server.check()
