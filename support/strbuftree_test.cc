// Tests of the tree dictionaries: key order, several values per name, the storing-order index and
// what dropping a name does to it.
#include "support/strbuftree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/strbufdict.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Iterate(StrDict* d) {
  Pairs out;
  StrDictIterator* it = d->OpenIterator();
  StrPtr name, value;
  while (it->Fetch(&name, &value)) {
    out.emplace_back(name.ToString(), value.ToString());
    it->Advance();
  }
  return out;
}

Pairs ByPosition(StrDict* d) {
  Pairs out;
  StrPtr name, value;
  for (int i = 0; d->EntryAt(i, &name, &value); ++i)
    out.emplace_back(name.ToString(), value.ToString());
  return out;
}

std::string Lookup(StrDict* d, const char* name) {
  const StrPtr* v = d->Find(name);
  return v ? v->ToString() : "<null>";
}

void Store(StrDict* d, const Pairs& pairs) {
  for (const auto& [n, v] : pairs)
    d->StoreValue(n.c_str(), StrPtr(v.data(), static_cast<uint32_t>(v.size())));
}

const Pairs kStores = {{"b", "1"}, {"a", "2"}, {"b", "3"}};

TEST(StrBufTreeTest, NamesInKeyOrderWithEveryValue) {
  StrBufTree d;
  Store(&d, kStores);
  EXPECT_EQ(Lookup(&d, "b"), "1");
  EXPECT_EQ(Lookup(&d, "a"), "2");
  EXPECT_EQ(Lookup(&d, "c"), "<null>");
  EXPECT_EQ(d.EntryCount(), 2);
  EXPECT_EQ(ByPosition(&d), (Pairs{{"a", "2"}, {"b", "1"}}));
  EXPECT_EQ(Iterate(&d), (Pairs{{"a", "2"}, {"b", "1"}, {"b", "3"}}));
  StrPtr name, value;
  EXPECT_FALSE(d.EntryAt(-1, &name, &value));
  EXPECT_FALSE(d.EntryAt(2, &name, &value));
}

TEST(StrBufTreeIdxTest, EverythingInStoringOrder) {
  StrBufTreeIdx d;
  Store(&d, kStores);
  EXPECT_EQ(Lookup(&d, "b"), "1");
  EXPECT_EQ(d.EntryCount(), 3);
  EXPECT_EQ(ByPosition(&d), kStores);
  EXPECT_EQ(Iterate(&d), kStores);
  StrPtr name, value;
  EXPECT_FALSE(d.EntryAt(-1, &name, &value));
  EXPECT_FALSE(d.EntryAt(3, &name, &value));
}

TEST(StrBufTreeTest, ExactByteOrderWhateverTheCaseMode) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    ScopedCaseMode scoped(mode);
    StrBufTree d;
    Store(&d, {{"a", "1"}, {"\xc3\xa9", "2"}, {"B", "3"}, {"_", "4"}, {"", "5"}, {"A", "6"}});
    EXPECT_EQ(
        Iterate(&d),
        (Pairs{{"", "5"}, {"A", "6"}, {"B", "3"}, {"_", "4"}, {"a", "1"}, {"\xc3\xa9", "2"}}));
    // Names differing only in case are different names.
    EXPECT_EQ(Lookup(&d, "b"), "<null>");
  }
}

TEST(StrBufTreeTest, ManyNamesMatchAnOrderedMap) {
  std::mt19937 rng(3);
  StrBufTree tree;
  StrBufTreeIdx idx;
  std::map<std::string, std::vector<std::string>> want;
  Pairs stored;
  for (int i = 0; i < 2000; ++i) {
    std::string n = "k" + std::to_string(rng() % 300);
    std::string v = std::to_string(i);
    tree.StoreValue(n.c_str(), v.c_str());
    idx.StoreValue(n.c_str(), v.c_str());
    want[n].push_back(v);
    stored.emplace_back(n, v);
  }
  Pairs walk;
  for (const auto& [n, vs] : want) {
    for (const auto& v : vs) walk.emplace_back(n, v);
  }
  EXPECT_EQ(Iterate(&tree), walk);
  EXPECT_EQ(tree.EntryCount(), static_cast<int>(want.size()));
  EXPECT_EQ(Iterate(&idx), stored);
  for (const auto& [n, vs] : want) EXPECT_EQ(Lookup(&tree, n.c_str()), vs[0]);
}

TEST(StrBufTreeTest, DropRemovesTheNameWithAllItsValues) {
  StrBufTree d;
  Store(&d, kStores);
  d.DropValue("b");
  EXPECT_EQ(Iterate(&d), (Pairs{{"a", "2"}}));
  d.DropValue("zz");
  EXPECT_EQ(d.EntryCount(), 1);
  // Replace drops the name's values, then stores the new one.
  Store(&d, {{"c", "1"}, {"c", "2"}});
  d.Replace("c", "9");
  EXPECT_EQ(Iterate(&d), (Pairs{{"a", "2"}, {"c", "9"}}));
}

TEST(StrBufTreeIdxTest, DropRemovesTheNamesValuesFromTheIndex) {
  StrBufTreeIdx d;
  Store(&d, kStores);
  d.DropValue("b");
  EXPECT_EQ(d.EntryCount(), 1);
  EXPECT_EQ(ByPosition(&d), (Pairs{{"a", "2"}}));
  EXPECT_EQ(Lookup(&d, "b"), "<null>");
  d.DropValue("absent");
  EXPECT_EQ(d.EntryCount(), 1);
}

