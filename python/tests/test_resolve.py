"""Resolves answered from Python: the resolver's answers put the chosen file in place and give the server
the reply it asks for, the merge data objects show the merge and refuse soundly once it is over, and a
script without a resolver is answered from its input or skipped with a warning."""

import json
import os
import pathlib
import re
import warnings

import pytest

from adapter_support import connect
from testserver import merges

FAKETOOLS = pathlib.Path(__file__).resolve().parents[2] / "testserver" / "faketools"

# A three-way merge whose four texts all differ: theirs changes "c", yours changes "b", no conflict.
PIECES = [(15, "a\n"), (1 | 2, "b\n"), (4 | 8, "B\n"), (1 | 4, "c\n"), (2 | 8, "C\n")]
BASE, THEIRS, YOURS, MERGED = "a\nb\nc\n", "a\nb\nC\n", "a\nB\nc\n", "a\nB\nC\n"
NAMES = {"theirName": "//depot/f.txt#2", "yourName": "//ws/f.txt", "baseName": "//depot/f.txt#1"}


def merge3(path, pieces=PIECES, **opening):
    """A command that merges path and reports the client's reply as one output line."""

    def go(cmd):
        merges.open_merge(cmd, str(path), **dict(NAMES, **opening))
        for bits, data in pieces:
            merges.write_merge(cmd, data, bits)
        # The names come with the open only; the resolve runs at the close.
        cmd.send("client-CloseMerge", handle="m", mergeConfirm=merges.CONFIRM, mergeDecline=merges.DECLINE)
        # A resolver may run a tool, which takes a process start or two on a busy machine.
        reply = cmd.expect(timeout=120)
        kind = {merges.CONFIRM: "confirm", merges.DECLINE: "decline"}[reply.func]
        cmd.send("client-OutputInfo", level="0",
                 data="%s how=%s digest=%s" % (kind, reply.get("mergeHow", "-"), reply.get("digest", "-")))

    return go


class Resolver:
    """Answers every resolve with `answer` (or raises it), keeping what it was given."""

    def __init__(self, answer):
        self.answer = answer
        self.seen = []
        self.during = []

    def resolve(self, data):
        self.seen.append(data)
        self.during.append({name: getattr(data, name) for name in (
            "your_name", "their_name", "base_name", "your_path", "their_path", "base_path", "result_path",
            "merge_hint")} | {"repr": repr(data)})
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer(data) if callable(self.answer) else self.answer

    def actionResolve(self, data):
        self.seen.append(data)
        self.during.append({name: getattr(data, name) for name in (
            "merge_action", "yours_action", "their_action", "type", "merge_hint", "info")} | {"repr": repr(data)})
        return self.answer


@pytest.fixture
def workspace(tmp_path):
    (tmp_path / "ws").mkdir()
    path = tmp_path / "ws" / "f.txt"
    path.write_bytes(YOURS.encode())
    return path


def test_merge_data_paths_decode_as_utf8_with_replace(scripted_server, tmp_path):
    # A folder name that is not UTF-8 (Latin-1 bytes): every path of the merge lies under it.
    folder = os.path.join(os.fsencode(tmp_path), b"caf\xe9")
    os.mkdir(folder)
    yours = os.path.join(folder, b"f.txt")
    with open(yours, "wb") as f:
        f.write(YOURS.encode())
    server = scripted_server({"go": merge3(os.fsdecode(yours))})
    z7 = connect(server, exception_level=0)
    resolver = Resolver("ay")
    z7.resolver = resolver
    z7.run("go")
    during = resolver.during[0]
    shown = os.fsdecode(tmp_path) + "/caf\ufffd"
    assert during["your_path"] == shown + "/f.txt"
    for name in ("your_path", "their_path", "base_path", "result_path"):
        path = during[name]
        assert path.startswith(shown + "/"), (name, path)
        # No surrogate escapes: the str encodes as UTF-8 like any other text of the payload.
        path.encode("utf-8")


@pytest.mark.parametrize("answer, line, disk, warning", [
    pytest.param("am", "confirm how=merged digest=%s" % merges.md5_hex(MERGED), MERGED, None, id="am"),
    pytest.param("at", "confirm how=theirs digest=%s" % merges.md5_hex(THEIRS), THEIRS, None, id="at"),
    pytest.param("ay", "confirm how=yours digest=%s" % merges.md5_hex(YOURS), YOURS, None, id="ay"),
    pytest.param("ae", "confirm how=edit digest=-", MERGED, None, id="ae"),
    pytest.param("s", "decline how=- digest=-", YOURS, None, id="s"),
    pytest.param("q", "decline how=- digest=-", YOURS, None, id="q"),
    pytest.param("e", "decline how=- digest=-", YOURS, r"Illegal response : 'e', skipping resolve", id="hint-e"),
    pytest.param("AM", "decline how=- digest=-", YOURS, r"Illegal response : 'AM', skipping resolve", id="case"),
    pytest.param(b"am", "decline how=- digest=-", YOURS, r"Illegal response : Expected String", id="bytes"),
    pytest.param(2, "decline how=- digest=-", YOURS, r"Illegal response : Expected String", id="int"),
])
def test_resolver_answers(scripted_server, workspace, answer, line, disk, warning):
    server = scripted_server({"go": merge3(workspace)})
    z7 = connect(server, exception_level=0, cwd=str(workspace.parent))
    resolver = Resolver(answer)
    z7.resolver = resolver
    assert z7.resolver is resolver
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        output = z7.run("go")
    assert output[-1] == line
    assert workspace.read_bytes() == disk.encode()
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    if warning:
        assert len(messages) == 1 and re.search(warning, messages[0])
    else:
        assert messages == []
    # Only the workspace file is left: the merge's temporary files went with it.
    assert sorted(p.name for p in workspace.parent.iterdir()) == ["f.txt"]


