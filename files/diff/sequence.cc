// Sequences and their token readers.
#include "files/diff/sequence.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "files/diff/diffflags.h"
#include "files/filesys.h"
#include "support/error.h"

namespace {

// Splits a file into units (lines, words or character-class tokens) and keeps a hash and an end
// offset for each, not the text. The Sequence constructor picks a Sequencer for the unit, opens
// the file, and lets Load read it once and push the units, with Grow sizing the arrays. Later
// comparisons look at the hashes first and go back to the file only when they agree. Comparing and
// writing share the one reader of a Sequence, so a comparison moves the position that WriteUnits
// continues from.
constexpr uint32_t kMul = 293;

// h * 293^n + the bytes, as the byte-at-a-time rule gives it; eight bytes per step so the
// multiplications do not wait on each other.
inline uint32_t HashBytes(uint32_t h, const unsigned char* p, size_t n) {
  constexpr uint32_t m1 = kMul, m2 = m1 * kMul, m3 = m2 * kMul, m4 = m3 * kMul, m5 = m4 * kMul,
                     m6 = m5 * kMul, m7 = m6 * kMul, m8 = m7 * kMul;
  // Unsigned arithmetic wraps the same way for both forms, so the result does not depend on how
  // the bytes are split between calls; Load relies on this when a line spans two buffers. From h =
  // 0 the bytes "ab" give 97 * 293 + 98 = 28519.
  while (n >= 8) {
    h = h * m8 + p[0] * m7 + p[1] * m6 + p[2] * m5 + p[3] * m4 + p[4] * m3 + p[5] * m2 + p[6] * m1 +
        p[7];
    p += 8;
    n -= 8;
  }
  while (n--) h = h * kMul + *p++;
  return h;
}

inline uint32_t HashByte(uint32_t h, unsigned char b) { return h * kMul + b; }

// The white space that ends a word.
inline bool IsWordEnd(int b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r';
}

inline bool IsBlank(char b) { return b == ' ' || b == '\t'; }
// The white space a loose line comparison lets a remainder consist of.
inline bool IsLooseSpace(char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

bool OnlyLooseSpace(const std::string& s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (!IsLooseSpace(s[i])) return false;
  }
  return true;
}

// The classes of the character-class tokens.
enum CharClass { kClassWord, kClassSpace, kClassOther, kClassCR, kClassLF };

// Bytes from 128 up count as word characters, so a UTF-8 letter of several bytes is not torn
// apart. Setting bit 0x20 folds capitals onto small letters: 'A' (0x41) becomes 0x61, while '['
// (0x5B) becomes 0x7B, just past 'z'. The underscore falls into the other class.
inline CharClass ClassOf(unsigned char b) {
  if (b >= 128 || (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z')) {
    return kClassWord;
  }
  if (b == '\r') return kClassCR;
  if (b == '\n') return kClassLF;
  if (b == ' ' || b == '\t' || b == '\v' || b == '\f') return kClassSpace;
  return kClassOther;
}

// Consumes and returns the next byte, -1 at the end.
inline int NextByte(DiffFileReader* r) {
  int c = r->Peek();
  if (c >= 0) r->SetCursor(r->Cursor() + 1);
  return c;
}

// Room for n items of T. Arrays of 2 MB and more go on transparent huge pages where the system
// grants them: a large file's units are written once in order, and a page fault for every 4 KB of
// them costs more than the hashing that fills them.
template <typename T>
T* AllocUnits(int64_t n) {
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t bytes = sizeof(T) * static_cast<size_t>(n);
  if (bytes < kHuge) return static_cast<T*>(std::malloc(bytes));
  // aligned_alloc wants a multiple of the alignment: 1,000,000 offsets take 8,000,000 bytes,
  // rounded up to four blocks of 2 MB. The madvise result is ignored because the memory works
  // without huge pages too.
  const size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
  void* p = std::aligned_alloc(kHuge, rounded);
  if (p) madvise(p, rounded, MADV_HUGEPAGE);
  return static_cast<T*>(p);
}

}  // namespace

// Units come from malloc or aligned_alloc, and both are released with free, not delete.
void UnitArrayFree::operator()(void* p) const { std::free(p); }

// --- Sequencer

Sequencer::Sequencer(Sequence* sequence) : sequence_(sequence), reader_(sequence->Reader()) {}

// Fetches the unit's bytes untranslated, in as many reads as it takes, and moves the reader of s.
// If the file ends early, the text is cut to what was read.
void Sequencer::ReadUnit(Sequence* s, int32_t i, std::string* out) {
  const int64_t start = s->Offsets()[i];
  const int64_t length = s->Offsets()[i + 1] - start;
  out->resize(static_cast<size_t>(length));
  DiffFileReader* r = s->Reader();
  r->Seek(start);
  int64_t got = 0;
  while (got < length) {
    int64_t used = 0;
    const int n = r->ReadTranslated(out->data() + got,
                                    static_cast<int>(std::min<int64_t>(length - got, 1 << 30)),
                                    length - got, 0, &used);
    if (n <= 0) break;
    got += n;
  }
  out->resize(static_cast<size_t>(got));
}

// Offsets settle unequal lengths without touching the file. Both readers are moved, so each
// sequence needs its own.
bool Sequencer::Equal(int32_t i, Sequence* other, int32_t j) {
  const int64_t* a = sequence_->Offsets();
  const int64_t* b = other->Offsets();
  const int64_t length = a[i + 1] - a[i];
  if (length != b[j + 1] - b[j]) return false;
  reader_->Seek(a[i]);
  other->Reader()->Seek(b[j]);
  return reader_->CompareBytes(other->Reader(), length) == 0;
}

void Sequencer::Load(Error* e) {
  DiffFileReader* r = reader_;
  uint32_t h = 0;
  bool inLine = false;
  while (!e->Test()) {
    const char* p = r->Cursor();
    const char* end = r->End();
    if (p == end) {
      if (r->Fill() == 0) break;
      continue;
    }
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* stop = nl ? nl + 1 : end;
    h = HashBytes(h, reinterpret_cast<const unsigned char*>(p), stop - p);
    // Push is given a hash but no length, so the cursor has to stand at the end of the unit before
    // the call.
    r->SetCursor(stop);
    if (nl) {
      sequence_->Push(h, e);
      h = 0;
      inLine = false;
    } else {
      inLine = true;
    }
  }
  // A last line without a newline is still a unit. The flag is needed because the hash cannot
  // tell: a line of zero bytes hashes to 0, the same as no line.
  if (inLine) sequence_->Push(h, e);
}

void LineReader::Load(Error* e) { Sequencer::Load(e); }

// --- Words and character classes

void WordReader::Load(Error* e) {
  uint32_t h = 0;
  bool inWord = false;
  for (int c; !e->Test() && (c = NextByte(reader_)) >= 0;) {
    h = HashByte(h, static_cast<unsigned char>(c));
    inWord = true;
    if (IsWordEnd(c)) {
      sequence_->Push(h, e);
      h = 0;
      inWord = false;
    }
  }
  if (inWord) sequence_->Push(h, e);
}

void WClassReader::Load(Error* e) {
  uint32_t h = 0;
  bool inToken = false;
  CharClass current = kClassOther;
  for (int c; !e->Test() && (c = reader_->Peek()) >= 0;) {
    const CharClass cls = ClassOf(static_cast<unsigned char>(c));
    // A change of class closes the token without consuming the byte, which the next round then
    // sees as the start of a new one. "b=c;" gives "b", "=", "c" and ";".
    if (inToken && cls != current) {
      sequence_->Push(h, e);
      h = 0;
      inToken = false;
      continue;
    }
    NextByte(reader_);
    h = HashByte(h, static_cast<unsigned char>(c));
    if (cls == kClassCR) {
      // A run of CRs and one LF after it form a single token, so "\r\r\n" is one token, while
      // "\n\n" is two.
      while (reader_->Peek() == '\r')
        h = HashByte(h, static_cast<unsigned char>(NextByte(reader_)));
      if (reader_->Peek() == '\n') h = HashByte(h, static_cast<unsigned char>(NextByte(reader_)));
      sequence_->Push(h, e);
      h = 0;
    } else if (cls == kClassLF) {
      sequence_->Push(h, e);
      h = 0;
    } else {
      inToken = true;
      current = cls;
    }
  }
  if (inToken) sequence_->Push(h, e);
}

// --- Lines read loosely

void DifflReader::HashByte(uint32_t* h, unsigned char b, bool*) const { *h = ::HashByte(*h, b); }

// Hashes the same byte whichever line end was read, so lines that differ only there get equal
// hashes. The :: is needed because the member of the same name hides the free function.
void DifflReader::HashLineEnd(uint32_t* h, bool*) const { *h = ::HashByte(*h, '\n'); }

void DifflReader::Load(Error* e) {
  uint32_t h = 0;
  bool inLine = false;
  bool pendingBlank = false;
  for (int c; !e->Test() && (c = NextByte(reader_)) >= 0;) {
    if (c == '\n' || c == '\r') {
      // CR LF is taken as one line end and a lone CR ends a line too, unlike in the strict reader:
      // "two\rthree" is two lines here and one there.
      if (c == '\r' && reader_->Peek() == '\n') NextByte(reader_);
      HashLineEnd(&h, &pendingBlank);
      sequence_->Push(h, e);
      h = 0;
      inLine = false;
      pendingBlank = false;
      continue;
    }
    HashByte(&h, static_cast<unsigned char>(c), &pendingBlank);
    inLine = true;
  }
  if (inLine) {
    // A last line without a line end is hashed as if it had one, so it can match the same line
    // with a newline.
    HashLineEnd(&h, &pendingBlank);
    sequence_->Push(h, e);
  }
}

bool DifflReader::Equal(int32_t i, Sequence* other, int32_t j) {
  ReadUnit(sequence_, i, &a_);
  ReadUnit(other, j, &b_);
  return EqualText(a_, b_);
}

// Equal when the bytes before the line ends are: the line end (CR, LF, CR LF or none) is the one
// thing this unit lets differ.
bool DifflReader::EqualText(const std::string& a, const std::string& b) const {
  auto content = [](const std::string& s) {
    size_t n = s.size();
    if (n && s[n - 1] == '\n') --n;
    if (n && s[n - 1] == '\r') --n;
    return std::string_view(s.data(), n);
  };
  return content(a) == content(b);
}

// A run of blanks is only noted, and becomes a single space when another byte follows. "two
// words" and "two\twords " therefore both hash as "two words", since the blank at the end is never
// followed up. Leading blanks do count: "  x" hashes as " x", not as "x".
void DiffbReader::HashByte(uint32_t* h, unsigned char b, bool* pendingBlank) const {
  if (b == ' ' || b == '\t') {
    *pendingBlank = true;
    return;
  }
  if (*pendingBlank) {
    *h = ::HashByte(*h, ' ');
    *pendingBlank = false;
  }
  *h = ::HashByte(*h, b);
}

void DiffbReader::HashLineEnd(uint32_t*, bool* pendingBlank) const { *pendingBlank = false; }

// Must accept what the hash treats as equal. Where both texts have white space the blank runs are
// skipped together; a blank on one side only stops the loop, and the lines are then equal only if
// white space is all that remains. "a \n" equals "a", but "a b" does not equal "ab".
bool DiffbReader::EqualText(const std::string& a, const std::string& b) const {
  size_t i = 0, j = 0;
  for (;;) {
    if (i < a.size() && j < b.size() && IsLooseSpace(a[i]) && IsLooseSpace(b[j])) {
      while (i < a.size() && IsBlank(a[i])) ++i;
      while (j < b.size() && IsBlank(b[j])) ++j;
    }
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
      continue;
    }
    break;
  }
  return OnlyLooseSpace(a, i) && OnlyLooseSpace(b, j);
}

