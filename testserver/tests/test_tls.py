"""The server's TLS: certificates made with the openssl command line, a session carried over TLS both ways,
the version range honoured, and each handshake's outcome in the transcript."""

import socket
import ssl
import subprocess

import pytest

from testserver import TestServer
from testserver import tls
from testserver.tests.miniclient import MiniClient


def _client_context(cafile=None, min_version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if cafile:
        ctx.load_verify_locations(cafile)
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if min_version:
        ctx.minimum_version = min_version
    return ctx


def _connect(server, ctx):
    raw = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def _subject(cert):
    out = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-subject", "-enddate"],
                         capture_output=True, text=True, check=True).stdout
    return out


@pytest.mark.parametrize("kind,cn,expired", [
    ("self-signed", "localhost", False),
    ("ca-signed", "localhost", False),
    ("wrong-subject", "elsewhere.invalid", False),
    ("expired", "localhost", True),
])
def test_each_kind_has_its_subject_and_dates(tmp_path, kind, cn, expired):
    cert, key = tls.make_credentials(kind, str(tmp_path))
    text = _subject(cert)
    assert "CN = %s" % cn in text
    assert ("2020" in text) == expired
    assert oct(__import__("os").stat(key).st_mode & 0o777) == "0o600"
    # A second server of the same kind presents another key.
    cert2, _ = tls.make_credentials(kind, str(tmp_path))
    assert open(cert).read() != open(cert2).read()


def test_session_over_tls_and_the_handshake_recorded(tmp_path):
    cert, key = tls.make_credentials("ca-signed", str(tmp_path))
    ctx = tls.server_context(cert, key)
    got = []

    def mirror(cmd):
        got.append(cmd.get("data"))
        cmd.send("client-Mirror", data=cmd.get("data"))

    with TestServer({"mirror": mirror}, tls=ctx) as server:
        client = MiniClient(sock=_connect(server, _client_context(str(tmp_path / "ca.pem"))))
        client.send_protocol()
        assert client.recv().func == "protocol"
        payload = "x" * 300000
        client.send("user-mirror", data=payload)
        reply = client.recv()
        assert reply.func == "client-Mirror" and reply.get("data") == payload
        assert client.recv().func == "release"
        client.send("release2")
        client.sock.close()
        server.wait_ended(1)
    assert got == [payload]
    transcript = server.transcript()
    assert "tls handshake ok TLSv1.3" in transcript
    assert "C> user-mirror" in transcript


def test_a_version_outside_the_range_fails_and_is_recorded(tmp_path):
    cert, key = tls.make_credentials("self-signed", str(tmp_path))
    ctx = tls.server_context(cert, key, max_version="1.2")
    with TestServer({}, tls=ctx) as server:
        with pytest.raises((ssl.SSLError, OSError)):
            _connect(server, _client_context(min_version=ssl.TLSVersion.TLSv1_3))
        ok = _connect(server, _client_context())
        assert ok.version() == "TLSv1.2"
        ok.close()
        server.wait_sessions(1)
    transcript = server.transcript()
    assert "tls handshake failed" in transcript
    assert "tls handshake ok TLSv1.2" in transcript
