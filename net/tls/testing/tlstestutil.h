// Helpers for the TLS tests: keys and certificates made at test time with OpenSSL (self-signed or
// signed by a test CA, with chosen names, dates and alternative names), credential directories
// written with chosen modes, and the openssl command line for an independent fingerprint.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace net::testing {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// "rsa" (2048 bits), "ec" (P-256), "ed25519", or "x25519" (a key type the server refuses).
inline Key MakeKey(const std::string& type) {
  if (type == "rsa") return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  if (type == "ec") return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (type == "ed25519") return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
}

// A shared RSA key: generating one takes a while, and most tests only need some key.
inline EVP_PKEY* SharedRsaKey() {
  static Key key = MakeKey("rsa");
  return key.get();
}

struct CertSpec {
  std::string cn = "localhost";
  // Seconds from now; the default is valid from an hour ago for a year.
  long notBefore = -3600;
  long notAfter = 365L * 86400;
  // Alternative names in the openssl configuration form: "DNS:a.example,IP:127.0.0.1".
  std::string san;
  bool ca = false;
  // The issuer's name is the subject's unless set (for a chain in the wrong order).
  std::string issuerCn;

  CertSpec& Cn(const std::string& v) {
    cn = v;
    return *this;
  }
  CertSpec& Dates(long before, long after) {
    notBefore = before;
    notAfter = after;
    return *this;
  }
  CertSpec& San(const std::string& v) {
    san = v;
    return *this;
  }
  CertSpec& Ca() {
    ca = true;
    return *this;
  }
};

// A certificate for key, signed by issuerKey under issuer's name (self-signed when issuer is null).
inline Cert MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer = nullptr,
                     EVP_PKEY* issuerKey = nullptr) {
  static long serial = 1;
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfter);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  if (issuer) {
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  } else if (!spec.issuerCn.empty()) {
    X509_NAME* in = X509_NAME_new();
    X509_NAME_add_entry_by_txt(in, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.issuerCn.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), in);
    X509_NAME_free(in);
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext) {
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  add(NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (spec.ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!spec.san.empty()) add(NID_subject_alt_name, spec.san);
  X509_sign(cert.get(), issuerKey ? issuerKey : key,
            EVP_PKEY_get_base_id(issuerKey ? issuerKey : key) == EVP_PKEY_ED25519 ? nullptr
                                                                                  : EVP_sha256());
  return cert;
}

inline std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  unlink(path.c_str());
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = fclose(f) == 0 && ok;
  return ok && chmod(path.c_str(), mode) == 0;
}

// A fresh directory under TMPDIR, removed with its files when the object goes.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/z7tls-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes privatekey.txt (mode 0600) and certificate.txt (the certificates in order) into dir.
inline bool WriteCredentials(const std::string& dir, EVP_PKEY* key,
                             const std::vector<X509*>& certs) {
  std::string chain;
  for (X509* c : certs) chain += Pem(c);
  return WriteFile(dir + "/privatekey.txt", Pem(key)) &&
         WriteFile(dir + "/certificate.txt", chain, 0644);
}

// Standard output of a shell command; empty when it fails.
inline std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return std::string();
  return out;
}

// The fingerprint of the public key in a PEM certificate file, computed by the openssl and sha1sum
// command lines and formatted as upper-case hex pairs joined by ":".
inline std::string CommandLineFingerprint(const std::string& certFile) {
  std::string hex = Run("openssl x509 -in '" + certFile +
                        "' -pubkey -noout | openssl pkey -pubin -outform DER | sha1sum");
  if (hex.size() < 40) return std::string();
  std::string out;
  for (size_t i = 0; i < 40; i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

}  // namespace net::testing
