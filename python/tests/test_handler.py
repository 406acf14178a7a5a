"""The output handler: what its answers do to the collected output and to the running command, and how
a Python exception raised inside it comes back to the script."""

import time

import pytest

from adapter_support import Recorder, connect

LINES = ["a", "b", "c"]


class Boom(Exception):
    pass


def serve_lines(hold):
    """Sends the three lines and releases; with hold, sends only the first and keeps the command open
    until the client gives up on it (which lines a cancelled command still reads is a matter of timing)."""

    def go(cmd):
        for line in LINES[:1] if hold else LINES:
            cmd.send("client-OutputInfo", data=line, level="0")
        if hold:
            cmd.expect_close(timeout=15)
            cmd.release = False

    return go


# (handler answer, the command is stopped, the lines are collected)
ANSWERS = [
    pytest.param(0, False, True, id="0-collect"),
    pytest.param(1, False, False, id="1-handled"),
    pytest.param(2, True, True, id="2-collect-and-cancel"),
    pytest.param(3, True, False, id="3-handled-and-cancel"),
    pytest.param(-1, True, True, id="minus-1"),
    pytest.param("yes", True, True, id="not-an-int"),
    pytest.param(None, True, True, id="none"),
]


@pytest.mark.parametrize("answer, stops, collects", ANSWERS)
def test_handler_answers(scripted_server, answer, stops, collects):
    server = scripted_server({"go": serve_lines(hold=stops), "again": serve_lines(hold=False)})
    handler = Recorder(answer)
    z7 = connect(server, exception_level=0, handler=handler)
    sent = LINES[:1] if stops else LINES
    started = time.monotonic()
    # A result that is no integer must not leave its conversion error behind: run returns normally.
    assert z7.run("go") == (sent if collects else [])
    assert handler.calls == [("outputInfo", line) for line in sent]
    if stops:
        # The server holds the command for 15 s and the client would wait up to net.maxwait (20 s): a
        # cancel must end it at the next poll step instead.
        assert time.monotonic() - started < 10
        assert len(server.wait_sessions(2)) == 2
        assert z7.connected()
    # The adapter is usable for the next command and the handler is asked again.
    handler.answer = 1
    handler.calls.clear()
    assert z7.run("again") == []
    assert len(handler.calls) == 3


def test_handler_exception_is_reraised_unchanged_and_wins_over_errors(scripted_server):
    def go(cmd):
        cmd.message("broken %f%", "failed", f="x")
        cmd.send("client-OutputInfo", data="a", level="0")
        cmd.expect_close(timeout=15)
        cmd.release = False

    server = scripted_server({"go": go})
    boom = Boom("from the handler")

    def answer(method, item):
        if method == "outputInfo":
            raise boom
        return 0

    z7 = connect(server, exception_level=2, handler=Recorder(answer))
    with pytest.raises(Boom) as raised:
        z7.run("go")
    assert raised.value is boom
    assert z7.errors == ["broken x"]
    assert len(server.wait_sessions(2)) == 2


def test_last_of_several_handler_exceptions_is_raised(scripted_server):
    # The first exception stops the command: whether the client reads the other lines or goes away
    # while the server still sends them is a matter of timing, so the server is not checked.
    server = scripted_server({"go": serve_lines(hold=False)}, check=False)
    raised = []

    def answer(method, item):
        raised.append(Boom(item))
        raise raised[-1]

    z7 = connect(server, exception_level=0, handler=Recorder(answer))
    with pytest.raises(Boom) as caught:
        z7.run("go")
    assert caught.value is raised[-1]


def test_messages_reach_the_handler(scripted_server):
    def go(cmd):
        cmd.message("note %n%", "info", n="1")
        cmd.message("careful %n%", "warning", n="2")
        cmd.message("broken %n%", "failed", n="3")

    server = scripted_server({"go": go})

    # Informational text goes to outputInfo; warnings and errors go to outputMessage as Z7Message.
    # The handler takes the warning and declines the error, which is then filed as without a handler.
    def answer(method, item):
        return 1 if method == "outputMessage" and item.severity == 2 else 0

    handler = Recorder(answer)
    z7 = connect(server, exception_level=0, handler=handler)
    assert z7.run("go") == ["note 1"]
    assert [(method, str(item)) for method, item in handler.calls] == [
        ("outputInfo", "note 1"), ("outputMessage", "careful 2"), ("outputMessage", "broken 3")]
    assert z7.warnings == []
    assert z7.errors == ["broken 3"]
    assert [str(m) for m in z7.messages] == ["broken 3"]


def test_nested_run_warns_and_returns_false(scripted_server):
    server = scripted_server({"go": serve_lines(hold=False), "inner": serve_lines(hold=False)})
    nested = []

    def answer(method, item):
        if not nested:
            with pytest.warns(UserWarning, match="Can't execute nested Quorvale commands"):
                nested.append(z7.run("inner"))
        return 0

    z7 = connect(server, exception_level=2, handler=Recorder(answer))
    assert z7.run("go") == LINES
    assert nested == [False]
    assert [c.name for c in server.commands] == ["go"]
