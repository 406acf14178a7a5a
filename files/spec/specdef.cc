// Definition strings: cutting 'Tag;key:value;flag;;' records into SpecField members, and the
// SpecDefinition that holds them.
#include "files/spec/specdef.h"

#include <cstring>
#include <iterator>

#include "support/error.h"
#include "support/messages/msgspec.h"

namespace {

// The position of a name is the number Parse stores in type and TypeName maps back, so the order
// must agree with the kSpecType constants that type is compared with. The option names below are
// tied to the kSpecOpt constants in the same way.
const char* const kTypeNames[] = {"word",  "wlist", "select", "line",
                                  "llist", "date",  "text",   "bulk"};
const char* const kOptNames[] = {"optional", "default", "required", "once",
                                 "always",   "key",     "empty"};
const char* const kFmtNames[] = {"normal", "L", "R", "I", "C"};
const char* const kOpenNames[] = {"none", "isolate", "propagate"};

// Position of the name in the table, compared exactly; -1 when absent.
template <size_t N>
int IndexOf(const char* const (&names)[N], const StrPtr& name) {
  for (size_t i = 0; i < N; ++i) {
    if (name == names[i]) return static_cast<int>(i);
  }
  return -1;
}

// The next piece up to the separator (or the end), moving the cursor past the separator.
StrPtr TakePiece(SpecDefCursor* cursor) {
  const char* start = cursor->text;
  const void* stop = std::memchr(start, ';', cursor->remaining);
  const uint32_t n =
      stop ? static_cast<uint32_t>(static_cast<const char*>(stop) - start) : cursor->remaining;
  // Without a separator the skip is n, not n + 1, so remaining reaches 0 instead of wrapping below
  // it.
  const uint32_t skip = stop ? n + 1 : n;
  cursor->text += skip;
  cursor->remaining -= skip;
  return StrPtr(start, n);
}

}  // namespace

const char* SpecField::TypeName(int type) {
  if (type < 0 || type >= static_cast<int>(std::size(kTypeNames))) return nullptr;
  return kTypeNames[type];
}

const char* SpecField::OptName(int opt) {
  if (opt < 0 || opt >= static_cast<int>(std::size(kOptNames))) return nullptr;
  return kOptNames[opt];
}

void SpecField::Parse(SpecDefCursor* cursor, Error* e) {
  // A default that a code item may replace; position must be set before Parse runs.
  code = position;
  tag.Set(TakePiece(cursor));
  bool required = false;
  bool readOnly = false;
  bool emptyAllowed = false;
  while (cursor->remaining > 0) {
    const StrPtr item = TakePiece(cursor);
    // An empty piece comes from the second ';' of ';;' and ends the field, leaving the cursor on
    // the next tag. Tag;rq;;Next gives Tag, rq and the empty piece, then stops before Next.
    if (item.Empty()) break;
    const void* colon = std::memchr(item.Text(), ':', item.Length());
    const uint32_t keyLength =
        colon ? static_cast<uint32_t>(static_cast<const char*>(colon) - item.Text())
              : item.Length();
    // An item without a colon, such as rq, is all key and has an empty value. A key that matches
    // no branch below is skipped without an error.
    const StrPtr key(item.Text(), keyLength);
    // The value is copied so that the decimal reader stops at its end, not at the next item.
    const StrBuf value =
        colon ? StrBuf(item.Text() + keyLength + 1, item.Length() - keyLength - 1) : StrBuf();
    if (key == "words") {
      words = static_cast<int8_t>(value.ToInt64());
    } else if (key == "maxwords") {
      maxwords = static_cast<int8_t>(value.ToInt64());
    } else if (key == "code") {
      code = static_cast<int32_t>(value.ToInt64());
    } else if (key == "type") {
      const int i = IndexOf(kTypeNames, value);
      if (i < 0) {
        e->Set(MsgSpec::UnknownType).AddArg(value).AddArg(tag);
      } else {
        type = i;
      }
    } else if (key == "opt") {
      const int i = IndexOf(kOptNames, value);
      if (i < 0) {
        e->Set(MsgSpec::UnknownOption).AddArg(value).AddArg(tag);
      } else {
        opt = i;
      }
    } else if (key == "pre") {
      pre.Set(value);
    } else if (key == "val") {
      val.Set(value);
    } else if (key == "rq") {
      required = true;
    } else if (key == "ro") {
      readOnly = true;
    } else if (key == "len") {
      len = static_cast<uint16_t>(value.ToInt64());
    } else if (key == "seq") {
      seq = static_cast<int32_t>(value.ToInt64());
    } else if (key == "fmt") {
      const int i = IndexOf(kFmtNames, value);
      // An unknown fmt name is passed over silently and fmt keeps its value, whereas unknown type,
      // opt and open names set an error.
      if (i >= 0) fmt = i;
    } else if (key == "open") {
      const int i = IndexOf(kOpenNames, value);
      if (i < 0) {
        e->Set(MsgSpec::UnknownOption).AddArg(value).AddArg(tag);
      } else {
        open = i;
      }
    } else if (key == "z") {
      emptyAllowed = true;
    } else if (key == "fixed") {
      fixed.Set(value);
    }
  }
  // Flags are weighed after the loop, so their place among the items does not matter. z overrides
  // opt. While opt is optional, rq and ro together give key, rq alone required and ro alone
  // always; ro also turns opt:required into key. Other options ignore both flags.
  if (emptyAllowed) {
    opt = kSpecOptEmpty;
  } else if (opt == kSpecOptOptional) {
    if (required && readOnly) {
      opt = kSpecOptKey;
    } else if (required) {
      opt = kSpecOptRequired;
    } else if (readOnly) {
      opt = kSpecOptAlways;
    }
  } else if (readOnly && opt == kSpecOptRequired) {
    opt = kSpecOptKey;
  }
}

