// MD5, SHA-1 and SHA-256 over OpenSSL's EVP digests, and the BLAKE3 hasher wrapper.
#include "files/digest.h"

#include <openssl/evp.h>

#include <cstring>

#include "blake3.h"
#include "support/strops.h"

EvpDigest::EvpDigest(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) return;
  ctx_ = EVP_MD_CTX_new();
  // The context holds its own reference to the digest once initialised.
  if (ctx_ && EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  EVP_MD_free(md);
}

EvpDigest::~EvpDigest() { EVP_MD_CTX_free(ctx_); }

void EvpDigest::Add(const void* bytes, size_t n) {
  if (ctx_ && n > 0) EVP_DigestUpdate(ctx_, bytes, n);
}

bool EvpDigest::FinishInto(unsigned char* out, unsigned size) {
  if (!ctx_) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool done = EVP_DigestFinal_ex(ctx_, md, &length) == 1;
  // A finished context takes no more input; start over with the same digest so the object can be
  // used again instead of failing silently on the next update.
  if (EVP_DigestInit_ex(ctx_, nullptr, nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (!done) return false;
  std::memcpy(out, md, length < size ? length : size);
  return true;
}

void MD5::UpdateBytes(const void* bytes, size_t n) {
  if (!ctx_) return;
  Add(bytes, n);
  count_ += static_cast<int64_t>(n);
}

void MD5::Final(StrBuf* out) {
  out->Clear();
  unsigned char md[kSize];
  if (FinishInto(md, kSize)) AppendHexUpper(md, kSize, out);
  count_ = 0;
}

void SHA1::Final(SHA1Digest* out) {
  if (!ctx_) return;
  std::memset(out->bytes, 0, sizeof out->bytes);
  FinishInto(out->bytes, sizeof out->bytes);
}

void SHA1::ToHex(const SHA1Digest& digest, StrBuf* out) {
  out->Clear();
  AppendHexLower(digest.bytes, sizeof digest.bytes, out);
}

void SHA256::Final(SHA256Digest* out) {
  std::memset(out->bytes, 0, sizeof out->bytes);
  FinishInto(out->bytes, sizeof out->bytes);
}

void SHA256::ToHex(const SHA256Digest& digest, StrBuf* out) {
  out->Clear();
  AppendHexLower(digest.bytes, sizeof digest.bytes, out);
}

struct Blake3::Hasher {
  blake3_hasher state;
};

Blake3::Hasher* Blake3::Make() {
  Hasher* hasher = new Hasher;
  blake3_hasher_init(&hasher->state);
  return hasher;
}

void Blake3::Free(Hasher* hasher) { delete hasher; }

void Blake3::Update(Hasher* hasher, const void* bytes, size_t n) {
  blake3_hasher_update(&hasher->state, bytes, n);
}

void Blake3::Reset(Hasher* hasher) { blake3_hasher_reset(&hasher->state); }

void Blake3::Finish(const Hasher* hasher, uint8_t out[kSize]) {
  blake3_hasher_finalize(&hasher->state, out, kSize);
}

void Blake3::Digest(const void* bytes, size_t n, uint8_t out[kSize]) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes, n);
  blake3_hasher_finalize(&hasher, out, kSize);
}
