// The process-wide TLS contexts: the client context every connecting transport is made from, the
// server context holding the server's key and chain, their shared settings, the trusted roots and
// the key-log callback.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "net/tls/netsslcredentials.h"
#include "net/tls/netssltransport.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/messagelog.h"
#include "support/messages/msgssl.h"
#include "support/oserror.h"
#include "support/tunables.h"

namespace {

// The process-wide TLS objects (listed with the other process-wide objects in net/README.md).
// The pointers are read without the mutexes and written under them.
std::atomic<SSL_CTX*> g_clientCtx{nullptr};
// Each global holds one owning reference to its context. A context is stored here only once it is
// fully set up, because readers take no lock.
std::atomic<SSL_CTX*> g_serverCtx{nullptr};
std::timed_mutex g_clientMu;
std::timed_mutex g_serverMu;
// Set by RequestServerReload and cleared by SslServerInit under g_serverMu. A failed reload can
// set it again.
std::atomic<bool> g_serverReload{false};

// Takes mu, tracing every second spent waiting for it. Plain tries with a short sleep rather than
// a timed wait: the lock is held only while a context is made, and a plain try is a lock every
// thread checker understands.
std::unique_lock<std::timed_mutex> TakeContextLock(std::timed_mutex& mu) {
  std::unique_lock<std::timed_mutex> lock(mu, std::defer_lock);
  // waited counts failed tries of about 1 ms each, so the trace is due at 1000, 2000 and so on, at
  // least a second apart.
  for (int waited = 1; !lock.try_lock(); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (waited % 1000 == 0 && DebugOn(kDebugSsl, 1))
      DebugOut::Printf("Unable to acquire lock on windows.\n");
  }
  return lock;
}

// The context steps' trace: success at level 3, failure at level 3 with the library's text.
void CtxStep(const StrBuf& label, bool ok) {
  // The error queue belongs to the thread, and peeking returns its oldest entry. An error left by
  // an earlier call would make a good step read as failed, so the queue is emptied at the end even
  // when tracing is off.
  unsigned long code = ERR_peek_error();
  if (DebugOn(kDebugSsl, 3)) {
    if (ok && code == 0) {
      DebugOut::Printf("%s: Successfully called\n", label.Text());
    } else {
      DebugOut::Printf("%s Failed: %s\n", label.Text(),
                       tls::internal::LibraryErrorText(code).Text());
    }
  }
  ERR_clear_error();
}

// Label("Client", "SSL_CTX_set_mode") gives "NetSslTransport::SslClientInit SSL_CTX_set_mode".
StrBuf Label(const char* name, const char* step) {
  StrBuf label;
  label << "NetSslTransport::Ssl" << name << "Init " << step;
  return label;
}

// Pairs a version as the tunables write it (12 is TLS 1.2) with the OpenSSL option that switches
// that version off.
struct VersionOption {
  int version;
  uint64_t option;
  const char* name;
};

constexpr VersionOption kVersionOptions[] = {
    {10, SSL_OP_NO_TLSv1, "NO_TLSv1.0"},
    {11, SSL_OP_NO_TLSv1_1, "NO_TLSv1.1"},
    {12, SSL_OP_NO_TLSv1_2, "NO_TLSv1.2"},
    {13, SSL_OP_NO_TLSv1_3, "NO_TLSv1.3"},
};

// Appends one NSS key-log line to ssl.keylog.file. The file holds session secrets: it is made
// readable by its owner only.
void KeyLogCallback(const SSL*, const char* line) {
  StrBuf path = TunableTable::GetString(kTuneSslKeylogFile);
  // The path is read again for each line, so emptying the tunable stops the log even for contexts
  // that already carry the callback.
  if (path.Empty()) return;
  int fd = open(path.Text(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error e;
    e.SetOsError("open for write", path.Text(), errno);
    MessageLog::Report(&e, 3);
    return;
  }
  // Line and newline go out in one write on an O_APPEND descriptor, so that lines from several
  // connections are not mixed.
  StrBuf text(line);
  text.Append("\n");
  ssize_t n = write(fd, text.Text(), text.Length());
  // errno is saved before close, which may change it. A short write sets no errno and is reported
  // as EIO.
  int code = errno;
  close(fd);
  if (n != static_cast<ssize_t>(text.Length())) {
    Error e;
    e.SetOsError("write", path.Text(), n < 0 ? code : EIO);
    MessageLog::Report(&e, 3);
  }
}

}  // namespace

// Null until SslClientInit has stored a context. The acquire load pairs with the release store
// there, so a caller that sees the pointer also sees the finished settings. No reference is added
// for the caller.
SSL_CTX* NetSslTransport::ClientContext() { return g_clientCtx.load(std::memory_order_acquire); }

SSL_CTX* NetSslTransport::ServerContext() { return g_serverCtx.load(std::memory_order_acquire); }

// Only raises the flag: the old context stays in use until the next SslServerInit replaces it.
void NetSslTransport::RequestServerReload() { g_serverReload.store(true); }

// Takes both locks, server first. The init methods hold only one of them at a time, so this order
// cannot deadlock with them. Afterwards the next init builds its context from the current
// tunables.
void NetSslTransport::ResetContextsForTest() {
  auto server = TakeContextLock(g_serverMu);
  SSL_CTX_free(g_serverCtx.exchange(nullptr));
  auto client = TakeContextLock(g_clientMu);
  SSL_CTX_free(g_clientCtx.exchange(nullptr));
}

// Reads major, minor and fix number from bits 28-31, 20-27 and 12-19 and drops the lower 12 bits:
// 0x1010107f gives 1, 1 and 1, so "1.1.1".
StrBuf NetSslTransport::FormatOpenSslVersion(unsigned long v) {
  StrBuf out;
  out.AppendUInt64((v >> 28) & 0xF);
  out << ".";
  out.AppendUInt64((v >> 20) & 0xFF);
  out << ".";
  out.AppendUInt64((v >> 12) & 0xFF);
  return out;
}

// Any name but "Client" gets the server's settings. The caller owns the returned context; on null
// it must set the error itself, since the library's error queue has been cleared.
SSL_CTX* NetSslTransport::CreateContext(const char* name) {
  const bool client = StrPtr(name) == StrPtr("Client");
  const char* mark = client ? "<-" : "->";
  if (DebugOn(kDebugSsl, 3))
    DebugOut::Printf("%s NetSslTransport::Ssl%sInit - Initializing CTX structure.\n", mark, name);
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (DebugOn(kDebugSsl, 3))
    DebugOut::Printf("%s NetSslTransport::Ssl%sInit SSL_CTX_new\n", mark, name);
  if (!ctx) {
    ERR_clear_error();
    return nullptr;
  }
  // With partial writes SSL_write may return once some records are out, and the moving-buffer mode
  // lets a retry pass the same bytes at another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  CtxStep(Label(name, "SSL_CTX_set_mode"), true);
  SSL_CTX_set_options(ctx, 0);
  CtxStep(Label(name, "SSL_CTX_set_options(NO_SSLv2)"), true);
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
  CtxStep(Label(name, "SSL_CTX_set_options(NO_SSLv3)"), true);

  int min = TunableTable::Value(kTuneSslTlsVersionMin);
  int max = TunableTable::Value(kTuneSslTlsVersionMax);
  // The client's own tunable decides unless only the generic one was set. With
  // ssl.tls.version.min=13 alone the client's minimum is 13; with ssl.client.tls.version.min=12
  // set as well it is 12. Minimum and maximum are decided separately.
  if (client) {
    bool onlyGenericMin = TunableTable::RawValue(kTuneSslTlsVersionMin) &&
                          !TunableTable::RawValue(kTuneSslClientTlsVersionMin);
    bool onlyGenericMax = TunableTable::RawValue(kTuneSslTlsVersionMax) &&
                          !TunableTable::RawValue(kTuneSslClientTlsVersionMax);
    if (!onlyGenericMin) min = TunableTable::Value(kTuneSslClientTlsVersionMin);
    if (!onlyGenericMax) max = TunableTable::Value(kTuneSslClientTlsVersionMax);
  }
  min = std::clamp(min, 10, 13);
  max = std::clamp(max, 10, 13);
  // Keeps the range from being empty: a minimum of 13 over a maximum of 12 becomes 13 to 13.
  max = std::max(max, min);
  if (DebugOn(kDebugSsl, 3))
    DebugOut::Printf("NetSslTransport::Ssl%sInit tlsmin=%d, tlsmax=%d\n", name, min, max);
  // OpenSSL 3 refuses TLS 1.0 and 1.1 above security level 0, so a lower minimum would have no
  // effect without this. The level holds for the whole context, its keys and ciphers included.
  if (min < 12) {
    SSL_CTX_set_security_level(ctx, 0);
    CtxStep(Label(name, "SSL_CTX_set_security_level(0)"), true);
  }
  auto option = [&](const VersionOption& row) {
    SSL_CTX_set_options(ctx, row.option);
    StrBuf step;
    step << "SSL_CTX_set_options(" << row.name << ")";
    CtxStep(Label(name, step.Text()), true);
  };
  // Versions outside the range are switched off one by one: with min and max both 12, this loop
  // disables 10 and 11 and the next one 13.
  for (const VersionOption& row : kVersionOptions)
    if (row.version < min) option(row);
  for (const VersionOption& row : kVersionOptions)
    if (row.version > max) option(row);
  if (TunableTable::Value(kTuneSslEnableEtm) == 0) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC);
    CtxStep(Label(name, "SSL_CTX_set_options(SSL_OP_NO_ENCRYPT_THEN_MAC)"), true);
  }
  // Decided once per context: a key-log file configured later is not used by contexts that already
  // exist.
  if (!TunableTable::GetString(kTuneSslKeylogFile).Empty()) {
    SSL_CTX_set_keylog_callback(ctx, KeyLogCallback);
    CtxStep(Label(name, "SSL_CTX_set_keylog_callback()"), true);
  }
  return ctx;
}

