// The TLS credentials: reading and checking the server's key and certificate files, the public-key
// fingerprint, recording and judging a server's certificate chain, and the subject match.
#include "net/tls/netsslcredentials.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "net/netutils.h"
#include "support/debug.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/hostinfo.h"
#include "support/messages/msgos.h"
#include "support/messages/msgssl.h"
#include "support/oserror.h"

// --- Step traces

namespace tls::internal {

// ERR_error_string_n cuts a text that does not fit in buf and still ends it with a NUL, so the
// StrBuf is built from a terminated string.
StrBuf LibraryErrorText(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return StrBuf(buf);
}

// Takes the oldest queued error of this thread, which is usually the cause, and drops the rest so
// that a later failure is not reported with this one's leftovers. The result is empty when nothing
// was queued.
StrBuf TakeLibraryError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return StrBuf();
  return LibraryErrorText(code);
}

// A success is traced from ssl level 3, a failure already from level 1. A null why prints as an
// empty reason.
void Step(const char* label, bool ok, const char* why) {
  if (ok) {
    if (DebugOn(kDebugSsl, 3)) DebugOut::Printf("%s Successfully called.\n", label);
  } else if (DebugOn(kDebugSsl, 1)) {
    DebugOut::Printf("%s Failed: %s\n", label, why ? why : "");
  }
}

}  // namespace tls::internal

namespace {

// The process-wide ex-data index that carries the credentials into the verify callback.
int g_exIndex = -1;
// Verifications may start on several threads at once; the once-guard makes them share a single
// index instead of registering one each.
CRYPTO_ONCE g_exOnce = CRYPTO_ONCE_STATIC_INIT;

// CRYPTO_THREAD_run_once takes a function without arguments or result, so the index is handed over
// through g_exIndex, which stays -1 if the registration fails.
void MakeExIndex() {
  g_exIndex = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509_STORE_CTX, 0, nullptr, nullptr, nullptr,
                                      nullptr);
}

// SetPeerCertificate stores its object under this index and VerifyCallback looks it up there, so
// both must get the index from here. The first caller registers it.
int ExIndex() {
  CRYPTO_THREAD_run_once(&g_exOnce, MakeExIndex);
  return g_exIndex;
}

StrBuf LastOsErrorText() {
  StrBuf text;
  FormatLastOsError(&text);
  return text;
}

// Joins the directory and a file name with the platform's separator.
StrBuf JoinPath(const StrPtr& dir, const char* name) {
  StrBuf out(dir);
  // "/a" and "/a/" both give "/a/name". An empty directory gets no slash, so the result is then
  // the bare file name and not a path at the root.
  if (out.Length() && out.Text()[out.Length() - 1] != '/') out.Append("/");
  out.Append(name);
  return out;
}

// The memory BIO's text.
StrBuf BioText(BIO* bio) {
  // The memory stays the BIO's own and has no terminating NUL, hence the explicit length below and
  // the rule that callers free the BIO only after taking the text.
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  if (!mem || !mem->data) return StrBuf();
  return StrBuf(mem->data, static_cast<uint32_t>(mem->length));
}

// The output is cleared first, so an empty text is the sign of failure: no time given, no BIO, or
// a time that cannot be printed. GetExpiration relies on this.
void AsnTimeText(const ASN1_TIME* t, StrBuf* out) {
  out->Clear();
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return;
  if (t && ASN1_TIME_print(bio, t)) *out = BioText(bio);
  BIO_free(bio);
}

// "%02X:" for every byte but the last, "%02X" for the last.
void HexPairs(const unsigned char* bytes, unsigned n, StrBuf* out) {
  static const char kHex[] = "0123456789ABCDEF";
  out->Clear();
  for (unsigned i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0x4F gives "4F". A 20-byte digest becomes 40 digits
    // and 19 colons, 59 characters.
    out->AppendChar(kHex[bytes[i] >> 4]).AppendChar(kHex[bytes[i] & 15]);
    if (i + 1 < n) out->AppendChar(':');
  }
}

// The text of a SAN IP entry, or false for a length that is neither 4 nor 16.
bool SanIpText(const ASN1_OCTET_STRING* ip, StrBuf* out) {
  // The length in bytes is the only sign of the address family here: 4 is read as IPv4, 16 as
  // IPv6.
  int n = ASN1_STRING_length(ip);
  if (n != 4 && n != 16) return false;
  NetUtils::NumericAddressText(ASN1_STRING_get0_data(ip), n == 16, out);
  return true;
}

}  // namespace

