// The TLS transport: construction and socket set-up, the handshake with its own wait loop and
// time-out, the non-blocking duplex step over SSL_read/SSL_write, and the TLS close. They stay in
// one file because each step drives the same SSL object's want-read/want-write states and error
// mapping.
#include "net/tls/netssltransport.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

#include "net/netutils.h"
#include "net/tls/netsslcredentials.h"
#include "net/tls/netsslsocketbio.h"
#include "platform/wsaerror.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgnet.h"
#include "support/messages/msgssl.h"
#include "support/oserror.h"
#include "support/ticktimer.h"
#include "support/tunables.h"

namespace {

// While a bulk send finds nothing to read, the first pass of a step tries the read only every
// kReadRetry-th step.
constexpr int kReadRetry = 16;

// Takes a code already mapped by ErrnoToWsa, not a raw errno. A soft failure means the call may be
// repeated on the same connection; other codes end the handshake or the step.
bool IsSoftFailure(int code) {
  return code == platform::WSAEWOULDBLOCK || code == platform::WSATRY_AGAIN ||
         code == platform::WSAEINTR;
}

// Expects the mapped code too, so callers pass the result of ErrnoToWsa and keep the raw errno for
// the error object.
StrBuf SocketErrorText(int code) {
  StrBuf text;
  FormatOsError(&text, code);
  return text;
}

// The table is indexed by the value of SSL_get_error, so its order must follow OpenSSL's
// SSL_ERROR_ constants: 2 is SSL_ERROR_WANT_READ and gives " (Want_Read)", 6 is
// SSL_ERROR_ZERO_RETURN. A new entry also needs the bound of 12 raised.
const char* ErrorKindName(int k) {
  static const char* const kNames[] = {" (None)",
                                       " (SSL_Protocol)",
                                       " (Want_Read)",
                                       " (Want_Write)",
                                       " (Want_X509_Lookup)",
                                       " (Syscall)",
                                       " (Zero_Return)",
                                       " (Want_Connect)",
                                       " (Want_Accept)",
                                       " (Want_Async)",
                                       " (Want_Async_Job)",
                                       " (Want_Client_Hello_CB",
                                       " (Want_Retry_Verify"};
  return k >= 0 && k <= 12 ? kNames[k] : "(unknown)";
}

}  // namespace

// --- Life

NetSslTransport::NetSslTransport(int socket, bool accepted) : NetTcpTransport(socket, accepted) {
  // With no credentials from the caller the transport makes its own object and owns it. On the
  // connecting side DoHandshake fills it with the peer's certificate.
  InitTls(new NetSslCredentials(false), true);
}

NetSslTransport::NetSslTransport(int socket, bool accepted, NetSslCredentials* credentials)
    : NetTcpTransport(socket, accepted) {
  if (!credentials) {
    DebugOut::Printf("NetSslTransport ctor: NULL credentials given\n");
    InitTls(new NetSslCredentials(false), true);
  } else {
    // Credentials passed in are borrowed: the destructor calls Release on them but does not delete
    // them, so they must outlive this transport.
    InitTls(credentials, false);
  }
}

// Runs from the constructors' bodies, after the TCP base is complete. A virtual call made while
// the base is under construction reaches the base's version, so the TLS set-up has to be started
// again from here.
void NetSslTransport::InitTls(NetSslCredentials* credentials, bool owns) {
  waitInReceive_ = false;
  credentials_ = credentials;
  ownsCredentials_ = owns;
  // The TCP construction applied the plain options; now the TLS ones.
  SetupSocket();
}

NetSslTransport::~NetSslTransport() {
  // Close comes first because its close notification needs both the SSL object and the open
  // socket. It returns early when the socket is already closed, which is why ssl_ is tested and
  // freed again below.
  Close();
  if (credentials_) credentials_->Release(true, true);
  if (ownsCredentials_) delete credentials_;
  credentials_ = nullptr;
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
}

void NetSslTransport::SetupSocket() {
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("%s NetSslTransport::SetupSocket(fd=%d, reload=%d)\n", Mark(), socket_,
                     reload_);
  NetTcpTransport::SetupSocket();
}

void NetSslTransport::MoreSetupSocket() {
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("%s NetSslTransport::MoreSetupSocket(fd=%d, reload=%d)\n", Mark(), socket_,
                     reload_);
  NetTcpTransport::MoreSetupSocket();
  encryptionText_.Set("encrypted");
  cipherList_ = TunableTable::GetString(kTuneSslCipherList);
  // The client's own cipher setting replaces the shared one only when it has a raw value, and only
  // on a connecting transport; an accepted one keeps the shared list. The cipher list governs TLS
  // 1.2 and older, the cipher suites TLS 1.3, so the two are chosen separately.
  if (!IsAccepted() && TunableTable::RawValue(kTuneSslClientCipherList))
    cipherList_ = TunableTable::GetString(kTuneSslClientCipherList);
  cipherSuites_ = TunableTable::GetString(kTuneSslCipherSuites);
  if (!IsAccepted() && TunableTable::RawValue(kTuneSslClientCipherSuites))
    cipherSuites_ = TunableTable::GetString(kTuneSslClientCipherSuites);
  SetNagle(TunableTable::Value(kTuneNetNagle));
}

void NetSslTransport::SetNagle(int mode) {
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("%s NetSslTransport::SetNagle(fd=%d, reload=%d, enable=%d)\n", Mark(), socket_,
                     reload_, mode);
  // Mode 2 is applied as 0, the same mapping as in NetSslEndPoint::SetNagle. The trace above shows
  // the mode as it was given, so it can print 2 where the socket gets 0.
  NetUtils::SetNagle(socket_, mode == 2 ? 0 : mode);
}

void NetSslTransport::PeerFingerprint(StrBuf* out) {
  out->Clear();
  // On the accepting side credentials_ describes this server, not the peer, so the result stays
  // empty there. On the connecting side it holds the peer's certificate once DoHandshake has
  // stored it.
  if (!IsAccepted() && credentials_ && !credentials_->GetFingerprint().Empty())
    out->Set(credentials_->GetFingerprint());
}