// Tries the configured directory or file first and returns if it loads, so the default locations
// are not added to it. A path that stat cannot find leaves label null and falls through to the
// defaults. Failures are only traced; the caller gets no result.
void NetSslTransport::LoadSystemCACerts(SSL_CTX* ctx) {
  StrBuf path = TunableTable::GetString(kTuneSslClientCaPath);
  if (!path.Empty()) {
    struct stat st;
    const char* label = nullptr;
    int ok = 0;
    ERR_clear_error();
    if (stat(path.Text(), &st) == 0 && S_ISDIR(st.st_mode)) {
      label = "NetSslTransport::LoadSystemCACerts SSL_CTX_load_verify_locations path";
      ok = SSL_CTX_load_verify_locations(ctx, nullptr, path.Text());
    } else if (stat(path.Text(), &st) == 0) {
      label = "NetSslTransport::LoadSystemCACerts SSL_CTX_load_verify_locations file";
      ok = SSL_CTX_load_verify_locations(ctx, path.Text(), nullptr);
    }
    if (label) {
      if (ok) {
        if (DebugOn(kDebugSsl, 3)) {
          DebugOut::Printf("%s Successfully called.\n", label);
        } else if (DebugLevel(kDebugSsl) == 2) {
          DebugOut::Printf("%s\n", label);
        }
        ERR_clear_error();
        return;
      }
      if (DebugOn(kDebugSsl, 1))
        DebugOut::Printf("%s Failed: %s\n", label, tls::internal::TakeLibraryError().Text());
    }
  }
  // No configured roots (or none that loaded): the system's default locations, which
  // SSL_CERT_FILE and SSL_CERT_DIR replace.
  ERR_clear_error();
  bool ok = SSL_CTX_set_default_verify_paths(ctx) == 1;
  if (ok) {
    if (DebugOn(kDebugSsl, 2))
      DebugOut::Printf("%s Successfully called.\n",
                       "NetSslTransport::LoadSystemCACerts SSL_CTX_set_default_verify_paths");
  } else if (DebugOn(kDebugSsl, 1)) {
    DebugOut::Printf("%s Failed: %s\n",
                     "NetSslTransport::LoadSystemCACerts SSL_CTX_set_default_verify_paths",
                     tls::internal::TakeLibraryError().Text());
  }
  ERR_clear_error();
}

