"""The top README's C++ host with Lua extensions, run from its own text: the server command and the host
command as written (on a free port), with the scripts of examples/extensions in place. The hooks must
be seen to run: the report of "info" made with cjson, and "obliterate" refused before it was sent;
and the reports of several commands come where the README says "postCommand" runs.
The same host linked by the README's plain link line, as another build system would link it, must
give its scripts the same libraries."""

import contextlib
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST = os.environ.get("Z7EXTHOST") or os.path.join(ROOT, "build", "examples", "z7exthost")
BUILD = os.environ.get("Z7_TEST_BINARY_DIR") or os.path.join(ROOT, "build")
EXAMPLE_ADDRESS = "127.0.0.1:1667"
SECTION = "## Client-side extensions in a C++ host"


def _section():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    return text[start:end if end >= 0 else len(text)]


def _blocks(text, info):
    return re.findall(r"^```%s\n(.*?)^```$" % info, text, flags=re.S | re.M)


def _env(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("Z7")}
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               Z7REGISTRY=str(tmp_path / "registry"), PYTHONPATH=ROOT)
    return env


@contextlib.contextmanager
def _server(section, env, transcript):
    """The README's test server on a free port, yielding it and the port; it must end cleanly."""
    server_line = [ln for ln in _blocks(section, "sh")[0].splitlines() if ln.strip()][1]
    argv = [a.replace(EXAMPLE_ADDRESS, "127.0.0.1:0") for a in shlex.split(server_line)]
    server = subprocess.Popen([sys.executable] + argv[1:] + ["--max-seconds", "300", "--transcript",
                                                            str(transcript)],
                              cwd=ROOT, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        port = server.stdout.readline().decode().strip()
        assert port.isdigit(), server.communicate(timeout=30)[1].decode()
        yield server, port
    finally:
        server.terminate()
        _, server_err = server.communicate(timeout=30)
    assert server.returncode == 0, server_err.decode()


def test_the_readme_names_the_host_target_and_the_link_line():
    section = _section()
    build, server = [ln for ln in _blocks(section, "sh")[0].splitlines() if ln.strip()]
    assert shlex.split(build) == ["cmake", "--build", "build", "--target", os.path.basename(HOST)]
    assert shlex.split(server)[:3] == ["python3", "-m", "testserver"]
    cmake = _blocks(section, "cmake")[0]
    assert "target_link_libraries(myhost PRIVATE z7script)" in cmake
    with open(os.path.join(ROOT, "examples", "CMakeLists.txt"), encoding="utf-8") as f:
        assert "target_link_libraries(z7exthost PRIVATE z7script)" in f.read()
    # Each header the section names exists and the host includes it.
    with open(os.path.join(ROOT, "examples", "extensions", "host.cc"), encoding="utf-8") as f:
        host = f.read()
    for header in ("script/clientscriptlua.h", "client/api/clientapi.h", "client/api/clientuser.h"):
        assert "`%s`" % header in section and '#include "%s"' % header in host, header


@pytest.mark.skipif(not os.path.isfile(HOST), reason="z7exthost is not built")
def test_the_readme_host_commands_run_the_hooks_against_the_server(tmp_path):
    section = _section()
    # Scripts that group or others may write are skipped by the client, so a checkout made with such
    # a umask would show no hooks at all.
    for name in ("example-refuse.53.lua", "example-report.53.lua"):
        mode = os.stat(os.path.join(ROOT, "examples", "extensions", name)).st_mode
        assert not mode & (stat.S_IWGRP | stat.S_IWOTH), "%s is group/other-writable" % name

    transcript = tmp_path / "transcript.jsonl"
    env = _env(tmp_path)
    with _server(section, env, transcript) as (server, port):
        commands = _blocks(section, "sh")[1].replace(EXAMPLE_ADDRESS, "127.0.0.1:" + port)
        # As written, in a shell from the repository root; the host of this build tree when it is
        # not build/.
        commands = commands.replace("../../build/examples/z7exthost", shlex.quote(HOST))
        run = subprocess.run(["bash", "-ec", commands], cwd=ROOT, env=env, capture_output=True,
                             text=True, timeout=120)
    out = run.stdout
    assert run.returncode == 0, out + run.stderr

    scripts = os.path.join(ROOT, "examples", "extensions")
    # "info" went to the server and its record came back; the postCommand hook reported it in JSON.
    assert "  clientCwd = %s\n" % scripts in out
    reports = [json.loads(m.group(1)) for m in re.finditer(
        r"^message: Client Extension message \(%s\): (\{.*\})$"
        % re.escape(os.path.join(scripts, "example-report.53.lua")), out, flags=re.M)]
    assert reports == [{"command": "info", "arguments": 0, "user": reports[0]["user"]}]
    # "obliterate" was refused by the preCommand hook: its message, then the client's refusal.
    refuse = os.path.join(scripts, "example-refuse.53.lua")
    told = out.index("'obliterate' is not run from this workspace")
    rejected = out.index("Command rejected in 'preCommand' by client Extension (%s)." % refuse)
    assert out.index("== obliterate") < told < rejected
    assert "== closed: 1 command error(s)" in out
    # The server never saw it.
    with open(transcript, encoding="utf-8") as f:
        sent = [json.loads(line).get("func") for line in f]
    assert "user-info" in sent and "user-obliterate" not in sent

    # The README shows what the host prints, with the paths of this checkout.
    shown = _blocks(section, "text")[0].replace("/path/to/quorvale", ROOT)
    # Lines that depend on who runs it where are left out; the report's JSON was checked above.
    varying = ("userName", "clientName", "clientHost", "serverAddress", '"user"')
    for line in shown.splitlines():
        if not any(v in line for v in varying):
            assert line in out.splitlines(), line


@pytest.mark.skipif(not os.path.isfile(HOST), reason="z7exthost is not built")
def test_the_postcommand_reports_come_where_the_readme_says(tmp_path):
    """The README's run of several commands on one connection: the first command's report comes
    after its record, each later one's before its record, since from the second command on the hook
    runs once the command is sent and before its output is read."""
    section = _section()
    m = re.search(r"`Z7EXTENSIONS=example`,\s+`z7exthost\s+%s\s+([^`]+)`"
                  % re.escape(EXAMPLE_ADDRESS), section)
    assert m, "the README shows a run of several commands"
    commands = m.group(1).split()
    assert len(commands) >= 3, commands
    env = dict(_env(tmp_path), Z7EXTENSIONS="example")
    with _server(section, env, tmp_path / "transcript.jsonl") as (_, port):
        run = subprocess.run([HOST, "127.0.0.1:" + port] + commands,
                             cwd=os.path.join(ROOT, "examples", "extensions"), env=env,
                             capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    # What each command printed: the lines after its "== NAME" up to the next "== " line.
    parts = re.split(r"^== .*\n", run.stdout, flags=re.M)[1:]
    assert len(parts) == len(commands) + 1, run.stdout
    for number, part in enumerate(parts[:-1]):
        lines = part.splitlines()
        reports = [i for i, ln in enumerate(lines) if ln.startswith("message: Client Extension")]
        records = [i for i, ln in enumerate(lines) if ln.startswith("  userName = ")]
        assert len(reports) == 1 and len(records) == 1, (number, part)
        if number == 0:
            assert records[0] < reports[0], part
        else:
            assert reports[0] < records[0], (number, part)


# A hook that needs both modules compiled into the program besides the engine's own: it counts in
# SQLite and reports in JSON.
PLAIN_HOOK = """\
local cjson = require("cjson")
local sqlite3 = require("lsqlite3")

function preCommand()
  local Client = Tavro.Core.Client
  local db = sqlite3.open_memory()
  db:exec("CREATE TABLE seen(n INTEGER); INSERT INTO seen VALUES (41);")
  local n
  for row in db:nrows("SELECT n + 1 AS n FROM seen") do n = row.n end
  db:close()
  Client.ClientMsg(cjson.encode({command = Client.GetVar("func"), n = n}))
  return Client.Action.PASS
end
"""


@pytest.mark.skipif(not os.path.isfile(os.path.join(BUILD, "script", "libz7script.a")),
                    reason="the extension layer's archives are not built")
def test_a_host_linked_by_the_readme_link_line_gives_its_hooks_cjson_and_lsqlite3(tmp_path):
    section = _section()
    link = [b for b in _blocks(section, "sh") if "libz7script.a" in b]
    assert len(link) == 1, "the README shows one plain link line"
    # As written, with this checkout and its build tree, on the example host.
    commands = link[0].replace("Z7=/path/to/quorvale", "Z7=" + shlex.quote(ROOT))
    commands = commands.replace("$Z7/build/", shlex.quote(BUILD) + "/")
    work = tmp_path / "host"
    work.mkdir()
    shutil.copy(os.path.join(ROOT, "examples", "extensions", "host.cc"), work / "myhost.cc")
    built = subprocess.run(["bash", "-ec", commands], cwd=work, capture_output=True, text=True,
                           timeout=300)
    assert built.returncode == 0, built.stdout + built.stderr
    # One Lua in the program, the C++ build: lua-cjson's own line would have brought the C build.
    needed = subprocess.run(["readelf", "-d", str(work / "myhost")], capture_output=True, text=True,
                            check=True).stdout
    assert "[liblua5.3-c++.so.0]" in needed and "[liblua5.3.so.0]" not in needed, needed
    assert "[liblua5.3-cjson.so.0]" in needed, needed

    scripts = tmp_path / "scripts"
    scripts.mkdir(mode=0o755)
    hook = scripts / "plain.53.lua"
    hook.write_text(PLAIN_HOOK)
    hook.chmod(0o644)
    env = _env(tmp_path)
    env["Z7EXTENSIONS"] = str(scripts / "plain")
    with _server(section, env, tmp_path / "transcript.jsonl") as (_, port):
        run = subprocess.run([str(work / "myhost"), "127.0.0.1:" + port, "info"], cwd=work,
                             env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines()[-1] == "== closed: 0 command error(s)", run.stdout
    reports = re.findall(r"^message: Client Extension message \(%s\): (\{.*\})$"
                         % re.escape(str(hook)), run.stdout, flags=re.M)
    assert [json.loads(r) for r in reports] == [{"command": "info", "n": 42}], run.stdout


def _answer_rows(section):
    """The rows of the section's table of hooks that answer no action: (the Lua lines of its first
    cell, the quoted texts of its second: the message's start, then texts that follow in it)."""
    table = section[section.index("| the hook | the user gets |"):]
    rows = []
    for line in table.splitlines()[2:]:
        if not line.startswith("|"):
            break
        hook, gets = line.strip("|").split(" | ")
        rows.append((re.findall(r"`([^`]+)`", hook), re.findall(r'"([^"]+)"', gets)))
    return rows


@pytest.mark.skipif(not os.path.isfile(HOST), reason="z7exthost is not built")
def test_a_hook_that_answers_no_action_gets_the_message_the_readme_gives(tmp_path):
    section = _section()
    rows = _answer_rows(section)
    assert len(rows) == 3 and all(hooks and texts for hooks, texts in rows), rows
    env = _env(tmp_path)
    transcript = tmp_path / "transcript.jsonl"
    with _server(section, env, transcript) as (_, port):
        for number, (hooks, texts) in enumerate(rows):
            for body in hooks:
                scripts = tmp_path / ("scripts%d-%d" % (number, hooks.index(body)))
                scripts.mkdir(mode=0o755)
                hook = scripts / "try.53.lua"
                hook.write_text("function preCommand()\n  %s\nend\n" % body)
                hook.chmod(0o644)
                run = subprocess.run([HOST, "127.0.0.1:" + port, "info"], cwd=scripts,
                                     env=dict(env, Z7EXTENSIONS="try"), capture_output=True,
                                     text=True, timeout=120)
                out = run.stdout
                assert run.returncode == 0, out + run.stderr
                want = ["error: " + texts[0]] + texts[1:]
                want = [w.replace("PATH", str(hook)) for w in want]
                assert any(line.startswith(want[0]) for line in out.splitlines()), (body, want, out)
                assert all(w in out for w in want[1:]), (body, want, out)
                assert "Command rejected" not in out, (body, out)
                assert out.splitlines()[-1] == "== closed: 1 command error(s)", (body, out)
    # As FAIL: the command never went to the server.
    with open(transcript, encoding="utf-8") as f:
        sent = [json.loads(line).get("func") for line in f]
    assert "user-info" not in sent, sent
