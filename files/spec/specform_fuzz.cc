// Form text from users and the server read with one fixed layout: a refused form leaves the store
// untouched, and an accepted one, written back and read again, gives the same values; the lexer's
// runs read as its byte-by-byte steps.
#include <cstddef>
#include <cstdint>
#include <string>

#include "files/spec/specdata.h"
#include "files/spec/specdef.h"
#include "files/spec/specformlexer.h"
#include "files/testing/spec_test_util.h"
#include "platform/testing/fuzz_check.h"
#include "support/error.h"
#include "support/strbufdict.h"
#include "support/strops.h"

namespace {

using platform::testing::Check;

// Every type, lists with the comment style that keeps "##" comments behind values, and the
// presence rules that validation looks at.
const char kDefinition[] =
    "Owner;rq;;Kind;type:select;val:public/restricted;;"
    "View;type:wlist;words:2;maxwords:3;fmt:C;;Files;type:llist;fmt:C;;Root;type:line;;"
    "Date;type:date;;Description;type:text;;Bulk;type:bulk;opt:default;;"
    "Groups;type:llist;z;fmt:C;;";

const SpecDefinition& Definition() {
  static Error e;
  static const SpecDefinition def(kDefinition, "", &e);
  return def;
}

// What a written form carries of a store: every value, and the comments of list entries (those
// of other fields are written as plain comments, which a reader drops). Entries with neither a
// value nor a comment are not written, and a block without a value but with opt default is
// written as an empty one.
std::string Snapshot(SpecData* data) {
  const SpecDefinition& def = Definition();
  std::string out;
  for (int i = 0; i < def.FieldCount(); ++i) {
    const SpecField* field = def.FieldAt(i);
    out += field->tag.ToString() + ":";
    const char* comment = nullptr;
    const StrPtr* value = data->GetLine(field, 0, &comment);
    if (field->IsBlockType()) {
      if (value || field->opt == kSpecOptDefault) {
        out += "[" + (value ? value->ToString() : std::string()) + "]";
      }
      out += "\n";
      continue;
    }
    // A field with only a comment has an empty value in some stores and none in others.
    if (!field->IsListType()) {
      if (value && !value->Empty()) out += "[" + value->ToString() + "]";
      out += "\n";
      continue;
    }
    // A first entry with line ends is taken for a whole list and indented when written; a line
    // end the reader gave can only be inside quotes, so the entry reads back indented.
    StrBuf first;
    if (value && value->View().find('\n') != std::string::npos &&
        value->View().find("\n\t") == std::string::npos) {
      SetSubstituted(&first, *value, "\n", "\n\t");
      value = &first;
    }
    for (int n = 1; value; ++n) {
      if (!value->Empty() || comment) {
        out += " [" + value->ToString() + "]";
        if (comment) out += "#" + std::string(comment);
      }
      value = data->GetLine(field, n, &comment);
    }
    out += "\n";
  }
  return out;
}

void ReadThroughDictionary(const StrPtr& text, int validate) {
  const SpecDefinition& def = Definition();
  StrBufDict dict;
  dict.StoreValue("Sentinel", "kept");
  SpecDataTable table(&dict);
  Error e;
  def.Parse(text, &table, &e, validate);
  if (e.Test()) {
    Check(e.IsError());
    Check(dict.EntryCount() == 1);
    return;
  }
  StrBuf written;
  def.Format(&table, &written);
  StrBufDict again;
  SpecDataTable table2(&again);
  // Without validation: a required field present only through a comment is not written back.
  def.Parse(written, &table2, &e, 0);
  Check(!e.Test());
  Check(Snapshot(&table) == Snapshot(&table2));
  // Once read back, the written form is a fixed point.
  StrBuf rewritten;
  def.Format(&table2, &rewritten);
  StrBufDict third;
  SpecDataTable table3(&third);
  def.Parse(rewritten, &table3, &e, 0);
  Check(!e.Test());
  StrBuf final;
  def.Format(&table3, &final);
  Check(final == rewritten);
}

void ReadThroughWords(const StrPtr& text) {
  const SpecDefinition& def = Definition();
  files::testing::WordStore store;
  Error e;
  def.Parse(text, &store, &e, 0);
  if (e.Test()) {
    Check(store.Dump().empty());
    return;
  }
  StrBuf written;
  def.Format(&store, &written);
  files::testing::WordStore again;
  def.Parse(written, &again, &e, 0);
  // A word holding a quote cannot always be quoted again; the rest must read back as it was.
  if (store.Dump().find('"') == std::string::npos) {
    Check(!e.Test());
    Check(Snapshot(&store) == Snapshot(&again));
  }
}

// The lexer passing runs of bytes at once gives the tokens, line numbers and errors of its
// byte-by-byte reading, in both value modes.
void LexBothWays(const StrPtr& text) {
  for (int blockMode = 0; blockMode < 2; ++blockMode) {
    SpecFormLexer byRuns(text);
    SpecFormLexer stepwise(text);
    stepwise.SetStepwise(true);
    StrBuf a, b;
    Error ea, eb;
    int mode = 0;
    while (true) {
      const int ra = byRuns.Next(mode, &a, &ea);
      const int rb = stepwise.Next(mode, &b, &eb);
      Check(ra == rb && a == b && byRuns.Line() == stepwise.Line());
      if (ra == SpecFormLexer::kEnd) break;
      if (ra == SpecFormLexer::kTag) mode = blockMode;
      if (ra == SpecFormLexer::kValuesDone || (mode && ra == SpecFormLexer::kValue)) mode = 0;
    }
    Check(ea.Test() == eb.Test());
    if (ea.Test()) Check(ea.FmtText() == eb.FmtText());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const StrPtr text(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  ReadThroughDictionary(text, 0);
  ReadThroughDictionary(text, 1);
  ReadThroughWords(text);
  LexBothWays(text);
  return 0;
}