// Empty before the handshake creates the SSL object and again after Close has freed it.
StrBuf NetSslTransport::ProtocolText() const { return StrBuf(ssl_ ? SSL_get_version(ssl_) : ""); }

StrBuf NetSslTransport::CipherText() const { return StrBuf(ssl_ ? SSL_get_cipher_name(ssl_) : ""); }

// Both paths empty OpenSSL's error queue. SSL_get_error looks at that queue, so an entry left
// behind by a set-up call would be blamed on a later read or write. A call that returned success
// but left an entry is traced as failed.
void NetSslTransport::Trace(int level, const char* label, bool ok) {
  if (!DebugOn(kDebugSsl, level)) {
    ERR_clear_error();
    return;
  }
  unsigned long code = ERR_peek_error();
  if (ok && code == 0) {
    DebugOut::Printf("%s: Successfully called\n", label);
  } else {
    DebugOut::Printf("%s Failed: %s\n", label, tls::internal::LibraryErrorText(code).Text());
  }
  ERR_clear_error();
}

// --- Accepting side: a plain client

int NetSslTransport::CheckAcceptHandshake(Error* e) {
  // The result of the peek is handed back unchanged: 0 is a time-out, which sets no error here,
  // and 2 is a client that does not speak TLS. In that last case peerNotTls_ makes SendOrReceive
  // use the plain TCP step from then on, so the client can still be answered in a form it reads.
  int r = CheckForHandshake(socket_);
  if (r == 0) {
    if (DebugOn(kDebugSsl, 1))
      DebugOut::Printf("%s Handshake peek from %s timed out.\n\n", Mark(),
                       PeerAddressText(kAddrWithPort)->Text());
  } else if (r == 2) {
    if (DebugOn(kDebugSsl, 1))
      DebugOut::Printf("%s Handshake peek appears not to be for SSL.\n", Mark());
    e->Set(MsgSsl::ClientNotSsl);
    peerNotTls_ = true;
  }
  return r;
}

// --- The handshake

void NetSslTransport::DoHandshake(Error* e) {
  // A non-null ssl_ stands for a finished handshake, because every failure below goes through
  // HandshakeFailed, which sets it back to null. Repeated calls therefore cost nothing, and a call
  // after a failure starts afresh.
  if (ssl_) return;
  const bool server = IsAccepted();
  ERR_clear_error();
  if (server) {
    SSL_CTX* ctx = ServerContext();
    // The context is shared by server transports and may be absent at this point. It is built and
    // asked for once more; if it is still missing, ssl_ stays null and the common check below
    // reports the failure.
    if (!ctx) {
      if (DebugOn(kDebugSsl, 3))
        DebugOut::Printf("NetSslTransport::DoHandshake(): Re-creating server SSL context\n");
      SslServerInit(e);
      ctx = ServerContext();
    }
    ssl_ = ctx ? SSL_new(ctx) : nullptr;
    if (ssl_) {
      const char* list;
      // A configured list wins over everything. Otherwise a non-zero secondary suite setting
      // selects the CAMELLIA suite alone, and after that the minimum version decides: 12 leaves
      // only the GCM suite, while 10 or 11 adds AES256-SHA, because GCM suites do not exist before
      // TLS 1.2.
      if (!cipherList_.Empty()) {
        list = cipherList_.Text();
      } else if (TunableTable::Value(kTuneSslSecondarySuite) != 0) {
        list = "CAMELLIA256-SHA";
      } else if (TunableTable::Value(kTuneSslTlsVersionMin) > 11) {
        list = "ECDHE-RSA-AES128-GCM-SHA256";
      } else {
        list = "ECDHE-RSA-AES128-GCM-SHA256:AES256-SHA";
      }
      Trace(3, "NetSslTransport::DoHandshake SSL_set_cipher_list", SSL_set_cipher_list(ssl_, list));
      // With zero tickets a TLS 1.3 server sends no session tickets after the handshake. The count
      // has to be set before the handshake runs.
      SSL_set_num_tickets(ssl_, 0);
      if (!cipherSuites_.Empty())
        Trace(3, "NetSslTransport::DoHandshake SSL_set_ciphersuites custom",
              SSL_set_ciphersuites(ssl_, cipherSuites_.Text()));
    }
  } else {
    SSL_CTX* ctx = ClientContext();
    ssl_ = ctx ? SSL_new(ctx) : nullptr;
    if (ssl_) {
      // The client's default names each suite of the server defaults above, the CAMELLIA one
      // included, so a client without settings can meet a server running on any of those three
      // lists.
      const char* list = !cipherList_.Empty()
                             ? cipherList_.Text()
                             : "ECDHE-RSA-AES128-GCM-SHA256:HIGH:AES256-SHA:CAMELLIA256-SHA";
      Trace(3, "NetSslTransport::DoHandshake SSL_set_cipher_list", SSL_set_cipher_list(ssl_, list));
      if (!cipherSuites_.Empty())
        Trace(3, "NetSslTransport::DoHandshake SSL_set_ciphersuites",
              SSL_set_ciphersuites(ssl_, cipherSuites_.Text()));
      StrBuf host(address_.Host());
      // The server name extension needs some name, so an address without a host part sends
      // "localhost". A failure to set it is traced and the handshake goes on.
      if (host.Empty()) host.Set("localhost");
      bool ok = SSL_set_tlsext_host_name(ssl_, host.Text()) == 1;
      if (DebugOn(kDebugSsl, 3))
        DebugOut::Printf("NetSslTransport::DoHandshake SSL_set_tlsext_host_name: \"%s\"%s\n",
                         host.Text(), ok ? "" : " failed");
      ERR_clear_error();
    }
  }
  // Catches both a missing context and a failed SSL_new, for either side. The library's text is
  // taken from the error queue before anything else can empty it.
  if (!ssl_) {
    e->SetSocketError("NetSslTransport::DoHandshake SSL_new",
                      tls::internal::TakeLibraryError().Text(), 0);
    return HandshakeFailed(e);
  }
  if (DebugOn(kDebugSsl, 2)) {
    DebugOut::Printf("List of Cipher Suites supported:\n");
    const char* c;
    for (int i = 0; (c = SSL_get_cipher_list(ssl_, i)) != nullptr; ++i)
      DebugOut::Printf("  Priority %d: %s\n", i + 1, c);
  }
  bio_ = tls::internal::NewSocketBio(socket_);
  if (!bio_) {
    e->SetSocketError("NetSslTransport::DoHandshake BIO_new_socket",
                      tls::internal::TakeLibraryError().Text(), 0);
    return HandshakeFailed(e);
  }
  // From here the SSL object owns the BIO, and passing it for both directions hands over a single
  // reference. bio_ is only a borrowed pointer, so it must be cleared wherever ssl_ is freed and
  // must not be freed by itself.
  SSL_set_bio(ssl_, bio_, bio_);
  bool done;
  // A blocking handshake needs two switches: the socket in blocking mode, and kAll in the BIO,
  // which otherwise passes MSG_DONTWAIT with each transfer. Both are undone before the result is
  // looked at, so a failed handshake leaves the same state as a good one. timeout_ may still be
  // negative here, since SslHandshake resolves it later, and then counts as 0.
  if (TunableTable::Value(kTuneSslHandshakeBlocking) != 0) {
    SetSockBlocking(socket_, true);
    // A read that blocks returns after a poll period when a break callback is set, so the wait
    // that follows it asks the callback.
    if (keepAlive_.IsSet()) PrepareReceiveWait(QuestionPeriod(timeout_ < 0 ? 0 : timeout_));
    tls::internal::SetWaits(bio_, tls::internal::Waits::kAll);
    done = SslHandshake(e);
    tls::internal::SetWaits(bio_, tls::internal::Waits::kNone);
    SetSockBlocking(socket_, false);
    // A later receive wait puts the socket back in blocking mode itself.
    socketBlocking_ = false;
  } else {
    done = SslHandshake(e);
  }
  if (!done) return HandshakeFailed(e);
  // The rest concerns the connecting side, which has to take in and check the server's
  // certificate.
  if (server) return;

  // SSL_get1_peer_certificate returns a reference of its own, released below. The chain from
  // SSL_get_peer_cert_chain is borrowed from the SSL object and must not be freed.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  SSL_CTX* ctx = ClientContext();
  credentials_->SetPeerCertificate(cert, chain, ctx ? SSL_CTX_get_cert_store(ctx) : nullptr, e);
  // The SSL object keeps the certificate alive for the credentials.
  X509_free(cert);
  // A certificate that SetPeerCertificate rejects drops the session even though TLS itself has
  // completed.
  if (e->Test()) {
    if (DebugOn(kDebugSsl, 2)) DebugOut::Printf("(a) connect: Credential error");
    return HandshakeFailed(e);
  }
  if (DebugOn(kDebugSsl, 1))
    DebugOut::Printf("NetSslTransport::DoHandshake %s certificate received\n",
                     credentials_->IsSelfSigned() ? "self-signed" : "chain");
  if (DebugOn(kDebugSsl, 2)) {
    X509* c = credentials_->GetCertificate();
    char subject[256];
    char issuer[256];
    if (!X509_NAME_oneline(X509_get_subject_name(c), subject, sizeof subject)) {
      e->SetSocketError("connect X509_get_subject_name", tls::internal::TakeLibraryError().Text(),
                        0);
      return HandshakeFailed(e);
    }
    if (!X509_NAME_oneline(X509_get_issuer_name(c), issuer, sizeof issuer)) {
      e->SetSocketError("connect X509_get_issuer_name", tls::internal::TakeLibraryError().Text(),
                        0);
      return HandshakeFailed(e);
    }
    DebugOut::Printf("Server certificate:\n\t subject: %s\n\t issuer: %s\n", subject, issuer);
  }
}

