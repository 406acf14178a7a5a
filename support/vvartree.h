// VVarTree: a balanced (AVL) binary search tree of untyped elements whose order, copying and
// deletion are supplied by a subclass.
#pragma once

#include "support/strbuf.h"

class Error;
class VVarTree;

// One node of a VVarTree. Nodes are made and freed by the tree only; a node stays where it is in
// memory while other elements are inserted and removed (rotations relink nodes, they never move
// elements between nodes), so a node pointer is good until its own element is removed.
class VVarTreeNode {
 public:
  void* Element() const { return element_; }
  VVarTreeNode* Parent() const { return parent_; }
  VVarTreeNode* Left() const { return left_; }
  VVarTreeNode* Right() const { return right_; }
  // Height of the left subtree minus that of the right: -1, 0 or 1 between operations.
  int Balance() const { return balance_; }
  // 1 for a leaf.
  int Height() const { return height_; }
  VVarTree* Tree() const { return tree_; }

 private:
  friend class VVarTree;
  VVarTreeNode(void* element, VVarTreeNode* parent, VVarTree* tree)
      : element_(element), parent_(parent), tree_(tree) {}

  void* element_;
  VVarTreeNode* parent_;
  VVarTreeNode* left_ = nullptr;
  VVarTreeNode* right_ = nullptr;
  int balance_ = 0;
  int height_ = 1;
  VVarTree* tree_;
};

// The tree owns its elements through the virtual operations: it makes them with CopyElement when
// inserting and frees them with DeleteElement when they are replaced, removed or the tree is
// emptied. A subclass whose CopyElement returns the probe itself keeps the caller's objects.
//
// A subclass must call RemoveAll() in its own destructor: by the time this base destructor runs the
// subclass's DeleteElement is gone, so the base frees only the nodes that are left, never their
// elements.
//
// Every operation is logarithmic in Count(). Not synchronised: one thread at a time.
class VVarTree {
 public:
  VVarTree() = default;
  virtual ~VVarTree();
  VVarTree(const VVarTree&) = delete;
  VVarTree& operator=(const VVarTree&) = delete;

  // Negative, 0 or positive as a orders before, with or after b. Always called with the probe or
  // key first and a stored element second.
  virtual int CompareElements(const void* a, const void* b) = 0;
  // The element to store for a probe that compares unequal to every stored one. May throw
  // std::bad_alloc; a null answer is taken as out of memory too.
  virtual void* CopyElement(void* probe) = 0;
  virtual void DeleteElement(void* element) = 0;
  // Formats the element with FormatElement and writes it and a newline to the debug output.
  virtual void PrintElement(const void* element);
  virtual void FormatElement(const void* element, StrBuf* out) = 0;
  // Whether Insert may add or replace anything.
  virtual bool AllowInsert() { return true; }
  // The element to store in place of old for a probe equal to it. The base copies the probe first
  // and only then deletes old, so a failed copy leaves old in place; it never answers null.
  virtual void* ReplaceElement(void* old, void* probe);

  // Adds the probe, or replaces the stored element equal to it, and answers the stored element.
  // When the probe itself is stored already it is answered unchanged. Null when AllowInsert says
  // no, or, with MsgSupport::TooBig set in e (when given), when memory runs out; the tree is then
  // unchanged.
  void* Insert(void* probe, Error* e);
  // The stored element equal to the key, or null.
  void* FindElement(const void* key);
  // The node whose element equals the key; otherwise the last node on the search path (the one
  // below which the key would be attached); null in an empty tree.
  VVarTreeNode* FindNearest(const void* key);
  // Removes the element equal to the key and deletes it: 1, or 0 when there is none.
  int RemoveElement(const void* key);
  // Deletes every node and element.
  void RemoveAll();

  // In-order walk: the smallest element's node first, SuccessorOf the next, null after the last.
  VVarTreeNode* FirstNode() const;
  static VVarTreeNode* SuccessorOf(const VVarTreeNode* node);

  int Count() const { return count_; }
  VVarTreeNode* Root() const { return root_; }

 private:
  static void UpdateHeight(VVarTreeNode* n);
  void ReplaceChild(VVarTreeNode* parent, VVarTreeNode* from, VVarTreeNode* to);
  VVarTreeNode* RotateLeft(VVarTreeNode* x);
  VVarTreeNode* RotateRight(VVarTreeNode* y);
  VVarTreeNode* Rebalance(VVarTreeNode* node);
  void RebalanceUpwards(VVarTreeNode* node);
  void FreeNodes(bool deleteElements);

  VVarTreeNode* root_ = nullptr;
  int count_ = 0;
};
