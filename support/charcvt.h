// Character-set converters: the CharSetCvt base class and its step contract, the factory by pair of
// character-set numbers, the per-client converter cache, the character steppers and the incremental
// validator interface. The concrete converters live in charcvt_unicode, charcvt_single and
// charcvt_cjk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/charset.h"

class CharStep;

// One entry of a constant conversion table. Tables are arrays of these sorted by key.
struct CharSetPair {
  uint16_t key;
  uint16_t value;
};

// Binary search of a table sorted by key: the value of the pair whose key equals key, else dflt.
uint16_t CharSetPairLookup(const CharSetPair* table, int count, uint16_t key,
                           uint16_t dflt = 0xFFFD);

// A direct index of a pair table: for every 16-bit key the answer CharSetPairLookup gives (0xFFFD
// for a key the table lacks), in two loads instead of a search. Keys are split by high byte; rows
// without a key share one block of 0xFFFD, so an index holds 512 bytes per populated row. Built
// once from the table and immutable after, so any number of threads may read it.
class CharSetDirectIndex {
 public:
  CharSetDirectIndex(const CharSetPair* table, int count);
  ~CharSetDirectIndex();
  CharSetDirectIndex(const CharSetDirectIndex&) = delete;
  CharSetDirectIndex& operator=(const CharSetDirectIndex&) = delete;

  // key must be below 0x10000.
  uint16_t Find(unsigned key) const { return values_[rows_[key >> 8] + (key & 0xFF)]; }

 private:
  uint32_t rows_[256];  // offset of each row's block in values_
  uint16_t* values_;
};

// A converter between UTF-8 and one other character set (or a UTF-8 variant). It is a small
// stateful object used by one thread at a time: conversion goes step by step over caller-owned
// ranges, stopping cleanly at the end of either range, at a character it cannot convert and at a
// character cut in half. Failures are never reported through Error; the error state says what
// stopped a step:
//   NONE        nothing (the step may still have stopped because the destination was full);
//   NOMAPPING   a character invalid in the source or with no mapping in the target;
//   PARTIALCHAR a character cut by the end of the source, or without room in the destination.
// After any stop the source cursor is at the first byte of the character concerned. Steps only ever
// set the error state; ClearError clears it. Every converter counts lines and columns of what it
// converts, so callers can say where a file failed.
//
// The base class itself copies bytes unchanged ("utf8unchecked").
//
// Writing a subclass (the CJK converters do): derive from CharSetCvtFromUTF8 when reading UTF-8,
// else from CharSetCvt; override Copy, MakeReverse, ConvertStep, and MakeStepper where the source
// set is multibyte; keep the step contract above using the shared rules below (ReadUtf8,
// Utf8Length, PutUtf8, CountChar) and set error_ only to NOMAPPING or PARTIALCHAR. A writer to a
// set of one- and two-byte codes can leave the whole step to CharSetCvtFromUTF8::WriteCodes.
class CharSetCvt : public CharSetApi {
 public:
  enum ErrorState { NONE = 0, NOMAPPING = 1, PARTIALCHAR = 2 };

  // The converter for a pair of character-set numbers, owned by the caller; null when neither
  // number is 1 ("utf8"), or when the other one is 0 or outside 1..37.
  static CharSetCvt* Create(int from, int to);

  CharSetCvt() = default;
  virtual ~CharSetCvt();
  CharSetCvt(const CharSetCvt&) = delete;
  CharSetCvt& operator=(const CharSetCvt&) = delete;

