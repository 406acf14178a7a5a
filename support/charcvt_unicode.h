// Converters between UTF-8 and the other Unicode forms (UTF-16 and UTF-32 in either byte order,
// with or without a byte-order mark; UTF-8 with a mark or with validation), ISO 8859-1, and the
// strict UTF-8 validator.
#pragma once

#include "support/charcvt.h"

// Base of the UTF-16 and UTF-32 converters: the configured byte order (1 little-endian, 0
// big-endian; -1 "unset" becomes little-endian), the current order (a mark read in the other order
// flips it until the next BeginText) and whether a writer puts a mark first.
class CharSetCvtUTF16 : public CharSetCvtFromUTF8 {
 public:
  CharSetCvtUTF16(int byteOrder, int mark);
  // Back to the configured byte order; a writer with a mark writes one before the next character.
  void BeginText() override;

 protected:
  unsigned SaveTextState() const override;
  void RestoreTextState(unsigned state) override;
  // The step of the readers: UTF-16 with kWidth 2, UTF-32 with kWidth 4.
  template <int kWidth>
  int ReadUnits(const char** src, const char* srcEnd, char** dst, char* dstEnd);

  int byteOrder_;
  int curOrder_;
  int mark_;
  // The mark of this text is written: a step that writes it but converts nothing must not write it
  // again on the next step.
  int markWritten_ = 0;
  // Something (a mark or a unit) is written since BeginText. Until then a U+FEFF or U+FFFE written
  // bare would read back as a mark and be lost, or swap the order of everything after it. Outside a
  // text (no BeginText) output is a continuation and needs no mark.
  int outputBegun_ = 1;
};

// UTF-8 to UTF-16.
class CharSetCvtUTF816 : public CharSetCvtUTF16 {
 public:
  using CharSetCvtUTF16::CharSetCvtUTF16;
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;
};

// UTF-16 to UTF-8. Unpaired surrogates and U+FDD0-U+FDEF are not convertible.
class CharSetCvtUTF168 : public CharSetCvtUTF16 {
 public:
  using CharSetCvtUTF16::CharSetCvtUTF16;
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;

 protected:
  // A replacing conversion skips one 16-bit unit.
  const char* SkipUnconvertible(const char* pos, const char* end) const override;
};

// UTF-8 to UTF-32.
class CharSetCvtUTF832 : public CharSetCvtUTF16 {
 public:
  using CharSetCvtUTF16::CharSetCvtUTF16;
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;
};

// UTF-32 to UTF-8. Surrogates, U+FDD0-U+FDEF and values above U+10FFFF are not convertible.
class CharSetCvtUTF328 : public CharSetCvtUTF16 {
 public:
  using CharSetCvtUTF16::CharSetCvtUTF16;
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;

 protected:
  // A replacing conversion skips one 32-bit unit.
  const char* SkipUnconvertible(const char* pos, const char* end) const override;
};

// UTF-8 to UTF-8: copies bytes, dropping a mark at the start of a text in either direction.
// direction 1 from the internal UTF-8 out, -1 from outside in; flags 1 write a mark (direction 1),
// 2 validate (direction -1, strict UTF-8), 3 both.
class CharSetCvtUTF8UTF8 : public CharSetCvtFromUTF8 {
 public:
  CharSetCvtUTF8UTF8(int direction, int flags);
  ~CharSetCvtUTF8UTF8() override;
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;

 private:
  int direction_;
  int flags_;
  CharSetValid* validator_ = nullptr;
};

// UTF-8 to ISO 8859-1: U+0000-U+00FF only.
class CharSetCvtUTF8to8859_1 : public CharSetCvtFromUTF8 {
 public:
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;
};

// ISO 8859-1 to UTF-8: every byte has a character.
class CharSetCvt8859_1toUTF8 : public CharSetCvt {
 public:
  CharSetCvt* Copy() const override;
  CharSetCvt* MakeReverse() const override;
  int ConvertStep(const char** src, const char* srcEnd, char** dst, char* dstEnd) override;
};

// Strict UTF-8 validation, fed in chunks: exactly the well-formed sequences of the Unicode Standard
// (no overlong forms, no surrogates, nothing above U+10FFFF).
class CharSetUTF8Valid : public CharSetValid {
 public:
  void Reset() override {
    follow_ = 0;
    restrict_ = 0;
  }
  int Check(const char* text, int length, const char** outPos) override;

 private:
  int follow_ = 0;    // continuation bytes still expected
  int restrict_ = 0;  // restriction class of the next byte, 0 none
};
