"""The registered "rpc" scenario, which other languages' tests drive by command name: each handler must put
exactly the promised bytes on the wire."""

import pytest

from testserver import MALFORMED_FRAMES, scenarios
from testserver.tests.miniclient import MiniClient, encode


@pytest.fixture
def rpc(scripted_server):
    sc = scenarios.get("rpc")
    server = scripted_server(sc.handlers, server_vars=sc.server_vars, default=sc.default)
    c = MiniClient(server.port)
    c.send_protocol()
    yield server, c
    c.close()


def test_mirror_echoes_positional_and_named_values_and_can_await_a_reply(rpc):
    server, c = rpc
    c.send("user-mirror", ("", "p1"), ("a", "1"), ("", "p2"), ("a", "2"), reply="client-Echo",
           expect="peer-done")
    c.expect("protocol")
    echo = c.expect("client-Echo")
    assert echo.args == [b"p1", b"p2"]
    assert echo.named == [("a", b"1"), ("a", b"2"), ("expect", b"peer-done"), ("func", b"client-Echo")]
    c.send("peer-done")
    c.expect("release")
    c.send("release2")
    assert c.wait_eof()
    server.wait_ended(1)
    assert [m.func for m in server.commands[0].replies] == ["peer-done"]


@pytest.mark.parametrize("case", sorted(MALFORMED_FRAMES))
def test_malformed_sends_exactly_the_named_frame_then_closes(rpc, case):
    server, c = rpc
    c.send("user-malformed", ("", case))
    c.expect("protocol")
    assert c.read_raw_until_eof() == MALFORMED_FRAMES[case]
    c.close()
    server.wait_ended(1)
    assert server.commands[0].outcome == "ended without release"


def test_drop_cuts_a_frame_in_the_middle(rpc):
    server, c = rpc
    c.send("user-drop", size="100")
    c.expect("protocol")
    whole = encode("client-Mirror", [("data", b"d" * 100)])
    assert c.read_raw_until_eof() == whole[:len(whole) // 2]


def test_close_ends_the_connection_without_reply(rpc):
    server, c = rpc
    c.send("user-close")
    c.expect("protocol")
    assert c.wait_eof()


def test_replay_sends_prebuilt_frames_then_release(rpc):
    server, c = rpc
    c.send("user-replay", count="5000", size="10")
    c.expect("protocol")
    for _ in range(5000):
        assert c.expect("client-Replay").getb("data") == b"r" * 10
    c.expect("release")
    c.send("release2")
    assert c.wait_eof()
    server.wait_ended(1)
    assert "prebuilt: 5000 frames" in server.transcript()


def test_flush_waits_for_the_client(rpc):
    server, c = rpc
    c.send("user-flush", himark="0")
    c.expect("protocol")
    req = c.expect("flush1")
    c.send("flush2", himark=req.get("himark"), fseq=req.get("fseq"))
    c.expect("release")
    c.send("release2")
    assert c.wait_eof()


def test_release_scenario_answers_everything_with_release(scripted_server):
    sc = scenarios.get("release")
    server = scripted_server(sc.handlers, default=sc.default)
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-anything")
    c.send("user-discover")
    raw = []
    for _ in range(3):
        raw.append(c.recv().func)
    assert raw == ["protocol", "release", "release"]
    c.send("release2")
    assert c.wait_eof()
