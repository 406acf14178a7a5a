// Fuzzes the credential file reader: the input's first byte picks the file it becomes (the
// certificate file beside a key made at start-up, or the key file beside a certificate made at
// start-up), and the rest is read through ReadCredentials, the chain-order check, the expiration
// text and, for a certificate that read, the peer-side checks.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "net/tls/netsslcredentials.h"
#include "support/error.h"

namespace {

struct Fixture {
  std::string dir;
  std::string keyPem;
  std::string certPem;

  Fixture() {
    char tmpl[] = "/tmp/z7tlsfuzz-XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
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
  ~Fixture() {
    unlink((dir + "/privatekey.txt").c_str());
    unlink((dir + "/certificate.txt").c_str());
    rmdir(dir.c_str());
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

  void Put(const char* name, const uint8_t* data, size_t n) const {
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return;
    if (n) fwrite(data, 1, n, f);
    fclose(f);
    chmod(path.c_str(), 0600);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size < 1 || size > 65536 || fixture.dir.empty()) return 0;
  const bool asKey = data[0] & 1;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  if (asKey) {
    fixture.Put("privatekey.txt", rest, n);
    fixture.Put("certificate.txt", reinterpret_cast<const uint8_t*>(fixture.certPem.data()),
                fixture.certPem.size());
  } else {
    fixture.Put("privatekey.txt", reinterpret_cast<const uint8_t*>(fixture.keyPem.data()),
                fixture.keyPem.size());
    fixture.Put("certificate.txt", rest, n);
  }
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
