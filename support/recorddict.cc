// RecordDict: the ordered one-buffer dictionary of tagged records.
#include "support/recorddict.h"

#include <cstring>

RecordDict::~RecordDict() = default;

// The lengths are compared first, so "ab" doesn't match a stored "abc" and the byte comparison
// stays within both names.
bool RecordDict::HasName(const Entry& e, const StrPtr& name) const {
  return e.nameLength == name.Length() &&
         std::memcmp(text_.Text() + e.nameOffset, name.Text(), name.Length()) == 0;
}

const StrPtr* RecordDict::LookupValue(const StrPtr& name) {
  for (Entry& e : entries_) {
    if (HasName(e, name)) return &e.value;
  }
  return nullptr;
}

namespace {

bool Inside(const StrPtr& view, const StrBuf& text) {
  return view.Text() >= text.Text() && view.Text() < text.Text() + text.Size();
}

}  // namespace

void RecordDict::StoreValue(const StrPtr& name, const StrPtr& value) {
  // A name or value that is a view of this record's own text would move with it as it grows.
  if (text_.Size() && (Inside(name, text_) || Inside(value, text_))) {
    StrBuf n(name);
    StrBuf v(value);
    StoreValue(n, v);
    return;
  }
  const char* before = text_.Text();
  const uint32_t nameLength = name.Length();
  const uint32_t valueLength = value.Length();
  Entry e;
  // Taken before the buffer grows, as the old length is where the new name will start. Storing "a"
  // and "1" in an empty record takes four bytes, so the next name starts at 4.
  e.nameOffset = text_.Length();
  e.nameLength = nameLength;
  // One growth check for the pair: name, NUL, value, NUL.
  char* p = text_.AddSpace(nameLength + valueLength + 2);
  std::memcpy(p, name.Text(), nameLength);
  p[nameLength] = '\0';
  std::memcpy(p + nameLength + 1, value.Text(), valueLength);
  p[nameLength + 1 + valueLength] = '\0';
  e.value = StrPtr(p + nameLength + 1, valueLength);
  entries_.push_back(e);
  // Runs after the push, so the new entry is covered too. If the buffer stayed in place, the older
  // views still point at their values.
  if (text_.Text() != before) Rebase();
}

// Closes the gaps in the entries, keeping their order. The dropped text stays in the buffer until
// RemoveAll, so the remaining offsets and views still hold.
void RecordDict::DropValue(const StrPtr& name) {
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!HasName(entries_[i], name)) entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
}

bool RecordDict::EntryAt(int i, StrPtr* name, StrPtr* value) {
  if (i < 0 || static_cast<size_t>(i) >= entries_.size()) return false;
  const Entry& e = entries_[static_cast<size_t>(i)];
  *name = NameOf(e);
  *value = e.value;
  return true;
}

void RecordDict::RemoveAll() {
  text_.Clear();
  entries_.clear();
}

// Offsets and lengths survive a move, addresses don't. A name of length 2 at offset 10 has its
// value at 13, past the NUL.
void RecordDict::Rebase() {
  for (Entry& e : entries_)
    e.value = StrPtr(text_.Text() + e.nameOffset + e.nameLength + 1, e.value.Length());
}