// Dropping a name takes only that name's values out of the index, whatever the case mode: a name
// that differs in case stays in the tree, so it stays in the index too and the two never disagree.
TEST(StrBufTreeIdxTest, DropLeavesNamesThatDifferOnlyInCase) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    ScopedCaseMode scoped(mode);
    StrBufTreeIdx d;
    Store(&d, {{"K", "1"}, {"x", "0"}, {"k", "2"}, {"K", "3"}});
    d.DropValue("K");
    EXPECT_EQ(d.EntryCount(), 2);
    EXPECT_EQ(Iterate(&d), (Pairs{{"x", "0"}, {"k", "2"}}));
    EXPECT_EQ(Lookup(&d, "k"), "2");
    EXPECT_EQ(Lookup(&d, "K"), "<null>");
  }
}

TEST(StrBufTreeTest, CopyFromCopiesEveryValueOfEveryName) {
  StrBufTree tree;
  Store(&tree, kStores);
  StrBufDict flat;
  flat.CopyFrom(&tree);
  EXPECT_EQ(ByPosition(&flat), (Pairs{{"a", "2"}, {"b", "1"}, {"b", "3"}}));

  // And into the trees, from a flat dictionary and from each other.
  StrBufTreeIdx idx;
  idx.StoreValue("old", "gone");
  idx.CopyFrom(&flat);
  EXPECT_EQ(Iterate(&idx), (Pairs{{"a", "2"}, {"b", "1"}, {"b", "3"}}));
  StrBufTree again;
  again.CopyFrom(&idx);
  EXPECT_EQ(Iterate(&again), Iterate(&tree));
}

TEST(StrBufTreeTest, RemoveAllEmptiesAndTheDictionaryIsReusable) {
  StrBufTree tree;
  StrBufTreeIdx idx;
  for (StrDict* d : std::vector<StrDict*>{&tree, &idx}) {
    Store(d, kStores);
    d->RemoveAll();
    EXPECT_EQ(d->EntryCount(), 0);
    EXPECT_EQ(Iterate(d), Pairs{});
    EXPECT_EQ(Lookup(d, "a"), "<null>");
    Store(d, {{"z", "1"}});
    EXPECT_EQ(Iterate(d), (Pairs{{"z", "1"}}));
  }
}

TEST(StrBufTreeTest, OneIteratorThatRewinds) {
  StrBufTree d;
  Store(&d, kStores);
  StrDictIterator* it = d.OpenIterator();
  it->Advance();
  it->Advance();
  StrPtr name, value;
  ASSERT_TRUE(it->Fetch(&name, &value));
  EXPECT_EQ(value.ToString(), "3");
  EXPECT_EQ(d.OpenIterator(), it);
  ASSERT_TRUE(it->Fetch(&name, &value));
  EXPECT_EQ(name.ToString(), "a");
  it->Advance();
  it->Advance();
  it->Advance();
  EXPECT_FALSE(it->Fetch(&name, &value));
  it->Advance();
  EXPECT_FALSE(it->Fetch(&name, &value));
  it->Rewind();
  ASSERT_TRUE(it->Fetch(&name, &value));
  EXPECT_EQ(value.ToString(), "2");
}

// The iterator holds a node of the tree; removing names must not leave it pointing at freed memory.
TEST(StrBufTreeTest, DroppingOrEmptyingEndsARunningIteration) {
  StrBufTree d;
  Store(&d, kStores);
  StrDictIterator* it = d.OpenIterator();
  StrPtr name, value;
  ASSERT_TRUE(it->Fetch(&name, &value));
  d.DropValue(name);  // the name being iterated, given as the iterator's own view
  EXPECT_FALSE(it->Fetch(&name, &value));
  EXPECT_EQ(Iterate(&d), (Pairs{{"b", "1"}, {"b", "3"}}));

  it = d.OpenIterator();
  d.RemoveAll();
  EXPECT_FALSE(it->Fetch(&name, &value));
  it->Advance();
  EXPECT_FALSE(it->Fetch(&name, &value));
}

TEST(StrBufTreeTest, NamesAreTheViewsBytesAndValuesAreCopies) {
  StrBufTree d;
  // A view shorter than its C string: only its own bytes name the entry.
  const char* text = "abcdef";
  d.StoreValue(StrPtr(text, 3), StrPtr(text + 3, 3));
  EXPECT_EQ(Lookup(&d, "abc"), "def");
  EXPECT_EQ(Lookup(&d, "abcdef"), "<null>");
  const StrPtr* v = d.Find(StrPtr(text, 3));
  ASSERT_NE(v, nullptr);
  EXPECT_NE(v->Text(), text + 3);

  // Empty values are values; a value may be stored from the dictionary's own text.
  d.StoreEmpty("e");
  ASSERT_NE(d.Find("e"), nullptr);
  EXPECT_EQ(d.Find("e")->Length(), 0u);
  d.StoreValue("abc", *d.Find("abc"));
  EXPECT_EQ(Iterate(&d), (Pairs{{"abc", "def"}, {"abc", "def"}, {"e", ""}}));
}

TEST(StrArrVTreeTest, FormatsAnEntryAsItsKey) {
  StrArrVTree tree;
  StrArrEntry probe;
  probe.key.Set("name");
  void* stored = tree.Insert(&probe, nullptr);
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored, &probe);
  StrBuf out;
  tree.FormatElement(stored, &out);
  EXPECT_EQ(out.ToString(), "name");
}

}  // namespace