// --- Life

bool NetSslCredentials::IsToleratedVerifyCode(int code) {
  // The codes are verification results as VerifyCallback records them. ValidateChain uses the
  // answer twice: to decide whether a tolerant caller may pass over the failure, and to choose
  // which message reports it otherwise.
  switch (code) {
    case 2:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 26:
    case 79:
      return true;
    default:
      return false;
  }
}

// A result of -1 means that no certificate was judged at that depth, which differs from 0, a
// certificate judged good. The vector starts with room for depths 0 to 4, and ResultAt enlarges
// it.
NetSslCredentials::NetSslCredentials(bool testMode) : verifyResults_(5, -1) {
  if (testMode) {
    sslDir_.Set("/tmp/4kssldir");
    host_.Set("TestHost");
    return;
  }
  HostInfo::GetHost(&host_);
  EnvSettings settings;
  // The service's settings have to be selected before Z7SSLDIR is looked up, or a directory
  // configured for the service would be missed.
  if (const char* service = EnvSettings::ServiceName()) settings.UseService(service, false);
  const char* dir = settings.Get("Z7SSLDIR");
  // With the variable unset or empty, sslDir_ is left unset as well, and ValidateSslDir refuses an
  // empty directory when the files are read.
  if (dir && *dir) sslDir_.Set(dir);
}

NetSslCredentials::~NetSslCredentials() { Release(true, true); }

// The caller must pass a depth of 0 or more; VerifyCallback checks that. The reference holds until
// the next call that enlarges the vector, so use it at once.
int& NetSslCredentials::ResultAt(int depth) {
  if (depth >= static_cast<int>(verifyResults_.size())) {
    // Grows by half to avoid a resize per depth: depth 5 in a vector of 5 gives 7 entries. The
    // comparison below guarantees at least depth + 1, and the new entries are -1.
    int grow = depth * 3 / 2;
    verifyResults_.resize(static_cast<size_t>(grow > depth + 1 ? grow : depth + 1), -1);
  }
  return verifyResults_[static_cast<size_t>(depth)];
}

// Unlike ResultAt this never grows the vector: a depth outside it reads as -1, not judged, so
// loops may run past the end.
int NetSslCredentials::VerifyResult(int depth) const {
  if (depth < 0 || depth >= static_cast<int>(verifyResults_.size())) return -1;
  return verifyResults_[static_cast<size_t>(depth)];
}

// Index 0 is the certificate after the server's own, so the certificate at verify depth d is found
// at index d - 1. The entry itself can be null where VerifyCallback filled a gap.
X509* NetSslCredentials::GetChainCert(int index) const {
  if (index < 0 || index >= GetChainCount()) return nullptr;
  return chain_[static_cast<size_t>(index)];
}

// ownsCertificate_ covers the chain as well as the certificate, so the chain is freed before the
// flag is dropped. Passing false for a part gives up its ownership but keeps its pointer: from
// then on somebody else has to free it. A borrowed certificate or key is never freed and its
// pointer stays as it was.
void NetSslCredentials::Release(bool freeCertificate, bool freeKey) {
  if (ownsCertificate_)
    for (X509* c : chain_) X509_free(c);
  chain_.clear();
  if (freeCertificate && ownsCertificate_ && certificate_) {
    X509_free(certificate_);
    certificate_ = nullptr;
  }
  ownsCertificate_ = false;
  if (freeKey && ownsKey_ && key_) {
    EVP_PKEY_free(key_);
    key_ = nullptr;
  }
  ownsKey_ = false;
}

// --- Server side: the files

