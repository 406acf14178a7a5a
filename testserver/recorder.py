"""Records every message both ways and every connection event, in wire order, so a failing test can
show what was said: a readable transcript for people, JSON lines for tests in other languages."""

import hashlib
import json
import threading
import time

# Values longer than this are summarised (length and MD5) in JSON lines instead of written out.
JSON_VALUE_LIMIT = 1024
# Values longer than this are cut in the readable transcript.
TEXT_VALUE_LIMIT = 64


class Record:
    """One line of the transcript. direction: "C" client to server, "S" server to client, "*" event."""

    __slots__ = ("conn", "seq", "t", "direction", "func", "named", "args", "size", "note")

    def __init__(self, conn, seq, t, direction, func=None, named=(), args=(), size=None, note=None):
        self.conn = conn
        self.seq = seq
        self.t = t
        self.direction = direction
        self.func = func
        self.named = list(named)
        self.args = list(args)
        self.size = size
        self.note = note

    def get(self, name):
        """First value of a named variable as text, or None."""
        k = name.encode() if isinstance(name, str) else name
        for n, v in self.named:
            if n == k:
                return v.decode("utf-8", "surrogateescape")
        return None

    def to_json(self):
        d = {"conn": self.conn, "seq": self.seq, "t": round(self.t, 6), "dir": self.direction}
        if self.direction != "*":
            d["func"] = self.func
            d["vars"] = [[_json_name(n), _json_value(v)] for n, v in self.named]
            d["args"] = [_json_value(a) for a in self.args]
            d["len"] = self.size
        if self.note is not None:
            d["note"] = self.note
        return d

    def to_text(self):
        head = "[%d %8.3fs] " % (self.conn, self.t)
        if self.direction == "*":
            return head + "** " + (self.note or "")
        parts = [head + self.direction + "> " + (self.func if self.func is not None else "(no func)")]
        if self.args:
            parts.append("args=[" + ", ".join(_show(a) for a in self.args) + "]")
        for n, v in self.named:
            if n != b"func":
                parts.append(_show_name(n) + "=" + _show(v))
        if self.size is not None:
            parts.append("(%d bytes)" % self.size)
        if self.note:
            parts.append("[" + self.note + "]")
        return "  ".join(parts[:1]) + ("  " + " ".join(parts[1:]) if len(parts) > 1 else "")


def _json_name(n):
    return n.decode("utf-8", "backslashreplace")


def _json_value(v):
    if len(v) > JSON_VALUE_LIMIT:
        return {"len": len(v), "md5": hashlib.md5(v).hexdigest()}
    try:
        return v.decode("utf-8")
    except UnicodeDecodeError:
        return {"hex": v.hex()}


_ESC = {0: "\\0", 9: "\\t", 10: "\\n", 13: "\\r", 34: '\\"', 92: "\\\\"}


def _escape(b):
    return "".join(_ESC.get(c) or (chr(c) if 32 <= c < 127 else "\\x%02x" % c) for c in b)


def _show(v):
    if len(v) > TEXT_VALUE_LIMIT:
        return '"%s"...(%d bytes, md5 %s)' % (_escape(v[:48]), len(v), hashlib.md5(v).hexdigest())
    return '"%s"' % _escape(v)


def _show_name(n):
    return _escape(n)


class Recorder:
    """Thread-safe list of records, optionally mirrored line by line into a JSON-lines file.

    The file is flushed after each line so a server that is killed still leaves a usable transcript."""

    def __init__(self, jsonl_path=None):
        self._lock = threading.Lock()
        self._records = []
        self._t0 = time.monotonic()
        self._file = open(jsonl_path, "w", encoding="utf-8") if jsonl_path else None

    def _add(self, rec):
        with self._lock:
            rec.seq = len(self._records)
            self._records.append(rec)
            if self._file is not None:
                self._file.write(json.dumps(rec.to_json(), ensure_ascii=True) + "\n")
                self._file.flush()
        return rec

    def message(self, conn, direction, msg, note=None):
        """Records a parsed or sent message (anything with named, args, size and get_bytes)."""
        func = msg.get_bytes("func")
        return self._add(Record(conn, 0, time.monotonic() - self._t0, direction,
                                None if func is None else func.decode("utf-8", "backslashreplace"),
                                msg.named, msg.args, msg.size, note))

    def event(self, conn, note):
        return self._add(Record(conn, 0, time.monotonic() - self._t0, "*", note=note))

    def records(self, conn=None):
        with self._lock:
            return [r for r in self._records if conn is None or r.conn == conn]

    def messages(self, conn=None, direction=None, func=None):
        """Recorded messages filtered by connection, direction ("C"/"S") and function name."""
        return [r for r in self.records(conn) if r.direction != "*"
                and (direction is None or r.direction == direction)
                and (func is None or r.func == func)]

    def transcript(self, conn=None):
        return "\n".join(r.to_text() for r in self.records(conn))

    def jsonl(self, conn=None):
        return "".join(json.dumps(r.to_json(), ensure_ascii=True) + "\n" for r in self.records(conn))

    def close(self):
        with self._lock:
            if self._file is not None:
                self._file.close()
                self._file = None
