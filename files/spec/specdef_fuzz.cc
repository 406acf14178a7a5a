// Form layouts as a server describes them: the input is a definition string, a NUL, then form text
// read with it. Checks that the parsed fields are consistent with their definition (positions,
// lookups by tag, attributes in their ranges), that a refused form leaves the store untouched,
// that a form the layout accepts writes back into text it accepts again with the same values, and
// that written text is a fixed point after one round.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "files/spec/specdata.h"
#include "files/spec/specdef.h"
#include "files/testing/spec_test_util.h"
#include "platform/testing/fuzz_check.h"
#include "support/error.h"
#include "support/strbufdict.h"

namespace {

using platform::testing::Check;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string Folded(const StrPtr& s) {
  std::string out;
  for (uint32_t i = 0; i < s.Length(); ++i) out += Lower(s[i]);
  return out;
}

void CheckFields(const SpecDefinition& def) {
  std::set<std::string> seen;
  for (int i = 0; i < def.FieldCount(); ++i) {
    const SpecField* field = def.FieldAt(i);
    Check(field != nullptr && field->position == i);
    Check(SpecField::TypeName(field->type) != nullptr);
    Check(SpecField::OptName(field->opt) != nullptr);
    Check(field->fmt >= kSpecFmtNormal && field->fmt <= kSpecFmtComment);
    Check(field->open >= kSpecOpenNone && field->open <= kSpecOpenPropagate);
    // A lookup by tag finds the first field with that tag in any letter case.
    const SpecField* found = def.FindField(field->tag);
    Check(found != nullptr && Folded(found->tag) == Folded(field->tag));
    const bool first = seen.insert(Folded(field->tag)).second;
    Check(first ? found == field : found->position < i);
  }
  Check(def.FieldAt(-1) == nullptr && def.FieldAt(def.FieldCount()) == nullptr);
}

// Whether the layout is one a form can be written in and read back: every tag a name of its own (a
// tag holding blanks, control bytes, ':' or '#' cannot be told from the form text around it), and
// word counts a value can have.
bool Writable(const SpecDefinition& def) {
  std::set<std::string> tags;
  for (int i = 0; i < def.FieldCount(); ++i) {
    const SpecField* field = def.FieldAt(i);
    if (field->tag.Empty() || !tags.insert(Folded(field->tag)).second) return false;
    for (uint32_t k = 0; k < field->tag.Length(); ++k) {
      const auto c = static_cast<unsigned char>(field->tag[k]);
      if (c <= ' ' || c == ':' || c == '#') return false;
    }
    // The dictionary store keeps a field's list entries and comments under its tag followed by
    // digits or "Comment": a tag of that shape shares names with another field's entries.
    for (int j = 0; j < def.FieldCount(); ++j) {
      const StrPtr& other = def.FieldAt(j)->tag;
      if (j == i || !field->tag.HasPrefix(other.Text(), other.Length())) continue;
      const std::string tail = field->tag.ToString().substr(other.Length());
      if (tail.find_first_not_of("0123456789") == std::string::npos ||
          tail.rfind("Comment", 0) == 0)
        return false;
    }
    if (field->words < 1 || field->maxwords < 0 ||
        (field->maxwords && field->maxwords < field->words) || field->words > SpecData::kMaxWords ||
        field->maxwords > SpecData::kMaxWords)
      return false;
  }
  return true;
}

std::string Dump(StrBufDict* dict) { return files::testing::Dump(dict); }

void ReadThroughDictionary(const SpecDefinition& def, const StrPtr& text, int validate,
                           bool writable) {
  StrBufDict dict;
  dict.StoreValue("Sentinel", "kept");
  SpecDataTable table(&dict);
  Error e;
  def.Parse(text, &table, &e, validate);
  if (e.Test()) {
    Check(dict.EntryCount() == 1);
    return;
  }
  StrBuf written;
  def.Format(&table, &written);
  if (!writable) return;
  StrBufDict again;
  SpecDataTable table2(&again);
  def.Parse(written, &table2, &e, 0);
  Check(!e.Test());
  StrBuf rewritten;
  def.Format(&table2, &rewritten);
  StrBufDict third;
  SpecDataTable table3(&third);
  def.Parse(rewritten, &table3, &e, 0);
  Check(!e.Test());
  StrBuf final;
  def.Format(&table3, &final);
  Check(final == rewritten);
  Check(Dump(&third) == Dump(&again));
}

void ReadThroughWords(const SpecDefinition& def, const StrPtr& text) {
  files::testing::WordStore store;
  Error e;
  def.Parse(text, &store, &e, 0);
  if (e.Test()) {
    Check(store.Dump().empty());
    return;
  }
  StrBuf written;
  def.Format(&store, &written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(text, 0, size);
  const auto split = static_cast<uint32_t>(nul ? static_cast<const char*>(nul) - text : size);
  const StrPtr definition(text, split);
  const StrPtr form =
      nul ? StrPtr(text + split + 1, static_cast<uint32_t>(size - split - 1)) : StrPtr();

  Error e;
  const SpecDefinition def(definition, StrPtr("# A form.\n"), &e);
  CheckFields(def);
  // A definition that failed keeps the field that failed; a clean one leaves no text unread.
  if (definition.Length() && !e.Test()) Check(def.FieldCount() > 0);
  if (e.Test()) return 0;

  const bool writable = Writable(def);
  ReadThroughDictionary(def, form, 0, writable);
  ReadThroughDictionary(def, form, 1, writable);
  ReadThroughWords(def, form);
  return 0;
}
