// Digest objects: MD5 for the digests exchanged with the server, SHA-1 and SHA-256 for the other
// kinds a file can be digested with (all three from OpenSSL, looked up by name), and BLAKE3 for
// chunk maps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/strbuf.h"

struct evp_md_ctx_st;

// The OpenSSL digest context the three digests share. When OpenSSL cannot provide the digest (a
// build or a FIPS set-up without it) there is no context: updates do nothing and the results are
// the empty or zero forms below. Nothing is reported; callers compare results. One thread at a
// time.
class EvpDigest {
 public:
  ~EvpDigest();
  EvpDigest(const EvpDigest&) = delete;
  EvpDigest& operator=(const EvpDigest&) = delete;

  // Whether OpenSSL provided the digest.
  bool Available() const { return ctx_ != nullptr; }

 protected:
  // Looks the digest up by its OpenSSL name and starts a digest.
  explicit EvpDigest(const char* name);
  void Add(const void* bytes, size_t n);
  // Writes the digest of everything added into out (size bytes) and starts a fresh digest, so the
  // object can be used again. False, writing nothing, without a context.
  bool FinishInto(unsigned char* out, unsigned size);

  evp_md_ctx_st* ctx_ = nullptr;
};

class MD5 : public EvpDigest {
 public:
  static constexpr int kSize = 16;

  MD5() : EvpDigest("MD5") {}

  void Update(const StrPtr& text) { UpdateBytes(text.Text(), text.Length()); }
  void UpdateBytes(const void* bytes, size_t n);
  // out becomes the digest of everything added since construction or the last Final, as 32
  // upper-case hexadecimal digits; empty without a context. The count starts again at 0.
  void Final(StrBuf* out);
  // Bytes added since construction or the last Final.
  int64_t Count() const { return count_; }

 private:
  int64_t count_ = 0;
};

struct SHA1Digest {
  uint8_t bytes[20];
};

struct SHA256Digest {
  uint8_t bytes[32];
};

class SHA1 : public EvpDigest {
 public:
  SHA1() : EvpDigest("SHA1") {}

  void Update(const StrPtr& text) { Add(text.Text(), text.Length()); }
  void UpdateBytes(const void* bytes, size_t n) { Add(bytes, n); }
  // Zero-fills out and writes the digest of everything added into it, then starts a fresh digest.
  // Without a context out is left untouched.
  void Final(SHA1Digest* out);
  // out becomes the digest as 40 lower-case hexadecimal digits.
  static void ToHex(const SHA1Digest& digest, StrBuf* out);
};

class SHA256 : public EvpDigest {
 public:
  SHA256() : EvpDigest("SHA256") {}

  void Update(const StrPtr& text) { Add(text.Text(), text.Length()); }
  void UpdateBytes(const void* bytes, size_t n) { Add(bytes, n); }
  // Zero-fills out and, with a context, writes the digest of everything added into it, then starts
  // a fresh digest.
  void Final(SHA256Digest* out);
  // out becomes the digest as 64 lower-case hexadecimal digits.
  static void ToHex(const SHA256Digest& digest, StrBuf* out);
};

// BLAKE3 with its standard 32-byte output. A hasher belongs to one thread at a time.
class Blake3 {
 public:
  static constexpr int kSize = 32;

  struct Hasher;

  // A new initialised hasher on the heap, freed with Free (null is accepted there).
  static Hasher* Make();
  static void Free(Hasher* hasher);
  static void Update(Hasher* hasher, const void* bytes, size_t n);
  // Forgets everything added, as a new hasher; cheaper than Free and Make.
  static void Reset(Hasher* hasher);
  // Writes the digest of everything added so far. The hasher is left as it was: more bytes may
  // follow and a later Finish covers them too.
  static void Finish(const Hasher* hasher, uint8_t out[kSize]);
  // The digest of one block of bytes, with a hasher on the stack.
  static void Digest(const void* bytes, size_t n, uint8_t out[kSize]);
};
