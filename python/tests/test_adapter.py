"""Z7Adapter on the main road: creation from keywords, the attribute tables, connect and run with the
exception levels, a fatal client error, and what another thread may and may not do meanwhile."""

import gc
import sys
import threading

import pytest

import Z7
import Z7API
from testserver.modulesupport import Hold, wait_reconnected

# --- Helpers


def adapter_for(server, **keywords):
    """A connected adapter on the scripted server."""
    a = Z7API.Z7Adapter(port=server.address, **keywords)
    a.connect()
    return a


def say(*texts):
    def handler(cmd):
        for t in texts:
            cmd.send("client-OutputInfo", data=t, level="0")
    return handler


def warn(cmd):
    cmd.send("client-OutputInfo", data="out", level="0")
    cmd.message("careful", severity="warning")


def fail(cmd):
    cmd.send("client-OutputInfo", data="out", level="0")
    cmd.message("careful", severity="warning")
    cmd.message("boom", severity="failed")


def fatal(cmd):
    cmd.message("dead", severity="fatal")


# --- Creation and attributes


def test_keywords_at_creation():
    a = Z7API.Z7Adapter("positional", "ignored", tagged=0, port="localhost:1", handler=object(),
                        exception_level=True, user="bob")
    assert (a.tagged, a.port, a.exception_level, a.user) == (0, "localhost:1", 1, "bob")
    assert a.handler is None  # an object keyword is skipped without a message
    with pytest.raises(AttributeError, match=r"^No integer keyword with name nosuch$"):
        Z7API.Z7Adapter(nosuch=1)
    with pytest.raises(AttributeError, match=r"^No string keyword with name nosuch$"):
        Z7API.Z7Adapter(nosuch="x")
    with pytest.raises(AttributeError, match=r"^No string keyword with name tagged$"):
        Z7API.Z7Adapter(tagged="1")


DEFAULTS = {"tagged": 1, "api_level": 100, "exception_level": 2, "debug": 0, "track": 0, "streams": 1,
            "graph": 1, "maxresults": 0, "prog": "unnamed z7-python script", "version": "",
            "encoding": "", "input": None, "handler": None, "logger": None}


def test_defaults(z7_env):
    a = Z7API.Z7Adapter()
    assert {name: getattr(a, name) for name in DEFAULTS} == DEFAULTS
    # The ticket file comes from Z7TICKETS when it is set.
    assert a.ticket_file == z7_env["Z7TICKETS"]
    for name in ("errors", "warnings", "messages", "track_output"):
        assert getattr(a, name) == []


@pytest.mark.parametrize("name, value, expected", [
    ("tagged", 0, 0), ("tagged", True, 1), ("tagged", 7, 1), ("api_level", 67, 67),
    ("maxresults", 5, 5), ("maxscanrows", 6, 6), ("maxlocktime", 7, 7), ("maxopenfiles", 8, 8),
    ("maxmemory", 9, 9), ("exception_level", 0, 0), ("exception_level", -3, -3), ("debug", 0, 0),
    ("track", 1, 1), ("streams", 0, 0), ("graph", 0, 0),
    ("client", "ws1", "ws1"), ("version", None, ""), ("prog", None, ""), ("host", "h1", "h1"), ("language", "fr", "fr"),
    ("ignore_file", ".z7ignore", ".z7ignore"), ("port", "localhost:1666", "localhost:1666"),
    ("prog", "myscript", "myscript"), ("password", "pw", "pw"), ("user", "bob", "bob"),
    ("version", "1.2", "1.2"), ("encoding", "raw", "raw"), ("charset", "none", "none"),
    ("charset", "utf8", "utf8"), ("ticket_file", "/tmp/tickets", "/tmp/tickets"),
])
def test_assignment_reads_back(name, value, expected):
    a = Z7API.Z7Adapter()
    setattr(a, name, value)
    assert getattr(a, name) == expected


def test_object_rows_keep_the_object_itself():
    a = Z7API.Z7Adapter()
    queue, logger = ["y", "n"], object()
    a.input = queue
    a.logger = logger
    assert a.input is queue and a.logger is logger
    a.input = None
    assert a.input is None


