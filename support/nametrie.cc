// The byte trie's look-up and release.
#include "support/nametrie.h"

void NameTrieNode::Free(NameTrieNode* node) {
  if (!node || !node->children) return;
  for (int i = 0; i < node->span; i++) {
    NameTrieNode* child = node->children[i];
    if (!child) continue;
    Free(child);
    delete child;
  }
  delete[] node->children;
  node->children = nullptr;
  node->span = 0;
}

void* NameTrie::Lookup(const NameTrieNode* root, const char* name) {
  const NameTrieNode* node = root;
  if (!node || !name) return nullptr;
  for (const char* p = name; *p; p++) {
    // Plain char is signed here, as the dispatcher's tables expect: bytes from 0x80 up are
    // negative.
    const int b = static_cast<signed char>(*p);
    if (b < node->base || b >= node->base + node->span || !node->children) return nullptr;
    node = node->children[b - node->base];
    if (!node) return nullptr;
  }
  return node->value;
}
