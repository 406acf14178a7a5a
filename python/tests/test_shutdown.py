"""A script that ends while a daemon thread of its runs commands: the interpreter goes away under the
thread wherever it is (waiting on the server, in a callback), and the process still exits with the
script's own status, never with an abort.

Each run is a child interpreter against a server of this process; the main thread returns after a
different delay in each run, so the thread is caught at different points of its commands."""

import pytest

from child_support import finish, read_line, start_child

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
