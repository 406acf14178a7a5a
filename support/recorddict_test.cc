// Tests of RecordDict against StrBufTreeIdx, the ordered tree it stands in for: the same stores and
// drops must give the same entries in the same order and the same lookups.
#include "support/recorddict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/strbuftree.h"
#include "support/testing/strdict_test_util.h"

namespace {

using support::testing::Entries;
using support::testing::Lookup;

TEST(RecordDictTest, BehavesAsTheOrderedTree) {
  struct Op {
    char kind;  // 's' store, 'd' drop, 'c' clear
    const char* name;
    const char* value;
  };
  const std::vector<std::vector<Op>> scripts = {
      {{'s', "b", "2"}, {'s', "a", "1"}, {'s', "b", "3"}, {'s', "func", "x"}},
      {{'s', "a", ""}, {'s', "", "empty name"}, {'d', "a", nullptr}, {'s', "c", "4"}},
      {{'s', "a", "1"}, {'c', nullptr, nullptr}, {'s', "b", "2"}, {'s', "a", "3"}},
      {{'d', "none", nullptr}, {'s', "abc", "x"}, {'s', "ab", "y"}, {'d', "abc", nullptr}},
  };
  for (size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(i);
    RecordDict flat;
    StrBufTreeIdx tree;
    for (const Op& op : scripts[i]) {
      for (StrDict* d : {static_cast<StrDict*>(&flat), static_cast<StrDict*>(&tree)}) {
        if (op.kind == 's') d->StoreValue(op.name, op.value);
        if (op.kind == 'd') d->DropValue(op.name);
        if (op.kind == 'c') d->RemoveAll();
      }
    }
    EXPECT_EQ(Entries(&flat), Entries(&tree));
    EXPECT_EQ(flat.EntryCount(), tree.EntryCount());
    for (const char* name : {"a", "b", "c", "ab", "abc", "", "func", "none"})
      EXPECT_EQ(Lookup(&flat, name), Lookup(&tree, name)) << name;
  }
}

// Values survive the buffer's growth, a record's own value can be stored again under another name
// while the buffer grows, and emptying keeps working across many records.
TEST(RecordDictTest, ViewsFollowTheBufferAndOwnValuesCanBeStoredAgain) {
  RecordDict d;
  for (int round = 0; round < 3; ++round) {
    d.RemoveAll();
    d.StoreValue("first", "value one");
    for (int i = 0; i < 200; ++i) {
      // Each store may move the buffer; the stored view is read from the record itself.
      const StrPtr* prev = d.Find("first");
      ASSERT_NE(prev, nullptr);
      d.StoreValue(("copy" + std::to_string(i)).c_str(), *prev);
    }
    EXPECT_EQ(d.EntryCount(), 201);
    EXPECT_EQ(Lookup(&d, "first"), "value one");
    EXPECT_EQ(Lookup(&d, "copy199"), "value one");
    const StrPtr* v = d.Find("copy7");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Text()[v->Length()], '\0');
  }
}

}  // namespace
