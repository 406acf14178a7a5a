"""The "receive-bench" scenario: prebuilt file streams must carry exactly the prepared files (paths, bytes,
digests of what is sent), reach the client without the server waiting for any answer, and count the
answers to the pipelined Acks."""

import hashlib
import os

import pytest

from testserver import replay_files, scenarios
from testserver.tests.miniclient import MiniClient


@pytest.fixture
def bench(scripted_server):
    sc = scenarios.get("receive-bench")
    server = scripted_server(sc.handlers, server_vars=sc.server_vars, default=sc.default)
    c = MiniClient(server.port)
    c.send_protocol()
    c.expect("protocol")
    yield server, c
    c.close()


def read_files(c, answer=lambda n: replay_files.ACK_CONFIRM):
    """Reads open/write.../close/Ack groups until the summary; answers the n-th Ack as answer(n) says.
    Returns [(path, bytes, open message, pieces)] and the summary text."""
    files = []
    while True:
        m = c.recv()
        if m.func == "client-OutputInfo":
            return files, m.get("data")
        assert m.func == "client-OpenFile", m
        handle, pieces = m.get("handle"), []
        w = c.recv()
        while w.func == "client-WriteFile":
            assert w.get("handle") == handle
            pieces.append(w.getb("data"))
            w = c.recv()
        assert all(len(p) <= replay_files.PIECE_BYTES for p in pieces)
        data = b"".join(pieces)
        assert w.func == "client-CloseFile" and w.get("handle") == handle
        assert w.getb("commit") == b""
        ack = c.recv()
        assert ack.func == "client-Ack" and ack.get("handle") == handle
        assert (ack.get("confirm"), ack.get("decline")) == (replay_files.ACK_CONFIRM, replay_files.ACK_DECLINE)
        files.append((m.get("path"), data, m, len(pieces)))
        # Answered only now: the server must have sent this file without waiting for earlier answers.
        c.send(answer(len(files) - 1), handle=handle)


def test_receive_ends_without_waiting_for_any_answer(bench, tmp_path):
    _, c = bench
    (tmp_path / "pool").write_bytes(b"x" * 8)
    prepare(c, "long", "one", "/ws/one", str(tmp_path / "pool"), "8", "20", "-")
    c.send("user-receive", ("", "one"))
    funcs = [c.recv().func for _ in range(8)]
    assert funcs == ["client-OpenFile"] + ["client-WriteFile"] * 3 + [
        "client-CloseFile", "client-Ack", "client-OutputInfo", "release"]
    c.send(replay_files.ACK_DECLINE, handle="f")
    assert acks(c) == "received files=1 confirmed=0 declined=1 other=-"


def acks(c):
    c.send("user-acks")
    text = c.expect("client-OutputInfo").get("data")
    c.expect("release")
    return text


def prepare(c, *args):
    c.send("user-prepare", *[("", a) for a in args])
    text = c.expect("client-OutputInfo").get("data")
    c.expect("release")
    return text


def test_tree_stream_carries_every_file_with_its_digest_and_counts_the_answers(bench, tmp_path):
    _, c = bench
    sizes = [("a/one", 1), ("a/b/two", 65536), ("three", 65537 + 1000), ("empty", 0)]
    blob = bytes((i * 7 + i // 251) & 0xFF for i in range(sum(s for _, s in sizes)))
    (tmp_path / "manifest").write_text("".join("%d %s\n" % (s, p) for p, s in sizes))
    (tmp_path / "blob").write_bytes(blob)
    text = prepare(c, "tree", "t", "/ws", str(tmp_path / "manifest"), str(tmp_path / "blob"), "1700000000")
    assert "files=4" in text and "content=%d" % len(blob) in text

    c.send("user-receive", ("", "t"))
    files, summary = read_files(c, answer=lambda n: replay_files.ACK_DECLINE if n == 2 else replay_files.ACK_CONFIRM)
    assert summary.startswith("sent files=4 send_ms=")
    c.expect("release")
    at = 0
    for (rel, size), (path, data, m, _) in zip(sizes, files):
        assert path == os.path.join("/ws", rel)
        assert data == blob[at:at + size]
        assert m.get("digest") == hashlib.md5(data).hexdigest().upper()
        assert (m.get("type"), m.get("time"), m.get("fileSize")) == ("1", "1700000000", str(size))
        at += size
    assert [n for *_, n in files] == [1, 1, 2, 0]
    assert acks(c) == "received files=4 confirmed=3 declined=1 other=-"


@pytest.mark.parametrize("total", [0, 5, 24, 24 * 3 + 13])
def test_long_file_repeats_the_pool_and_digests_what_is_sent(bench, tmp_path, total):
    _, c = bench
    pool = [bytes([65 + k]) * 8 for k in range(3)]
    (tmp_path / "pool").write_bytes(b"".join(pool))
    text = prepare(c, "long", "big", "/ws/big", str(tmp_path / "pool"), "8", str(total), "-")
    want = b"".join(pool[(i // 8) % 3][i % 8:i % 8 + 1] for i in range(total))
    assert "digest=%s" % hashlib.md5(want).hexdigest().upper() in text

    for _ in range(2):  # a stream is sent again as often as asked
        c.send("user-receive", ("", "big"))
        files, summary = read_files(c)
        assert [(p, d) for p, d, *_ in files] == [("/ws/big", want)]
        assert files[0][2].get("time") is None
        assert summary.startswith("sent files=1 send_ms=")
        c.expect("release")
    # Both streams' answers, counted once.
    assert acks(c) == "received files=2 confirmed=2 declined=0 other=-"
    assert acks(c) == "received files=0 confirmed=0 declined=0 other=-"


def test_long_stream_is_sent_in_few_large_writes():
    pool = [bytes([k]) * 1024 for k in range(5)]
    stream, _ = replay_files.long_file_stream("/x", pool, 1024 * 1000 + 1, piece=1024)
    # open + 1000 whole pieces + the 1-byte tail + close + Ack
    assert stream.frames == 1004 and stream.content_bytes == 1024 * 1000 + 1
    assert [(n, t) for _, n, t in stream.blocks if t > 1] == [(5, 200)]


def test_stats_after_a_command(scripted_server):
    sc = scenarios.get("receive-bench")
    server = scripted_server(sc.handlers, server_vars=sc.server_vars, default=sc.default)
    c = MiniClient(server.port)
    c.send_protocol()
    c.expect("protocol")
    c.send("user-stats")
    c.expect("client-OutputInfo")
    c.expect("release")
    c.send(replay_files.STATS_FUNC, recvFileCount="3", recvFileBytes="12")
    c.send("user-stats")
    assert c.expect("client-OutputInfo").get("data") == "stats recvFileCount=3 recvFileBytes=12"
    c.expect("release")
    c.close()