void NetSslCredentials::ValidateSslDir(Error* e) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted.
  if (sslDir_.Empty() || stat(sslDir_.Text(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    e->Set(MsgSsl::SslDirInvalid);
    return;
  }
  tls::internal::Step("NetSslCredentials::ValidateSslDir CompareDirUid", true, nullptr);
}

// Does nothing when e already holds an error, so the first failure is the one reported.
void NetSslCredentials::ValidateCredentialFiles(Error* e) {
  if (e->Test()) return;
  StrBuf keyPath = JoinPath(sslDir_, kKeyFile);
  StrBuf certPath = JoinPath(sslDir_, kCertFile);
  struct stat keySt;
  struct stat certSt;
  if (stat(keyPath.Text(), &keySt) != 0 || stat(certPath.Text(), &certSt) != 0) {
    e->Set(MsgSsl::SslFilesMissing);
    return;
  }
  tls::internal::Step("NetSslCredentials::ValidateCredentialFiles CompareFileUids", true, nullptr);
  // The key is the server's identity: one that another account can read or replace is no longer
  // this server's alone. The certificate is public and needs no such check.
  if (keySt.st_uid != geteuid() || (keySt.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // Mode 0600 passes; 0640 fails because 0640 & 0077 leaves 0040. The first message names the
    // file, the second gives the general verdict.
    e->Set(MsgSsl::KeyFileExposed).AddArg(keyPath);
    e->Set(MsgSsl::SslFilesNotSecure);
  }
}

// A null second argument compares with the current time: negative means the time has passed,
// positive that it is still to come. A missing certificate or missing date counts as out of range.
void NetSslCredentials::ValidateCertDateRange(X509* certificate, Error* e) {
  const ASN1_TIME* notBefore = certificate ? X509_get0_notBefore(certificate) : nullptr;
  const ASN1_TIME* notAfter = certificate ? X509_get0_notAfter(certificate) : nullptr;
  // X509_cmp_time answers 0 for a time it cannot read: that counts as invalid too.
  bool valid = notBefore && notAfter && X509_cmp_time(notBefore, nullptr) < 0 &&
               X509_cmp_time(notAfter, nullptr) > 0;
  if (!valid) e->Set(MsgSsl::CertDateRange);
}

// Works in a fixed order: directory, file permissions, key, certificate, match of the two, further
// certificates, fingerprint. A failure at any step goes through fail, so the object ends up with
// the complete set or with what it owned released, never with a key from one attempt and a
// certificate from another.
void NetSslCredentials::ReadCredentials(Error* e) {
  StrBuf keyPath = JoinPath(sslDir_, kKeyFile);
  StrBuf certPath = JoinPath(sslDir_, kCertFile);
  FILE* file = nullptr;
  // Closes whichever file is open at that moment. This is why file is set back to null after the
  // key file is closed: otherwise a later failure would close it twice.
  auto fail = [&]() {
    if (file) fclose(file);
    Release(true, true);
  };
  // The library's error has to be taken first, because it is wanted for both the trace and e. The
  // detail is set before the general message.
  auto readFailure = [&](const char* label) {
    StrBuf text = tls::internal::TakeLibraryError();
    tls::internal::Step(label, false, text.Text());
    e->SetSocketError(label, text.Text(), 0);
    e->Set(MsgSsl::SslFilesMissing);
  };

  ValidateSslDir(e);
  if (e->Test()) {
    tls::internal::Step("NetSslCredentials::ReadCredentials ValidateSslDir", false,
                        LastOsErrorText().Text());
    return fail();
  }
  tls::internal::Step("NetSslCredentials::ReadCredentials ValidateSslDir", true, nullptr);
  ValidateCredentialFiles(e);
  if (e->Test()) {
    tls::internal::Step("NetSslCredentials::ReadCredentials ValidateCredentialFiles", false,
                        LastOsErrorText().Text());
    return fail();
  }
  tls::internal::Step("NetSslCredentials::ReadCredentials ValidateCredentialFiles", true, nullptr);

  // The "e" in the mode opens the file close-on-exec, so a child process started meanwhile does
  // not inherit a descriptor to the private key.
  file = fopen(keyPath.Text(), "re");
  if (!file) {
    // errno is saved at once because the calls that build the message may change it.
    int code = errno;
    e->SetSocketError("fopen", strerror(code), code);
    e->Set(MsgSsl::SslFilesMissing);
    return fail();
  }
  // The old key is freed just before key_ is overwritten, so a failed read leaves null there and
  // not a pointer to freed memory.
  if (ownsKey_ && key_) EVP_PKEY_free(key_);
  ERR_clear_error();
  // No password callback: a key protected by a pass phrase is refused rather than prompted for.
  key_ = PEM_read_PrivateKey(
      file, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  // May be set before the null check, since Release tests the pointer as well as the flag.
  ownsKey_ = true;
  if (!key_) {
    readFailure("NetSslCredentials::ReadCredentials PEM_read_PrivateKey");
    return fail();
  }
  tls::internal::Step("NetSslCredentials::ReadCredentials PEM_read_PrivateKey", true, nullptr);
  int type = EVP_PKEY_get_base_id(key_);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC && type != EVP_PKEY_ED25519 &&
      type != EVP_PKEY_ED448) {
    e->Set(MsgSsl::KeyTypeUnsupported);
    return fail();
  }
  fclose(file);
  file = nullptr;

  if (certificate_ && DebugOn(kDebugSsl, 2))
    DebugOut::Printf("NetSslCredentials::ReadCredentials cert='%s'\n", certPath.Text());
  file = fopen(certPath.Text(), "re");
  if (!file) {
    int code = errno;
    e->SetSocketError("fopen", strerror(code), code);
    e->Set(MsgSsl::SslFilesMissing);
    return fail();
  }
  if (ownsCertificate_ && certificate_) X509_free(certificate_);
  ERR_clear_error();
  // Reads just the first certificate of the file, which must be the server's own. The file stays
  // open at that position, and the chain loop below goes on from there.
  certificate_ = PEM_read_X509(file, nullptr, nullptr, nullptr);
  ownsCertificate_ = true;
  if (!certificate_) {
    readFailure("NetSslCredentials::ReadCredentials PEM_read_X509");
    return fail();
  }
  tls::internal::Step("NetSslCredentials::ReadCredentials PEM_read_X509", true, nullptr);
  ValidateCertDateRange(certificate_, e);
  if (e->Test()) {
    tls::internal::Step("NetSslCredentials::ReadCredentials ValidateCertDateRange", false,
                        LastOsErrorText().Text());
    return fail();
  }
  // Compares the public key in the certificate with the private key. A pair that does not belong
  // together is found here, with both paths in the message, instead of in a client's handshake.
  if (X509_check_private_key(certificate_, key_) != 1) {
    const char* label = "NetSslCredentials::ReadCredentials X509_check_private_key";
    StrBuf text = tls::internal::TakeLibraryError();
    tls::internal::Step(label, false, text.Text());
    e->SetSocketError(label, text.Text(), 0);
    e->Set(MsgSsl::KeyCertMismatch).AddArg(keyPath).AddArg(certPath);
    return fail();
  }
  for (X509* c : chain_) X509_free(c);
  chain_.clear();
  // The rest of the file supplies the chain in file order. The order is not checked here;
  // CheckCertChainOrder does that.
  while (X509* next = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    ValidateCertDateRange(next, e);
    if (e->Test()) {
      tls::internal::Step("NetSslCredentials::ReadCredentials ValidateCertDateRange (chain)", false,
                          LastOsErrorText().Text());
      // This certificate is not in chain_ yet, so Release would not free it.
      X509_free(next);
      return fail();
    }
    chain_.push_back(next);
  }
  // The loop ends on the "no start line" the file's end leaves queued; that is no failure.
  ERR_clear_error();
  e->Clear();
  // Comes last because it needs certificate_; it fills fingerprint_ from the public key.
  GetFingerprintFromCert(e);
  if (e->Test()) return fail();
  fclose(file);
}

// --- The fingerprint

void NetSslCredentials::GetFingerprintFromCert(Error* e) {
  if (!certificate_) {
    e->Set(MsgSsl::NoCredentials);
    return;
  }
  const char* failed = nullptr;
  unsigned char* der = nullptr;
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(certificate_);
  // With a null output the call returns just the length, which is checked against the limit before
  // anything is allocated.
  int n = pub ? i2d_X509_PUBKEY(pub, nullptr) : 0;
  if (n < 1 || n > kMaxPublicKey) {
    failed = "GetFingerprintFromCert cert zero or too big";
  } else {
    der = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(n)));
    // The encoder moves the pointer it is given past the bytes it wrote, so it gets a copy and der
    // still points to the start for hashing and freeing.
    unsigned char* p = der;
    if (!der) {
      failed = "GetFingerprintFromCert new asn1pubKey";
    } else if (i2d_X509_PUBKEY(pub, &p) != n) {
      failed = "GetFingerprintFromCert OVERRUN";
    }
  }
  if (!failed) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(der, static_cast<size_t>(n), digest, &len, EVP_sha1(), nullptr)) {
      failed = "GetFingerprintFromCert EVP_Digest";
    } else {
      if (DebugOn(kDebugSsl, 3)) {
        DebugOut::Printf("pubkey len is: %d\n", n);
        DebugOut::Printf("digest len is: %u\n", len);
      }
      HexPairs(digest, len, &fingerprint_);
      if (DebugOn(kDebugSsl, 3))
        DebugOut::Printf("GetFingerprintFromCert Fingerprint is: %s\n", fingerprint_.Text());
    }
  }
  // Reached on every path once a certificate is present; der may still be null, which OPENSSL_free
  // accepts.
  OPENSSL_free(der);
  if (failed) {
    if (DebugOn(kDebugSsl, 1)) DebugOut::Printf("%s Failed.\n", failed);
    e->SetSocketError(failed, "failed", 0);
    e->Set(MsgSsl::NoPublicKey);
  }
}