// The common exit of every failed handshake. The socket stays open for Close, but with ssl_ gone
// Close has no session left to send a close notification on.
void NetSslTransport::HandshakeFailed(Error* e) {
  // Close waits for the peer's end, except after a stop: a stopped wait ends without another.
  lastRead_ = !e->CheckIds(MsgNet::TcpRecvInterrupted);
  if (DebugOn(kDebugSsl, 1))
    DebugOut::Printf("%s NetSslTransport::DoHandshake In fail error code.\n", Mark());
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  bio_ = nullptr;
  if (DebugOn(kDebugSsl, 1))
    DebugOut::Printf("%s NetSslTransport::DoHandshake failed on %s side.\n", Mark(),
                     IsAccepted() ? "server" : "client");
  // SslHandshake has usually set a more exact message by now. The general one, with empty reason
  // and detail, is for failures that left e untouched.
  if (!e->Test()) {
    if (IsAccepted()) {
      e->Set(MsgSsl::AcceptFailed).AddArg(address_.Address()).AddArg(StrPtr());
    } else {
      e->Set(MsgSsl::ConnectFailed).AddArg(address_.Address()).AddArg(StrPtr()).AddArg(StrPtr());
    }
  }
}

// Calls SSL_accept or SSL_connect until it finishes, waiting between calls for the direction
// OpenSSL asked for. Returns false with a message in e on failure, time-out or a stop by the
// callback; the caller then frees the SSL object.
bool NetSslTransport::SslHandshake(Error* e) {
  const bool server = IsAccepted();
  const char* side = server ? "server" : "client";
  // The limit is the larger of the tunable, in seconds, and the transport's own time-out, in
  // milliseconds. With a tunable of 30, a timeout_ of 60000 gives 60000, one of 10000 gives 30000,
  // and 0 leaves 30000.
  int64_t limit = static_cast<int64_t>(TunableTable::Value(kTuneSslClientTimeout)) * 1000;
  // A negative timeout_ means not yet resolved. It is filled from the tunable and kept for later
  // steps. The product is made in 64 bits and capped: 3000000 seconds would be 3000000000 ms,
  // above INT_MAX, and becomes 2147483647.
  if (timeout_ < 0) {
    int64_t ms = static_cast<int64_t>(TunableTable::Value(kTuneNetMaxwait)) * 1000;
    timeout_ = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
  }
  const int t = timeout_;
  if (t != 0) limit = std::max<int64_t>(limit, t);
  // With a break callback each wait lasts its poll period, and the callback is asked as a receive
  // step asks it: after a wait that found nothing, and after any other wait once a period has
  // passed since the last question. A stop ends the handshake as it ends a receive.
  const int poll = QuestionPeriod(t);
  int64_t counter = 0;
  bool wantRead = false;
  bool wantWrite = false;
  const StrPtr written = address_.Address();
  // Taken now: once the peer has gone the system may no longer tell its address.
  const StrBuf peer(*PeerAddressText(kAddrWithPort));

  // The messages of a failure; reason and the library's text.
  auto failed = [&](const char* reason, const StrBuf& detail) {
    // Closes the report with the general message of the side; a more exact one, where there is
    // one, is set before this call. It returns false so that callers can return its result
    // directly.
    if (server) {
      e->Set(MsgSsl::AcceptFailed).AddTextArg(reason).AddArg(detail);
    } else {
      e->Set(MsgSsl::ConnectFailed).AddArg(written).AddTextArg(reason).AddArg(detail);
    }
    return false;
  };

  for (;;) {
    // Both must be clean before the call: SSL_get_error reads the error queue, and further down an
    // errno of 0 with an empty queue is taken to mean that the peer closed the connection.
    ERR_clear_error();
    errno = 0;
    int r = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
    int k = SSL_get_error(ssl_, r);
    // errno is saved here because the traces and address lookups that follow may change it.
    int sysCode = errno;
    unsigned long lib = ERR_peek_error();
    const bool finished = SSL_is_init_finished(ssl_);
    const int s = platform::ErrnoToWsa(sysCode);
    if (!finished && DebugOn(kDebugSsl, 1) && !IsSoftFailure(s))
      DebugOut::Printf(
          "%s (0) SslHandshake ret=%d, errno=%d (%s), state=%d (%s) [%s], finished=%s\n", Mark(), r,
          s, SocketErrorText(s).Text(), static_cast<int>(SSL_get_state(ssl_)),
          SSL_state_string(ssl_), SSL_state_string_long(ssl_), finished ? "true" : "false");
    if (finished != (r == 1)) DebugOut::Printf("(0a) SslHandshake: done=%d, ret=%d\n", finished, r);
    if (finished || r == 1) {
      if (DebugOn(kDebugSsl, 1))
        DebugOut::Printf("%s (1) NetSslTransport::SslHandshake protocol=%s\n", Mark(),
                         SSL_get_version(ssl_));
      ERR_clear_error();
      return true;
    }
    StrBuf libText = lib ? tls::internal::LibraryErrorText(lib) : StrBuf();
    ERR_clear_error();
    // After the switch a null reason means wait and call again; a non-null one, even an empty
    // string, ends the handshake. libText was copied above because the queue is already cleared by
    // now.
    const char* reason = nullptr;
    bool protocolFailure = false;
    switch (k) {
      case SSL_ERROR_NONE:
        return true;
      case SSL_ERROR_WANT_READ:
        wantRead = true;
        if (DebugOn(kDebugSsl, 3))
          DebugOut::Printf("%s (3a) NetSslTransport::SslHandshake WANT_READ ret=%d\n", Mark(), r);
        break;
      case SSL_ERROR_WANT_WRITE:
        wantWrite = true;
        if (DebugOn(kDebugSsl, 3))
          DebugOut::Printf("%s (3b) NetSslTransport::SslHandshake WANT_WRITE ret=%d\n", Mark(), r);
        break;
      case SSL_ERROR_WANT_CONNECT:
      case SSL_ERROR_WANT_ACCEPT:
        break;
      case SSL_ERROR_SYSCALL:
        if (r == -1 && IsSoftFailure(s)) {
          // The error code does not tell the direction here, so SSL_want is asked which one the
          // interrupted call needed. Any answer but reading or writing gives nothing to wait for
          // and ends the handshake.
          int want = SSL_want(ssl_);
          if (want == SSL_READING) {
            wantRead = true;
          } else if (want == SSL_WRITING) {
            wantWrite = true;
          } else {
            reason = "(syscall failed: not readable or writable)";
            if (DebugOn(kDebugSsl, 1))
              DebugOut::Printf("%s (4) NetSslTransport::SslHandshake SYSCALL %s ret=%d\n", Mark(),
                               reason, -1);
          }
        } else if (lib && (ERR_GET_REASON(lib) == SSL_R_NO_PROTOCOLS_AVAILABLE ||
                           ERR_GET_REASON(lib) == SSL_R_UNSUPPORTED_PROTOCOL)) {
          // A version mismatch puts the library's text into ProtocolError. libText is then cleared
          // so that the closing message gives the short reason without repeating it.
          e->Set(MsgSsl::ProtocolError).AddArg(written).AddArg(libText);
          reason = "(TLS protocol)";
          libText.Clear();
        } else if (lib == 0 && sysCode == 0) {
          // The peer closed the connection in the middle of the handshake.
          e->Set(MsgSsl::ReceivedEof).AddArg(peer);
          reason = "(connection closed)";
        } else {
          reason = "(syscall failed: no retry)";
          if (DebugOn(kDebugSsl, 1))
            DebugOut::Printf("%s (4a) NetSslTransport::SslHandshake %s %s ret=%d\n", Mark(),
                             libText.Text(), reason, r);
        }
        break;
      case SSL_ERROR_ZERO_RETURN:
        if (DebugOn(kDebugSsl, 1)) {
          DebugOut::Printf(server ? "%s (2a) SSL_accept returned SSL_ERROR_ZERO_RETURN\n"
                                  : "%s (2b) SSL_connect returned SSL_ERROR_ZERO_RETURN\n",
                           Mark());
          DebugOut::Printf("%s Handshake Failed: %s\n", Mark(), libText.Text());
        }
        e->Set(MsgSsl::ProtocolError).AddArg(written).AddArg(libText);
        e->Set(MsgSsl::ReceivedEof).AddArg(peer);
        reason = "(connection closed)";
        libText.Clear();
        break;
      case SSL_ERROR_SSL: {
        // OpenSSL can report a cut connection here as well as under SSL_ERROR_SYSCALL, so both
        // places lead to ReceivedEof.
        if (lib && ERR_GET_REASON(lib) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          // The peer closed the connection in the middle of the handshake.
          e->Set(MsgSsl::ProtocolError).AddArg(written).AddArg(libText);
          e->Set(MsgSsl::ReceivedEof).AddArg(peer);
          return failed("(connection closed)", StrBuf());
        }
        if (lib && (ERR_GET_REASON(lib) == SSL_R_NO_PROTOCOLS_AVAILABLE ||
                    ERR_GET_REASON(lib) == SSL_R_UNSUPPORTED_PROTOCOL)) {
          // A version outside the configured range on either side: say which settings to fix.
          e->Set(MsgSsl::ProtocolError).AddArg(written).AddArg(libText);
          return failed("(TLS protocol)", StrBuf());
        }
        StrBuf text;
        if (lib) {
          if (DebugOn(kDebugSsl, 1))
            DebugOut::Printf("%s (5) SSL Handshake Failed: %s\n", Mark(), libText.Text());
          // Gives the library's text followed by its numeric code in braces, such as "text {123}".
          // Without a queued error the argument stays empty.
          text << libText << " {";
          text.AppendUInt64(lib);
          text << "}";
        }
        e->Set(MsgSsl::ProtocolError).AddArg(written).AddArg(text);
        protocolFailure = true;
        reason = "(SSL protocol error)";
        break;
      }
      default:
        protocolFailure = true;
        reason = "";
        break;
    }
    // Builds the longer detail for protocol errors and unexpected results. A protocol error with
    // library code 123 gives " (SSL protocol error) [text {123}]"; another kind with no library
    // error gives the system's text in parentheses.
    if (protocolFailure) {
      StrBuf detail;
      if (k == SSL_ERROR_SSL) {
        detail.Set(" (SSL protocol error)");
      } else if (lib) {
        detail << "{" << ErrorKindName(k) << ": " << libText << ": ";
        detail.AppendUInt64(lib);
        detail << "}";
      } else {
        detail << " (" << SocketErrorText(sysCode ? s : 0) << ")";
      }
      if (lib) {
        detail << " [" << libText << " {";
        detail.AppendUInt64(lib);
        detail << "}]";
      }
      if (DebugOn(kDebugSsl, 1))
        DebugOut::Printf(
            "%s (6%c) NetSslTransport::SslHandshake failed on %s side: %d %s, errno=%d\n", Mark(),
            server ? 'a' : 'b', side, k, detail.Text(), s);
      return failed(reason, detail);
    }
    if (reason) {
      // The detail comes from the best source available: the library's text first, then the
      // system's error, which also goes into e as a socket error, and otherwise nothing but the
      // reason.
      if (lib) {
        if (DebugOn(kDebugSsl, 1))
          DebugOut::Printf(server ? "%s (8a) SslHandshake failed on server side: SSL_accept error "
                                    "%s: {%s}\n"
                                  : "%s (8b) SslHandshake failed on client side: SSL_connect "
                                    "error %s: <%s>\n",
                           Mark(), reason, libText.Text());
        return failed(reason, libText);
      }
      if (sysCode != 0) {
        e->SetSocketError(server ? "accept" : "connect", SocketErrorText(s).Text(), sysCode);
        return failed(reason, SocketErrorText(s));
      }
      return failed(reason, StrBuf());
    }

    // Wait for what OpenSSL asked for.
    auto start = std::chrono::steady_clock::now();
    bool readable = wantRead;
    bool writable = wantWrite;
    int ready = selector_->Wait(&readable, &writable, poll);
    if (ready < 0) {
      e->SetOsError("select", "socket", errno);
      return false;
    }
    wantRead = readable;
    wantWrite = writable;
    // Counts whole milliseconds spent in the wait, on a steady clock, so a change of the system
    // time cannot shorten or stretch the limit.
    counter += std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
    if (DebugOn(kDebugSsl, 1))
      DebugOut::Printf(
          "%s (7) NetSslTransport::SslHandshake select=%dms, tv=%dms, counter=%dms, "
          "timeout=%dms)\n",
          Mark(), ready, poll, static_cast<int>(counter), static_cast<int>(limit));
    if (keepAlive_.IsSet() && (ready == 0 || QuestionDue(t)) && !keepAlive_.Ask()) {
      if (DebugOn(kDebugSsl, 1))
        DebugOut::Printf("%s NetSslTransport::SslHandshake interrupted on %s side\n", Mark(), side);
      // HandshakeFailed looks for this very message to decide that Close should not wait for the
      // peer, so a stop must keep using it.
      e->Set(MsgNet::TcpRecvInterrupted);
      return false;
    }
    // Until the waits add up to more than 10 ms the call is repeated at once, with no limit check
    // and no sleep. Waits of 3 and 4 ms make 7 and loop directly; another of 5 ms makes 12 and
    // goes on to the checks below.
    if (counter <= 10) {
      if (DebugOn(kDebugSsl, 3))
        DebugOut::Printf(
            "%s (7c) NetSslTransport::SslHandshake WANT_READ with EAGAIN or EWOULDBLOCK\n", Mark());
      continue;
    }
    if (counter > limit) {
      if (DebugOn(kDebugSsl, 1))
        DebugOut::Printf(
            "%s (7a) NetSslTransport::SslHandshake failed on %s side: %d (timeout after %dms, "
            "timeout=%dms)\n",
            Mark(), side, k, static_cast<int>(counter), static_cast<int>(limit));
      e->Set(server ? MsgSsl::AcceptTimeout : MsgSsl::ConnectTimeout).AddArg(written);
      return false;
    }
    if (ready == 1) continue;
    // Nothing arrived within the poll period: a short sleep keeps a slow peer cheap.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The sleep is counted as well, so waits that round down to 0 ms still move the counter
    // towards the limit here.
    counter += 1;
  }
}

