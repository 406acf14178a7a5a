// Tests of StrIntTree and StrIntsTree.
#include "client/services/strinttree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/strbuf.h"

namespace {

// The second Put under "b/path" must overwrite the 1 with 3 and add no element, hence a count of 2
// after three calls.
TEST(StrIntTreeTest, PutReplacesAndGetFindsByKey) {
  StrIntTree tree;
  EXPECT_TRUE(tree.Put(StrPtr("b/path"), 1));
  EXPECT_TRUE(tree.Put(StrPtr("a/path"), 2));
  EXPECT_TRUE(tree.Put(StrPtr("b/path"), 3));
  EXPECT_EQ(tree.Count(), 2);
  ASSERT_NE(tree.Get(StrPtr("b/path")), nullptr);
  EXPECT_EQ(*tree.Get(StrPtr("b/path")), 3);
  EXPECT_EQ(*tree.Get(StrPtr("a/path")), 2);
  EXPECT_EQ(tree.Get(StrPtr("c/path")), nullptr);
}

// Forty values take the list through capacities 4, 6, 9, 13, 19, 28 and 42, so a value lost or
// misplaced in a regrowth shows up in the checks.
TEST(StrIntsTreeTest, AppendsKeepOrderAndGrowPastTheFirstCapacity) {
  StrIntsTree tree;
  // Enough values to grow the list several times (4, then half again each time).
  for (int64_t v = 0; v < 40; ++v) ASSERT_TRUE(tree.Append(StrPtr("D1"), v * 1000003));
  // A value beyond 32 bits shows that the list doesn't narrow what it stores.
  ASSERT_TRUE(tree.Append(StrPtr("D2"), int64_t{1} << 40));
  const StrIntsElement* d1 = tree.Get(StrPtr("D1"));
  ASSERT_NE(d1, nullptr);
  ASSERT_EQ(d1->Count(), 40);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(d1->At(i), int64_t{i} * 1000003);
  EXPECT_EQ(tree.Get(StrPtr("D2"))->At(0), int64_t{1} << 40);
}

// Keys that differ only in case, or where one is a prefix of another, must stay separate entries.
TEST(StrIntsTreeTest, KeysCompareByteForByte) {
  StrIntsTree tree;
  const char* keys[] = {"ab", "AB", "a", "abc", "b"};
  for (int i = 0; i < 5; ++i) tree.Append(StrPtr(keys[i]), i);
  EXPECT_EQ(tree.Count(), 5);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(keys[i]);
    const StrIntsElement* e = tree.Get(StrPtr(keys[i]));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Count(), 1);
    EXPECT_EQ(e->At(0), i);
  }
  std::vector<std::string> order;
  // Walking the successors gives the sorted order: uppercase bytes precede lowercase ones, and a
  // prefix precedes its extensions.
  for (VVarTreeNode* n = tree.FirstNode(); n; n = VVarTree::SuccessorOf(n))
    order.push_back(static_cast<StrIntsElement*>(n->Element())->key.ToString());
  EXPECT_EQ(order, (std::vector<std::string>{"AB", "a", "ab", "abc", "b"}));
}

}  // namespace