// --- Client side: the server's certificate

void NetSslCredentials::SetPeerCertificate(X509* certificate, STACK_OF(X509) * chain,
                                           X509_STORE* store, Error* e) {
  if (!certificate) {
    e->Set(MsgSsl::NoCredentials);
    return;
  }
  // Results of an earlier certificate must go first: a code left at some depth would be counted
  // against the new one by ValidateChain.
  for (int& r : verifyResults_) r = -1;
  if (ownsCertificate_)
    for (X509* c : chain_) X509_free(c);
  chain_.clear();
  if (ownsCertificate_ && certificate_) X509_free(certificate_);
  if (ownsKey_ && key_) EVP_PKEY_free(key_);
  key_ = nullptr;
  // From here the certificate is borrowed: with the flag false, neither Release nor the next call
  // frees it. The same holds for the chain entries that VerifyCallback stores.
  ownsKey_ = ownsCertificate_ = false;
  certificate_ = certificate;
  ValidateCertDateRange(certificate_, e);
  if (e->Test()) {
    // Forgets the borrowed pointer, so that a refused certificate cannot be used by the methods
    // that test certificate_.
    certificate_ = nullptr;
    return;
  }
  GetFingerprintFromCert(e);
  if (e->Test()) {
    certificate_ = nullptr;
    fingerprint_.Clear();
    return;
  }
  // Without a store no verification runs, and every result stays at -1.
  if (!store) return;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (!ctx) return;
  if (X509_STORE_CTX_init(ctx, store, certificate_, chain)) {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_ANY);
    X509_STORE_CTX_set_verify_cb(ctx, VerifyCallback);
    X509_STORE_CTX_set_flags(ctx, 0);
    // The callback is a plain function without an object, so this is how it finds the credentials
    // to write to. It must be set before X509_verify_cert.
    X509_STORE_CTX_set_ex_data(ctx, ExIndex(), this);
    // The outcome is what the callback recorded per depth, not this result.
    X509_verify_cert(ctx);
  }
  X509_STORE_CTX_free(ctx);
  // A failed verification can leave errors in the thread's queue, where a later TLS call on the
  // same thread could take them for its own.
  ERR_clear_error();
}

