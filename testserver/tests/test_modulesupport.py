"""The pieces the Python module's tests lean on: a held command ends only by release, by the client
going away or by its time-out; a reconnection is seen; prebuilt tagged records and client forms arrive
whole, in order and as many as asked; the counting "info" handler counts."""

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


def test_a_form_text_has_one_line_values_after_a_tab_and_lists_and_texts_on_lines_of_their_own():
    fields = {"Client": "ws", "Description": "one\ntwo\n", "View": ["//a/... //ws/...", '"//b c/..." x'],
              "Root": "/r"}
    assert modulesupport.form_text(fields) == (
        "Client:\tws\n\nDescription:\n\tone\n\ttwo\n\nView:\n\t//a/... //ws/...\n\t\"//b c/...\" x\n\n"
        "Root:\t/r\n")


def test_client_forms_are_distinct_and_their_records_carry_the_definition_then_the_text():
    forms = modulesupport.client_forms(200)
    assert len({json.dumps(f, sort_keys=True) for f in forms}) == len(forms)
    assert {f["Client"] for f in forms} == {"ws%06d" % i for i in range(200)}
    # Every view shape is there: with extra lines, and with a quoted line and a comment line.
    assert {len(f["View"]) for f in forms} == {2, 3, 4, 5, 6}
    assert modulesupport.client_forms(3, start=5) == forms[5:8]
    records = modulesupport.client_form_records(10)
    assert all(list(r) == ["specdef", "data"] for r in records)
    assert all(r["specdef"] == modulesupport.CLIENT_SPECDEF for r in records)
    assert [r["data"] for r in records] == [modulesupport.form_text(f) for f in forms[:10]]
    # Every field the forms fill is defined, in the definition's order.
    defined = [item.split(";")[0] for item in modulesupport.CLIENT_SPECDEF.split(";;") if item]
    assert list(forms[0]) == defined


@pytest.mark.parametrize("command, build", [("user-records", modulesupport.tagged_records),
                                            ("user-forms", modulesupport.client_form_records)])
@pytest.mark.parametrize("count", [0, 1, 500])
def test_the_records_scenario_sends_every_record_in_order_then_release(scripted_server, command, build,
                                                                      count):
    sc = scenarios.get("tagged-records")
    server = scripted_server(sc.handlers, server_vars=sc.server_vars, default=sc.default)
    c = MiniClient(server.port)
    c.send_protocol()
    c.send(command, ("", str(count)), ("block", "4096"))
    c.expect("protocol")
    got = []
    while True:
        msg = c.recv(WAIT)
        if msg.func == "release":
            break
        assert msg.func == "client-FstatInfo"
        got.append({n: v.decode() for n, v in msg.named if n != "func"})
    assert got == build(count)
    c.send("release2")
    assert c.wait_eof()


def test_prebuilt_blocks_are_cut_at_record_ends_and_kept_apart_by_kind():
    # 500 records in writes of 4 KiB span many blocks; each block holds whole records only.
    for kind, build in modulesupport.RECORD_KINDS.items():
        blocks = modulesupport.prebuilt_records(500, 4096, kind)
        assert len(blocks) > 10, kind
        assert sum(n for _, n in blocks) == 500
        assert b"".join(data for data, _ in blocks) == modulesupport.record_frames(build(500))
    tagged, forms = (modulesupport.prebuilt_records(5, 4096, kind) for kind in ("tagged", "client-forms"))
    assert tagged != forms


def test_the_counted_info_handler_counts_each_run_and_sends_its_line(scripted_server):
    info = modulesupport.CountedInfo("server facts")
    server = scripted_server({"info": info})
    c = _connect(server, "user-info")
    for run in (1, 2):
        if run > 1:
            c.send("user-info")
        msg = c.expect("client-OutputInfo")
        assert (msg.get("data"), msg.get("level")) == ("server facts", "0")
        c.expect("release")
        assert info.runs == run
    c.send("release2")
    assert c.wait_eof()
