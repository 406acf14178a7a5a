// BufferDict: twenty offset records over one text buffer.
#include "support/bufferdict.h"

#include <cstring>

BufferDict::~BufferDict() = default;

BufferDict::BufferDict(const BufferDict& other)
    : StrDict(other), count_(other.count_), text_(other.text_) {
  std::memcpy(entries_, other.entries_, sizeof(entries_));
}

BufferDict& BufferDict::operator=(const BufferDict& other) {
  if (this != &other) {
    text_.Set(other.text_);
    count_ = other.count_;
    std::memcpy(entries_, other.entries_, sizeof(entries_));
    result_ = StrPtr();
  }
  return *this;
}

const StrPtr* BufferDict::LookupValue(const StrPtr& name) {
  for (int i = 0; i < count_; ++i) {
    const Entry& e = entries_[i];
    if (e.nameLength == name.Length() &&
        std::memcmp(text_.Text() + e.nameOffset, name.Text(), e.nameLength) == 0) {
      result_ = ValueOf(e);
      return &result_;
    }
  }
  return nullptr;
}

void BufferDict::StoreValue(const StrPtr& name, const StrPtr& value) {
  if (count_ == kMaxEntries) count_ = kMaxEntries - 1;
  Entry& e = entries_[count_++];
  // The name or value may be a view of this dictionary's own text (a value looked up here and
  // stored again). AppendBytes copies its own source correctly while the text moves, but the value
  // is read after the name has been appended, so a value inside the text is found again by its
  // offset.
  const char* base = text_.Text();
  const bool valueInside =
      text_.Size() != 0 && value.Text() >= base && value.Text() < base + text_.Size();
  const size_t valueAt = valueInside ? static_cast<size_t>(value.Text() - base) : 0;
  e.nameOffset = text_.Length();
  e.nameLength = name.Length();
  text_.AppendBytes(name.Text(), name.Length());
  text_.AppendBytes("", 1);
  e.valueOffset = text_.Length();
  e.valueLength = value.Length();
  text_.AppendBytes(valueInside ? text_.Text() + valueAt : value.Text(), value.Length());
  text_.AppendBytes("", 1);
}

void BufferDict::DropValue(const StrPtr& name) {
  if (count_ == 0) return;
  const Entry& e = entries_[count_ - 1];
  if (e.nameLength == name.Length() &&
      std::memcmp(text_.Text() + e.nameOffset, name.Text(), e.nameLength) == 0)
    --count_;
}

bool BufferDict::EntryAt(int i, StrPtr* name, StrPtr* value) {
  if (i < 0 || i >= count_) return false;
  *name = NameOf(entries_[i]);
  *value = ValueOf(entries_[i]);
  return true;
}

void BufferDict::RemoveAll() {
  count_ = 0;
  text_.Clear();
  result_ = StrPtr();
}
