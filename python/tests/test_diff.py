"""Diffs the server asks for (the server's revision against the workspace file) come back as output
lines, or as one "(... files differ ...)" line for files that are not text."""

import pytest

from adapter_support import connect


# file_type is the protocol's short type code: "1" is binary.
def diff_against(path, content, file_type=None, flags=None):
    def go(cmd):
        opening = {"path": str(path), "handle": "d1"}
        if file_type:
            opening["type"] = file_type
        if flags:
            opening["diffFlags"] = flags
        cmd.send("client-OpenDiff", **opening)
        cmd.send("client-WriteDiff", handle="d1", data=content)
        cmd.send("client-CloseDiff", handle="d1")

    return go


@pytest.mark.parametrize("file_type, flags, workspace, server_side, expected", [
    pytest.param(None, None, b"one\ntwo\n", b"one\nTWO\n", ["2c2", "< TWO", "---", "> two"], id="text"),
    pytest.param(None, "u", b"one\ntwo\n", b"one\nTWO\n", None, id="text-unified"),
    pytest.param(None, None, b"same\n", b"same\n", [], id="text-equal"),
    pytest.param("1", None, b"\x00\x01", b"\x00\x02", ["(... files differ ...)"], id="binary-differs"),
    pytest.param("1", None, b"\x00\x01", b"\x00\x01", [], id="binary-equal"),
])
def test_server_diffs(scripted_server, tmp_path, file_type, flags, workspace, server_side, expected):
    path = tmp_path / "w.txt"
    path.write_bytes(workspace)
    server = scripted_server({"go": diff_against(path, server_side, file_type, flags)})
    z7 = connect(server, exception_level=0, cwd=str(tmp_path))
    output = z7.run("go")
    assert z7.errors == []
    if expected is None:
        # Unified style: the hunk shows the change; the exact header carries temporary names.
        assert "-TWO" in output and "+two" in output
    else:
        assert output == expected
