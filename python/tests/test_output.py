"""What `run` returns for each kind of output the server sends, and the `Z7Message` objects that carry
its messages."""

import gc

import pytest
import Z7API

from adapter_support import connect
from testserver.session import message_code, message_vars


def info(data, level="0"):
    return lambda cmd: cmd.send("client-OutputInfo", data=data, level=level)


def message(fmt, severity, **variables):
    return lambda cmd: cmd.message(fmt, severity, **variables)


def send(func, *pairs, **variables):
    return lambda cmd: cmd.send(func, *pairs, **variables)


# (sent by the server, adapter attributes, output, warnings, errors, track_output, messages as
# (severity, text))
ROUTING = [
    pytest.param(info("plain line"), {}, ["plain line"], [], [], [], [], id="info-text"),
    pytest.param(info(b"caf\xe9"), {}, ["caf\ufffd"], [], [], [], [], id="info-replace"),
    pytest.param(info(b"caf\xe9"), {"encoding": "raw"}, [b"caf\xe9"], [], [], [], [], id="info-raw"),
    pytest.param(message("synced %n% files", "info", n="3"), {}, ["synced 3 files"], [], [], [],
                 [(1, "synced 3 files")], id="info-message"),
    pytest.param(message("%f% is locked", "warning", f="a.c"), {}, [], ["a.c is locked"], [], [],
                 [(2, "a.c is locked")], id="warning"),
    pytest.param(message("no such file %f%", "failed", f="b.c"), {}, [], [], ["no such file b.c"], [],
                 [(3, "no such file b.c")], id="error"),
    pytest.param(message("%f% is locked", "warning", f="a.c"), {"encoding": "raw"}, [],
                 [b"a.c is locked"], [], [], [(2, "a.c is locked")], id="warning-raw"),
    pytest.param(send("client-OutputText", data=b"two\nlines\xff\n"), {}, ["two\nlines\ufffd\n"], [], [],
                 [], [], id="text"),
    pytest.param(send("client-OutputText", data=b"two\nlines\xff\n"), {"encoding": "raw"},
                 [b"two\nlines\xff\n"], [], [], [], [], id="text-raw"),
    pytest.param(send("client-OutputBinary", data=b"\x00\xff\x01"), {}, [b"\x00\xff\x01"], [], [], [], [],
                 id="binary"),
    pytest.param(send("client-FstatInfo", ("depotFile", "//a/b"), ("Paths0", "p0"), ("Paths2", "p2"),
                      ("desc", "one"), ("desc", "two"), ("attr-title0", "t"), ("specdef", "X;;")), {},
                 [{"depotFile": "//a/b", "Paths": ["p0", None, "p2"], "desc": "one", "descs": "two",
                   "attr-title0": "t"}], [], [], [], [], id="tagged-record"),
    pytest.param(send("client-OutputText", data="--- a\n--- b\n"), {"track": 1}, [], [], [], ["a", "b"], [],
                 id="tracking-block"),
    pytest.param(send("client-OutputText", data="--- a\n\nrest"), {"track": 1}, ["--- a\n\nrest"], [], [],
                 [], [], id="tracking-broken"),
    pytest.param(send("client-OutputText", data="--- a\n--- b\n"), {}, ["--- a\n--- b\n"], [], [], [], [],
                 id="tracking-off"),
]


@pytest.mark.parametrize("serve, attributes, output, warnings, errors, track, messages", ROUTING)
def test_output_routing(scripted_server, capfd, serve, attributes, output, warnings, errors, track,
                        messages):
    server = scripted_server({"go": serve})
    z7 = connect(server, exception_level=0, **attributes)
    assert z7.run("go") == output
    assert z7.warnings == warnings
    assert z7.errors == errors
    assert z7.track_output == track
    assert all(isinstance(m, Z7API.Z7Message) for m in z7.messages)
    assert [(m.severity, str(m)) for m in z7.messages] == messages
    # Nothing of a command's output reaches the console.
    assert capfd.readouterr().out == ""
    z7.disconnect()


def test_output_error_goes_to_standard_error_only(scripted_server, capfd):
    server = scripted_server({"go": send("client-OutputError", data="console only\n", warning="")})
    z7 = connect(server, exception_level=0)
    assert z7.run("go") == []
    assert (z7.warnings, z7.errors, z7.messages) == ([], [], [])
    assert "console only" in capfd.readouterr().err


@pytest.mark.parametrize("encoding, sent, expected", [
    ("", b"caf\xe9", "caf\ufffd"),
    ("raw", b"caf\xe9", b"caf\xe9"),
    ("latin-1", b"caf\xe9", "caf\xe9"),
    ("ascii", b"cafe", "cafe"),
])
def test_encoding_decides_the_type_of_every_text(scripted_server, encoding, sent, expected):
    server = scripted_server({"go": info(sent)})
    z7 = connect(server, encoding=encoding)
    assert z7.encoding == encoding
    assert z7.run("go") == [expected]


