"""Fixtures shared by the module's tests: every test runs with its own registry, settings files, home and
temporary directory and in its own working directory, so no test reads or writes the real user's
configuration or another test's tickets, and nothing waits on the network longer than 20 seconds.

The module and the package come from the build tree: CTest puts the module's folder, python/ and the
repository root on PYTHONPATH; Z7API_DIR names another module folder to test instead.
"""

import os
import shutil
import sys
import tempfile

import pytest

_HERE = os.path.dirname(os.path.abspath(__file__))
_PYTHON_DIR = os.path.dirname(_HERE)
_ROOT = os.path.dirname(_PYTHON_DIR)

for _path in (_ROOT, _PYTHON_DIR, os.environ.get("Z7API_DIR")):
    if _path and _path not in sys.path:
        sys.path.insert(0, _path)

from testserver.pytest_plugin import pytest_runtest_makereport, scripted_server  # noqa: E402,F401

# Settings the client reads from the environment; a test that needs one sets it itself.
_CLIENT_SETTINGS = ("Z7CONFIG", "Z7PORT", "Z7USER", "Z7CLIENT", "Z7PASSWD", "Z7HOST", "Z7LANGUAGE",
                    "Z7IGNORE", "Z7DEBUG", "Z7EDITOR", "Z7DIFF", "Z7PAGER", "Z7TARGET",
                    "Z7EXTENSIONS", "Z7SSLDIR", "Z7ALIASES", "Z7LOGINSSO", "Z7INITROOT",
                    "Z7CLIENTPATH", "Z7ALTSYNC", "Z7COMMANDCHARSET")

# net.maxwait bounds every network wait, so a client left waiting on a held command gives up in
# seconds instead of hanging the suite.
ENVIRO_TEXT = "net.maxwait=20\n"


def isolate(root, setenv, delenv, charset=True):
    """Points every setting store at fresh files under root through setenv/delenv; returns the paths."""
    paths = {name: os.path.join(root, sub) for name, sub in (
        ("Z7REGISTRY", "registry"), ("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("TEMP", "tmp"))}
    for path in paths.values():
        os.makedirs(path, exist_ok=True)
    paths["TMP"] = paths["TEMP"]
    paths["Z7ENVIRO"] = os.path.join(root, "z7enviro.txt")
    paths["Z7TICKETS"] = os.path.join(root, "z7tickets.txt")
    paths["Z7TRUST"] = os.path.join(root, "z7trust.txt")
    with open(paths["Z7ENVIRO"], "w") as f:
        f.write(ENVIRO_TEXT)
    for name in _CLIENT_SETTINGS:
        delenv(name)
    for name, value in paths.items():
        setenv(name, value)
    if charset:
        setenv("Z7CHARSET", "none")
    else:
        delenv("Z7CHARSET")
    return paths


# The module reads settings as soon as it loads, which happens while test files are collected, before
# any fixture runs: isolate the whole session first, then each test anew.
_SESSION_ROOT = tempfile.mkdtemp(prefix="z7pytest-")


def _session_setenv(name, value):
    os.environ[name] = value


def _session_delenv(name):
    os.environ.pop(name, None)


isolate(_SESSION_ROOT, _session_setenv, _session_delenv)


def pytest_configure(config):
    config.addinivalue_line("markers", "charset: the test sets Z7CHARSET itself (left unset)")


def pytest_unconfigure(config):
    shutil.rmtree(_SESSION_ROOT, ignore_errors=True)


@pytest.fixture(autouse=True)
def z7_env(request, tmp_path, monkeypatch):
    """Fresh settings for one test: returns the paths by variable name (Z7ENVIRO, Z7TICKETS, ...) and
    the test's working directory as "cwd". Tests marked `charset` get no Z7CHARSET."""
    charset = request.node.get_closest_marker("charset") is None
    paths = isolate(str(tmp_path / "z7env"), monkeypatch.setenv,
                    lambda name: monkeypatch.delenv(name, raising=False), charset=charset)
    cwd = tmp_path / "work"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    paths["cwd"] = str(cwd)
    return paths