// Blanks leave no trace in the hash, so "th ree" and "three" hash alike.
void DiffwReader::HashByte(uint32_t* h, unsigned char b, bool*) const {
  if (b != ' ' && b != '\t') *h = ::HashByte(*h, b);
}

bool DiffwReader::EqualText(const std::string& a, const std::string& b) const {
  size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && IsBlank(a[i])) ++i;
    while (j < b.size() && IsBlank(b[j])) ++j;
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
      continue;
    }
    break;
  }
  return OnlyLooseSpace(a, i) && OnlyLooseSpace(b, j);
}

// --- Sequence

Sequence::Sequence(FileSys* file, const DiffFlags& flags, Error* e) {
  // Made before the file is opened, so the sequencer exists even when opening fails.
  MakeSequencer(flags.unit);
  reader_.Open(file, e);
  if (e->Test()) return;
  Grow(e);
  if (e->Test()) return;
  // Unit i runs from offsets_[i] to offsets_[i + 1]. In an empty file entry 0 is also the end, so
  // it must be set although no unit is pushed.
  offsets_[0] = offsets_[1] = 0;
  sequencer_->Load(e);
}

// Copies the hashes and offsets without reading the file, so flags should name the unit that other
// was read with. The reader is left closed: call OpenFile before comparing or writing units.
Sequence::Sequence(const Sequence& other, const DiffFlags& flags)
    : VSequence(), count_(other.count_), capacity_(other.capacity_) {
  MakeSequencer(flags.unit);
  if (capacity_ > 0) {
    hashes_.reset(AllocUnits<uint32_t>(capacity_));
    offsets_.reset(AllocUnits<int64_t>(capacity_));
    if (!hashes_ || !offsets_) throw std::bad_alloc();
    std::memcpy(hashes_.get(), other.hashes_.get(), sizeof(uint32_t) * count_);
    std::memcpy(offsets_.get(), other.offsets_.get(), sizeof(int64_t) * (count_ + 1));
  }
}