def test_text_a_strict_codec_refuses_raises_its_error_and_stores_nothing(scripted_server):
    def go(cmd):
        cmd.send("client-OutputInfo", data=b"caf\xe9", level="0")
        cmd.send("client-OutputInfo", data=b"next", level="0")

    server = scripted_server({"go": go, "again": info("fine")})
    z7 = connect(server, encoding="ascii", exception_level=0)
    with pytest.raises(UnicodeDecodeError):
        z7.run("go")
    # The command itself went on: the adapter stays usable and the next command is clean.
    assert z7.run("again") == ["fine"]


def test_results_of_one_command_never_reach_the_next(scripted_server):
    server = scripted_server({"one": [("send", "client-OutputInfo", {"data": "first", "level": "0"}),
                                      ("message", "careful", "warning")],
                              "two": info("second")})
    z7 = connect(server, exception_level=1)
    first = z7.run("one")
    first_warnings = z7.warnings
    assert (first, first_warnings) == (["first"], ["careful"])
    assert z7.run("two") == ["second"]
    assert first == ["first"] and first_warnings == ["careful"]
    assert z7.warnings == [] and z7.messages == [] and z7.errors == []


def test_message_attributes(scripted_server):
    fmt = "%f% is locked by %user%"
    code = message_code("warning", fmt, generic=5, subcode=42)
    server = scripted_server({"go": lambda cmd: cmd.message(fmt, "warning", code=code, f="a.c", user="ann")})
    z7 = connect(server, exception_level=0)
    z7.run("go")
    [m] = z7.messages
    assert (m.severity, m.generic, m.msgid) == (2, 5, (6 << 10) | 42)
    assert str(m) == "a.c is locked by ann"
    assert repr(m) == "[Gen:5/Sev:2]: a.c is locked by ann"
    assert m.dict["f"] == "a.c" and m.dict["user"] == "ann"
    assert "func" not in m.dict


def test_message_dict_numbered_names(scripted_server):
    # The variables of a message go through the same conversion as a tagged record.
    pairs = message_vars([("see %depotFile%", "info")], depotFile="//a") + [
        ("View0", "v0"), ("View2", "v2"), ("Files0,1", "f01"), ("attr-title0", "t"),
        ("Huge2000000000", "far"), ("Huge0", "near"), ("specdef", "X;;"), ("specFormatted", "")]
    server = scripted_server({"go": lambda cmd: cmd.send("client-Message", *pairs)})
    z7 = connect(server, exception_level=0)
    z7.run("go")
    d = z7.messages[0].dict
    assert d["View"] == ["v0", None, "v2"]
    assert d["Files"] == [[None, "f01"]]
    assert d["attr-title0"] == "t"
    # An index far past the end of its list stays a name of its own instead of asking for two
    # billion None entries; the list of the same base still forms from the sane indexes.
    assert d["Huge2000000000"] == "far"
    assert d["Huge"] == ["near"]
    assert "specdef" not in d and "specFormatted" not in d


def test_message_kept_after_its_adapter_is_gone(scripted_server):
    server = scripted_server({"go": message("%f% is locked", "warning", f="a.c")})
    z7 = connect(server, exception_level=0, encoding="raw")
    z7.run("go")
    kept = z7.messages
    z7.disconnect()
    del z7
    gc.collect()
    # Churn the allocator so that a message pointing into the freed adapter would read garbage.
    junk = [Z7API.Z7Adapter() for _ in range(20)]
    [m] = kept
    assert m.dict["f"] == b"a.c"
    assert str(m) == "a.c is locked"
    del junk


