// Compiling, matching, expanding and ordering view-map patterns.
#include "files/map/mappattern.h"

#include <cstring>
#include <vector>

namespace {

inline unsigned char FoldByte(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

inline bool EqualIn(int mode, char a, char b) {
  if (a == b) return true;
  return mode == 1 &&
         FoldByte(static_cast<unsigned char>(a)) == FoldByte(static_cast<unsigned char>(b));
}

inline int OrderIn(int mode, char a, char b) {
  unsigned char ca = static_cast<unsigned char>(a), cb = static_cast<unsigned char>(b);
  if (mode == 0) return static_cast<int>(ca) - static_cast<int>(cb);
  return static_cast<int>(FoldByte(ca)) - static_cast<int>(FoldByte(cb));
}

// The steps matching and covering took on this thread, for tests that bound the work.
thread_local uint64_t matchWork = 0;

// The decision table for subjects where the plain search has run long: for each wildcard k,
// after[k][o] says whether the tokens after it match the subject from offset o on, and from[k][o]
// whether the wildcard itself, starting at o, can end somewhere that after[k] holds. Filled from
// the last wildcard back, each cell once, then read forward taking each wildcard's longest end
// that still leads to a match: the first match the plain search finds, in time and space
// proportional to wildcards times subject length (plus the fixed runs' compares).
template <class Subject>
bool Decide(const MapToken* tokens, int t, uint32_t o, const Subject& subject,
            MapCaptures* captures) {
  const uint32_t length = subject.Length();
  const size_t width = static_cast<size_t>(length) + 1;
  std::vector<int> wild;  // token index of each wildcard from t on
  int endIndex = t;
  for (; tokens[endIndex].kind != kMapEnd; ++endIndex) {
    if (tokens[endIndex].IsWild()) wild.push_back(endIndex);
  }
  const int m = static_cast<int>(wild.size());
  // Whether the fixed run [from, to) lies at offset at, and where it then ends.
  auto run = [&](int first, int last, uint32_t at, uint32_t* past) {
    for (int i = first; i < last; ++i, ++at) {
      ++matchWork;
      if (!subject.FixedEqual(tokens[i], at)) return false;
    }
    *past = at;
    return true;
  };
  std::vector<uint8_t> after(static_cast<size_t>(m) * width, 0);
  std::vector<uint8_t> from(static_cast<size_t>(m) * width + 1, 0);
  for (int k = m - 1; k >= 0; --k) {
    const int runEnd = k + 1 < m ? wild[k + 1] : endIndex;
    uint8_t* a = &after[static_cast<size_t>(k) * width];
    uint8_t* f = &from[static_cast<size_t>(k) * width];
    const uint8_t* nextFrom = k + 1 < m ? &from[static_cast<size_t>(k + 1) * width] : nullptr;
    for (uint32_t x = 0; x <= length; ++x) {
      uint32_t e = 0;
      if (run(wild[k] + 1, runEnd, x, &e)) a[x] = nextFrom ? nextFrom[e] : e == length;
    }
    f[length] = a[length];
    for (uint32_t x = length; x-- > 0;) {
      ++matchWork;
      f[x] = a[x] || (subject.Consumable(tokens[wild[k]], x) && f[x + 1]);
    }
  }
  if (!run(t, m > 0 ? wild[0] : endIndex, o, &o)) return false;
  if (m == 0) return o == length;
  if (!from[o]) return false;
  for (int k = 0; k < m; ++k) {
    const MapToken& tok = tokens[wild[k]];
    const uint8_t* a = &after[static_cast<size_t>(k) * width];
    uint32_t e = subject.WildEnd(tok, o);
    while (!a[e]) {  // from[k][o] holds, so some end in [o, WildEnd] has after[k]
      ++matchWork;
      --e;
    }
    if (captures) {
      captures->slot[tok.slot].start = static_cast<int32_t>(o);
      captures->slot[tok.slot].end = static_cast<int32_t>(e);
    }
    run(wild[k] + 1, k + 1 < m ? wild[k + 1] : endIndex, e, &o);
  }
  return true;
}

// The greedy backtracking walk shared by Match (the subject is a path) and Covers (the subject is
// another pattern's tokens). Each wildcard first takes as much as it may, then gives back one
// position at a time. Nearly every subject matches or fails within a few steps per byte; one that
// takes more is handed to Decide, whose work is polynomial where this walk's can be exponential
// (or cubic with remembered failures), and whose answer and captures are the same.
template <class Subject>
bool Backtrack(const MapToken* tokens, int t, uint32_t o, const Subject& subject,
               MapCaptures* captures) {
  struct Choice {
    int next;
    int slot;
    uint32_t start;
    uint32_t end;
  };
  Choice stack[kMapCaptureSlots];
  int depth = 0;
  const uint32_t length = subject.Length();
  const int t0 = t;
  const uint32_t o0 = o;
  uint64_t steps = 0;
  const uint64_t budget = 256 + 16 * static_cast<uint64_t>(length);

  for (;;) {
    const MapToken* tok = &tokens[t];
    bool failed = false;
    if (tok->kind == kMapEnd) {
      if (o == length) return true;
      failed = true;
    } else if (tok->IsFixed()) {
      while (tok->IsFixed()) {
        if (!subject.FixedEqual(*tok, o)) {
          failed = true;
          break;
        }
        ++tok;
        ++t;
        ++o;
      }
      if (!failed) continue;
    } else {
      const uint32_t end = subject.WildEnd(*tok, o);
      stack[depth++] = Choice{t + 1, tok->slot, o, end};
      if (captures) {
        captures->slot[tok->slot].start = static_cast<int32_t>(o);
        captures->slot[tok->slot].end = static_cast<int32_t>(end);
      }
      t = t + 1;
      o = end;
      continue;
    }
    // Backtrack: the newest choice gives back one position.
    for (;;) {
      if (depth == 0) return false;
      ++matchWork;
      if (++steps > budget) return Decide(tokens, t0, o0, subject, captures);
      Choice& c = stack[depth - 1];
      if (c.end == c.start) {
        --depth;
        continue;
      }
      --c.end;
      if (captures) {
        captures->slot[c.slot].start = static_cast<int32_t>(c.start);
        captures->slot[c.slot].end = static_cast<int32_t>(c.end);
      }
      t = c.next;
      o = c.end;
      break;
    }
  }
}

struct PathSubject {
  const char* p;
  uint32_t length;
  int mode;
  uint32_t Length() const { return length; }
  bool FixedEqual(const MapToken& tok, uint32_t o) const {
    return o < length && EqualIn(mode, p[o], tok.ch);
  }
  uint32_t WildEnd(const MapToken& tok, uint32_t o) const {
    if (tok.kind == kMapEllipsis) return length;
    const void* slash = std::memchr(p + o, '/', length - o);
    return slash ? static_cast<uint32_t>(static_cast<const char*>(slash) - p) : length;
  }
  bool Consumable(const MapToken& tok, uint32_t o) const {
    return o < length && (tok.kind == kMapEllipsis || p[o] != '/');
  }
};

struct TokenSubject {
  const MapToken* tokens;
  uint32_t length;  // index of the end token
  uint32_t Length() const { return length; }
  bool FixedEqual(const MapToken& tok, uint32_t o) const {
    return o < length && tokens[o].kind == tok.kind && tokens[o].ch == tok.ch;
  }
  uint32_t WildEnd(const MapToken& tok, uint32_t o) const {
    if (tok.kind == kMapEllipsis) return length;
    while (o < length && tokens[o].kind != kMapSeparator && tokens[o].kind != kMapEllipsis) ++o;
    return o;
  }
  bool Consumable(const MapToken& tok, uint32_t o) const {
    return o < length && (tok.kind == kMapEllipsis ||
                          (tokens[o].kind != kMapSeparator && tokens[o].kind != kMapEllipsis));
  }
};

// Where the needle first occurs in the haystack, or null. Needles and paths are short, so a scan
// for the first byte beats the set-up of a general search.
const char* Find(const char* hay, size_t hayLength, const char* needle, size_t needleLength) {
  if (needleLength > hayLength) return nullptr;
  const char* last = hay + (hayLength - needleLength);
  for (const char* at = hay; at <= last;) {
    at = static_cast<const char*>(std::memchr(at, needle[0], static_cast<size_t>(last - at) + 1));
    if (!at) return nullptr;
    if (std::memcmp(at + 1, needle + 1, needleLength - 1) == 0) return at;
    ++at;
  }
  return nullptr;
}

}  // namespace

namespace {
// The calling thread's own case mode for map comparisons; -1 follows the process-wide one.
thread_local int threadMapCaseMode = -1;
}  // namespace

uint64_t MapMatchWork() { return matchWork; }

int MapCaseMode() { return threadMapCaseMode >= 0 ? threadMapCaseMode : GetCaseMode(); }

ScopedMapCaseMode::ScopedMapCaseMode(int mode) : saved_(threadMapCaseMode) {
  threadMapCaseMode = mode;
}
ScopedMapCaseMode::~ScopedMapCaseMode() { threadMapCaseMode = saved_; }

bool MapCharsEqual(char a, char b) { return EqualIn(MapCaseMode(), a, b); }
int MapCharsOrder(char a, char b) { return OrderIn(MapCaseMode(), a, b); }

// --- Compile

void MapPattern::Compile(const StrPtr& source) {
  StrBuf copy(source);  // source may be a view of this pattern's own text
  text_ = copy;
  const uint32_t n = text_.Length();
  const char* s = text_.Text();
  tokens_.reset(new MapToken[n + 1]);
  int count = 0, stars = 0, ellipses = 0, positionals = 0, wild = 0, separators = 0;
  innerRunOffset_ = innerRunLength_ = 0;
  innerRuns_ = 0;
  uint32_t runStart = 0, runLength = 0;
  bool afterWild = false;
  auto closeRun = [&]() {
    if (afterWild && runLength > 0) ++innerRuns_;
    if (afterWild && runLength > innerRunLength_) {
      innerRunOffset_ = runStart;
      innerRunLength_ = runLength;
    }
    runLength = 0;
    afterWild = true;
  };
  for (uint32_t i = 0; i < n;) {
    const uint32_t at = i;
    MapToken& tok = tokens_[count++];
    tok.ch = s[i];
    if (s[i] == '/') {
      tok.kind = kMapSeparator;
      ++separators;
      ++i;
    } else if (s[i] == '%' && i + 2 < n && s[i + 1] == '%' && s[i + 2] >= '0' && s[i + 2] <= '9') {
      tok.kind = kMapPositional;
      tok.slot = static_cast<uint8_t>(s[i + 2] - '0');
      tok.ordinal = static_cast<uint8_t>(wild < 255 ? wild : 255);
      ++wild;
      ++positionals;
      i += 3;
    } else if (s[i] == '*') {
      tok.kind = kMapStar;
      tok.slot = static_cast<uint8_t>(10 + (stars < kMapMaxStars ? stars : 0));
      tok.ordinal = static_cast<uint8_t>(wild < 255 ? wild : 255);
      ++wild;
      ++stars;
      ++i;
    } else if (s[i] == '.' && i + 2 < n && s[i + 1] == '.' && s[i + 2] == '.') {
      tok.kind = kMapEllipsis;
      tok.slot = static_cast<uint8_t>(20 + (ellipses < kMapMaxEllipses ? ellipses : 0));
      tok.ordinal = static_cast<uint8_t>(wild < 255 ? wild : 255);
      ++wild;
      ++ellipses;
      i += 3;
    } else {
      tok.kind = kMapLiteral;
      ++i;
    }
    if (tok.IsWild()) {
      closeRun();
    } else {
      if (runLength == 0) runStart = at;
      ++runLength;
    }
  }
  tokens_[count] = MapToken{};
  end_ = count;
  suffixStart_ = end_;
  while (suffixStart_ > 0 && tokens_[suffixStart_ - 1].IsFixed()) --suffixStart_;
  fixedLength_ = 0;
  while (tokens_[fixedLength_].IsFixed()) ++fixedLength_;
  hasWildcards_ = tokens_[fixedLength_].kind != kMapEnd ? 1 : 0;
  separators_ = separators;
  ellipses_ = ellipses;
  usable_ = stars <= kMapMaxStars && ellipses <= kMapMaxEllipses && positionals <= 10;
}

// --- Matching

bool MapPattern::Match(const StrPtr& path, MapCaptures* captures) const {
  if (!usable_ || !tokens_) return false;
  const int mode = MapCaseMode();
  const uint32_t length = path.Length();
  const char* p = path.Text();
  if (length < static_cast<uint32_t>(fixedLength_)) return false;
  if (hasWildcards_) {
    int t = end_ - 1;
    uint32_t o = length;
    while (t >= suffixStart_ && o > 0) {
      if (OrderIn(mode, p[o - 1], tokens_[t].ch) != 0) return false;
      --t;
      --o;
    }
  }
  if (innerRunLength_ > 0 && mode != 1) {
    const uint32_t from = static_cast<uint32_t>(fixedLength_);
    const uint32_t suffix = static_cast<uint32_t>(end_ - suffixStart_);
    if (length < from + suffix + innerRunLength_ ||
        !Find(p + from, length - suffix - from, text_.Text() + innerRunOffset_, innerRunLength_) ||
        (innerRuns_ > 1 && !InnerRunsInOrder(p, from, length - suffix))) {
      return false;
    }
  }
  const uint32_t start = mode == 2 ? 0 : static_cast<uint32_t>(fixedLength_);
  PathSubject subject{p, length, mode};
  return Backtrack(tokens_.get(), static_cast<int>(start), start, subject, captures);
}

bool MapPattern::InnerRunsInOrder(const char* p, uint32_t from, uint32_t to) const {
  const char* s = text_.Text();
  uint32_t at = static_cast<uint32_t>(fixedLength_);  // the text offset of token t
  for (int t = fixedLength_; t < suffixStart_;) {
    if (!tokens_[t].IsFixed()) {
      at += tokens_[t].kind == kMapStar ? 1 : 3;
      ++t;
      continue;
    }
    const uint32_t run = at;
    while (tokens_[t].IsFixed()) {
      ++t;
      ++at;
    }
    const char* found = Find(p + from, to - from, s + run, at - run);
    if (!found) return false;
    from = static_cast<uint32_t>(found - p) + (at - run);
  }
  return true;
}

bool MapPattern::MatchPath(const StrPtr& path, MapCaptures* captures) const {
  uint32_t position = 0;
  return PrefixCompare(path, &position) == 0 && Match(path, captures);
}

bool MapPattern::Covers(const MapPattern& other) const {
  if (!usable_ || !other.usable_ || !tokens_ || !other.tokens_) return false;
  // The duplicate test of a join meets the same joined text again and again, and the greedy walk
  // of a pattern with several ellipses over its own tokens gives back many positions before it
  // lands; a pattern always covers itself.
  if (text_ == other.text_) return true;
  // A fixed token covers only the same fixed token, so the trailing fixed run must close the other
  // pattern as it is.
  if (hasWildcards_) {
    const int suffix = end_ - suffixStart_;
    if (suffix > other.end_) return false;
    for (int i = 1; i <= suffix; ++i) {
      const MapToken& a = tokens_[end_ - i];
      const MapToken& b = other.tokens_[other.end_ - i];
      if (a.kind != b.kind || a.ch != b.ch) return false;
    }
  }
  TokenSubject subject{other.tokens_.get(), static_cast<uint32_t>(other.end_)};
  return Backtrack(tokens_.get(), 0, 0, subject, nullptr);
}

void MapPattern::Expand(const StrPtr& source, const MapCaptures& captures, StrBuf* out) const {
  out->Clear();
  // A fixed token is one byte of the text, a star one and the other wildcards three, so each run
  // of fixed tokens is copied from the text in one piece.
  uint32_t at = 0;
  for (int t = 0; t < end_;) {
    const MapToken& tok = tokens_[t];
    if (tok.IsFixed()) {
      const uint32_t from = at;
      while (t < end_ && tokens_[t].IsFixed()) {
        ++t;
        ++at;
      }
      out->AppendBytes(text_.Text() + from, at - from);
      continue;
    }
    const MapCapture& c = captures.slot[tok.slot];
    if (c.start >= 0 && c.start <= c.end && static_cast<uint32_t>(c.end) <= source.Length()) {
      out->AppendBytes(source.Text() + c.start, static_cast<uint32_t>(c.end - c.start));
    }
    at += tok.kind == kMapStar ? 1 : 3;
    ++t;
  }
  out->PutTerminator();
}

// --- Orderings

int MapPattern::PrefixCompare(const StrPtr& path, uint32_t* position) const {
  const int mode = MapCaseMode();
  uint32_t i = *position;
  const uint32_t length = path.Length();
  const char* p = path.Text();
  // The fixed prefix is the text's first bytes; in exact mode one block compare settles the usual
  // case of a whole match.
  if (mode == 0 && i < static_cast<uint32_t>(fixedLength_) &&
      length >= static_cast<uint32_t>(fixedLength_) &&
      std::memcmp(p + i, text_.Text() + i, fixedLength_ - i) == 0) {
    *position = static_cast<uint32_t>(fixedLength_);
    return 0;
  }
  for (; i < static_cast<uint32_t>(fixedLength_); ++i) {
    if (i >= length) {
      *position = i;
      return -1;
    }
    const int d = OrderIn(mode, p[i], tokens_[i].ch);
    if (d != 0) {
      *position = i;
      return d;
    }
  }
  *position = i;
  return 0;
}

int MapPattern::CommonPrefix(const MapPattern& other) const {
  const int mode = MapCaseMode();
  int i = 0;
  // Only the other's fixed tokens count: a literal "." or "*" must not pass for a wildcard.
  while (i < fixedLength_ && i < other.end_ && other.tokens_[i].IsFixed() &&
         OrderIn(mode, tokens_[i].ch, other.tokens_[i].ch) == 0) {
    ++i;
  }
  return i;
}

int MapPattern::PrefixCompatible(const MapPattern& other) const {
  const int mode = MapCaseMode();
  const int n = fixedLength_ < other.fixedLength_ ? fixedLength_ : other.fixedLength_;
  for (int i = 0; i < n; ++i) {
    const int d = OrderIn(mode, tokens_[i].ch, other.tokens_[i].ch);
    if (d != 0) return d;
  }
  return 0;
}

bool MapPattern::SuffixConflict(const MapPattern& other) const {
  const int mode = MapCaseMode();
  int i = end_ - 1, j = other.end_ - 1;
  while (i >= suffixStart_ && j >= other.suffixStart_) {
    if (OrderIn(mode, tokens_[i].ch, other.tokens_[j].ch) != 0) return true;
    --i;
    --j;
  }
  return false;
}

namespace {

enum CompareAction { kLess, kSame, kMore, kChars, kGoOn, kNumbers };

// Indexed [this kind][other kind] in the order end, literal, separator, positional, star, ellipsis.
constexpr CompareAction kPrefixOrder[6][6] = {
    {kSame, kLess, kLess, kSame, kSame, kSame},  {kMore, kChars, kChars, kMore, kMore, kMore},
    {kMore, kChars, kGoOn, kMore, kMore, kMore}, {kSame, kLess, kLess, kSame, kSame, kSame},
    {kSame, kLess, kLess, kSame, kSame, kSame},  {kSame, kLess, kLess, kSame, kSame, kSame},
};
constexpr CompareAction kWholeOrder[6][6] = {
    {kSame, kLess, kLess, kLess, kLess, kLess},
    {kMore, kChars, kChars, kMore, kMore, kMore},
    {kMore, kChars, kGoOn, kMore, kMore, kMore},
    {kMore, kLess, kLess, kNumbers, kNumbers, kMore},
    {kMore, kLess, kLess, kNumbers, kNumbers, kMore},
    {kMore, kLess, kLess, kLess, kLess, kGoOn},
};

}  // namespace

int MapPattern::Compare(const MapPattern& other, bool whole) const {
  const int mode = MapCaseMode();
  const int n = fixedLength_ < other.fixedLength_ ? fixedLength_ : other.fixedLength_;
  for (int i = 0; i < n; ++i) {
    const int d = OrderIn(mode, tokens_[i].ch, other.tokens_[i].ch);
    if (d != 0) return d;
  }
  const auto& table = whole ? kWholeOrder : kPrefixOrder;
  int numberedThis = 0, numberedOther = 0;
  for (int i = n;; ++i) {
    const MapToken& a = tokens_[i];
    const MapToken& b = other.tokens_[i];
    if (a.kind == kMapPositional || a.kind == kMapStar) ++numberedThis;
    if (b.kind == kMapPositional || b.kind == kMapStar) ++numberedOther;
    switch (table[a.kind][b.kind]) {
      case kLess:
        return -1;
      case kSame:
        return 0;
      case kMore:
        return 1;
      case kChars: {
        const int d = OrderIn(mode, a.ch, b.ch);
        if (d != 0) return d;
        break;
      }
      case kGoOn:
        break;
      case kNumbers: {
        const int na = a.kind == kMapPositional ? a.slot : numberedThis;
        const int nb = b.kind == kMapPositional ? b.slot : numberedOther;
        if (na != nb) return na - nb;
        break;
      }
    }
    // Both ends together always decide above, so i never passes either end token.
  }
}
