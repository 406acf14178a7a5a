// NetSslCredentials: the key material of one side of a TLS connection: the server's private key and
// certificate chain read from Z7SSLDIR, or the certificate a server presented with the result of
// verifying each depth of its chain; and the checks the identity check asks of it.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "support/strbuf.h"

class Error;

// Ownership: the key, the certificate and the chain's certificates are freed here only while the
// matching owns flag is set. Server side, the files' contents are owned until the server context
// takes them (the flags are then cleared); client side, the peer's certificate and chain belong to
// the TLS connection and are never owned.
//
// Secrets: the private key is never written to a trace, a log or an error message; only the public
// key's fingerprint and certificate names are.
//
// Threads: client-side credentials belong to one transport and its thread; server-side credentials
// belong to the listening endpoint and are changed only under the server context's mutex.
class NetSslCredentials {
 public:
  static constexpr char kKeyFile[] = "privatekey.txt";
  static constexpr char kCertFile[] = "certificate.txt";
  // The DER public key a fingerprint is taken of is at most this long.
  static constexpr int kMaxPublicKey = 20480;
  // The verify codes a tolerant chain check lets pass (OpenSSL's X509_V_ERR numbers).
  static bool IsToleratedVerifyCode(int code);

  // testMode false reads Z7SSLDIR from the settings; true uses "/tmp/4kssldir" and "TestHost".
  explicit NetSslCredentials(bool testMode = false);
  ~NetSslCredentials();
  NetSslCredentials(const NetSslCredentials&) = delete;
  NetSslCredentials& operator=(const NetSslCredentials&) = delete;

  // Server side: checks the directory and both files, reads the key and the certificate chain and
  // computes the fingerprint. On failure the credentials are left empty and e holds the messages.
  void ReadCredentials(Error* e);
  void ValidateSslDir(Error* e);
  // Both files must exist; the key file must belong to this user and be closed to group and
  // others (a key anyone else can read is no longer private).
  void ValidateCredentialFiles(Error* e);
  // "Certificate date range invalid." unless notBefore < now < notAfter.
  static void ValidateCertDateRange(X509* certificate, Error* e);
  // The SHA-1 of the DER SubjectPublicKeyInfo, "AB:CD:..." (59 characters).
  void GetFingerprintFromCert(Error* e);
  // Frees what is owned (the chain always when owned; certificate and key as asked) and clears both
  // owns flags.
  void Release(bool freeCertificate, bool freeKey);

  // Client side: records the server's certificate (not owned), its fingerprint, and the result of
  // verifying it against store (none: nothing is verified) with the certificates the peer sent.
  void SetPeerCertificate(X509* certificate, STACK_OF(X509) * chain, X509_STORE* store, Error* e);
  // The verify callback: records the code and certificate of every depth; returns preverify.
  static int VerifyCallback(int preverify, X509_STORE_CTX* ctx);
  // Verification reported something for depth 0 and nothing for an issuer.
  bool IsSelfSigned() const;
  // Turns the recorded verify results into messages; tolerant lets the tolerated codes pass.
  void ValidateChain(bool tolerant, Error* e);
  // Whether the certificate names the host as written (CN, one-label wildcard CN, SAN DNS) or the
  // peer's numeric address (CN, SAN IP). Either may be null.
  void ValidateSubject(const StrPtr* hostAsWritten, const StrPtr* numericPeer, Error* e);
  // Each certificate must be signed by the one after it; true when one is not.
  bool CheckCertChainOrder(X509* certificate, bool verbose, Error* e);
  // The certificate's notAfter as ASN1_TIME_print writes it; empty without one.
  void GetExpiration(StrBuf* out);

  EVP_PKEY* GetKey() const { return key_; }
  X509* GetCertificate() const { return certificate_; }
  X509* GetChainCert(int index) const;
  int GetChainCount() const { return static_cast<int>(chain_.size()); }
  const StrBuf& GetFingerprint() const { return fingerprint_; }
  const StrBuf& SslDir() const { return sslDir_; }
  void SetSslDir(const StrPtr& dir) { sslDir_.Set(dir); }
  // The verify result recorded for depth; -1 when nothing was.
  int VerifyResult(int depth) const;
  void SetOwnsKey(bool owns) { ownsKey_ = owns; }
  void SetOwnsCertificate(bool owns) { ownsCertificate_ = owns; }
  // Server side: the chain goes to the server context, which frees it from then on.
  void ForgetChain() { chain_.clear(); }

  // Debug dumps of certificate names (see the .cc).
  static void DumpSubject(const char* label, int index, X509* cert, const char* lineEnd);
  static void DumpIssuer(const char* label, int index, X509* cert, const char* lineEnd);
  static void DumpAltSubject(const char* label, int index, X509* cert, const char* lineEnd);
  // X509_NAME_print_ex with XN_FLAG_ONELINE.
  static void OneLineName(X509_NAME* name, StrBuf* out);

 private:
  int& ResultAt(int depth);
  void DumpVerifyDetails(X509* cert, int code, X509_STORE_CTX* ctx, StrBuf* text,
                         const char* lineEnd);

  EVP_PKEY* key_ = nullptr;
  X509* certificate_ = nullptr;
  // Server side: the certificates after the first in the file. Client side: entry d - 1 is the
  // certificate verification saw at depth d (null for a depth it did not report).
  std::vector<X509*> chain_;
  // Per depth the last verify code reported, -1 for none; starts with 5 entries.
  std::vector<int> verifyResults_;
  StrBuf fingerprint_;
  // This machine's host name.
  StrBuf host_;
  bool ownsKey_ = true;
  bool ownsCertificate_ = true;
  StrBuf sslDir_;
};

// The "Successfully called" / "Failed" step traces of the TLS code, and OpenSSL's error text.
namespace tls::internal {
// The first queued OpenSSL error's text (at most 256 bytes), or empty; the queue is emptied.
StrBuf TakeLibraryError();
// The text of one OpenSSL error code.
StrBuf LibraryErrorText(unsigned long code);
// At ssl level 3 or more "<label> Successfully called.\n" when ok; at level 1 or more
// "<label> Failed: <why>\n" when not.
void Step(const char* label, bool ok, const char* why);
}  // namespace tls::internal
