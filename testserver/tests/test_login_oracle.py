"""The login scenario's oracle must tell a right answer from a wrong one: a client that answers a
password prompt or a challenge with anything but the expected digest gets a verdict naming the
difference. The expected values here are MD5's published test vectors, not the oracle's own code."""

import hashlib

from testserver import scenarios
from testserver.tests.miniclient import MiniClient

# MD5("abc") from the algorithm's published test suite.
MD5_ABC = "900150983CD24FB0D6963F7D28E17F72"


def _serve(scripted_server, level):
    sc = scenarios.get("login")
    return scripted_server(sc.handlers, server_vars=(("server2", str(level)),), default=sc.default)


def _verdict(c):
    msg = c.expect("client-OutputInfo")
    c.expect("release")
    return msg.get("data")


def _prompt(c, answer, *pairs):
    c.send("user-prompt", *pairs)
    req = c.expect("client-Prompt")
    c.send(req.get("confirm"), ("data", answer), ("peerSeq", req.get("peerSeq")))
    return _verdict(c)


def test_prompt_oracle_accepts_the_digest_and_names_anything_else(scripted_server):
    server = _serve(scripted_server, 60)
    c = MiniClient(server.port)
    c.send_protocol()
    c.expect("protocol")
    question = (("c-data", "Password:"), ("x-answer", "abc"))
    assert _prompt(c, MD5_ABC, *question) == "oracle ok"
    wrong = _prompt(c, "abc", *question)
    assert wrong.startswith("oracle: data is b'abc'") and MD5_ABC in wrong
    # Not a password prompt: the answer goes as typed.
    assert _prompt(c, "abc", ("c-data", "Name:"), ("x-answer", "abc")) == "oracle ok"
    c.send("release2")
    assert c.wait_eof()


def test_crypto_oracle_checks_token_token2_and_daddr(scripted_server):
    server = _serve(scripted_server, 28)
    c = MiniClient(server.port)
    c.send_protocol()
    c.expect("protocol")
    daddr = "127.0.0.1:%d" % server.port
    # The stored password is already a digest: token = MD5(token + digest).
    want = hashlib.md5(b"T" + MD5_ABC.encode()).hexdigest().upper()
    for reply, ok in (((("daddr", daddr), ("token", want)), True),
                      ((("daddr", daddr), ("token", want), ("token2", want)), False),
                      ((("token", want),), False)):
        c.send("user-crypto", ("c-token", "T"), ("x-password", MD5_ABC))
        req = c.expect("client-Crypto")
        c.send(req.get("confirm"), *reply)
        verdict = _verdict(c)
        assert (verdict == "oracle ok") == ok, verdict
    c.send("release2")
    assert c.wait_eof()


def test_hex_written_variables_arrive_decoded(scripted_server):
    server = _serve(scripted_server, 60)
    c = MiniClient(server.port)
    c.send_protocol()
    c.expect("protocol")
    c.send("user-prompt", ("c-data.hex", b"Password:".hex()), ("c-noecho", ""),
           ("x-answer.hex", b"abc".hex()))
    req = c.expect("client-Prompt")
    assert req.get("data") == "Password:" and req.get("data.hex") is None
    c.send(req.get("confirm"), ("data", MD5_ABC), ("peerSeq", req.get("peerSeq")))
    assert _verdict(c) == "oracle ok"
    c.send("user-setpw", ("c-data.hex", b"\x00TICKET".hex()), ("c-data2", "login"))
    req = c.expect("client-SetPassword")
    assert req.getb("data") == b"\x00TICKET" and req.get("data2") == "login"
    c.expect("release")
    c.send("release2")
    assert c.wait_eof()
