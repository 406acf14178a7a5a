// PasswordMangler: the system's 16-byte block scrambler, so that passwords and tickets never cross
// the connection as plain text. Both ends must hold the same table; see mangle.cc.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class Error;

// One object serves one exchange on one thread: unmangling changes the object's table.
//
// The transform is a 16-round Feistel network over two 8-byte halves keyed by 16 key bytes, so
// unmangling (Transform with unmangle set) undoes mangling with the same key.
//
// Failures: a wrong input length adds MsgSupport::ManglerBadParams (fatal) and leaves the output
// untouched. Hexadecimal digits are not validated beyond the lengths: any other byte reads as 0.
class PasswordMangler {
 public:
  // Table layout: rotation pattern, bit selection, the two substitution tables and the spare
  // entries that replace entries 4-11 of the second substitution table for unmangling.
  static constexpr int kRotate = 0;
  static constexpr int kSelect = 8;
  static constexpr int kSubstA = 16;
  static constexpr int kSubstB = 32;
  static constexpr int kSpare = 48;
  static constexpr int kTableSize = 56;

  PasswordMangler();

  // One block. input: at most 16 bytes when mangling plain text (zero-filled to 16), 32 hexadecimal
  // digits when mangling with hexInput, and empty or 32 digits when unmangling (empty reads as 16
  // zero bytes). Only the first 16 key bytes count, a shorter key is zero-filled; the key is used
  // as it is, never decoded from hexadecimal. output (which may be the input itself) becomes 32
  // upper-case hexadecimal digits, except when unmangling without hexInput: then the block's bytes
  // up to its first zero byte.
  void Transform(const StrPtr& input, const StrPtr& key, StrBuf* output, bool unmangle,
                 bool hexInput, Error* e);
  // Mangles the text 16 bytes at a time (the last piece shorter) with the same key; output becomes
  // the 32-digit results joined, empty for an empty text.
  void Mangle(const StrPtr& text, const StrPtr& key, StrBuf* output, Error* e);
  // value and other must each be 32 hexadecimal digits; value becomes the 32 upper-case digits of
  // their exclusive or.
  void XorHex(StrBuf* value, const StrPtr& other, Error* e);

  // The table as it stands (for tests).
  const uint8_t* Table() const { return table_; }

 private:
  void Block(uint8_t block[16], const uint8_t key[16], bool unmangle);

  uint8_t table_[kTableSize];
};
