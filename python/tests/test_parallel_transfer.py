"""A sync the server hands to extra connections: every connection's files are written and the output
of the worker threads reaches the result of the command that asked for them."""

import os

from adapter_support import connect
from testserver import transfer


def test_sync_with_two_peers_writes_every_connections_files(scripted_server, tmp_path):
    shares = [[{"path": str(tmp_path / ("c%d-f%d" % (c, f))), "data": "conn %d file %d\n" % (c, f)}
               for f in range(3)] for c in range(2)]
    step = {"vars": [["token", "PY1"], ["peer", "2"]], "files": shares}
    server = scripted_server({"sync": lambda cmd: transfer.parallel_step(cmd, step),
                              "transmit": transfer.transmit})
    z7 = connect(server, user="ann")
    out = z7.run("sync")
    transmits = [line for line in out if line.startswith("transmit args=-tPY1 user=ann ")]
    assert len(transmits) == 2, out
    assert sorted(line for line in out if line.startswith("wrote ")) == sorted(
        "wrote c%d-f%d ok" % (c, f) for c in range(2) for f in range(3))
    assert out[-1] == "receive: no reply transmits=2"
    for c in range(2):
        for f in range(3):
            with open(os.path.join(tmp_path, "c%d-f%d" % (c, f))) as fh:
                assert fh.read() == "conn %d file %d\n" % (c, f)
