// The StrDict base operations: numbered names, the numeric setters, the non-virtual store and
// lookup helpers and the default iterator.
#include "support/strdict.h"

#include <cstring>

#include "support/error.h"
#include "support/messages/msgsupport.h"

namespace {

// Appends the decimal text of v at pos in the area, never past its last byte; returns the new end.
size_t AppendDecimal(char* area, size_t pos, int64_t v) {
  char digits[kInt64TextSize];
  // The text is read from the returned pointer, not from the start of the array.
  const char* d = FormatInt64(v, digits + sizeof(digits));
  size_t n = std::strlen(d);
  // The NUL is not copied and nothing is checked here: the caller has already cut the base to
  // leave room for the digits.
  std::memcpy(area + pos, d, n);
  return pos + n;
}

// Measures the indexes first, cuts the base to what is left, then writes base, indexes and NUL in
// that order. A null y means a single index and no comma.
StrPtr MakeNumbered(char (&area)[kNumberedNameSize], const StrPtr& base, int x, const int* y) {
  char digits[kInt64TextSize];
  size_t suffix = std::strlen(FormatInt64(x, digits + sizeof(digits)));
  if (y) suffix += 1 + std::strlen(FormatInt64(*y, digits + sizeof(digits)));
  // The base is taken up to its NUL, and cut so the indexes always fit.
  size_t baseLength = strnlen(base.Text(), base.Length());
  // One byte is kept for the NUL. The longest pair, two times -2147483648, takes 11 + 1 + 11 = 23
  // bytes and leaves 63 - 23 = 40 for the base, so this unsigned subtraction cannot wrap.
  const size_t room = kNumberedNameSize - 1 - suffix;
  if (baseLength > room) baseLength = room;
  std::memcpy(area, base.Text(), baseLength);
  size_t pos = AppendDecimal(area, baseLength, x);
  if (y) {
    area[pos++] = ',';
    pos = AppendDecimal(area, pos, *y);
  }
  area[pos] = '\0';
  return StrPtr(area, static_cast<uint32_t>(pos));
}

}  // namespace

StrPtr MakeIndexedName(char (&area)[kNumberedNameSize], const StrPtr& base, int x) {
  return MakeNumbered(area, base, x, nullptr);
}

StrPtr MakePairIndexedName(char (&area)[kNumberedNameSize], const StrPtr& base, int x, int y) {
  return MakeNumbered(area, base, x, &y);
}

StrDictIterator::~StrDictIterator() = default;

bool StrDictBasicIterator::Fetch(StrPtr* name, StrPtr* value) {
  // Only a position is kept, and EntryAt is virtual, so the subclass's own storage is walked. If
  // the dictionary changes between calls, the same index may name another entry.
  return dict_->EntryAt(index_, name, value);
}

// By now the subclass and its entries are gone, so an iterator's destructor must not touch the
// dictionary.
StrDict::~StrDict() { delete iterator_; }

// The dictionary keeps ownership, so callers must not delete the result.
StrDictIterator* StrDict::OpenIterator() {
  if (iterator_)
    iterator_->Rewind();
  else
    iterator_ = new StrDictBasicIterator(this);
  return iterator_;
}

// The digits live on this stack frame and the numbered name on that of SetPairIndexed. Both are
// gone on return, so a StoreValue that is to keep them must copy them.
void StrDict::SetPairIndexedInt64(const StrPtr& name, int x, int y, int64_t value) {
  char digits[kInt64TextSize];
  SetPairIndexed(name, x, y, StrPtr(FormatInt64(value, digits + sizeof(digits))));
}

void StrDict::SetIndexedInt64(const StrPtr& name, int x, int64_t value) {
  char digits[kInt64TextSize];
  SetIndexed(name, x, StrPtr(FormatInt64(value, digits + sizeof(digits))));
}

void StrDict::SetPairIndexedInt(const StrPtr& name, int x, int y, int value) {
  SetPairIndexedInt64(name, x, y, value);
}