  // A fresh converter of the same class and settings: error state 0, line 1, column 0, no own
  // buffer.
  virtual CharSetCvt* Copy() const;
  // A fresh converter for the opposite direction with the same settings; the base class copies.
  virtual CharSetCvt* MakeReverse() const;
  // Converts [*src, srcEnd) into [*dst, dstEnd) as far as it can, moving both cursors. Always 0.
  virtual int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd);
  virtual int ErrorState() const { return error_; }
  // Sets the error state to NONE; line, column and start-of-text state stay.
  virtual void ClearError() { error_ = NONE; }

  // Whole-text conversion. Each result is followed by two NUL bytes (a UTF-16 NUL) that the out
  // length does not count. Null on failure, with the error state saying why (NOMAPPING, or
  // PARTIALCHAR for a text that ends inside a character).
  //
  // Into a fresh array the caller deletes with delete[].
  virtual char* ConvertToNewBuffer(const char* text, int length, int* outLength);
  // Into the converter's own buffer, valid until the next whole-text conversion on this converter.
  virtual char* ConvertToOwnBuffer(const char* text, int length, int* outLength);
  // Like ConvertToOwnBuffer, but every unconvertible character becomes one '?' and conversion goes
  // on; the error state is NOMAPPING afterwards when anything was replaced.
  virtual char* ConvertReplacing(const char* text, int length, int* outLength);

  // Marks the start of a new text, for byte-order-mark handling. No-op here.
  virtual void BeginText() {}
  // Debug output of one table entry and of a round trip (back 0xFFFE prints "unknown").
  virtual void DumpMapping(unsigned from, unsigned to);
  virtual void DumpRoundTrip(unsigned from, unsigned to, unsigned back);
  // A stepper over the source character set at pos, owned by the caller.
  virtual CharStep* MakeStepper(const char* pos) const;

  // Line (from 1) and column (from 0) of what has been converted. A stream user resets them at the
  // start of each file.
  int Line() const { return line_; }
  int Column() const { return column_; }
  void ResetPosition() {
    line_ = 1;
    column_ = 0;
  }

 protected:
  // Start-of-text state (marks seen or written, byte order read from a mark) that a whole-text
  // conversion puts back before converting its text again from the start. Opaque to the base.
  virtual unsigned SaveTextState() const { return 0; }
  virtual void RestoreTextState(unsigned) {}
  // Where a replacing conversion resumes after an unconvertible character at pos: by default the
  // source set's stepper, kept past pos and not beyond end.
  virtual const char* SkipUnconvertible(const char* pos, const char* end) const;

  // Counts one converted character: a line feed starts a new line, anything else moves the column.
  void CountChar(uint32_t v) {
    if (v == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
  }

  // The shared UTF-8 reading rule. The length of the sequence a byte leads: 1 below 0xC0 (a byte
  // from 0x80 on is then a stray continuation byte), 2 for 0xC0-0xDF, 3 for 0xE0-0xEF, 4 for
  // 0xF0-0xF7, 5 for 0xF8-0xFB, 6 for 0xFC-0xFF.
  static int Utf8SequenceLength(unsigned char lead) {
    return lead < 0xC0   ? 1
           : lead < 0xE0 ? 2
           : lead < 0xF0 ? 3
           : lead < 0xF8 ? 4
           : lead < 0xFC ? 5
                         : 6;
  }
  // The value of an n-byte sequence (n 2..4), following bytes unchecked, in 32-bit arithmetic: the
  // offsets remove the lead and continuation marks of well-formed input in one subtraction.
  static uint32_t Utf8SequenceValue(const unsigned char* p, int n) {
    uint32_t v = p[0];
    for (int i = 1; i < n; ++i) v = v * 64 + p[i];
    return v - (n == 2 ? 0x3080u : n == 3 ? 0xE2080u : 0x3C82080u);
  }
  // Reads one character at s (s < end) accepting sequences up to maxLength bytes (3, or 4 for the
  // Unicode writers). Answers NONE with *value and *length set; PARTIALCHAR when the sequence is
  // not wholly before end; NOMAPPING for a stray continuation byte or a longer sequence.
  static int ReadUtf8(const unsigned char* s, const unsigned char* end, int maxLength,
                      uint32_t* value, int* length) {
    if (*s < 0x80) {
      *value = *s;
      *length = 1;
      return NONE;
    }
    const int n = Utf8SequenceLength(*s);
    if (end - s < n) return PARTIALCHAR;
    if (n == 1 || n > maxLength) return NOMAPPING;
    *value = Utf8SequenceValue(s, n);
    *length = n;
    return NONE;
  }
  // The shared UTF-8 writing rule: the number of bytes v takes (1..4), and writing them at t.
  static int Utf8Length(uint32_t v) { return v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4; }
  // The decoders' common last step: writes v at *d and counts it when it fits before dstEnd; false,
  // with nothing written, when it does not.
  bool EmitUtf8(uint32_t v, char** d, const char* dstEnd) {
    if (dstEnd - *d < Utf8Length(v)) return false;
    *d = PutUtf8(v, *d);
    CountChar(v);
    return true;
  }
  static char* PutUtf8(uint32_t v, char* t) {
    if (v < 0x80) {
      *t++ = static_cast<char>(v);
    } else if (v < 0x800) {
      *t++ = static_cast<char>(0xC0 | (v >> 6));
      *t++ = static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
      *t++ = static_cast<char>(0xE0 | (v >> 12));
      *t++ = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      *t++ = static_cast<char>(0x80 | (v & 0x3F));
    } else {
      *t++ = static_cast<char>(0xF0 | (v >> 18));
      *t++ = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
      *t++ = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      *t++ = static_cast<char>(0x80 | (v & 0x3F));
    }
    return t;
  }

  // Copies the run of ASCII bytes at *s (below 0x80, or below 0x7F when kStopAtDel) to *d as far as
  // both [*s, srcEnd) and [*d, dstEnd) allow, counting them as CountChar does, and moves both
  // cursors past it; the number of bytes copied. Eight bytes at a time while they allow: text is
  // mostly ASCII, and a byte-by-byte loop is what makes a converter slower than the C library's.
  template <bool kStopAtDel = false>
  size_t CopyAsciiRun(const unsigned char** s, const unsigned char* srcEnd, char** d,
                      const char* dstEnd) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHigh = 0x8080808080808080u;
    // Whether some byte of x equals the byte repeated in `all` (exact, no false positives).
    auto hasByte = [](uint64_t x, uint64_t all) {
      const uint64_t y = x ^ all;
      return ((y - kOnes) & ~y & kHigh) != 0;
    };
    const unsigned char* p = *s;
    char* t = *d;
    const ptrdiff_t room = dstEnd - t;
    const unsigned char* const end = srcEnd - p > room ? p + room : srcEnd;
    int line = line_;
    int column = column_;
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      if ((x & kHigh) != 0 || (kStopAtDel && hasByte(x, 0x7F * kOnes))) break;
      std::memcpy(t, &x, 8);
      if (hasByte(x, '\n' * kOnes)) {
        for (int i = 0; i < 8; ++i) {
          if (p[i] == '\n') {
            ++line;
            column = 0;
          } else {
            ++column;
          }
        }
      } else {
        column += 8;
      }
      p += 8;
      t += 8;
    }
    for (; p < end && *p < (kStopAtDel ? 0x7F : 0x80); ++p) {
      *t++ = static_cast<char>(*p);
      if (*p == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    line_ = line;
    column_ = column;
    const size_t copied = static_cast<size_t>(p - *s);
    *s = p;
    *d = t;
    return copied;
  }

  // Debug output, printf style, through the common debug writer.
  static void DumpLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

  int error_ = NONE;
  int line_ = 1;
  int column_ = 0;

 private:
  // Runs one whole-text conversion into the own buffer; replacing selects ConvertReplacing's
  // handling.
  char* ConvertOwn(const char* text, int length, int* outLength, bool replacing);

  char* ownBuffer_ = nullptr;
  int ownSize_ = 0;
};