def test_merge_data_shows_the_merge_and_refuses_once_it_is_over(scripted_server, workspace):
    server = scripted_server({"go": merge3(workspace)})
    z7 = connect(server, exception_level=0, cwd=str(workspace.parent))
    contents = {}

    def answer(data):
        for name in ("their_path", "base_path", "result_path"):
            contents[name] = pathlib.Path(getattr(data, name)).read_text()
        return "am"

    resolver = Resolver(answer)
    z7.resolver = resolver
    z7.run("go")
    during = resolver.during[0]
    assert (during["your_name"], during["their_name"], during["base_name"]) == (
        NAMES["yourName"], NAMES["theirName"], NAMES["baseName"])
    assert during["your_path"] == str(workspace)
    assert contents == {"their_path": THEIRS, "base_path": BASE, "result_path": MERGED}
    # Theirs and yours each changed a line and nothing conflicts: the merge is suggested.
    assert during["merge_hint"] == "am"
    assert during["repr"] == (
        "Z7MergeData\n\tyourName: //ws/f.txt\n\ttheirName: //depot/f.txt#2\n\tbaseName: //depot/f.txt#1\n"
        "\tyourFile: %s\n\ttheirFile: %s\n\tbaseFile: %s\n\tresultFile: %s\n" % (
            workspace, during["their_path"], during["base_path"], during["result_path"]))

    kept = resolver.seen[0]
    assert kept.your_path is None and kept.their_path is None and kept.result_path is None
    assert kept.run_merge() is False
    assert kept.your_name == NAMES["yourName"] and kept.merge_hint == "am"
    assert repr(kept) == ("Z7MergeData\n\tyourName: //ws/f.txt\n\ttheirName: //depot/f.txt#2\n"
                          "\tbaseName: //depot/f.txt#1\n")
    with pytest.raises(TypeError):
        type(kept)()


def test_hint_letters(scripted_server, workspace):
    only_theirs = [(15, "a\n"), (1 | 4, "b\n"), (2 | 8, "C\n")]
    only_yours = [(15, "a\n"), (1 | 2, "b\n"), (4 | 8, "B\n")]
    server = scripted_server({"both": merge3(workspace), "theirs": merge3(workspace, only_theirs),
                              "yours": merge3(workspace, only_yours)})
    z7 = connect(server, exception_level=0, cwd=str(workspace.parent))
    resolver = Resolver("s")
    z7.resolver = resolver
    for command, yours in (("both", YOURS), ("theirs", "a\nb\n"), ("yours", "a\nB\n")):
        workspace.write_bytes(yours.encode())
        z7.run(command)
    assert [d["merge_hint"] for d in resolver.during] == ["am", "at", "ay"]


def test_run_merge_runs_the_merge_program(scripted_server, workspace, tmp_path, monkeypatch):
    log = tmp_path.parent / (tmp_path.name + "-tools.log")
    monkeypatch.setenv("PATH", "%s%s%s" % (FAKETOOLS, os.pathsep, os.environ.get("PATH", "")))
    monkeypatch.setenv("FAKETOOL_LOG", str(log))
    monkeypatch.setenv("FAKETOOL_MERGE", "text:by hand\n")
    monkeypatch.setenv("Z7MERGE", "z7merge")
    server = scripted_server({"go": merge3(workspace)})
    z7 = connect(server, exception_level=0, cwd=str(workspace.parent))
    ran = []
    z7.resolver = Resolver(lambda data: ran.append(data.run_merge()) or "ae")
    assert z7.run("go")[-1] == "confirm how=edit digest=-"
    assert ran == [True]
    assert workspace.read_text() == "by hand\n"
    records = [json.loads(line) for line in log.read_text().splitlines()]
    assert len(records) == 1 and records[0]["tool"] == "z7merge"
    during = z7.resolver.during[0]
    assert records[0]["args"] == [during["base_path"], during["their_path"], str(workspace),
                                  during["result_path"]]


def test_without_resolver(scripted_server, workspace):
    server = scripted_server({"go": merge3(workspace)})
    z7 = connect(server, exception_level=0, cwd=str(workspace.parent))
    with pytest.warns(UserWarning, match=r"Resolve called with no resolver and no input -> skipping resolve"):
        assert z7.run("go")[-1] == "decline how=- digest=-"
    # With input, the console dialogue answers from the queue.
    z7.input = ["at", "y"]
    assert z7.run("go")[-1] == "confirm how=theirs digest=%s" % merges.md5_hex(THEIRS)
    assert workspace.read_bytes() == THEIRS.encode()
    # A single object answers every question: one the dialogue refuses cannot keep it asking.
    workspace.write_bytes(YOURS.encode())
    z7.input = "nonsense"
    assert z7.run("go")[-1] == "decline how=- digest=-"
    assert workspace.read_bytes() == YOURS.encode()


