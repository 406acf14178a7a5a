// Digests against published test vectors (RFC 1321, FIPS 180) and against the system's md5sum,
// sha1sum, sha256sum and b3sum on files written here; the behaviour without an OpenSSL digest.
#include "files/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// An empty TMPDIR counts as unset; taken literally it would put the file in the root directory.
std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/" + name;
}

// Returns void because the ASSERT macros leave with a plain return. A failed assertion ends this
// helper only: the failure is recorded, but the calling test runs on.
void WriteFile(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  // Items of size 1 make the return value a byte count, so empty content passes as 0 == 0.
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
  // fclose flushes the buffered bytes, so a write error may show only here. The tools read the
  // file by path afterwards and need it complete.
  ASSERT_EQ(std::fclose(f), 0);
}

// The first word a tool prints for a file: its digest. The paths are made here, without quotes.
std::string ToolDigest(const char* tool, const std::string& path) {
  // The path is quoted to stay one shell word, while tool is left bare so that "b3sum --no-names"
  // splits into program and option.
  const std::string command = std::string(tool) + " '" + path + "'";
  FILE* p = popen(command.c_str(), "r");
  // Failures come back as text that can't equal a digest, so the caller's EXPECT_EQ fails and
  // prints the reason.
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // The exit status is known only after the output has been read to its end. A tool that isn't
  // installed also lands here, as the shell then exits with 127.
  if (pclose(p) != 0) return "tool failed: " + out;
  return out.substr(0, out.find_first_of(" \n"));
}

// Only A to F are changed, which is enough for hexadecimal digits. Needed because MD5::Final
// writes upper case and md5sum prints lower case.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Uses a new object for each call, so the result can't depend on earlier input; the tests use it
// as the reference for reused objects. The digits are upper case.
std::string Md5Hex(const std::string& data) {
  MD5 md5;
  md5.UpdateBytes(data.data(), data.size());
  StrBuf out;
  md5.Final(&out);
  return out.ToString();
}

std::string Sha1Hex(const std::string& data) {
  SHA1 sha;
  sha.UpdateBytes(data.data(), data.size());
  SHA1Digest d;
  sha.Final(&d);
  StrBuf out;
  SHA1::ToHex(d, &out);
  return out.ToString();
}

std::string Sha256Hex(const std::string& data) {
  SHA256 sha;
  sha.UpdateBytes(data.data(), data.size());
  SHA256Digest d;
  sha.Final(&d);
  StrBuf out;
  SHA256::ToHex(d, &out);
  return out.ToString();
}

// Writes the high half of each byte first: 0xAF gives 10 and then 15, so "af". Blake3 hands out
// raw bytes only, unlike the SHA classes with their ToHex.
std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

std::string Blake3Hex(const std::string& data) {
  uint8_t out[Blake3::kSize];
  Blake3::Digest(data.data(), data.size(), out);
  return Hex(out, sizeof out);
}

// The input of the official BLAKE3 test vectors: byte i is i % 251.
std::string Blake3VectorInput(size_t n) {
  std::string s(n, '\0');
  // As 251 doesn't divide the chunk size, neighbouring chunks differ: the second one starts at
  // 1024 % 251 = 20, not 0. Chunks mixed up or hashed twice would therefore change the digest.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(MD5Test, Rfc1321Suite) {
  struct Row {
    const char* input;
    const char* digest;
  };
  const Row rows[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(Md5Hex(r.input), r.digest);
    // The same bytes one at a time, through the StrPtr form.
    MD5 md5;
    // The empty row makes no Update call at all, so it also covers Final on an object that was
    // never fed.
    for (const char* p = r.input; *p; ++p) md5.Update(StrPtr(p, 1));
    StrBuf out;
    md5.Final(&out);
    EXPECT_EQ(out, r.digest);
  }
}

