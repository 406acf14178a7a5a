// Checks every record of the message catalog at once: codes unique across all groups, the argument
// count in each code equal to the variables its text names, and markup that the expander can read
// to the end. The records come from an index generated from the group headers, so a new group is
// checked without being listed here.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "support/errorid.h"
#include "support/markup.h"
#include "support/testing/catalog_index.h"

namespace {

// The distinct variable names of a format, read the way Error fills positional arguments: "%%"
// and "%'text'%" are text, "%name%" (a "%!name%" slot included) a variable. False when the markup
// is malformed.
bool VariableNames(const char* fmt, std::set<std::string>* names) {
  const char* p = fmt;
  const char* end = fmt + std::strlen(fmt);
  for (;;) {
    const MarkupElement el = NextMarkupElement(p, end);
    switch (el.kind) {
      case MarkupElement::kEnd:
        return true;
      case MarkupElement::kUnclosed:
        return false;
      case MarkupElement::kVariable:
        names->insert(std::string(el.body, el.bodyEnd));
        break;
      case MarkupElement::kPercent:
      case MarkupElement::kQuoted:
        break;
    }
    p = el.next;
  }
}

// Records whose code's argument count differs from their text, each with the count its code
// carries. The codes are what a peer receives and compares, so they stay as they are; the rows
// keep the test failing if either the text or the code changes.
struct KnownMismatch {
  const char* name;
  int argCount;
  int variables;
};
// "%operation%: %arg%: %errmsg%, %errstr%" carries 3 in its code; SetSocketError fills all four
// (Error fills the variables in order, whatever the count says).
// "Script ran over %type% limit of %limit%[ %suffix%|]." carries 2 and "Command rejected in
// '%callback%' by client Extension (%extName%)." carries 1: peers and extensions compare these
// codes.
constexpr KnownMismatch kKnownMismatches[] = {{"MsgOs::SocketError", 3, 4},
                                              {"MsgScript::OverLimit", 2, 3},
                                              {"MsgScript::CommandRejected", 1, 2}};

TEST(CatalogTest, VariableNamesFollowTheMarkup) {
  struct Row {
    const char* fmt;
    bool wellFormed;
    std::set<std::string> names;
  };
  const Row rows[] = {
      {"plain text", true, {}},
      {"%a% and %b%", true, {"a", "b"}},
      {"%a% again %a%", true, {"a"}},
      {"100%% of %'quoted %x% text'% and %n%", true, {"n"}},
      {"[%depotFile%|none] %!skip%", true, {"depotFile", "!skip"}},
      {"unclosed %name", false, {"name-is-never-read"}},
      {"unclosed %'quote", false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fmt);
    std::set<std::string> names;
    EXPECT_EQ(VariableNames(r.fmt, &names), r.wellFormed);
    if (r.wellFormed) {
      EXPECT_EQ(names, r.names);
    }
  }
}

TEST(CatalogTest, TheIndexHoldsEveryGroup) {
  ASSERT_GT(kCatalogRecordCount, 0u);
  std::set<std::string> groups;
  for (size_t i = 0; i < kCatalogRecordCount; ++i) {
    const std::string name = kCatalogRecords[i].name;
    groups.insert(name.substr(0, name.find("::")));
  }
  // The groups the support library's own code raises; a group dropped from the index would hide
  // its records from every check below.
  for (const char* g : {"MsgSupport", "MsgTunable", "MsgOs", "MsgFiles", "MsgNet", "MsgRpc",
                        "MsgClient", "MsgClientUser", "MsgScript"}) {
    EXPECT_TRUE(groups.count(g)) << g;
  }
}

TEST(CatalogTest, CodesAreUniqueAcrossAllGroups) {
  // Error::CheckId compares the subsystem and subcode only, so those must not repeat either. A
  // record with subsystem and subcode 0 has no catalog identity (an internal error such as
  // "SpecData::Set called!", never recognised by code), so several may share it.
  std::map<int, const char*> seen;
  for (size_t i = 0; i < kCatalogRecordCount; ++i) {
    const CatalogRecord& r = kCatalogRecords[i];
    if (r.id->UniqueCode() == 0) continue;
    auto [it, fresh] = seen.emplace(r.id->UniqueCode(), r.name);
    EXPECT_TRUE(fresh) << r.name << " and " << it->second << " share code " << std::hex
                       << r.id->UniqueCode();
  }
}

TEST(CatalogTest, EachCodeCountsTheVariablesOfItsText) {
  std::set<std::string> mismatchesSeen;
  for (size_t i = 0; i < kCatalogRecordCount; ++i) {
    const CatalogRecord& r = kCatalogRecords[i];
    SCOPED_TRACE(r.name);
    ASSERT_NE(r.id->fmt, nullptr);
    EXPECT_NE(r.id->fmt[0], '\0');
    EXPECT_GE(r.id->Severity(), E_EMPTY);
    EXPECT_LE(r.id->Severity(), E_FATAL);
    std::set<std::string> names;
    ASSERT_TRUE(VariableNames(r.id->fmt, &names)) << "malformed markup: " << r.id->fmt;
    const KnownMismatch* known = nullptr;
    for (const KnownMismatch& k : kKnownMismatches) {
      if (std::strcmp(k.name, r.name) == 0) known = &k;
    }
    if (known) {
      mismatchesSeen.insert(r.name);
      EXPECT_EQ(r.id->ArgCount(), known->argCount);
      EXPECT_EQ(static_cast<int>(names.size()), known->variables);
    } else {
      EXPECT_EQ(r.id->ArgCount(), static_cast<int>(names.size())) << r.id->fmt;
    }
  }
  // A known mismatch whose record is gone or renamed is a stale row.
  for (const KnownMismatch& k : kKnownMismatches)
    EXPECT_TRUE(mismatchesSeen.count(k.name)) << k.name;
}

// Records whose wording a peer or a user's script matches on: found by code, so a record that
// moves to another group or is renamed keeps its text.
TEST(CatalogTest, PinnedTextsByCode) {
  struct Row {
    uint32_t code;
    const char* text;
  };
  const Row rows[] = {{0x10001c7c, "Specification not corrected -- giving up."},
                      {0x31041d43, "Error in %domain% specification."}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const CatalogRecord* found = nullptr;
    for (size_t i = 0; i < kCatalogRecordCount; ++i) {
      if (kCatalogRecords[i].id->code == row.code) found = &kCatalogRecords[i];
    }
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->id->fmt, row.text);
  }
}

}  // namespace
