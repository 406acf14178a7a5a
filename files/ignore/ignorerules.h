// Ignore rules: finding the ignore files that apply to a path, reading their lines into view-map
// patterns, caching them, and deciding whether a file or directory is ignored and by which file
// and line.
//
// Local paths here use the host's separator ("/"), both in the paths given and in ignore-file
// lines; a "\" in a line is an ordinary character except in a leading '\#', which stands for a
// literal "#".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "files/map/mappattern.h"
#include "files/pathsys.h"
#include "support/strarray.h"
#include "support/strbuf.h"
#include "support/vvartree.h"

struct IgnorePattern {
  MapPattern pattern;
  uint8_t negated = 0;
  // Given by whoever made the pattern, never read from its text: 1 for a "#FILE " marker, 2 for a
  // "#LINE " marker, 0 for a rule.
  uint8_t marker = 0;
};

// Owns its patterns.
using IgnoreArray = std::vector<std::unique_ptr<IgnorePattern>>;
// Refers to patterns owned by cached IgnoreArrays and by the defaults.
using IgnorePtrArray = std::vector<const IgnorePattern*>;

// The parsed ignore files by path, ordered under the process-wide case mode. An entry with no
// patterns records a file that is absent, unreadable or empty. Entries are never removed.
class IgnoreTable : public VVarTree {
 public:
  struct Entry {
    StrBuf path;
    IgnoreArray patterns;
  };

  IgnoreTable() = default;
  ~IgnoreTable() override;
  Entry* Find(const StrPtr& path);
  // Stores a new empty entry for the path (which must not be present) and returns it.
  Entry* Add(const StrPtr& path);

 protected:
  int CompareElements(const void* a, const void* b) override;
  void* CopyElement(void* probe) override;
  void DeleteElement(void* element) override;
  void FormatElement(const void* element, StrBuf* out) override;

 private:
  Entry probe_;  // reused by Find and Add so a lookup allocates nothing
};

// One per client connection object; one thread at a time. No operation reports an Error: an
// ignore file that cannot be opened counts as absent and a path that matches nothing is kept.
class IgnoreRules {
 public:
  IgnoreRules() = default;
  ~IgnoreRules() = default;
  IgnoreRules(const IgnoreRules&) = delete;
  IgnoreRules& operator=(const IgnoreRules&) = delete;

  // ignoreFiles: the resolved ignore-file setting, names separated by ";" (a name with a "/" is a
  // full path, one without is looked for in the path's directory and every directory above), or
  // "unset" for the defaults alone. configName (may be null) is the configuration-file name, which
  // the defaults ignore. outLine (may be null) receives "file:line:rule text" of the deciding rule.
  bool RejectFile(const StrPtr& path, const StrPtr& ignoreFiles, const StrPtr* configName,
                  StrBuf* outLine);
  bool RejectDir(const StrPtr& path, const StrPtr& ignoreFiles, const StrPtr* configName,
                 StrBuf* outLine);
  // Appends the setting's names with a path separator (withPath) and without (withoutPath); returns
  // how many were appended.
  int ListIgnoreFiles(const StrPtr& ignoreFiles, bool withPath, bool withoutPath, StrArray* out);

  // The steps, public for tests and callers that build once and match many times.
  void Build(const StrPtr& path, const StrPtr& ignoreFiles, const StrPtr* configName);
  bool Match(const StrPtr& path, bool isDirectory, StrBuf* outLine);
  bool ReadIgnoreFile(const StrPtr& file, const StrPtr& directory, IgnoreArray* array);
  static void ConvertLine(StrArray* out, const StrPtr& line, const StrPtr& directory,
                          int lineNumber);
  void AddDefaults(IgnorePtrArray* list);

  // The current rule list in matching order (markers included); empty before the first build.
  const IgnorePtrArray& Rules() const { return rules_; }

 private:
  void SplitNames(const StrPtr& ignoreFiles);
  void ComputeShared();
  IgnoreTable::Entry* CachedFile(const StrPtr& file, const StrPtr& directory);
  // The parent of a directory; false at the root.
  bool StepUp(StrBuf* directory);

  IgnoreTable cache_;
  IgnorePtrArray rules_;
  // For each rule, how many leading bytes of its fixed prefix equal the previous rule's, so
  // Match compares the directory part the rules of one file share only once per path.
  std::vector<uint32_t> shared_;
  // Directories (exact bytes) already checked to need no rebuild of the current list: nothing
  // between them and the deepest directory holds rules. Emptied whenever the list changes.
  std::unordered_set<std::string> confirmed_;
  bool hasRules_ = false;
  IgnoreArray defaults_;
  bool hasDefaults_ = false;
  StrBuf lastDirectory_;
  StrBuf deepestDirectory_;
  StrBuf configName_;
  StrArray names_;
  StrBuf settingText_;
  bool settingSplit_ = false;
  int plainNames_ = 0;
  std::unique_ptr<PathSys> pathSys_;
  StrBuf matchPath_;
  StrBuf directory_;
};
