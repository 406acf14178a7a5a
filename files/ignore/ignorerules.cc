// Finding, reading, caching and applying ignore files.
#include "files/ignore/ignorerules.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "files/filesys.h"
#include "files/map/mapentrytable.h"
#include "files/pathsys.h"
#include "platform/platform.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/tunables.h"

namespace {

// Decides whether a path is ignored. Build gathers rules for the path's directory into rules_, and
// Match then returns the verdict of the first rule in that list that applies, so order is
// priority: defaults first, then for each plain name the deepest directory's file before those
// above it, and within a file the last line first. The list holds raw pointers into patterns owned
// by cache_ and defaults_. Match depends on a preceding Build, and the index tables store
// positions in rules_, so they must be remade whenever the list changes.
constexpr char kSep = platform::kDirSep;
constexpr std::string_view kFileMarker = "#FILE ";
constexpr std::string_view kLineMarker = "#LINE ";
// Zero has to remain the plain rule, because the loops skip markers by testing the field for
// non-zero.
constexpr uint8_t kRuleText = 0, kFileMarkerText = 1, kLineMarkerText = 2;

// Whether path begins with the directory prefix, component by component and under the case mode:
// "/ws/ab" does not begin with "/ws/a". A plain byte prefix would let a directory reuse rules
// gathered for a sibling whose name merely starts the same.
bool BeginsWith(const StrPtr& path, const StrPtr& prefix) {
  if (prefix.Length() > path.Length()) return false;
  if (StrPtr(prefix).CompareLeadingByCaseMode(path) != 0) return false;
  if (prefix.Length() == path.Length() || prefix.Length() == 0) return true;
  // The byte after the prefix must be a separator unless the prefix already ends in one, as a root
  // such as "/" does.
  return prefix[prefix.Length() - 1] == kSep || path[prefix.Length()] == kSep;
}

// Lengths are compared first, so "/ws" and "/ws/" count as different directories.
bool SameDirectory(const StrPtr& a, const StrPtr& b) {
  return a.Length() == b.Length() && a.CompareByCaseMode(b) == 0;
}

void JoinName(const StrPtr& directory, const StrPtr& name, StrBuf* out) {
  out->Set(directory);
  if (!directory.Empty() && directory[directory.Length() - 1] != kSep) out->AppendChar(kSep);
  out->Append(name);
}

// The marker kind comes from whoever made the text, never from the text itself: a user's rule such
// as "\#FILE x" or "!#LINE 1:x" in a root-level file would otherwise pass for a marker.
std::unique_ptr<IgnorePattern> MakePattern(const StrPtr& text, bool negated, uint8_t marker) {
  auto p = std::make_unique<IgnorePattern>();
  // The separator conversion edits its buffer in place, so it works on a copy and leaves the
  // caller's text alone.
  StrBuf local(text);
  // Lines were converted with the host separator; patterns always use "/".
  platform::SlashToLocal(local.Text(), local.Length());
  p->pattern.Compile(local);
  p->negated = negated ? 1 : 0;
  p->marker = marker;
  return p;
}

// Converts a line, remembering that the last text it adds is the line's marker.
void ConvertMarked(StrArray* texts, std::vector<uint8_t>* kinds, const StrPtr& line,
                   const StrPtr& directory, int number) {
  const int before = texts->Size();
  IgnoreRules::ConvertLine(texts, line, directory, number);
  // An empty line adds no text. Going on would turn the previous line's last text into a marker,
  // or call back() on an empty vector.
  if (texts->Size() == before) return;
  kinds->resize(static_cast<size_t>(texts->Size()), kRuleText);
  kinds->back() = kLineMarkerText;
}

// Pairs are taken from the left and an odd star stays a single one: "***" becomes "...*".
void ReplaceDoubleStars(StrBuf* s) {
  StrBuf out;
  const char* t = s->Text();
  for (uint32_t i = 0; i < s->Length();) {
    if (t[i] == '*' && i + 1 < s->Length() && t[i + 1] == '*') {
      out.Append("...");
      i += 2;
    } else {
      out.AppendChar(t[i++]);
    }
  }
  s->Set(out);
}

bool Contains(const StrPtr& s, const char* what) {
  return s.View().find(what) != std::string_view::npos;
}

}  // namespace

