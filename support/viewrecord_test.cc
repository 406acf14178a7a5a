// Tests of ViewRecord against a RecordDict filled with its source's entries: after any mix of
// reads, lookups, stores and drops both must show the same entries and lookups, the source must be
// untouched, and reading in order alone must make no copy.
#include "support/viewrecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testing/strdict_test_util.h"

namespace {

using support::testing::Entries;
using support::testing::Lookup;

void Fill(RecordDict* d, const std::vector<std::pair<const char*, const char*>>& pairs) {
  for (const auto& [n, v] : pairs) d->StoreValue(n, v);
}

TEST(ViewRecordTest, BehavesAsACopyOfItsSource) {
  struct Op {
    char kind;  // 'r' read in order, 'l' look up, 's' store, 'd' drop, 'c' clear
    const char* name;
    const char* value;
  };
  const std::vector<std::pair<const char*, const char*>> message = {{"depotFile", "//a/b"},
                                                                    {"rev", "1"},
                                                                    {"rev", "2"},
                                                                    {"", "arg"},
                                                                    {"func", "client-FstatInfo"}};
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> source;
    std::vector<Op> ops;
  } rows[] = {
      {"read only", message, {{'r', nullptr, nullptr}, {'r', nullptr, nullptr}}},
      {"lookup finds the first of a name",
       message,
       {{'l', "rev", nullptr}, {'r', nullptr, nullptr}}},
      {"lookup of an absent name", message, {{'l', "none", nullptr}}},
      {"store adds at the end", message, {{'r', nullptr, nullptr}, {'s', "extra", "x"}}},
      {"drop removes every value", message, {{'d', "rev", nullptr}, {'l', "rev", nullptr}}},
      {"clear, then store", message, {{'c', nullptr, nullptr}, {'s', "a", "1"}}},
      {"empty source", {}, {{'r', nullptr, nullptr}, {'s', "a", "1"}, {'l', "a", nullptr}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RecordDict source;
    Fill(&source, r.source);
    const std::vector<std::string> before = Entries(&source);
    RecordDict copy;
    // Left over from an earlier record: never part of this one.
    Fill(&copy, {{"stale", "old"}});
    ViewRecord view(&source, &copy);
    RecordDict want;
    Fill(&want, r.source);
    for (const Op& op : r.ops) {
      if (op.kind == 'r') {
        EXPECT_EQ(Entries(&view), Entries(&want));
      }
      if (op.kind == 'l') {
        EXPECT_EQ(Lookup(&view, op.name), Lookup(&want, op.name));
      }
      for (StrDict* d : {static_cast<StrDict*>(&view), static_cast<StrDict*>(&want)}) {
        if (op.kind == 's') d->StoreValue(op.name, op.value);
        if (op.kind == 'd') d->DropValue(op.name);
        if (op.kind == 'c') d->RemoveAll();
      }
    }
    EXPECT_EQ(Entries(&view), Entries(&want));
    EXPECT_EQ(view.EntryCount(), want.EntryCount());
    for (const char* name : {"depotFile", "rev", "", "func", "extra", "a", "stale", "none"})
      EXPECT_EQ(Lookup(&view, name), Lookup(&want, name)) << name;
    EXPECT_EQ(Entries(&source), before);
  }
}

// Reading is what the fast path is for: the values are the source's own views and neither reading
// in order nor looking up an absent name touches the copy; the first lookup that finds a value
// makes the copy, after which the record no longer follows the source.
TEST(ViewRecordTest, ReadingInOrderMakesNoCopy) {
  RecordDict source;
  Fill(&source, {{"a", "1"}, {"b", "2"}});
  RecordDict copy;
  ViewRecord view(&source, &copy);
  EXPECT_EQ(view.EntryCount(), 2);
  StrPtr name, value, sourceValue;
  ASSERT_TRUE(view.EntryAt(1, &name, &value));
  ASSERT_TRUE(source.EntryAt(1, &name, &sourceValue));
  EXPECT_EQ(value.Text(), sourceValue.Text());
  EXPECT_EQ(view.Find("none"), nullptr);
  EXPECT_EQ(view.Find("a1"), nullptr);
  EXPECT_FALSE(view.Copied());
  EXPECT_EQ(copy.EntryCount(), 0);

  ASSERT_NE(view.Find("b"), nullptr);
  EXPECT_TRUE(view.Copied());
  EXPECT_EQ(Entries(&copy), (std::vector<std::string>{"a=1", "b=2"}));
  source.StoreValue("c", "3");
  EXPECT_EQ(Entries(&view), (std::vector<std::string>{"a=1", "b=2"}));
}

}  // namespace