void NetSslTransport::SslClientInit(Error* e) {
  if (ClientContext()) return;
  auto lock = TakeContextLock(g_clientMu);
  // Another thread may have stored the context while this one waited for the lock; a second one
  // would leak the first.
  if (ClientContext()) return;
  unsigned long runtime = OpenSSL_version_num();
  if (DebugOn(kDebugSsl, 1)) {
    DebugOut::Printf("%s OpenSSL runtime version %s\n", "<-", FormatOpenSslVersion(runtime).Text());
    DebugOut::Printf("%s OpenSSL compile version %s\n", "<-",
                     FormatOpenSslVersion(OPENSSL_VERSION_NUMBER).Text());
  }
  // 0x10000000 is 1.0.0 in OpenSSL's version layout, so a 0.9.8 library (0x00908000 after masking)
  // is refused.
  if ((runtime & ~0xFFFUL) < 0x10000000UL) e->Set(MsgSsl::LibraryTooOld).AddTextArg("1.0.0");
  if (e->Test()) {
    if (DebugOn(kDebugSsl, 1))
      DebugOut::Printf(
          "%s Version mismatch between compile OpenSSL version and runtime OpenSSL version.\n",
          "<-");
    return;
  }
  if (DebugOn(kDebugSsl, 3))
    DebugOut::Printf("NetSslTransport::SslClientInit(): Creating client SSL context\n");
  SSL_CTX* ctx = CreateContext("Client");
  if (!ctx) {
    e->Set(MsgSsl::CreateCtxFailed).AddTextArg("the connecting client");
    return;
  }
  LoadSystemCACerts(ctx);
  // Published last, after the roots are loaded, because other threads use the context without the
  // mutex.
  g_clientCtx.store(ctx, std::memory_order_release);
}

