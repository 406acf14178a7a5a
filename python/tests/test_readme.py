"""The top README as a newcomer reads it: its Python example runs as written against the test server
started as written, the settings file it names is where the client records its character-set choice,
and its layout names only folders and files that exist."""

import ast
import fnmatch
import os
import re
import shlex
import subprocess
import sys

import pytest

import Z7
from readme_support import ROOT, block_with, readme
from testserver import demo, scenarios

README = readme()
EXAMPLE_ADDRESS = "127.0.0.1:1666"


def _tree_data(f):
    return f["data"] if isinstance(f["data"], bytes) else f["data"].encode()


def _start_server_as_written():
    """The README's server command, on a free port instead of 1666 so tests never collide; returns the
    process and the port it printed once listening."""
    line = [ln for ln in block_with(README, "testserver --scenario demo --listen " + EXAMPLE_ADDRESS, info="sh").splitlines() if ln.strip()]
    assert len(line) == 1, line
    argv = [a.replace(EXAMPLE_ADDRESS, "127.0.0.1:0") for a in shlex.split(line[0])]
    assert argv[:3] == ["python3", "-m", "testserver"] and "127.0.0.1:0" in argv, argv
    # Its own interpreter: the server needs nothing but the standard library and the repository root.
    # As written it runs until stopped; the test's own limit keeps a lost one from lingering.
    proc = subprocess.Popen([sys.executable] + argv[1:] + ["--max-seconds", "600"], cwd=ROOT,
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    port = proc.stdout.readline().decode().strip()
    if not port.isdigit():
        proc.kill()
        pytest.fail("the server printed no port: %s" % proc.communicate(timeout=30)[1].decode())
    return proc, int(port)


def _stop(proc):
    proc.terminate()
    try:
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err.decode()


def test_the_example_file_is_the_readmes_example():
    example = block_with(README, "import Z7", info="python")
    with open(os.path.join(ROOT, "examples", "first_sync.py"), encoding="utf-8") as f:
        assert f.read() == example
    # The command that runs it names that file and folders of the build tree.
    run = block_with(README, "first_sync.py", info="sh").split()
    assert run[-2:] == ["/usr/bin/python3", "examples/first_sync.py"]
    assert run[0].startswith("PYTHONPATH=")
    binary = os.environ.get("Z7_TEST_BINARY_DIR")
    if binary and os.path.realpath(binary) == os.path.realpath(os.path.join(ROOT, "build")):
        for folder in run[0][len("PYTHONPATH="):].split(":"):
            assert os.path.isdir(os.path.join(ROOT, folder)), folder


@pytest.mark.charset
def test_the_readme_example_syncs_a_workspace_against_the_server_started_as_written(z7_env):
    example = block_with(README, "import Z7", info="python")
    assert example.count(EXAMPLE_ADDRESS) == 1
    proc, port = _start_server_as_written()
    address = "127.0.0.1:%d" % port
    try:
        script = os.path.join(z7_env["cwd"], "first_sync.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(example.replace(EXAMPLE_ADDRESS, address))
        runs = [subprocess.run([sys.executable, script], cwd=z7_env["cwd"], capture_output=True,
                               text=True, timeout=120) for _ in range(2)]
    finally:
        _stop(proc)
    # A second run syncs over the first one's read-only files the same way.
    assert runs[0].returncode == 0, runs[0].stderr
    assert runs[1].stdout == runs[0].stdout, runs[1].stderr
    lines = runs[0].stdout.splitlines()

    workspace = os.path.join(z7_env["cwd"], "z7-workspace")
    info = eval(lines[0], {})  # the printed dict  # noqa: S307 - our own example's output
    assert (info["userName"], info["clientName"], info["clientRoot"], info["serverAddress"]) == \
        ("me", "first-sync", workspace, address)
    n = len(demo.TREE)
    assert lines[1:1 + n] == ["added //demo/%s -> %s/%s" % (f["path"], workspace, f["path"])
                              for f in demo.TREE]
    listed = [line.split() for line in lines[1 + n:]]
    assert listed == sorted([f["path"], str(len(_tree_data(f))), "bytes"] for f in demo.TREE)
    for f in demo.TREE:
        with open(os.path.join(workspace, f["path"]), "rb") as synced:
            assert synced.read() == _tree_data(f), f["path"]

    # Without a charset the client asked the server first and recorded its choice: one line for this
    # address, however often it connects.
    with open(z7_env["Z7ENVIRO"]) as f:
        recorded = [ln for ln in f.read().splitlines() if ln.startswith("Z7_")]
    assert recorded == ["Z7_%s_CHARSET=none" % address]


@pytest.mark.charset
def test_without_an_enviro_file_the_choice_goes_to_the_file_the_readme_names(z7_env, scripted_server,
                                                                              monkeypatch, tmp_path):
    named = re.search(r"`(~/\.config/[^`]+)`", README).group(1)
    config = tmp_path / "xdg"
    for name in ("Z7ENVIRO", "Z7REGISTRY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
    sc = scenarios.get("demo")
    server = scripted_server(sc.handlers, server_vars=sc.server_vars, default=sc.default)
    z7 = Z7.Z7(server.address)
    z7.connect()
    z7.disconnect()
    with open(named.replace("~/.config", str(config))) as f:
        assert f.read().splitlines() == ["Z7_%s_CHARSET=none" % server.address]


# --- What the READMEs describe -------------------------------------------------------------------------

# The folders whose README names every file and folder tracked there.
COMPLETE_READMES = ["platform", "support", "support/messages", "files", "net", "client", "python",
                    "script", "script/luabind", "script/modules/lcurl", "script/modules/lsqlite3",
                    "bench", "testserver", "examples"]


def _layout_rows():
    section = README[README.index("## Layout"):]
    section = section[:section.index("\n## ", 1)]
    rows = {}
    for m in re.finditer(r"^\| `([^`]+)/` \| (.*) \|$", section, re.M):
        rows[m.group(1)] = m.group(2)
    return rows


def _named_paths(text):
    """Backticked names that read as paths of the repository: with a slash, and not absolute nor below
    the current directory, the home directory or a variable."""
    return [n for n in re.findall(r"`([^`\s]+)`", text) if "/" in n and n[0] not in ".~$/"]


def test_the_layout_names_every_top_folder_and_only_what_exists():
    rows = _layout_rows()
    # Hidden folders are tools' caches (pytest's has a README of its own), not parts of the tree.
    tops = {d for d in os.listdir(ROOT)
            if not d.startswith(".") and os.path.isfile(os.path.join(ROOT, d, "README.md"))}
    assert set(rows) == tops
    for folder, text in rows.items():
        for name in _named_paths(text):
            # A name is below its row's folder, or a path from the root.
            assert os.path.exists(os.path.join(ROOT, folder, name)) or \
                os.path.exists(os.path.join(ROOT, name)), (folder, name)


def test_the_layout_names_every_folder_of_code_below_a_top_folder():
    """The layout is the map a newcomer starts from: each folder of a top folder that holds code of its
    own (a layer or a library, not tests, test data or helpers) has its name in its top folder's row."""
    rows = _layout_rows()
    helpers = {"testing", "testdata", "tests", "__pycache__"}
    missing = []
    for top, text in rows.items():
        named = {n.rstrip("/") for n in re.findall(r"`([^`\s]+)`", text)}
        for name, is_folder in _entries(_tracked_files(), top).items():
            if is_folder and name not in helpers and name not in named and top + "/" + name not in named:
                missing.append(top + "/" + name + "/")
    assert missing == [], "the layout does not name %s" % missing


def test_the_platform_row_names_every_header_of_the_folder():
    row = _layout_rows()["platform"]
    headers = sorted(h for h in os.listdir(os.path.join(ROOT, "platform")) if h.endswith(".h"))
    named = set(re.findall(r"`([^`]+)`", row))
    assert [h for h in headers if h not in named and h[:-2] not in named] == []


@pytest.mark.parametrize("relative", [folder + "/README.md" for folder in COMPLETE_READMES])
def test_the_folder_readmes_name_only_what_exists(relative):
    folder = os.path.dirname(relative)
    text = readme(relative)
    # The include lists name headers of other folders, from the root.
    for name in _named_paths(text.split("## Lower headers")[0]):
        assert os.path.exists(os.path.join(ROOT, folder, name)) or \
            os.path.exists(os.path.join(ROOT, name)), (relative, name)


def _tracked_files():
    """Every file git tracks, from the root (so no build output or cache)."""
    try:
        out = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True,
                             check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout")
    return out.splitlines()


def _entries(files, folder):
    """The files and folders directly in a folder: name -> whether it is a folder."""
    entries = {}
    for path in files:
        if path.startswith(folder + "/"):
            name, sep, _ = path[len(folder) + 1:].partition("/")
            entries[name] = entries.get(name, False) or bool(sep)
    return entries


def _group(name):
    """A file's group: its name without the extension and without a _test or _fuzz ending, so `strbuf`,
    `strbuf.h` and `strbuf_test.cc` all stand for strbuf.h, strbuf.cc and strbuf_test.cc."""
    stem = name.rsplit(".", 1)[0] if "." in name[1:] else name
    for ending in ("_test", "_fuzz"):
        if stem.endswith(ending):
            return stem[:-len(ending)]
    return stem


def _names_for(name, is_folder):
    """What may stand for an entry in a README: a folder's name with or without its slash, a file's
    name or its group."""
    return {name, name + "/"} if is_folder else {name, _group(name)}


def _files_section(text):
    start = text.find("\n## Files\n")
    if start < 0:
        return ""
    section = text[start:]
    end = section.find("\n## ", 1)
    return section if end < 0 else section[:end]


def _item_names(line):
    if line.startswith("- `"):
        return line.split(":")[0]
    if line.startswith("| `"):
        return line.split(" | ")[0]
    return ""


def _backticked(text):
    """The backticked names of a text, a brace group spelt out (`a.{h,cc}` is `a.h` and `a.cc`)."""
    names = []
    for name in re.findall(r"`([^`\s]+)`", text):
        m = re.fullmatch(r"([^{}]*)\{([^{}]+)\}([^{}]*)", name)
        names += [m.group(1) + part + m.group(3) for part in m.group(2).split(",")] if m else [name]
    return names


# The endings that make a backticked name read as a file's name rather than a type's or a module's.
FILE_ENDINGS = ("h", "cc", "c", "def", "inc", "py", "pyi", "lua", "txt", "md", "cmake", "json", "sh",
                "toml", "map", "typed")


def _reads_as_file(name):
    return "/" not in name and "." in name[1:] and name.rsplit(".", 1)[1] in FILE_ENDINGS


def _bullets(section):
    """Each bullet of a section as (its first line without the mark, its text with the lines that
    belong to it: those indented deeper than the mark, blank lines between them included)."""
    lines = section.splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"^( *)[-*] (.*)$", line)
        if not m:
            continue
        body = [line]
        for following in lines[i + 1:]:
            if following.strip() and len(following) - len(following.lstrip()) <= len(m.group(1)):
                break
            body.append(following)
        yield m.group(2), "\n".join(body)


def _folder_lists(text):
    """The lists a README writes of its sub-folders: (sub-folder from the README's folder, the text of
    its bullet) for each bullet of the list of files that opens with folders' names."""
    for head, body in _bullets(_files_section(text)):
        opening = re.match(r"(`[^`\s]+/`(, | and |, and )?)+", head)
        for name in re.findall(r"`([^`\s]+)/`", opening.group(0) if opening else ""):
            yield name, body


def _readme_problems(text, folder, files):
    """What a folder's README gets wrong about the files git tracks there (root-relative paths): a
    file or folder it never names, a name in its list of files that is not there; and the same one
    level down, for each sub-folder whose bullet lists its files."""
    problems = []
    entries = _entries(files, folder)
    named = set(re.findall(r"`([^`\s]+)`", text))
    named |= {_group(n) for n in named}
    missing = sorted(n for n, is_folder in entries.items()
                     if n != "README.md" and not named & _names_for(n, is_folder))
    if missing:
        problems.append("%s/README.md does not name %s" % (folder, missing))
    # Each item of its list of files (a bullet up to its colon, or a table row's first cell) opens
    # with the names it describes; every one stands for something there.
    known = set().union(*(_names_for(n, f) for n, f in entries.items()))
    listed = [n for line in _files_section(text).splitlines()
              for n in re.findall(r"`([^`]+)`", _item_names(line))]
    if not listed:
        problems.append("%s/README.md has no list of files" % folder)
    # A pattern such as `*_bench.cc` stands for the files it matches.
    unknown = [n for n in listed if n not in known and _group(n) not in known
               and not fnmatch.filter(entries, n)]
    if unknown:
        problems.append("%s/README.md lists what is not there: %s" % (folder, unknown))
    paths = set(files) | {p.rsplit("/", i)[0] for p in files for i in range(1, p.count("/") + 1)}
    for sub, body in _folder_lists(text):
        # A sub-folder that is not there at all is a named path the check of every such path reports.
        if folder + "/" + sub in paths:
            problems += _folder_list_problems(text, folder, files, paths, known, sub, body)
    return problems


def _folder_list_problems(text, folder, files, paths, known, sub, body):
    """What a README's bullet of one of its sub-folders gets wrong. A file's name in it is one of the
    sub-folder's or of a folder below it, or one of the README's folder (what the sub-folder uses); a
    path is from the sub-folder, the README's folder or the root. When the bullet names any file it is
    the sub-folder's list, which names each of its files and folders, or its path appears anywhere in
    the README; a sub-folder with a README of its own is described there."""
    problems = []
    where = folder + "/" + sub
    names = [p.rsplit("/", 1)[-1] for p in files if p.startswith(where + "/")]
    below = set(names) | {_group(n) for n in names}
    in_bullet = _backticked(body)
    not_there = [n for n in in_bullet if _reads_as_file(n) and n not in below and _group(n) not in below
                 and n not in known and not fnmatch.filter(below, n)]
    not_there += [n for n in in_bullet if "/" in n and n[0] not in ".~$/" and not paths & {
        where + "/" + n.rstrip("/"), folder + "/" + n.rstrip("/"), n.rstrip("/")}]
    if not_there:
        problems.append("%s/README.md lists in %s/ what is not there: %s" % (folder, sub, not_there))

    entries = _entries(files, where)
    files_there = set().union(set(), *(_names_for(n, f) for n, f in entries.items() if not f))
    if "README.md" in entries or not any(_reads_as_file(n) or n in files_there
                                         for n in in_bullet if "/" not in n):
        return problems
    named = {m for n in in_bullet if "/" not in n for m in (n, _group(n))}
    for n in _backticked(text):
        if n.startswith(sub + "/") and len(n) > len(sub) + 1:
            first = n[len(sub) + 1:].split("/")[0]
            named |= {first, _group(first)}
    missing = sorted(n for n, is_folder in entries.items() if not named & _names_for(n, is_folder))
    if missing:
        problems.append("%s/README.md does not name in %s/ %s" % (folder, sub, missing))
    return problems


def test_every_readme_below_the_root_is_checked():
    readmes = sorted(os.path.dirname(p) for p in _tracked_files() if p.endswith("/README.md"))
    assert readmes == sorted(COMPLETE_READMES)


@pytest.mark.parametrize("folder", COMPLETE_READMES)
def test_the_folder_readme_lists_exactly_the_files_and_folders_there(folder):
    assert _readme_problems(readme(folder + "/README.md"), folder, _tracked_files()) == []


# The check on a small folder: a README and the files it describes, each case changing one of them.
SAMPLE_FILES = ["f/CMakeLists.txt", "f/README.md", "f/a.h", "f/a.cc", "f/a_test.cc", "f/sub/x.h",
                "f/sub/x.cc", "f/sub/y_test.cc", "f/sub/testdata/seed", "f/own/README.md", "f/own/z.cc",
                "f/prose/p.cc", "f/prose/q.cc"]
SAMPLE_README = """# f

The folder.

## Files

- `CMakeLists.txt`: the build.
- `a.h`, `a.cc`: what a does; `a_test.cc`.
- `sub/`: the helpers: `x.{h,cc}`, `y_test.cc` and the seeds in `sub/testdata/`, used by `a.h`.
- `own/`: a library with a README of its own (`z.cc`).
- `prose/`: things told in words only.

## Where to find

| looking for | file |
| --- | --- |
| x | `sub/x.h` |
"""


# (case, edits of the README as (old, new), files added to the folder, the problem(s) or None)
SAMPLE_CASES = [
    ("as written", [], [], None),
    ("a file missing from the list", [("- `CMakeLists.txt`: the build.\n", "")], [],
     "f/README.md does not name ['CMakeLists.txt']"),
    ("the list names a file not there", [("`a.cc`", "`b.cc`")], [],
     "f/README.md lists what is not there: ['b.cc']"),
    ("a sub-folder's list misses a file", [(", `y_test.cc`", "")], [],
     "f/README.md does not name in sub/ ['y_test.cc']"),
    ("a sub-folder's list misses a folder", [(" and the seeds in `sub/testdata/`", "")], [],
     "f/README.md does not name in sub/ ['testdata']"),
    ("a sub-folder's list names a file not there", [("`y_test.cc`", "`y_test.cc`, `gone.h`")], [],
     "f/README.md lists in sub/ what is not there: ['gone.h']"),
    ("a sub-folder's list names a path not there", [("`sub/testdata/`", "`sub/seeds/`")], [],
     ["f/README.md lists in sub/ what is not there: ['sub/seeds/']",
      "f/README.md does not name in sub/ ['testdata']"]),
    ("a sub-folder's file named by its path elsewhere",
     [(", `y_test.cc`", ""), ("`sub/x.h` |", "`sub/x.h`, `sub/y_test.cc` |")], [], None),
    ("a new file in a sub-folder", [], ["f/sub/w.py"], "f/README.md does not name in sub/ ['w.py']"),
    ("a new file in a folder with a README of its own", [], ["f/own/w.cc"], None),
    ("a stale name in a folder with a README of its own", [("(`z.cc`)", "(`z.cc`, `gone.cc`)")], [],
     "f/README.md lists in own/ what is not there: ['gone.cc']"),
    ("a new file in a folder told in words", [], ["f/prose/r.cc"], None),
    ("a bullet that opens with a file is not a folder's list",
     [("- `prose/`: things told in words only.", "- `CMakeLists.txt` and `prose/`: `p.cc`.")], [],
     None),
]


@pytest.mark.parametrize("name,edits,added,problem", SAMPLE_CASES, ids=[c[0] for c in SAMPLE_CASES])
def test_the_readme_check_on_a_small_folder(name, edits, added, problem):
    text = SAMPLE_README
    for old, new in edits:
        assert old in text, old
        text = text.replace(old, new, 1)
    problems = _readme_problems(text, "f", SAMPLE_FILES + added)
    assert problems == ([] if problem is None else [problem] if isinstance(problem, str) else problem)


def test_the_readmes_translate_example_answers_as_it_shows():
    block = block_with(README, "m.translate(", info="python")
    first, *calls = block.splitlines()
    namespace = {"Z7": Z7}
    exec(first, namespace)
    assert len(calls) >= 4
    for line in calls:
        code, shown = line.split("  # ")
        assert eval(code, namespace) == ast.literal_eval(shown), line


def test_the_readmes_form_definition_example_parses_as_it_shows():
    block = block_with(README, "define_spec", info="python")
    code, shown = block.rsplit("# ", 1)
    z7 = Z7.Z7()
    namespace = {"z7": z7}
    exec(code.replace("z7.parse_spec(", "result = z7.parse_spec("), namespace)
    assert namespace["result"] == ast.literal_eval(shown.strip())
    # The definition took: the form goes back out with its fields in definition order.
    text = z7.format_spec("task", namespace["result"])
    assert [ln.split(":")[0] for ln in text.splitlines() if ln and not ln.startswith("\t")] == \
        ["Task", "Status", "Owners", "Notes"]