// --- IgnoreTable

IgnoreTable::~IgnoreTable() { RemoveAll(); }

int IgnoreTable::CompareElements(const void* a, const void* b) {
  return static_cast<const Entry*>(a)->path.CompareByCaseMode(static_cast<const Entry*>(b)->path);
}

// Only the path is taken from the probe, so a new entry starts with no patterns. The entry is
// heap-allocated and DeleteElement frees it.
void* IgnoreTable::CopyElement(void* probe) {
  auto* e = new Entry;
  e->path.Set(static_cast<Entry*>(probe)->path);
  return e;
}

void IgnoreTable::DeleteElement(void* element) { delete static_cast<Entry*>(element); }

void IgnoreTable::FormatElement(const void* element, StrBuf* out) {
  const Entry* e = static_cast<const Entry*>(element);
  out->Clear();
  out->Append(e->path);
  out->Append(" ");
  out->AppendInt64(static_cast<int64_t>(e->patterns.size()));
}

IgnoreTable::Entry* IgnoreTable::Find(const StrPtr& path) {
  probe_.path.Set(path);
  return static_cast<Entry*>(FindElement(&probe_));
}

IgnoreTable::Entry* IgnoreTable::Add(const StrPtr& path) {
  probe_.path.Set(path);
  return static_cast<Entry*>(Insert(&probe_, nullptr));
}

// Moves the directory to its parent. On false the directory is unchanged, and on true it is
// strictly shorter, which is what guarantees that the upward loops in Build end.
bool IgnoreRules::StepUp(StrBuf* directory) {
  if (!pathSys_) pathSys_ = PathSys::MakeOwned();
  pathSys_->Set(*directory);
  if (!pathSys_->StepToParent(nullptr)) return false;
  if (pathSys_->Length() >= directory->Length()) return false;
  directory->Set(*pathSys_);
  return true;
}

// Records for each rule how many leading fixed bytes it has in common with the rule before it,
// skipping markers just as DecideByScan does. "/ws/a/y" after "/ws/a/x" gets 6, so a scan need not
// compare "/ws/a/" twice.
void IgnoreRules::ComputeShared() {
  shared_.assign(rules_.size(), 0);
  const MapPattern* previous = nullptr;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const IgnorePattern* rule = rules_[i];
    if (rule->marker) continue;
    if (previous) {
      // Exact bytes, so the count holds under every case mode.
      const uint32_t n =
          static_cast<uint32_t>(std::min(rule->pattern.FixedLength(), previous->FixedLength()));
      uint32_t k = 0;
      while (k < n && rule->pattern.Text()[k] == previous->Text()[k]) ++k;
      shared_[i] = k;
    }
    previous = &rule->pattern;
  }
  IndexRules();
}

