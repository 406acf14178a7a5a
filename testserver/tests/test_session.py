"""Sessions driven by a raw-socket client with its own framing: opening exchange, command dispatch,
queueing, flow control, compression, release2, and what happens when a script or the client goes wrong."""

import hashlib
import json
import zlib

import pytest

from testserver import MALFORMED_FRAMES, ScriptError, steps
from testserver.tests.miniclient import MiniClient, encode


def test_opening_exchange_and_one_command(scripted_server):
    seen = {}

    def hello(cmd):
        seen["args"] = cmd.args
        seen["user"] = cmd.get("user")
        cmd.send("client-Hi", ("", "pos"), ("dup", "1"), ("dup", "2"), data=b"\0bin\0")
        reply = cmd.expect("peer-confirm", dup="1")
        seen["reply"] = reply.all("dup")

    server = scripted_server({"hello": hello}, server_vars=[("server2", "60"), ("xfiles", "7"),
                                                            ("unicode", "")])
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-hello", ("", "a1"), ("", "a2"), user="bob")
    proto = c.expect("protocol")
    assert proto.named == [("server2", b"60"), ("xfiles", b"7"), ("unicode", b""), ("func", b"protocol")]
    hi = c.expect("client-Hi")
    assert hi.args == [b"pos"]
    assert hi.named == [("dup", b"1"), ("dup", b"2"), ("data", b"\0bin\0"), ("func", b"client-Hi")]
    c.send("peer-confirm", ("dup", "1"), ("dup", "2"))
    c.expect("release")
    c.send("release2")
    assert c.wait_eof()

    server.wait_ended(1)
    session = server.sessions[0]
    assert session.opening.names() == ["cmpfile", "altSync", "client", "sndbuf", "rcvbuf", "func"]
    assert seen == {"args": ["a1", "a2"], "user": "bob", "reply": ["1", "2"]}
    assert [c.outcome for c in server.commands] == ["released"]
    assert session.released2
    text = server.transcript()
    assert 'C> user-hello  args=["a1", "a2"] user="bob"' in text
    assert 'S> client-Hi  args=["pos"] dup="1" dup="2" data="\\0bin\\0"' in text


def test_commands_run_in_order_while_a_handler_waits(scripted_server):
    def first(cmd):
        cmd.send("client-Ask")
        cmd.expect("peer-answer")

    server = scripted_server({"first": first, "second": steps(("send", "client-Two", {"n": 2}))},
                             server_vars=[("server2", "60"), ("clientStatsFunc", "peer-stats")])
    c = MiniClient(server.port)
    c.send_protocol()
    # All three go out before the first is answered, as pipelined commands do.
    c.send("user-first")
    c.send("user-second")
    c.send("user-nosuch")
    c.expect("protocol")
    c.expect("client-Ask")
    c.send("peer-answer")
    c.expect("release")
    assert c.expect("client-Two").get("n") == "2"
    c.expect("release")
    unknown = c.expect("client-Message")
    assert unknown.get("fmt0") == "Unknown command.  Try '%'z7 help'%' for info."
    assert (int(unknown.get("code0")) >> 28) & 0xF == 3  # severity failed
    c.expect("release")
    c.send("peer-stats", sendFileCount="1")  # statistics follow a command's release
    c.send("release2")
    assert c.wait_eof()

    server.wait_ended(1)
    cmds = server.commands
    assert [x.name for x in cmds] == ["first", "second", "nosuch"]
    assert [x.outcome for x in cmds] == ["released"] * 3
    assert [m.func for m in cmds[0].replies] == ["peer-answer"]
    # Statistics go to the command most recently released, never to the replies of a running one.
    assert [m.get("sendFileCount") for m in cmds[2].extra] == ["1"]
    assert server.sessions[0].stray == []
    sent = [r.func for r in server.recorder.messages(direction="S")]
    assert sent == ["protocol", "client-Ask", "release", "client-Two", "release", "client-Message", "release"]


