// Error: messages, positional arguments, formatting, copying and merging, and the three forms an
// Error is received in. The readers take bytes from the network: every field is bounds-checked
// against the input, and what a short or malformed input cannot hold reads as 0 or as empty text.
#include "support/error.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "support/bufferdict.h"
#include "support/markup.h"
#include "support/strdict.h"

namespace {

constexpr char kWalkOffsetVar[] = "errorMarshall2WalkOffset";

// Whether p points into the text [text, text + n]; unrelated pointers compare through std::less so
// the test is defined whatever they point at.
bool PointsInto(const char* p, const char* text, size_t n) {
  std::less_equal<const char*> le;
  return le(text, p) && le(p, text + n);
}

// A bounded reader over received bytes.
class Cursor {
 public:
  explicit Cursor(const StrPtr& data) : p_(data.Text()), end_(data.Text() + data.Length()) {}

  bool AtEnd() const { return p_ >= end_; }
  const char* Position() const { return p_; }
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

  // A 4-byte little-endian number; 0 (and the rest consumed) when fewer than 4 bytes remain.
  uint32_t U32() {
    if (Remaining() < 4) {
      p_ = end_;
      return 0;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(p_);
    p_ += 4;
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }

  // A counted string; empty (and the rest consumed) when the count runs past the end.
  StrPtr CountedString() {
    uint32_t n = U32();
    if (n > Remaining()) {
      p_ = end_;
      return StrPtr();
    }
    StrPtr s(p_, n);
    p_ += n;
    return s;
  }

  void Skip(size_t n) { p_ += n < Remaining() ? n : Remaining(); }

  // A decimal field ended by a NUL (the last field may lack it): an optional '-' and digits; other
  // bytes end the number. Saturates at the int range.
  int DecimalField() {
    const char* nul = static_cast<const char*>(std::memchr(p_, '\0', Remaining()));
    const char* fieldEnd = nul ? nul : end_;
    const char* q = p_;
    bool negative = q < fieldEnd && *q == '-';
    if (negative) ++q;
    int64_t v = 0;
    for (; q < fieldEnd && *q >= '0' && *q <= '9'; ++q) {
      v = v * 10 + (*q - '0');
      if (v > 0x7FFFFFFF) v = 0x80000000LL;
    }
    p_ = nul ? nul + 1 : end_;
    if (negative) return static_cast<int>(-v);
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(v);
  }

 private:
  const char* p_;
  const char* end_;
};

// A severity read from a peer's header. Anything outside the table is treated as the worst, so a
// failure never reads as success.
int HeaderSeverity(int64_t v) { return v < E_EMPTY || v > E_FATAL ? E_FATAL : static_cast<int>(v); }

// A generic code read from a peer's header; it is an 8-bit field everywhere else.
int HeaderGeneric(int64_t v) { return v < 0 || v > 0xFF ? 0 : static_cast<int>(v); }

}  // namespace

const char* ErrorSeverityName(int severity) {
  static const char* const kNames[] = {"empty", "info", "warning", "error", "error"};
  if (severity < E_EMPTY) return kNames[E_EMPTY];
  if (severity > E_FATAL) return kNames[E_FATAL];
  return kNames[severity];
}

// The private part, made on the first Set or read.
class ErrorDetail {
 public:
  // Back to no messages, own (empty) variables and static formats.
  void Empty() {
    count_ = 0;
    own_.RemoveAll();
    vars_ = &own_;
    ownership_ = kStatic;
    walk_ = nullptr;
  }

  // Makes the n formats that a reader appended to formats_, NUL-separated and starting at starts,
  // the messages, with the given codes.
  void AdoptOwnFormats(const uint32_t* codes, const uint32_t* starts, int n) {
    for (int m = 0; m < n; ++m) ids_[m] = ErrorId{codes[m], formats_.Text() + starts[m]};
    count_ = n;
    ownership_ = kOwned;
  }

  // Where the formats' texts live.
  static constexpr int kStatic = 0;   // the catalog
  static constexpr int kOwned = 1;    // formats_ below
  static constexpr int kOutside = 2;  // the dictionary or bytes the Error was read from

