// The AVL tree under VVarTree: search, insertion and removal with parent links, rebalanced on the
// way back up by single and double rotations.
#include "support/vvartree.h"

#include <algorithm>
#include <new>

#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgsupport.h"

namespace {

int HeightOf(const VVarTreeNode* n) { return n ? n->Height() : 0; }

}  // namespace

VVarTree::~VVarTree() { FreeNodes(false); }

void VVarTree::PrintElement(const void* element) {
  StrBuf text;
  FormatElement(element, &text);
  DebugOut::Printf("%s\n", text.Text());
}

void* VVarTree::ReplaceElement(void* old, void* probe) {
  void* copy = CopyElement(probe);
  if (!copy) throw std::bad_alloc();
  DeleteElement(old);
  return copy;
}

void* VVarTree::Insert(void* probe, Error* e) {
  if (!AllowInsert()) return nullptr;

  VVarTreeNode* parent = nullptr;
  VVarTreeNode* cur = root_;
  int r = 0;
  while (cur) {
    r = CompareElements(probe, cur->element_);
    if (r == 0) {
      if (cur->element_ == probe) return probe;
      void* replacement = nullptr;
      try {
        replacement = ReplaceElement(cur->element_, probe);
      } catch (const std::bad_alloc&) {
        replacement = nullptr;
      }
      if (!replacement) {
        if (e) e->Set(MsgSupport::TooBig);
        return nullptr;
      }
      cur->element_ = replacement;
      return replacement;
    }
    parent = cur;
    cur = r < 0 ? cur->left_ : cur->right_;
  }

  // The node comes first: a subclass that stores the probe itself must not see it deleted when the
  // node cannot be had.
  VVarTreeNode* node = new (std::nothrow) VVarTreeNode(nullptr, parent, this);
  void* element = nullptr;
  if (node) {
    try {
      element = CopyElement(probe);
    } catch (const std::bad_alloc&) {
      element = nullptr;
    }
  }
  if (!element) {
    delete node;
    if (e) e->Set(MsgSupport::TooBig);
    return nullptr;
  }
  node->element_ = element;

  if (!parent) {
    root_ = node;
  } else if (r < 0) {
    parent->left_ = node;
  } else {
    parent->right_ = node;
  }
  ++count_;
  RebalanceUpwards(parent);
  return element;
}

void* VVarTree::FindElement(const void* key) {
  VVarTreeNode* n = FindNearest(key);
  return n && CompareElements(key, n->element_) == 0 ? n->element_ : nullptr;
}

VVarTreeNode* VVarTree::FindNearest(const void* key) {
  VVarTreeNode* last = nullptr;
  VVarTreeNode* cur = root_;
  while (cur) {
    last = cur;
    int r = CompareElements(key, cur->element_);
    if (r == 0) return cur;
    cur = r < 0 ? cur->left_ : cur->right_;
  }
  return last;
}

int VVarTree::RemoveElement(const void* key) {
  VVarTreeNode* node = FindNearest(key);
  if (!node || CompareElements(key, node->element_) != 0) return 0;

  // The lowest node whose subtree changed; heights are mended from there up.
  VVarTreeNode* lowest;
  if (node->left_ && node->right_) {
    // The leftmost node of the right subtree takes the removed node's place.
    VVarTreeNode* s = node->right_;
    while (s->left_) s = s->left_;
    if (s->parent_ == node) {
      lowest = s;
    } else {
      lowest = s->parent_;
      lowest->left_ = s->right_;
      if (s->right_) s->right_->parent_ = lowest;
      s->right_ = node->right_;
      s->right_->parent_ = s;
    }
    s->left_ = node->left_;
    s->left_->parent_ = s;
    ReplaceChild(node->parent_, node, s);
    s->parent_ = node->parent_;
    // s now stands for the removed node's subtree; its old height is what the climb compares with.
    s->height_ = node->height_;
    s->balance_ = node->balance_;
  } else {
    VVarTreeNode* child = node->left_ ? node->left_ : node->right_;
    ReplaceChild(node->parent_, node, child);
    if (child) child->parent_ = node->parent_;
    lowest = node->parent_;
  }

  void* element = node->element_;
  delete node;
  --count_;
  RebalanceUpwards(lowest);
  DeleteElement(element);
  return 1;
}

