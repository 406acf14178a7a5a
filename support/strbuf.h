// Text values: StrPtr, a view of bytes someone else owns, and StrBuf, an owning buffer that grows
// as text is appended; decimal conversions, case-mode comparisons and the fixed ByteBlock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// The process-wide case mode chooses how names and paths compare:
//   0 exact byte order;
//   1 ASCII letters compare equal regardless of case;
//   2 ASCII case is ignored first and exact bytes break ties.
// It starts at 0 here (the host file system is case-sensitive). It is a plain value: writes are not
// ordered against other work, and a command on another thread may see the change mid-way.
int GetCaseMode();
void SetCaseMode(int mode);

// Sets the case mode for the lifetime of the object and puts the previous one back; for tests and
// for services that compare under a workspace's case handling for a while.
class ScopedCaseMode {
 public:
  explicit ScopedCaseMode(int mode) : saved_(GetCaseMode()) { SetCaseMode(mode); }
  ~ScopedCaseMode() { SetCaseMode(saved_); }
  ScopedCaseMode(const ScopedCaseMode&) = delete;
  ScopedCaseMode& operator=(const ScopedCaseMode&) = delete;

 private:
  int saved_;
};

// The one static NUL that every empty StrBuf points at. Never written, never freed.
const char* SharedEmptyText();

// A view of bytes owned elsewhere: a pointer and an unsigned 32-bit length. Copied by value.
// The comparisons and scans stop at the first NUL byte and never look past the length; the prefix,
// suffix and append operations use the length only. A view stays valid only as long as its owner
// leaves the bytes alone.
class StrPtr {
 public:
  StrPtr() : text_(const_cast<char*>(SharedEmptyText())), length_(0) {}
  // A C string; a null pointer is taken as the empty text.
  StrPtr(const char* s)  // NOLINT(google-explicit-constructor): views of literals are everywhere
      : text_(const_cast<char*>(s ? s : SharedEmptyText())),
        length_(s ? static_cast<uint32_t>(std::strlen(s)) : 0) {}
  StrPtr(const char* p, uint32_t n)
      : text_(const_cast<char*>(p ? p : SharedEmptyText())), length_(p ? n : 0) {}
  StrPtr(const StrPtr&) = default;
  StrPtr& operator=(const StrPtr&) = default;

  const char* Text() const { return text_; }
  const char* Value() const { return text_; }
  uint32_t Length() const { return length_; }
  bool Empty() const { return length_ == 0; }
  std::string_view View() const { return std::string_view(text_, length_); }
  std::string ToString() const { return std::string(text_, length_); }
  // The byte at i, which must be below the length.
  char operator[](uint32_t i) const { return text_[i]; }

  // Signed value of leading decimal text: white space, one sign, digits. Never fails; overflow
  // wraps modulo 2^64; text without digits gives 0.
  int64_t ToInt64() const;
  // Whether the whole text (up to the first NUL) is a decimal number, optionally with a fraction.
  bool IsDecimalNumber(bool allowFraction) const;
  // Exact byte tests by length. HasPrefix with n <= 0 is true; so is HasSuffix.
  bool HasPrefix(const char* bytes, int n) const;
  bool HasSuffix(const char* bytes, int n) const;
  bool HasPrefix(const StrPtr& s) const { return HasPrefix(s.text_, static_cast<int>(s.length_)); }
  bool HasSuffix(const StrPtr& s) const { return HasSuffix(s.text_, static_cast<int>(s.length_)); }

  // Three-way order ignoring ASCII case (bytes from 0x80 up are not folded).
  int CompareFolded(const StrPtr& other) const;
  // Three-way order under the process-wide case mode.
  int CompareByCaseMode(const StrPtr& other) const;
  // Order of this view against the start of the other text under the case mode; 0 when the other
  // text begins with this one.
  int CompareLeadingByCaseMode(const StrPtr& other) const;

  // Exact comparison by length (embedded NULs count); not affected by the case mode.
  friend bool operator==(const StrPtr& a, const StrPtr& b) {
    return a.length_ == b.length_ && std::memcmp(a.text_, b.text_, a.length_) == 0;
  }
  friend bool operator!=(const StrPtr& a, const StrPtr& b) { return !(a == b); }
  friend bool operator==(const StrPtr& a, const char* b) { return a == StrPtr(b); }
  friend bool operator!=(const StrPtr& a, const char* b) { return !(a == StrPtr(b)); }