  StrDict* vars_ = &own_;
  BufferDict own_;
  int count_ = 0;
  ErrorId ids_[Error::kMaxMessages] = {};
  StrBuf formats_;
  int ownership_ = kStatic;
  // Where the next positional argument goes in the newest format, or null.
  const char* walk_ = nullptr;
};

namespace {

// Copies every format (static ones too) into the detail's own buffer and points the ids at the
// copies. The walk pointer keeps its offset when it lies in the newest format and is dropped
// otherwise.
void CopyFormatsToOwn(ErrorDetail* d) {
  ptrdiff_t walkOffset = -1;
  if (d->walk_ && d->count_ > 0) {
    const char* newest = d->ids_[d->count_ - 1].fmt;
    if (PointsInto(d->walk_, newest, std::strlen(newest))) walkOffset = d->walk_ - newest;
  }
  StrBuf copies;
  uint32_t offsets[Error::kMaxMessages];
  for (int i = 0; i < d->count_; ++i) {
    offsets[i] = copies.Length();
    copies.AppendBytes(d->ids_[i].fmt, static_cast<uint32_t>(std::strlen(d->ids_[i].fmt)));
    copies.AppendBytes("", 1);
  }
  // The old buffer may hold the sources; it goes only after the copies are made.
  d->formats_ = std::move(copies);
  for (int i = 0; i < d->count_; ++i) d->ids_[i].fmt = d->formats_.Text() + offsets[i];
  d->ownership_ = ErrorDetail::kOwned;
  d->walk_ = walkOffset >= 0 ? d->ids_[d->count_ - 1].fmt + walkOffset : nullptr;
}

// Stores every entry of from into to (which must not be from).
void StoreAll(StrDict* from, StrDict* to) {
  StrDictIterator* it = from->OpenIterator();
  StrPtr name, value;
  for (; it->Fetch(&name, &value); it->Advance()) to->StoreValue(name, value);
}

// Makes the detail's own dictionary the one holding its variables, copying an outside one in.
void OwnVariables(ErrorDetail* d) {
  if (d->vars_ == &d->own_) return;
  d->own_.RemoveAll();
  StoreAll(d->vars_, &d->own_);
  d->vars_ = &d->own_;
}

}  // namespace

Error::~Error() { delete detail_; }

ErrorDetail* Error::Detail() {
  if (!detail_) detail_ = new ErrorDetail;
  return detail_;
}

void Error::AdoptSeverity(int severity, int generic) {
  if (severity >= severity_) {
    severity_ = severity;
    generic_ = generic;
  }
}

void Error::AppendId(const ErrorId& id) {
  ErrorDetail* d = detail_;
  if (d->count_ == kMaxMessages)
    d->ids_[kMaxMessages - 1] = id;
  else
    d->ids_[d->count_++] = id;
}

Error& Error::Set(const ErrorId& given) {
  ErrorDetail* d = Detail();
  const ErrorId id = {given.code, given.fmt ? given.fmt : ""};
  if (severity_ == E_EMPTY) {
    d->Empty();
    // One of this Error's own copied formats set again (after a Clear) still lives in its buffer.
    if (PointsInto(id.fmt, d->formats_.Text(), d->formats_.Length()))
      d->ownership_ = ErrorDetail::kOwned;
  }
  AdoptSeverity(id.Severity(), id.Generic());
  AppendId(id);
  d->walk_ = id.fmt;
  return *this;
}

Error& Error::AddArg(const StrPtr& arg) {
  if (!detail_ || !detail_->walk_) return *this;
  ErrorDetail* d = detail_;
  const char* p = d->walk_;
  const char* const end = p + std::strlen(p);
  for (;;) {
    const MarkupElement el = NextMarkupElement(p, end);
    if (el.kind == MarkupElement::kPercent || el.kind == MarkupElement::kQuoted) {
      p = el.next;
      continue;
    }
    if (el.kind != MarkupElement::kVariable) break;
    d->walk_ = el.next;
    // "%!...%" is a slot that swallows its argument.
    if (*el.body != '!') {
      d->vars_->StoreValue(StrPtr(el.body, static_cast<uint32_t>(el.bodyEnd - el.body)), arg);
    }
    return *this;
  }
  // No variable left: the argument is dropped, and so is every later one.
  d->walk_ = nullptr;
  return *this;
}

Error& Error::AddIntArg(int arg) {
  char digits[kInt64TextSize];
  return AddArg(StrPtr(FormatInt64(arg, digits + sizeof(digits))));
}

int Error::GetErrorCount() const { return detail_ ? detail_->count_ : 0; }

const ErrorId* Error::GetId(int i) const {
  if (!detail_ || i < 0 || i >= detail_->count_) return nullptr;
  return &detail_->ids_[i];
}

bool Error::CheckId(const ErrorId& id) const {
  return severity_ != E_EMPTY && detail_ && detail_->count_ > 0 &&
         detail_->ids_[0].UniqueCode() == id.UniqueCode();
}

bool Error::CheckIds(const ErrorId& id) const {
  if (severity_ == E_EMPTY || !detail_) return false;
  for (int i = 0; i < detail_->count_; ++i)
    if (detail_->ids_[i].UniqueCode() == id.UniqueCode()) return true;
  return false;
}

StrDict* Error::VarDict() const { return detail_ ? detail_->vars_ : nullptr; }

void Error::Fmt(StrBuf* out, int flags) const {
  if (severity_ == E_EMPTY) return;
  if (severity_ != E_INFO) out->Clear();
  if (!detail_) return;
  const ErrorDetail* d = detail_;
  for (int i = d->count_ - 1; i >= 0; --i) {
    if (flags & kFmtCode) {
      out->AppendInt64(d->ids_[i].UniqueCode());
      out->AppendChar(':');
    }
    if (flags & kFmtIndent) out->AppendChar('\t');
    StrPtr format(d->ids_[i].fmt);
    if (!(flags & kFmtNoLocalFmt)) {
      // A received message may carry a replacement format; the view is copied before the
      // expansion's own lookups overwrite the dictionary's answer.
      if (const StrPtr* local = d->vars_->FindIndexed("lfmt", i)) format = *local;
    }
    AppendMarkupExpanded(out, format, d->vars_);
    if (i > 0 || (flags & kFmtNewline)) out->AppendChar('\n');
  }
}

StrBuf Error::FmtText(int flags) const {
  StrBuf out;
  Fmt(&out, flags);
  return out;
}

void Error::CopyFrom(const Error& other) {
  if (&other == this) return;
  severity_ = other.severity_;
  if (severity_ == E_EMPTY) return;
  generic_ = other.generic_;
  ErrorDetail* d = Detail();
  const ErrorDetail* od = other.detail_;
  if (!od) {
    d->Empty();
    return;
  }
  d->count_ = od->count_;
  for (int i = 0; i < od->count_; ++i) d->ids_[i] = od->ids_[i];
  if (od->vars_ == &od->own_) {
    d->own_ = od->own_;
  } else {
    d->own_.RemoveAll();
    StoreAll(od->vars_, &d->own_);
  }
  d->vars_ = &d->own_;
  d->ownership_ = od->ownership_;
  d->walk_ = od->walk_;
  if (d->ownership_ != ErrorDetail::kStatic) {
    // The ids still point at the other's formats; the copies are made from them.
    CopyFormatsToOwn(d);
  } else {
    d->formats_.Clear();
  }
}

void Error::MergeFrom(const Error& other, bool skipDuplicates) {
  if (other.severity_ == E_EMPTY) return;
  if (!detail_) {
    CopyFrom(other);
    return;
  }
  if (&other == this) {
    Error copy;
    copy.CopyFrom(other);
    MergeFrom(copy, skipDuplicates);
    return;
  }
  ErrorDetail* d = detail_;
  const ErrorDetail* od = other.detail_;
  if (severity_ == E_EMPTY) d->Empty();
  if (od) {
    const int before = d->count_;
    int appended = 0;
    for (int j = 0; j < od->count_ && d->count_ < kMaxMessages; ++j) {
      const ErrorId& id = od->ids_[j];
      bool duplicate = false;
      for (int k = 0; skipDuplicates && k < before && !duplicate; ++k)
        duplicate = d->ids_[k].code == id.code && d->ids_[k].fmt == id.fmt;
      if (duplicate) continue;
      d->ids_[d->count_++] = id;
      ++appended;
    }
    if (appended > 0) {
      // This Error's own messages may read their variables from a dictionary it was read from; they
      // come along into the own dictionary so they still format once it holds the other's too.
      OwnVariables(d);
      StoreAll(od->vars_, &d->own_);
      d->walk_ = nullptr;
      if (od->ownership_ != ErrorDetail::kStatic) CopyFormatsToOwn(d);
    }
  }
  AdoptSeverity(other.severity_, other.generic_);
}

void Error::Snap() {
  if (!detail_) return;
  OwnVariables(detail_);
  CopyFormatsToOwn(detail_);
  detail_->walk_ = nullptr;
}

void Error::Dump(const char* label) const {
  std::printf("Error %s %p\n", label ? label : "", static_cast<const void*>(this));
  std::printf("\tSeverity %d (%s)\n", severity_, ErrorSeverityName(severity_));
  if (severity_ == E_EMPTY || !detail_) return;
  const ErrorDetail* d = detail_;
  std::printf("\tGeneric %d\n", generic_);
  std::printf("\tCount %d\n", d->count_);
  for (int i = 0; i < d->count_; ++i) {
    const ErrorId& id = d->ids_[i];
    std::printf("\t\t%d: %d (sub %d sys %d gen %d args %d sev %d code %d)\n", i,
                static_cast<int>(id.code), id.SubCode(), id.SubSystem(), id.Generic(),
                id.ArgCount(), id.Severity(), id.UniqueCode());
    std::printf("\t\t%d: %s\n", i, id.fmt);
  }
  StrDictIterator* it = d->vars_->OpenIterator();
  StrPtr name, value;
  for (; it->Fetch(&name, &value); it->Advance())
    std::printf("\t\t%.*s = %.*s\n", static_cast<int>(name.Length()), name.Text(),
                static_cast<int>(value.Length()), value.Text());
  std::fflush(stdout);
}

void Error::WriteToDict(StrDict* dict, bool keepQuotes) const {
  if (severity_ == E_EMPTY || !detail_) return;
  const ErrorDetail* d = detail_;
  StrBuf unquoted;
  for (int i = 0; i < d->count_; ++i) {
    dict->SetIndexedInt("code", i, static_cast<int>(d->ids_[i].code));
    StrPtr format(d->ids_[i].fmt);
    if (!keepQuotes) {
      unquoted.Clear();
      AppendMarkupUnquoted(&unquoted, format);
      format = unquoted;
    }
    dict->SetIndexed("fmt", i, format);
  }
  // Written into the dictionary it reads its variables from, they are there already.
  if (d->vars_ == dict) return;
  StrDictIterator* it = d->vars_->OpenIterator();
  StrPtr name, value;
  for (; it->Fetch(&name, &value); it->Advance()) {
    if (name == "func" || name.HasPrefix("code", 4) || name.HasPrefix("fmt", 3)) continue;
    dict->StoreValue(name, value);
  }
}

ErrorDetail* Error::StartReading() {
  ErrorDetail* d = Detail();
  d->Empty();
  d->formats_.Clear();
  severity_ = E_EMPTY;
  generic_ = 0;
  return d;
}

void Error::ReadFromDict(StrDict* dict) {
  const bool readingOwn = detail_ && dict == &detail_->own_;
  ErrorDetail* d = StartReading();
  if (readingOwn) return;  // emptied by the line above: nothing left to read
  d->vars_ = dict;
  d->ownership_ = ErrorDetail::kOutside;
  for (int i = 0; d->count_ < kMaxMessages; ++i) {
    // The dictionary may answer every lookup with the same view, so each is read before the next.
    const StrPtr* code = dict->FindIndexed("code", i);
    if (!code) break;
    const uint32_t value = static_cast<uint32_t>(static_cast<int32_t>(code->ToInt64()));
    const StrPtr* fmt = dict->FindIndexed("fmt", i);
    if (!fmt) break;
    ErrorId id = {value, fmt->Text()};
    AdoptSeverity(id.Severity(), id.Generic());
    d->ids_[d->count_++] = id;
  }
}

void Error::ReadLegacyText(const StrPtr& data) {
  ErrorDetail* d = StartReading();
  Cursor in(data);
  const int severity = in.DecimalField();
  if (severity == 0) return;
  const int generic = in.DecimalField();
  const int count = in.DecimalField();
  // Every declared pair is read, so the string block is found where the writer put it, but only the
  // first 20 offsets are kept.
  int offsets[kMaxMessages];
  int kept = 0;
  for (int i = 0; i < count && !in.AtEnd(); ++i) {
    in.DecimalField();
    const int offset = in.DecimalField();
    if (kept < kMaxMessages) offsets[kept++] = offset;
  }
  // A block longer than the data is cut to what the data holds.
  const int declared = in.DecimalField();
  size_t blockLength = declared < 0 ? 0 : static_cast<size_t>(declared);
  if (blockLength > in.Remaining()) blockLength = in.Remaining();
  const char* block = in.Position();
  const char* blockEnd = block + blockLength;

  severity_ = HeaderSeverity(severity);
  generic_ = HeaderGeneric(generic);
  const uint32_t code = MakeErrorCode(severity_, generic_, 0, 0, 0);
  uint32_t codes[kMaxMessages];
  uint32_t starts[kMaxMessages];
  int messages = 0;
  StrBuf rewritten;
  for (int m = 0; m < kept; ++m) {
    if (offsets[m] < 0 || static_cast<size_t>(offsets[m]) >= blockLength) continue;
    const char* fmt = block + offsets[m];
    const char* fmtNul = static_cast<const char*>(std::memchr(fmt, '\0', blockEnd - fmt));
    const char* fmtEnd = fmtNul ? fmtNul : blockEnd;
    const char* arg = fmtNul ? fmtNul + 1 : blockEnd;
    // printf conversions become their argument texts while arguments remain in the block.
    rewritten.Clear();
    const char* q = fmt;
    while (q < fmtEnd) {
      if (*q != '%') {
        rewritten.AppendChar(*q++);
        continue;
      }
      if (q + 1 < fmtEnd && q[1] == '%') {
        rewritten.AppendChar('%');
        q += 2;
        continue;
      }
      if (arg >= blockEnd) break;
      const char* argNul = static_cast<const char*>(std::memchr(arg, '\0', blockEnd - arg));
      const char* argEnd = argNul ? argNul : blockEnd;
      rewritten.AppendBytes(arg, static_cast<uint32_t>(argEnd - arg));
      arg = argNul ? argNul + 1 : blockEnd;
      q += q + 1 < fmtEnd ? 2 : 1;
    }
    if (q < fmtEnd) rewritten.AppendBytes(q, static_cast<uint32_t>(fmtEnd - q));
    // Doubled, every '%' reads literally: argument texts and conversions left without an argument.
    codes[messages] = code;
    starts[messages++] = d->formats_.Length();
    for (uint32_t k = 0; k < rewritten.Length(); ++k) {
      if (rewritten[k] == '%') d->formats_.AppendChar('%');
      d->formats_.AppendChar(rewritten[k]);
    }
    d->formats_.AppendBytes("", 1);
  }
  d->AdoptOwnFormats(codes, starts, messages);
}

void Error::ReadBinary(const StrPtr& data) {
  ErrorDetail* d = StartReading();
  Cursor in(data);
  const uint32_t severity = in.U32();
  if (severity == 0) return;
  const uint32_t generic = in.U32();
  const uint32_t count = in.U32();
  // Every declared message is read so the variables are found after them, but only the first 20 are
  // kept. Formats are copied: the data need not end each one with the NUL it promises.
  uint32_t codes[kMaxMessages];
  uint32_t starts[kMaxMessages];
  uint32_t lengths[kMaxMessages];
  int kept = 0;
  for (uint32_t i = 0; i < count && !in.AtEnd(); ++i) {
    const uint32_t code = in.U32();
    const StrPtr fmt = in.CountedString();
    in.Skip(1);
    if (kept == kMaxMessages) continue;
    codes[kept] = code;
    starts[kept] = d->formats_.Length();
    lengths[kept] = static_cast<uint32_t>(strnlen(fmt.Text(), fmt.Length()));
    d->formats_.AppendBytes(fmt.Text(), lengths[kept]);
    d->formats_.AppendBytes("", 1);
    ++kept;
  }
  while (!in.AtEnd()) {
    const StrPtr name = in.CountedString();
    const StrPtr value = in.CountedString();
    d->own_.StoreValue(name, value);
  }
  d->AdoptOwnFormats(codes, starts, kept);
  severity_ = HeaderSeverity(severity);
  generic_ = HeaderGeneric(generic);

  if (const StrPtr* walk = d->own_.Find(kWalkOffsetVar)) {
    const int64_t offset = walk->ToInt64();
    if (kept > 0 && offset >= 0 && offset < lengths[kept - 1])
      d->walk_ = d->ids_[kept - 1].fmt + offset;
    d->own_.Drop(kWalkOffsetVar);
  }
}
