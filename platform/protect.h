// Protected stored values: a secret (the stored password) is kept in the settings store only
// encrypted, with a key that belongs to the user, so the store file alone never reveals it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// A protected value is this prefix and the base64 of nonce (12 bytes) | ciphertext | tag (16
// bytes), AES-256-GCM with the value name in upper case as associated data, so a blob copied to
// another name does not open.
inline constexpr char kProtectedPrefix[] = "Z7PROT1:";
// The 32-byte key lives in this file inside the user hive directory (platform/registry.h). It is
// used only while it is a regular file of exactly 32 bytes owned by the effective user with no
// group or other mode bits, in a directory of that user that nobody else may write; otherwise it
// counts as missing.
inline constexpr char kProtectKeyFileName[] = "protect.key";

bool IsProtectedValue(std::string_view stored);

// Encrypts clear for storing under valueName. Makes the user hive directory and a new key on first
// use (never replacing an existing file). Returns 0 with *stored set; EACCES when a key file exists
// that may not be trusted (see above), EINVAL for a clear text over 1 MiB, EIO when the cipher
// fails, or the errno of a file operation.
int ProtectValue(std::string_view valueName, std::string_view clear, std::string* stored);

// Returns 0 with *clear set: a stored text without the prefix as it stands (a value stored before
// protection existed), a protected one decrypted. ENOENT when a protected value cannot be opened:
// no usable key, a damaged or truncated blob, or a blob made for another name or key. Never creates
// files. Intermediate copies of the clear text are wiped.
int UnprotectValue(std::string_view valueName, std::string_view stored, std::string* clear);

// Strict base64 (RFC 4648 alphabet, "=" padding required, no white space). False for anything else.
bool DecodeBase64(std::string_view text, std::string* out);
std::string EncodeBase64(std::string_view bytes);

}  // namespace platform
