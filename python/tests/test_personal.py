"""dvcs_init and dvcs_clone against the stand-in server program `z7d` (testserver/z7d.py, first on PATH)
and, for cloning, a remote server run as a subprocess: the two functions hold the interpreter lock
throughout, so a server thread inside this process could never answer."""

import json
import os
import subprocess
import sys

import pytest

import Z7
import Z7API

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def z7d(tmp_path, monkeypatch):
    """The stand-in first on PATH; returns a reader of its log (a list of dicts)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    wrapper = bin_dir / "z7d"
    wrapper.write_text("#!/bin/sh\nexec '%s' '%s' \"$@\"\n"
                       % (sys.executable, os.path.join(_ROOT, "testserver", "z7d.py")))
    wrapper.chmod(0o700)
    monkeypatch.setenv("PATH", "%s:%s" % (bin_dir, os.environ.get("PATH", "/usr/bin:/bin")))
    monkeypatch.setenv("PYTHONPATH", _ROOT)
    log = tmp_path / "z7d.log"
    monkeypatch.setenv("Z7D_LOG", str(log))
    monkeypatch.setenv("Z7D_TRANSCRIPT", str(tmp_path / "local"))

    def read(mode=None):
        if not log.exists():
            return []
        entries = [json.loads(line) for line in log.read_text().splitlines()]
        return [e for e in entries if mode is None or e["mode"] == mode]
    return read


@pytest.fixture
def remote(tmp_path):
    """Starts a remote scenario over TCP as a subprocess; returns (address, transcript reader)."""
    procs = []

    def start(scenario="personal-remote"):
        transcript = tmp_path / ("%s-%d.jsonl" % (scenario, len(procs)))
        proc = subprocess.Popen([sys.executable, "-m", "testserver", "--scenario", scenario,
                                 "--transcript", str(transcript), "--max-seconds", "120"],
                                cwd=_ROOT, stdout=subprocess.PIPE, env=dict(os.environ, PYTHONPATH=_ROOT))
        procs.append(proc)
        port = proc.stdout.readline().strip().decode()
        assert port, "the remote scenario did not start"

        def commands():
            out = []
            for line in transcript.read_text().splitlines():
                rec = json.loads(line)
                if rec.get("dir") == "C" and rec.get("func", "").startswith("user-"):
                    out.append(" ".join([rec["func"][5:]] + [a if isinstance(a, str) else "?"
                                                             for a in rec.get("args", [])]))
            return out
        return "127.0.0.1:" + port, commands
    yield start
    for proc in procs:
        proc.terminate()
        proc.wait(10)


def test_the_stub_and_the_module_list_both_functions_with_their_docs():
    assert Z7API.dvcs_init.__doc__ == "Initialize local server"
    assert Z7API.dvcs_clone.__doc__ == "Clone local server"


@pytest.mark.parametrize("call", [
    lambda: Z7API.dvcs_init(unicode=1),
    lambda: Z7API.dvcs_init(casesensitive="yes"),
    lambda: Z7API.dvcs_clone(noarchive=0),
    lambda: Z7API.dvcs_clone(depth="1"),
    lambda: Z7API.dvcs_init(directory=5),
])
def test_arguments_of_the_wrong_type_are_refused_by_parsing(call, tmp_path):
    with pytest.raises(TypeError):
        call()
    assert os.listdir(os.getcwd()) == []


def test_dvcs_init_creates_a_server_and_returns_a_list_of_str(z7d, tmp_path):
    target = tmp_path / "srv"
    out = Z7API.dvcs_init(user="bob", client="bob-ws", directory=str(target), casesensitive=True,
                          unicode=False)
    assert isinstance(out, list) and all(isinstance(x, str) for x in out)
    config = (target / "z7config.txt").read_text()
    assert "Z7USER=bob\n" in config and "Z7CLIENT=bob-ws\n" in config
    assert "Z7CHARSET=none\n" in config
    created = z7d("create")
    assert len(created) == 1
    assert created[0]["args"][2:] == ["-xnn", "-u", "bob", "-C0", "-q", "-Joff"]
    assert [(c["command"], c["args"]) for c in z7d("command")] == [("server", ["-i"]),
                                                                   ("switch", ["-i"])]
    # Case-insensitive and Unicode from the flags.
    other = tmp_path / "srv2"
    Z7API.dvcs_init(user="bob", client="ws2", directory=str(other), casesensitive=False, unicode=True)
    assert z7d("create")[1]["args"][2:] == ["-xn", "-u", "bob", "-C1", "-q", "-Joff"]


def test_a_second_dvcs_init_finds_the_first(z7d, tmp_path):
    target = tmp_path / "srv"
    Z7API.dvcs_init(user="bob", client="ws", directory=str(target), casesensitive=True, unicode=False)
    with pytest.raises(RuntimeError) as raised:
        Z7API.dvcs_init(user="bob", client="ws", directory=str(target), casesensitive=True,
                        unicode=False)
    assert str(raised.value) == "Personal Server already exists at path '%s'" % target
    os.chdir(target)
    with pytest.raises(RuntimeError) as raised:
        Z7API.dvcs_init(casesensitive=True, unicode=False)
    assert str(raised.value) == "Personal Server already exists at path '.'"
    assert len(z7d("create")) == 1


def test_casesensitive_without_unicode_asks_the_default_server_instead(z7d, tmp_path):
    target = tmp_path / "srv"
    # The default server cannot be reached here, so neither case handling nor Unicode mode is
    # known; with both flags given the same call succeeds (above).
    with pytest.raises(RuntimeError) as raised:
        Z7API.dvcs_init(user="bob", client="ws", directory=str(target), casesensitive=True)
    assert str(raised.value) == "CaseFlag must be set to -C0 or -C1\n"
    assert z7d("create") == []
    # The folder the call made went with the failure.
    assert not target.exists()


def test_a_failing_server_leaves_nothing_and_says_so(z7d, tmp_path, monkeypatch):
    monkeypatch.setenv("Z7D_EXIT", "3")
    target = tmp_path / "srv"
    target.mkdir()
    (target / "z7config.txt").write_bytes(b"Z7EDITOR=vi\n")
    with pytest.raises(RuntimeError) as raised:
        Z7API.dvcs_init(user="bob", client="ws", directory=str(target), casesensitive=True,
                        unicode=False)
    assert str(raised.value) == ("\nz7d server failed to initialize.  A 2015.1 or later z7d server\n"
                                 "must be in your path and runable.\n")
    assert sorted(os.listdir(target)) == ["z7config.txt"]
    assert (target / "z7config.txt").read_bytes() == b"Z7EDITOR=vi\n"


def test_clone_needs_an_address_and_exactly_one_source(z7d, tmp_path, remote):
    target = tmp_path / "srv"
    with pytest.raises(RuntimeError) as raised:
        Z7API.dvcs_clone(directory=str(target), remote="good")
    assert str(raised.value) == "Need to specify Z7PORT to clone"
    address, commands = remote()
    for kwargs, text in [({"remote": "good", "file": "//depot/main/..."},
                          "Only specify one of (remote | file)"),
                         ({}, "Need to specify one of (remote | file)")]:
        with pytest.raises(RuntimeError) as raised:
            Z7API.dvcs_clone(directory=str(target), port=address, **kwargs)
        assert str(raised.value) == text
        # The folder the refused call made went with it.
        assert not target.exists()
    assert z7d() == []
    assert commands() == []


def test_a_progress_that_is_not_a_progress_is_refused(z7d, tmp_path, remote, capsys):
    address, commands = remote()
    with pytest.raises(TypeError) as raised:
        Z7API.dvcs_clone(directory=str(tmp_path / "srv"), port=address, remote="good",
                         progress=object())
    assert str(raised.value) == "Progress must be an instance of Z7.Progress."
    assert capsys.readouterr().out == "Setting progress failed\n"
    assert commands() == []


def test_clone_from_a_remote_spec_fills_the_new_server(z7d, tmp_path, remote, monkeypatch):
    monkeypatch.setenv("Z7D_SCENARIO", "personal-fetched")
    address, commands = remote()
    target = tmp_path / "srv"
    out = Z7API.dvcs_clone(user="bob", client="ws", directory=str(target), port=address,
                           remote="good", depth=2, noarchive=True, progress=Z7.Progress())
    assert commands() == ["info", "remotes -E good", "remote -o good"]
    local = [(c["command"], c["args"]) for c in z7d("command")]
    assert local[0] == ("server", ["-i"])
    assert ("fetch", ["-m", "2", "-A"]) in local
    assert local[-1][0] == "remote" and local[-1][1] == ["-i"]
    assert "Cloning from '%s'..." % address in out
    assert "3 change(s) containing a total of 12 file revision(s) were successfully fetched." in out
    # Unicode and case-insensitive, as the remote's "info" said.
    assert z7d("create")[0]["args"][2:5] == ["-xn", "-u", "bob"]
    assert "-C1" in z7d("create")[0]["args"]


def test_clone_refusals_reach_python_as_runtime_errors(z7d, tmp_path, remote):
    address, _ = remote()
    cases = [
        ({"remote": "missing-one"},
         "Remote server '%s' does not have a remote spec 'missing-one'\n" % address),
        ({"file": "//depot/..."}, "Filepath '//depot/...' is too wide open\n"),
        ({"remote": "linebreak"}, None),
    ]
    for i, (kwargs, text) in enumerate(cases):
        target = tmp_path / ("srv%d" % i)
        with pytest.raises(RuntimeError) as raised:
            Z7API.dvcs_clone(user="bob", client="ws", directory=str(target), port=address, **kwargs)
        if text is not None:
            assert str(raised.value) == text
        else:
            assert "holds a line break" in str(raised.value)
        assert not target.exists(), kwargs
    assert z7d("create") == []


def test_dvcs_init_with_a_port_copies_the_modes_of_that_server(z7d, tmp_path, remote):
    address, commands = remote()
    # The flags lose against the server's own answer.
    Z7API.dvcs_init(user="bob", client="ws", directory=str(tmp_path / "srv"), port=address,
                    casesensitive=True, unicode=False)
    assert commands() == ["info"]
    assert z7d("create")[0]["args"][2:] == ["-xn", "-u", "bob", "-C1", "-q", "-Joff"]
    assert "Z7CHARSET=auto\n" in (tmp_path / "srv" / "z7config.txt").read_text()


def test_clone_of_a_depot_path_records_it_as_the_origin(z7d, tmp_path, remote):
    address, commands = remote()
    target = tmp_path / "srv"
    out = Z7API.dvcs_clone(user="bob", client="ws", directory=str(target), port=address,
                           file="//depot/main/...")
    assert commands() == ["info", "login -s"]
    origin = [c["input"] for c in z7d("command") if c["command"] == "remote"]
    assert origin == ["RemoteID: origin\nAddress: %s\nOwner: bob\nOptions: \n"
                      "Description: auto-generated from clone command\n"
                      "DepotMap:\n\t//stream/main/... //depot/main/...\n" % address]
    assert [c["args"] for c in z7d("command") if c["command"] == "switch"] == [
        ["-i", "-s", "...", "//stream/main"]]
    assert out[-1] == ("3 change(s) containing a total of 12 file revision(s) were successfully "
                       "fetched.")


@pytest.mark.parametrize("kwargs", [{"user": "bob\nZ7PORT=elsewhere:1666"},
                                    {"client": "ws\rZ7PORT=elsewhere:1666"}])
def test_names_that_would_add_settings_are_refused_before_writing(z7d, tmp_path, kwargs):
    target = tmp_path / "srv"
    with pytest.raises(RuntimeError) as raised:
        Z7API.dvcs_init(directory=str(target), casesensitive=True, unicode=False,
                        **dict({"user": "bob", "client": "ws"}, **kwargs))
    assert "holds a line break or NUL character" in str(raised.value)
    assert not target.exists()
    assert z7d() == []


def tree_of(root):
    """Every folder and file under root, each file with its bytes."""
    out = {}
    for folder, dirs, files in os.walk(root):
        out[os.path.relpath(folder, root)] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                out[os.path.relpath(os.path.join(folder, name), root)] = f.read()
    return out


@pytest.mark.parametrize("where, settings, flags", [
    pytest.param("new/deeper", "kept", {"casesensitive": True, "unicode": False}, id="new-folders"),
    pytest.param("existing", "kept", {"casesensitive": True, "unicode": False}, id="existing-folder"),
    pytest.param("new", "missing", {"casesensitive": True, "unicode": False}, id="no-settings-file"),
    # Without both flags the modes are asked of the default server, which is not there: the call
    # fails before it writes a configuration file.
    pytest.param("new", "kept", {"casesensitive": True}, id="fails-before-init"),
])
def test_a_failed_dvcs_init_changes_nothing(tmp_path, z7_env, monkeypatch, where, settings, flags):
    # No server program on PATH: creating the server fails.
    empty_bin = tmp_path / "no-bin"
    empty_bin.mkdir()
    monkeypatch.setenv("PATH", str(empty_bin))
    (tmp_path / "existing").mkdir()
    (tmp_path / "existing" / "notes.txt").write_bytes(b"mine\n")
    with open(z7_env["Z7ENVIRO"], "ab") as f:
        f.write(b"Z7EDITOR=vi\n")
    if settings == "missing":
        os.unlink(z7_env["Z7ENVIRO"])
    before = tree_of(tmp_path)
    with pytest.raises(RuntimeError):
        Z7API.dvcs_init(user="bob", client="ws", directory=str(tmp_path / where), **flags)
    assert tree_of(tmp_path) == before
