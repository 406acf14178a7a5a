// The converter base class: the shared UTF-8 rules, whole-text conversion, the factory by pair, the
// steppers and the per-client cache.
#include "support/charcvt.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "support/charcvt_cjk.h"
#include "support/charcvt_single.h"
#include "support/charcvt_unicode.h"
#include "support/debug.h"

uint16_t CharSetPairLookup(const CharSetPair* table, int count, uint16_t key, uint16_t dflt) {
  int lo = 0;
  int hi = count - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    uint16_t k = table[mid].key;
    if (k == key) return table[mid].value;
    if (k < key) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return dflt;
}

CharSetDirectIndex::CharSetDirectIndex(const CharSetPair* table, int count) {
  // Block 0 is the shared empty row; every row holding a key gets a block of its own.
  bool used[256] = {};
  for (int i = 0; i < count; ++i) used[table[i].key >> 8] = true;
  uint32_t blocks = 1;
  for (unsigned row = 0; row < 256; ++row) rows_[row] = used[row] ? 256 * blocks++ : 0;
  values_ = new uint16_t[256 * blocks];
  std::fill(values_, values_ + 256 * blocks, uint16_t{0xFFFD});
  // A table with a repeated key answers the search's pick for it.
  for (int i = 0; i < count; ++i) {
    const unsigned key = table[i].key;
    values_[rows_[key >> 8] + (key & 0xFF)] = CharSetPairLookup(table, count, table[i].key);
  }
}

CharSetDirectIndex::~CharSetDirectIndex() { delete[] values_; }

namespace {

// The single-byte table number of a character set, -1 for a set without one.
int SimpleTableFor(int charset) {
  switch (charset) {
    case CharSetApi::WIN_US_OEM:
      return 0;
    case CharSetApi::MACOS_ROMAN:
      return 1;
    case CharSetApi::ISO8859_15:
      return 2;
    case CharSetApi::ISO8859_5:
      return 3;
    case CharSetApi::KOI8_R:
      return 4;
    case CharSetApi::WIN_CP_1251:
      return 5;
    case CharSetApi::WIN_US_ANSI:
      return 6;
    case CharSetApi::CP850:
      return 7;
    case CharSetApi::CP858:
      return 8;
    case CharSetApi::CP1253:
      return 9;
    case CharSetApi::ISO8859_7:
      return 10;
    case CharSetApi::CP737:
      return 11;
    case CharSetApi::CP1250:
      return 12;
    case CharSetApi::CP852:
      return 13;
    case CharSetApi::ISO8859_2:
      return 14;
    default:
      return -1;
  }
}

// Byte order and mark flag of the UTF-16 and UTF-32 sets; -1 is "unset" (little-endian, but a mark
// read may say otherwise).
struct UnicodeForm {
  int charset;
  bool utf32;
  int byteOrder;
  int mark;
};
constexpr UnicodeForm kUnicodeForms[] = {
    {CharSetApi::UTF_16, false, -1, 0},       {CharSetApi::UTF_16_LE, false, 1, 0},
    {CharSetApi::UTF_16_BE, false, 0, 0},     {CharSetApi::UTF_16_LE_BOM, false, 1, 1},
    {CharSetApi::UTF_16_BE_BOM, false, 0, 1}, {CharSetApi::UTF_16_BOM, false, -1, 1},
    {CharSetApi::UTF_32, true, -1, 0},        {CharSetApi::UTF_32_LE, true, 1, 0},
    {CharSetApi::UTF_32_BE, true, 0, 0},      {CharSetApi::UTF_32_LE_BOM, true, 1, 1},
    {CharSetApi::UTF_32_BE_BOM, true, 0, 1},  {CharSetApi::UTF_32_BOM, true, -1, 1},
};

// Bytes of a stepper's look-ahead that can matter: the longest step is six bytes.
constexpr int kStepWindow = 8;

// Destination room that holds whatever one step writes before its first character and the character
// itself (a UTF-32 mark and a four-byte unit take nine). A stop with less room left may be for lack
// of room, however often it happens at the same place: a short text whose mark and first character
// outgrow the first estimates stops at its start more than once before it fits.
constexpr int64_t kRoomForAnyCharacter = 10;

}  // namespace

