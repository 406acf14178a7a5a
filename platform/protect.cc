// Protected stored values: AES-256-GCM under a per-user key file that is checked before every use
// and created so that no reader ever sees a partly written key.
#include "platform/protect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/registry.h"

namespace platform {
namespace {

// The key length of AES-256, and also the exact size LoadKey demands of the key file.
constexpr size_t kKeyBytes = 32;
// This is the default IV length of OpenSSL's GCM ciphers, so neither direction sets one. Another
// value would need an explicit control call and would make stored blobs unreadable.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Stored secrets are passwords and tickets; anything near the cipher's int lengths is a caller's
// mistake.
constexpr size_t kMaxClearBytes = 1u << 20;

// Wipes the key when it goes out of scope, whatever path leaves.
struct KeyBytes {
  // Left uninitialized: the contents count as a key only after LoadKey or CreateKey has returned
  // 0. The struct is handed around by pointer so that no further copies arise.
  unsigned char bytes[kKeyBytes];
  ~KeyBytes() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Lets every return path release the context, including a cipher step that fails halfway.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Sets *dir in any case, as LoadKey needs it for the directory check. An empty result means there
// is no user hive directory, which both callers turn into ENOENT.
std::string KeyPath(std::string* dir) {
  *dir = registry::HiveDirectory(registry::Hive::kUser);
  return dir->empty() ? std::string() : *dir + "/" + kProtectKeyFileName;
}

// Folds ASCII letters only, independent of the locale, so "z7passwd" and "Z7PASSWD" authenticate
// alike. A change to this folding would make values already stored under affected names fail to
// open.
std::string AssociatedData(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// Another user able to write the directory could swap the key under us.
bool TrustedDirectory(const std::string& dir) {
  // With lstat, a symbolic link in place of the directory fails the S_ISDIR test. Modes 0700 and
  // 0755 pass; 0777 fails on its group and other write bits.
  struct stat st;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// 0 with the key read; ENOENT when there is no key file; EACCES when one exists but is not to be
// trusted; another errno when it cannot be read.
int LoadKey(const std::string& dir, const std::string& path, KeyBytes* key) {
  // A symbolic link makes the open fail with ELOOP, reported as EACCES so that it is not mistaken
  // for a missing key. O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file
  // test then refuses.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP ? EACCES : errno;
  struct stat st;
  int e = 0;
  // The checks use the open descriptor, so they describe the same file the bytes are read from,
  // even if the path is changed meanwhile. Mode 0640 fails because 0640 & 077 leaves 040.
  if (fstat(fd, &st) != 0)
    e = errno;
  else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
           st.st_size != static_cast<off_t>(kKeyBytes) || !TrustedDirectory(dir))
    e = EACCES;
  size_t got = 0;
  // A read may return fewer bytes than asked, so it repeats until 32 are in. End of file before
  // that means the file shrank after the size check, and the partial key is refused.
  while (!e && got < kKeyBytes) {
    ssize_t n = read(fd, key->bytes + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      e = errno;
    else if (n == 0)
      e = EACCES;
    else
      got += static_cast<size_t>(n);
  }
  close(fd);
  return e;
}

// Writes a fresh key to a private temporary file and links it into place, so the key file appears
// whole or not at all; when another process won the race its key is used.
int CreateKey(const std::string& dir, const std::string& path, KeyBytes* key) {
  // The directory has to exist before the temporary file can be made in it.
  int e = registry::EnsureHiveDirectory(registry::Hive::kUser);
  if (e) return e;
  if (RAND_bytes(key->bytes, kKeyBytes) != 1) return EIO;
  // The temporary file sits beside the final one because a hard link cannot cross file systems.
  std::string tmp = path + ".tmp.XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) return errno;
  size_t done = 0;
  while (!e && done < kKeyBytes) {
    ssize_t n = write(fd, key->bytes + done, kKeyBytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      e = errno;
    else
      done += static_cast<size_t>(n);
  }
  // The umask may have narrowed the mode mkostemp asked for; this makes it exactly 0600.
  if (!e && fchmod(fd, 0600) != 0) e = errno;
  // The data is flushed before the final name exists, so a crash should not leave a key file under
  // that name with its contents unwritten.
  if (!e && fsync(fd) != 0) e = errno;
  // The descriptor is closed whatever happened before, but an earlier error is the one reported.
  if (close(fd) != 0 && !e) e = errno;
  // Unlike rename, link refuses an existing target. Replacing a key another process has just made
  // would leave the values encrypted with it unreadable.
  if (!e && link(tmp.c_str(), path.c_str()) != 0) e = errno;
  // Runs on success and failure alike; after a successful link the data lives on under the final
  // name.
  unlink(tmp.c_str());
  // LoadKey overwrites the bytes generated here and applies its usual checks, so an existing file
  // that fails them still gives EACCES.
  if (e == EEXIST) return LoadKey(dir, path, key);
  return e;
}

// Only a missing key file leads to a new one. EACCES and read errors go back to the caller, since
// a new key could not open what was stored under the old one.
int KeyForWriting(KeyBytes* key) {
  std::string dir;
  std::string path = KeyPath(&dir);
  if (path.empty()) return ENOENT;
  int e = LoadKey(dir, path, key);
  if (e == ENOENT) e = CreateKey(dir, path, key);
  return e;
}

// Maps each byte to its 6-bit value, or to -1 outside the alphabet, "=" included. The initializer
// of the static flag fills the table once, even when threads arrive together.
const signed char* Base64Table() {
  static signed char table[256];
  static bool made = [] {
    for (int i = 0; i < 256; ++i) table[i] = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return true;
  }();
  (void)made;
  return table;
}

}  // namespace

// The comparison is case-sensitive, and the prefix alone decides: a plain text starting with it is
// treated as protected.
bool IsProtectedValue(std::string_view stored) { return stored.starts_with(kProtectedPrefix); }

// Three bytes become four characters, rounded up: 34 bytes give 4 * 12 = 48. EVP_EncodeBlock also
// writes a NUL after them, which falls on the string's own terminator.
std::string EncodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// On false, *out may hold the groups decoded before the bad one, so callers must not use it. Empty
// text decodes to empty bytes.
bool DecodeBase64(std::string_view text, std::string* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  const signed char* table = Base64Table();
  out->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognized only at the end of the last group; any other "=" reaches the table and
    // is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    // Four 6-bit values make 24 bits, with padding counted as zero. "Zg==" gives 25 and 32, so v
    // is 0x660000 and the one byte out is 0x66, "f"; "Zh==" gives 0x661000, whose leftover bits
    // are refused.
    unsigned v = 0;
    for (int j = 0; j < 4; ++j) {
      int d = j >= 4 - pad ? 0 : table[static_cast<unsigned char>(text[i + j])];
      if (d < 0) return false;
      v = v << 6 | static_cast<unsigned>(d);
    }
    // Bits that the padding leaves over must be zero, so each blob has exactly one spelling.
    if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff))) return false;
    out->push_back(static_cast<char>(v >> 16));
    if (pad < 2) out->push_back(static_cast<char>(v >> 8 & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(v & 0xff));
  }
  return true;
}

int ProtectValue(std::string_view valueName, std::string_view clear, std::string* stored) {
  // Bounding the size first also keeps the int casts below in range.
  if (clear.size() > kMaxClearBytes) return EINVAL;
  KeyBytes key;
  int e = KeyForWriting(&key);
  if (e) return e;
  // GCM ciphertext is as long as the clear text, so six bytes make a blob of 12 + 6 + 16 = 34.
  std::string blob(kNonceBytes + clear.size() + kTagBytes, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(blob.data());
  // GCM loses its protection if a nonce repeats under one key, so each call draws a new one.
  if (RAND_bytes(raw, kNonceBytes) != 1) return EIO;
  std::string aad = AssociatedData(valueName);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The order is fixed: the associated data goes in first, with a null output, then the text, and
  // the tag exists only after the final step. The second update overwrites len, so the sum with
  // fin counts text bytes alone.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, raw) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), raw + kNonceBytes, &len,
                              reinterpret_cast<const unsigned char*>(clear.data()),
                              static_cast<int>(clear.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), raw + kNonceBytes + len, &fin) == 1 &&
            static_cast<size_t>(len + fin) == clear.size() &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                                raw + kNonceBytes + clear.size()) == 1;
  // *stored is assigned only after every step has succeeded, so a failure leaves it as it was.
  if (!ok) return EIO;
  *stored = kProtectedPrefix + EncodeBase64(blob);
  return 0;
}

int UnprotectValue(std::string_view valueName, std::string_view stored, std::string* clear) {
  if (!IsProtectedValue(stored)) {
    *clear = std::string(stored);
    return 0;
  }
  std::string blob;
  // The minus one drops the prefix's terminating NUL. The size test must precede the subtraction
  // below, which would wrap for a shorter blob; exactly 28 bytes is valid and holds an empty text.
  if (!DecodeBase64(stored.substr(sizeof kProtectedPrefix - 1), &blob) ||
      blob.size() < kNonceBytes + kTagBytes)
    return ENOENT;
  KeyBytes key;
  std::string dir;
  std::string path = KeyPath(&dir);
  // Every key problem, EACCES included, becomes ENOENT here, and CreateKey is not called, so
  // reading leaves the disk alone.
  if (path.empty() || LoadKey(dir, path, &key) != 0) return ENOENT;

  auto* raw = reinterpret_cast<unsigned char*>(blob.data());
  size_t textSize = blob.size() - kNonceBytes - kTagBytes;
  std::string text(textSize, '\0');
  std::string aad = AssociatedData(valueName);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The tag has to be set before the final step, which checks it against the nonce, associated
  // data and ciphertext. Until that returns 1 the decrypted bytes are unverified.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, raw) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(text.data()), &len,
                              raw + kNonceBytes, static_cast<int>(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                                raw + kNonceBytes + textSize) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(text.data()) + len,
                                &fin) == 1 &&
            static_cast<size_t>(len + fin) == textSize;
  if (!ok) {
    // The unverified output is wiped, and *clear keeps its former value.
    OPENSSL_cleanse(text.data(), text.size());
    return ENOENT;
  }
  // The caller's old value is wiped before the swap, since it may itself be a secret.
  OPENSSL_cleanse(clear->data(), clear->size());
  clear->swap(text);
  OPENSSL_cleanse(text.data(), text.size());
  return 0;
}

}  // namespace platform