namespace {

// The last four bytes of a text that has them, as one number.
uint32_t LastFour(const char* end) {
  // The caller must guarantee four readable bytes before end. The unsigned casts keep bytes above
  // 127 from sign-extending into the others. ".txt" gives 0x7478742e.
  return static_cast<uint32_t>(static_cast<unsigned char>(end[-4])) |
         static_cast<uint32_t>(static_cast<unsigned char>(end[-3])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(end[-2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(end[-1])) << 24;
}

}  // namespace

// Sorts the rules into groups so that DecideByIndex tests only those that could match. A rule
// ending in "*.txt" is filed under its last four bytes, ".../build/..." under the text "/build/",
// and one ending in "*.c" has too little fixed text and goes to always_. Being in a group is only
// a hint, as each candidate is still matched in full.
void IgnoreRules::IndexRules() {
  const size_t n = rules_.size();
  fileMarkerOf_.assign(n, -1);
  lineMarkerOf_.assign(n, -1);
  always_.clear();
  negated_.clear();
  bySuffix_.clear();
  directoryRuns_.clear();
  runsKnown_ = false;
  int32_t fileMarker = -1, lineMarker = -1;
  for (size_t i = 0; i < n; ++i) {
    const IgnorePattern* rule = rules_[i];
    const uint32_t index = static_cast<uint32_t>(i);
    if (rule->marker == kFileMarkerText) fileMarker = static_cast<int32_t>(i);
    if (rule->marker == kLineMarkerText) lineMarker = static_cast<int32_t>(i);
    // Each position remembers the nearest marker at or before it. This works because a file's
    // marker precedes its rules and the reversed reading order puts a line's marker ahead of that
    // line's rules. -1 means there is none.
    fileMarkerOf_[i] = fileMarker;
    lineMarkerOf_[i] = lineMarker;
    if (rule->marker) continue;
    // Negated rules are listed here in addition to their normal group, since a directory query
    // must try them even when their text does not match the directory itself.
    if (rule->negated) negated_.push_back(index);
    const MapPattern& pattern = rule->pattern;
    const int end = pattern.EndIndex();
    // The fixed text at the end, or before a closing "...".
    int last = end;
    const bool closedByEllipsis = end > 0 && pattern.Token(end - 1).kind == kMapEllipsis;
    if (closedByEllipsis) --last;
    int first = last;
    while (first > 0 && pattern.Token(first - 1).IsFixed()) --first;
    std::string text;
    for (int t = first; t < last; ++t) text.push_back(pattern.Token(t).ch);
    // A pattern that is unusable or has no tokens offers no text to file it under, so it is tried
    // for every path.
    if (!pattern.Usable() || !pattern.Tokens()) {
      always_.push_back(index);
    } else if (!closedByEllipsis && text.size() >= 4) {
      // Without a closing "...", the path has to end in this fixed text, so comparing the last
      // four bytes cannot miss a match.
      bySuffix_[LastFour(text.data() + text.size())].push_back(index);
    } else if (closedByEllipsis && !text.empty() && text.back() == kSep) {
      // The text must end in a separator, because then any occurrence lies wholly within the
      // path's directory part, the only part DecideByIndex searches. A run without it could reach
      // into the file name, so such rules go to always_.
      directoryRuns_.push_back({index, std::move(text)});
    } else {
      always_.push_back(index);
    }
  }
}

// Returns the index of the first deciding rule, or -1. For a directory, a negated rule also
// decides when it could match something below, so that the directory is kept and its contents can
// still be reached.
int IgnoreRules::DecideByScan(const StrPtr& p, bool isDirectory, MapEntryTable* directoryMap) {
  // Leading bytes of the path known equal to the previous rule's fixed prefix.
  uint32_t matched = 0;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const IgnorePattern* rule = rules_[i];
    if (rule->marker) continue;
    // The path agreed with the previous rule for matched bytes, and this rule agrees with that one
    // for shared_[i] bytes, so only the smaller count is certain. With 10 matched and 6 shared,
    // comparison starts at byte 6.
    uint32_t position = i < shared_.size() ? std::min(matched, shared_[i]) : 0;
    const bool prefixed = rule->pattern.PrefixCompare(p, &position) == 0;
    matched = position;
    if ((prefixed && rule->pattern.Match(p, nullptr)) ||
        (isDirectory && rule->negated && directoryMap->OverlapsInclude(0, rule->pattern)))
      return static_cast<int>(i);
  }
  return -1;
}

// Gives the same answer as DecideByScan while testing fewer rules: it collects the candidates from
// each group, puts them back in list order and returns the first that applies.
int IgnoreRules::DecideByIndex(const StrPtr& p, bool isDirectory, MapEntryTable* directoryMap) {
  std::vector<uint32_t>& tried = candidates_;
  tried.assign(always_.begin(), always_.end());
  // A shorter path cannot end in the four or more fixed bytes that the rules in bySuffix_ require.
  if (p.Length() >= 4) {
    const auto bucket = bySuffix_.find(LastFour(p.Text() + p.Length()));
    if (bucket != bySuffix_.end())
      tried.insert(tried.end(), bucket->second.begin(), bucket->second.end());
  }
  if (!directoryRuns_.empty()) {
    const std::string_view path = p.View();
    const size_t slash = path.rfind(kSep);
    const std::string_view directory =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    // Consecutive queries often share a directory, so the hits for the last one are kept.
    // runsKnown_ is needed because an empty directory would otherwise equal the initial empty
    // runsDirectory_ before any search was done. IndexRules clears it since the stored positions
    // change.
    if (!runsKnown_ || directory != runsDirectory_) {
      runsDirectory_.assign(directory);
      runsKnown_ = true;
      runHits_.clear();
      for (const DirectoryRun& run : directoryRuns_)
        if (directory.find(run.text) != std::string_view::npos) runHits_.push_back(run.rule);
    }
    tried.insert(tried.end(), runHits_.begin(), runHits_.end());
  }
  if (isDirectory) tried.insert(tried.end(), negated_.begin(), negated_.end());
  // The groups were appended one after another, and a negated rule may appear twice. Sorting
  // restores priority, without which a later rule could win over an earlier one.
  std::sort(tried.begin(), tried.end());
  tried.erase(std::unique(tried.begin(), tried.end()), tried.end());
  for (const uint32_t i : tried) {
    const IgnorePattern* rule = rules_[i];
    // Candidates need not be neighbours in the list, so the prefix lengths in shared_ do not apply
    // and each comparison starts from zero.
    uint32_t position = 0;
    if ((rule->pattern.PrefixCompare(p, &position) == 0 && rule->pattern.Match(p, nullptr)) ||
        (isDirectory && rule->negated && directoryMap->OverlapsInclude(0, rule->pattern)))
      return static_cast<int>(i);
  }
  return -1;
}

// --- Setting

void IgnoreRules::SplitNames(const StrPtr& ignoreFiles) {
  // The flag tells "never split" apart from an empty setting, which would equal the initial empty
  // settingText_.
  if (settingSplit_ && settingText_ == ignoreFiles) return;
  plainNames_ = 0;
  names_.RemoveAll();
  StrBuf setting(ignoreFiles);
  platform::SlashToLocal(setting.Text(), setting.Length());
  const std::string_view all = setting.View();
  size_t start = 0;
  // With "<=", a setting that is empty or ends in ";" gets one more pass with an empty piece,
  // which is dropped. "a;;b" yields just a and b.
  while (start <= all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view piece = all.substr(start, end - start);
    if (!piece.empty()) {
      names_.Add(StrPtr(piece.data(), static_cast<uint32_t>(piece.size())));
      // Names without a separator are looked for in each directory going up, and names with one
      // are opened as given. Build uses this count to tell whether there is anything to look for
      // on the way up.
      if (piece.find(kSep) == std::string_view::npos) ++plainNames_;
    }
    start = end + 1;
  }
  settingText_.Set(ignoreFiles);
  settingSplit_ = true;
}

// Appends to out without clearing it and returns how many names were added.
int IgnoreRules::ListIgnoreFiles(const StrPtr& ignoreFiles, bool withPath, bool withoutPath,
                                 StrArray* out) {
  SplitNames(ignoreFiles);
  int added = 0;
  for (int i = 0; i < names_.Size(); ++i) {
    const bool hasPath = names_.At(i)->View().find(kSep) != std::string_view::npos;
    if ((hasPath && withPath) || (!hasPath && withoutPath)) {
      out->Add(*names_.At(i));
      ++added;
    }
  }
  return added;
}

// --- Reading

void IgnoreRules::ConvertLine(StrArray* out, const StrPtr& line, const StrPtr& directory,
                              int lineNumber) {
  if (line.Empty()) return;
  const char last = line[line.Length() - 1];
  const bool star = Contains(line, "*");
  StrBuf a;
  // This goes ahead of everything, including a "!", so the resulting rule is not read as negated
  // and can only match paths that begin with this text.
  if (Contains(line, "*****") || Contains(line, "...")) a.Append("### SENSELESS JUXTAPOSITION ");
  StrPtr body = line;
  if (body[0] == '!') {
    a.AppendChar('!');
    body = StrPtr(body.Text() + 1, body.Length() - 1);
  }
  const bool anchored = !body.Empty() && body[0] == kSep;
  StrPtr rest = anchored ? StrPtr(body.Text() + 1, body.Length() - 1) : body;
  a.Append(directory);
  if (!directory.Empty() && directory[directory.Length() - 1] != kSep) a.AppendChar(kSep);
  StrBuf b(a);
  b.Append("...");
  a.Append(rest);
  // Leading stars are absorbed by the "..." already in b: "*.o" in "/ws" becomes "/ws/....o".
  // Other text needs a separator, so that "foo" does not match the end of "xfoo".
  if (anchored || rest.Empty() || rest[0] != '*') {
    b.AppendChar(kSep);
  } else {
    while (!rest.Empty() && rest[0] == '*') rest = StrPtr(rest.Text() + 1, rest.Length() - 1);
  }
  b.Append(rest);
  if (last == kSep) {
    a.Append("...");
    b.Append("...");
  }
  // When the only stars were leading ones on an unanchored line, b already matches whatever a
  // would, so a is left out. "a*b" still has a star after the stripping and keeps both.
  const bool addA = !star || anchored || Contains(rest, "*");
  auto add = [&](const StrBuf& text) {
    // Only the stored copy has its double stars replaced. The originals keep theirs, because the
    // suffix test below looks for "**" and both are extended afterwards.
    StrBuf* s = out->Add(text);
    ReplaceDoubleStars(s);
  };
  if (addA) add(a);
  if (!anchored) add(b);
  // The extra forms cover what lies below a match, in case it is a directory. A line ending in a
  // separator or in "**" already covers that.
  if (last != kSep && !a.HasSuffix("**", 2)) {
    a.AppendChar(kSep);
    a.Append("...");
    b.AppendChar(kSep);
    b.Append("...");
    if (addA) add(a);
    if (!anchored) add(b);
  }
  StrBuf* marker = out->AddEmpty();
  marker->Append(kLineMarker);
  marker->AppendInt64(lineNumber);
  marker->AppendChar(':');
  marker->Append(line);
}

// Returns false and leaves the array untouched if the file cannot be opened. Otherwise at least
// the file marker is added, even for a file with no rules, so Build can read a non-empty pattern
// array as "this file exists".
bool IgnoreRules::ReadIgnoreFile(const StrPtr& file, const StrPtr& directory, IgnoreArray* array) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_TEXT | TYPE_L_CRLF));
  if (!f) f.reset(FileSys::MakeForType(TYPE_BINARY));
  if (!f) return false;
  f->SetPath(file);
  Error e;
  f->Open(FOM_READ, &e);
  if (e.GetSeverity() >= E_WARN) return false;
  StrArray texts;
  std::vector<uint8_t> kinds;
  StrBuf line;
  // Counts every line read, including blanks and comments, so the marker carries the line's real
  // position in the file.
  for (int number = 1;; ++number) {
    const int got = f->ReadLine(&line, &e);
    if (got == 0 || e.GetSeverity() >= E_WARN) break;
    // Blanks, tabs and a carriage return left by a file written elsewhere are not part of a rule.
    uint32_t begin = 0, end = line.Length();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (begin < end && blank(line[begin])) ++begin;
    while (end > begin && blank(line[end - 1])) --end;
    StrBuf text(line.Text() + begin, end - begin);
    // A negative result ends the loop but may still carry text, so a last line is converted before
    // leaving.
    if (got < 0 && text.Empty()) break;
    if (!text.Empty() && text[0] != '#') {
      if (text.Length() >= 2 && text[0] == '\\' && text[1] == '#') {
        // The temporary copy is needed because the source lies inside the buffer being assigned.
        text.Set(StrBuf(text.Text() + 1, text.Length() - 1));
      }
      ConvertMarked(&texts, &kinds, text, directory, number);
    }
    if (got < 0) break;
  }
  Error closeError;
  f->Close(&closeError);
  StrBuf marker;
  marker.Append(kFileMarker);
  marker.Append(file);
  array->push_back(MakePattern(marker, false, kFileMarkerText));
  kinds.resize(static_cast<size_t>(texts.Size()), kRuleText);
  // Going backwards puts the last line first, so a later "!keep.o" overrides an earlier "*.o"
  // under first-match-wins, and each line's marker lands ahead of its rules.
  for (int i = texts.Size() - 1; i >= 0; --i) {
    const StrBuf& t = *texts.At(i);
    const uint8_t kind = kinds[static_cast<size_t>(i)];
    const bool negated = kind == kRuleText && !t.Empty() && t[0] == '!';
    array->push_back(
        MakePattern(negated ? StrPtr(t.Text() + 1, t.Length() - 1) : StrPtr(t), negated, kind));
  }
  return true;
}

