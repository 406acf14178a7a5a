// SpecFormDict against StrBufDict, whose behaviour it must have: the same operations on both must
// leave the same entries in the same order and answer every lookup alike.
#include "files/spec/specformdict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "files/testing/spec_test_util.h"
#include "support/strbufdict.h"

namespace {

using files::testing::Dump;

// One operation: store name = value, drop name ('-'), or empty the dictionary ('0').
struct Op {
  char kind;  // 's', '-', '0'
  std::string name;
  std::string value;
};

StrPtr View(const std::string& s) { return StrPtr(s.data(), static_cast<uint32_t>(s.size())); }

// Runs the operations on both dictionaries and compares, after each, the entries and the lookup of
// every name the test knows.
void RunBoth(const std::vector<Op>& ops, const std::vector<std::string>& probes) {
  SpecFormDict hashed;
  StrBufDict plain;
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    SCOPED_TRACE("after operation " + std::to_string(i) + " " + op.kind + " " + op.name);
    StrDict* both[] = {&hashed, &plain};
    for (StrDict* dict : both) {
      if (op.kind == 's') dict->StoreValue(View(op.name), View(op.value));
      if (op.kind == '-') dict->DropValue(View(op.name));
      if (op.kind == '0') dict->RemoveAll();
    }
    ASSERT_EQ(hashed.EntryCount(), plain.EntryCount());
    ASSERT_EQ(Dump(&hashed), Dump(&plain));
    for (const std::string& probe : probes) {
      const StrPtr* a = hashed.LookupValue(View(probe));
      const StrPtr* b = plain.LookupValue(View(probe));
      ASSERT_EQ(a == nullptr, b == nullptr) << probe;
      if (a) {
        ASSERT_EQ(*a, *b) << probe;
      }
    }
    for (int k = 0; k < hashed.EntryCount(); ++k) {
      StrPtr name, value;
      ASSERT_TRUE(hashed.EntryAt(k, &name, &value));
      EXPECT_EQ(hashed.ValueAt(k), value);
    }
  }
}

TEST(SpecFormDictTest, BehavesAsStrBufDict) {
  const std::string nul1("Ta\0g", 4);
  const std::string nul2("Ta\0x", 4);
  struct Case {
    const char* what;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"the first of two stores answers, both iterate",
       {{'s', "View0", "a"}, {'s', "View0", "b"}, {'s', "Owner", "c"}}},
      {"a drop uncovers the second store and moves the last entry into the gap",
       {{'s', "A", "1"},
        {'s', "B", "2"},
        {'s', "A", "3"},
        {'s', "C", "4"},
        {'-', "A", ""},
        {'-', "A", ""},
        {'-', "missing", ""},
        {'s', "A", "5"}}},
      {"names compare up to their first NUL",
       {{'s', nul1, "x"}, {'s', "Ta", "y"}, {'s', nul2, "z"}, {'-', "Ta", ""}}},
      {"an empty name and an empty value", {{'s', "", "e"}, {'s', "E", ""}, {'-', "", ""}}},
      {"entries stored again after RemoveAll reuse the old ones",
       {{'s', "A", "long value that needs its own buffer"},
        {'s', "B", "2"},
        {'0', "", ""},
        {'s', "B", "3"},
        {'s', "A", "4"},
        {'0', "", ""},
        {'0', "", ""},
        {'s', "C", "5"}}},
  };
  const std::vector<std::string> probes = {"View0", "Owner", "A", "B", "C", "Ta",
                                           nul1,    nul2,    "T", "",  "E", "missing"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunBoth(c.ops, probes);
  }
}

TEST(SpecFormDictTest, ManyNamesAndDropsInRandomOrder) {
  // Enough names to grow the index several times, few enough that names repeat and drops find
  // entries.
  std::mt19937 random(7);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("Field" + std::to_string(i % 150) + "Comment");
  std::vector<Op> ops;
  for (int i = 0; i < 2000; ++i) {
    const std::string& name = names[random() % names.size()];
    const uint32_t roll = random() % 100;
    if (roll < 70) {
      ops.push_back({'s', name, std::to_string(i)});
    } else if (roll < 98) {
      ops.push_back({'-', name, ""});
    } else {
      ops.push_back({'0', "", ""});
    }
  }
  RunBoth(ops, names);
}

TEST(SpecFormDictTest, ValuesStayPutWhileMoreAreStored) {
  SpecFormDict dict;
  dict.StoreValue("A", "first");
  const StrPtr* first = dict.LookupValue("A");
  for (int i = 0; i < 500; ++i) dict.StoreValue(StrPtr(std::to_string(i).c_str()), "x");
  EXPECT_EQ(dict.LookupValue("A"), first);
  EXPECT_EQ(*first, "first");
}

}  // namespace
