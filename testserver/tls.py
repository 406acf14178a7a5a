"""TLS for the test server: certificates and keys made at run time with the `openssl` command line (no
key is ever kept in the repository), the server's context with a chosen version range and cipher list,
and the bridge that carries one accepted TLS connection to a session over a plain socket pair."""

import os
import select
import socket
import ssl
import subprocess
import threading

# What make_credentials can produce.
KINDS = ("self-signed", "ca-signed", "wrong-subject", "expired")

_SUBJECT_ALT = "subjectAltName=IP:127.0.0.1,DNS:localhost"
_counter = [0]
_counter_lock = threading.Lock()


def _openssl(*args, cwd=None):
    subprocess.run(("openssl",) + args, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def _new_key_args(key):
    return ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key)


def make_ca(directory):
    """The test CA of the directory (ca.pem, ca.key), made on first use; returns the certificate path."""
    cert = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "ca.key")
    if not os.path.exists(cert):
        _openssl("req", "-x509", *_new_key_args(key), "-out", cert, "-subj", "/O=Test/CN=Test CA",
                 "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        os.chmod(key, 0o600)
    return cert


def _sign_with_ca(directory, csr, out, cn, start=None, end=None):
    """Signs csr with the directory's CA through `openssl ca`, which alone takes explicit dates."""
    make_ca(directory)
    work = os.path.join(directory, "ca-work")
    os.makedirs(work, exist_ok=True)
    index = os.path.join(work, "index.txt")
    if not os.path.exists(index):
        open(index, "w").close()
        with open(os.path.join(work, "serial"), "w") as f:
            f.write("1000\n")
    config = os.path.join(work, "ca.cnf")
    with open(config, "w") as f:
        f.write("[ca]\ndefault_ca=test\n[test]\ndatabase=%s\nnew_certs_dir=%s\nserial=%s\n"
                "default_md=sha256\npolicy=any\nunique_subject=no\ndefault_days=2\n"
                "x509_extensions=ext\n[any]\ncommonName=supplied\norganizationName=optional\n"
                "[ext]\nbasicConstraints=CA:FALSE\n%s\n"
                % (index, work, os.path.join(work, "serial"),
                   _SUBJECT_ALT if cn == "localhost" else "subjectAltName=DNS:%s" % cn))
    args = ["ca", "-batch", "-notext", "-config", config, "-cert", os.path.join(directory, "ca.pem"),
            "-keyfile", os.path.join(directory, "ca.key"), "-in", csr, "-out", out]
    if start:
        args += ["-startdate", start, "-enddate", end]
    _openssl(*args)


def make_credentials(kind, directory, name=None):
    """A fresh key and a certificate of the kind in directory, as NAME.pem and NAME.key (a unique name
    when none is given); returns (certificate, key) paths.

    Every call makes a new key, so two servers made of the same kind present different keys."""
    if kind not in KINDS:
        raise ValueError("unknown certificate kind %r (one of %s)" % (kind, ", ".join(KINDS)))
    with _counter_lock:
        _counter[0] += 1
        n = _counter[0]
    base = os.path.join(directory, name or "server-%s-%d-%d" % (kind, os.getpid(), n))
    for suffix in (".key", ".pem", ".csr"):
        if os.path.exists(base + suffix):
            os.unlink(base + suffix)
    key, cert, csr = base + ".key", base + ".pem", base + ".csr"
    if kind == "self-signed":
        _openssl("req", "-x509", *_new_key_args(key), "-out", cert, "-subj", "/O=Test/CN=localhost",
                 "-days", "2", "-addext", _SUBJECT_ALT)
    else:
        cn = "elsewhere.invalid" if kind == "wrong-subject" else "localhost"
        _openssl("req", "-new", *_new_key_args(key), "-out", csr, "-subj", "/O=Test/CN=%s" % cn)
        if kind == "expired":
            _sign_with_ca(directory, csr, cert, cn, "20200101000000Z", "20200102000000Z")
        else:
            _sign_with_ca(directory, csr, cert, cn)
    os.chmod(key, 0o600)
    return cert, key


_VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def server_context(cert, key, min_version=None, max_version=None, ciphers=None):
    """The server's context: the credentials, an optional version range ("1.2", "1.3") and cipher list
    (TLS 1.2 and below)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if min_version:
        ctx.minimum_version = _VERSIONS[min_version]
    if max_version:
        ctx.maximum_version = _VERSIONS[max_version]
    if ciphers:
        ctx.set_ciphers(ciphers)
    return ctx


class TlsBridge:
    """Runs the handshake on an accepted socket and then carries bytes between the TLS connection and a
    plain socket pair on one thread, so the session reads and writes plain bytes. The outcome of the
    handshake and how the client closed are recorded as events."""

    CHUNK = 16384
    LIMIT = 1 << 20

    def __init__(self, sock, context, recorder, conn_id, timeout):
        self.recorder = recorder
        self.conn_id = conn_id
        self.timeout = timeout
        self.raw = sock
        self.context = context
        self.tls = None
        self.session_side = None
        self._bridge_side = None
        self._thread = None

    def handshake(self):
        """True with the session's socket in `session_side`, or False (recorded, socket closed)."""
        self.raw.settimeout(self.timeout)
        try:
            self.tls = self.context.wrap_socket(self.raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.recorder.event(self.conn_id, "tls handshake failed: %s" % (e,))
            self.raw.close()
            return False
        self.recorder.event(self.conn_id, "tls handshake ok %s %s" % (self.tls.version(),
                                                                    self.tls.cipher()[0]))
        self.session_side, self._bridge_side = socket.socketpair()
        self._thread = threading.Thread(target=self._pump, name="testserver-tls", daemon=True)
        self._thread.start()
        return True

    def _pump(self):
        tls, plain = self.tls, self._bridge_side
        tls.setblocking(False)
        plain.setblocking(False)
        to_tls, to_plain = bytearray(), bytearray()
        tls_open = plain_open = True
        notify_sent = plain_shut = False
        try:
            while tls_open or to_plain or (plain_open and not notify_sent):
                if not plain_open and not to_tls and not notify_sent:
                    # The session ended its side: end ours with a close notification.
                    notify_sent = True
                    try:
                        tls.unwrap()
                    except (ssl.SSLError, OSError, ValueError):
                        pass
                    self.recorder.event(self.conn_id, "tls close notification sent")
                    if not tls_open:
                        break
                    continue
                want_r, want_w = [], []
                if tls_open and len(to_plain) < self.LIMIT:
                    want_r.append(tls)
                if plain_open and len(to_tls) < self.LIMIT:
                    want_r.append(plain)
                if to_tls and not notify_sent:
                    want_w.append(tls)
                if to_plain:
                    want_w.append(plain)
                if tls in want_r and tls.pending():
                    readable, writable = [tls], []
                else:
                    readable, writable, _ = select.select(want_r, want_w, [], self.timeout)
                    if not readable and not writable:
                        self.recorder.event(self.conn_id, "tls bridge idle for %.0f s, closing"
                                            % self.timeout)
                        break
                if tls in readable:
                    try:
                        data = tls.recv(self.CHUNK)
                        if data:
                            to_plain += data
                        else:
                            tls_open = False
                            self.recorder.event(self.conn_id, "tls client closed with close notification")
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                        pass
                    except (ssl.SSLError, OSError) as e:
                        tls_open = False
                        self.recorder.event(self.conn_id, "tls client closed without close "
                                            "notification (%s)" % (e.__class__.__name__,))
                if plain in readable:
                    data = plain.recv(self.CHUNK)
                    if data:
                        to_tls += data
                    else:
                        plain_open = False
                if tls in writable and to_tls:
                    try:
                        n = tls.send(bytes(to_tls[:self.CHUNK]))
                        del to_tls[:n]
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                        pass
                    except (ssl.SSLError, OSError):
                        to_tls.clear()
                        tls_open = False
                if plain in writable and to_plain:
                    try:
                        n = plain.send(to_plain)
                        del to_plain[:n]
                    except BlockingIOError:
                        pass
                    except OSError:
                        to_plain.clear()
                if not tls_open and not to_plain and plain_open and not plain_shut:
                    plain_shut = True
                    try:
                        plain.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
        finally:
            for s in (tls, plain):
                try:
                    s.close()
                except OSError:
                    pass
