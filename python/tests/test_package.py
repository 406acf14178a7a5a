"""The Z7 package around the module: Z7Exception carries its text in both value forms and the lists
that came with it, the package imports in either order with the module, and the classes the module
takes from it are the ones scripts subclass."""

import ast
import inspect
import os
import pydoc
import re
import subprocess
import sys

import pytest

import Z7
import Z7API


def _lists():
    return [Z7API.__name__ + " error"], ["a warning"], []


@pytest.mark.parametrize("form", ["text", "list"])
def test_the_exception_gives_its_text_and_the_lists_it_was_raised_with(form):
    errors, warnings, messages = _lists()
    value = "[Z7.run()] Errors during command execution( \"z7 x\" )" if form == "text" else \
        ["[Z7.run()] Errors during command execution( \"z7 x\" )", errors, warnings, messages]
    with pytest.raises(Z7.Z7Exception) as info:
        raise Z7.Z7Exception(value)
    e = info.value
    assert str(e) == "[Z7.run()] Errors during command execution( \"z7 x\" )"
    assert e.message == str(e)
    assert e.value is value
    if form == "list":
        # The lists themselves, so what the adapter collected stays reachable after its next command.
        assert e.errors is errors and e.warnings is warnings and e.messages is messages
    else:
        assert (e.errors, e.warnings, e.messages) == ([], [], [])


@pytest.mark.parametrize("value, text", [
    (None, ""),
    ([], ""),
    ([b"raw text", [], [], []], "b'raw text'"),
    (("a", "b"), "('a', 'b')"),
], ids=["none", "empty-list", "bytes-text", "tuple"])
def test_odd_values_still_give_a_text(value, text):
    e = Z7.Z7Exception() if value is None else Z7.Z7Exception(value)
    assert str(e) == text
    assert e.errors == [] and e.messages == []


def test_the_exception_keeps_a_whole_traceback_and_is_an_exception():
    assert issubclass(Z7.Z7Exception, Exception)
    try:
        raise Z7.Z7Exception(["boom", [], [], []])
    except Exception as e:  # noqa: BLE001 - scripts catch it as an ordinary exception
        assert "boom" in "".join(__import__("traceback").format_exception(e))


