// Text values: the growth rule every buffer shares, decimal conversions and the comparisons that
// obey the process-wide case mode.
#include "support/strbuf.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <utility>

namespace {

// Relaxed atomic: the value is written without any ordering, but readers on other threads must not
// make the program undefined.
std::atomic<int> case_mode{0};

// Never written: every free compares against it first.
const char kEmptyText[1] = {0};

constexpr uint32_t kMaxSize = 0xFFFFFFFFu;

inline unsigned char Fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Byte i of a view, with the end of the view read as a NUL so no scan looks past the length.
inline unsigned char At(const char* p, uint32_t len, uint32_t i) {
  return i < len ? static_cast<unsigned char>(p[i]) : 0;
}

inline bool IsSpaceByte(unsigned char c) { return c < 0x80 && std::isspace(c); }
inline bool IsDigitByte(unsigned char c) { return c >= '0' && c <= '9'; }

// Walks both texts to the first position where they differ exactly (or both end); returns that
// position.
inline uint32_t CommonExactPrefix(const char* a, uint32_t la, const char* b, uint32_t lb) {
  uint32_t i = 0;
  for (;;) {
    unsigned char ca = At(a, la, i), cb = At(b, lb, i);
    if (ca != cb || ca == 0) return i;
    ++i;
  }
}

// Folded comparison from position i on; the difference of the first folded bytes that differ.
// *exact_diff gets the exact difference at the first exact mismatch (0 if none).
int CompareFoldedFrom(const char* a, uint32_t la, const char* b, uint32_t lb, int* exact_diff) {
  uint32_t i = CommonExactPrefix(a, la, b, lb);
  unsigned char ca = At(a, la, i), cb = At(b, lb, i);
  *exact_diff = static_cast<int>(ca) - static_cast<int>(cb);
  for (;;) {
    ca = At(a, la, i);
    cb = At(b, lb, i);
    int d = static_cast<int>(Fold(ca)) - static_cast<int>(Fold(cb));
    if (d != 0 || ca == 0 || cb == 0) return d;
    ++i;
  }
}

int CompareUnderMode(const char* a, uint32_t la, const char* b, uint32_t lb) {
  int mode = GetCaseMode();
  if (mode == 0) {
    uint32_t i = CommonExactPrefix(a, la, b, lb);
    return static_cast<int>(At(a, la, i)) - static_cast<int>(At(b, lb, i));
  }
  int exact = 0;
  int folded = CompareFoldedFrom(a, la, b, lb, &exact);
  if (folded != 0) return folded;
  return mode == 2 ? exact : 0;
}

}  // namespace

int GetCaseMode() { return case_mode.load(std::memory_order_relaxed); }
void SetCaseMode(int mode) { case_mode.store(mode, std::memory_order_relaxed); }

const char* SharedEmptyText() { return kEmptyText; }

// --- StrPtr

int64_t StrPtr::ToInt64() const {
  uint32_t i = 0;
  while (i < length_ && IsSpaceByte(static_cast<unsigned char>(text_[i]))) ++i;
  bool negative = false;
  if (i < length_ && (text_[i] == '+' || text_[i] == '-')) {
    negative = text_[i] == '-';
    ++i;
  }
  // Unsigned arithmetic so the documented wrap-around is defined behaviour.
  uint64_t value = 0;
  while (i < length_ && IsDigitByte(static_cast<unsigned char>(text_[i]))) {
    value = value * 10 + static_cast<uint64_t>(text_[i] - '0');
    ++i;
  }
  if (negative) value = 0 - value;
  return static_cast<int64_t>(value);
}

bool StrPtr::IsDecimalNumber(bool allowFraction) const {
  uint32_t i = 0;
  while (IsSpaceByte(At(text_, length_, i))) ++i;
  unsigned char c = At(text_, length_, i);
  if (c == '+' || c == '-') ++i;
  uint32_t after_sign = i;
  while (IsDigitByte(At(text_, length_, i))) ++i;
  if (allowFraction && At(text_, length_, i) == '.') {
    ++i;
    while (IsDigitByte(At(text_, length_, i))) ++i;
  }
  return i > after_sign && At(text_, length_, i) == 0;
}

bool StrPtr::HasPrefix(const char* bytes, int n) const {
  if (n <= 0) return true;
  if (length_ < static_cast<uint32_t>(n)) return false;
  return std::memcmp(text_, bytes, static_cast<size_t>(n)) == 0;
}

