"""A script's mistakes with the package refused where they are made, with a message that names them:
Map given its lines in a form it cannot take, an encoding no codec has, a run argument that would go
to the server as its repr; and the conveniences a user reaches for first: the client as a context
manager, a repr that says what it is, and signatures in help()."""

import ast
import inspect
import os
import pydoc
import re
import threading

import pytest

import Z7
import Z7API
from testserver.scenarios import say

LINES = ["//depot/a/... //ws/a/...", "-//depot/a/x/... //ws/a/x/...", "+//depot/b/... //ws/a/..."]


# --- Map ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((LINES[0],), LINES[:1]),
    ((LINES,), LINES),
    ((tuple(LINES),), LINES),
    ((iter(LINES),), LINES),
    (((line for line in LINES),), LINES),
    (tuple(LINES), LINES),
    (([],), []),
    ((), []),
], ids=["one-line", "list", "tuple", "iterator", "generator", "as-arguments", "empty-list", "none"])
def test_map_inserts_the_lines_it_is_given_in_order(args, expected):
    m = Z7.Map(*args)
    assert m.as_array() == expected
    # The same lines inserted one by one make the same map.
    by_hand = Z7.Map()
    for line in expected:
        by_hand.insert(line)
    assert m.translate("//depot/a/y") == by_hand.translate("//depot/a/y")


@pytest.mark.parametrize("args, named", [
    ((1, 2, 3), "line 1 is int"),
    ((LINES[0], None), "line 2 is NoneType"),
    ((5,), "not int"),
    (([LINES[0], 7],), "line 2 is int"),
    ((b"//depot/... //ws/...",), "line 1 is bytes"),
    ((object(),), "not object"),
], ids=["numbers", "none-among-lines", "one-number", "number-in-list", "bytes", "object"])
def test_map_refuses_what_is_not_mapping_lines_naming_map(args, named):
    with pytest.raises(TypeError) as info:
        Z7.Map(*args)
    assert str(info.value).startswith("Map() ") and named in str(info.value)


# --- encoding -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [Z7.Z7, Z7API.Z7Adapter])
def test_an_unknown_encoding_is_refused_where_it_is_set_and_the_old_one_kept(cls):
    z7 = cls()
    z7.encoding = "latin-1"
    with pytest.raises(LookupError) as info:
        z7.encoding = "nonesuch"
    assert "encoding" in str(info.value) and "'nonesuch'" in str(info.value)
    assert z7.encoding == "latin-1"
    for fine in ("raw", "", "utf-8", "cp1252"):
        z7.encoding = fine
        assert z7.encoding == fine
    with pytest.raises(LookupError):
        cls(encoding="nonesuch")


# --- run's arguments ----------------------------------------------------------------------------------

@pytest.mark.parametrize("args, position", [
    (("say", None), "argument 2 is NoneType"),
    (("say", "a", {"k": 1}), "argument 3 is dict"),
    (("say", ["a", None]), "argument 2, item 2 is NoneType"),
    (("say", ("a", ["b", object()])), "argument 2, item 2, item 2 is object"),
    ((["say", set()],), "argument 1, item 2 is set"),
], ids=["none", "dict", "none-in-list", "nested", "set-in-command-list"])
def test_run_refuses_an_argument_it_would_send_as_its_repr_naming_its_position(scripted_server, args,
                                                                              position):
    server = scripted_server({"say": say})
    z7 = Z7.Z7(server.address)
    z7.connect()
    with pytest.raises(TypeError) as info:
        z7.run(*args)
    assert str(info.value).startswith("Z7.run() ") and position in str(info.value)
    # Refused before anything was sent; the connection is still good.
    assert z7.run("say", "x", b"y", 3, 2.5, True) == ["x", "y", "3", "2.5", "True"]
    z7.disconnect()
    assert [c.args for c in server.commands] == [["x", "y", "3", "2.5", "True"]]


