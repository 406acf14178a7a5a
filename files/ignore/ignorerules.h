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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "files/map/mappattern.h"
#include "files/pathsys.h"
#include "support/strarray.h"
#include "support/strbuf.h"
#include "support/vvartree.h"

class MapEntryTable;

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
  // What lets Match pass over the rules a path cannot meet (exact case mode only), made with
  // shared_ whenever the list changes. For each rule, the "#FILE " and "#LINE " markers in force
  // (their indexes, -1 for none). A rule that ends in fixed text can match only a path that ends
  // in it: such rules are filed by the text's last 4 bytes. A rule that ends in fixed text closed
  // by a separator and then "..." can match only a path whose directory part (up to its last
  // separator) holds that text: whether it does is worked out once per directory part. Every
  // other rule is tried against every path, and so is every negated rule for a directory (such a
  // rule may decide by overlapping what lies below it).
  std::vector<int32_t> fileMarkerOf_, lineMarkerOf_;
  std::vector<uint32_t> always_, negated_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> bySuffix_;
  struct DirectoryRun {
    uint32_t rule;
    std::string text;
  };
  std::vector<DirectoryRun> directoryRuns_;
  // The directory part the hits were found for, valid while runsKnown_; the hits in rule order.
  std::string runsDirectory_;
  bool runsKnown_ = false;
  std::vector<uint32_t> runHits_;
  std::vector<uint32_t> candidates_;
  void IndexRules();
  // The index of the rule that decides, or -1: every rule tried in order (any case mode).
  int DecideByScan(const StrPtr& p, bool isDirectory, MapEntryTable* directoryMap);
  // The same from the index (exact case mode).
  int DecideByIndex(const StrPtr& p, bool isDirectory, MapEntryTable* directoryMap);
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
