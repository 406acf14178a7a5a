"""Queued input: what answers the server's prompts and input requests, and that a prompt is never
printed."""

import warnings

import pytest

from adapter_support import connect



def ask(count, service="client-Prompt"):
    """Asks count times; each answer comes back in the command's output as one info line."""

    def go(cmd):
        for _ in range(count):
            extra = {"data": "Enter value: "} if service == "client-Prompt" else {}
            reply = cmd.call(service, reply="dm-Answer", **extra)
            cmd.send("client-OutputInfo", data="got " + reply.get("data", ""), level="0")

    return go


@pytest.mark.parametrize("queued, answers", [
    pytest.param(["x", "y", "z"], ["x", "y", "z"], id="list-in-turn"),
    pytest.param(("x", "y", "z"), ["x", "y", "z"], id="tuple-in-turn"),
    pytest.param("x", ["x", "x", "x"], id="single-answers-all"),
    pytest.param(42, ["42", "42", "42"], id="str-of-item"),
])
def test_input_answers_prompts(scripted_server, capfd, queued, answers):
    server = scripted_server({"go": ask(3)})
    z7 = connect(server, exception_level=0)
    z7.input = queued
    assert z7.run("go") == ["got " + a for a in answers]
    # The prompt text is never shown.
    assert "Enter value" not in "".join(capfd.readouterr())
    # The queue does not outlive the command, and the script's own sequence is left as it was.
    assert z7.input is None
    if isinstance(queued, list):
        assert queued == ["x", "y", "z"]


def test_input_answers_input_requests(scripted_server):
    server = scripted_server({"go": ask(2, "client-InputData")})
    z7 = connect(server, exception_level=0)
    z7.input = ["first", "second"]
    assert z7.run("go") == ["got first", "got second"]
    assert z7.input is None


def test_empty_queue_warns_and_leaves_the_answer_empty(scripted_server):
    server = scripted_server({"go": ask(3)})
    z7 = connect(server, exception_level=0)
    z7.input = ["only"]
    with pytest.warns(UserWarning, match=r"Expected user input, found none\. Missing call to Z7\.input \?"):
        assert z7.run("go") == ["got only", "got ", "got "]


def test_input_warning_made_an_error_is_raised_after_the_command(scripted_server):
    server = scripted_server({"go": ask(1), "again": ask(1)})
    z7 = connect(server, exception_level=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning, match="Expected user input"):
            z7.run("go")
    # The command itself finished and the adapter goes on.
    z7.input = "later"
    assert z7.run("again") == ["got later"]