@pytest.mark.parametrize("name, value, error, text", [
    ("tagged", None, AttributeError, "No string attribute with name tagged"),
    ("tagged", "1", AttributeError, "No string attribute with name tagged"),
    ("client", 5, AttributeError, "No integer attribute with name client"),
    ("errors", 1, AttributeError, "No integer attribute with name errors"),
    ("errors", [], AttributeError, "Cannot set attribute : errors with value []"),
    ("charset", [1, "a"], AttributeError, "Cannot set attribute : charset with value [1, 'a']"),
    ("charset", 1.5, AttributeError, "Cannot set attribute : charset with value 1.5"),
    ("nosuch", "x", AttributeError, "No string attribute with name nosuch"),
    ("nosuch", 1, AttributeError, "No integer attribute with name nosuch"),
    ("handler", 5, TypeError, "Iterator must be an instance of Z7.Iterator."),
    ("tagged", 2 ** 40, OverflowError, None),
    ("client", "ws\0x", ValueError, None),
])
def test_assignment_refusals(name, value, error, text):
    a = Z7API.Z7Adapter()
    with pytest.raises(error) as caught:
        setattr(a, name, value)
    if text is not None:
        assert str(caught.value) == text


def test_deleting_an_attribute_is_a_type_error():
    a = Z7API.Z7Adapter(client="ws1")
    for name in ("client", "tagged", "handler", "nosuch"):
        with pytest.raises(TypeError):
            delattr(a, name)
    assert a.client == "ws1"


@pytest.mark.parametrize("level, error, text", [
    (2, Z7.Z7Exception, "[Z7.charset] Unknown or unsupported charset: klingon"),
    (1, Z7.Z7Exception, "[Z7.charset] Unknown or unsupported charset: klingon"),
    (0, ValueError, "Unknown or unsupported charset: klingon"),
])
def test_unknown_charset_is_refused_at_every_level(level, error, text):
    a = Z7API.Z7Adapter(exception_level=level, charset="utf8")
    with pytest.raises(error) as caught:
        a.charset = "klingon"
    assert str(caught.value) == text
    assert a.charset == "utf8"


def test_unknown_charset_in_the_environment_fails_creation(monkeypatch):
    monkeypatch.setenv("Z7CHARSET", "klingon")
    with pytest.raises(Z7.Z7Exception, match=r"^\[Z7\.charset\] Unknown or unsupported charset: klingon$"):
        Z7API.Z7Adapter()
    monkeypatch.setenv("Z7CHARSET", "utf8")
    assert Z7API.Z7Adapter().charset == "utf8"


def test_run_and_env_names_must_be_text():
    a = Z7API.Z7Adapter()
    with pytest.raises(TypeError, match=r"^Z7\.run\(\) needs a command"):
        a.run()
    for bad in (5, None, ["info"]):
        with pytest.raises(TypeError):
            a.run(bad)


# --- Connecting and running


def test_port_and_track_are_refused_while_connected(scripted_server):
    server = scripted_server({})
    a = adapter_for(server, exception_level=0)
    for name, value, text in (("port", "elsewhere:1", "Can't change port once you've connected."),
                              ("track", 1, "Can't change tracking once you've connected.")):
        with pytest.raises(Z7.Z7Exception) as caught:
            setattr(a, name, value)
        assert str(caught.value) == text
    assert (a.port, a.track) == (server.address, 0)
    a.disconnect()
    a.track = 1
    a.port = "elsewhere:1"
    assert (a.port, a.track) == ("elsewhere:1", 1)


def test_connect_run_disconnect(scripted_server):
    server = scripted_server({"say": say("one", "two")})
    a = Z7API.Z7Adapter(port=server.address, tagged=0)
    assert a.connected() is False
    assert a.connect() is None
    assert a.connected() is True
    with pytest.warns(UserWarning, match="already connected"):
        assert a.connect() is None
    first = a.run("say", "x", b"y", 3)
    assert first == ["one", "two"]
    assert server.commands[-1].args == ["x", "y", "3"]
    second = a.run(b"say")
    assert second == ["one", "two"] and first is not second
    a.disconnect()
    assert a.connected() is False
    with pytest.warns(UserWarning, match=r"^Z7\.disconnect\(\) - Not connected!$"):
        a.disconnect()
    assert len(server.sessions) == 1


def test_deleting_a_connected_adapter_closes_its_connection(scripted_server):
    server = scripted_server({"say": say("x")})
    a = adapter_for(server)
    assert a.run("say") == ["x"]
    del a
    gc.collect()
    (session,) = server.wait_ended(1)
    assert session.released2

def test_opening_variables_ask_for_spec_strings_and_track_once(scripted_server):
    server = scripted_server({"info": say()})
    a = Z7API.Z7Adapter(port=server.address, track=1)
    for _ in range(2):
        a.connect()
        a.run("info")
        a.disconnect()
    server.wait_sessions(2)
    for session in server.sessions:
        assert len(session.opening.all("track")) == 1
        assert session.opening.has("specstring")


