// Helpers for the form tests and the form fuzz target: a readable dump of a dictionary, and a store
// that keeps words, so that SpecData's default line operations are what a form passes through.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "files/spec/specdata.h"
#include "files/spec/specdef.h"
#include "support/strdict.h"

namespace files::testing {

// Line ends inside values shown as "\n" so that a whole dump reads as one line per entry.
inline std::string Escaped(const StrPtr& text) {
  std::string out;
  for (uint32_t i = 0; i < text.Length(); ++i) {
    if (text[i] == '\n') {
      out += "\\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

// "name=value\n" for every entry in the dictionary's own order.
inline std::string Dump(StrDict* dict) {
  std::string out;
  StrPtr name, value;
  for (int i = 0; dict->EntryAt(i, &name, &value); ++i) {
    out += Escaped(name) + "=" + Escaped(value) + "\n";
  }
  return out;
}

// A store that keeps the words of each entry and overrides only Get, Set and Comment, as a
// binding's word-based store does.
class WordStore : public SpecData {
 public:
  int Get(const SpecField* field, int index, const char** words, const char** comment) override {
    const auto it = entries_.find({field->tag.ToString(), index});
    if (it == entries_.end()) return 0;
    int n = 0;
    for (const std::string& w : it->second.words) {
      if (n == kMaxWords) break;
      words[n++] = w.c_str();
    }
    words[n] = nullptr;
    if (!it->second.comment.empty()) {
      const char* c = it->second.comment.c_str();
      while (*c == '#') ++c;
      *comment = c;
    }
    return 1;
  }
  void Set(const SpecField* field, int index, const char** words, Error*) override {
    Entry& entry = entries_[{field->tag.ToString(), index}];
    entry.words.clear();
    for (int i = 0; words[i]; ++i) entry.words.emplace_back(words[i]);
  }
  // A comment takes an entry of its own (without words), so that a list has no gap where it
  // stood.
  void Comment(const SpecField* field, int index, const char** words) override {
    entries_[{field->tag.ToString(), index}].comment = words[0];
  }

  // Puts words (and a comment as a form writes it) in directly, as a caller fills a store before
  // Format.
  void Put(const std::string& tag, int index, std::vector<std::string> words,
           std::string comment = "") {
    entries_[{tag, index}] = Entry{std::move(words), std::move(comment)};
  }
  // "Tag[index] [word] [word] comment" per entry, ordered by tag and index.
  std::string Dump() const {
    std::string out;
    for (const auto& [key, entry] : entries_) {
      out += key.first + "[" + std::to_string(key.second) + "]";
      for (const std::string& w : entry.words) out += " [" + Escaped(StrPtr(w.c_str())) + "]";
      if (!entry.comment.empty()) out += " " + entry.comment;
      out += "\n";
    }
    return out;
  }

 private:
  struct Entry {
    std::vector<std::string> words;
    std::string comment;
  };
  std::map<std::pair<std::string, int>, Entry> entries_;
};

}  // namespace files::testing