// --- The duplex step

int NetSslTransport::SendOrReceive(NetIoWindow& w, Error* sendError, Error* recvError) {
  // One step moves bytes in one direction and returns 1. A return of 0 means that nothing moved:
  // there was nothing to do, the stream ended, or one of the two errors is set. A peer found not
  // to speak TLS gets the plain TCP step instead.
  if (peerNotTls_) return NetTcpTransport::SendOrReceive(w, sendError, recvError);
  if (socket_ < 0) {
    if (DebugOn(kDebugSsl, 1))
      DebugOut::Printf(
          "%s NetSslTransport::SendOrReceive connection closed, returning w/o doing anything.\n",
          Mark());
    return 0;
  }
  if (timeout_ < 0) {
    int64_t ms = static_cast<int64_t>(TunableTable::Value(kTuneNetMaxwait)) * 1000;
    timeout_ = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
  }
  const int maxwait = timeout_;
  // The handshake runs inside the first step, whichever direction that step wants, and its failure
  // is put in sendError even when the caller only meant to receive.
  if (!ssl_) {
    DoHandshake(sendError);
    if (sendError->Test()) return 0;
  }
  // Started after the handshake, which has its own limit, so its time is not charged to this step.
  // A maxwait of 0 means no limit and leaves the timer unstarted.
  TickTimer timer;
  if (maxwait != 0) timer.Start();

  // Each name gives the stalled call first and the readiness it needs second: writeOnRead is an
  // SSL_write that needs input before it can go on. TLS may have to read in order to write and the
  // reverse, so the two directions cannot be tracked by one flag each. The flags last for this
  // step only.
  bool writeOnRead = false;
  bool readOnWrite = false;
  bool readOnRead = false;
  bool writeOnWrite = false;

  // The first pass goes without a poll: on a busy connection the socket is nearly always ready, and
  // a poll before every record costs a system call each time. A pass that moved nothing waits: in a
  // poll, or, when the step only receives, in the receive itself (the socket made blocking with a
  // receive time-out as the wait's limit), which saves the poll's wake-up. The time-out and the
  // break question follow every wait. A server that streams faster than we take its records never
  // makes a step wait: once a poll period has passed since the last question, one is asked before
  // the first pass too (never at every step, so the questions still count periods).
  if (QuestionDue(maxwait) && Interrupted(w.HasRoom() && !recvError->Test(), recvError)) return 0;
  for (bool first = true;; first = false) {
    // An error already set in one direction switches that direction off, while the other can still
    // make progress.
    const bool doRead = w.HasRoom() && !recvError->Test();
    const bool doWrite = w.HasOutput() && !sendError->Test();
    if (!doRead && !doWrite) return 0;
    // Input the library or the BIO already took from the socket is invisible to a poll; after a
    // read that asked for more, what they hold is part of a record and the rest needs the socket.
    const bool held = doRead && !readOnRead && HoldsInput();
    // A stalled call is polled for the direction it needs, not for its own: an SSL_write waiting
    // for input makes the socket polled for reading even when the window has no room to receive.
    bool readable = doRead || readOnRead || writeOnRead;
    bool writable = doWrite || writeOnWrite || readOnWrite;
    // -1 waits without limit. A break callback on a readable wait, or any time-out, cuts the wait
    // to the question period, so the callback and the clock are looked at in between.
    int waitMs = -1;
    if ((readable && keepAlive_.IsSet()) || maxwait != 0) waitMs = QuestionPeriod(maxwait);
    // The wait may move into SSL_read only when there is nothing to send, no stalled write and
    // nothing held. PrepareReceiveWait stands last because it changes the socket, which must not
    // happen when another condition already rules the wait out.
    const bool waitInRead =
        doRead && !writable && !writeOnRead && !held && PrepareReceiveWait(waitMs);
    if (waitInRead) {
      // The read below is the wait.
    } else if (first) {
      // Taken as ready. While a bulk send finds nothing to read, the read is tried only on every
      // kReadRetry-th step (and whenever a send would block).
      if (doRead && doWrite && !held && idleReads_ > 0 && idleReads_ < kReadRetry) {
        // A fruitless read sets idleReads_ to 1. The following steps raise it to 16 and skip the
        // read, fifteen in all; the next step finds 16, tries again, and starts over at 1 if there
        // is still nothing. A bulk send thus pays for one useless receive in sixteen steps.
        ++idleReads_;
        readable = false;
      }
    } else {
      int ready;
      if (held && !writable) {
        // Held input: nothing to ask the system.
        ready = 0;
        // readable describes the socket, which was not asked. The read below still runs, because
        // held is enough to start it.
        readable = false;
      } else {
        // With input held the poll must not sleep, since the read can proceed anyway; a wait of 0
        // only finds out whether the socket takes output.
        ready = selector_->Wait(&readable, &writable, held ? 0 : waitMs);
      }
      if (ready < 0) {
        recvError->SetOsError("select", "socket", errno);
        return 0;
      }
      if (MaxWaitExpired(timer, maxwait, doRead, sendError, recvError)) return 0;
      if (Interrupted(doRead, recvError)) return 0;
    }
    if (DebugOn(kDebugSsl, 5)) {
      StrBuf stamp;
      DebugOut::MakePrefix(&stamp);
      DebugOut::Printf(
          "State status:      time: %s\n\tsslPending         %d - is something in the SSL read "
          "buffer?\n\treadable           %d - is something in the OS read buffer?\n\twritable      "
          "     %d - is there available room OS write buffer?\n\tdoRead             %d - we have "
          "room in Z7rpc read buffer\n\tdoWrite            %d - we have stuff to write in Z7rpc "
          "write buffer\n\twrite_waiton_write %d - ssl write buffer not available, try again "
          "when net net write buffer ready\n\twrite_waiton_read  %d - ssl write buffer not "
          "available due to handshake, try again when net read buffer ready\n\tread_waiton_write "
          " %d - ssl read buffer not available due to handshake, try again when net write buffer "
          "ready\n\tread_waiton_read   %d - ssl read buffer not available, try again when net "
          "read buffer ready\n",
          stamp.Text(), held, readable, writable, doRead, doWrite, writeOnWrite, writeOnRead,
          readOnWrite, readOnRead);
    }

    // A read that waits for more input falls through to the write: pending output never waits
    // behind it (TLS 1.3 session tickets, for one, leave a read waiting).
    if (!writeOnRead && !writeOnWrite && doRead &&
        (held || readable || (writable && readOnWrite))) {
      // The stall is over once the call is repeated; the result below sets a flag again if need
      // be.
      readOnRead = readOnWrite = false;
      ERR_clear_error();
      errno = 0;
      // SSL_read takes an int, so a window with more than INT_MAX bytes of room is filled over
      // several steps.
      int room = static_cast<int>(std::min<int64_t>(w.recvLimit - w.recvEnd, INT_MAX));
      // Armed for this one call and disarmed right after it, whatever the result, so later
      // transfers return at once again. errno is saved between the two, before another call can
      // change it.
      if (waitInRead) tls::internal::SetWaits(bio_, tls::internal::Waits::kNextReceive);
      int n = SSL_read(ssl_, w.recvEnd, room);
      int sysCode = errno;
      if (waitInRead) tls::internal::SetWaits(bio_, tls::internal::Waits::kNone);
      int k = SSL_get_error(ssl_, n);
      if (n >= 0) AfterReceive();
      switch (k) {
        case SSL_ERROR_NONE:
          lastRead_ = true;
          if (n > 0) {
            if (DebugOn(kDebugSsl, 4))
              DebugOut::Printf("%s NetSslTransport::SendOrReceive recv %d bytes\n", Mark(), n);
            idleReads_ = 0;
            // The step ends with the first bytes received. Output still pending goes out in a
            // later step, and the count of idle reads restarts because the peer is sending.
            w.recvEnd += n;
            return 1;
          }
          break;
        case SSL_ERROR_WANT_READ:
          readOnRead = true;
          // Counts only a read tried on the first pass without any wait. A fruitless read after a
          // poll, or one that was itself the wait, says nothing about a bulk send and leaves the
          // count alone.
          if (first && !waitInRead && (idleReads_ == 0 || idleReads_ >= kReadRetry)) idleReads_ = 1;
          if (DebugOn(kDebugSsl, 1))
            DebugOut::Printf("%s SSL_read returned SSL_ERROR_WANT_READ\n", Mark());
          break;
        case SSL_ERROR_WANT_WRITE:
          readOnWrite = true;
          if (DebugOn(kDebugSsl, 1))
            DebugOut::Printf("%s SSL_read returned SSL_ERROR_WANT_WRITE\n", Mark());
          break;
        case SSL_ERROR_SYSCALL: {
          int s = platform::ErrnoToWsa(sysCode);
          // A soft failure leaves the switch, not the loop, so pending output still gets its turn
          // in this pass.
          if (sysCode != 0 && IsSoftFailure(s)) break;
          StrBuf lib = tls::internal::TakeLibraryError();
          if (!lib.Empty()) {
            if (DebugOn(kDebugSsl, 1))
              DebugOut::Printf("%s SSL_read encountered a syscall ERR: %s\n", Mark(), lib.Text());
            recvError->SetSocketError("read", lib.Text(), 0).Set(MsgSsl::RecvFailed);
            return 0;
          }
          if (n == 0 || sysCode == 0) {
            // The TCP stream ended without the peer's close notification: what arrived may be cut
            // short, so this is a failure, not an end of data.
            if (DebugOn(kDebugSsl, 1))
              DebugOut::Printf("%s SSL_read encountered an EOF.\n", Mark());
            recvError->SetSocketError("read", "SSL_read encountered an EOF.", 0)
                .Set(MsgSsl::RecvFailed);
            return 0;
          }
          if (DebugOn(kDebugSsl, 1))
            DebugOut::Printf("%s SSL_read encountered a system error: %s\n", Mark(),
                             SocketErrorText(s).Text());
          recvError->SetSocketError("read", SocketErrorText(s).Text(), sysCode)
              .Set(MsgSsl::RecvFailed);
          return 0;
        }
        case SSL_ERROR_ZERO_RETURN:
          if (DebugOn(kDebugSsl, 1))
            DebugOut::Printf("%s SSL_read returned SSL_ERROR_ZERO_RETURN\n", Mark());
          // The peer sent its close notification, which is the orderly end of the data: 0 with no
          // error. A stream that ends without it is reported as a failure above.
          return 0;
        case SSL_ERROR_SSL:
        default: {
          StrBuf lib = tls::internal::TakeLibraryError();
          if (k == SSL_ERROR_SSL)
            recvError->Set(MsgSsl::ProtocolError).AddArg(address_.Address()).AddArg(lib);
          // A zero result of an unlisted kind ends the step quietly when nothing waits to be sent.
          // With output pending, or for a protocol error, it counts as a failed receive.
          if (n != 0 || doWrite || k == SSL_ERROR_SSL) {
            if (DebugOn(kDebugSsl, 1))
              DebugOut::Printf("%s SSL_read returned unknown error: %d\n", Mark(), k);
            recvError->SetSocketError("read", "socket", sysCode).Set(MsgSsl::RecvFailed);
          } else if (DebugOn(kDebugSsl, 3)) {
            DebugOut::Printf("%s SSL_read attempted on closed connection.\n", Mark());
          }
          return 0;
        }
      }
    }
    // Runs when the socket takes output, or when a stalled write has got the input it asked for.
    // On the first pass writable is simply assumed, and a full socket shows up as WANT_WRITE.
    if (doWrite && (writable || (readable && writeOnRead))) {
      writeOnRead = writeOnWrite = false;
      ERR_clear_error();
      errno = 0;
      int len = static_cast<int>(std::min<int64_t>(w.sendEnd - w.sendStart, INT_MAX));
      int n = SSL_write(ssl_, w.sendStart, len);
      int k = SSL_get_error(ssl_, n);
      int sysCode = errno;
      switch (k) {
        case SSL_ERROR_NONE:
          lastRead_ = false;
          if (n > 0) {
            if (DebugOn(kDebugSsl, 4))
              DebugOut::Printf("%s NetSslTransport send %d bytes\n\n", Mark(), n);
            // OpenSSL may accept less than was offered, so the window moves by what it took and
            // the rest stays for the next step.
            w.sendStart += n;
            return 1;
          }
          // Inside this switch, continue starts the next pass of the loop, which polls because
          // first is then false. The checks at the end of the loop are not missed: they belong to
          // a read that was the wait, which is excluded while there is output.
          continue;
        case SSL_ERROR_WANT_READ:
          // While either write flag is set the read above is held back, so that the stalled
          // SSL_write is repeated first, as OpenSSL asks.
          writeOnRead = true;
          if (DebugOn(kDebugSsl, 1))
            DebugOut::Printf("%s SSL_write returned SSL_ERROR_WANT_READ\n", Mark());
          continue;
        case SSL_ERROR_WANT_WRITE:
          writeOnWrite = true;
          if (DebugOn(kDebugSsl, 1))
            DebugOut::Printf("%s SSL_write returned SSL_ERROR_WANT_WRITE\n", Mark());
          continue;
        case SSL_ERROR_SYSCALL: {
          int s = platform::ErrnoToWsa(sysCode);
          if (sysCode != 0 && IsSoftFailure(s)) continue;
          StrBuf lib = tls::internal::TakeLibraryError();
          if (!lib.Empty()) {
            sendError->SetSocketError("write", lib.Text(), 0).Set(MsgSsl::SendFailed);
            return 0;
          }
          // errno was zeroed before the call, so a 0 here means that the system reported no error
          // and the connection simply ended.
          if (sysCode == 0) {
            sendError->SetSocketError("write", "SSL_write encountered an EOF.", 0)
                .Set(MsgSsl::SendFailed);
          } else {
            sendError->SetSocketError("write", SocketErrorText(s).Text(), sysCode)
                .Set(MsgSsl::SendFailed);
          }
          return 0;
        }
        case SSL_ERROR_ZERO_RETURN:
          if (DebugOn(kDebugSsl, 1))
            DebugOut::Printf("%s SSL_write returned SSL_ERROR_ZERO_RETURN\n", Mark());
          return 0;
        case SSL_ERROR_SSL:
        default: {
          StrBuf lib = tls::internal::TakeLibraryError();
          if (k == SSL_ERROR_SSL)
            sendError->Set(MsgSsl::ProtocolError).AddArg(address_.Address()).AddArg(lib);
          if (n != 0 || k == SSL_ERROR_SSL) {
            if (DebugOn(kDebugSsl, 1))
              DebugOut::Printf("%s SSL_write returned unknown error: %d\n", Mark(), k);
            sendError->SetSocketError("write", "socket", sysCode).Set(MsgSsl::SendFailed);
          } else if (DebugOn(kDebugSsl, 3)) {
            DebugOut::Printf("%s SSL_write attempted on closed connection.\n", Mark());
          }
          return 0;
        }
      }
    }
    // The read was the wait and brought no whole record.
    if (waitInRead) {
      // A blocking receive took the place of the poll, so the same two checks follow it before the
      // next pass may wait again.
      if (MaxWaitExpired(timer, maxwait, doRead, sendError, recvError)) return 0;
      if (Interrupted(doRead, recvError)) return 0;
    }
  }
}

