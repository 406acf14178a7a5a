"""A reconcile driven by the scripted server through the Python binding: "run" returns normally and
the server receives the batches the workspace calls for, which a walk of the tree with its own digests
predicts."""

import hashlib
import os

import Z7API
from testserver import inspection


def _tree(root, count):
    os.makedirs(os.path.join(root, "sub"))
    for i in range(count):
        with open(os.path.join(root, "f%04d.txt" % i), "w") as f:
            f.write("file %d\n" % i)
    with open(os.path.join(root, "sub", "data.bin"), "wb") as f:
        f.write(bytes(range(256)))
    with open(os.path.join(root, "known.txt"), "w") as f:
        f.write("known\n")


def _walk(root, known):
    """path -> (size, MD5) of every file below root except the known ones."""
    out = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            if path in known:
                continue
            with open(path, "rb") as f:
                data = f.read()
            out[path] = (str(len(data)), hashlib.md5(data).hexdigest().upper())
    return out


def test_run_reconcile_sends_the_batches_a_walk_of_the_tree_predicts(scripted_server, tmp_path):
    root = str(tmp_path / "ws")
    _tree(root, 1200)
    known = os.path.join(root, "known.txt")
    batches = []

    def reconcile(cmd):
        edit = inspection.reconcile_edit(cmd, known, digest=hashlib.md5(b"known\n").hexdigest().upper())
        assert edit.get("status") == "same"
        batches.extend(inspection.reconcile_add(cmd, root, 2, maps=[root + "/..."], traverse=True,
                                                sendDigest=True, sendFileSize=True))
        cmd.send("client-ReconcileFlush")

    server = scripted_server({"reconcile": reconcile})
    adapter = Z7API.Z7Adapter(port=server.address, exception_level=1)
    adapter.connect()
    adapter.run("reconcile")
    adapter.disconnect()

    assert [len(inspection.batch_files(b)) for b in batches] == [1000, 201]
    got = {}
    for reply in batches:
        for j, path in enumerate(inspection.batch_files(reply)):
            got[path] = (reply.get("fileSize%d" % j), reply.get("digest%d" % j))
    assert got == _walk(root, {known})
