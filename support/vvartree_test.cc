// Tests of the AVL tree: every rotation on insert and remove with the balance, height, parent and
// order invariants checked after each step, element ownership, and out-of-memory handling.
#include "support/vvartree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgsupport.h"

namespace {

// Elements are ints copied onto the heap; the tree counts what it made and deleted.
class IntTree : public VVarTree {
 public:
  ~IntTree() override { RemoveAll(); }
  int CompareElements(const void* a, const void* b) override {
    int x = *static_cast<const int*>(a);
    int y = *static_cast<const int*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  void* CopyElement(void* probe) override {
    if (failCopies_) return nullptr;
    ++copies_;
    return new int(*static_cast<int*>(probe));
  }
  void DeleteElement(void* element) override {
    ++deletes_;
    delete static_cast<int*>(element);
  }
  void FormatElement(const void* element, StrBuf* out) override {
    out->Clear();
    *out << *static_cast<const int*>(element);
  }
  bool AllowInsert() override { return allow_; }

  int* Add(int v, Error* e = nullptr) { return static_cast<int*>(Insert(&v, e)); }
  int Remove(int v) { return RemoveElement(&v); }
  int* Find(int v) { return static_cast<int*>(FindElement(&v)); }

  int copies_ = 0;
  int deletes_ = 0;
  bool failCopies_ = false;
  bool allow_ = true;
};

int Value(const VVarTreeNode* n) { return *static_cast<const int*>(n->Element()); }

// Checks one subtree and answers its height; adds its values in order to out.
int CheckSubtree(const VVarTree& tree, const VVarTreeNode* n, const VVarTreeNode* parent,
                 std::vector<int>* out) {
  if (!n) return 0;
  EXPECT_EQ(n->Parent(), parent) << "at " << Value(n);
  EXPECT_EQ(n->Tree(), &tree) << "at " << Value(n);
  int hl = CheckSubtree(tree, n->Left(), n, out);
  out->push_back(Value(n));
  int hr = CheckSubtree(tree, n->Right(), n, out);
  EXPECT_EQ(n->Height(), 1 + std::max(hl, hr)) << "at " << Value(n);
  EXPECT_EQ(n->Balance(), hl - hr) << "at " << Value(n);
  EXPECT_LE(std::abs(hl - hr), 1) << "unbalanced at " << Value(n);
  return 1 + std::max(hl, hr);
}

// Every invariant of the tree, and its contents against the expected set.
void CheckTree(const IntTree& tree, const std::set<int>& want) {
  std::vector<int> in_order;
  CheckSubtree(tree, tree.Root(), nullptr, &in_order);
  EXPECT_EQ(in_order, std::vector<int>(want.begin(), want.end()));
  EXPECT_EQ(tree.Count(), static_cast<int>(want.size()));
  // The public walk agrees with the structure.
  std::vector<int> walked;
  for (VVarTreeNode* n = tree.FirstNode(); n; n = VVarTree::SuccessorOf(n))
    walked.push_back(Value(n));
  EXPECT_EQ(walked, in_order);
  // Nothing leaks or is freed twice while elements come and go.
  EXPECT_EQ(tree.copies_ - tree.deletes_, tree.Count());
}

// Root, its left and its right value (0 for none): enough to tell which rotation ran.
std::vector<int> Shape(const VVarTree& tree) {
  const VVarTreeNode* r = tree.Root();
  if (!r) return {};
  return {Value(r), r->Left() ? Value(r->Left()) : 0, r->Right() ? Value(r->Right()) : 0};
}

TEST(VVarTreeTest, EveryRotationKeepsTheInvariants) {
  struct Case {
    const char* name;
    std::vector<int> inserts;
    std::vector<int> removes;
    std::vector<int> shape;  // root, left, right afterwards
  };
  const std::vector<Case> cases = {
      {"insert right-right: single left rotation", {1, 2, 3}, {}, {2, 1, 3}},
      {"insert left-left: single right rotation", {3, 2, 1}, {}, {2, 1, 3}},
      {"insert left-right: double rotation", {3, 1, 2}, {}, {2, 1, 3}},
      {"insert right-left: double rotation", {1, 3, 2}, {}, {2, 1, 3}},
      {"insert deep right-left below the root", {5, 2, 8, 1, 10, 9}, {}, {5, 2, 9}},
      {"insert deep left-right below the root", {5, 3, 8, 10, 1, 2}, {}, {5, 2, 8}},
      {"remove makes right-right", {2, 1, 3, 4}, {1}, {3, 2, 4}},
      {"remove makes left-left", {3, 2, 4, 1}, {4}, {2, 1, 3}},
      {"remove makes left-right", {3, 1, 4, 2}, {4}, {2, 1, 3}},
      {"remove makes right-left", {2, 1, 4, 3}, {1}, {3, 2, 4}},
      {"remove with an evenly balanced sibling", {2, 1, 4, 3, 5}, {1}, {4, 2, 5}},
      {"remove a root whose successor is its right child", {2, 1, 3}, {2}, {3, 1, 0}},
      {"remove a root whose successor lies deeper", {2, 1, 4, 3, 5}, {2}, {3, 1, 4}},
      {"deep removes end in a rotation at the root",
       {8, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15, 16},
       {1, 3, 2, 5, 7},
       {12, 8, 14}},
      {"remove down to nothing", {1, 2, 3}, {2, 1, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntTree tree;
    std::set<int> want;
    for (int v : c.inserts) {
      SCOPED_TRACE("insert " + std::to_string(v));
      ASSERT_NE(tree.Add(v), nullptr);
      want.insert(v);
      CheckTree(tree, want);
    }
    for (int v : c.removes) {
      SCOPED_TRACE("remove " + std::to_string(v));
      EXPECT_EQ(tree.Remove(v), 1);
      want.erase(v);
      CheckTree(tree, want);
    }
    EXPECT_EQ(Shape(tree), c.shape);
  }
}

TEST(VVarTreeTest, RandomInsertsAndRemovesAgainstStdSet) {
  std::mt19937 rng(12345);
  IntTree tree;
  std::set<int> want;
  for (int step = 0; step < 4000; ++step) {
    int v = static_cast<int>(rng() % 400);
    if (rng() % 3 == 0) {
      EXPECT_EQ(tree.Remove(v), want.erase(v) ? 1 : 0);
    } else {
      int* stored = tree.Add(v);
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(*stored, v);
      want.insert(v);
    }
    if (step % 7 == 0 || step > 3900) {
      SCOPED_TRACE("step " + std::to_string(step));
      CheckTree(tree, want);
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(VVarTreeTest, AscendingInsertsStayLogarithmic) {
  IntTree tree;
  std::set<int> want;
  for (int v = 1; v <= 1000; ++v) {
    tree.Add(v);
    want.insert(v);
  }
  CheckTree(tree, want);
  // 1000 ascending inserts fill an AVL tree almost perfectly: 2^10 > 1000.
  EXPECT_LE(tree.Root()->Height(), 11);
  // Removing every other one, descending, keeps it balanced too.
  for (int v = 1000; v >= 1; v -= 2) {
    tree.Remove(v);
    want.erase(v);
  }
  CheckTree(tree, want);
}

TEST(VVarTreeTest, EqualInsertReplacesAndTheSameObjectIsKept) {
  IntTree tree;
  int* first = tree.Add(5);
  tree.Add(3);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(tree.copies_, 2);

  // An equal probe: the stored element is replaced by a copy, the old one deleted.
  int* second = tree.Add(5);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(tree.Count(), 2);
  EXPECT_EQ(tree.copies_, 3);
  EXPECT_EQ(tree.deletes_, 1);
  EXPECT_EQ(tree.Find(5), second);

  // The stored object itself: answered unchanged, nothing copied or deleted.
  EXPECT_EQ(tree.Insert(second, nullptr), second);
  EXPECT_EQ(tree.copies_, 3);
  EXPECT_EQ(tree.deletes_, 1);
  CheckTree(tree, {3, 5});
}

TEST(VVarTreeTest, RemovingAnAbsentKeyChangesNothing) {
  IntTree tree;
  EXPECT_EQ(tree.Remove(1), 0);
  tree.Add(1);
  tree.Add(2);
  EXPECT_EQ(tree.Remove(3), 0);
  EXPECT_EQ(tree.deletes_, 0);
  CheckTree(tree, {1, 2});
}

TEST(VVarTreeTest, FindNearestAnswersTheAttachPoint) {
  IntTree tree;
  int k = 1;
  EXPECT_EQ(tree.FindNearest(&k), nullptr);
  for (int v : {20, 10, 30, 25}) tree.Add(v);
  struct Case {
    int key;
    int want;
  };
  for (Case c :
       std::vector<Case>{{20, 20}, {25, 25}, {5, 10}, {15, 10}, {22, 25}, {27, 25}, {40, 30}}) {
    SCOPED_TRACE(c.key);
    VVarTreeNode* n = tree.FindNearest(&c.key);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(Value(n), c.want);
  }
  EXPECT_EQ(tree.Find(15), nullptr);
  ASSERT_NE(tree.Find(25), nullptr);
  EXPECT_EQ(*tree.Find(25), 25);
}

TEST(VVarTreeTest, RefusedInsertsLeaveTheTreeAlone) {
  IntTree tree;
  tree.Add(1);

  tree.allow_ = false;
  Error e;
  EXPECT_EQ(tree.Add(2, &e), nullptr);
  EXPECT_FALSE(e.Test());
  tree.allow_ = true;

  // A copy that fails is reported as out of memory, for a new element and for a replacement alike.
  tree.failCopies_ = true;
  EXPECT_EQ(tree.Add(2, &e), nullptr);
  EXPECT_TRUE(e.CheckId(MsgSupport::TooBig));
  EXPECT_EQ(e.GetSeverity(), E_FATAL);
  EXPECT_EQ(e.FmtText().ToString(), "Request too large for server memory (try later?).");

  Error e2;
  int* before = tree.Find(1);
  EXPECT_EQ(tree.Add(1, &e2), nullptr);
  EXPECT_TRUE(e2.CheckId(MsgSupport::TooBig));
  EXPECT_EQ(tree.Find(1), before);
  // No Error given: the same answer, nothing else.
  EXPECT_EQ(tree.Add(3), nullptr);
  tree.failCopies_ = false;
  CheckTree(tree, {1});
}

TEST(VVarTreeTest, RemoveAllDeletesEveryElementAndTheTreeIsReusable) {
  IntTree tree;
  for (int v = 0; v < 100; ++v) tree.Add(v * 7 % 100);
  tree.RemoveAll();
  EXPECT_EQ(tree.Count(), 0);
  EXPECT_EQ(tree.Root(), nullptr);
  EXPECT_EQ(tree.FirstNode(), nullptr);
  EXPECT_EQ(tree.deletes_, 100);
  tree.Add(4);
  CheckTree(tree, {4});
}

// A tree that keeps the caller's objects: its copy answers the probe itself.
class KeepTree : public VVarTree {
 public:
  ~KeepTree() override { RemoveAll(); }
  int CompareElements(const void* a, const void* b) override {
    int64_t x = *static_cast<const int64_t*>(a);
    int64_t y = *static_cast<const int64_t*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  void* CopyElement(void* probe) override { return probe; }
  void DeleteElement(void*) override {}
  void FormatElement(const void* element, StrBuf* out) override {
    out->Clear();
    *out << static_cast<long long>(*static_cast<const int64_t*>(element));
  }
};

TEST(VVarTreeTest, ATreeMayKeepTheCallersObjects) {
  int64_t values[] = {30, 10, 20};
  KeepTree tree;
  for (int64_t& v : values) EXPECT_EQ(tree.Insert(&v, nullptr), &v);
  int64_t key = 20;
  EXPECT_EQ(tree.FindElement(&key), &values[2]);
  // An equal but different object replaces the stored one (the base replace copies the probe).
  int64_t other = 10;
  EXPECT_EQ(tree.Insert(&other, nullptr), &other);
  EXPECT_EQ(tree.Count(), 3);
}

class CaptureSink : public DebugSink {
 public:
  void Emit() override { lines_ += Buffer().ToString(); }
  std::string lines_;
};

TEST(VVarTreeTest, PrintElementWritesTheFormattedElementToTheDebugOutput) {
  CaptureSink sink;
  DebugSink* old = DebugOut::SetThreadSink(&sink);
  KeepTree tree;
  int64_t v = -42;
  tree.PrintElement(&v);
  DebugOut::SetThreadSink(old);
  EXPECT_EQ(sink.lines_, "-42\n");
}

}  // namespace