// Records the outcome without changing it: returning preverify as it came lets the library stop at
// a failure as it would by itself. Depths not reached by then keep -1.
int NetSslCredentials::VerifyCallback(int preverify, X509_STORE_CTX* ctx) {
  auto* creds = static_cast<NetSslCredentials*>(X509_STORE_CTX_get_ex_data(ctx, ExIndex()));
  if (!creds) return preverify;
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  int code = X509_STORE_CTX_get_error(ctx);
  int depth = X509_STORE_CTX_get_error_depth(ctx);
  if (cert && depth >= 0) {
    // If the library reports the same depth more than once, the last code stays.
    creds->ResultAt(depth) = code;
    while (creds->GetChainCount() < depth) creds->chain_.push_back(nullptr);
    // Depth 0 is the server's certificate, already in certificate_, and is not stored again. If
    // depth 3 is reported first, the loop above pads the chain to three nulls and this fills index
    // 2; depths 2 and 1 fill the others later.
    if (depth != 0) creds->chain_[static_cast<size_t>(depth - 1)] = cert;
  }
  if (DebugOn(kDebugSsl, 2)) {
    StrBuf text;
    text << "depth=";
    text.AppendInt64(depth);
    text << " ";
    if (cert) {
      StrBuf name;
      OneLineName(X509_get_subject_name(cert), &name);
      text << name << "\n";
    } else {
      text << " <no cert>\n";
    }
    if (!preverify) {
      text << "verify error:num=";
      text.AppendInt64(code);
      text << ":" << X509_verify_cert_error_string(code) << "\n";
    }
    creds->DumpVerifyDetails(cert, code, ctx, &text, "\n");
    if (preverify) {
      text << "verify return:";
      text.AppendInt64(preverify);
      text << "\n";
    }
    // The text goes through "%s" because names from the certificate may contain percent signs,
    // which must not be read as a format.
    DebugOut::Printf("%s", text.Text());
  }
  return preverify;
}

// Answers from the recorded results, not from the certificate's names: true when depth 0 was
// judged and depth 1 was not. It is therefore meaningful only after SetPeerCertificate has run a
// verification.
bool NetSslCredentials::IsSelfSigned() const {
  return VerifyResult(0) != -1 && VerifyResult(1) == -1;
}

