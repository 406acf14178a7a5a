"""Deleting an adapter connected over "rsh:": the deletion waits for the helper program to end, with the
interpreter lock released, however long the helper takes once its input has ended. Ctrl-C (reported as
an exception ignored in the deletion) or the break callback ends the wait, and the helper is then ended
with everything it started in its process group."""

import os
import signal
import time

import pytest

import Z7
from child_support import CHILD_SECONDS, finish, read_line, start_child

# From Ctrl-C to the deletion's end: a few of the keep-alive's 100 ms periods and the helper's end on
# SIGTERM, far below this.
STOP_WITHIN = 5.0

# Starts a background process, leaves both process ids in the file its argument names, takes its input
# to the end, marks that it did, and then runs on regardless. Its errors go elsewhere: the child
# interpreter's standard error, which the helper would share, is read to its end.
IGNORES_THE_END = """#!/bin/sh
exec 2>/dev/null
sleep 300 &
echo $$ $! > "$1.tmp" && mv "$1.tmp" "$1"
cat > /dev/null
touch "$1.eof"
exec sleep 300
"""

# Ends on its own once its input has ended, after work of its own, as a server writing its files would.
FINISHES_LATER = """#!/bin/sh
cat > /dev/null
sleep 0.5
echo finished > "$1"
"""


def ended(pid):
    """The process has gone, or is a zombie nobody has reaped yet."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_until(condition, what):
    deadline = time.monotonic() + CHILD_SECONDS
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


@pytest.fixture
def helper(tmp_path):
    """make(text) -> (port, marker): an "rsh:" port running the script text with the marker file's path
    as its argument. Whatever the helper left running when the test ends is killed."""
    pids = []

    def make(text):
        path = tmp_path / "helper.sh"
        path.write_text(text)
        path.chmod(0o755)
        marker = str(tmp_path / "helper.out")
        return "rsh:%s %s" % (path, marker), marker

    def ids(marker):
        wait_until(lambda: os.path.exists(marker), "the helper never started")
        with open(marker) as f:
            pids.extend(int(word) for word in f.read().split())
        return list(pids)

    make.ids = ids
    yield make
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_the_deletion_waits_for_a_helper_that_ends_on_its_own(helper):
    port, marker = helper(FINISHES_LATER)
    z7 = Z7.Z7()
    z7.port = port
    z7.connect()
    del z7
    with open(marker) as f:
        assert f.read() == "finished\n"


CTRL_C = """
    z7 = Z7.Z7()
    z7.port = sys.argv[1]
    z7.connect()
    say("connected")
    del z7
    say("deleted", time.monotonic())
"""


def test_ctrl_c_ends_the_wait_and_the_helper_with_its_group(helper):
    port, marker = helper(IGNORES_THE_END)
    child = start_child(CTRL_C, port)
    read_line(child, "connected")
    pids = helper.ids(marker)
    # The helper saw the end of its input: the deletion has closed the connection and waits.
    wait_until(lambda: os.path.exists(marker + ".eof"), "the connection was never closed")
    sent = time.monotonic()
    os.kill(child.pid, signal.SIGINT)
    status, out, err = finish(child)
    assert status == 0, err
    words = out.split()
    assert words[0] == "deleted", (out, err)
    assert float(words[1]) - sent < STOP_WITHIN
    assert "Exception ignored in: 'Z7Adapter deletion, waiting for its rsh: helper'" in err, err
    assert "KeyboardInterrupt" in err, err
    for pid in pids:
        wait_until(lambda: ended(pid), "process %d of the helper's group still runs" % pid)


# The break callback is set from the thread that waits for the deletion to close the connection: it can
# only run while the deletion waits with the interpreter lock released.
BREAK_FROM_A_THREAD = """
    import threading
    z7 = Z7.Z7()
    z7.port = sys.argv[1]
    z7.connect()
    stop = threading.Event()
    z7.setbreak(lambda: 0 if stop.is_set() else 1)
    ran = []

    def watch():
        while not os.path.exists(sys.argv[2] + ".eof"):
            time.sleep(0.01)
        ran.append(True)
        stop.set()

    threading.Thread(target=watch, daemon=True).start()
    del z7
    say("deleted", len(ran))
"""


def test_the_break_callback_ends_the_wait_while_other_threads_run(helper):
    port, marker = helper(IGNORES_THE_END)
    child = start_child(BREAK_FROM_A_THREAD, port, marker)
    pids = helper.ids(marker)
    status, out, err = finish(child)
    assert status == 0, err
    assert out.split() == ["deleted", "1"], (out, err)
    assert "Exception ignored" not in err, err
    for pid in pids:
        wait_until(lambda: ended(pid), "process %d of the helper's group still runs" % pid)