def test_resolver_exception_is_raised_after_the_command(scripted_server, workspace):
    server = scripted_server({"go": merge3(workspace)})
    z7 = connect(server, exception_level=0, cwd=str(workspace.parent))
    z7.resolver = Resolver(KeyError("from the resolver"))
    with pytest.raises(KeyError, match="from the resolver"):
        z7.run("go")
    assert workspace.read_bytes() == YOURS.encode()


def action(before=None, **messages):
    """A command that runs one action resolve (after an output line when before is given) and reports
    the reply."""

    def go(cmd):
        if before is not None:
            cmd.send("client-OutputInfo", data=before, level="0")
        reply = merges.action_resolve(cmd, messages, auto="rOptMerge")
        kind = {merges.ACTION_CONFIRM: "confirm", merges.ACTION_DECLINE: "decline"}[reply.func]
        cmd.send("client-OutputInfo", data="%s %s" % (kind, reply.get("rUserResult")), level="0")

    return go


ACTION_MESSAGES = {"rActionMerge": "(text+x)", "rActionTheirs": "(binary)", "rActionYours": "(text)",
                   "rActionType": "filetype resolve"}


@pytest.mark.parametrize("answer, line, warning", [
    pytest.param("am", "confirm rOptMerge", None, id="am"),
    pytest.param("at", "confirm rOptTheirs", None, id="at"),
    pytest.param(b"ay", "confirm rOptYours", None, id="bytes-ay"),
    pytest.param("s", "decline rOptSkip", None, id="s"),
    pytest.param("ae", "decline rOptSkip", "Illegal response : 'ae', skipping resolve", id="ae-illegal"),
    pytest.param(None, "decline rOptSkip", "Illegal response : Expected String", id="none"),
])
def test_action_resolver_answers(scripted_server, answer, line, warning):
    server = scripted_server({"go": action(**ACTION_MESSAGES)})
    z7 = connect(server, exception_level=0)
    resolver = Resolver(answer)
    z7.resolver = resolver
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert z7.run("go") == [line]
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert messages == ([] if warning is None else ["[Z7::Resolve] " + warning])


def test_action_merge_data(scripted_server):
    server = scripted_server({"before": action(before="seen first", **ACTION_MESSAGES),
                              "alone": action(**ACTION_MESSAGES)})
    z7 = connect(server, exception_level=0)
    resolver = Resolver("am")
    z7.resolver = resolver
    z7.run("before")
    z7.run("alone")
    first, second = resolver.during
    assert (first["merge_action"], first["their_action"], first["yours_action"], first["type"]) == (
        "(text+x)", "(binary)", "(text)", "filetype resolve")
    assert first["merge_hint"] == "am"
    assert first["info"] == "seen first" and second["info"] is None
    assert first["repr"] == ("Z7ActionMergeData\n\tmergeAction: \t(text+x)\n\ttheirAction: \t(binary)\n"
                             "\tyoursAction: \t(text)\n\ttype: \tfiletype resolve\n\thint: am\n")
    kept = resolver.seen[0]
    assert kept.merge_action is None and kept.type is None
    assert kept.merge_hint == "am" and kept.info == "seen first"


def test_action_resolve_without_resolver_uses_the_queue_within_its_bound(scripted_server):
    server = scripted_server({"go": action(**ACTION_MESSAGES)})
    z7 = connect(server, exception_level=0)
    with pytest.warns(UserWarning, match="no resolver and no input"):
        assert z7.run("go") == ["decline rOptSkip"]
    z7.input = "nonsense"
    assert z7.run("go")[-1] == "decline rOptSkip"


class Log:
    def __init__(self):
        self.records = []

    def __getattr__(self, level):
        return lambda text: self.records.append((level, text))


@pytest.mark.parametrize("level, present, absent", [
    pytest.param(1, ["[Z7] Received resolver used for resolve"],
                 ["[Z7] SetResolver()", "[Z7] Resolve()", "[Z7] MkMergeInfo()"], id="level-1"),
    pytest.param(2, ["[Z7] Received resolver used for resolve", "[Z7] SetResolver()", "[Z7] Resolve()",
                     "[Z7] MkMergeInfo()"], [], id="level-2"),
])
def test_resolve_diagnostics(scripted_server, workspace, level, present, absent):
    server = scripted_server({"go": merge3(workspace)})
    log = Log()
    z7 = connect(server, exception_level=0, cwd=str(workspace.parent), logger=log, debug=level)
    z7.resolver = Resolver("ay")
    z7.run("go")
    texts = [text for kind, text in log.records if kind == "debug"]
    assert [t for t in present if t not in texts] == []
    assert [t for t in absent if t in texts] == []