Sequence::~Sequence() { CloseFile(); }

void Sequence::MakeSequencer(int unit) {
  switch (unit) {
    case DiffFlags::kWords:
      sequencer_ = std::make_unique<WordReader>(this);
      break;
    case DiffFlags::kLinesIgnoreLineEnds:
      sequencer_ = std::make_unique<DifflReader>(this);
      break;
    case DiffFlags::kLinesIgnoreBlankAmounts:
      sequencer_ = std::make_unique<DiffbReader>(this);
      break;
    case DiffFlags::kLinesIgnoreBlanks:
      sequencer_ = std::make_unique<DiffwReader>(this);
      break;
    case DiffFlags::kCharClassTokens:
      sequencer_ = std::make_unique<WClassReader>(this);
      break;
    default:
      sequencer_ = std::make_unique<LineReader>(this);
      break;
  }
}

void Sequence::OpenFile(FileSys* file, Error* e) { reader_.Open(file, e); }

void Sequence::CloseFile() { reader_.Close(); }

// The first size comes from the file size, the second from the average unit length seen so far
// (1.3 times the units the file then holds), and later ones double. A size that would not leave
// room for the next unit (a file that grew while it was read, a stream of unknown size) doubles
// instead.
void Sequence::Grow(Error* e) {
  const int64_t fileSize = reader_.FileSize() == INT64_MAX ? 0 : reader_.FileSize();
  int64_t wanted;
  if (growthCount_ == 0) {
    wanted = fileSize / 32 + 200;
  } else if (growthCount_ == 1) {
    const int64_t average = count_ > 0 ? offsets_[count_] / count_ : 0;
    // Dividing first keeps the product small. A file of 3,200,000 bytes with units of 20 on
    // average gives 320,000 * 13 / 20 = 208,000 places for about 160,000 units. An average of 0
    // gives 0, which the check below replaces by doubling.
    wanted = average > 0 ? (fileSize / 10 * 13) / average : 0;
  } else {
    wanted = static_cast<int64_t>(capacity_) * 2;
  }
  if (wanted < static_cast<int64_t>(count_) + 2) {
    wanted = std::max<int64_t>(static_cast<int64_t>(capacity_) * 2, count_ + 2);
  }
  constexpr int64_t kMaxUnits = 0x7FFFFFF0;
  // Keeps the size within int32_t. Once the next unit no longer fits under this limit, nothing is
  // allocated and the out-of-memory error is set.
  wanted = std::min(wanted, kMaxUnits);
  UnitArray<uint32_t> hashes;
  UnitArray<int64_t> offsets;
  if (wanted >= count_ + 2) {
    hashes.reset(AllocUnits<uint32_t>(wanted));
    offsets.reset(AllocUnits<int64_t>(wanted));
  }
  if (!hashes || !offsets) {
    e->SetOsError("new", "out of memory", ENOMEM);
    return;
  }
  if (count_ > 0 || capacity_ > 0) {
    // There is one more offset than there are hashes, because the end of the last unit is stored
    // as well.
    std::memcpy(hashes.get(), hashes_.get(), sizeof(uint32_t) * count_);
    std::memcpy(offsets.get(), offsets_.get(), sizeof(int64_t) * (count_ + 1));
  }
  hashes_ = std::move(hashes);
  offsets_ = std::move(offsets);
  capacity_ = static_cast<int32_t>(wanted);
  ++growthCount_;
}