@pytest.mark.parametrize("settings, present, absent", [
    ({}, {"tag", "enableStreams", "enableGraph"}, {"maxResults", "progress"}),
    ({"tagged": 0, "api_level": 69}, set(), {"tag", "enableStreams"}),
    ({"api_level": 70}, {"enableStreams"}, {"enableGraph"}),
    ({"api_level": 81}, {"enableStreams"}, {"enableGraph"}),
    ({"api_level": 82}, {"enableStreams", "enableGraph"}, set()),
    ({"api_level": 82, "streams": 0, "graph": 0}, set(), {"enableStreams", "enableGraph"}),
    ({"maxresults": 10, "maxmemory": 3}, {"maxResults", "maxMemory"}, {"maxScanRows", "maxLockTime"}),
])
def test_per_command_variables(scripted_server, settings, present, absent):
    server = scripted_server({"info": say()})
    a = adapter_for(server, **settings)
    a.set_var("limitMap0", "//a/...")
    a.run("info")
    request = server.commands[-1]
    assert {name for name in present | absent if request.has(name)} == present
    assert request.get("limitMap0") == "//a/..."
    if "maxresults" in settings:
        assert request.get("maxResults") == str(settings["maxresults"])
    if "api_level" in settings:
        assert server.sessions[0].opening.get("api") == str(settings["api_level"])


def test_program_name_carries_the_versions(scripted_server):
    server = scripted_server({"info": say()})
    a = adapter_for(server, prog="nightly")
    a.run("info")
    prog = server.commands[-1].get("prog")
    v = sys.version_info
    assert prog.startswith("nightly [PY%d.%d.%d/Z7PY" % (v.major, v.minor, v.micro)), prog
    assert "/API" in prog and prog.endswith("]")


def test_run_not_connected():
    a = Z7API.Z7Adapter(exception_level=0)
    assert a.run("info") is False
    a.exception_level = 1
    with pytest.raises(Z7.Z7Exception) as caught:
        a.run("info")
    assert str(caught.value) == "[Z7.run()] not connected."


def test_connect_failure(tmp_path):
    a = Z7API.Z7Adapter(port="127.0.0.1:1", exception_level=0)
    assert a.connect() is False
    assert a.connected() is False
    a.exception_level = 2
    with pytest.raises(Z7.Z7Exception) as caught:
        a.connect()
    assert str(caught.value).startswith("[Z7.connect()] ")
    assert "Connect to server failed" in str(caught.value)


# --- Exception levels

RUN_ERRORS = '[Z7#run] Errors during command execution( "z7 %s" )'
RUN_WARNINGS = '[Z7#run] Warnings during command execution( "z7 %s" )'


@pytest.mark.parametrize("command, level, expected", [
    ("warn", 0, None),
    ("warn", 1, None),
    ("warn", 2, RUN_WARNINGS % "warn" + "\n\n\t[Warning]: 'careful'\n\n"),
    ("fail", 0, None),
    ("fail", 1, RUN_ERRORS % "fail" + "\n\n\t[Error]: 'boom'\n\n"),
    ("fail", 2, RUN_ERRORS % "fail" + "\n\n\t[Error]: 'boom'\n\n\t[Warning]: 'careful'\n\n"),
])
@pytest.mark.parametrize("api", [67, 68])
def test_exception_levels(scripted_server, command, level, expected, api):
    server = scripted_server({"warn": warn, "fail": fail})
    a = adapter_for(server, exception_level=level, api_level=api, tagged=0)
    if expected is None:
        assert a.run(command) == ["out"]
    else:
        with pytest.raises(Z7.Z7Exception) as caught:
            a.run(command)
        value = caught.value.args[0]
        if api == 67:
            assert value == expected
        else:
            assert isinstance(value, list) and len(value) == 4
            assert value[0] == expected
            assert value[1] is a.errors and value[2] is a.warnings and value[3] is a.messages
        assert str(caught.value) == expected
    # Whatever the level, the lists stay readable until the next command.
    assert a.warnings == ["careful"]
    assert a.errors == (["boom"] if command == "fail" else [])
    assert [m.severity for m in a.messages] == ([2, 3] if command == "fail" else [2])
    assert a.connected() is True


