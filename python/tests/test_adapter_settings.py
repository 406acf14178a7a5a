"""The adapter's settings and facts: the environment file, protocol values, the ignore test, tunables,
character-set conversion, the server's level, and the read-only facts of the build."""

import codecs

import pytest
import Z7

from adapter_support import connect
from testserver import modulesupport


@pytest.mark.parametrize("charset, text", [
    ("utf8", "caf\u00e9"), ("utf8", "a\x00b\u00e9 after the NUL"),
    ("iso8859-1", "caf\u00e9"), ("iso8859-1", "a\x00b\u00e9 after the NUL"),
    ("shiftjis", "\u65e5\u672c"), ("shiftjis", "\u65e5\x00\u672c after the NUL"),
])
def test_convert_matches_python_codecs_over_the_whole_text(charset, text):
    python_name = {"utf8": "utf-8", "iso8859-1": "latin-1", "shiftjis": "shift_jis"}[charset]
    convert = getattr(Z7.Z7(), "__convert")
    assert convert(charset, text) == codecs.encode(text, python_name)


def test_convert_of_a_character_the_set_lacks():
    with pytest.raises(Z7.Z7Exception, match="Translation of file content failed"):
        getattr(Z7.Z7(), "__convert")("shiftjis", "caf\u00e9")
    assert getattr(Z7.Z7(exception_level=0), "__convert")("shiftjis", "caf\u00e9") == b""


@pytest.mark.parametrize("level, error", [(0, ValueError), (1, Z7.Z7Exception)])
def test_convert_with_an_unknown_charset_raises_at_every_level(level, error):
    with pytest.raises(error, match="Unknown or unsupported charset: nosuch"):
        getattr(Z7.Z7(exception_level=level), "__convert")("nosuch", "x")


def test_tunables_answer_the_old_value_and_refuse_unknown_names():
    z7 = Z7.Z7()
    try:
        assert z7.set_tunable("rpc", "3") == 0
        assert z7.set_tunable("rpc", "4") == 3
        assert z7.get_tunable("rpc") == 4
    finally:
        z7.set_tunable("rpc", "0")
    with pytest.raises(TypeError, match="Unknown tunable 'nosuch'"):
        z7.set_tunable("nosuch", "1")
    with pytest.raises(TypeError, match="Unknown tunable 'nosuch'"):
        z7.get_tunable("nosuch")


# net.maxwait counts in units of 1024 and is not rounded; 0 would turn its bound off.
NUMBERS = [("7", 7), ("2k", 2048), ("2K", 2048), ("3m", 3 << 20), ("1g", 1 << 30), ("-0", 0)]
NOT_NUMBERS = ["soon", "5x", "", "k", "2kb", "2 k", " 2", "1.5", "0x10", "2km", "--1", "-"]


def test_a_numeric_tunable_takes_a_whole_number_and_refuses_anything_else():
    z7 = Z7.Z7()
    before = z7.get_tunable("net.maxwait")
    try:
        for text, value in NUMBERS:
            z7.set_tunable("net.maxwait", "7")
            assert (z7.set_tunable("net.maxwait", text), z7.get_tunable("net.maxwait")) == (7, value), text
        z7.set_tunable("net.maxwait", "7")
        for text in NOT_NUMBERS:
            with pytest.raises(ValueError) as caught:
                z7.set_tunable("net.maxwait", text)
            assert "net.maxwait" in str(caught.value) and repr(text) in str(caught.value), text
            assert z7.get_tunable("net.maxwait") == 7, text
    finally:
        z7.set_tunable("net.maxwait", str(before))


def test_the_environment_file_is_the_adapters_own(tmp_path):
    enviro = tmp_path / "enviro"
    enviro.write_text("Z7USER=from-file\n")
    z7 = Z7.Z7()
    z7.z7enviro_file = str(enviro)
    assert z7.z7enviro_file == str(enviro)
    assert z7.env("Z7USER") == "from-file"
    assert z7.env(b"Z7USER") == "from-file"
    assert z7.set_env("Z7CLIENT", "ws9") is True
    assert "Z7CLIENT=ws9" in enviro.read_text()
    assert z7.env("Z7CLIENT") == "ws9"
    assert z7.set_env("Z7CLIENT") is True
    assert z7.env("Z7CLIENT") is None


def test_protocol_values_both_ways(scripted_server):
    server = scripted_server({"other": lambda cmd: None})
    z7 = Z7.Z7()
    z7.port = server.address
    assert z7.protocol("myvar", "7") is None
    z7.connect()
    z7.run("other")
    assert server.sessions[0].opening.get("myvar") == "7"
    assert z7.protocol("server2") is not None
    assert z7.protocol("nosuchvalue") is None


def test_is_ignored_reads_the_ignore_file(tmp_path):
    (tmp_path / ".ignore").write_text("*.o\n")
    z7 = Z7.Z7()
    z7.ignore_file = ".ignore"
    assert z7.is_ignored(str(tmp_path / "a.o")) is True
    assert z7.is_ignored(str(tmp_path / "a.c")) is False


def test_server_facts_run_info_once_and_keep_its_output_out(scripted_server):
    info = modulesupport.CountedInfo()
    server = scripted_server({"info": info, "other": lambda cmd: None})
    z7 = Z7.Z7()
    with pytest.raises(Z7.Z7Exception, match="Not connected to a Quorvale server"):
        z7.server_level
    z7.port = server.address
    z7.connect()
    assert isinstance(z7.server_level, int)
    assert isinstance(z7.server_case_insensitive, bool) and isinstance(z7.server_unicode, bool)
    assert info.runs == 1
    assert z7.run("other") == []


def test_read_only_facts_and_members():
    z7 = Z7.Z7()
    assert z7.OS == "LINUXX64"
    assert z7.PATCHLEVEL.isdigit()
    assert z7.z7config_file == "noconfig" and z7.z7config_files == []
    assert z7.case_folding == 0
    members = z7.__members__
    assert members[:2] == ["tagged", "api_level"] and members[-1] == "logger"
    assert members.index("case_folding") < members.index("charset") < members.index("input")
    for name in members:
        getattr(z7, name) if not name.startswith("server_") else None
    with pytest.raises(AttributeError):
        z7.OS = "x"