bool Sequence::HashEqual(int32_t i, VSequence* other, int32_t j) {
  return hashes_[i] == static_cast<Sequence*>(other)->hashes_[j];
}

bool Sequence::Equal(int32_t i, VSequence* other, int32_t j) {
  Sequence* o = static_cast<Sequence*>(other);
  // The hash test avoids most file reads, and the text comparison catches different units with the
  // same hash. A loose unit's two forms must hash alike, or their text would never be compared.
  return hashes_[i] == o->hashes_[j] && sequencer_->Equal(i, o, j);
}

void Sequence::SeekUnit(int32_t i) { reader_.Seek(offsets_[std::min(i, count_)]); }

// Starts wherever the reader stands, so SeekUnit comes first unless the call continues the
// previous one. A toUnit at or before that position writes nothing and returns true.
bool Sequence::WriteUnits(FILE* out, int32_t toUnit, int lineEndingMode) {
  const int64_t stop = offsets_[std::min(toUnit, count_)];
  int64_t n = stop - reader_.Offset();
  int last = -1;
  if (lineEndingMode < 1 || lineEndingMode > 3) {
    while (n > 0) {
      const char* p = reader_.Cursor();
      if (p == reader_.End()) {
        if (reader_.Fill() == 0) break;
        continue;
      }
      const size_t take = static_cast<size_t>(std::min<int64_t>(n, reader_.End() - p));
      fwrite_unlocked(p, 1, take, out);
      last = static_cast<unsigned char>(p[take - 1]);
      reader_.SetCursor(p + take);
      n -= static_cast<int64_t>(take);
    }
  } else {
    char buffer[1024];
    while (n > 0) {
      int64_t used = 0;
      const int w = reader_.ReadTranslated(buffer, sizeof buffer, n, lineEndingMode, &used);
      if (used == 0) break;
      if (w > 0) {
        fwrite_unlocked(buffer, 1, static_cast<size_t>(w), out);
        last = static_cast<unsigned char>(buffer[w - 1]);
      }
      // The remaining count is in bytes of the file, not bytes written: "y\r\n" uses 3 bytes even
      // when it is written as 2.
      n -= used;
    }
  }
  return last < 0 || last == '\n';
}