def test_tagged_record_keys_stay_the_same_across_records_commands_and_encodings(scripted_server):
    # The keys of tagged records are shared between records; every record, every command and every
    # encoding must still see the keys its own bytes give.
    many = [("k%dx" % i, "v%d" % i) for i in range(600)]  # more names than are kept at once

    def go(cmd):
        for _ in range(3):
            cmd.send("client-FstatInfo", ("depotFile", b"caf\xe9"), (b"caf\xe9", b"x\xe9"),
                     ("desc", "one"), ("desc", "two"), ("View0", "v0"), ("View2", "v2"),
                     ("Files0,1", "f01"), ("attr-title0", "t"))
        cmd.send("client-FstatInfo", *many)
        cmd.send("client-FstatInfo", ("View", "whole"), ("desc", "d"), ("k5x", "again"))
        # A repeated name whose value is the same shared object as the first one's.
        cmd.send("client-FstatInfo", ("e", ""), ("e", ""), ("c", "a"), ("c", "a"), ("c", "b"))
        # A far index stays a name of its own; met again it replaces itself, even with the same
        # shared one-letter value, while the sane index beside it still forms the list.
        for _ in range(2):
            cmd.send("client-FstatInfo", ("Far2000000000", "x"), ("Far1", "y"),
                     ("Far2000000000", "x"), ("Far70000", "z"))

    server = scripted_server({"go": go})
    z7 = connect(server, exception_level=0)
    for encoding, text in [("", lambda b: b.decode("utf-8", "replace")), ("raw", lambda b: b),
                           ("latin-1", lambda b: b.decode("latin-1")), ("", None)]:
        text = text or (lambda b: b.decode("utf-8", "replace"))
        z7.encoding = encoding
        records = z7.run("go")
        # Keys decode the same way whatever the encoding; only the values follow it.
        record = {"depotFile": text(b"caf\xe9"), "caf\ufffd": text(b"x\xe9"), "desc": text(b"one"),
                  "descs": text(b"two"), "View": [text(b"v0"), None, text(b"v2")],
                  "Files": [[None, text(b"f01")]], "attr-title0": text(b"t")}
        assert records[:3] == [record] * 3, encoding
        assert records[3] == {k: text(v.encode()) for k, v in many}, encoding
        assert list(records[3]) == [k for k, _ in many]
        assert records[4] == {"View": text(b"whole"), "desc": text(b"d"), "k5x": text(b"again")}
        assert records[5] == {"e": text(b""), "es": text(b""), "c": text(b"a"), "cs": text(b"b")}
        far = {"Far2000000000": text(b"x"), "Far": [None, text(b"y")], "Far70000": text(b"z")}
        assert records[6:] == [far, far], encoding
        assert all(type(k) is str for r in records for k in r)


def test_each_record_decides_its_own_names_whatever_the_one_before_held(scripted_server):
    # Records of one command share what was decided for the name at each position; a record whose
    # names differ, position by position, from the one before must be read by its own names. (A
    # record with "specdef" and "data" or "specFormatted" is a form, so none here has both.)
    sequence = [
        [("a", "1"), ("specdef", "X;;"), ("b0", "x")],
        [("a0", "y"), ("b", "2"), ("specdef", "Y;;"), ("b", "3")],
        [("specFormatted", ""), ("a", "4"), ("b2", "z"), ("a", "5"), ("as", "6")],
        [("a", "1"), ("specdef", "X;;"), ("b0", "x")],
        [],
        [("func2", "f"), ("attr-x0", "t"), ("attr-x0", "u")],
    ]
    expected = [
        {"a": "1", "b": ["x"]},
        {"a": ["y"], "b": "2", "bs": "3"},
        {"a": "4", "b": [None, None, "z"], "as": "5", "ass": "6"},
        {"a": "1", "b": ["x"]},
        {},
        {"func": [None, None, "f"], "attr-x0": "t", "attr-x0s": "u"},
    ]

    def go(cmd):
        for record in sequence:
            cmd.send("client-FstatInfo", *record)

    server = scripted_server({"go": go})
    z7 = connect(server, exception_level=0)
    assert z7.run("go") == expected
    # The same records again in the same command's shape, and in reverse order.
    assert z7.run("go") == expected
    sequence.reverse()
    assert z7.run("go") == expected[::-1]


def test_field_logging_reports_each_variable_and_leaves_the_records_alone(scripted_server, capfd):
    class Log:
        def __init__(self):
            self.lines = []

        def debug(self, text):
            self.lines.append(text)

        info = warning = error = critical = debug

    def go(cmd):
        for _ in range(2):
            cmd.send("client-FstatInfo", ("depotFile", "//a/b"), ("Paths0", "p0"), ("Paths2", "p2"),
                     ("desc", "one"), ("desc", "two"), ("Files1,0", "f"))

    record = {"depotFile": "//a/b", "Paths": ["p0", None, "p2"], "desc": "one", "descs": "two",
              "Files": [None, ["f"]]}
    server = scripted_server({"go": go})
    quiet = connect(server, exception_level=0)
    assert quiet.run("go") == [record, record]
    log = Log()
    z7 = connect(server, exception_level=0, logger=log, debug=3)
    assert z7.run("go") == [record, record]
    fields = ["... depotFile -> //a/b", "... Paths -> [0] = p0", "... Paths -> [2] = p2",
              "... desc -> one", "... descs -> two", "... Files -> [1][0] = f"]
    assert [line for line in log.lines if line.startswith("... ") and "->" in line] == fields * 2