// Builds the server context on first use or after a reload request. A reload first drops this
// transport's session, the old context and the credentials, then reads everything anew. Sessions
// already made from the old context hold their own reference to it and keep working.
void NetSslTransport::SslServerInit(Error* e) {
  const bool reload = g_serverReload.load();
  if (!reload && ServerContext()) return;
  auto lock = TakeContextLock(g_serverMu);
  // The flag is read again under the lock, since another thread may have finished the reload
  // meanwhile; the check below then returns with the new context in place.
  if (g_serverReload.load()) {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    bio_ = nullptr;
    SSL_CTX_free(g_serverCtx.exchange(nullptr));
    if (credentials_) credentials_->Release(true, true);
    g_serverReload.store(false);
  }
  if (ServerContext()) return;
  SSL_CTX* ctx = nullptr;
  // Shared exit for every failure. It works before ctx is made, as SSL_CTX_free ignores null. The
  // reload flag goes back to its value on entry: a reload that cleared it and then could not read
  // the credentials is tried again by the next call.
  auto failure = [&]() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    bio_ = nullptr;
    SSL_CTX_free(ctx);
    if (credentials_) credentials_->Release(true, true);
    g_serverReload.store(reload);
    e->Set(MsgSsl::CreateCtxFailed).AddTextArg("the accepting server");
  };
  if (!credentials_) return failure();
  credentials_->ReadCredentials(e);
  if (e->Test()) {
    StrBuf text;
    FormatLastOsError(&text);
    tls::internal::Step("NetSslTransport::SslServerInit ReadCredentials", false, text.Text());
    return failure();
  }
  tls::internal::Step("NetSslTransport::SslServerInit ReadCredentials", true, nullptr);
  if (DebugOn(kDebugSsl, 3))
    DebugOut::Printf("NetSslTransport::SslServerInit(): Creating server SSL context\n");
  ctx = CreateContext("Server");
  if (!ctx) return failure();
  // A key or certificate that does not load is only traced here; SSL_CTX_check_private_key below
  // then fails and ends the init.
  bool ok = SSL_CTX_use_PrivateKey(ctx, credentials_->GetKey()) == 1;
  CtxStep(StrBuf("NetSslTransport::SslServerInit SSL_CTX_use_PrivateKey"), ok);
  // The context holds its own references from here on.
  credentials_->SetOwnsKey(true);
  ok = SSL_CTX_use_certificate(ctx, credentials_->GetCertificate()) == 1;
  CtxStep(StrBuf("NetSslTransport::SslServerInit SSL_CTX_use_certificate"), ok);
  for (int i = 0; i < credentials_->GetChainCount(); ++i) {
    X509* c = credentials_->GetChainCert(i);
    if (!c) break;
    // The context takes this reference over and frees it with itself.
    ok = SSL_CTX_add_extra_chain_cert(ctx, c) == 1;
    CtxStep(StrBuf("NetSslTransport::SslServerInit SSL_CTX_add_extra_chain_cert"), ok);
  }
  // The chain's references now belong to the context, so the credentials must not free them as
  // well.
  credentials_->ForgetChain();
  // On a server this means that no certificate is requested from the client.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  CtxStep(StrBuf("NetSslTransport::SslServerInit SSL_CTX_set_verify server ctx"), true);
  if (!SSL_CTX_check_private_key(ctx)) {
    // A key that does not belong to the certificate would fail every handshake later with a
    // less helpful text.
    e->SetSocketError("NetSslTransport::SslServerInit SSL_CTX_check_private_key",
                      tls::internal::TakeLibraryError().Text(), 0);
    return failure();
  }
  g_serverCtx.store(ctx, std::memory_order_release);
}