bool StrPtr::HasSuffix(const char* bytes, int n) const {
  if (n <= 0) return true;
  if (length_ < static_cast<uint32_t>(n)) return false;
  return std::memcmp(text_ + length_ - n, bytes, static_cast<size_t>(n)) == 0;
}

int StrPtr::CompareFolded(const StrPtr& other) const {
  int exact = 0;
  return CompareFoldedFrom(text_, length_, other.text_, other.length_, &exact);
}

int StrPtr::CompareByCaseMode(const StrPtr& other) const {
  return CompareUnderMode(text_, length_, other.text_, other.length_);
}

int StrPtr::CompareLeadingByCaseMode(const StrPtr& other) const {
  // Only the view's own bytes take part: once they run out the other text matched its start.
  uint32_t n = 0;
  while (n < length_ && text_[n] != 0) ++n;
  if (n == 0) return 0;
  // Bounding the other text at n bytes turns "begins with" into plain equality of n bytes.
  uint32_t m = other.length_ < n ? other.length_ : n;
  return CompareUnderMode(text_, n, other.text_, m);
}

// --- StrBuf

StrBuf::~StrBuf() {
  if (text_ != kEmptyText) delete[] text_;
}

StrBuf::StrBuf(StrBuf&& other) noexcept : StrPtr(other), size_(other.size_) {
  other.text_ = const_cast<char*>(kEmptyText);
  other.length_ = 0;
  other.size_ = 0;
}

StrBuf& StrBuf::operator=(StrBuf&& other) noexcept {
  if (this != &other) {
    if (text_ != kEmptyText) delete[] text_;
    text_ = other.text_;
    length_ = other.length_;
    size_ = other.size_;
    other.text_ = const_cast<char*>(kEmptyText);
    other.length_ = 0;
    other.size_ = 0;
  }
  return *this;
}

void StrBuf::Truncate(uint32_t n) {
  if (n < length_) length_ = n;
  PutTerminator();
}

void StrBuf::Set(const StrPtr& s) {
  if (s.Text() == text_) return;
  Clear();
  // A view of part of this buffer's own text overlaps the destination, so it is moved, not copied.
  AppendView(s);
}

void StrBuf::AssignCString(const char* s) {
  if (s == text_) {
    // The empty text is never written, so measuring it is always safe.
    length_ = static_cast<uint32_t>(std::strlen(text_));
    return;
  }
  Clear();
  AppendCString(s);
}

void StrBuf::Regrow(uint32_t keep) {
  uint32_t needed = length_;
  char* old = text_;
  uint32_t new_size;
  if (old == kEmptyText) {
    new_size = needed < 4096 ? needed + 1 : needed;
    text_ = new char[new_size];
  } else {
    uint64_t grown = (static_cast<uint64_t>(needed) + 30) * 3 / 2;
    new_size = needed >= 0x70000000u ? kMaxSize : static_cast<uint32_t>(grown);
    char* block = new char[new_size];
    if (keep > size_) keep = size_;
    std::memcpy(block, old, keep);
    delete[] old;
    text_ = block;
  }
  size_ = new_size;
}

void StrBuf::RegrowExact(uint32_t keep) {
  char* old = text_;
  char* block = new char[length_];
  if (old != kEmptyText) {
    if (keep > size_) keep = size_;
    if (keep > length_) keep = length_;
    std::memcpy(block, old, keep);
    delete[] old;
  }
  text_ = block;
  size_ = length_;
}

char* StrBuf::Grow(uint32_t n) {
  if (n > kMaxSize - length_) throw std::bad_alloc();
  uint32_t old_length = length_;
  length_ += n;
  if (length_ > size_) Regrow(old_length);
  return text_ + old_length;
}

char* StrBuf::AddSpace(uint32_t n) { return Grow(n); }

void StrBuf::PutTerminator() {
  if (length_ == kMaxSize) throw std::bad_alloc();
  if (length_ + 1 > size_) {
    uint32_t keep = length_;
    ++length_;
    Regrow(keep);
    --length_;
  }
  text_[length_] = 0;
}

void StrBuf::AppendBytesGrowing(const char* bytes, uint32_t n) {
  // A source inside the old block would be freed by the growth, so it is kept as an offset.
  uintptr_t base = reinterpret_cast<uintptr_t>(text_);
  uintptr_t src_at = reinterpret_cast<uintptr_t>(bytes);
  bool inside = text_ != kEmptyText && src_at >= base && src_at < base + size_;
  size_t offset = inside ? static_cast<size_t>(src_at - base) : 0;
  if (n == kMaxSize) throw std::bad_alloc();
  char* dest = Grow(n + 1);
  const char* src = inside ? text_ + offset : bytes;
  std::memmove(dest, src, n);
  dest[n] = 0;
  --length_;
}

