"""Running a test in a child interpreter, for what a test cannot do to its own process: send it a
signal, start it with SIGINT ignored, limit its memory. The child runs PRELUDE and then the test's body,
reports in lines written with say(), and finds the module and the package on the test's own path."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

# How long a child may take in all; far beyond what a working one needs, even on a machine whose
# every core is busy (a child that handles a 48 MiB message there took more than 15 s).
CHILD_SECONDS = 60

# The child's helpers: say(), the system-level disposition of SIGINT (signal.getsignal shows only
# what Python itself installed), and again(port), which shows that a new adapter still connects
# and runs a command (served by again_handler).
PRELUDE = textwrap.dedent("""
    import os, signal, sys, time
    import Z7

    def say(*words):
        print(*words, flush=True)

    def sigint_disposition():
        masks = {}
        with open("/proc/self/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("SigIgn", "SigCgt"):
                    masks[name] = int(value, 16)
        bit = 1 << (signal.SIGINT - 1)
        return "ignored" if masks["SigIgn"] & bit else "caught" if masks["SigCgt"] & bit else "default"

    def again(port):
        z7 = Z7.Z7()
        z7.port = port
        z7.connect()
        say("again", z7.run("again"))
        z7.disconnect()
""")


def start_child(body, *args, ignore_sigint=False, env=None, first=""):
    """Starts first + PRELUDE + body with args as sys.argv[1:] (first: what the child does before it
    imports the package); env replaces this process's environment."""
    code = textwrap.dedent(first) + PRELUDE + textwrap.dedent(body)
    child_env = dict(os.environ if env is None else env)
    child_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    preexec = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignore_sigint else None
    return subprocess.Popen([sys.executable, "-c", code] + list(args), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=child_env, preexec_fn=preexec)


def read_line(child, expected_prefix):
    """The child's next line, split into words; it must begin with expected_prefix."""
    line = child.stdout.readline()
    assert line.startswith(expected_prefix), (line, child.stderr.read() if not line else "")
    return line.split()


def finish(child):
    """Waits for the child's end: (exit status, the rest of its output, its standard error). The
    child writes a few lines only, which its pipes hold while it ends."""
    try:
        child.wait(timeout=CHILD_SECONDS)
        timed_out = False
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        timed_out = True
    # Read through the file objects: read_line may have buffered more than one line already.
    out, err = child.stdout.read(), child.stderr.read()
    child.stdout.close()
    child.stderr.close()
    if timed_out:
        pytest.fail("the child still waited after %d s\n%s\n%s" % (CHILD_SECONDS, out, err))
    return child.returncode, out, err


def again_handler(cmd):
    """The server's side of the child's again()."""
    cmd.send("client-OutputInfo", data="served", level="0")