 protected:
  char* text_;
  uint32_t length_;
};

// An owning text buffer. Never-allocated buffers point at the shared empty text (length 0, size 0).
// After every append, assignment and PutTerminator, size >= length + 1 and a NUL follows the text;
// AddSpace alone guarantees only size >= length. Clear keeps the allocation; only destruction
// frees. Not synchronised: one thread at a time. A text holds at most 0xFFFFFFFE bytes; a growth
// past that throws std::bad_alloc like any other allocation failure.
class StrBuf : public StrPtr {
 public:
  StrBuf() : size_(0) {}
  ~StrBuf();
  StrBuf(const StrBuf& other) : StrBuf() { Set(other); }
  StrBuf(StrBuf&& other) noexcept;
  explicit StrBuf(const StrPtr& s) : StrBuf() { Set(s); }
  explicit StrBuf(const char* s) : StrBuf() { AppendCString(s ? s : ""); }
  StrBuf(const char* p, uint32_t n) : StrBuf() { AppendBytes(p, n); }
  StrBuf& operator=(const StrBuf& other) {
    Set(other);
    return *this;
  }
  StrBuf& operator=(StrBuf&& other) noexcept;
  StrBuf& operator=(const StrPtr& s) {
    Set(s);
    return *this;
  }
  StrBuf& operator=(const char* s) {
    AssignCString(s);
    return *this;
  }

  char* Text() { return text_; }
  const char* Text() const { return text_; }
  char* Value() { return text_; }
  const char* Value() const { return text_; }
  uint32_t Size() const { return size_; }
  // Sets the length directly, for a caller that wrote into space from AddSpace; n must not exceed
  // the size. Writes no NUL (call PutTerminator for that).
  void SetLength(uint32_t n) { length_ = n; }
  // Cuts the text to n bytes (no-op when already shorter) and terminates it.
  void Truncate(uint32_t n);

  // length = 0; the allocation stays.
  void Clear() { length_ = 0; }
  // Assigns the view. A view whose text pointer is this buffer's own changes nothing, whatever its
  // length; a view of a later part of the own text is moved to the start.
  void Set(const StrPtr& s);
  void Set(const char* p, uint32_t n) { Set(StrPtr(p, n)); }
  void Set(const char* s) { AssignCString(s); }
  // Assigns a C string. Given the buffer's own text, only re-measures the length up to the first
  // NUL (for a caller that wrote into the buffer).
  void AssignCString(const char* s);

  // Raises the length by n and returns the n new, uninitialised bytes. No NUL is written.
  char* AddSpace(uint32_t n);
  // Makes room for and writes a NUL after the text; the length is unchanged.
  void PutTerminator();
  // Appenders: the bytes and a NUL. The source may lie inside this buffer's own text.
  void AppendBytes(const char* bytes, uint32_t n) {
    // Without growth the source stays where it is, so a move is enough.
    if (HasRoomFor(n)) {
      std::memmove(text_ + length_, bytes, n);
      length_ += n;
      text_[length_] = 0;
      return;
    }
    AppendBytesGrowing(bytes, n);
  }
  void AppendCString(const char* s);
  void AppendView(const StrPtr& s) { AppendBytes(s.Text(), s.Length()); }
  // The same with a plain copy; the source must lie outside this buffer.
  void AppendDisjointBytes(const char* bytes, uint32_t n) {
    if (HasRoomFor(n)) {
      std::memcpy(text_ + length_, bytes, n);
      length_ += n;
      text_[length_] = 0;
      return;
    }
    AppendDisjointBytesGrowing(bytes, n);
  }
  void AppendDisjointCString(const char* s);
  void AppendDisjointView(const StrPtr& s) { AppendDisjointBytes(s.Text(), s.Length()); }

  // Growth step: the length already holds the needed value L (> size); keeps the first keep bytes.
  // First allocation gets L + 1 below 4096 bytes, else L; later growth (L + 30) * 3 / 2, or
  // 0xFFFFFFFF from L = 0x70000000 up.
  void Regrow(uint32_t keep);
  // Growth to exactly the length, for byte buffers.
  void RegrowExact(uint32_t keep);