void StrBuf::AppendCString(const char* s) { AppendBytes(s, static_cast<uint32_t>(std::strlen(s))); }

void StrBuf::AppendDisjointBytesGrowing(const char* bytes, uint32_t n) {
  if (n == kMaxSize) throw std::bad_alloc();
  char* dest = Grow(n + 1);
  std::memcpy(dest, bytes, n);
  dest[n] = 0;
  --length_;
}

void StrBuf::AppendDisjointCString(const char* s) {
  AppendDisjointBytes(s, static_cast<uint32_t>(std::strlen(s)));
}

void StrBuf::TrimSpaces() {
  uint32_t end = 0;
  while (end < length_ && text_[end] != 0) ++end;
  uint32_t start = 0;
  while (start < end && text_[start] == ' ') ++start;
  uint32_t stop = end;
  while (stop > start && text_[stop - 1] == ' ') --stop;
  uint32_t new_length = stop - start;
  if (new_length == length_) return;
  std::memmove(text_, text_ + start, new_length);
  length_ = new_length;
  PutTerminator();
}

void StrBuf::TrimTrailingSpaces() {
  uint32_t stop = length_;
  while (stop > 0 && text_[stop - 1] == ' ') --stop;
  if (stop == length_) return;
  length_ = stop;
  text_[stop] = 0;
}

void StrBuf::FillPrefix(char byte, uint32_t n) {
  if (n > length_) n = length_;
  if (n > 0) std::memset(text_, static_cast<unsigned char>(byte), n);
}

StrBuf& StrBuf::Append(std::string_view s) {
  if (s.size() > kMaxSize) throw std::bad_alloc();
  AppendBytes(s.data(), static_cast<uint32_t>(s.size()));
  return *this;
}

StrBuf& StrBuf::AppendCharGrowing(char c) {
  char* dest = Grow(2);
  dest[0] = c;
  dest[1] = 0;
  --length_;
  return *this;
}

StrBuf& StrBuf::AppendInt64(int64_t v) {
  char area[kInt64TextSize];
  char* start = FormatInt64(v, area + sizeof area);
  AppendDisjointBytes(start, static_cast<uint32_t>(area + sizeof area - 1 - start));
  return *this;
}

StrBuf& StrBuf::AppendUInt64(uint64_t v) {
  char area[kInt64TextSize];
  char* p = area + sizeof area;
  *--p = 0;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  AppendDisjointBytes(p, static_cast<uint32_t>(area + sizeof area - 1 - p));
  return *this;
}

// --- ByteBlock

ByteBlock::~ByteBlock() { delete[] data_; }

ByteBlock& ByteBlock::operator=(ByteBlock&& other) noexcept {
  if (this != &other) {
    delete[] data_;
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void ByteBlock::Resize(uint32_t n) {
  if (n == size_) return;
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
  if (n > 0) data_ = new char[n];
  size_ = n;
}

// --- Free operations

char* FormatInt64(int64_t v, char* end) {
  char* p = end;
  *--p = 0;
  // The magnitude in unsigned arithmetic, so the most negative value needs no special case.
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (v < 0) *--p = '-';
  return p;
}

bool ParseInt64Strict(const char* s, int64_t* out) {
  int saved_errno = errno;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(s, &end, 0);
  int conversion_errno = errno;
  errno = saved_errno;
  *out = static_cast<int64_t>(value);
  if (end == s) return false;
  if (*end != 0) return false;
  if ((value == LLONG_MAX || value == LLONG_MIN) && conversion_errno == ERANGE) return false;
  return true;
}

int CompareFoldedBounded(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    int d = static_cast<int>(Fold(ca)) - static_cast<int>(Fold(cb));
    if (d != 0) return d;
    if (ca == 0) return 0;
  }
  return 0;
}

int CompareCharsByCaseMode(char a, char b) {
  unsigned char ca = static_cast<unsigned char>(a), cb = static_cast<unsigned char>(b);
  if (GetCaseMode() == 0) return static_cast<int>(ca) - static_cast<int>(cb);
  return static_cast<int>(Fold(ca)) - static_cast<int>(Fold(cb));
}

bool CharsEqualByCaseMode(char a, char b) {
  unsigned char ca = static_cast<unsigned char>(a), cb = static_cast<unsigned char>(b);
  if (GetCaseMode() == 1) return Fold(ca) == Fold(cb);
  return ca == cb;
}