// Input can sit in two places out of a poll's sight: in the SSL object, as bytes read but not yet
// delivered, and in the BIO's read-ahead buffer. Both pointers must be set, so callers test ssl_
// first.
bool NetSslTransport::HoldsInput() const {
  return SSL_has_pending(ssl_) || tls::internal::BufferedInput(bio_) > 0;
}

bool NetSslTransport::MaxWaitExpired(TickTimer& timer, int maxwait, bool doRead, Error* sendError,
                                     Error* recvError) {
  // The zero test comes first because the timer is not running then. The error goes to the
  // receiving side when the step wanted to read, even if output was pending too, and names the
  // limit in seconds: 30000 becomes 30. Clearing lastRead_ keeps Close from waiting for the peer.
  if (maxwait == 0 || timer.Elapsed() < maxwait) return false;
  lastRead_ = false;
  if (DebugOn(kDebugSsl, 1)) DebugOut::Printf("%s SSL SendOrReceive maxwait expired.\n", Mark());
  (doRead ? recvError : sendError)
      ->Set(MsgNet::TcpMaxWait)
      .AddTextArg(doRead ? "receive" : "send")
      .AddIntArg(maxwait / 1000);
  return true;
}

bool NetSslTransport::Interrupted(bool doRead, Error* recvError) {
  // The callback is asked only when the step wants to read and a callback is set, so a step that
  // merely sends is not stopped here. A false answer from Ask means stop.
  if (!doRead || !keepAlive_.IsSet() || keepAlive_.Ask()) return false;
  lastRead_ = false;
  recvError->Set(MsgNet::TcpRecvInterrupted);
  return true;
}

