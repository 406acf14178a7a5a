"""How the module is delivered: only its init function leaves the shared object, its stub Z7API.pyi
names exactly what the module has, and the README's install commands, run as written, give a working
package outside the build tree whose types a type checker finds."""

import ast
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig

import pytest

import Z7API
import readme_support

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(PYTHON_DIR)


def test_only_the_init_function_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", Z7API.__file__], capture_output=True, text=True,
                         check=True).stdout
    symbols = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert symbols == ["PyInit_Z7API"]


def test_the_module_is_built_for_this_interpreter():
    assert Z7API.__file__.endswith("Z7API" + sysconfig.get_config_var("EXT_SUFFIX"))
    assert os.path.isfile(os.path.join(os.path.dirname(Z7API.__file__), "Z7API.pyi"))


# --- pip install ----------------------------------------------------------------------------------------

def _clean_env():
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}


DEBIAN_PYTHON = "/usr/bin/python3"
VENV = "/tmp/z7venv"

# A script of a user of the installed package: what a type checker must accept, and a line per
# module whose types it must know to refuse.
TYPED_SCRIPT = """import Z7
import Z7API

z7 = Z7.Z7("127.0.0.1:1666", user="me")
level: int = z7.exception_level
banner: str = Z7API.identify()
wrong_banner: int = Z7API.identify()
wrong_level: str = Z7.Z7().tagged
"""


def _as_written(argv, venv, src):
    """The README's command with its example paths replaced by the test's own."""
    out = []
    for arg in argv:
        if arg == VENV or arg.startswith(VENV + "/"):
            arg = str(venv) + arg[len(VENV):]
        elif arg == ".":
            arg = str(src)
        out.append(arg)
    return out


@pytest.mark.skipif(os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON),
                    reason="the README's install names Debian's interpreter: it runs once, in that "
                           "interpreter's suite")
