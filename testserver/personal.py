"""Personal servers: the local side that the stand-in `z7d` (testserver/z7d.py) serves over its standard
streams, and the remote side that a personal server is cloned from, served over TCP.

Local scenarios (`personal`, `personal-fetched`, `personal-switch-fails`): every command is appended to
the JSON-lines log named by Z7D_LOG as {"mode": "command", "command": NAME, "args": [...]}, with
"input" holding the form text for the commands that read one ("server -i", "remote -i").
"remote -o" answers the record of an "origin" remote spec; "fetch" one record with "changeCount" 3 and
"totalFileCount" 12; "counter" the value 0 (`personal`) or 7 (`personal-fetched`);
`personal-switch-fails` fails every "switch".

Remote scenarios, over TCP (`personal-remote`, `personal-remote-expired`, `personal-remote-nofetch`):
"info" answers "allowFetch" 2 (1 for `-nofetch`), "unicode", "security" and "caseHandling"
"insensitive"; "remotes -E NAME" answers "RemoteID" NAME, nothing for a name beginning "missing", and
the expired-session error for the name "expired" (every name for `-expired`); "remote -o NAME" answers
the record of REMOTE_SPECS[NAME]; "login -s" passes (`-expired`: the expired-session error).
"""

import json
import os

from . import dialogue
from .scenarios import register
from .session import release_only

EXPIRED = "Your session has expired, please login again."

# Remote specs by name, as "remote -o NAME" answers them.
REMOTE_SPECS = {
    "good": [("RemoteID", "good"), ("Address", "remote:1666"), ("Owner", "bob"),
             ("Options", "unlocked nocompress"), ("Description", "Made by bob.\nFor the team.\n"),
             ("DepotMap0", "//depot/main/... //depot/main/..."),
             ("DepotMap1", "-//depot/main/tmp/... //depot/main/tmp/..."),
             ("DepotMap2", "\"//depot/rel 1/...\" \"//depot/rel 1/...\""),
             ("ArchiveLimits0", "//depot/main/*.bin 2")],
    "twodepots": [("RemoteID", "twodepots"), ("Options", "unlocked"),
                  ("DepotMap0", "//depot/main/... //a/main/..."),
                  ("DepotMap1", "//other/main/... //b/main/...")],
    "nostream": [("RemoteID", "nostream"), ("DepotMap0", "//depot/... //depot/...")],
    "dots": [("RemoteID", "dots"), ("DepotMap0", "//...x/main/... //depot/main/...")],
    "linebreak": [("RemoteID", "linebreak"), ("Options", "unlocked\nAddress: elsewhere:1666"),
                  ("DepotMap0", "//depot/main/... //depot/main/...")],
    "maplinebreak": [("RemoteID", "maplinebreak"),
                     ("DepotMap0", "//depot/main/... //depot/main/...\nOwner: mallory")],
}

# The "origin" spec the local server gives back after a fetch ("remote -o origin").
ORIGIN_RECORD = [("RemoteID", "origin"), ("Address", "remote:1666"), ("Owner", "bob"),
                 ("Options", "unlocked"), ("Description", "Cloned.\nTwice.\n"),
                 ("LastPush", "0"), ("DepotMap0", "//stream/main/... //depot/main/..."),
                 ("ArchiveLimits0", "//stream/main/*.bin 2"), ("specFormatted", ""),
                 ("Update", "2026/01/01 00:00:00")]


def _log(entry):
    path = os.environ.get("Z7D_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def _text(data):
    return data.decode("utf-8", "replace") if isinstance(data, bytes) else data


def _logged(handler=None):
    def run(cmd):
        entry = {"mode": "command", "command": cmd.name, "args": list(cmd.args)}
        if handler is not None:
            extra = handler(cmd)
            if extra:
                entry.update(extra)
        _log(entry)
    return run


def _read_form(cmd):
    return {"input": _text(dialogue.input_data(cmd))}


def _local_remote(cmd):
    if cmd.args[:1] == ["-i"]:
        out = _read_form(cmd)
        dialogue.info(cmd, "Remote origin saved.")
        return out
    dialogue.fstat(cmd, ORIGIN_RECORD)
    return None


def _fetch(cmd):
    dialogue.fstat(cmd, [("changeCount", "3"), ("totalFileCount", "12")])


def _counter(value):
    def run(cmd):
        dialogue.fstat(cmd, [("counter", "maxCommitChange"), ("value", value)])
    return run


def _switch(cmd):
    dialogue.info(cmd, "Stream %s created." % (cmd.args[-1] if cmd.args else ""))


def _switch_fails(cmd):
    dialogue.message(cmd, [("Stream cannot be made.", "failed")])


def _local_handlers(counter, switch=_switch):
    return {
        "discover": release_only,
        "server": _logged(_read_form),
        "switch": _logged(switch),
        "remote": _logged(_local_remote),
        "fetch": _logged(_fetch),
        "counter": _logged(_counter(counter)),
        "info": _logged(),
        "remotes": _logged(),
        "login": _logged(),
    }


register("personal", _local_handlers("0"), default=release_only,
         description="the stand-in z7d's local server: logs each command to Z7D_LOG; counter 0")
register("personal-fetched", _local_handlers("7"), default=release_only,
         description="as personal, with the counter maxCommitChange at 7")
register("personal-switch-fails", _local_handlers("0", _switch_fails), default=release_only,
         description="as personal, every \"switch\" failing")


# --- The remote side

def _info(allow_fetch):
    def run(cmd):
        dialogue.fstat(cmd, [("userName", "bob"), ("serverAddress", "remote:1666"),
                             ("caseHandling", "insensitive"), ("unicode", ""), ("security", ""),
                             ("allowFetch", allow_fetch)])
    return run


def _expired(cmd):
    dialogue.message(cmd, [(EXPIRED, "failed")])


def _remotes(expired):
    def run(cmd):
        name = cmd.args[-1] if cmd.args else ""
        if expired or name == "expired":
            _expired(cmd)
        elif not name.startswith("missing"):
            dialogue.fstat(cmd, [("RemoteID", name), ("Owner", "bob")])
    return run


def _remote_out(cmd):
    name = cmd.args[-1] if cmd.args else ""
    if name in REMOTE_SPECS:
        dialogue.fstat(cmd, REMOTE_SPECS[name])


def _remote_handlers(allow_fetch="2", expired=False):
    return {
        "info": _info(allow_fetch),
        "remotes": _remotes(expired),
        "remote": _remote_out,
        "login": _expired if expired else release_only,
    }


register("personal-remote", _remote_handlers(), default=release_only,
         description="a server a personal server clones from (info, remotes -E, remote -o, login -s)")
register("personal-remote-expired", _remote_handlers(expired=True), default=release_only,
         description="as personal-remote, every login and remotes failing with an expired session")
register("personal-remote-nofetch", _remote_handlers(allow_fetch="1"), default=release_only,
         description="as personal-remote, not configured to clone")