int NetSslTransport::ShouldContinue() {
  // Input already taken from the socket shows the peer alive, whatever the socket says now.
  if (socket_ >= 0 && ssl_ && HoldsInput()) return 1;
  return NetTcpTransport::ShouldContinue();
}

// --- Close

int NetSslTransport::Close() {
  // A second call does nothing, which the destructor relies on after an explicit Close.
  if (socket_ < 0) return 0;
  if (DebugOn(kDebugSsl, 1)) {
    const char* local = LocalAddressText(kAddrWithPort)->Text();
    DebugOut::Printf("%s NetSslTransport %s closing %s\n", Mark(), local,
                     PeerAddressText(kAddrWithPort)->Text());
  }
  if (ssl_) {
    // A session that completed sends its close notification, so the peer can tell the end of the
    // data from a cut connection; one that failed sends nothing more.
    if (SSL_is_init_finished(ssl_) && !(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) {
      ERR_clear_error();
      // Called once: this sends our notification and does not wait for the peer's. It has to
      // happen before the SSL object is freed and the socket closed.
      SSL_shutdown(ssl_);
    }
    ERR_clear_error();
    // Frees the BIO too. The BIO was made with BIO_NOCLOSE, so the descriptor stays open for the
    // TCP Close below, which finishes the job.
    SSL_free(ssl_);
    ssl_ = nullptr;
    bio_ = nullptr;
  }
  if (DebugOn(kDebugSsl, 4))
    DebugOut::Printf("%s NetSslTransport lastRead=%d\n", Mark(), lastRead_);
  return NetTcpTransport::Close();
}
