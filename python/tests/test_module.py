"""The Z7API module itself: the import with and without the package's classes, identify, and the
types a script may and may not make."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

import Z7  # noqa: F401  (imports Z7API the way scripts do)
import Z7API

MODULE_DIR = os.path.dirname(Z7API.__file__)

FULL = "class Z7Exception(Exception): pass\nclass OutputHandler: pass\nclass Progress: pass\n"


@pytest.mark.parametrize(
    "package, text",
    [
        (None, "Could not find Z7.Z7Exception."),
        ("raise ImportError('broken package')\n", "Could not find Z7.Z7Exception."),
        ("class OutputHandler: pass\nclass Progress: pass\n", "Could not find Z7.Z7Exception."),
        ("class Z7Exception(Exception): pass\nclass Progress: pass\n", "Could not find Z7.OutputHandler."),
        ("class Z7Exception(Exception): pass\nclass OutputHandler: pass\n", "Could not find Z7.Progress."),
        (FULL, None),
    ],
    ids=["no-package", "package-fails", "no-exception", "no-handler", "no-progress", "complete"],
)
def test_import_needs_the_package_classes(tmp_path, package, text):
    if package is not None:
        (tmp_path / "Z7").mkdir()
        (tmp_path / "Z7" / "__init__.py").write_text(package)
    probe = textwrap.dedent(
        """
        import sys
        try:
            import Z7API
        except Exception as e:
            print(type(e).__module__, type(e).__name__, str(e), sep="|")
            sys.exit(0)
        print("imported", Z7API.Z7Adapter.__name__, sep="|")
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), MODULE_DIR]))
    out = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True,
                         timeout=60, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    if text is None:
        assert out.stdout.strip() == "imported|Z7Adapter"
    else:
        assert out.stdout.strip() == "Z7API|Error|" + text


def test_identify_gives_the_banner_with_the_platform_tag():
    banner = Z7API.identify()
    assert isinstance(banner, str)
    assert banner.endswith("\n")
    lines = banner.splitlines()
    rev = [line for line in lines if line.startswith("Rev. ")]
    assert len(rev) == 1, banner
    assert lines[-3:-1] == ["Extensions/scripting support built-in.",
                            "Parallel sync threading built-in."], banner
    assert re.fullmatch(r"Rev\. Z7PYTHON/LINUXX64/[0-9.]+/\d+ \([0-9.]+/\d+ API\) \(\d{4}/\d{2}/\d{2}\)\.",
                        rev[0]), rev[0]


def test_module_names_and_type_docs():
    assert Z7API.__doc__ == "Z7 Python Adapter Module"
    assert Z7API.identify.__doc__ == "Identify module version"
    docs = {
        "Z7Adapter": "Z7Adapter - base class for Z7",
        "Z7Map": "Z7Map - client mapping interface",
        "Z7MergeData": "Z7MergeData - contains merge information for resolve",
        "Z7ActionMergeData": "Z7ActionMergeData - contains action merge information for resolve",
        "Z7Message": "Z7Message - errors and warnings",
    }
    for name, doc in docs.items():
        t = getattr(Z7API, name)
        assert t.__module__ == "Z7API" and t.__name__ == name
        assert t.__doc__ == doc


@pytest.mark.parametrize("name", ["Z7MergeData", "Z7ActionMergeData"])
def test_resolve_types_cannot_be_made_or_subclassed(name):
    t = getattr(Z7API, name)
    with pytest.raises(TypeError):
        t()
    with pytest.raises(TypeError):
        type("Sub", (t,), {})


def test_a_message_made_from_python_refuses_without_crashing():
    m = Z7API.Z7Message()
    for read in (str, repr, lambda m: m.severity, lambda m: m.generic, lambda m: m.msgid,
                 lambda m: m.dict):
        with pytest.raises(RuntimeError, match="holds no message"):
            read(m)
    # Names outside the message's own are looked up the ordinary way.
    with pytest.raises(AttributeError):
        m.nosuch
    with pytest.raises(TypeError):
        type("Sub", (Z7API.Z7Message,), {})


def test_adapter_and_map_are_made_and_subclassed():
    class Mine(Z7API.Z7Adapter):
        pass

    assert repr(Z7API.Z7Adapter()) == "Z7Adapter"
    assert repr(Mine()) == "Z7Adapter"
    assert isinstance(Z7API.Z7Map(), Z7API.Z7Map)
    assert isinstance(type("M", (Z7API.Z7Map,), {})(), Z7API.Z7Map)
