"""The "demo" scenario: a server a newcomer can try the Python package against by hand. "info"
answers one tagged record describing the connection as the server sees it, and "sync" writes a few
files into the client's working directory, each confirmed by the client, and answers one tagged
record per file. Every other command gets the unknown-command message, as a real server would."""

from . import files, scenarios

SERVER_VERSION = "Z7D/LINUXX64/2025.1/1 (test server)"
DEPOT_ROOT = "//demo/"
# What the demo syncs: the files of the C++ demo's tree, so both demos show the same workspace.
TREE = files.DEMO_TREE


def _client_root(cmd):
    root = cmd.get("cwd")
    if not root:
        cmd.fail("the client sent no \"cwd\": nowhere to sync to")
    return root.rstrip("/") or "/"


def info(cmd):
    """One "client-FstatInfo" record: who and where the client is, and what this server is."""
    address = cmd.server.address if cmd.server is not None else "rsh"
    cmd.send("client-FstatInfo",
             ("userName", cmd.get("user", "")),
             ("clientName", cmd.get("client", "")),
             ("clientHost", cmd.get("host", "")),
             ("clientCwd", cmd.get("cwd", "")),
             ("clientRoot", _client_root(cmd)),
             ("serverAddress", address),
             ("serverVersion", SERVER_VERSION),
             ("caseHandling", "sensitive"),
             ("fileCount", str(len(TREE))))


def sync(cmd):
    """Writes every file of TREE below the client's working directory, asks the client to confirm
    each, and answers one record per confirmed file ("depotFile", "clientFile", "rev", "action",
    "fileSize"); a file the client could not write gets an error message instead."""
    root = _client_root(cmd)
    for f in TREE:
        client_file = root + "/" + f["path"]
        status, _ = files.write_file(cmd, client_file, f["data"], type=f.get("type"), perms=f.get("perms"),
                                     time=f.get("time"), digest=True, handle="demo",
                                     ack_func="client-Ack")
        if status != "ok":
            cmd.message("%clientFile% - could not be written.", severity="failed", clientFile=client_file)
            continue
        size = len(f["data"]) if isinstance(f["data"], bytes) else len(f["data"].encode("utf-8"))
        cmd.send("client-FstatInfo",
                 ("depotFile", DEPOT_ROOT + f["path"]),
                 ("clientFile", client_file),
                 ("rev", "1"),
                 ("action", "added"),
                 ("fileSize", str(size)))


DEMO_HANDLERS = {
    "info": info,
    "sync": sync,
}

scenarios.register("demo", DEMO_HANDLERS,
                   description="for trying the Python package by hand: user-info answers one tagged "
                               "record, user-sync writes a few files into the client's working "
                               "directory and answers one tagged record per file")