def test_flush1_is_echoed_and_server_flush_waits_for_flush2(scripted_server):
    def flow(cmd):
        for i in range(3):
            cmd.send("client-Part", data=b"p" * 1000)
        cmd.flush(window=0)
        cmd.send("client-AfterFlush")

    server = scripted_server({"flow": flow})
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("flush1", himark="2000", fseq="5060", data="not echoed")
    assert c.expect("protocol") is not None
    flush2 = c.expect("flush2")
    assert flush2.named == [("himark", b"2000"), ("fseq", b"5060"), ("func", b"flush2")]

    c.send("flush2", fseq="999")  # answers nothing: must change nothing
    c.send("user-flow")
    for _ in range(3):
        c.expect("client-Part")
    flush1 = c.recv()
    assert flush1.func == "flush1"
    # Everything framed to us so far (protocol, flush2, three parts) plus the allowance of 60.
    assert int(flush1.get("fseq")) == c.plain_in - flush1.size + 60
    assert flush1.get("himark") == "0"
    c.send("flush2", himark=flush1.get("himark"), fseq=flush1.get("fseq"))
    c.expect("client-AfterFlush")
    c.expect("release")
    c.send("release2")
    assert c.wait_eof()
    server.wait_ended(1)
    assert server.sessions[0].conn.outstanding == 0
    assert "flush2 answers no outstanding flush1" in server.transcript()


def test_server_flush_fails_when_never_acknowledged(scripted_server):
    server = scripted_server({"flow": lambda cmd: cmd.flush(window=0, timeout=0.3)}, check=False)
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-flow")
    c.expect("protocol")
    c.expect("flush1")
    assert c.wait_eof()  # closed instead of "release"
    server.wait_ended(1)
    with pytest.raises(ScriptError, match="unacknowledged"):
        server.check()


@pytest.mark.parametrize("initiator", ["server", "client"])
def test_compression_in_both_directions(scripted_server, initiator):
    big = (b"abcdefgh" * 8192) + bytes(range(256))

    def zipped(cmd):
        if initiator == "server":
            cmd.compress()
        cmd.send("client-Big", data=big)
        reply = cmd.expect("peer-big")
        assert reply.get_bytes("data") == big[::-1]

    server = scripted_server({"zip": zipped})
    c = MiniClient(server.port)
    c.send_protocol()
    if initiator == "client":
        # The client's side of "compress1": everything after it goes out deflated.
        c.send("compress1")
        c.start_deflate()
        c.send("user-zip")
        c.expect("protocol")
        c.auto_compress = False
        c.recv()  # "compress2", uncompressed; the server deflates after it
        c.start_inflate()
    else:
        c.send("user-zip")
        c.expect("protocol")
        c.expect("compress1")  # the mini client switches both directions here
    wire_before = c.wire_in
    got = c.expect("client-Big")
    assert got.getb("data") == big
    assert c.wire_in - wire_before < len(big) // 20  # it really travelled deflated
    c.send("peer-big", data=big[::-1])
    c.expect("release")
    c.send("release2")
    assert c.wait_eof()

    server.wait_ended(1)
    session = server.sessions[0]
    assert session.released2
    reply = session.commands[0].replies[0]
    assert hashlib.md5(reply.get_bytes("data")).digest() == hashlib.md5(big[::-1]).digest()
    # The client's compressed bytes are far fewer than the plain reply.
    assert c.wire_out < len(big) // 10


def test_corrupt_compressed_input_ends_the_connection(scripted_server):
    server = scripted_server({"zip": lambda cmd: cmd.expect("peer-x")}, check=False)
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("compress1")
    c.send("user-zip")
    c.expect("protocol")
    c.sock.sendall(b"\xff" * 64)  # not a deflate stream
    c.read_raw_until_eof()  # "compress2" may still come, then the end
    c.close()
    server.wait_ended(1)
    assert "corrupt compressed input" in server.sessions[0].conn.input_error
    with pytest.raises(ScriptError):
        server.check()


def test_finished_deflate_stream_from_the_client_is_an_error(scripted_server):
    server = scripted_server(check=False)
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("compress1")
    d = zlib.compressobj(-1, zlib.DEFLATED, -15, 8)
    c.sock.sendall(d.compress(encode("user-x", [])) + d.flush(zlib.Z_FINISH))
    c.read_raw_until_eof()
    c.close()
    server.wait_ended(1)
    assert "finished" in server.sessions[0].conn.input_error


def test_failed_handler_closes_instead_of_release_and_check_shows_the_transcript(scripted_server):
    def strict(cmd):
        cmd.send("client-Ask")
        cmd.expect("peer-x")

    server = scripted_server({"strict": strict}, check=False)
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-strict")
    c.send("user-later")
    c.expect("protocol")
    c.expect("client-Ask")
    c.send("peer-y")
    assert c.wait_eof()  # no "release"
    c.close()
    server.wait_ended(1)
    with pytest.raises(ScriptError) as info:
        server.check()
    text = str(info.value)
    assert "expected peer-x, the client invoked peer-y" in text
    assert "C> peer-y" in text and "handler of user-strict failed" in text
    assert [x.outcome for x in server.commands][1] == "not run"