// Reads a file at most once while its entry is cached. The entry is added before reading and the
// result is ignored, so a file that cannot be opened is remembered as an empty entry. The
// directory matters only on that first read, when it is built into the patterns.
IgnoreTable::Entry* IgnoreRules::CachedFile(const StrPtr& file, const StrPtr& directory) {
  IgnoreTable::Entry* entry = cache_.Find(file);
  if (entry) return entry;
  entry = cache_.Add(file);
  ReadIgnoreFile(file, directory, &entry->patterns);
  return entry;
}

// The default patterns are made once per config name, and the list receives pointers to them that
// are valid only while defaults_ is left alone.
void IgnoreRules::AddDefaults(IgnorePtrArray* list) {
  if (!hasDefaults_) {
    StrArray texts;
    std::vector<uint8_t> kinds;
    StrBuf skip;
    int number = 1;
    if (!configName_.Empty()) {
      StrBuf line("**");
      line.AppendChar(kSep);
      line.Append(configName_);
      ConvertMarked(&texts, &kinds, line, StrPtr(), number++);
      // This is the "everything below" form ConvertLine makes for the config name. It is left out
      // further down, so the defaults ignore the config file itself but not the contents of a
      // directory with that name.
      skip.Append("...");
      skip.AppendChar(kSep);
      skip.Append(configName_);
      skip.AppendChar(kSep);
      skip.Append("...");
    }
    StrBuf root("**");
    root.AppendChar(kSep);
    root.Append(".z7root");
    ConvertMarked(&texts, &kinds, root, StrPtr(), number);
    defaults_.push_back(MakePattern(StrBuf("#FILE - defaults"), false, kFileMarkerText));
    for (int i = texts.Size() - 1; i >= 0; --i) {
      if (!skip.Empty() && *texts.At(i) == skip) continue;
      defaults_.push_back(MakePattern(*texts.At(i), false, kinds[static_cast<size_t>(i)]));
    }
    hasDefaults_ = true;
  }
  for (const auto& p : defaults_) list->push_back(p.get());
}

