"""The pieces the Python module's tests lean on: a held command ends only by release, by the client
going away or by its time-out; a reconnection is seen; prebuilt tagged records arrive whole, in order
and as many as asked."""

import json

import pytest

from testserver import modulesupport, scenarios
from testserver.tests.miniclient import MiniClient

WAIT = 10.0


def _connect(server, command, *args):
    c = MiniClient(server.port)
    c.send_protocol()
    c.send(command, *[("", a) for a in args])
    c.expect("protocol")
    return c


def test_a_held_command_ends_by_release_or_when_the_client_goes(scripted_server):
    released = modulesupport.Hold(before=[("client-OutputInfo", {"data": "waiting", "level": "0"})])
    gone = modulesupport.Hold()
    server = scripted_server({"wait": released, "gone": gone})

    c = _connect(server, "user-wait")
    assert c.expect("client-OutputInfo").get("data") == "waiting"
    assert released.wait_started(WAIT)
    # Held: nothing more arrives until the test lets it go.
    with pytest.raises(TimeoutError):
        c.recv(timeout=0.3)
    released.release()
    c.expect("release")
    assert released.wait_ended(WAIT) and released.outcome == "released"

    c.send("user-gone")
    assert gone.wait_started(WAIT)
    c.close()
    assert gone.wait_ended(WAIT)
    assert gone.outcome == "client closed"
    server.wait_ended(1)
    assert [x.outcome for x in server.commands] == ["released", "ended without release"]


def test_a_hold_the_client_never_leaves_fails_after_its_time_out(scripted_server):
    held = modulesupport.Hold(timeout=0.2)
    server = scripted_server({"wait": held}, check=False)
    c = _connect(server, "user-wait")
    assert c.wait_eof()
    assert held.outcome == "timed out"
    server.stop()
    with pytest.raises(AssertionError, match="neither gave up nor went away"):
        server.check()


def test_wait_reconnected_sees_only_a_new_connection_with_its_opening(scripted_server):
    server = scripted_server({})
    first = _connect(server, "user-x")
    first.expect("client-Message")
    first.expect("release")
    with pytest.raises(AssertionError, match="no new connection after 1"):
        modulesupport.wait_reconnected(server, 1, timeout=0.2)
    second = MiniClient(server.port)
    second.send_protocol()
    session = modulesupport.wait_reconnected(server, 1, timeout=WAIT)
    assert session is server.sessions[1] and session.opening is not None
    second.expect("protocol")
    for c in (first, second):
        c.send("release2")
        assert c.wait_eof()


def test_records_are_distinct_flat_and_twelve_each():
    records = modulesupport.tagged_records(2000)
    assert all(list(r) == list(modulesupport.RECORD_NAMES) for r in records)
    assert not any(name[-1].isdigit() for name in modulesupport.RECORD_NAMES)
    assert len({json.dumps(r, sort_keys=True) for r in records}) == len(records)
    assert modulesupport.tagged_records(3, start=5) == records[5:8]


@pytest.mark.parametrize("count", [0, 1, 500])
def test_the_records_scenario_sends_every_record_in_order_then_release(scripted_server, count):
    sc = scenarios.get("tagged-records")
    server = scripted_server(sc.handlers, server_vars=sc.server_vars, default=sc.default)
    # 500 records in writes of 4 KiB span many blocks, each cut at a record's end.
    assert count < 500 or len(modulesupport.prebuilt_records(count, 4096)) > 10
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-records", ("", str(count)), ("block", "4096"))
    c.expect("protocol")
    got = []
    while True:
        msg = c.recv(WAIT)
        if msg.func == "release":
            break
        assert msg.func == "client-FstatInfo"
        got.append({n: v.decode() for n, v in msg.named if n != "func"})
    assert got == modulesupport.tagged_records(count)
    c.send("release2")
    assert c.wait_eof()
