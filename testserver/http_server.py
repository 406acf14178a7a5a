"""A loopback HTTP and HTTPS server for the tests of the Lua HTTP module. Run as
`python3 -m testserver.http_server --dir DIR`: it makes a CA-signed certificate in DIR, listens on
three ephemeral ports of 127.0.0.1 (HTTP, HTTPS, and HTTPS that requires a client certificate signed
by the same CA) and prints one line before it serves:
"HTTP_PORT HTTPS_PORT CA_FILE CLIENT_TLS_PORT CLIENT_CERT CLIENT_KEY". It ends on SIGTERM or after
--max-seconds.

Paths (any method, on every port alike):
  /redirect              302 to /echo?from=redirect
  /slow?seconds=N        waits N seconds (default 5), then answers as /echo
  /bytes?n=N             N bytes of "x" as text/plain
  /auth?user=U&pass=P    401 with a Basic challenge unless the request has those credentials
  /setcookie?NAME=VALUE  sets each cookie of the query (path /), then answers as /echo
  anything else          200 with a JSON echo: {"method", "path", "headers" (lower-case names),
                         "body", "client" (the client certificate's common name or null), and for a
                         multipart/form-data body "parts": [{"name", "filename", "type", "data"}]}
                         (bodies read as Latin-1, so every byte comes back as one character)
A chunked request body is decoded before it is echoed."""

import argparse
import base64
import email.parser
import email.policy
import json
import os
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from testserver import tls


class EchoHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def __getattr__(self, name):
        # Every method, custom ones included, is routed the same way.
        if name.startswith("do_"):
            return self._route
        raise AttributeError(name)

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _answer(self, status, body, content_type="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _route(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        body = self._read_body()
        if url.path == "/redirect":
            self._answer(302, b"", "text/plain", [("Location", "/echo?from=redirect")])
            return
        if url.path == "/bytes":
            self._answer(200, b"x" * int(query.get("n", ["0"])[0]), "text/plain")
            return
        if url.path == "/slow":
            time.sleep(float(query.get("seconds", ["5"])[0]))
        extra = []
        if url.path == "/auth":
            want = "Basic " + base64.b64encode(("%s:%s" % (query.get("user", [""])[0],
                                                          query.get("pass", [""])[0])).encode()).decode()
            if self.headers.get("Authorization") != want:
                self._answer(401, b"", "text/plain", [("WWW-Authenticate", 'Basic realm="test"')])
                return
        if url.path == "/setcookie":
            extra = [("Set-Cookie", "%s=%s; Path=/" % (k, v[0])) for k, v in sorted(query.items())]
        echo = {
            "method": self.command,
            "path": self.path,
            "headers": {name.lower(): value for name, value in self.headers.items()},
            "body": body.decode("latin-1"),
            "client": self._client_name(),
        }
        if self.headers.get("Content-Type", "").startswith("multipart/form-data"):
            echo["parts"] = self._parts(body)
        self._answer(200, json.dumps(echo, sort_keys=True).encode(), extra=extra)

    def _client_name(self):
        getpeercert = getattr(self.connection, "getpeercert", None)
        cert = getpeercert() if getpeercert else None
        for rdn in (cert or {}).get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    return value
        return None

    def _parts(self, body):
        head = "Content-Type: %s\r\n\r\n" % self.headers["Content-Type"]
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head.encode() + body)
        parts = []
        for part in message.iter_parts():
            data = part.get_payload(decode=True) or b""
            parts.append({"name": part.get_param("name", header="content-disposition"),
                          "filename": part.get_filename(),
                          "type": part.get_content_type() if part.get("Content-Type") else None,
                          "data": data.decode("latin-1")})
        return parts


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True
    # Many transfers at once (a multi handle's) must not find the listen queue full.
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that gave up (a time-out, a refused certificate) is what the tests ask for.
        pass


def serve(directory, max_seconds):
    cert, key = tls.make_credentials("ca-signed", directory, name="http-server")
    ca = tls.make_ca(directory)
    client_cert, client_key = tls.make_credentials("ca-signed", directory, name="http-client")
    plain = QuietServer(("127.0.0.1", 0), EchoHandler)
    secure = QuietServer(("127.0.0.1", 0), EchoHandler)
    mutual = QuietServer(("127.0.0.1", 0), EchoHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    mutual_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    mutual_context.load_cert_chain(cert, key)
    mutual_context.verify_mode = ssl.CERT_REQUIRED
    mutual_context.load_verify_locations(ca)
    # The handshake happens in the handler's thread, so a client refusing the certificate never
    # stalls the listener.
    secure.socket = context.wrap_socket(secure.socket, server_side=True,
                                        do_handshake_on_connect=False)
    mutual.socket = mutual_context.wrap_socket(mutual.socket, server_side=True,
                                               do_handshake_on_connect=False)
    for server in (plain, secure, mutual):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("%d %d %s %d %s %s" % (plain.server_address[1], secure.server_address[1], ca,
                                 mutual.server_address[1], client_cert, client_key), flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait(max_seconds)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m testserver.http_server")
    parser.add_argument("--dir", required=True, help="where the certificates are made")
    parser.add_argument("--max-seconds", type=float, default=300.0)
    args = parser.parse_args(argv)
    os.makedirs(args.dir, exist_ok=True)
    serve(args.dir, args.max_seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