// Turns the codes recorded by VerifyCallback into an error. The first failure that is not passed
// over ends the loop, since the loop condition tests e.
void NetSslCredentials::ValidateChain(bool tolerant, Error* e) {
  if (DebugOn(kDebugSsl, 2))
    DebugOut::Printf("NetSslCredentials::ValidateChain checking for verify errors\n");
  if (e->Test()) return;
  const char* label = "NetSslCredentials::ValidateChain X509_verify_cert";
  for (int depth = 0; !e->Test(); ++depth) {
    int r = VerifyResult(depth);
    // An unrecorded depth ends the loop only beyond the known chain; inside it, a -1 is a gap and
    // is skipped. With an empty chain and nothing recorded, the loop ends at depth 0.
    if (r == -1 && depth >= GetChainCount()) break;
    if (r == 0 || r == -1) continue;
    StrBuf errText = tls::internal::LibraryErrorText(static_cast<unsigned long>(r));
    const char* verifyText = X509_verify_cert_error_string(r);
    X509* cert = depth == 0 ? certificate_ : GetChainCert(depth - 1);
    if (!cert) {
      DebugOut::Printf("Warning: Skipping NULL X.509 certificate #%d in chain\n", depth - 1);
      continue;
    }
    StrBuf diag;
    StrBuf name;
    OneLineName(X509_get_subject_name(cert), &name);
    diag << "depth=";
    diag.AppendInt64(depth);
    diag << " " << name << " depth=";
    diag.AppendInt64(depth);
    diag << " ";
    DumpVerifyDetails(cert, r, nullptr, &diag, " ");
    // A single space as line end keeps the details on one line, as they become an argument of the
    // error message.
    DumpAltSubject("", depth, cert, " ");
    bool tolerated = IsToleratedVerifyCode(r);
    if (tolerant && tolerated) {
      if (DebugOn(kDebugSsl, 2))
        DebugOut::Printf("%s ignoring failure: %s: %s %s\n", label, errText.Text(), verifyText,
                         diag.Text());
      continue;
    }
    e->Set(MsgOs::SocketError)
        .AddTextArg(label)
        .AddArg(errText)
        .AddTextArg(verifyText)
        .AddArg(diag);
    // The closing message tells the two kinds apart: a code that a tolerant caller would have
    // passed over gives CertChainValidation, any other gives CertValidation.
    e->Set(tolerated ? MsgSsl::CertChainValidation : MsgSsl::CertValidation);
  }
}

// Accepts the certificate at the first match, in this order: common name against host, then
// against peer, wildcard common name against host, then the alternative names. Either pointer may
// be null, which leaves out its comparisons; with both null nothing is checked.
void NetSslCredentials::ValidateSubject(const StrPtr* host, const StrPtr* peer, Error* e) {
  if (!certificate_ || (!host && !peer)) return;
  if (DebugOn(kDebugSsl, 2))
    DebugOut::Printf("NetSslCredentials::ValidateSubject checking for subject match\n");
  char cnBuf[256] = "";
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate_), NID_commonName, cnBuf,
                                sizeof cnBuf) < 0)
    cnBuf[0] = '\0';
  StrPtr cn(cnBuf, static_cast<uint32_t>(strlen(cnBuf)));
  auto matched = [](const char* what, const StrPtr& text) {
    if (DebugOn(kDebugSsl, 2))
      DebugOut::Printf("NetSslCredentials::ValidateSubject matched: %s == %s\n", what, text.Text());
  };
  if (host && host->CompareFolded(cn) == 0) return matched("CN", *host);
  if (peer && peer->CompareFolded(cn) == 0) return matched("CN", *peer);
  if (host && cn.HasPrefix("*.", 2)) {
    const char* dot = static_cast<const char*>(memchr(host->Text(), '.', host->Length()));
    if (dot && StrPtr(cn.Text() + 1, cn.Length() - 1) ==
                   StrPtr(dot, static_cast<uint32_t>(host->Text() + host->Length() - dot))) {
      if (DebugOn(kDebugSsl, 2))
        DebugOut::Printf("NetSslCredentials::ValidateSubject matched: Wildcard CN (%s) == %s\n",
                         cn.Text(), host->Text());
      return;
    }
  }
  // The library allocates this list for the caller. The errors in the loop therefore leave by
  // break, not return, to reach the GENERAL_NAMES_free below. The list is null when the
  // certificate has no such extension.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate_, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !found && !e->Test(); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS && host) {
      const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName));
      int len = ASN1_STRING_length(g->d.dNSName);
      // An entry carries its own length and could hold a NUL inside. "abc", NUL, "def" has length
      // 7 but text length 3, and such a name is refused as malformed instead of being compared in
      // part.
      int textLen = static_cast<int>(strnlen(text, static_cast<size_t>(len)));
      if (len != textLen) {
        if (DebugOn(kDebugSsl, 1))
          DebugOut::Printf(
              "NetSslCredentials::ValidateSubject SAN length (%d) doesn't match string length "
              "(%d)!\n",
              len, textLen);
        e->Set(MsgSsl::CertMalformed);
        break;
      }
      if (host->CompareFolded(StrPtr(text, static_cast<uint32_t>(len))) == 0) {
        matched("SAN", *host);
        found = true;
      }
    } else if (g->type == GEN_IPADD && peer && ASN1_STRING_length(g->d.iPAddress) > 0) {
      StrBuf ip;
      if (!SanIpText(g->d.iPAddress, &ip)) {
        if (DebugOn(kDebugSsl, 1))
          DebugOut::Printf("NetSslCredentials::ValidateSubject Bad sized IP Address in cert: %d\n",
                           ASN1_STRING_length(g->d.iPAddress));
        e->Set(MsgSsl::CertMalformed);
        break;
      }
      if (peer->CompareFolded(ip) == 0) {
        matched("SAN", *peer);
        found = true;
      }
    }
  }
  GENERAL_NAMES_free(names);
  if (found || e->Test()) return;
  e->Set(MsgSsl::CertSubjectMismatch).AddArg(cn).AddArg(host ? *host : StrPtr());
}