// --- Building the rule list

void IgnoreRules::Build(const StrPtr& path, const StrPtr& ignoreFiles, const StrPtr* configName) {
  const StrPtr config = configName ? *configName : StrPtr();
  // The defaults depend on the config name. The rule list is dropped along with them because it
  // points into defaults_, and clearing hasRules_ disables the shortcuts below.
  if (!(config == configName_)) {
    rules_.clear();
    confirmed_.clear();
    hasRules_ = false;
    defaults_.clear();
    hasDefaults_ = false;
    configName_.Set(config);
  }
  // No ignore files are looked up for this setting, and an empty list gets just the defaults.
  if (ignoreFiles == "unset") {
    hasRules_ = true;
    if (rules_.empty()) {
      confirmed_.clear();
      AddDefaults(&rules_);
      ComputeShared();
    }
    return;
  }
  StrBuf& directory = directory_;
  directory.Set(path);
  // A path with no parent stands in as its own directory.
  if (!StepUp(&directory)) directory.Set(path);
  const bool trace = DebugOn(kDebugMap, 5);

  if (hasRules_ && !lastDirectory_.Empty()) {
    if (SameDirectory(directory, lastDirectory_)) {
      if (trace) DebugOut::Printf("Ignore optimization - same directory: %s\n", directory.Text());
      return;
    }
    // Moving up changes nothing while the new directory is still at or below the deepest one that
    // supplied rules. With rules from "/ws/src", going from "/ws/src/a/b" to "/ws/src/a" keeps the
    // list, but going to "/ws" does not take this shortcut.
    if (BeginsWith(lastDirectory_, directory) && !BeginsWith(directory, lastDirectory_) &&
        !deepestDirectory_.Empty() && BeginsWith(directory, deepestDirectory_)) {
      if (trace) {
        DebugOut::Printf(
            "Ignore optimization - higher directory, higher than last found ignorefile: %s vs "
            "%s\n",
            directory.Text(), deepestDirectory_.Text());
      }
      lastDirectory_.Set(directory);
      return;
    }
  }

  SplitNames(ignoreFiles);
  lastDirectory_.Set(directory);

  // Lower or sideways: the list can stay when no level between the directory and the deepest
  // directory holding rules has an ignore file. Every level up to the deepest is looked at, not
  // only until a level whose files are all known: a file known from a build for another directory
  // is not in this list, so knowing it is no reason to stop.
  bool fullBuild = true;
  // confirmed_ holds directories already checked against the current list, which is why it is
  // emptied whenever that list is replaced.
  if (plainNames_ != 0 && hasRules_ && confirmed_.count(directory.ToString())) {
    if (trace) {
      DebugOut::Printf("Ignore optimization - lower directory, no additional ignorefiles: %s\n",
                       directory.Text());
    }
    return;
  }
  if (plainNames_ != 0 && hasRules_) {
    StrBuf d(directory);
    StrBuf candidate;
    for (;;) {
      // The walk has left the tree of the deepest directory, so the current list belongs to
      // another branch and a full build follows.
      if (!deepestDirectory_.Empty() && !BeginsWith(d, deepestDirectory_)) break;
      bool found = false;
      // Files in the deepest directory itself are already in the list, so finding them again would
      // force a needless rebuild.
      if (deepestDirectory_.Empty() || !SameDirectory(d, deepestDirectory_)) {
        for (int i = 0; i < names_.Size() && !found; ++i) {
          const StrBuf& name = *names_.At(i);
          if (name.View().find(kSep) != std::string_view::npos) continue;
          JoinName(d, name, &candidate);
          if (const IgnoreTable::Entry* known = cache_.Find(candidate)) {
            found = !known->patterns.empty();
          } else if (FileSys::PathExists(candidate.Text())) {
            found = true;
          } else {
            // Remembers the absence as an empty entry, so neither this loop nor CachedFile goes to
            // the disk for it again.
            cache_.Add(candidate);
          }
        }
      }
      if (found) break;
      // Nothing new was found up to the deepest directory, or up to the root when no directory
      // supplied rules, so the present list also holds for this directory.
      if (SameDirectory(d, deepestDirectory_) || !StepUp(&d)) {
        if (trace) {
          DebugOut::Printf("Ignore optimization - lower directory, no additional ignorefiles: %s\n",
                           directory.Text());
        }
        fullBuild = false;
        confirmed_.insert(directory.ToString());
        break;
      }
    }
  }
  if (!fullBuild) return;

  // Gathered separately so that returning early further down leaves the current rules and their
  // index intact.
  IgnorePtrArray list;
  AddDefaults(&list);
  int files = 0, plainFiles = 0;
  StrBuf deepest;
  StrBuf candidate;
  for (int i = 0; i < names_.Size(); ++i) {
    const StrBuf& name = *names_.At(i);
    if (name.View().find(kSep) == std::string_view::npos) {
      StrBuf d(directory);
      for (;;) {
        JoinName(d, name, &candidate);
        IgnoreTable::Entry* entry = CachedFile(candidate, d);
        if (!entry->patterns.empty()) {
          for (const auto& p : entry->patterns) list.push_back(p.get());
          ++files;
          ++plainFiles;
          // Only files found by walking up count here. A file named with a path does not depend on
          // the directory and must not affect the shortcuts.
          if (d.Length() > deepest.Length()) deepest.Set(d);
        }
        if (!StepUp(&d)) break;
      }
    } else {
      // The empty directory leaves these rules without a prefix, so they are not tied to the place
      // where the file lies.
      IgnoreTable::Entry* entry = CachedFile(name, StrPtr());
      if (!entry->patterns.empty()) {
        for (const auto& p : entry->patterns) list.push_back(p.get());
        ++files;
      }
    }
  }
  // The list can stay because rules from files found on the way up carry their directory as a
  // prefix, so they do not match paths elsewhere.
  if (plainFiles == 0 && hasRules_) {
    if (trace) DebugOut::Printf("Ignore not rebuilt - no new files found: %s\n", directory.Text());
    return;
  }
  const bool rebuilt = hasRules_;
  rules_.swap(list);
  confirmed_.clear();
  confirmed_.insert(directory.ToString());
  ComputeShared();
  hasRules_ = true;
  deepestDirectory_.Set(deepest);
  if (trace) {
    DebugOut::Printf("Ignore %sbuilt - %d new files, %d lines: %s\n", rebuilt ? "re" : "", files,
                     static_cast<int>(rules_.size()), directory.Text());
  }
  if (DebugOn(kDebugMap, 4)) {
    DebugOut::Printf("\n\tIgnore list:\n\n");
    for (const IgnorePattern* p : rules_) {
      DebugOut::Printf("\t%s%s\n", p->negated ? "!" : "", p->pattern.Text().Text());
    }
    DebugOut::Printf("\n");
  }
}

