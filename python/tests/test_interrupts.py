"""Ctrl-C in a Python process: it stops a command or a connect that waits on the server, comes out as
KeyboardInterrupt from run or connect, and leaves the adapter able to connect again; importing the
module never changes how the process handles SIGINT.

Each case runs a child interpreter (its own signal handling, its own process to interrupt) against a
server of this process."""

import os
import signal
import socket
import time

import pytest

from child_support import CHILD_SECONDS, again_handler, finish, read_line, start_child
from testserver.modulesupport import Hold

# From the signal to the KeyboardInterrupt caught in the child: the waits check every 100 ms.
MAX_LATENCY = 1.0

# What each child waits on: run of a command the server holds, or connect to a port that accepts
# and never answers (the "discover" of a client with no character set waits for its reply).
WAIT_IN_RUN = """
    z7 = Z7.Z7()
    z7.port = sys.argv[1]
    z7.connect()
    say("waiting")
    try:
        z7.run("hold")
        say("returned")
    except KeyboardInterrupt:
        say("interrupted", time.monotonic())
    finally:
        say("finally", z7.connected())
    again(sys.argv[1])
"""

WAIT_IN_CONNECT = """
    z7 = Z7.Z7()
    z7.port = sys.argv[1]
    say("waiting")
    try:
        z7.connect()
        say("returned")
    except KeyboardInterrupt:
        say("interrupted", time.monotonic())
    finally:
        say("finally", z7.connected())
    again(sys.argv[2])
"""


@pytest.mark.parametrize("where", ["run", "connect"])
def test_ctrl_c_stops_the_wait_and_the_adapter_connects_again(scripted_server, where):
    hold = Hold(timeout=CHILD_SECONDS)
    server = scripted_server({"hold": hold, "again": again_handler})
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    accepted = None
    try:
        if where == "run":
            child = start_child(WAIT_IN_RUN, server.address)
        else:
            env = dict(os.environ)
            env.pop("Z7CHARSET", None)
            child = start_child(WAIT_IN_CONNECT, "127.0.0.1:%d" % silent.getsockname()[1],
                                server.address, env=env)
        read_line(child, "waiting")
        if where == "run":
            assert hold.wait_started(CHILD_SECONDS)
        else:
            # The child waits for its reply once its first bytes have arrived.
            silent.settimeout(CHILD_SECONDS)
            accepted, _ = silent.accept()
            accepted.settimeout(CHILD_SECONDS)
            assert accepted.recv(1)
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        words = read_line(child, "interrupted")
        assert float(words[1]) - sent < MAX_LATENCY
        # The finally block ran, with the adapter no longer connected.
        assert read_line(child, "finally") == ["finally", "False"]
        assert read_line(child, "again") == ["again", "['served']"]
        status, out, err = finish(child)
        assert status == 0, err
    finally:
        if accepted is not None:
            accepted.close()
        silent.close()
    if where == "run":
        # The interrupted command's connection was dropped, not left to the server's time-out.
        assert hold.wait_ended(CHILD_SECONDS)
        assert hold.outcome == "client closed"


# A handler of the script's own for SIGUSR1: one that raises stops the command with its exception; one
# that returns lets the command go on to its end.
OWN_HANDLER = """
    raises = sys.argv[2] == "raises"

    def on_usr1(signum, frame):
        say("handler ran")
        if raises:
            raise LookupError("from the handler")

    signal.signal(signal.SIGUSR1, on_usr1)
    z7 = Z7.Z7()
    z7.port = sys.argv[1]
    z7.connect()
    try:
        say("result", z7.run("hold"), z7.connected())
    except LookupError as e:
        say("raised", e.args[0].replace(" ", "-"), z7.connected())
"""


@pytest.mark.parametrize("raises, outcome", [
    pytest.param(True, "raised from-the-handler False", id="handler-raises"),
    pytest.param(False, "result ['held'] True", id="handler-returns"),
])
def test_what_a_signal_handler_raises_stops_the_command(scripted_server, raises, outcome):
    hold = Hold(before=[("client-OutputInfo", {"data": "held", "level": "0"})], timeout=CHILD_SECONDS)
    server = scripted_server({"hold": hold})
    child = start_child(OWN_HANDLER, server.address, "raises" if raises else "returns")
    assert hold.wait_started(CHILD_SECONDS)
    os.kill(child.pid, signal.SIGUSR1)
    assert read_line(child, "handler ran")
    if not raises:
        # The handler ran while the command waited, and the command is still held.
        time.sleep(0.3)
        assert not hold.ended.is_set()
        hold.release()
    status, out, err = finish(child)
    assert (status, out) == (0, outcome + "\n"), err
    assert hold.wait_ended(CHILD_SECONDS)
    assert hold.outcome == ("client closed" if raises else "released")


# The dispositions of SIGINT a script may start with, and what the module must leave in place.
SIGINT_AT_START = """
    before = sigint_disposition()
    z7 = Z7.Z7()
    z7.port = sys.argv[1]
    z7.connect()
    z7.run("again")
    z7.disconnect()
    say("disposition", before, sigint_disposition(), signal.getsignal(signal.SIGINT) is signal.SIG_IGN)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.2)
        say("no exception")
    except KeyboardInterrupt:
        say("KeyboardInterrupt")
    finally:
        say("finally")
"""


@pytest.mark.parametrize("ignored, disposition, outcome", [
    pytest.param(True, "ignored", "no exception", id="started-with-sigint-ignored"),
    pytest.param(False, "caught", "KeyboardInterrupt", id="python-default-handler"),
])
def test_module_leaves_the_sigint_disposition_alone(scripted_server, ignored, disposition, outcome):
    server = scripted_server({"again": again_handler})
    child = start_child(SIGINT_AT_START, server.address, ignore_sigint=ignored)
    assert read_line(child, "disposition") == ["disposition", disposition, disposition, str(ignored)]
    status, out, err = finish(child)
    assert (status, out) == (0, outcome + "\nfinally\n"), err
