"""The login dialogue as a server drives it: prompts, the challenge ("client-Crypto"), new passwords and
tickets ("client-SetPassword"), single sign-on ("client-SSO") and the connection test ("client-Ping").

A command's variables named "c-NAME" go to the client as NAME, in order; those named "x-NAME" tell the
server what the client should answer (the typed password, the password the client resolves, ...).
Either kind may be written "c-NAME.hex" or "x-NAME.hex" with the value in hexadecimal, so a test can keep
a secret's bytes out of its own command message (and so out of the client's traces of it).
The server computes that answer itself with hashlib, from the wire format alone, and reports the
comparison to the client as one line of output: "oracle ok", or "oracle: " and what differed.

Commands of the "login" scenario (server level from --server-var server2=N):

| command | what the server does |
|---|---|
| `user-prompt` | "client-Prompt" with a confirm reply; "x-answer" is the text the user types (or the last answer, for "noprompt"), "x-last" the password typed at an earlier "digest" prompt; "x-expect" = "close" waits for the client to drop the connection instead of a reply. A "mangle" prompt cannot be recomputed without the mangler: the server reports "mangle-key KEY DATA" with the key it derives and the client's answer |
| `user-crypto` | "client-Crypto" (reply to "dm-Crypto"); "x-password" the value the client resolves, "x-given" the password as given (both in UTF-8), "x-translated" for a client that translates |
| `user-setpw` | "client-SetPassword", no reply; "x-expect" = "close" as above |
| `user-sso` | "client-SSO" with a confirm reply; the client's "status" and "sso" are in the transcript |
| `user-ping` | "client-Ping" (reply to "dm-Ping"), checks "desc" and the echo |
| `user-md5 TEXT...` | one line of output: "md5 " and the MD5 of the texts joined, as 32 upper-case digits |
"""

import hashlib

from .codec import to_bytes
from .scenarios import register
from .session import DEFAULT_SERVER_VARS

PING_DESC_MAX = 1000000


def md5hex(*parts):
    """MD5 of the parts' bytes in order, as 32 upper-case hexadecimal digits."""
    h = hashlib.md5()
    for p in parts:
        h.update(to_bytes(p))
    return h.hexdigest().upper()


def is_hex32(value):
    return len(value) == 32 and all(c in b"0123456789abcdefABCDEF" for c in value)


def server_level(cmd):
    for name, value in cmd.session.config.server_vars or ():
        if to_bytes(name) == b"server2":
            return int(to_bytes(value))
    return 0


def peer_address(cmd):
    """The server's address as a TCP client sees it (numeric, with the port); empty over "rsh:"."""
    try:
        host, port = cmd.conn.io.sock.getsockname()[:2]
    except (AttributeError, OSError):
        return b""
    return ("%s:%d" % (host, port)).encode("ascii")


def request_vars(cmd):
    """The request's named variables in order, those named "....hex" decoded and named without it."""
    out = []
    for n, v in cmd.request.named:
        if n.endswith(b".hex"):
            n, v = n[:-4], bytes.fromhex(to_bytes(v).decode("ascii"))
        out.append((n, v))
    return out


def client_vars(cmd):
    """The request's "c-" variables, named without the prefix, in order."""
    return [(n[2:], v) for n, v in request_vars(cmd) if n.startswith(b"c-")]


def x(cmd, name):
    """An "x-" variable as bytes, or None."""
    want = b"x-" + name.encode("ascii")
    for n, v in request_vars(cmd):
        if n == want:
            return to_bytes(v)
    return None


def report(cmd, problems):
    text = "oracle ok" if not problems else "oracle: " + "; ".join(problems)
    cmd.send("client-OutputInfo", data=text, level="0")


def check(problems, what, got, want):
    if got != want:
        problems.append("%s is %r, expected %r" % (what, got, want))


# --- Prompts -----------------------------------------------------------------------------------------


def prompt_answer(cmd, sent, answer):
    """What the client must send for the typed answer, or None for a "mangle" prompt."""
    names = {n for n, _ in sent}
    values = dict(reversed(sent))
    level = server_level(cmd)
    if (b"digest" in names or b"mangle" in names) and answer:
        if b"truncate" in names:
            answer = answer[:16]
        if b"digest" not in names:
            return None
        d = md5hex(answer)
        if values[b"digest"]:
            d = md5hex(d, values[b"digest"])
        peer = peer_address(cmd)
        if level > 28 and peer:
            d = md5hex(d, peer)
        return d.encode("ascii")
    question = values.get(b"data")
    if question is None:
        # A message prompt: its format with the message's variables put in.
        question = values.get(b"fmt0", b"")
        for name, value in sent:
            question = question.replace(b"%" + name + b"%", value)
    if answer and (b"noecho" in names or b"pass" in question.lower()):
        return md5hex(answer).encode("ascii")
    return answer