@pytest.mark.parametrize("case", ["bad-check", "length-10", "value-without-nul", "missing-func"])
def test_malformed_input_from_the_client_ends_the_session(scripted_server, case):
    server = scripted_server(check=False)
    c = MiniClient(server.port)
    c.send_protocol()
    c.sock.sendall(MALFORMED_FRAMES[case])
    c.expect("protocol")
    assert c.wait_eof()
    server.wait_ended(1)
    assert server.sessions[0].conn.input_error
    assert server.failures(input_errors=False) == []
    with pytest.raises(ScriptError, match="connection 1"):
        server.check()


@pytest.mark.parametrize("wait", ["expect", "flush", "send"])
def test_a_client_closing_mid_command_is_one_line_of_the_transcript_not_a_failure(scripted_server, wait):
    def waiting(cmd):
        cmd.send("client-Started")
        if wait == "expect":
            cmd.expect("peer-never", timeout=5)
        elif wait == "flush":
            cmd.flush(timeout=5)
        else:
            cmd.session.conn.closed.wait(5)
            cmd.send("client-Late")

    server = scripted_server({"wait": waiting}, check=False)
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-wait")
    c.expect("protocol")
    c.expect("client-Started")
    c.close()
    server.wait_ended(1)
    server.check()
    assert server.commands[0].outcome == "client closed"
    ended = [line for line in server.transcript().splitlines() if "user-wait ended" in line]
    assert len(ended) == 1 and "the client closed the connection" in ended[0], server.transcript()


def test_a_step_that_fails_before_the_client_closes_still_fails(scripted_server):
    def wrong(cmd):
        cmd.send("client-Started")
        cmd.expect("peer-right", timeout=5)

    server = scripted_server({"wrong": wrong}, check=False)
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-wrong")
    c.expect("protocol")
    c.expect("client-Started")
    c.send("peer-wrong")
    c.close()
    server.wait_ended(1)
    with pytest.raises(ScriptError, match="expected peer-right, the client invoked peer-wrong"):
        server.check()


def test_expect_nothing_and_reconnects(scripted_server):
    def quiet(cmd):
        cmd.send("client-NoReply")
        cmd.expect_nothing(0.2)

    server = scripted_server({"quiet": quiet})
    for _ in range(2):
        c = MiniClient(server.port)
        c.send_protocol()
        c.send("user-quiet")
        c.expect("protocol")
        c.expect("client-NoReply")
        c.expect("release")
        c.send("release2")
        assert c.wait_eof()
    server.wait_ended(2)
    assert [s.conn.id for s in server.sessions] == [1, 2]
    records = [json.loads(line) for line in server.jsonl().splitlines()]
    assert [(r["conn"], r["func"]) for r in records if r["dir"] == "C"] == \
        [(1, "protocol"), (1, "user-quiet"), (1, "release2"), (2, "protocol"), (2, "user-quiet"), (2, "release2")]


def test_expect_nothing_fails_on_a_reply(scripted_server):
    def quiet(cmd):
        cmd.send("client-Ask")
        cmd.expect_nothing(2.0)

    server = scripted_server({"quiet": quiet}, check=False)
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-quiet")
    c.expect("protocol")
    c.expect("client-Ask")
    c.send("peer-unwanted")
    assert c.wait_eof()
    server.wait_ended(1)
    with pytest.raises(ScriptError, match="expected no reply, the client invoked peer-unwanted"):
        server.check()


def test_call_matches_the_reply_by_its_echoed_sequence(scripted_server):
    got = []
    server = scripted_server({"ask": lambda cmd: got.append(cmd.call("client-Prompt", data="Q?").get("answer"))})
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-ask")
    c.expect("protocol")
    prompt = c.expect("client-Prompt")
    assert prompt.names() == ["data", "confirm", "peerSeq", "func"]
    # A confirm-style reply: own variables, then the request's named variables except func and data.
    c.send(prompt.get("confirm"), ("answer", "yes"), ("confirm", "peer-confirm"), ("peerSeq", prompt.get("peerSeq")))
    c.expect("release")
    c.send("release2")
    assert c.wait_eof()
    server.wait_ended(1)
    assert got == ["yes"]