@pytest.mark.parametrize("level", [0, 1, 2])
def test_fatal_message_disconnects_where_it_raises(scripted_server, level):
    server = scripted_server({"fatal": fatal})
    a = adapter_for(server, exception_level=level)
    if level == 0:
        assert a.run("fatal") == []
        assert a.connected() is True
    else:
        with pytest.raises(Z7.Z7Exception) as caught:
            a.run("fatal")
        assert caught.value.errors == ["dead"]
        assert "\n\t[Error]: 'dead'" in str(caught.value)
        assert a.connected() is False
        # The disconnect began new lists: the exception keeps the old ones.
        assert a.errors == [] and caught.value.errors is not a.errors
    if level == 0:
        assert a.errors == ["dead"]


def test_fatal_client_error_at_level_zero_leaves_nothing_stale(scripted_server):
    def bad(cmd):
        cmd.send("client-NoSuchFunction", handle="h1")
        cmd.send("client-OutputInfo", data="stale output", level="0")

    server = scripted_server({"bad": bad, "say": say("fresh")}, check=False)
    a = adapter_for(server, exception_level=0)
    out = a.run("bad")
    assert "stale output" not in out
    assert any("Fatal client error; disconnecting!" in e for e in a.errors), a.errors
    # Still marked connected, but the next run reports the dead connection, not old output.
    out = a.run("say")
    assert out is False or "stale output" not in out
    assert "stale output" not in [str(m) for m in a.messages]
    assert a.connected() is False
    a.connect()
    assert a.run("say") == ["fresh"]


# --- Output handlers seen from the adapter


def test_a_cancelling_handler_stops_the_command_and_the_adapter_reconnects(scripted_server):
    hold = Hold(before=[("client-OutputInfo", {"data": "first", "level": "0"})], timeout=10)
    server = scripted_server({"held": hold, "say": say("after")})

    class Cancel(Z7.OutputHandler):
        def outputInfo(self, info):
            return Z7.OutputHandler.HANDLED | Z7.OutputHandler.CANCEL

    a = adapter_for(server)
    a.handler = Cancel()
    assert a.run("held") == []
    assert hold.wait_ended() and hold.outcome == "client closed"
    # The adapter opened a new connection by itself: the next command goes over it.
    assert a.connected() is True
    a.handler = None
    assert a.run("say") == ["after"]
    assert wait_reconnected(server, 1) is server.sessions[1]
    assert [c.name for c in server.commands] == ["held", "say"]


def test_a_callback_exception_wins_over_collected_errors(scripted_server):
    server = scripted_server({"fail": fail, "say": say("after")}, check=False)

    class Raising(Z7.OutputHandler):
        def outputInfo(self, info):
            raise KeyError("from the handler")

    a = adapter_for(server)
    a.handler = Raising()
    with pytest.raises(KeyError, match="from the handler"):
        a.run("fail")
    a.handler = None
    if not a.connected():
        a.connect()
    assert a.run("say") == ["after"]


def test_callbacks_may_not_nest_commands_or_drop_the_connection(scripted_server):
    server = scripted_server({"say": say("one"), "other": say("two")})
    seen = {}

    class Nested(Z7.OutputHandler):
        def outputInfo(self, info):
            with pytest.warns(UserWarning, match=r"^Z7\.run\(\) - Can't execute nested Quorvale commands\.$"):
                seen["run"] = a.run("other")
            for name, attempt in (("disconnect", a.disconnect), ("connect", a.connect)):
                try:
                    attempt()
                except RuntimeError as e:
                    seen[name] = str(e)
            return Z7.OutputHandler.REPORT

    a = adapter_for(server)
    a.handler = Nested()
    assert a.run("say") == ["one"]
    assert seen["run"] is False
    assert "while a command" in seen["disconnect"] and "while a command" in seen["connect"]
    assert a.connected() is True
    assert [c.name for c in server.commands] == ["say"]


# Each would close, reopen or reconfigure the client under the command whose callback tries it.
UNDER_A_COMMAND = {
    "disconnect": lambda a: a.disconnect(),
    "connect": lambda a: a.connect(),
    "charset": lambda a: setattr(a, "charset", "utf8"),
    "cwd": lambda a: setattr(a, "cwd", "/"),
    "client": lambda a: setattr(a, "client", "other"),
    "user": lambda a: setattr(a, "user", "other"),
    "password": lambda a: setattr(a, "password", "secret"),
    "host": lambda a: setattr(a, "host", "elsewhere"),
    "language": lambda a: setattr(a, "language", "fr"),
    "ignore_file": lambda a: setattr(a, "ignore_file", ".other"),
    "ticket_file": lambda a: setattr(a, "ticket_file", "/nonexistent/tickets"),
    "api_level": lambda a: setattr(a, "api_level", 50),
    "set_var": lambda a: a.set_var("x", "1"),
    "protocol": lambda a: a.protocol("x", "1"),
}
KEPT = ("charset", "cwd", "client", "user", "password", "host", "language", "ignore_file",
        "ticket_file", "api_level")