CharSetCvt* CharSetCvt::Create(int from, int to) {
  if (from != UTF_8 && to != UTF_8) return nullptr;
  const bool from_utf8 = from == UTF_8;
  const int other = from_utf8 ? to : from;
  if (other <= NOCONV || other >= kCharSetCount) return nullptr;

  for (const UnicodeForm& f : kUnicodeForms) {
    if (f.charset != other) continue;
    if (f.utf32) {
      if (from_utf8) return new CharSetCvtUTF832(f.byteOrder, f.mark);
      return new CharSetCvtUTF328(f.byteOrder, f.mark);
    }
    if (from_utf8) return new CharSetCvtUTF816(f.byteOrder, f.mark);
    return new CharSetCvtUTF168(f.byteOrder, f.mark);
  }
  const int table = SimpleTableFor(other);
  if (table >= 0) {
    if (from_utf8) return new CharSetCvtUTF8toSimple(table);
    return new CharSetCvtSimpletoUTF8(table);
  }
  switch (other) {
    case UTF_8:
      return new CharSetCvtUTF8UTF8(1, 2);
    case ISO8859_1:
      if (from_utf8) return new CharSetCvtUTF8to8859_1;
      return new CharSetCvt8859_1toUTF8;
    case UTF_8_BOM:
      return new CharSetCvtUTF8UTF8(from_utf8 ? 1 : -1, 3);
    case UTF_8_UNCHECKED:
      return new CharSetCvt;
    case UTF_8_UNCHECKED_BOM:
      return new CharSetCvtUTF8UTF8(from_utf8 ? 1 : -1, 1);
    case SHIFTJIS:
    case EUCJP:
    case CP949:
    case CP936:
    case CP950:
      return MakeCjkCvt(from, to);
    default:
      return nullptr;
  }
}

CharSetCvt::~CharSetCvt() { delete[] ownBuffer_; }

CharSetCvt* CharSetCvt::Copy() const { return new CharSetCvt; }

CharSetCvt* CharSetCvt::MakeReverse() const { return Copy(); }

int CharSetCvt::ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) {
  size_t n = static_cast<size_t>(srcEnd - *src);
  size_t room = static_cast<size_t>(dstEnd - *dst);
  if (room < n) n = room;
  if (n) std::memcpy(*dst, *src, n);
  *src += n;
  *dst += n;
  return 0;
}

char* CharSetCvt::ConvertToNewBuffer(const char* text, int length, int* outLength) {
  ClearError();
  if (length < 0) length = 0;
  const char* const end = text + length;
  const unsigned text_state = SaveTextState();
  const int line = line_;
  const int column = column_;
  int64_t size = (static_cast<int64_t>(length) + 1) & ~int64_t{1};
  const char* last_stop = nullptr;
  for (;;) {
    char* buf = new char[size + 2];
    const char* s = text;
    char* d = buf;
    ConvertStep(&s, end, &d, buf + size);
    if (s == end) {
      d[0] = d[1] = '\0';
      if (outLength) *outLength = static_cast<int>(d - buf);
      return buf;
    }
    const int64_t room_left = buf + size - d;
    delete[] buf;
    if (error_ == NOMAPPING) return nullptr;
    // No progress although room was not short: the text ends inside a character.
    if (s == last_stop && room_left >= kRoomForAnyCharacter) {
      error_ = PARTIALCHAR;
      return nullptr;
    }
    // The result would no longer fit an int length.
    if (size > INT_MAX / 2 - 2) {
      error_ = PARTIALCHAR;
      return nullptr;
    }
    last_stop = s;
    ClearError();
    size *= 2;
    RestoreTextState(text_state);
    line_ = line;
    column_ = column;
  }
}

