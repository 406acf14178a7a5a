"""The character set a first connect learns from the server is saved only from a complete answer: a
connect whose probe is cut short, by Ctrl-C or by the server, leaves every settings file as it was,
so a later connect asks again."""

import os
import signal
import socket

import pytest

import Z7

from child_support import CHILD_SECONDS, finish, read_line, start_child
from testserver import scenarios

pytestmark = pytest.mark.charset


def settings_tree(root):
    """Every file under root (the test's registry, settings, tickets and trust files) with its bytes."""
    tree = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                tree[os.path.relpath(path, root)] = f.read()
    return tree


def saved_charsets(z7_env):
    with open(z7_env["Z7ENVIRO"], "rb") as f:
        return [line for line in f.read().splitlines() if b"_CHARSET=" in line]


CONNECT_INTERRUPTED = """
    z7 = Z7.Z7()
    z7.port = sys.argv[1]
    say("waiting")
    try:
        z7.connect()
        say("returned")
    except KeyboardInterrupt:
        say("interrupted")
"""


def test_ctrl_c_during_the_probe_saves_nothing(z7_env):
    root = os.path.dirname(z7_env["Z7ENVIRO"])
    before = settings_tree(root)
    # Accepts and never answers: the connect waits for the probe's reply.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    try:
        env = dict(os.environ)
        env.pop("Z7CHARSET", None)
        child = start_child(CONNECT_INTERRUPTED, "127.0.0.1:%d" % silent.getsockname()[1], env=env)
        read_line(child, "waiting")
        # The child waits for the probe's reply once its first bytes have arrived.
        silent.settimeout(CHILD_SECONDS)
        accepted, _ = silent.accept()
        accepted.settimeout(CHILD_SECONDS)
        assert accepted.recv(1)
        os.kill(child.pid, signal.SIGINT)
        read_line(child, "interrupted")
        status, out, err = finish(child)
        assert status == 0, err
        accepted.close()
    finally:
        silent.close()
    assert settings_tree(root) == before


def test_a_probe_the_server_cuts_short_saves_nothing_and_fails_the_connect(scripted_server, z7_env):
    root = os.path.dirname(z7_env["Z7ENVIRO"])
    before = settings_tree(root)
    # The server has sent its protocol reply (it says "unicode") but closes before the probe's end.
    server = scripted_server({"discover": lambda cmd: cmd.close()}, server_vars=scenarios.UNICODE_SERVER_VARS)
    z7 = Z7.Z7()
    z7.port = server.address
    with pytest.raises(Z7.Z7Exception):
        z7.connect()
    assert not z7.connected()
    assert settings_tree(root) == before


def test_a_complete_answer_saves_the_choice(scripted_server, z7_env):
    # The contrast to the cases above: the same first connect, answered, saves what it learnt.
    server = scripted_server({"discover": lambda cmd: None}, server_vars=scenarios.UNICODE_SERVER_VARS)
    z7 = Z7.Z7()
    z7.port = server.address
    z7.connect()
    z7.disconnect()
    assert saved_charsets(z7_env) == [("Z7_%s_CHARSET=auto" % server.address).encode()]