// Returns true when the order is bad. The certificate must be issued by the first in the chain,
// that one by the second, and so on; issuer and subject names are compared, signatures are not.
bool NetSslCredentials::CheckCertChainOrder(X509* certificate, bool, Error* e) {
  if (!certificate) {
    DebugOut::Printf("NetSslCredentials::CheckCertChainOrder : server cert is NULL\n");
    e->Set(MsgSsl::CertChainValidation);
    return true;
  }
  if (DebugOn(kDebugSsl, 2)) {
    DumpSubject("server cert", 0, certificate, "\n");
    DumpIssuer("           ", 0, certificate, "\n");
    DumpAltSubject("server alt subject", 0, certificate, "\n");
  }
  bool bad = false;
  X509* prev = certificate;
  for (int i = 0; i < GetChainCount(); ++i) {
    X509* c = chain_[static_cast<size_t>(i)];
    if (!c) {
      DebugOut::Printf("Warning: Skipping NULL X.509 certificate #%d in chain\n", i);
      // prev is not moved on, so the next certificate is compared with the last one that was
      // present.
      continue;
    }
    if (DebugOn(kDebugSsl, 2)) {
      DumpSubject("chain  cert", i + 1, c, "\n");
      DumpIssuer("           ", i + 1, c, "\n");
      DumpAltSubject("server alt subject", i + 1, c, "\n");
    }
    if (X509_NAME_cmp(X509_get_issuer_name(prev), X509_get_subject_name(c)) != 0) {
      char a[256], b[256], s[256];
      X509_NAME_oneline(X509_get_subject_name(prev), a, sizeof a);
      X509_NAME_oneline(X509_get_issuer_name(prev), b, sizeof b);
      X509_NAME_oneline(X509_get_subject_name(c), s, sizeof s);
      DebugOut::Printf(
          "* Incorrect cert chain: cert #%d '%s' was signed by '%s' but the next cert was #%d "
          "'%s'.\n* Each certificate in the certificate file must be signed by the following "
          "certificate (if any).\n",
          i, a, b, i + 1, s);
      e->Set(MsgSsl::CertChainValidation);
      // The loop goes on after a mismatch, so the output shows all the broken links at once.
      bad = true;
    }
    prev = c;
  }
  return bad;
}

void NetSslCredentials::GetExpiration(StrBuf* out) {
  out->Clear();
  if (!certificate_) return;
  AsnTimeText(X509_get0_notAfter(certificate_), out);
  // The reason is printed only when the text is empty, which is how AsnTimeText reports a failure.
  tls::internal::Step("NetSslCredentials::GetExpiration BIO_get_mem_ptr", !out->Empty(), "failed");
}

// --- Debug dumps

void NetSslCredentials::OneLineName(X509_NAME* name, StrBuf* out) {
  out->Clear();
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return;
  // X509_NAME_print_ex reports failure with a negative value, so 0 still counts as success. On
  // failure the output stays empty.
  if (name && X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE) >= 0) *out = BioText(bio);
  BIO_free(bio);
}

