"""The "demo" scenario on the wire: "info" describes the client as its request did, and "sync" writes the
tree below the client's "cwd", answering a record for each file the client confirmed and an error for a
file it declined."""

from testserver import demo, scenarios
from testserver.files import md5_hex
from testserver.tests.miniclient import MiniClient


def _serve(scripted_server):
    sc = scenarios.get("demo")
    return scripted_server(sc.handlers, server_vars=sc.server_vars, default=sc.default)


def _finish(c):
    c.send("release2")
    assert c.wait_eof()


def _data(f):
    return f["data"] if isinstance(f["data"], bytes) else f["data"].encode()


def test_info_describes_the_client_and_the_server(scripted_server):
    server = _serve(scripted_server)
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-info", user="me", client="ws", host="box", cwd="/home/me/ws/")
    c.expect("protocol")
    record = c.expect("client-FstatInfo")
    assert [(n, record.get(n)) for n in ("userName", "clientName", "clientHost", "clientCwd", "clientRoot",
                                         "serverAddress")] == \
        [("userName", "me"), ("clientName", "ws"), ("clientHost", "box"), ("clientCwd", "/home/me/ws/"),
         ("clientRoot", "/home/me/ws"), ("serverAddress", server.address)]
    c.expect("release")
    c.send("user-help")
    assert c.expect("client-Message").get("fmt0") == scenarios.UNKNOWN_COMMAND
    c.expect("release")
    _finish(c)


def test_sync_reports_what_the_client_confirmed_and_an_error_for_what_it_declined(scripted_server):
    server = _serve(scripted_server)
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-sync", cwd="/ws")
    c.expect("protocol")
    opened, written, records, errors, acks = [], {}, [], [], 0
    while True:
        msg = c.recv()
        if msg.func == "release":
            break
        if msg.func == "client-OpenFile":
            opened.append(msg.get("path"))
            assert msg.get("digest") == md5_hex(_data(demo.TREE[len(opened) - 1]))
            written[opened[-1]] = b""
        elif msg.func == "client-WriteFile":
            written[opened[-1]] += msg.getb("data")
        elif msg.func == "client-Ack":
            acks += 1
            # The second file is declined, as a client that failed to write it answers.
            if acks == 2:
                c.send(msg.get("decline"), handle=msg.get("handle"))
            else:
                c.send(msg.get("confirm"), handle=msg.get("handle"), syncTime="1700000000")
        elif msg.func == "client-FstatInfo":
            records.append((msg.get("depotFile"), msg.get("clientFile"), msg.get("action"),
                            msg.get("fileSize")))
        elif msg.func == "client-Message":
            errors.append((msg.get("fmt0"), msg.get("clientFile")))
    _finish(c)
    paths = ["/ws/" + f["path"] for f in demo.TREE]
    assert opened == paths
    assert written == {p: _data(f) for p, f in zip(paths, demo.TREE)}
    assert records == [("//demo/" + f["path"], p, "added", str(len(_data(f))))
                       for p, f in zip(paths, demo.TREE) if p != paths[1]]
    assert errors == [("%clientFile% - could not be written.", paths[1])]
