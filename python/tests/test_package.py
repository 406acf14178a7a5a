"""The Z7 package around the module: Z7Exception carries its text in both value forms and the lists
that came with it, the package imports in either order with the module, and the classes the module
takes from it are the ones scripts subclass."""

import os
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
    assert repr(z7) == "Z7Adapter"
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