namespace {

// Index 1 with the label "chain  cert" starts the line with "+ #1 chain  cert: Subject: "; an
// empty label gives "+ #1: Subject: ", and a negative index leaves the number out.
void DumpName(const char* label, int index, X509* cert, const char* lineEnd, bool issuer) {
  StrBuf text("+");
  if (index >= 0) {
    text << " #";
    text.AppendInt64(index);
  }
  if (label && *label) {
    text << " " << label << ": ";
  } else if (index >= 0) {
    text << ": ";
  }
  text << (issuer ? "Issuer:  " : "Subject: ");
  if (cert) {
    StrBuf name;
    NetSslCredentials::OneLineName(
        issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert), &name);
    text << name;
  } else {
    text << "<no cert>";
  }
  DebugOut::Printf("%s%s", text.Text(), lineEnd);
}

}  // namespace

void NetSslCredentials::DumpSubject(const char* label, int index, X509* cert, const char* lineEnd) {
  DumpName(label, index, cert, lineEnd, false);
}

void NetSslCredentials::DumpIssuer(const char* label, int index, X509* cert, const char* lineEnd) {
  DumpName(label, index, cert, lineEnd, true);
}

void NetSslCredentials::DumpAltSubject(const char* label, int index, X509* cert,
                                       const char* lineEnd) {
  if (!cert) return;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  StrBuf text;
  bool first = true;
  // The label must not be null here, unlike in DumpName; an empty one will do.
  size_t labelLen = strlen(label);
  for (int p = 0; names && p < sk_GENERAL_NAME_num(names); ++p) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, p);
    StrBuf value;
    const char* kind;
    if (g->type == GEN_DNS) {
      unsigned char* utf8 = nullptr;
      int n = ASN1_STRING_to_UTF8(&utf8, g->d.dNSName);
      // A name with a NUL inside is shorter as a C string than its length says and is left out. If
      // the conversion failed, n is negative and utf8 is not read.
      bool usable = n > 0 && strlen(reinterpret_cast<char*>(utf8)) == static_cast<size_t>(n);
      if (usable) value.Set(reinterpret_cast<char*>(utf8));
      OPENSSL_free(utf8);
      if (!usable) continue;
      kind = "DNS";
    } else if (g->type == GEN_IPADD && SanIpText(g->d.iPAddress, &value)) {
      kind = "IP";
    } else {
      continue;
    }
    text << "+ #";
    text.AppendInt64(index);
    // The letter is the entry's position in the certificate's list, so entries that are skipped
    // leave gaps: "a" may be followed by "c".
    text.AppendChar('/').AppendChar(static_cast<char>('a' + p));
    if (first) {
      text << " " << label;
    } else {
      text.AppendChar(' ');
      // Indents the later lines by the label's width, so that the colons line up below the first
      // entry.
      for (size_t i = 0; i < labelLen; ++i) text.AppendChar(' ');
    }
    first = false;
    text << " : " << kind << ":" << value << lineEnd;
  }
  GENERAL_NAMES_free(names);
  DebugOut::Printf("%s%s", text.Text(), text.Empty() ? lineEnd : "");
}

// Appends the detail that fits the code: the issuer, one of the validity dates or the policy
// setting; other codes add nothing. VerifyCallback passes its context, ValidateChain passes null
// since the verification is over by then, so the policy line can appear only in the callback's
// trace.
void NetSslCredentials::DumpVerifyDetails(X509* cert, int code, X509_STORE_CTX* ctx, StrBuf* text,
                                          const char* lineEnd) {
  StrBuf value;
  switch (code) {
    case 2:
    case 20:
      OneLineName(cert ? X509_get_issuer_name(cert) : nullptr, &value);
      *text << "issuer= " << value << lineEnd;
      break;
    case 9:
    case 13:
      AsnTimeText(cert ? X509_get0_notBefore(cert) : nullptr, &value);
      *text << "notBefore=" << value << lineEnd;
      break;
    case 10:
    case 14:
      AsnTimeText(cert ? X509_get0_notAfter(cert) : nullptr, &value);
      *text << "notAfter=" << value << lineEnd;
      break;
    case 43:
      if (ctx) {
        *text << "Require explicit Policy: "
              << (X509_STORE_CTX_get_explicit_policy(ctx) ? "True" : "False") << lineEnd;
      }
      break;
    default:
      break;
  }
}
