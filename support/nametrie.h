// NameTrie: a small byte trie that can serve as a name index in front of a linear table search.
// The RPC dispatcher does not consult one: it keeps its own hash index of the dispatch tables.
#pragma once

// One node. Children cover the byte values base to base + span - 1; children[i] stands for the byte
// base + i and may be null. A node owns its child table and every child.
struct NameTrieNode {
  NameTrieNode** children = nullptr;
  int span = 0;
  int base = 0;
  void* value = nullptr;

  // Frees the node's subtree and child table; the node itself stays with its holder. Values are not
  // owned and are left alone.
  static void Free(NameTrieNode* node);
};

struct NameTrie {
  // Walks the name's bytes from the root, each byte taken as a signed value; null as soon as a byte
  // falls outside a node's range or meets no child. An empty name answers the root's value.
  static void* Lookup(const NameTrieNode* root, const char* name);
};