def test_callbacks_may_not_close_or_reconfigure_the_running_client(scripted_server):
    server = scripted_server({"say": say("one", "two"), "other": say("after")})
    outcome = {}

    class Meddling(Z7.OutputHandler):
        def outputInfo(self, info):
            for name, attempt in UNDER_A_COMMAND.items():
                try:
                    attempt(a)
                    outcome[name] = "allowed"
                except RuntimeError as e:
                    outcome[name] = str(e)
            # Reading is harmless, and says the connection is there.
            outcome["connected"] = a.connected()
            return Z7.OutputHandler.REPORT

    a = adapter_for(server, tagged=0)
    before = {name: getattr(a, name) for name in KEPT}
    a.handler = Meddling()
    assert a.run("say") == ["one", "two"]
    assert outcome.pop("connected") is True
    assert {name: text.partition(" - ")[2] for name, text in outcome.items()} == {
        name: "not allowed while a command of this adapter runs." for name in UNDER_A_COMMAND}
    assert {name: getattr(a, name) for name in KEPT} == before
    assert a.protocol("x") is None
    # Outside the command every one of them is allowed again.
    a.handler = None
    a.client = "other"
    assert a.run("other") == ["after"]


def test_a_nested_call_leaves_the_adapter_busy_until_the_command_ends(scripted_server):
    def drop(cmd):
        cmd.send("client-OutputInfo", data="before", level="0")
        cmd.close()

    server = scripted_server({"drop": drop, "other": say("after")}, check=False)
    seen = {}

    class Probe(Z7.OutputHandler):
        def outputMessage(self, message):
            # The connection has gone under the command: asking does not close it from here.
            seen["connected"] = a.connected()

            def other_thread():
                try:
                    seen["run"] = a.run("other")
                except Exception as e:
                    seen["run"] = "%s: %s" % (type(e).__name__, e)

            t = threading.Thread(target=other_thread)
            t.start()
            t.join(10)
            return Z7.OutputHandler.HANDLED

    a = adapter_for(server, tagged=0, exception_level=0)
    a.handler = Probe()
    a.run("drop")
    assert seen["connected"] is False
    assert seen["run"] == ("RuntimeError: Z7.run() - the adapter is running a command on another "
                           "thread; one command at a time.")
    # Once the command is over, the dropped connection is closed and a new one serves.
    a.handler = None
    assert a.connected() is False
    a.connect()
    assert a.run("other") == ["after"]


# --- Threads


def test_other_threads_run_while_a_command_waits(scripted_server):
    in_command, ticked = threading.Event(), threading.Event()

    def ticker():
        if in_command.wait(10):
            ticked.set()

    def slow(cmd):
        in_command.set()
        # Only a released interpreter lock lets the ticker thread set this.
        assert ticked.wait(5), "no other Python thread ran during the command"
        cmd.send("client-OutputInfo", data="done", level="0")

    server = scripted_server({"slow": slow})
    a = adapter_for(server)
    t = threading.Thread(target=ticker)
    t.start()
    assert a.run("slow") == ["done"]
    t.join(10)


def test_second_thread_is_refused_during_a_command(scripted_server):
    in_command, probed = threading.Event(), threading.Event()
    refused = {}

    def probe(a):
        in_command.wait(10)
        attempts = {
            "disconnect": a.disconnect,
            "connect": a.connect,
            "connected": a.connected,
            "run": lambda: a.run("info"),
            "set_var": lambda: a.set_var("x", "1"),
            "read client": lambda: a.client,
            "set port": lambda: setattr(a, "port", "x:1"),
            "set handler": lambda: setattr(a, "handler", None),
        }
        for name, attempt in attempts.items():
            try:
                attempt()
            except RuntimeError as e:
                refused[name] = str(e)
        probed.set()

    def held(cmd):
        in_command.set()
        assert probed.wait(5)
        cmd.send("client-OutputInfo", data="intact", level="0")

    server = scripted_server({"held": held, "say": say("after")})
    a = adapter_for(server, tagged=0)
    t = threading.Thread(target=probe, args=(a,))
    t.start()
    assert a.run("held") == ["intact"]
    t.join(10)
    assert set(refused) == {"disconnect", "connect", "connected", "run", "set_var", "read client",
                            "set port", "set handler"}, refused
    assert all("another thread" in text for text in refused.values())
    # The adapter is unharmed and usable from either thread afterwards.
    assert a.connected() is True
    assert a.run("say") == ["after"]
    a.disconnect()