char* CharSetCvt::ConvertToOwnBuffer(const char* text, int length, int* outLength) {
  return ConvertOwn(text, length, outLength, false);
}

char* CharSetCvt::ConvertReplacing(const char* text, int length, int* outLength) {
  return ConvertOwn(text, length, outLength, true);
}

char* CharSetCvt::ConvertOwn(const char* text, int length, int* outLength, bool replacing) {
  if (length < 0) length = 0;
  if (ownSize_ < static_cast<int64_t>(length) + 2) {
    if (length > INT_MAX / 2 - 2) {
      error_ = PARTIALCHAR;
      return nullptr;
    }
    delete[] ownBuffer_;
    ownSize_ = length * 2 + 2;
    ownBuffer_ = new char[ownSize_];
  }
  ClearError();
  const char* const end = text + length;
  const unsigned text_state = SaveTextState();
  const int line = line_;
  const int column = column_;
  const char* last_stop = nullptr;
  for (;;) {
    const char* s = text;
    char* d = ownBuffer_;
    char* const dend = ownBuffer_ + ownSize_ - 2;
    bool replaced = false;
    for (;;) {
      ConvertStep(&s, end, &d, dend);
      if (s == end || !replacing || error_ != NOMAPPING || d == dend) break;
      // The error state is cleared for the rest of the text so that a later stop is told apart
      // from this one; it is set again at the end.
      *d++ = '?';
      s = SkipUnconvertible(s, end);
      replaced = true;
      ClearError();
    }
    if (s == end) {
      d[0] = d[1] = '\0';
      if (outLength) *outLength = static_cast<int>(d - ownBuffer_);
      if (replaced) error_ = NOMAPPING;
      return ownBuffer_;
    }
    // A replacing conversion that stopped at an unconvertible character with the destination
    // exactly full needs more room like any other stop.
    if (error_ == NOMAPPING && !replacing) return nullptr;
    // Room left over means the stop was not for lack of room: the text ends inside a character.
    const bool room_left = dend - d >= kRoomForAnyCharacter;
    if (error_ == PARTIALCHAR && room_left) return nullptr;
    if ((s == last_stop && room_left) || ownSize_ > INT_MAX / 2) {
      error_ = PARTIALCHAR;
      return nullptr;
    }
    last_stop = s;
    delete[] ownBuffer_;
    ownSize_ *= 2;
    ownBuffer_ = new char[ownSize_];
    ClearError();
    RestoreTextState(text_state);
    line_ = line;
    column_ = column;
  }
}

const char* CharSetCvt::SkipUnconvertible(const char* pos, const char* end) const {
  // Steppers look ahead for NUL bytes; the caller's text need not be NUL-terminated, so the stepper
  // runs over a NUL-padded copy of the bytes that can matter.
  char window[kStepWindow + 1] = {};
  const size_t n =
      static_cast<size_t>(end - pos) < kStepWindow ? static_cast<size_t>(end - pos) : kStepWindow;
  std::memcpy(window, pos, n);
  CharStep* step = MakeStepper(window);
  const char* next = step->Next();
  delete step;
  size_t moved = static_cast<size_t>(next - window);
  if (moved < 1) moved = 1;
  if (moved > n) moved = n;
  return pos + moved;
}

void CharSetCvt::DumpMapping(unsigned from, unsigned to) { DumpLine("%04x -> %04x\n", from, to); }

void CharSetCvt::DumpRoundTrip(unsigned from, unsigned to, unsigned back) {
  if (back == 0xFFFE) {
    DumpLine("%04x -> %04x -> unknown\n", from, to);
  } else {
    DumpLine("%04x -> %04x -> %04x\n", from, to, back);
  }
}

CharStep* CharSetCvt::MakeStepper(const char* pos) const { return new CharStep(pos); }

