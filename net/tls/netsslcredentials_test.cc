// Tests of the TLS credentials: the credential-file checks with their messages, the fingerprint
// against the openssl command line, the per-depth verify results and the chain and subject checks.
#include "net/tls/netsslcredentials.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "net/tls/testing/tlstestutil.h"
#include "support/error.h"
#include "support/messages/msgssl.h"

namespace {

using net::testing::CertSpec;
using net::testing::MakeCert;

// The expectations below rely on the order of this text: the message set last comes first and the
// earlier ones follow, each after a newline.
std::string Messages(const Error& e) { return e.FmtText().ToString(); }

// The catalog's message, then (set first) the key file's own, which names the file.
std::string Exposed(const std::string& keyFile) {
  return "Z7SSLDIR directory or key and certificate files not secure.\nPrivate key file " +
         keyFile +
         " must belong to this user and be neither readable nor writable by group or others.";
}

// Each row fills a fresh directory, points new credentials at it and compares the whole error text
// of ReadCredentials. The words "exposed" and "mismatch" are placeholders, because those messages
// contain the path of a temporary directory that exists only once the loop runs.
TEST(NetSslCredentialsTest, CredentialFileChecksGiveTheirMessages) {
  EVP_PKEY* key = net::testing::SharedRsaKey();
  net::testing::Cert good = MakeCert(CertSpec{}, key);
  // The dates are offsets from now in seconds. This certificate ran from two hours ago to one hour
  // ago; the next one starts in 86400 seconds, a day from now, so each fails a different end of
  // the notBefore < now < notAfter check.
  net::testing::Cert expired = MakeCert(CertSpec().Dates(-7200, -3600), key);
  net::testing::Cert tomorrow = MakeCert(CertSpec().Dates(86400, 2 * 86400), key);
  net::testing::Key other = net::testing::MakeKey("ec");
  // X25519 only does key agreement and cannot sign, so the file holds a well-formed PEM key that
  // must still be refused for its type.
  net::testing::Key x25519 = net::testing::MakeKey("x25519");

  const std::string missing = "Either privatekey.txt or certificate.txt files do not exist.";
  const std::string dates = "Certificate date range invalid.";
  struct Case {
    const char* name;
    // Fills the directory; the path of the key file is given.
    std::function<void(const std::string& dir)> make;
    // The messages expected; empty means the credentials read.
    std::string expected;
    // Expected to begin with this text instead (the library's own text comes first).
    bool prefixOnly = false;
  };
  const std::vector<Case> cases = {
      {"good", [&](const std::string& d) { net::testing::WriteCredentials(d, key, {good.get()}); },
       ""},
      {"no certificate file",
       [&](const std::string& d) {
         net::testing::WriteFile(d + "/privatekey.txt", net::testing::Pem(key));
       },
       missing},
      {"no key file",
       [&](const std::string& d) {
         net::testing::WriteFile(d + "/certificate.txt", net::testing::Pem(good.get()));
       },
       missing},
      {"key readable by group",
       [&](const std::string& d) {
         net::testing::WriteCredentials(d, key, {good.get()});
         // The mode is changed after a complete, matching pair has been written, so the permission
         // bit is the only thing wrong. 0640 adds just group read and 0602 below just write for
         // others, which shows that a single such bit is enough to refuse the key.
         chmod((d + "/privatekey.txt").c_str(), 0640);
       },
       "exposed"},
      {"key writable by others",
       [&](const std::string& d) {
         net::testing::WriteCredentials(d, key, {good.get()});
         chmod((d + "/privatekey.txt").c_str(), 0602);
       },
       "exposed"},
      {"no PEM key in the key file",
       [&](const std::string& d) {
         net::testing::WriteCredentials(d, key, {good.get()});
         // Only the key file's content is replaced. The expected text comes from the PEM reader,
         // so the file must still pass the existence and permission checks that would otherwise
         // report first.
         net::testing::WriteFile(d + "/privatekey.txt", "not a key\n");
       },
       "NetSslCredentials::ReadCredentials PEM_read_PrivateKey: ", true},
      {"a key type the server cannot use",
       [&](const std::string& d) { net::testing::WriteCredentials(d, x25519.get(), {good.get()}); },
       "Fail load key, not of type RSA/EC/ED25519/ED448."},
      {"a key that is not the certificate's",
       [&](const std::string& d) { net::testing::WriteCredentials(d, other.get(), {good.get()}); },
       "mismatch"},
      {"expired certificate",
       [&](const std::string& d) { net::testing::WriteCredentials(d, key, {expired.get()}); },
       dates},
      {"certificate valid from tomorrow",
       [&](const std::string& d) { net::testing::WriteCredentials(d, key, {tomorrow.get()}); },
       dates},
      {"expired certificate in the chain",
       [&](const std::string& d) {
         // The first certificate is in date and matches the key, so the date message can only come
         // from the second one. This pins that the range check covers the whole file and not just
         // the server's own certificate.
         net::testing::WriteCredentials(d, key, {good.get(), expired.get()});
       },
       dates},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::testing::TempDir dir;
    c.make(dir.Path());
    NetSslCredentials creds;
    // This replaces the directory the constructor took from the settings, and so must come before
    // ReadCredentials, which looks there for both files.
    creds.SetSslDir(StrPtr(dir.Path().c_str()));
    Error e;
    creds.ReadCredentials(&e);
    std::string keyFile = dir.File("privatekey.txt");
    std::string expected = c.expected;
    if (expected == "exposed") expected = Exposed(keyFile);
    if (expected == "mismatch") {
      expected = "Private key " + keyFile + " does not match certificate " +
                 dir.File("certificate.txt") + ".\n";
      // rfind with start position 0 can only match at the very beginning, so this is a "starts
      // with" test. The library's own wording follows the prefix and is not compared, apart from
      // the name of the failing call.
      EXPECT_EQ(Messages(e).rfind(expected, 0), 0u) << Messages(e);
      EXPECT_NE(Messages(e).find("X509_check_private_key"), std::string::npos) << Messages(e);
    } else if (c.prefixOnly) {
      // The catalog's message, then the library's text behind it.
      EXPECT_EQ(Messages(e).rfind(missing + "\n" + expected, 0), 0u) << Messages(e);
    } else {
      // For the row that should succeed the expected text is empty, so this also proves that a
      // good pair leaves no message at all.
      EXPECT_EQ(Messages(e), expected);
    }
    if (expected.empty()) {
      EXPECT_NE(creds.GetKey(), nullptr);
      EXPECT_NE(creds.GetCertificate(), nullptr);
      // A SHA-1 digest has 20 bytes: 40 hex digits and 19 colons between the pairs make 59
      // characters.
      EXPECT_EQ(creds.GetFingerprint().Length(), 59u);
    } else {
      EXPECT_EQ(creds.GetKey(), nullptr) << "a failed read leaves the credentials empty";
      EXPECT_EQ(creds.GetCertificate(), nullptr);
    }
  }
}

TEST(NetSslCredentialsTest, TheDirectoryMustExistAndBeADirectory) {
  net::testing::TempDir dir;
  net::testing::WriteFile(dir.File("plain"), "x");
  // The three paths are an unset directory, a plain file where a directory is needed, and a name
  // that does not exist. All three must end in the same fatal message.
  for (const std::string& path : {std::string(), dir.File("plain"), dir.File("absent")}) {
    SCOPED_TRACE(path);
    NetSslCredentials creds;
    creds.SetSslDir(StrPtr(path.c_str()));
    Error e;
    creds.ReadCredentials(&e);
    EXPECT_EQ(Messages(e), "Z7SSLDIR not defined or does not reference a valid directory.");
    EXPECT_TRUE(e.IsFatal());
  }
}

TEST(NetSslCredentialsTest, TheConstructorReadsZ7SslDir) {
  net::testing::TempDir dir;
  // The variable has to be set before the object is built, since the constructor reads it. It is
  // removed straight afterwards so that later tests in this process do not pick it up, and the
  // check then shows that the object kept the path.
  setenv("Z7SSLDIR", dir.Path().c_str(), 1);
  NetSslCredentials creds;
  unsetenv("Z7SSLDIR");
  EXPECT_EQ(creds.SslDir().ToString(), dir.Path());
}

TEST(NetSslCredentialsTest, FingerprintEqualsTheCommandLinesAndFollowsTheKey) {
  for (const char* type : {"rsa", "ec", "ed25519"}) {
    SCOPED_TRACE(type);
    net::testing::Key key = net::testing::MakeKey(type);
    net::testing::Cert first = MakeCert(CertSpec().Cn("one"), key.get());
    // Name and dates differ from the first certificate but the key is the same. The fingerprint is
    // taken of the public key alone, so both must give the same text.
    net::testing::Cert renewed =
        MakeCert(CertSpec().Cn("two").Dates(-3600, 700L * 86400), key.get());
    net::testing::TempDir dir;
    ASSERT_TRUE(net::testing::WriteCredentials(dir.Path(), key.get(), {first.get()}));
    NetSslCredentials creds;
    creds.SetSslDir(StrPtr(dir.Path().c_str()));
    Error e;
    creds.ReadCredentials(&e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    std::string expected = net::testing::CommandLineFingerprint(dir.File("certificate.txt"));
    // This stops the test when the outside tools gave no usable output, so a missing command is
    // reported as such and not as a wrong fingerprint.
    ASSERT_EQ(expected.size(), 59u) << "openssl or sha1sum did not run";
    EXPECT_EQ(creds.GetFingerprint().ToString(), expected);

    // A renewed certificate with the same key keeps the fingerprint.
    NetSslCredentials peer;
    peer.SetPeerCertificate(renewed.get(), nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    EXPECT_EQ(peer.GetFingerprint().ToString(), expected);
  }
}

// Verification against a store holding the test CA: per-depth results, IsSelfSigned, and what
// ValidateChain makes of them in both modes.
TEST(NetSslCredentialsTest, ChainVerificationAndItsMessages) {
  net::testing::Key caKey = net::testing::MakeKey("ec");
  net::testing::Cert ca = MakeCert(CertSpec().Cn("Test CA").Ca(), caKey.get());
  net::testing::Key key = net::testing::MakeKey("ec");
  net::testing::Cert signedCert = MakeCert(CertSpec{}, key.get(), ca.get(), caKey.get());
  net::testing::Cert selfSigned = MakeCert(CertSpec{}, key.get());
  net::testing::Key otherCaKey = net::testing::MakeKey("ec");
  net::testing::Cert otherCa = MakeCert(CertSpec().Cn("Other CA").Ca(), otherCaKey.get());
  // The issuer of this certificate is never put in the store, so verification cannot find it and
  // ends at depth 0 with code 20.
  net::testing::Cert strangerSigned =
      MakeCert(CertSpec{}, key.get(), otherCa.get(), otherCaKey.get());

  net::testing::Key oldCaKey = net::testing::MakeKey("ec");
  // This CA expired an hour ago while the certificate it signs is in date. It goes into the store
  // as well, so the issuer is found and the only failure left is the CA's date, at depth 1.
  net::testing::Cert oldCa =
      MakeCert(CertSpec().Cn("Old CA").Ca().Dates(-7200, -3600), oldCaKey.get());
  net::testing::Cert oldCaSigned = MakeCert(CertSpec(), key.get(), oldCa.get(), oldCaKey.get());

  // Adding a certificate makes the store take its own reference, so the holders above still free
  // theirs and the store is freed separately at the end of the test.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_add_cert(store, oldCa.get());

  struct Case {
    const char* name;
    X509* cert;
    X509_STORE* store;
    int depth0;
    int depth1;
    // This is also true for the certificate of the unknown CA. IsSelfSigned goes by the recorded
    // results, a report at depth 0 and none for an issuer, and does not compare the subject with
    // the issuer.
    bool selfSigned;
    std::string strict;    // ValidateChain(false) messages' last line
    std::string tolerant;  // ValidateChain(true)
    const char* verifyText;
  };
  const std::string chainFailed = "Certificate chain failed validation.";
  const Case cases[] = {
      {"signed by the trusted CA", signedCert.get(), store, 0, 0, false, "", "", ""},
      // 18: self-signed certificate; nothing reported for an issuer.
      {"self-signed", selfSigned.get(), store, 18, -1, true, chainFailed, "",
       ": self-signed certificate, depth=0 O = Test, CN = localhost depth=0 "},
      // 20: unable to get local issuer certificate.
      {"signed by an unknown CA", strangerSigned.get(), store, 20, -1, true, chainFailed, "",
       ": unable to get local issuer certificate, depth=0 O = Test, CN = localhost depth=0 "
       "issuer= O = Test, CN = Other CA "},
      // 10: certificate has expired, at depth 1, where verification stops: never tolerated.
      {"signed by an expired CA", oldCaSigned.get(), store, -1, 10, false,
       "Certificate failed validation.", "Certificate failed validation.",
       ": certificate has expired, depth=1 O = Test, CN = Old CA depth=1 notAfter="},
      {"no store: nothing verified", signedCert.get(), nullptr, -1, -1, false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetSslCredentials creds;
    Error e;
    creds.SetPeerCertificate(c.cert, nullptr, c.store, &e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    EXPECT_EQ(creds.VerifyResult(0), c.depth0);
    EXPECT_EQ(creds.VerifyResult(1), c.depth1);
    EXPECT_EQ(creds.IsSelfSigned(), c.selfSigned);
    Error strict;
    creds.ValidateChain(false, &strict);
    std::string text = Messages(strict);
    if (c.strict.empty()) {
      EXPECT_EQ(text, "");
    } else {
      // The verdict, then the detail set before it: operation, code text, verify text, depth.
      EXPECT_EQ(text.substr(0, text.find('\n')), c.strict) << text;
      // The detail must start right behind the verdict. "Certificate chain failed validation." has
      // 36 characters, so the newline before the detail has to be at index 36; anything in between
      // would move it.
      EXPECT_EQ(text.find("\nNetSslCredentials::ValidateChain X509_verify_cert: "), c.strict.size())
          << text;
      EXPECT_NE(text.find(c.verifyText), std::string::npos) << text;
    }
    Error tolerant;
    // The second call works on the same recorded results with a separate Error, so the two modes
    // can be compared without verifying again. Codes 18 and 20 pass here, while code 10 gives the
    // same verdict as in strict mode.
    creds.ValidateChain(true, &tolerant);
    std::string tolerantText = Messages(tolerant);
    EXPECT_EQ(tolerantText.substr(0, tolerantText.find('\n')), c.tolerant);
  }
  X509_STORE_free(store);
}

TEST(NetSslCredentialsTest, AnExpiredPeerCertificateIsRefusedBeforeVerification) {
  net::testing::Cert expired =
      MakeCert(CertSpec().Dates(-7200, -3600), net::testing::SharedRsaKey());
  NetSslCredentials creds;
  Error e;
  creds.SetPeerCertificate(expired.get(), nullptr, nullptr, &e);
  EXPECT_EQ(Messages(e), "Certificate date range invalid.");
  // A refused certificate must not be recorded, so the credentials still hold none after the
  // failure.
  EXPECT_EQ(creds.GetCertificate(), nullptr);
  Error none;
  creds.SetPeerCertificate(nullptr, nullptr, nullptr, &none);
  EXPECT_EQ(Messages(none), "SSL credentials do not exist.");
}

TEST(NetSslCredentialsTest, SubjectMatchTable) {
  EVP_PKEY* key = net::testing::SharedRsaKey();
  struct Case {
    const char* cn;
    // The text is a type, a colon and the value, with commas between entries. "IP:::1" is
    // therefore the type "IP:" followed by the IPv6 address "::1".
    const char* san;
    const char* host;  // null: not given
    const char* peer;
    bool match;
  };
  const Case cases[] = {
      {"server.example.com", "", "SERVER.Example.com", nullptr, true},
      {"10.0.0.5", "", "name", "10.0.0.5", true},
      {"*.example.com", "", "a.example.com", nullptr, true},
      {"*.example.com", "", "a.b.example.com", nullptr, false},
      {"*.example.com", "", "a.EXAMPLE.com", nullptr, false},
      {"other", "DNS:alias.example.com,DNS:server.example.com", "Server.example.com", nullptr,
       true},
      {"other", "IP:127.0.0.1", "name", "127.0.0.1", true},
      {"other", "IP:::1", "name", "::1", true},
      {"other", "IP:127.0.0.1", "name", "127.0.0.2", false},
      {"other", "DNS:server.example.com", "elsewhere.example.com", "10.1.1.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cn) + " / " + c.san + " / " + (c.host ? c.host : "-"));
    net::testing::Cert cert = MakeCert(CertSpec().Cn(c.cn).San(c.san), key);
    NetSslCredentials creds;
    Error e;
    creds.SetPeerCertificate(cert.get(), nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test());
    StrBuf host(c.host ? c.host : "");
    StrBuf peer(c.peer ? c.peer : "");
    // A null pointer means the name was not given, which is different from passing an empty
    // string. A match on either the host or the numeric address is enough.
    creds.ValidateSubject(c.host ? &host : nullptr, c.peer ? &peer : nullptr, &e);
    if (c.match) {
      EXPECT_FALSE(e.Test()) << Messages(e);
    } else {
      EXPECT_EQ(Messages(e), std::string("Certificate's subject (") + c.cn +
                                 ") doesn't match Z7PORT (" + (c.host ? c.host : "") + ").");
    }
  }
}

TEST(NetSslCredentialsTest, MalformedAlternativeNamesAreRefused) {
  EVP_PKEY* key = net::testing::SharedRsaKey();
  // A DNS name with an embedded NUL, and an IP entry of 5 bytes, put in by hand.
  for (int kind : {GEN_DNS, GEN_IPADD}) {
    SCOPED_TRACE(kind);
    net::testing::Cert cert = MakeCert(CertSpec().Cn("other"), key);
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    if (kind == GEN_DNS) {
      ASN1_STRING_set(s, "host\0.evil.com", 14);
      ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
      // The length is given because the text contains a NUL: 4 characters, the NUL and 9 more make
      // 14. Measuring it as a C string would stop at 4 and store a plain "host".
      ASN1_STRING_set(ia5, "host\0.evil.com", 14);
      GENERAL_NAME_set0_value(g, GEN_DNS, ia5);
      // The set0 call hands its value over to the general name. In this branch that is the IA5
      // string, so the octet string stays ours and is freed here; in the other branch it is handed
      // over and must not be.
      ASN1_OCTET_STRING_free(s);
    } else {
      ASN1_STRING_set(s, "\x01\x02\x03\x04\x05", 5);
      GENERAL_NAME_set0_value(g, GEN_IPADD, s);
    }
    sk_GENERAL_NAME_push(names, g);
    // The add1 call encodes the names into the certificate and does not take them over, so the
    // list, with the entry pushed into it, is still ours to free.
    X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, 0);
    GENERAL_NAMES_free(names);
    NetSslCredentials creds;
    Error e;
    creds.SetPeerCertificate(cert.get(), nullptr, nullptr, &e);
    StrBuf host("host");
    StrBuf peer("1.2.3.4");
    creds.ValidateSubject(&host, &peer, &e);
    EXPECT_EQ(Messages(e), "Certificate is malformed.");
  }
}

TEST(NetSslCredentialsTest, ChainOrderIsChecked) {
  net::testing::Key rootKey = net::testing::MakeKey("ec");
  net::testing::Cert root = MakeCert(CertSpec().Cn("Root").Ca(), rootKey.get());
  net::testing::Key midKey = net::testing::MakeKey("ec");
  net::testing::Cert mid =
      MakeCert(CertSpec().Cn("Intermediate").Ca(), midKey.get(), root.get(), rootKey.get());
  net::testing::Key key = net::testing::MakeKey("ec");
  net::testing::Cert leaf = MakeCert(CertSpec{}, key.get(), mid.get(), midKey.get());
  for (bool ordered : {true, false}) {
    SCOPED_TRACE(ordered);
    net::testing::TempDir dir;
    std::vector<X509*> certs = {leaf.get(), mid.get(), root.get()};
    // Only the two issuers are swapped. The leaf stays first because ReadCredentials needs the
    // first certificate to match the key, and the read is expected to succeed in both orders; only
    // CheckCertChainOrder tells them apart.
    if (!ordered) std::swap(certs[1], certs[2]);
    ASSERT_TRUE(net::testing::WriteCredentials(dir.Path(), key.get(), certs));
    NetSslCredentials creds;
    creds.SetSslDir(StrPtr(dir.Path().c_str()));
    Error e;
    creds.ReadCredentials(&e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    // Three certificates were written, but the first is kept apart as the server's own, which
    // leaves two in the chain.
    EXPECT_EQ(creds.GetChainCount(), 2);
    bool bad = creds.CheckCertChainOrder(creds.GetCertificate(), true, &e);
    EXPECT_EQ(bad, !ordered);
    // Root before intermediate: both links are wrong, and each is reported.
    EXPECT_EQ(Messages(e), ordered ? ""
                                   : "Certificate chain failed validation.\nCertificate chain "
                                     "failed validation.");
  }
}

TEST(NetSslCredentialsTest, ExpirationText) {
  net::testing::Cert cert = MakeCert(CertSpec{}, net::testing::SharedRsaKey());
  NetSslCredentials creds;
  StrBuf text;
  // Without a certificate the call must leave the text empty and not fail.
  creds.GetExpiration(&text);
  EXPECT_TRUE(text.Empty());
  Error e;
  creds.SetPeerCertificate(cert.get(), nullptr, nullptr, &e);
  creds.GetExpiration(&text);
  // "Mon DD HH:MM:SS YYYY GMT"
  EXPECT_EQ(text.Length(), 24u) << text.Text();
  EXPECT_NE(text.ToString().find(" GMT"), std::string::npos) << text.Text();
}

}  // namespace