// Base of the converters that read UTF-8: adds the start-of-text flag, on after BeginText and off
// once a character has been converted, so a byte-order mark at the very start of a text can be
// dropped.
class CharSetCvtFromUTF8 : public CharSetCvt {
 public:
  void BeginText() override { startText_ = 1; }
  // UTF-8 source: a CharStepUTF8.
  CharStep* MakeStepper(const char* pos) const override;

 protected:
  unsigned SaveTextState() const override { return static_cast<unsigned>(startText_); }
  void RestoreTextState(unsigned state) override { startText_ = static_cast<int>(state & 1); }

  // The step of the writers to sets of one- and two-byte codes (the single-byte tables, code pages
  // 936, 949 and 950, Shift-JIS). ASCII is copied. Any other character, a UTF-8 sequence of up to
  // three bytes, gets its code from codeOf(value), 0xFFFD for none; U+FEFF at the start of a text
  // has none and is dropped. A code above 0xFF is written high byte first and asks for three bytes
  // of room.
  template <typename CodeOf>
  int WriteCodes(const char** src, const char* srcEnd, char** dst, char* dstEnd, CodeOf codeOf) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(*src);
    const unsigned char* const se = reinterpret_cast<const unsigned char*>(srcEnd);
    char* d = *dst;
    while (s < se && d < dstEnd) {
      if (*s < 0x80) {
        CopyAsciiRun(&s, se, &d, dstEnd);
        startText_ = 0;
        continue;
      }
      uint32_t v;
      int n;
      const int r = ReadUtf8(s, se, 3, &v, &n);
      if (r != NONE) {
        error_ = r;
        break;
      }
      const uint32_t code = codeOf(v);
      if (code == 0xFFFD) {
        if (v == 0xFEFF && startText_) {
          s += n;
          startText_ = 0;
          continue;
        }
        error_ = NOMAPPING;
        break;
      }
      if (code > 0xFF) {
        if (dstEnd - d < 3) {
          error_ = PARTIALCHAR;
          break;
        }
        *d++ = static_cast<char>(code >> 8);
      }
      *d++ = static_cast<char>(code);
      s += n;
      CountChar(v);
      startText_ = 0;
    }
    *src = reinterpret_cast<const char*>(s);
    *dst = d;
    return 0;
  }

  int startText_ = 0;
};

