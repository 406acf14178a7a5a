// The byte trie answers exactly the names it was built with, and nothing for a byte outside a
// node's range, a missing child or a name that runs past a leaf.
#include "support/nametrie.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Builds a trie for the given names the way a dispatcher would: each node's range spans exactly the
// bytes its children use.
NameTrieNode* Build(const std::map<std::string, void*>& names, size_t depth = 0,
                    const std::string& prefix = "") {
  auto* node = new NameTrieNode;
  int lo = 1000, hi = -1000;
  for (const auto& [name, value] : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.size() == depth) {
      node->value = value;
      continue;
    }
    const int b = static_cast<signed char>(name[depth]);
    lo = std::min(lo, b);
    hi = std::max(hi, b);
  }
  if (hi < lo) return node;
  node->base = lo;
  node->span = hi - lo + 1;
  node->children = new NameTrieNode*[node->span]();
  for (const auto& [name, value] : names) {
    if (name.size() <= depth || name.compare(0, prefix.size(), prefix) != 0) continue;
    const int b = static_cast<signed char>(name[depth]);
    NameTrieNode*& slot = node->children[b - lo];
    if (!slot) slot = Build(names, depth + 1, name.substr(0, depth + 1));
  }
  return node;
}

TEST(NameTrieTest, AnswersBuiltNamesOnly) {
  int a, b, c, d, root;
  std::map<std::string, void*> names = {
      {"", &root}, {"flush1", &a}, {"flush2", &b}, {"client-Message", &c}, {"caf\xC3\xA9", &d}};
  NameTrieNode* trie = Build(names);

  struct Row {
    const char* name;
    void* want;
  } rows[] = {
      {"flush1", &a},
      {"flush2", &b},
      {"client-Message", &c},
      {"caf\xC3\xA9", &d},
      {"", &root},
      {"flush", nullptr},           // an inner node without a value
      {"flush3", nullptr},          // byte above the node's range
      {"flush0", nullptr},          // byte below the node's range
      {"flush12", nullptr},         // runs past a leaf
      {"client-message", nullptr},  // names are exact bytes
      {"caf\xC3\xA8", nullptr},     // a high byte (negative) just outside the range
      {"\xFF", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(NameTrie::Lookup(trie, r.name), r.want);
  }
  NameTrieNode::Free(trie);
  EXPECT_EQ(trie->children, nullptr);
  delete trie;
}

TEST(NameTrieTest, NullRootAndLeafOnlyTrie) {
  EXPECT_EQ(NameTrie::Lookup(nullptr, "x"), nullptr);
  int v;
  NameTrieNode leaf;
  leaf.value = &v;
  EXPECT_EQ(NameTrie::Lookup(&leaf, ""), &v);
  EXPECT_EQ(NameTrie::Lookup(&leaf, "a"), nullptr);
  NameTrieNode::Free(&leaf);  // no child table: nothing to free, must not crash
}

}  // namespace