void StrDict::SetIndexedInt(const StrPtr& name, int x, int value) {
  SetIndexedInt64(name, x, value);
}

void StrDict::SetPairIndexedByte(const StrPtr& name, int x, int y, unsigned char value) {
  SetPairIndexedInt64(name, x, y, value);
}

void StrDict::SetIndexedByte(const StrPtr& name, int x, unsigned char value) {
  SetIndexedInt64(name, x, value);
}

void StrDict::SetPairIndexedInt(const StrPtr& name, int x, int y, unsigned value) {
  // Widening before formatting keeps the top bit from being read as a sign: 4294967295 stays
  // positive in 64 bits.
  SetPairIndexedInt64(name, x, y, static_cast<int64_t>(value));
}

void StrDict::SetIndexedInt(const StrPtr& name, int x, unsigned value) {
  SetIndexedInt64(name, x, static_cast<int64_t>(value));
}

void StrDict::SetPairIndexed(const StrPtr& name, int x, int y, const StrPtr& value) {
  char area[kNumberedNameSize];
  StoreValue(MakePairIndexedName(area, name, x, y), value);
}

void StrDict::SetIndexed(const StrPtr& name, int x, const StrPtr& value) {
  char area[kNumberedNameSize];
  StoreValue(MakeIndexedName(area, name, x), value);
}

void StrDict::SetInt64(const StrPtr& name, int64_t value) {
  char digits[kInt64TextSize];
  StoreValue(name, StrPtr(FormatInt64(value, digits + sizeof(digits))));
}

void StrDict::SetInt(const StrPtr& name, int value) { SetInt64(name, value); }

void StrDict::SetByte(const StrPtr& name, unsigned char value) { SetInt64(name, value); }

void StrDict::SetInt(const StrPtr& name, unsigned value) {
  SetInt64(name, static_cast<int64_t>(value));
}

void StrDict::StoreValue(const StrPtr&, const StrPtr&) {}

void StrDict::DropValue(const StrPtr&) {}

// Returning false already for index 0 makes the default iterator end at once; name and value are
// left untouched.
bool StrDict::EntryAt(int, StrPtr*, StrPtr*) { return false; }

void StrDict::ReportMissing(const StrPtr& name, Error* e) {
  e->Set(MsgSupport::NoParm).AddArg(name);
}

void StrDict::RemoveAll() {}

void StrDict::ClearAndRelease() {}

const StrPtr* StrDict::FindRequired(const StrPtr& name, Error* e) {
  const StrPtr* value = LookupValue(name);
  if (!value) ReportMissing(name, e);
  return value;
}

const StrPtr* StrDict::FindIndexed(const StrPtr& base, int x) {
  char area[kNumberedNameSize];
  // The area serves only as the search key; the returned pointer comes from the dictionary.
  return LookupValue(MakeIndexedName(area, base, x));
}

void StrDict::Store(const StrPtr& name, const char* value) {
  if (value) StoreValue(name, StrPtr(value));
}

void StrDict::StoreViewIfAny(const StrPtr& name, const StrPtr* value) {
  if (value) StoreValue(name, *value);
}

void StrDict::StoreArguments(int count, const char* const* args) {
  for (int i = 0; i < count; ++i) StoreValue(StrPtr(), StrPtr(args[i]));
}

void StrDict::Replace(const StrPtr& name, const char* value) {
  if (!value) return;
  if (LookupValue(name)) DropValue(name);
  StoreValue(name, StrPtr(value));
}

void StrDict::CopyFrom(StrDict* other) {
  // Without this test, RemoveAll would empty the source before anything was read from it.
  if (other == this) return;
  RemoveAll();
  // This rewinds the iterator that other shares with its users, so a caller in the middle of
  // iterating other loses its place.
  StrDictIterator* it = other->OpenIterator();
  StrPtr name, value;
  // The fetched views belong to other, which is not changed here, so they stay good while this
  // dictionary stores them.
  for (; it->Fetch(&name, &value); it->Advance()) StoreValue(name, value);
}