TEST(MD5Test, CountsBytesAndStartsOverAfterFinal) {
  MD5 md5;
  // Without a context the count would stay 0 and the digests empty, so the checks below would mean
  // nothing.
  ASSERT_TRUE(md5.Available());
  md5.Update("abc");
  md5.UpdateBytes("defgh", 5);
  // 3 bytes through the StrPtr form and 5 through UpdateBytes: both reach the same counter.
  EXPECT_EQ(md5.Count(), 8);
  StrBuf out("old text is replaced");
  md5.Final(&out);
  EXPECT_EQ(out, Md5Hex("abcdefgh").c_str());
  EXPECT_EQ(md5.Count(), 0);
  // A finished object digests anew rather than refusing or continuing the old input.
  md5.Update("abc");
  md5.Final(&out);
  EXPECT_EQ(out, "900150983CD24FB0D6963F7D28E17F72");
  // Final twice in a row: the first call restarted the context, so the second gives the digest of
  // no input rather than repeating the last one.
  md5.Final(&out);
  EXPECT_EQ(out, "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(SHATest, Fips180Examples) {
  struct Row {
    std::string input;
    const char* sha1;
    const char* sha256;
  };
  // The 56-byte message doesn't fit one 64-byte block together with its padding (56 + 1 + 8 = 65),
  // so it takes two. The million bytes fill exactly 15625 blocks, which leaves the padding a block
  // of its own.
  const Row rows[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row& r : rows) {
    // Cut to 20 characters so that a failure in the last row doesn't print a million of them.
    SCOPED_TRACE(r.input.substr(0, 20));
    EXPECT_EQ(Sha1Hex(r.input), r.sha1);
    EXPECT_EQ(Sha256Hex(r.input), r.sha256);
  }
}

TEST(SHATest, StartsOverAfterFinal) {
  SHA256 sha;
  sha.Update("ab");
  sha.Update("c");
  SHA256Digest d;
  sha.Final(&d);
  StrBuf hex;
  SHA256::ToHex(d, &hex);
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Had the state survived Final, this would be the digest of "abcabc" and not the same value
  // again.
  sha.Update("abc");
  sha.Final(&d);
  SHA256::ToHex(d, &hex);
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  SHA1 sha1;
  sha1.Update("abc");
  SHA1Digest d1;
  sha1.Final(&d1);
  // Overwrites the digest of "abc" with that of no input; only this second result is checked.
  sha1.Final(&d1);
  SHA1::ToHex(d1, &hex);
  EXPECT_EQ(hex, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// A digest OpenSSL cannot provide (here: none matches the default property query) leaves the
// objects without a context, with the documented results.
TEST(DigestTest, WithoutAnOpenSslDigest) {
  // The null library context is the default one, the same that EvpDigest's constructor fetches
  // from, so the three constructors below get no digest and leave ctx_ null.
  ASSERT_EQ(EVP_set_default_properties(nullptr, "provider=z7-no-such-provider"), 1);
  MD5 md5;
  SHA1 sha1;
  SHA256 sha256;
  // The default properties hold for the whole process, so they are set again before any check can
  // end the test early. The three objects stay without a context, since only the constructor looks
  // a digest up.
  ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);

  EXPECT_FALSE(md5.Available());
  EXPECT_FALSE(sha1.Available());
  EXPECT_FALSE(sha256.Available());
  md5.Update("abc");
  // UpdateBytes returns before counting when there is no context, so the count is 0 and not 3.
  EXPECT_EQ(md5.Count(), 0);
  StrBuf out("previous");
  md5.Final(&out);
  EXPECT_EQ(out, "");

  SHA1Digest d1;
  // A filler that is neither zero nor a digest tells "left untouched" from "zero-filled". The two
  // classes differ here: SHA1::Final returns before its memset, SHA256::Final clears the bytes
  // first.
  std::memset(d1.bytes, 0x5A, sizeof d1.bytes);
  sha1.Update("abc");
  sha1.Final(&d1);
  for (uint8_t b : d1.bytes) EXPECT_EQ(b, 0x5A);

  SHA256Digest d256;
  std::memset(d256.bytes, 0x5A, sizeof d256.bytes);
  sha256.Update("abc");
  sha256.Final(&d256);
  for (uint8_t b : d256.bytes) EXPECT_EQ(b, 0);

  // The lookup works again once the query is back.
  EXPECT_TRUE(MD5().Available());
}

TEST(Blake3Test, EmptyInput) {
  uint8_t oneShot[Blake3::kSize];
  // A null pointer goes with length 0, while the hasher below gets no Update at all; both must
  // give the same digest.
  Blake3::Digest(nullptr, 0, oneShot);
  Blake3::Hasher* h = Blake3::Make();
  uint8_t fresh[Blake3::kSize];
  Blake3::Finish(h, fresh);
  Blake3::Free(h);
  EXPECT_EQ(Hex(oneShot, sizeof oneShot), Hex(fresh, sizeof fresh));
  // The official vector for length 0.
  EXPECT_EQ(Hex(oneShot, sizeof oneShot),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// The published BLAKE3 test vectors (the first 32 bytes of each output) for lengths across the
// chunk (1024) and block (64) boundaries, one-shot and through a reused hasher fed one chunk at a
// time.
TEST(Blake3Test, PublishedVectors) {
  struct Row {
    size_t length;
    const char* hash;
  };
  // The two longest inputs are whole numbers of chunks: 31744 is 31 and 102400 is 100.
  const Row rows[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
      {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
      {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
      {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
      {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
      {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
      {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
      {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  // One hasher serves every row: Reset must forget the previous row's bytes entirely.
  Blake3::Hasher* h = Blake3::Make();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    const std::string input = Blake3VectorInput(row.length);
    EXPECT_EQ(Blake3Hex(input), row.hash);
    Blake3::Reset(h);
    // Length 2049 is fed as 1024, 1024 and 1. Length 0 skips the loop, so Finish follows Reset
    // directly.
    for (size_t at = 0; at < input.size(); at += 1024)
      Blake3::Update(h, input.data() + at, std::min<size_t>(1024, input.size() - at));
    uint8_t out[Blake3::kSize];
    Blake3::Finish(h, out);
    EXPECT_EQ(Hex(out, sizeof out), row.hash);
    // Dirties the hasher after its digest is taken, so the next row matches only if Reset drops
    // these bytes too.
    Blake3::Update(h, "left over", 9);
  }
  Blake3::Free(h);
}

// The lengths of the official vectors, across chunk (1024) and block (64) boundaries, checked
// against b3sum, and fed to a hasher in uneven pieces.
TEST(Blake3Test, VectorLengthsAgainstB3sum) {
  // The same lengths as in the table of PublishedVectors; a length added there belongs here as
  // well.
  const size_t lengths[] = {0,    1,    1023, 1024, 1025, 2048, 2049, 3072, 3073,  4096,  4097,
                            5120, 5121, 6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400};
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::string input = Blake3VectorInput(n);
    const std::string path = TempPath("b3-" + std::to_string(n));
    WriteFile(path, input);
    const std::string want = ToolDigest("b3sum --no-names", path);
    EXPECT_EQ(Blake3Hex(input), want);

    Blake3::Hasher* h = Blake3::Make();
    size_t at = 0;
    // The pieces grow as 1, 4, 13, 40, 121, 364 and so on, and the last is cut to what remains.
    // For 1025 bytes the first six make 543, and the next, 1093, is cut to 482.
    for (size_t piece = 1; at < n; piece = piece * 3 + 1) {
      const size_t take = std::min(piece, n - at);
      Blake3::Update(h, input.data() + at, take);
      at += take;
    }
    uint8_t out[Blake3::kSize];
    Blake3::Finish(h, out);
    EXPECT_EQ(Hex(out, sizeof out), want);
    // Finish leaves the hasher as it was: more input continues the same digest.
    Blake3::Update(h, "x", 1);
    Blake3::Finish(h, out);
    // The reference hashes all n + 1 bytes in one call, so it fails if the first Finish changed
    // the hasher's state.
    EXPECT_EQ(Hex(out, sizeof out), Blake3Hex(input + "x"));
    Blake3::Free(h);
    std::remove(path.c_str());
  }
}

// A few megabytes of random bytes, fed in uneven pieces, against the system's tools.
TEST(DigestTest, LargeFileAgainstSystemTools) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937_64 rng(20240601);
  // The extra 123 bytes keep the length off a block boundary: the last 64-byte block holds 59.
  std::string data(5 * 1024 * 1024 + 123, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  const std::string path = TempPath("digest-large.bin");
  WriteFile(path, data);

  MD5 md5;
  SHA1 sha1;
  SHA256 sha256;
  Blake3::Hasher* b3 = Blake3::Make();
  std::mt19937 sizes(7);
  // The position moves only in the body. A draw of 0 makes an empty update and leaves it where it
  // is, and the next round draws again.
  for (size_t at = 0; at < data.size();) {
    const size_t take = std::min<size_t>(sizes() % 70000, data.size() - at);
    md5.UpdateBytes(data.data() + at, take);
    sha1.UpdateBytes(data.data() + at, take);
    sha256.UpdateBytes(data.data() + at, take);
    Blake3::Update(b3, data.data() + at, take);
    at += take;
  }
  // Must come before Final, which sets the count back to 0.
  EXPECT_EQ(md5.Count(), static_cast<int64_t>(data.size()));
  StrBuf md5Hex;
  md5.Final(&md5Hex);
  SHA1Digest d1;
  sha1.Final(&d1);
  StrBuf sha1Hex;
  SHA1::ToHex(d1, &sha1Hex);
  SHA256Digest d256;
  sha256.Final(&d256);
  StrBuf sha256Hex;
  SHA256::ToHex(d256, &sha256Hex);
  uint8_t b3out[Blake3::kSize];
  Blake3::Finish(b3, b3out);
  Blake3::Free(b3);

  EXPECT_EQ(Lower(md5Hex.ToString()), ToolDigest("md5sum", path));
  EXPECT_EQ(sha1Hex.ToString(), ToolDigest("sha1sum", path));
  EXPECT_EQ(sha256Hex.ToString(), ToolDigest("sha256sum", path));
  EXPECT_EQ(Hex(b3out, sizeof b3out), ToolDigest("b3sum --no-names", path));
  // The text forms: MD5 upper case, SHA lower case.
  EXPECT_EQ(md5Hex.Length(), 32u);
  EXPECT_EQ(md5Hex.ToString().find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(sha1Hex.Length(), 40u);
  EXPECT_EQ(sha256Hex.Length(), 64u);
  EXPECT_EQ(sha256Hex.ToString().find_first_of("ABCDEF"), std::string::npos);
  // The file goes only after all four tools have read it.
  std::remove(path.c_str());
}

}  // namespace