// Steps over one character of a byte string in some character set. Two-byte steppers check that the
// second byte is not NUL (a lead byte followed by NUL steps one byte); CharStepUTF8 goes by the
// lead byte alone. The base class steps one byte (single-byte sets).
class CharStep {
 public:
  explicit CharStep(const char* pos) : pos_(pos) {}
  virtual ~CharStep() = default;
  // Moves over one character and answers the new position.
  virtual const char* Next();
  const char* Ptr() const { return pos_; }

  // The stepper for a character-set number, owned by the caller: UTF-8, Shift-JIS, EUC-JP and cp949
  // get their own; every other number (cp936 and cp950 included) steps single bytes.
  static CharStep* Create(const char* pos, int charset);

 protected:
  const char* pos_;
};

class CharStepUTF8 : public CharStep {
 public:
  using CharStep::CharStep;
  const char* Next() override;
};

// Code pages 936 and 950: lead 0x81-0xFE.
class CharStepCN : public CharStep {
 public:
  using CharStep::CharStep;
  const char* Next() override;
};

// Code page 949: lead 0x81-0xFD except 0xC9.
class CharStepCP949 : public CharStep {
 public:
  using CharStep::CharStep;
  const char* Next() override;
};

// EUC-JP: 0x8E and 0xA1-0xFE lead two bytes, 0x8F three.
class CharStepEUCJP : public CharStep {
 public:
  using CharStep::CharStep;
  const char* Next() override;
};

// Shift-JIS: lead 0x81-0x9F or 0xE0-0xEF.
class CharStepShiftJis : public CharStep {
 public:
  using CharStep::CharStep;
  const char* Next() override;
};

// An incremental validator of a byte stream fed in chunks.
class CharSetValid {
 public:
  virtual ~CharSetValid() = default;
  virtual void Reset() = 0;
  // Validates one chunk, continuing a sequence the previous chunk left open: 0 invalid, 1 valid and
  // the chunk ends between characters, 3 valid so far but the chunk ends inside a sequence. *outPos
  // (when given) is the first byte of the sequence concerned, or the chunk start when that sequence
  // began in an earlier chunk; for 1 it is the chunk end.
  virtual int Check(const char* text, int length, const char** outPos) = 0;
};

// The converters of one client, made on first use and owned here: from UTF-8 indexed by the target
// number, to UTF-8 indexed by the source number. Used by one thread at a time.
class ConverterCache {
 public:
  ConverterCache() = default;
  ~ConverterCache();
  ConverterCache(const ConverterCache&) = delete;
  ConverterCache& operator=(const ConverterCache&) = delete;

  // The cached converter for the pair with its error state cleared, or null when there is none.
  CharSetCvt* Find(int from, int to);
  // Find, else a new converter made and kept; null for a pair CharSetCvt::Create refuses.
  CharSetCvt* Get(int from, int to);

 private:
  CharSetCvt** fromUtf8_ = nullptr;
  CharSetCvt** toUtf8_ = nullptr;
};