// --- Deciding

bool IgnoreRules::Match(const StrPtr& path, bool isDirectory, StrBuf* outLine) {
  StrBuf& p = matchPath_;
  p.Set(path);
  platform::SlashToLocal(p.Text(), p.Length());
  // The closing separator lets a rule such as "/ws/build/..." apply to the directory itself.
  if (isDirectory && (p.Empty() || p[p.Length() - 1] != '/')) p.AppendChar('/');
  std::unique_ptr<MapEntryTable> directoryMap;
  if (isDirectory) {
    directoryMap = std::make_unique<MapEntryTable>();
    // The map covers everything below the directory, so an overlap with a negated rule means that
    // something inside may have to be kept.
    StrBuf below(p);
    below.Append("...");
    directoryMap->Insert(below, StrPtr(), kMapInclude);
  }
  if (fileMarkerOf_.size() != rules_.size()) IndexRules();
  // Every rule in order under a folding case mode, whose comparisons the index does not make.
  const int at = MapCaseMode() == 0 ? DecideByIndex(p, isDirectory, directoryMap.get())
                                    : DecideByScan(p, isDirectory, directoryMap.get());
  const IgnorePattern* decided = at >= 0 ? rules_[static_cast<size_t>(at)] : nullptr;
  StrPtr fileMarker, lineMarker;
  bool haveFile = false, haveLine = false;
  if (decided) {
    if (const int32_t m = fileMarkerOf_[static_cast<size_t>(at)]; m >= 0) {
      const StrBuf& text = rules_[static_cast<size_t>(m)]->pattern.Text();
      // Points into the marker's own text just past its prefix, without a copy, so it is valid
      // only while the rule list's patterns exist.
      fileMarker = StrPtr(text.Text() + kFileMarker.size(),
                          text.Length() - static_cast<uint32_t>(kFileMarker.size()));
      haveFile = true;
    }
    if (const int32_t m = lineMarkerOf_[static_cast<size_t>(at)]; m >= 0) {
      const StrBuf& text = rules_[static_cast<size_t>(m)]->pattern.Text();
      lineMarker = StrPtr(text.Text() + kLineMarker.size(),
                          text.Length() - static_cast<uint32_t>(kLineMarker.size()));
      haveLine = true;
    }
  }
  const bool trace = DebugOn(kDebugMap, 3);
  if (!decided) {
    if (trace) {
      DebugOut::Printf("\n\t%s[%s]\n\tmatch[+NONE]KEEP\n\tignore[NONE]\n\n",
                       isDirectory ? "dir" : "file", StrBuf(path).Text());
    }
    return false;
  }
  if (outLine && haveFile && haveLine) {
    // Gives file, line number and the line as written, for example "/ws/.ig:3:*.o". The number and
    // its colon are already part of the line marker.
    outLine->Set(fileMarker);
    outLine->AppendChar(':');
    outLine->Append(lineMarker);
  }
  const bool ignored = !decided->negated;
  if (trace) {
    DebugOut::Printf("\n\t%s[%s]\n\tmatch[%s%s]%s\n\tignore[%s]\n\n", isDirectory ? "dir" : "file",
                     StrBuf(path).Text(), decided->negated ? "+" : "-",
                     decided->pattern.Text().Text(), ignored ? "REJECT" : "KEEP",
                     haveFile ? StrBuf(fileMarker).Text() : "");
  }
  return ignored;
}

bool IgnoreRules::RejectFile(const StrPtr& path, const StrPtr& ignoreFiles,
                             const StrPtr* configName, StrBuf* outLine) {
  Build(path, ignoreFiles, configName);
  return Match(path, false, outLine);
}

// Differs from RejectFile only in the directory flag, which makes Match add the closing separator
// and let negated rules keep a directory for the sake of its contents.
bool IgnoreRules::RejectDir(const StrPtr& path, const StrPtr& ignoreFiles, const StrPtr* configName,
                            StrBuf* outLine) {
  Build(path, ignoreFiles, configName);
  return Match(path, true, outLine);
}
