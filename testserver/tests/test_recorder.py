"""The transcript forms other tests read: JSON lines for C++ tests, the readable dump for people."""

import hashlib
import json

from testserver import Message, Recorder, Replay
from testserver.tests.miniclient import MiniClient


def test_json_lines_keep_text_mark_binary_and_summarise_large_values(tmp_path):
    path = tmp_path / "t.jsonl"
    rec = Recorder(str(path))
    big = b"q" * 5000
    rec.message(3, "S", Message([(b"text", "h\u00e9".encode()), (b"bin", b"\xff\x00"), (b"data", big),
                                 (b"func", b"client-X")], [b"p"], 123))
    rec.event(3, "closing")
    rec.close()
    lines = [json.loads(line) for line in path.read_text().splitlines()]
    assert lines[0] == {"conn": 3, "seq": 0, "t": lines[0]["t"], "dir": "S", "func": "client-X",
                        "vars": [["text", "h\u00e9"], ["bin", {"hex": "ff00"}],
                                 ["data", {"len": 5000, "md5": hashlib.md5(big).hexdigest()}],
                                 ["func", "client-X"]],
                        "args": ["p"], "len": 123}
    assert lines[1]["dir"] == "*" and lines[1]["note"] == "closing" and lines[1]["seq"] == 1
    text = rec.transcript()
    assert 'S> client-X  args=["p"] text="h\\xc3\\xa9" bin="\\xff\\0" data="qqq' in text
    assert "(5000 bytes, md5 %s)" % hashlib.md5(big).hexdigest() in text
    assert text.splitlines()[1].endswith("** closing")


def test_replay_sends_its_sequence_as_often_as_asked(scripted_server):
    seq = Replay().add("client-A", n=1).add("client-B", ("", "pos"))

    server = scripted_server({"bench": lambda cmd: seq.send(cmd, times=3)})
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-bench")
    c.expect("protocol")
    got = [c.recv() for _ in range(7)]
    assert [m.func for m in got] == ["client-A", "client-B"] * 3 + ["release"]
    assert got[1].args == [b"pos"] and got[0].get("n") == "1"
    c.send("release2")
    assert c.wait_eof()