def test_the_readmes_install_commands_work_as_written_and_type_checkers_find_the_types(tmp_path):
    commands = [shlex.split(line) for line in
                readme_support.block_with(readme_support.readme(), "pip install", info="sh").splitlines()
                if line.strip()]
    # The interpreter is named: whatever python3 comes first on the path (pyenv's here) may lack wheel.
    assert commands[0][0] == DEBIAN_PYTHON, commands
    # CTest names the build tree; otherwise it is the one the module under test was built in.
    build = os.environ.get("Z7_TEST_BINARY_DIR") or \
        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(Z7API.__file__))))
    assert os.path.isfile(os.path.join(build, "CMakeCache.txt")), build
    # A copy of what the install reads, so the build leaves nothing in the repository; the configured
    # build tree is reused (only the module's target is brought up to date), so no second build runs.
    src = tmp_path / "src"
    (src / "python").mkdir(parents=True)
    for name in ("pyproject.toml", "setup.py", "README.md"):
        shutil.copy(os.path.join(ROOT, name), src / name)
    shutil.copy(os.path.join(PYTHON_DIR, "Z7API.pyi"), src / "python" / "Z7API.pyi")
    shutil.copytree(os.path.join(PYTHON_DIR, "Z7"), src / "python" / "Z7",
                    ignore=shutil.ignore_patterns("__pycache__"))

    # The path as it is (pyenv's python3 first here), so a command that picks "python3" from it shows.
    env = _clean_env()
    venv = tmp_path / "venv"
    output = ""
    for argv in commands:
        run = subprocess.run(_as_written(argv, venv, src), capture_output=True, text=True, timeout=900,
                             cwd=tmp_path, env=dict(env, Z7_CMAKE_BUILD_DIR=build, PIP_NO_INDEX="1",
                                                    PIP_DISABLE_PIP_VERSION_CHECK="1"))
        assert run.returncode == 0, (argv, run.stdout[-3000:] + run.stderr[-3000:])
        output += run.stdout + run.stderr
    # The build's progress reaches the terminal.
    assert "z7 setup: building Z7API_py311 for " in output
    assert "z7 setup: built Z7API" in output

    python = str(venv / "bin" / "python")
    code = ("import os, Z7, Z7API\n"
            "print(os.path.dirname(Z7API.__file__))\n"
            "print(os.path.dirname(os.path.dirname(Z7.__file__)))\n"
            "print(Z7API.identify())")
    run = subprocess.run([python, "-c", code], capture_output=True, text=True, env=env, cwd=tmp_path,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    module_dir, package_dir, banner = run.stdout.split("\n", 2)
    site = os.path.realpath(venv)
    assert os.path.realpath(module_dir).startswith(site) and os.path.realpath(package_dir) == \
        os.path.realpath(module_dir)
    assert "Z7PYTHON/LINUXX64/" in banner
    # The marker in the package, the stub beside the module and as a stub-only package.
    for installed in ("Z7/py.typed", "Z7API.pyi", "Z7API-stubs/__init__.pyi"):
        assert os.path.isfile(os.path.join(module_dir, installed)), installed
    with open(os.path.join(PYTHON_DIR, "Z7API.pyi")) as f:
        stub = f.read()
    with open(os.path.join(module_dir, "Z7API-stubs", "__init__.pyi")) as f:
        assert f.read() == stub

    has_mypy = subprocess.run([python, "-c", "import mypy"], capture_output=True, env=env).returncode == 0
    if not has_mypy:
        return
    (tmp_path / "script.py").write_text(TYPED_SCRIPT)
    check = subprocess.run([python, "-m", "mypy", "--no-error-summary", "--cache-dir=/dev/null", "script.py"],
                           capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    # Exactly the two wrong lines: types known for both the package and the module, nothing missing.
    assert check.stdout.splitlines() == [
        'script.py:7: error: Incompatible types in assignment (expression has type "str", variable has '
        'type "int")  [assignment]',
        'script.py:8: error: Incompatible types in assignment (expression has type "int", variable has '
        'type "str")  [assignment]',
    ], check.stdout + check.stderr


# --- The stub -------------------------------------------------------------------------------------------

def _annotation_kind(node):
    text = ast.unparse(node)
    if text == "int":
        return "int"
    if text.startswith("str"):
        return "str"
    return "object"


def _read_stub():
    """{"functions": {name: doc}, "classes": {name: {"doc", "bases", "methods": {name: doc},
    "attributes": {name: (kind, writable)}}}} from the stub's syntax tree."""
    with open(os.path.join(PYTHON_DIR, "Z7API.pyi")) as f:
        tree = ast.parse(f.read())
    functions, classes = {}, {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = ast.get_docstring(node)
        elif isinstance(node, ast.ClassDef):
            methods, attributes = {}, {}
            for item in node.body:
                if isinstance(item, ast.AnnAssign):
                    attributes[item.target.id] = (_annotation_kind(item.annotation), True)
                elif isinstance(item, ast.FunctionDef):
                    if any(ast.unparse(d) == "property" for d in item.decorator_list):
                        attributes[item.name] = (_annotation_kind(item.returns), False)
                    elif item.name != "__init__":
                        methods[item.name] = ast.get_docstring(item)
            classes[node.name] = {"doc": ast.get_docstring(node), "methods": methods,
                                  "attributes": attributes, "bases": [ast.unparse(b) for b in node.bases]}
    return {"functions": functions, "classes": classes}


STUB = _read_stub()

# Every attribute name the adapter's three tables may hold; whichever of them the built module answers
# must be in the stub (the module lists its rows only through "__members__", once it has that row).
ADAPTER_TABLE_NAMES = (
    "tagged api_level maxresults maxscanrows maxlocktime maxopenfiles maxmemory exception_level debug "
    "track streams graph case_folding "
    "input resolver handler progress errors warnings messages z7config_files track_output __members__ "
    "server_level server_case_insensitive server_unicode logger "
    "charset client z7config_file z7enviro_file cwd host ignore_file language port prog ticket_file "
    "password user version PATCHLEVEL OS encoding").split()


def _own_methods(cls):
    return {name for name, value in vars(cls).items()
            if callable(value) and not (name.startswith("__") and name.endswith("__"))}


def test_the_stub_names_every_function_and_type_of_the_module_and_nothing_else():
    public = {name for name in dir(Z7API) if not name.startswith("_")}
    assert public == set(STUB["functions"]) | set(STUB["classes"])
    for name, doc in STUB["functions"].items():
        function = getattr(Z7API, name)
        assert callable(function) and not isinstance(function, type), name
        assert function.__doc__ == doc, name
    for name, stub in STUB["classes"].items():
        cls = getattr(Z7API, name)
        assert isinstance(cls, type), name
        assert _own_methods(cls) == set(stub["methods"]), name
        for method, doc in stub["methods"].items():
            assert getattr(cls, method).__doc__ == doc, (name, method)
        if stub["bases"] == ["Exception"]:
            assert issubclass(cls, Exception), name
        else:
            assert cls.__doc__ == stub["doc"], name


def _probe_row(adapter, name):
    """(kind, writable) of one attribute row, found through the module's own read and write rules."""
    value = getattr(adapter, name)
    if isinstance(value, bool) or not isinstance(value, (int, str, type(None))):
        kind = "object"
    else:
        kind = "int" if isinstance(value, int) else "str"
    # The object table is asked first: a row with a setter takes any value; the others refuse one that
    # is neither int, str nor None with AttributeError.
    try:
        setattr(adapter, name, None if kind == "object" else value)
        writable = True
    except AttributeError:
        writable = False
    if kind == "str" and value is None and writable:
        # A None reading may be an object row that takes None: such a row also takes any object.
        try:
            setattr(adapter, name, [])
            kind = "object"
            setattr(adapter, name, None)
        except AttributeError:
            pass
        except TypeError:
            kind = "object"
    return kind, writable


def test_the_stub_gives_each_adapter_row_with_its_type_and_writability():
    stub = STUB["classes"]["Z7Adapter"]["attributes"]
    adapter = Z7API.Z7Adapter()
    present = set()
    for name in ADAPTER_TABLE_NAMES:
        try:
            getattr(adapter, name)
        except AttributeError:
            continue
        except Exception:  # noqa: BLE001 - a row that refuses to answer now (not connected) exists
            pass
        present.add(name)
    assert sorted(present - set(stub)) == [], "rows missing from the stub"
    assert sorted(set(stub) - present) == [], "stub rows the module lacks"
    if "__members__" in present:
        assert set(adapter.__members__) == set(stub)
    for name, (kind, writable) in sorted(stub.items()):
        if name.startswith("server_"):
            continue  # answers only when connected
        assert _probe_row(adapter, name) == (kind, writable), name


def test_the_stub_gives_the_message_attributes_as_a_collected_message_answers_them(scripted_server):
    def warn(cmd):
        cmd.message("Nothing to do for %path%.", severity="warning", path="//x")

    server = scripted_server({"warn": warn})
    adapter = Z7API.Z7Adapter(port=server.address, exception_level=0)
    adapter.connect()
    adapter.run("warn")
    message = adapter.messages[0]
    adapter.disconnect()
    assert type(message) is Z7API.Z7Message
    for name, (kind, writable) in STUB["classes"]["Z7Message"]["attributes"].items():
        value = getattr(message, name)
        assert isinstance(value, {"int": int, "str": str, "object": object}[kind]), name
        assert not writable
        with pytest.raises(AttributeError):
            setattr(message, name, value)
    assert isinstance(message.dict, dict)