def mangle_key(cmd, sent):
    values = dict(reversed(sent))
    last = x(cmd, "last")
    key = values[b"mangle"] + values.get(b"user", b"")
    if server_level(cmd) >= 20 and last:
        key += md5hex(last).encode("ascii")
    return md5hex(key)


def prompt(cmd):
    """"client-Prompt" with the request's variables; the answer is checked against the oracle."""
    sent = client_vars(cmd)
    if x(cmd, "expect") == b"close":
        cmd.send("client-Prompt", *sent, ("confirm", "peer-confirm"))
        cmd.expect_close()
        return
    reply = cmd.call("client-Prompt", *sent)
    got = reply.get_bytes("data")
    answer = x(cmd, "answer") or b""
    want = prompt_answer(cmd, sent, answer)
    problems = []
    if want is None:
        cmd.send("client-OutputInfo", data="mangle-key %s %s" % (mangle_key(cmd, sent), got.decode()), level="0")
        return
    check(problems, "data", got, want)
    names = {n for n, _ in sent}
    if b"digest" in names and answer:
        check(problems, "daddr", reply.get_bytes("daddr"), peer_address(cmd) or None)
    report(cmd, problems)


# --- client-Crypto -----------------------------------------------------------------------------------


def crypto_answer(cmd, value, token, truncate):
    if not is_hex32(value):
        if truncate:
            value = value[:16]
        value = md5hex(value).encode("ascii")
    value = md5hex(token, value)
    peer = peer_address(cmd)
    if server_level(cmd) > 28 and peer:
        value = md5hex(value, peer)
    return value.encode("ascii")


def crypto(cmd):
    """"client-Crypto" answered to "dm-Crypto"; "token", "token2" and "daddr" are checked."""
    sent = client_vars(cmd)
    cmd.send("client-Crypto", *sent, ("confirm", "dm-Crypto"))
    reply = cmd.expect("dm-Crypto")
    values = dict(reversed(sent))
    token = values.get(b"token", b"")
    # A client that translates sends the password whole, converted to UTF-8 ("x-translated").
    truncate = b"truncate" in values and x(cmd, "translated") is None
    password = x(cmd, "password") or b""
    given = x(cmd, "given") or b""
    problems = []
    check(problems, "token", reply.get_bytes("token"),
          crypto_answer(cmd, password, token, truncate) if password else b"")
    want2 = crypto_answer(cmd, given, token, truncate) if password and given and given != password else None
    check(problems, "token2", reply.get_bytes("token2"), want2)
    check(problems, "daddr", reply.get_bytes("daddr"), peer_address(cmd) or None)
    check(problems, "echoed confirm", reply.get_bytes("confirm"), None)
    report(cmd, problems)


# --- client-SetPassword, client-SSO, client-Ping -------------------------------------------------------


def set_password(cmd):
    """"client-SetPassword" with the request's variables; there is no reply."""
    cmd.send("client-SetPassword", *client_vars(cmd))
    if x(cmd, "expect") == b"close":
        cmd.expect_close()


def sso(cmd):
    """"client-SSO" with the request's variables, answered through "confirm"."""
    cmd.call("client-SSO", *client_vars(cmd), timeout=20)


def ping(cmd):
    """"client-Ping": "desc" holds min(fileSize, 1000000) 'b's (none below 0) and the rest is echoed."""
    sent = client_vars(cmd)
    cmd.send("client-Ping", *sent)
    reply = cmd.expect("dm-Ping")
    values = dict(reversed(sent))
    problems = []
    if b"fileSize" in values:
        n = max(0, min(int(values[b"fileSize"]), PING_DESC_MAX))
        desc = reply.get_bytes("desc")
        if desc != b"b" * n:
            problems.append("desc has %s bytes, expected %d 'b's" % (None if desc is None else len(desc), n))
    else:
        check(problems, "desc", reply.get_bytes("desc"), None)
    for name in (b"fileSize", b"value", b"blockCount", b"token", b"tag", b"time"):
        check(problems, name.decode(), reply.get_bytes(name), values.get(name))
    report(cmd, problems)


def md5(cmd):
    """One line of output: "md5 " and the MD5 of the positional values joined."""
    cmd.send("client-OutputInfo", data="md5 " + md5hex(*cmd.request.args), level="0")


LOGIN_HANDLERS = {
    "prompt": prompt,
    "crypto": crypto,
    "setpw": set_password,
    "sso": sso,
    "ping": ping,
    "md5": md5,
}

register("login", LOGIN_HANDLERS, server_vars=DEFAULT_SERVER_VARS,
         description="login dialogue: user-prompt, user-crypto, user-setpw, user-sso, user-ping, user-md5, "
                     "checked against hashlib (see testserver/login.py)")
