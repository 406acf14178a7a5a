// The password scrambler: a 16-round Feistel network over bits, with its table of constants and the
// hexadecimal framing of its blocks.
#include "support/mangle.h"

#include <cstring>

#include "support/error.h"
#include "support/messages/msgsupport.h"
#include "support/strops.h"

namespace {

// The constants of the scheme; a peer that unmangles must hold the same. The spare entries equal
// the entries of the second substitution table they replace, so the round function is the same in
// both directions and unmangling inverts mangling (and unmangling leaves the object mangling as
// before).
constexpr uint8_t kTable[PasswordMangler::kTableSize] = {
    // rotation pattern
    3, 6, 1, 4, 7, 2, 5, 0,
    // bit selection
    5, 2, 7, 0, 3, 6, 1, 4,
    // first substitution table
    9, 4, 14, 1, 11, 6, 0, 13, 3, 15, 8, 5, 12, 2, 10, 7,
    // second substitution table
    12, 5, 8, 15, 2, 11, 6, 0, 9, 14, 3, 13, 1, 10, 7, 4,
    // spare entries for entries 4-11 of the second table
    2, 11, 6, 0, 9, 14, 3, 13};

}  // namespace

PasswordMangler::PasswordMangler() { std::memcpy(table_, kTable, sizeof table_); }

// Round r works from the source half into the target half (source half 1 in round 0, swapping
// every round). Each source byte j goes through the substitution tables, nibbles crossed or not by
// bit j of the round's control byte, and 8 selected bits of the result, each also xored with the
// matching bit of the group's key byte, are xored into rotated bit positions of the target half.
void PasswordMangler::Block(uint8_t block[16], const uint8_t key[16], bool unmangle) {
  const uint8_t* rotate = table_ + kRotate;
  const uint8_t* select = table_ + kSelect;
  const uint8_t* substA = table_ + kSubstA;
  uint8_t* substB = table_ + kSubstB;
  if (unmangle) std::memcpy(substB + 4, table_ + kSpare, 8);

  // Mangling starts each round one key byte before where the previous ended; unmangling one after,
  // from 8, which walks the same key bytes with the rounds in reverse order.
  int c = unmangle ? 8 : 0;
  int source = 1;
  int target = 0;
  for (int round = 0; round < 16; ++round) {
    if (unmangle) c = (c + 1) % 16;
    const uint8_t control = key[c];
    for (int j = 0; j < 8; ++j) {
      const uint8_t byte = block[source * 8 + j];
      const int low = byte & 15;
      const int high = byte >> 4;
      const int v =
          ((control >> j) & 1) ? 16 * substB[high] + substA[low] : 16 * substB[low] + substA[high];
      for (int k = 0; k < 8; ++k) {
        const int bit = ((key[c] >> select[k]) ^ (v >> select[k])) & 1;
        block[target * 8 + (rotate[k] + j) % 8] ^= static_cast<uint8_t>(bit << k);
      }
      if (unmangle || j != 7) c = (c + 1) % 16;
    }
    source ^= 1;
    target ^= 1;
  }
  for (int i = 0; i < 8; ++i) {
    uint8_t t = block[i];
    block[i] = block[i + 8];
    block[i + 8] = t;
  }
}

void PasswordMangler::Transform(const StrPtr& input, const StrPtr& key, StrBuf* output,
                                bool unmangle, bool hexInput, Error* e) {
  const uint32_t n = input.Length();
  bool ok;
  if (unmangle)
    ok = n == 0 || n == 32;
  else if (hexInput)
    ok = n == 32;
  else
    ok = n <= 16;
  if (!ok) {
    e->Set(MsgSupport::ManglerBadParams);
    return;
  }

  uint8_t keyBytes[16] = {};
  std::memcpy(keyBytes, key.Text(), key.Length() < 16 ? key.Length() : 16);

  uint8_t block[16] = {};
  if (!unmangle && !hexInput)
    std::memcpy(block, input.Text(), n);
  else if (n == 32)
    HexToBytes(input.Text(), block, 16);

  Block(block, keyBytes, unmangle);

  if (unmangle && !hexInput) {
    uint32_t len = 0;
    while (len < 16 && block[len]) ++len;
    output->Set(reinterpret_cast<const char*>(block), len);
  } else {
    output->Clear();
    AppendHexUpper(block, 16, output);
  }
}

void PasswordMangler::Mangle(const StrPtr& text, const StrPtr& key, StrBuf* output, Error* e) {
  StrBuf result;
  StrBuf piece;
  Error pieceError;
  for (uint32_t at = 0; at < text.Length(); at += 16) {
    uint32_t n = text.Length() - at < 16 ? text.Length() - at : 16;
    Transform(StrPtr(text.Text() + at, n), key, &piece, false, false, &pieceError);
    if (pieceError.Test()) {
      e->MergeFrom(pieceError);
      return;
    }
    result.Append(piece);
  }
  output->Set(result);
}

void PasswordMangler::XorHex(StrBuf* value, const StrPtr& other, Error* e) {
  if (value->Length() != 32 || other.Length() != 32) {
    e->Set(MsgSupport::ManglerBadParams);
    return;
  }
  uint8_t a[16];
  uint8_t b[16];
  HexToBytes(value->Text(), a, 16);
  HexToBytes(other.Text(), b, 16);
  for (int i = 0; i < 16; ++i) a[i] ^= b[i];
  value->Clear();
  AppendHexUpper(a, 16, value);
}
