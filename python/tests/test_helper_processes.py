"""Programs the client starts for the server and waits for, the single sign-on helper (Z7LOGINSSO) and
the command run after a saved form (Z7ZEROSYNC): one that never ends is ended when the command is
stopped, by the break callback or by Ctrl-C (KeyboardInterrupt), instead of holding the command until
it ends on its own."""

import errno
import os
import signal
import time

import pytest

from adapter_support import connect
from child_support import CHILD_SECONDS, finish, read_line, start_child

# From the stop to the command's end: a few of the keep-alive's 100 ms periods.
STOP_WITHIN = 2.0

# Leaves its process id in the file named by its argument, then sleeps far beyond any stop.
HELPER = """#!/bin/sh
echo $$ > "$1.tmp" && mv "$1.tmp" "$1"
exec sleep 30
"""

# The message that tells of a saved form: "zerosync" asks for the program to run.
FORM_SAVED_CODE = (1 << 28) | (2 << 24) | (6 << 10) | 226


# Each handler ends when the client, stopped, closes the connection.
def sso(cmd, answers):
    answers.append(cmd.call("client-SSO", ("data", "x"), timeout=CHILD_SECONDS).get("status"))
    cmd.expect_close(timeout=CHILD_SECONDS)


def form_saved(cmd, answers):
    cmd.message("%domainType% %domainName% saved.", "info", FORM_SAVED_CODE, domainType="client",
                domainName="ws", zerosync="")
    cmd.expect_close(timeout=CHILD_SECONDS)


# Which setting starts the helper, and the command whose handler makes the client run it.
HELPERS = {"login-helper": ("Z7LOGINSSO", sso), "after-save-command": ("Z7ZEROSYNC", form_saved)}


@pytest.fixture
def helper(tmp_path):
    """(command line, file the running helper leaves its process id in)."""
    path = tmp_path / "helper.sh"
    path.write_text(HELPER)
    path.chmod(0o755)
    marker = str(tmp_path / "helper.pid")
    return "%s %s" % (path, marker), marker


def wait_for_pid(marker):
    deadline = time.monotonic() + CHILD_SECONDS
    while not os.path.exists(marker):
        assert time.monotonic() < deadline, "the helper never started"
        time.sleep(0.02)
    with open(marker) as f:
        return int(f.read())


def assert_gone(pid):
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


@pytest.mark.parametrize("kind", HELPERS)
def test_the_break_callback_ends_a_helper_that_never_ends(scripted_server, monkeypatch, helper, kind):
    setting, handler = HELPERS[kind]
    line, marker = helper
    monkeypatch.setenv(setting, line)
    answers = []
    server = scripted_server({"go": lambda cmd: handler(cmd, answers)})
    z7 = connect(server, exception_level=0)
    # Stops once the helper runs: the wait for it ends first, then the command's next receive.
    stopped = []

    def stop_once_it_runs():
        if not os.path.exists(marker):
            return 1
        stopped.append(time.monotonic())
        return 0

    z7.setbreak(stop_once_it_runs)
    z7.run("go")
    # From the first stop, however long the helper took to start.
    assert stopped and time.monotonic() - stopped[0] < STOP_WITHIN
    assert_gone(wait_for_pid(marker))
    assert any(os.strerror(errno.EINTR) in error for error in z7.errors), z7.errors
    # The client may close before the server's side has taken in its last answer.
    server.wait_ended(1)
    assert answers == (["fail"] if kind == "login-helper" else [])
    assert z7.connected() is False


WAIT_FOR_HELPER = """
    z7 = Z7.Z7()
    z7.port = sys.argv[1]
    z7.exception_level = 0
    z7.connect()
    try:
        z7.run("go")
        say("returned")
    except KeyboardInterrupt:
        say("interrupted", time.monotonic())
    finally:
        say("finally", z7.connected())
"""


@pytest.mark.parametrize("kind", HELPERS)
def test_ctrl_c_ends_a_helper_that_never_ends(scripted_server, helper, kind):
    setting, handler = HELPERS[kind]
    line, marker = helper
    answers = []
    # Ctrl-C stops the wait for the helper, and then the command: the client closes the connection.
    server = scripted_server({"go": lambda cmd: handler(cmd, answers)})
    env = dict(os.environ)
    env[setting] = line
    child = start_child(WAIT_FOR_HELPER, server.address, env=env)
    pid = wait_for_pid(marker)
    sent = time.monotonic()
    os.kill(child.pid, signal.SIGINT)
    words = read_line(child, "interrupted")
    assert float(words[1]) - sent < STOP_WITHIN
    assert read_line(child, "finally") == ["finally", "False"]
    status, out, err = finish(child)
    assert status == 0, err
    assert_gone(pid)
    server.wait_ended(1)
    assert answers == (["fail"] if kind == "login-helper" else [])