void CharSetCvt::DumpLine(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  DebugOut::Printf("%s", line);
}

CharStep* CharSetCvtFromUTF8::MakeStepper(const char* pos) const { return new CharStepUTF8(pos); }

const char* CharStep::Next() { return ++pos_; }

const char* CharStepUTF8::Next() {
  const unsigned char b = static_cast<unsigned char>(*pos_);
  int n = 1;
  if (b >= 0xC0 && b < 0xE0) {
    n = 2;
  } else if (b >= 0xE0 && b < 0xF0) {
    n = 3;
  } else if (b >= 0xF0 && b < 0xF8) {
    n = 4;
  } else if (b >= 0xF8 && b < 0xFC) {
    n = 5;
  } else if (b >= 0xFC && b < 0xFE) {
    n = 6;
  }
  return pos_ += n;
}

namespace {

// A two-byte character only when its second byte is not the terminating NUL.
const char* StepPair(const char*& pos, bool lead) {
  pos += (lead && pos[1] != '\0') ? 2 : 1;
  return pos;
}

}  // namespace

const char* CharStepCN::Next() {
  const unsigned char b = static_cast<unsigned char>(*pos_);
  return StepPair(pos_, b >= 0x81 && b <= 0xFE);
}

const char* CharStepCP949::Next() {
  const unsigned char b = static_cast<unsigned char>(*pos_);
  return StepPair(pos_, b >= 0x81 && b <= 0xFD && b != 0xC9);
}

const char* CharStepShiftJis::Next() {
  const unsigned char b = static_cast<unsigned char>(*pos_);
  return StepPair(pos_, (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF));
}

const char* CharStepEUCJP::Next() {
  const unsigned char b = static_cast<unsigned char>(*pos_);
  if (b == 0x8F) {
    if (pos_[1] == '\0') return pos_ += 1;
    if (pos_[2] == '\0') return pos_ += 2;
    return pos_ += 3;
  }
  return StepPair(pos_, b == 0x8E || (b >= 0xA1 && b <= 0xFE));
}

CharStep* CharStep::Create(const char* pos, int charset) {
  switch (charset) {
    case CharSetApi::UTF_8:
      return new CharStepUTF8(pos);
    case CharSetApi::SHIFTJIS:
      return new CharStepShiftJis(pos);
    case CharSetApi::EUCJP:
      return new CharStepEUCJP(pos);
    case CharSetApi::CP949:
      return new CharStepCP949(pos);
    default:
      return new CharStep(pos);
  }
}

ConverterCache::~ConverterCache() {
  for (CharSetCvt** table : {fromUtf8_, toUtf8_}) {
    if (!table) continue;
    for (int i = 0; i < CharSetApi::kCharSetCount; ++i) delete table[i];
    delete[] table;
  }
}

CharSetCvt* ConverterCache::Find(int from, int to) {
  if (from < 0 || from >= CharSetApi::kCharSetCount || to < 0 || to >= CharSetApi::kCharSetCount) {
    return nullptr;
  }
  CharSetCvt* found = nullptr;
  if (from == CharSetApi::UTF_8) {
    if (!fromUtf8_) fromUtf8_ = new CharSetCvt*[CharSetApi::kCharSetCount]();
    found = fromUtf8_[to];
  }
  if (!found && to == CharSetApi::UTF_8) {
    if (!toUtf8_) toUtf8_ = new CharSetCvt*[CharSetApi::kCharSetCount]();
    found = toUtf8_[from];
  }
  if (found) found->ClearError();
  return found;
}

CharSetCvt* ConverterCache::Get(int from, int to) {
  if (CharSetCvt* found = Find(from, to)) return found;
  CharSetCvt* made = CharSetCvt::Create(from, to);
  if (!made) return nullptr;
  // Find made the array the pair belongs in.
  if (from == CharSetApi::UTF_8) {
    fromUtf8_[to] = made;
  } else {
    toUtf8_[from] = made;
  }
  return made;
}