@pytest.mark.parametrize("first", ["Z7", "Z7API"])
def test_the_package_and_the_module_import_in_either_order(first):
    # The module takes three classes from the package while the package is still importing it; the
    # other order imports the module first, which then imports the package.
    second = "Z7API" if first == "Z7" else "Z7"
    code = ("import %s, %s\n"
            "assert issubclass(Z7.Z7, Z7API.Z7Adapter) and issubclass(Z7.Map, Z7API.Z7Map)\n"
            "print(type(Z7.Z7()).__mro__[1].__name__)" % (first, second))
    # The folders this process took both from, absolute: the test runs in a directory of its own.
    path = [os.path.dirname(Z7API.__file__), os.path.dirname(os.path.dirname(Z7.__file__))]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path + [os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "Z7Adapter"


def test_the_client_class_takes_keywords_as_attributes():
    z7 = Z7.Z7(port="127.0.0.1:1", tagged=0, exception_level=1, prog="pkgtest")
    assert (z7.port, z7.tagged, z7.exception_level, z7.prog) == ("127.0.0.1:1", 0, 1, "pkgtest")
    # The module's own type keeps its plain repr; the package's class says what it is.
    assert Z7API.Z7Adapter.__repr__(z7) == "Z7Adapter"
    assert repr(z7) == "<Z7.Z7 port='127.0.0.1:1' not connected>"
    assert not z7.connected()


def test_spec_is_a_dict_that_keeps_its_field_names():
    spec = Z7.Spec({"description": "Description", "view": "View"})
    assert isinstance(spec, dict) and spec == {}
    spec["Description"] = "text\n"
    assert spec["Description"] == "text\n"
    assert spec.fields == {"description": "Description", "view": "View"}
    assert Z7.Spec(None).fields == {} and Z7.Spec().fields == {}


def test_output_handler_and_progress_collect_by_default():
    # A handler that answers only what it overrides: everything else is reported (0), so the adapter
    # collects it as if there were no handler.
    class OnlyStats(Z7.OutputHandler):
        def outputStat(self, stat):
            return Z7.OutputHandler.HANDLED | Z7.OutputHandler.CANCEL

    h = OnlyStats()
    assert (Z7.OutputHandler.REPORT, Z7.OutputHandler.HANDLED, Z7.OutputHandler.CANCEL) == (0, 1, 2)
    assert [h.outputText("t"), h.outputInfo("i"), h.outputBinary(b"b"), h.outputMessage(None)] == [0] * 4
    assert h.outputStat({}) == 3

    p = Z7.Progress()
    p.init(2)
    p.setDescription("file", 3)
    p.setTotal(10)
    p.update(4)
    p.done(1)
    assert (p.type, p.description, p.units, p.total, p.position, p.status) == (2, "file", 3, 10, 4, 1)


def test_every_package_class_has_a_docstring():
    for name in Z7.__all__:
        assert (getattr(Z7, name).__doc__ or "").strip(), name
    assert Z7.__doc__.strip()


# --- The client class's arguments ----------------------------------------------------------------------

@pytest.mark.parametrize("args, keywords", [
    ((), {}),
    (("{address}",), {}),
    ((), {"port": "{address}"}),
    (("{address}",), {"user": "me", "exception_level": 1}),
], ids=["default", "positional", "keyword", "positional-and-keywords"])
def test_the_client_class_connects_to_the_address_it_was_given(scripted_server, monkeypatch, args, keywords):
    server = scripted_server({})
    # Without an address the setting applies; with one, that address and nothing else.
    monkeypatch.setenv("Z7PORT", server.address if not args and not keywords else "127.0.0.1:9")
    fill = lambda v: v.format(address=server.address) if isinstance(v, str) else v  # noqa: E731
    z7 = Z7.Z7(*[fill(a) for a in args], **{k: fill(v) for k, v in keywords.items()})
    assert z7.port == server.address
    z7.connect()
    assert z7.connected()
    z7.disconnect()
    if "user" in keywords:
        assert (z7.user, z7.exception_level) == ("me", 1)


@pytest.mark.parametrize("args, keywords, text", [
    (("127.0.0.1:1", "me"), {}, "only positional argument (2 given); give the other settings as keywords"),
    (("127.0.0.1:1",), {"port": "127.0.0.1:2"}, "got the server address twice"),
], ids=["second-positional", "port-twice"])
def test_the_client_class_refuses_arguments_it_would_not_use(args, keywords, text):
    with pytest.raises(TypeError) as info:
        Z7.Z7(*args, **keywords)
    assert text in str(info.value)
    # The refusal names the keywords to use instead.
    assert "user=" in str(info.value) or "port=" in str(info.value)


def test_run_passes_list_and_tuple_items_as_separate_arguments(scripted_server):
    from testserver.scenarios import say

    server = scripted_server({"say": say})
    z7 = Z7.Z7(server.address)
    z7.connect()
    assert z7.run("say", ["a", "b"], ("c", ["d"]), "e", 7) == ["a", "b", "c", "d", "e", "7"]
    assert z7.run(["say", "f"]) == ["f"]
    assert z7.run("say", []) == []
    # The module's own run keeps its rule: any other object goes as its str() text.
    assert Z7API.Z7Adapter.run(z7, "say", ["a", "b"]) == ["['a', 'b']"]
    z7.disconnect()
    assert [c.args for c in server.commands] == [["a", "b", "c", "d", "e", "7"], ["f"], [], ["['a', 'b']"]]


def test_the_handler_refusal_names_a_class_of_the_package():
    z7 = Z7.Z7()
    with pytest.raises(TypeError) as info:
        z7.handler = object()
    named = re.fullmatch(r"Iterator must be an instance of Z7\.(\w+)\.", str(info.value)).group(1)
    cls = getattr(Z7, named)
    assert cls is Z7.OutputHandler and named in Z7.__all__

    class Handler(cls):
        pass

    z7.handler = Handler()
    assert type(z7.handler) is Handler


# --- What help() and dir() show -----------------------------------------------------------------------

def test_help_shows_each_method_with_its_arguments():
    text = pydoc.render_doc(Z7API.Z7Adapter, renderer=pydoc.plaintext)
    methods = {name: value for name, value in vars(Z7API.Z7Adapter).items()
               if callable(value) and not name.startswith("__")}
    assert methods
    for name, method in methods.items():
        signature = inspect.signature(method)  # raises ValueError for a method without one
        assert list(signature.parameters)[0] == "self", name
        assert "%s%s" % (name, signature) in text, name
    assert str(inspect.signature(Z7API.Z7Adapter.run)) == "(self, command, /, *args)"
    assert str(inspect.signature(Z7API.Z7Adapter.set_var)) == "(self, name, value, /)"
    assert str(inspect.signature(Z7.Z7.run)) == "(self, *args: object) -> Any"


def _stub_attributes(cls):
    with open(os.path.join(os.path.dirname(Z7API.__file__), "Z7API.pyi")) as f:
        tree = ast.parse(f.read())
    body = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls).body
    return {n.target.id for n in body if isinstance(n, ast.AnnAssign)} | \
        {n.name for n in body if isinstance(n, ast.FunctionDef) and
         any(ast.unparse(d) == "property" for d in n.decorator_list)}


def test_every_attribute_row_shows_in_dir_and_help_with_its_doc():
    descriptors = {name: value for name, value in vars(Z7API.Z7Adapter).items()
                   if type(value).__name__ == "getset_descriptor" and
                   (not name.startswith("__") or name == "__members__")}
    # Every row the stub gives (the rows the module has), and nothing else.
    assert set(descriptors) == _stub_attributes("Z7Adapter")
    text = pydoc.render_doc(Z7.Z7, renderer=pydoc.plaintext)
    listed = dir(Z7.Z7())
    for name, descriptor in descriptors.items():
        assert name in listed, name
        doc = descriptor.__doc__ or ""
        assert doc.strip(), name
        assert " |  %s\n |      %s" % (name, doc[:30]) in text, name


@pytest.mark.parametrize("name, value, error", [
    ("tagged", 0, None),
    ("port", "127.0.0.1:5", None),
    ("client", None, None),
    ("client", "ws1", None),
    ("errors", 1, "No integer attribute with name errors"),
    ("tagged", None, "No string attribute with name tagged"),
])
def test_the_class_descriptors_read_and_write_like_the_instance(name, value, error):
    z7 = Z7.Z7()
    descriptor = vars(Z7API.Z7Adapter)[name]
    assert descriptor.__get__(z7) == getattr(z7, name)
    if error:
        with pytest.raises(AttributeError, match=error):
            descriptor.__set__(z7, value)
    else:
        descriptor.__set__(z7, value)
        # None empties a text row, which then reads its default again.
        assert getattr(z7, name) == (descriptor.__get__(Z7.Z7()) if value is None else value)