  // Removes leading and trailing blanks (0x20 only).
  void TrimSpaces();
  void TrimTrailingSpaces();
  // Overwrites the first min(length, n) bytes with the byte.
  void FillPrefix(char byte, uint32_t n);

  // Shorthands over the appenders (the source may lie inside this buffer).
  StrBuf& Append(const StrPtr& s) {
    AppendView(s);
    return *this;
  }
  StrBuf& Append(const char* s) {
    AppendCString(s);
    return *this;
  }
  StrBuf& Append(const char* p, uint32_t n) {
    AppendBytes(p, n);
    return *this;
  }
  StrBuf& Append(std::string_view s);
  StrBuf& AppendChar(char c) {
    if (HasRoomFor(1)) {
      text_[length_++] = c;
      text_[length_] = 0;
      return *this;
    }
    return AppendCharGrowing(c);
  }
  StrBuf& AppendInt64(int64_t v);
  StrBuf& AppendUInt64(uint64_t v);
  StrBuf& operator<<(const StrPtr& s) { return Append(s); }
  StrBuf& operator<<(const char* s) { return Append(s); }
  StrBuf& operator<<(std::string_view s) { return Append(s); }
  StrBuf& operator<<(const std::string& s) { return Append(std::string_view(s)); }
  StrBuf& operator<<(char c) { return AppendChar(c); }
  StrBuf& operator<<(int v) { return AppendInt64(v); }
  StrBuf& operator<<(long v) { return AppendInt64(v); }
  StrBuf& operator<<(long long v) { return AppendInt64(v); }
  StrBuf& operator<<(unsigned v) { return AppendUInt64(v); }
  StrBuf& operator<<(unsigned long v) { return AppendUInt64(v); }
  StrBuf& operator<<(unsigned long long v) { return AppendUInt64(v); }

 private:
  // Whether n bytes and a NUL fit after the text without growing. The empty text has size 0, so it
  // never has room.
  bool HasRoomFor(uint32_t n) const { return length_ < size_ && n < size_ - length_; }
  void AppendBytesGrowing(const char* bytes, uint32_t n);
  void AppendDisjointBytesGrowing(const char* bytes, uint32_t n);
  StrBuf& AppendCharGrowing(char c);

  // Makes room for length + n bytes (n counts the NUL), keeping the text; returns the start of the
  // new space. Throws std::bad_alloc when the text would not fit 32 bits.
  char* Grow(uint32_t n);

  uint32_t size_;
};

// A plain fixed block owned by its holder; keeps no length and no NUL.
class ByteBlock {
 public:
  ByteBlock() = default;
  explicit ByteBlock(uint32_t n) { Resize(n); }
  ~ByteBlock();
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  ByteBlock(ByteBlock&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  ByteBlock& operator=(ByteBlock&& other) noexcept;

  char* Data() { return data_; }
  const char* Data() const { return data_; }
  uint32_t Size() const { return size_; }
  // Nothing when n equals the size; otherwise frees the block and allocates n new bytes. The
  // contents are not kept.
  void Resize(uint32_t n);

 private:
  char* data_ = nullptr;
  uint32_t size_ = 0;
};

// Writes the decimal text of v ending just before end (a NUL at end[-1]) and returns its first
// byte. The area before end must hold at least kInt64TextSize bytes.
inline constexpr int kInt64TextSize = 22;  // 20 digits, the sign and the NUL
char* FormatInt64(int64_t v, char* end);
// strtoll in base 0 (white space, sign, "0x" hex, leading-zero octal). The value is always stored.
// False when nothing converted, when anything follows the number, or on overflow. Keeps errno.
bool ParseInt64Strict(const char* s, int64_t* out);
// Compares at most n bytes ignoring ASCII case; stops at a NUL; 0 when n bytes agree.
int CompareFoldedBounded(const char* a, const char* b, size_t n);
// Mode 0 exact difference; modes 1 and 2 folded difference.
int CompareCharsByCaseMode(char a, char b);
// Mode 1 folded equality; modes 0 and 2 exact.
bool CharsEqualByCaseMode(char a, char b);
