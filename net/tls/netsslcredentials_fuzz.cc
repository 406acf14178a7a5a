// Fuzzes the credential file reader: the input's first byte picks the file it becomes (the
// certificate file beside a key made at start-up, or the key file beside a certificate made at
// start-up), and the rest is read through ReadCredentials, the chain-order check, the expiration
// text and, for a certificate that read, the peer-side checks.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/tls/netsslcredentials.h"
#include "platform/testing/fuzz_tempdir.h"
#include "support/error.h"

namespace {

constexpr const char* kKeyFile = "privatekey.txt";
constexpr const char* kCertFile = "certificate.txt";

struct Fixture {
  std::string dir = platform::testing::FuzzTempDir("z7-tlsfuzz");
  std::string keyPem;
  std::string certPem;
  // Which file the last input wrote (-1 none yet); the other one still holds the made-up PEM, so
  // only a switch of files needs it written again. Nothing but Put writes these files.
  int fuzzedLast = -1;

  Fixture() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    keyPem = Pem(
        [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    certPem = Pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  template <typename Write>
  static std::string Pem(Write write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }

  // Replaces the file's content; the key file must stay the owner's alone, so both are made 0600.
  void Put(const char* name, const void* data, size_t n) const {
    const std::string path = dir + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) __builtin_trap();
    const char* p = static_cast<const char*>(data);
    while (n) {
      const ssize_t k = write(fd, p, n);
      if (k <= 0) __builtin_trap();
      p += k;
      n -= static_cast<size_t>(k);
    }
    close(fd);
  }

  // The fuzzed bytes into one file and the made-up PEM into the other.
  void Prepare(bool asKey, const uint8_t* data, size_t n) {
    const int fuzzed = asKey ? 1 : 0;
    if (fuzzedLast != fuzzed) {
      if (asKey)
        Put(kCertFile, certPem.data(), certPem.size());
      else
        Put(kKeyFile, keyPem.data(), keyPem.size());
      fuzzedLast = fuzzed;
    }
    Put(asKey ? kKeyFile : kCertFile, data, n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size < 1 || size > 65536) return 0;
  fixture.Prepare(data[0] & 1, data + 1, size - 1);
  NetSslCredentials creds;
  creds.SetSslDir(StrPtr(fixture.dir.c_str()));
  Error e;
  creds.ReadCredentials(&e);
  if (e.Test()) {
    if (creds.GetKey() || creds.GetCertificate()) __builtin_trap();
    return 0;
  }
  if (creds.GetFingerprint().Length() != 59 && creds.GetFingerprint().Length() != 0)
    __builtin_trap();
  creds.CheckCertChainOrder(creds.GetCertificate(), true, &e);
  StrBuf text;
  creds.GetExpiration(&text);
  NetSslCredentials peer;
  Error pe;
  peer.SetPeerCertificate(creds.GetCertificate(), nullptr, nullptr, &pe);
  StrBuf host("localhost");
  StrBuf addr("127.0.0.1");
  peer.ValidateSubject(&host, &addr, &pe);
  peer.ValidateChain(false, &pe);
  return 0;
}