void VVarTree::RemoveAll() { FreeNodes(true); }

VVarTreeNode* VVarTree::FirstNode() const {
  VVarTreeNode* n = root_;
  if (n) {
    while (n->left_) n = n->left_;
  }
  return n;
}

VVarTreeNode* VVarTree::SuccessorOf(const VVarTreeNode* node) {
  if (!node) return nullptr;
  if (node->right_) {
    VVarTreeNode* n = node->right_;
    while (n->left_) n = n->left_;
    return n;
  }
  VVarTreeNode* parent = node->parent_;
  while (parent && node == parent->right_) {
    node = parent;
    parent = parent->parent_;
  }
  return parent;
}

void VVarTree::ReplaceChild(VVarTreeNode* parent, VVarTreeNode* from, VVarTreeNode* to) {
  if (!parent) {
    root_ = to;
  } else if (parent->left_ == from) {
    parent->left_ = to;
  } else {
    parent->right_ = to;
  }
}

void VVarTree::UpdateHeight(VVarTreeNode* n) {
  int hl = HeightOf(n->left_);
  int hr = HeightOf(n->right_);
  n->height_ = 1 + std::max(hl, hr);
  n->balance_ = hl - hr;
}

VVarTreeNode* VVarTree::RotateLeft(VVarTreeNode* x) {
  VVarTreeNode* y = x->right_;
  VVarTreeNode* middle = y->left_;
  x->right_ = middle;
  if (middle) middle->parent_ = x;
  ReplaceChild(x->parent_, x, y);
  y->parent_ = x->parent_;
  y->left_ = x;
  x->parent_ = y;
  UpdateHeight(x);
  UpdateHeight(y);
  return y;
}

VVarTreeNode* VVarTree::RotateRight(VVarTreeNode* y) {
  VVarTreeNode* x = y->left_;
  VVarTreeNode* middle = x->right_;
  y->left_ = middle;
  if (middle) middle->parent_ = y;
  ReplaceChild(y->parent_, y, x);
  x->parent_ = y->parent_;
  x->right_ = y;
  y->parent_ = x;
  UpdateHeight(y);
  UpdateHeight(x);
  return x;
}

VVarTreeNode* VVarTree::Rebalance(VVarTreeNode* n) {
  UpdateHeight(n);
  if (n->balance_ > 1) {
    if (n->left_->balance_ < 0) RotateLeft(n->left_);
    return RotateRight(n);
  }
  if (n->balance_ < -1) {
    if (n->right_->balance_ > 0) RotateRight(n->right_);
    return RotateLeft(n);
  }
  return n;
}

void VVarTree::RebalanceUpwards(VVarTreeNode* node) {
  // Each node's stored height is its subtree's height before the change; once a subtree's height
  // comes out the same, nothing above it can have changed.
  while (node) {
    int old_height = node->height_;
    VVarTreeNode* top = Rebalance(node);
    if (top->height_ == old_height) return;
    node = top->parent_;
  }
}

void VVarTree::FreeNodes(bool deleteElements) {
  // Post-order without recursion: descend to a leaf, free it, climb to its parent.
  VVarTreeNode* n = root_;
  root_ = nullptr;
  count_ = 0;
  while (n) {
    if (n->left_) {
      n = n->left_;
      continue;
    }
    if (n->right_) {
      n = n->right_;
      continue;
    }
    VVarTreeNode* parent = n->parent_;
    if (parent) {
      if (parent->left_ == n) {
        parent->left_ = nullptr;
      } else {
        parent->right_ = nullptr;
      }
    }
    if (deleteElements) DeleteElement(n->element_);
    delete n;
    n = parent;
  }
}