// Walks the '/'-separated alternatives in val and returns 1 on a match, 0 when none fits; a field
// that is not a select, or has no list, accepts any value. With val open/closed and the value
// closed, the first piece has length 4, not 6, so the cursor moves on by 5 and the remaining 6
// characters match.
int SpecField::CheckSelectValue(StrBuf* value) const {
  if (type != kSpecTypeSelect || val.Empty()) return 1;
  SpecDefCursor cursor = {val.Text(), val.Length()};
  while (true) {
    const char* start = cursor.text;
    const void* stop = std::memchr(start, '/', cursor.remaining);
    const uint32_t n =
        stop ? static_cast<uint32_t>(static_cast<const char*>(stop) - start) : cursor.remaining;
    if (n == value->Length() && CompareFoldedBounded(start, value->Text(), n) == 0) {
      // Takes over the definition's spelling, which may differ from that of a value that compared
      // equal.
      value->Set(start, n);
      return 1;
    }
    if (!stop) return 0;
    cursor.text += n + 1;
    cursor.remaining -= n + 1;
  }
}

SpecDefinition::SpecDefinition(const StrPtr& definition, const StrPtr& comment, Error* e)
    : comment_(comment), definition_(definition) {
  SpecDefCursor cursor = {definition_.Text(), definition_.Length()};
  // An error stops the loop after the field that raised it, and that field stays as the last
  // entry; if e is already set on entry, no field is read.
  while (cursor.remaining > 0 && !e->Test()) {
    SpecField& field = fields_.emplace_back();
    field.position = static_cast<int32_t>(fields_.size() - 1);
    field.Parse(&cursor, e);
  }
}

SpecDefinition::~SpecDefinition() = default;

SpecField* SpecDefinition::FieldAt(int i) {
  if (i < 0 || i >= FieldCount()) return nullptr;
  return &fields_[static_cast<size_t>(i)];
}

const SpecField* SpecDefinition::FieldAt(int i) const {
  if (i < 0 || i >= FieldCount()) return nullptr;
  return &fields_[static_cast<size_t>(i)];
}

const SpecField* SpecDefinition::FindField(const StrPtr& tag) const {
  // With duplicate tags the first in definition order wins. Lengths are compared first, so a tag
  // that merely begins with the one sought does not match.
  for (const SpecField& field : fields_) {
    if (field.tag.Length() == tag.Length() &&
        CompareFoldedBounded(field.tag.Text(), tag.Text(), tag.Length()) == 0) {
      return &field;
    }
  }
  return nullptr;
}