# The package's run spreads lists out, so empty ones leave no command either.
@pytest.mark.parametrize("cls, args", [
    (Z7API.Z7Adapter, ()), (Z7.Z7, ()), (Z7.Z7, ([],)), (Z7.Z7, ((), [])),
], ids=["module", "package", "empty-list", "empty-lists"])
def test_run_without_a_command_says_one_is_needed(cls, args):
    with pytest.raises(TypeError, match=r"^Z7\.run\(\) needs a command"):
        cls().run(*args)


# --- Context manager and repr -------------------------------------------------------------------------

def test_the_client_is_a_context_manager_that_disconnects_on_the_way_out(scripted_server):
    server = scripted_server({"say": say})
    with Z7.Z7(server.address) as z7:
        assert isinstance(z7, Z7.Z7)
        z7.connect()
        assert z7.run("say", "in") == ["in"]
    assert not z7.connected()
    # On the way out of an exception too, and the exception goes on.
    with pytest.raises(KeyError):
        with Z7.Z7(server.address) as z7:
            z7.connect()
            raise KeyError("out")
    assert not z7.connected()
    # Never connected: nothing to close.
    with Z7.Z7(server.address) as idle:
        pass
    assert not idle.connected()


def test_repr_names_the_class_the_address_and_whether_connected(scripted_server):
    server = scripted_server({})

    class Mine(Z7.Z7):
        pass

    z7 = Mine(server.address)
    name = "%s.%s" % (__name__, Mine.__qualname__)
    assert repr(z7) == "<%s port=%r not connected>" % (name, server.address)
    z7.connect()
    assert repr(z7) == "<%s port=%r connected>" % (name, server.address)
    z7.disconnect()
    assert repr(Z7.Z7("127.0.0.1:9")) == "<Z7.Z7 port='127.0.0.1:9' not connected>"


def test_repr_answers_while_another_thread_runs_a_command(scripted_server):
    in_command, probed = threading.Event(), threading.Event()
    seen = []

    def held(cmd):
        in_command.set()
        assert probed.wait(5)
        cmd.send("client-OutputInfo", data="intact", level="0")

    server = scripted_server({"held": held})
    z7 = Z7.Z7(server.address)
    z7.connect()

    def probe():
        in_command.wait(10)
        seen.append(repr(z7))
        probed.set()

    t = threading.Thread(target=probe)
    t.start()
    assert z7.run("held") == ["intact"]
    t.join(10)
    assert seen == ["<Z7.Z7 (running a command on another thread)>"]
    z7.disconnect()


# --- Signatures in help() -----------------------------------------------------------------------------

def _shown(thing):
    """What help() shows for thing, without the blanks and rulers newer versions wrap it with."""
    return re.sub(r"^ \||[ \t\n]", "", pydoc.render_doc(thing, renderer=pydoc.plaintext), flags=re.M)


def _stub_function(name):
    with open(os.path.join(os.path.dirname(os.path.dirname(__file__)), "Z7API.pyi")) as f:
        tree = ast.parse(f.read())
    return next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == name)


@pytest.mark.parametrize("name", ["dvcs_init", "dvcs_clone"])
def test_the_personal_server_functions_show_their_parameters_as_the_stub_gives_them(name):
    function = getattr(Z7API, name)
    parameters = inspect.signature(function).parameters
    stub = _stub_function(name).args
    assert list(parameters) == [a.arg for a in stub.args]
    defaults = [ast.literal_eval(d) for d in stub.defaults]
    assert [p.default for p in parameters.values()] == defaults
    assert "%s(user=None,client=None,directory=None" % name in _shown(function)


def test_the_client_class_shows_its_keywords_in_help():
    signature = inspect.signature(Z7.Z7)
    parameters = signature.parameters
    assert list(parameters)[0] == "port"
    for name in ("user", "client", "password", "charset", "cwd", "exception_level", "tagged",
                 "encoding"):
        assert parameters[name].kind is inspect.Parameter.KEYWORD_ONLY, name
    # Read-only rows and object rows are no keywords of the constructor.
    for name in ("errors", "server_level", "PATCHLEVEL", "handler", "progress"):
        assert name not in parameters, name
    assert "Z7(port:'str|None'=None,*,tagged:int=None," in _shown(Z7.Z7)
    assert str(inspect.signature(Z7API.Z7Adapter)) == "(**keywords)"
