// The regular-expression compiler and its backtracking matcher, and the plain substring matcher.
// The program is a chain of nodes, each an opcode, a two-byte link to the next node and an operand;
// the matcher walks the links and keeps its pending choices on a heap stack, so a long subject
// cannot exhaust the machine stack. Compiler and matcher stay in one file because both read the
// node layout through the same private helpers; split, that layout would have to become public.
#include "support/regexp.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "support/error.h"
#include "support/messages/msgsupport.h"

// The compiled program: the match positions and hints, then the program bytes.
struct RegexCompiled {
  const char* startp[RegexProgram::kSlots];
  const char* endp[RegexProgram::kSlots];
  char regstart;
  char reganch;
  const uint8_t* regmust;
  int regmlen;

  uint8_t* Code() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(RegexCompiled) == 184, "header of the compiled program");

namespace {

// Opcodes.
constexpr uint8_t kEnd = 0;
constexpr uint8_t kBol = 1;
constexpr uint8_t kEol = 2;
constexpr uint8_t kAny = 3;
constexpr uint8_t kAnyOf = 4;
constexpr uint8_t kAnyBut = 5;
constexpr uint8_t kBranch = 6;
constexpr uint8_t kBack = 7;
constexpr uint8_t kExactly = 8;
constexpr uint8_t kNothing = 9;
constexpr uint8_t kStar = 10;
constexpr uint8_t kPlus = 11;
constexpr uint8_t kWordA = 12;
constexpr uint8_t kWordZ = 13;
constexpr uint8_t kOpen = 20;   // 21-29: open group n
constexpr uint8_t kClose = 30;  // 31-39: close group n

// What the parser knows of a piece.
constexpr int kHasWidth = 1;  // never matches the empty string
constexpr int kSimple = 2;    // one byte wide: star and plus can run it with a counting loop
constexpr int kSpStart = 4;   // starts with a repetition

// The first pass returns this for every node: nothing is linked while only counting.
constexpr int kDummy = 0;

// A dense table of failed pairs is used up to this many bits (16 MiB); beyond, a hash set.
constexpr uint64_t kDenseMemoBits = uint64_t{1} << 27;

bool IsMult(char c) { return c == '*' || c == '+' || c == '?'; }

bool EndsLiteral(char c) {
  switch (c) {
    case '\0':
    case '\n':
    case '$':
    case '(':
    case ')':
    case '.':
    case '[':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool IsWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool HasOperandString(uint8_t op) { return op == kExactly || op == kAnyOf || op == kAnyBut; }

// The node a node links to, or -1 for none: its two link bytes are an offset, backwards for a back
// node. The matcher's hot loop reads links through this rather than Next, whose checks for a
// program still being counted can never fire there.
int LinkOf(const uint8_t* code, int p) {
  const int offset = (code[p + 1] << 8) | code[p + 2];
  if (offset == 0) return -1;
  return code[p] == kBack ? p - offset : p + offset;
}

// Whether the byte (never NUL here) is in the NUL-terminated set. The library's search, not a loop:
// a set such as [a-z0-9_] is dozens of bytes, tested for every byte a class matches.
bool InSet(const uint8_t* set, char c) {
  return std::strchr(reinterpret_cast<const char*>(set), static_cast<unsigned char>(c)) != nullptr;
}

}  // namespace

RegexProgram::RegexProgram() = default;

RegexProgram::~RegexProgram() { ::operator delete(compiled_); }

void RegexProgram::Fail(const char* text) {
  if (failed_) return;
  failed_ = true;
  if (error_) error_->Set(MsgSupport::RegexError).AddTextArg(text);
}

// --- Compiler
// It runs twice over the pattern: first only counting the bytes the program needs (code_
// null), then writing them. Every emitter checks the room it writes into, so the two passes cannot
// disagree into a buffer overrun.

int RegexProgram::Node(uint8_t op) {
  if (!code_) {
    size_ += 3;
    return kDummy;
  }
  if (emit_ + 3 > size_) {
    Fail("internal urp");
    return kDummy;
  }
  int at = emit_;
  code_[emit_++] = op;
  code_[emit_++] = 0;
  code_[emit_++] = 0;
  return at;
}

void RegexProgram::EmitByte(uint8_t b) {
  if (!code_) {
    ++size_;
    return;
  }
  if (emit_ + 1 > size_) {
    Fail("internal urp");
    return;
  }
  code_[emit_++] = b;
}

// Puts a node in front of the operand (the last thing emitted), moving the operand up.
void RegexProgram::Insert(uint8_t op, int operand) {
  if (!code_) {
    size_ += 3;
    return;
  }
  if (emit_ + 3 > size_ || operand < 1 || operand > emit_) {
    Fail("internal urp");
    return;
  }
  std::memmove(code_ + operand + 3, code_ + operand, static_cast<size_t>(emit_ - operand));
  emit_ += 3;
  code_[operand] = op;
  code_[operand + 1] = 0;
  code_[operand + 2] = 0;
}

int RegexProgram::Next(int p) const {
  if (!code_ || p == kDummy) return -1;
  return LinkOf(code_, p);
}

// Links the last node of the chain starting at p to val.
void RegexProgram::Tail(int p, int val) {
  if (!code_ || p == kDummy || failed_) return;
  int scan = p;
  for (int t = Next(scan); t >= 0; t = Next(scan)) scan = t;
  int offset = code_[scan] == kBack ? scan - val : val - scan;
  code_[scan + 1] = static_cast<uint8_t>((offset >> 8) & 0xFF);
  code_[scan + 2] = static_cast<uint8_t>(offset & 0xFF);
}

// Tail on the operand of a branch; nothing for any other node.
void RegexProgram::OpTail(int p, int val) {
  if (!code_ || p == kDummy || failed_ || code_[p] != kBranch) return;
  Tail(p + 3, val);
}

// The top level (paren false) or the inside of a group: alternatives, each a chain of branch nodes,
// all ending in the group's close node or the end node.
int RegexProgram::Reg(bool paren, int* flagp) {
  *flagp = kHasWidth;
  int ret = -1;
  int parno = 0;
  if (paren) {
    if (groups_ >= kSlots) {
      Fail("too many ()");
      return -1;
    }
    parno = groups_++;
    ret = Node(static_cast<uint8_t>(kOpen + parno));
  }

  int flags;
  int br = Branch(&flags);
  if (br < 0) return -1;
  if (ret >= 0)
    Tail(ret, br);
  else
    ret = br;
  // The newest branch ends the chain (a branch's own link stays unset until the next one comes),
  // so linking from it rather than from ret keeps a pattern of many alternatives from walking the
  // whole chain once per alternative.
  int last = br;
  if (!(flags & kHasWidth)) *flagp &= ~kHasWidth;
  *flagp |= flags & kSpStart;
  while (*parse_ == '|' || *parse_ == '\n') {
    ++parse_;
    br = Branch(&flags);
    if (br < 0) return -1;
    Tail(last, br);
    last = br;
    if (!(flags & kHasWidth)) *flagp &= ~kHasWidth;
    *flagp |= flags & kSpStart;
  }

  int ender = Node(paren ? static_cast<uint8_t>(kClose + parno) : kEnd);
  Tail(last, ender);
  for (int b = ret; b >= 0; b = Next(b)) OpTail(b, ender);

  if (paren) {
    if (*parse_ != ')') {
      Fail("unmatched ()");
      return -1;
    }
    ++parse_;
  } else if (*parse_ != '\0') {
    Fail(*parse_ == ')' ? "unmatched ()" : "junk on end");
    return -1;
  }
  return failed_ ? -1 : ret;
}

// One alternative: a branch node and the chain of its pieces.
int RegexProgram::Branch(int* flagp) {
  *flagp = 0;
  int ret = Node(kBranch);
  int chain = -1;
  while (*parse_ != '\0' && *parse_ != '|' && *parse_ != '\n' && *parse_ != ')') {
    int flags;
    int latest = Piece(&flags);
    if (latest < 0) return -1;
    *flagp |= flags & kHasWidth;
    if (chain < 0)
      *flagp |= flags & kSpStart;
    else
      Tail(chain, latest);
    chain = latest;
  }
  if (chain < 0) Node(kNothing);
  return failed_ ? -1 : ret;
}

// An atom and the repetition after it, if any.
int RegexProgram::Piece(int* flagp) {
  int flags;
  int ret = Atom(&flags);
  if (ret < 0) return -1;

  char op = *parse_;
  if (!IsMult(op)) {
    *flagp = flags;
    return ret;
  }
  // A loop over something that can match nothing would never advance.
  if (!(flags & kHasWidth) && op != '?') {
    Fail("*+ operand could be empty");
    return -1;
  }
  // Every repetition counts as starting with one, so a pattern that begins so gets a must-string.
  *flagp = op != '+' ? kSpStart : kHasWidth | kSpStart;

  if (op == '*' && (flags & kSimple)) {
    Insert(kStar, ret);
  } else if (op == '*') {
    // A branch holding x and a back link to that branch, then an empty branch.
    Insert(kBranch, ret);
    OpTail(ret, Node(kBack));
    OpTail(ret, ret);
    Tail(ret, Node(kBranch));
    Tail(ret, Node(kNothing));
  } else if (op == '+' && (flags & kSimple)) {
    Insert(kPlus, ret);
  } else if (op == '+') {
    // x, then a branch holding a back link to x, then an empty branch.
    int next = Node(kBranch);
    Tail(ret, next);
    Tail(Node(kBack), ret);
    Tail(next, Node(kBranch));
    Tail(ret, Node(kNothing));
  } else {
    // A branch holding x, then an empty branch.
    Insert(kBranch, ret);
    Tail(ret, Node(kBranch));
    int next = Node(kNothing);
    Tail(ret, next);
    OpTail(ret, next);
  }
  ++parse_;
  if (IsMult(*parse_)) {
    Fail("nested *?+");
    return -1;
  }
  return failed_ ? -1 : ret;
}

int RegexProgram::Atom(int* flagp) {
  *flagp = 0;
  char c = *parse_++;
  switch (c) {
    case '^':
      return Node(kBol);
    case '$':
      return Node(kEol);
    case '.':
      *flagp = kHasWidth | kSimple;
      return Node(kAny);
    case '[': {
      int ret;
      if (*parse_ == '^') {
        ret = Node(kAnyBut);
        ++parse_;
      } else {
        ret = Node(kAnyOf);
      }
      if (*parse_ == ']' || *parse_ == '-') EmitByte(static_cast<uint8_t>(*parse_++));
      while (*parse_ != '\0' && *parse_ != ']') {
        if (*parse_ != '-') {
          EmitByte(static_cast<uint8_t>(*parse_++));
          continue;
        }
        ++parse_;
        if (*parse_ == ']' || *parse_ == '\0') {
          EmitByte('-');
          continue;
        }
        // The member before the "-" is already in the set; add the rest of the range.
        int from = static_cast<uint8_t>(parse_[-2]) + 1;
        int to = static_cast<uint8_t>(parse_[0]);
        if (from > to + 1) {
          Fail("invalid [] range");
          return -1;
        }
        for (; from <= to; ++from) EmitByte(static_cast<uint8_t>(from));
        ++parse_;
      }
      EmitByte(0);
      if (*parse_ != ']') {
        Fail("unmatched []");
        return -1;
      }
      ++parse_;
      *flagp = kHasWidth | kSimple;
      return failed_ ? -1 : ret;
    }
    case '(': {
      int flags;
      int ret = Reg(true, &flags);
      if (ret < 0) return -1;
      *flagp |= flags & (kHasWidth | kSpStart);
      return ret;
    }
    case '\0':
    case '|':
    case '\n':
    case ')':
      // The callers stop before these.
      Fail("internal urp");
      return -1;
    case '?':
    case '+':
    case '*':
      Fail("?+* follows nothing");
      return -1;
    case '\\':
      if (*parse_ == '\0') {
        Fail("trailing \\");
        return -1;
      }
      if (*parse_ == '<') {
        ++parse_;
        return Node(kWordA);
      }
      if (*parse_ == '>') {
        ++parse_;
        return Node(kWordZ);
      }
      --parse_;
      return Literal(flagp);
    default:
      --parse_;
      return Literal(flagp);
  }
}

// A run of ordinary and escaped bytes. When a repetition follows, its last byte is left to be the
// repeated atom on its own, so "ab*" repeats only the b.
int RegexProgram::Literal(int* flagp) {
  int ret = Node(kExactly);
  int count = 0;
  for (;;) {
    const char* p = parse_;
    if (EndsLiteral(*p) || IsMult(*p)) break;
    char byte = *p;
    int advance = 1;
    if (*p == '\\') {
      if (p[1] == '<' || p[1] == '>') break;
      if (p[1] == '\0') {
        Fail("trailing \\");
        return -1;
      }
      byte = p[1];
      advance = 2;
    }
    if (count > 0 && IsMult(p[advance])) break;
    EmitByte(static_cast<uint8_t>(byte));
    ++count;
    parse_ += advance;
  }
  if (count == 0) {
    Fail("internal urp");
    return -1;
  }
  EmitByte(0);
  *flagp = kHasWidth | (count == 1 ? kSimple : 0);
  return failed_ ? -1 : ret;
}

void RegexProgram::Compile(const char* pattern, Error* e) {
  ::operator delete(compiled_);
  compiled_ = nullptr;
  memoSlot_.clear();
  error_ = e;
  failed_ = false;
  if (!pattern) {
    Fail("NULL argument");
    return;
  }

  // First pass: only the size, counting the check byte.
  code_ = nullptr;
  parse_ = pattern;
  groups_ = 1;
  size_ = 1;
  int flags;
  if (Reg(false, &flags) < 0) return;
  if (size_ >= kMaxProgram) {
    Fail("regexp too big");
    return;
  }

  void* block = ::operator new(sizeof(RegexCompiled) + static_cast<size_t>(size_), std::nothrow);
  if (!block) {
    Fail("out of space");
    return;
  }
  auto* prog = new (block) RegexCompiled();

  // Second pass: the program itself.
  code_ = prog->Code();
  parse_ = pattern;
  groups_ = 1;
  emit_ = 0;
  EmitByte(kCheckByte);
  bool ok = Reg(false, &flags) >= 0 && !failed_;
  if (!ok) {
    code_ = nullptr;
    ::operator delete(block);
    return;
  }

  // Hints, when the top level has a single alternative.
  int scan = 1;
  int after = Next(scan);
  if (after >= 0 && code_[after] == kEnd) {
    scan += 3;
    if (code_[scan] == kExactly)
      prog->regstart = static_cast<char>(code_[scan + 3]);
    else if (code_[scan] == kBol)
      prog->reganch = 1;
    // Starting with a repetition makes the first-byte hint useless; a literal that must occur
    // somewhere still rules subjects out cheaply.
    if (flags & kSpStart) {
      const uint8_t* longest = nullptr;
      size_t len = 0;
      for (; scan >= 0; scan = Next(scan)) {
        if (code_[scan] != kExactly) continue;
        const uint8_t* operand = code_ + scan + 3;
        size_t n = std::strlen(reinterpret_cast<const char*>(operand));
        if (n >= len) {
          longest = operand;
          len = n;
        }
      }
      prog->regmust = longest;
      prog->regmlen = static_cast<int>(len);
    }
  }
  compiled_ = prog;
  code_ = nullptr;
}

// --- Matcher

const char* RegexProgram::StartPos(int i) const {
  return compiled_ && i >= 0 && i < kSlots ? compiled_->startp[i] : nullptr;
}

const char* RegexProgram::EndPos(int i) const {
  return compiled_ && i >= 0 && i < kSlots ? compiled_->endp[i] : nullptr;
}

StrPtr RegexProgram::ProgramBytes() const {
  if (!compiled_) return StrPtr();
  // The end node is the last node in memory.
  const uint8_t* code = compiled_->Code();
  uint32_t at = 1;
  for (;;) {
    uint8_t op = code[at];
    at += 3;
    if (HasOperandString(op))
      at += static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(code + at))) + 1;
    if (op == kEnd) break;
  }
  return StrPtr(reinterpret_cast<const char*>(code), at);
}

char RegexProgram::FirstCharHint() const { return compiled_ ? compiled_->regstart : 0; }

bool RegexProgram::Anchored() const { return compiled_ && compiled_->reganch; }

StrPtr RegexProgram::MustString() const {
  if (!compiled_ || !compiled_->regmust) return StrPtr();
  return StrPtr(reinterpret_cast<const char*>(compiled_->regmust),
                static_cast<uint32_t>(compiled_->regmlen));
}

void RegexProgram::Internal(const char* text) { Fail(text); }

bool RegexProgram::Execute(const char* subject, Error* e) {
  error_ = e;
  failed_ = false;
  steps_ = 0;
  limitReached_ = false;
  memoOn_ = false;
  if (!compiled_ || !subject) {
    Fail("Null parameter");
    return false;
  }
  code_ = compiled_->Code();
  if (code_[0] != kCheckByte) {
    Fail("corrupted program");
    code_ = nullptr;
    return false;
  }
  bol_ = subject;
  end_ = subject + std::strlen(subject);

  bool found = false;
  const uint8_t* must = compiled_->regmust;
  size_t mustLen = static_cast<size_t>(compiled_->regmlen);
  bool possible = true;
  if (must) {
    possible = false;
    for (const char* s = subject; s < end_; ++s) {
      s = static_cast<const char*>(std::memchr(s, must[0], static_cast<size_t>(end_ - s)));
      if (!s) break;
      if (static_cast<size_t>(end_ - s) >= mustLen && std::memcmp(s, must, mustLen) == 0) {
        possible = true;
        break;
      }
    }
  }

  if (!possible) {
    found = false;
  } else if (compiled_->reganch) {
    found = Try(subject);
  } else if (compiled_->regstart) {
    // The hint comes from a literal that opens the only alternative: a place where the whole
    // literal is not found is no place to try.
    const uint8_t* literal = code_ + 1 + 3 + 3;
    const size_t literalLen = std::strlen(reinterpret_cast<const char*>(literal));
    for (const char* s = subject; s < end_ && !found && !failed_ && !limitReached_; ++s) {
      s = static_cast<const char*>(
          std::memchr(s, compiled_->regstart, static_cast<size_t>(end_ - s)));
      if (!s) break;
      if (static_cast<size_t>(end_ - s) < literalLen || std::memcmp(s, literal, literalLen) != 0)
        continue;
      found = Try(s);
    }
  } else {
    for (const char* s = subject; !found && !failed_ && !limitReached_; ++s) {
      found = Try(s);
      if (s == end_) break;
    }
  }
  code_ = nullptr;
  memoBits_.clear();
  memoSet_.clear();
  if (failed_ || limitReached_) return false;
  return found;
}

bool RegexProgram::Try(const char* at) {
  input_ = at;
  if (!Run(1)) return false;
  // Positions are written only here, so clearing them can wait for a try that succeeds.
  for (int i = 0; i < kSlots; ++i) {
    compiled_->startp[i] = nullptr;
    compiled_->endp[i] = nullptr;
  }
  // The latest boundary of a group on the matching path is the one kept.
  for (size_t i = trail_.size(); i-- > 0;) {
    const Mark& m = trail_[i];
    const char** slot =
        m.slot < kSlots ? &compiled_->startp[m.slot] : &compiled_->endp[m.slot - kSlots];
    if (!*slot) *slot = m.at;
  }
  compiled_->startp[0] = at;
  compiled_->endp[0] = input_;
  return true;
}

// The longest run of the star's or plus's operand from the position.
int64_t RegexProgram::Repeat(int operand, const char* from) {
  const uint8_t* opnd = code_ + operand + 3;
  const char* s = from;
  switch (code_[operand]) {
    case kAny:
      return end_ - from;
    case kExactly:
      while (*s && static_cast<uint8_t>(*s) == opnd[0]) ++s;
      return s - from;
    // The longest run in (or outside) the set, which the subject's NUL ends either way.
    case kAnyOf:
      return static_cast<int64_t>(std::strspn(from, reinterpret_cast<const char*>(opnd)));
    case kAnyBut:
      return static_cast<int64_t>(std::strcspn(from, reinterpret_cast<const char*>(opnd)));
    default:
      Internal("internal foulup");
      return 0;
  }
}

// The largest count from count down to min after which the rest can still match: the byte there is
// the literal that opens the next node (when it opens with one) and no failure from there is
// known; below min (min - 1) when there is none. Long runs are searched by the library, not byte by
// byte: a run such as [^/]* over a long subject is given back one count at a time.
int64_t RegexProgram::WorthTrying(int next, uint8_t nextch, const char* at, int64_t count,
                                  int64_t min) const {
  while (count >= min) {
    if (nextch && static_cast<uint8_t>(at[count]) != nextch) {
      const void* hit =
          count > min ? memrchr(at + min, nextch, static_cast<size_t>(count - min)) : nullptr;
      if (!hit) return min - 1;
      count = static_cast<const char*>(hit) - at;
    }
    if (!KnownFailed(next, at + count)) return count;
    --count;
  }
  return count;
}

// Remembering failures: a search from a given node at a given position has one outcome, whatever
// led there (the rest of the pattern is fixed by the node's links, and group boundaries never
// decide success), so once it has failed it never needs to be run again.
void RegexProgram::StartMemo() {
  memoOn_ = true;
  if (memoSlot_.empty()) {
    // Number the nodes a search can start from: choices and what they hand over to.
    memoSlot_.assign(static_cast<size_t>(ProgramBytes().Length()) + 1, -1);
    memoSlots_ = 0;
    auto number = [&](int node) {
      if (node >= 0 && static_cast<size_t>(node) < memoSlot_.size() && memoSlot_[node] < 0)
        memoSlot_[node] = memoSlots_++;
    };
    size_t at = 1;
    while (at < memoSlot_.size()) {
      uint8_t op = code_[at];
      int node = static_cast<int>(at);
      if (op == kBranch) {
        number(node);
        number(node + 3);
      } else if (op == kStar || op == kPlus) {
        number(node);
        number(Next(node));
      }
      at += 3;
      if (HasOperandString(op)) at += std::strlen(reinterpret_cast<const char*>(code_ + at)) + 1;
      if (op == kEnd) break;
    }
  }
  uint64_t positions = static_cast<uint64_t>(end_ - bol_) + 1;
  uint64_t bits = positions * static_cast<uint64_t>(memoSlots_);
  memoDense_ = bits <= kDenseMemoBits;
  if (memoDense_)
    memoBits_.assign(static_cast<size_t>((bits + 63) / 64), 0);
  else
    memoSet_.clear();
}

bool RegexProgram::KnownFailed(int node, const char* at) const {
  if (!memoOn_ || node < 0 || static_cast<size_t>(node) >= memoSlot_.size()) return false;
  int slot = memoSlot_[node];
  if (slot < 0) return false;
  uint64_t key = static_cast<uint64_t>(slot) * (static_cast<uint64_t>(end_ - bol_) + 1) +
                 static_cast<uint64_t>(at - bol_);
  if (memoDense_) return (memoBits_[key / 64] >> (key % 64)) & 1;
  return memoSet_.count(key) != 0;
}

void RegexProgram::RememberFailed(int node, const char* at) {
  if (!memoOn_ || node < 0 || static_cast<size_t>(node) >= memoSlot_.size()) return;
  int slot = memoSlot_[node];
  if (slot < 0) return;
  uint64_t key = static_cast<uint64_t>(slot) * (static_cast<uint64_t>(end_ - bol_) + 1) +
                 static_cast<uint64_t>(at - bol_);
  if (memoDense_)
    memoBits_[key / 64] |= uint64_t{1} << (key % 64);
  else
    memoSet_.insert(key);
}

// Runs the nodes from start at input_. On success input_ is where the match stopped and trail_
// holds the group boundaries passed on the way.
//
// This is the classic recursive matcher turned inside out: wherever it would call itself to try
// something that may fail (an alternative of a branch, a count of a star or plus), a Choice is
// pushed instead, and a failure resumes the newest Choice. Success anywhere is success of the whole
// match, so nothing needs to be unwound on the way out.
bool RegexProgram::Run(int start) {
  choices_.clear();
  trail_.clear();
  const uint8_t* code = code_;
  const char* in = input_;
  int scan = start;
  // The first step count at which the step limit or the start of remembering is due: one test a
  // step instead of one for each.
  auto after = [](uint64_t n) { return n == UINT64_MAX ? n : n + 1; };
  auto due = [&] {
    uint64_t at = stepLimit_ ? after(stepLimit_) : UINT64_MAX;
    if (!memoOn_) at = std::min(at, after(memoAfter_));
    return at;
  };
  uint64_t checkAt = due();

  for (;;) {
    // Walk forward until the end node, a failure or a dead choice.
    bool dead = false;
    while (!dead) {
      if (scan < 0) {
        Internal("corrupted pointers");
        return false;
      }
      ++steps_;
      if (steps_ >= checkAt) {
        if (stepLimit_ && steps_ > stepLimit_) {
          limitReached_ = true;
          return false;
        }
        if (!memoOn_ && steps_ > memoAfter_) StartMemo();
        checkAt = due();
      }

      uint8_t op = code[scan];
      int next = LinkOf(code, scan);
      const uint8_t* opnd = code + scan + 3;
      switch (op) {
        case kEnd:
          input_ = in;
          return true;
        case kBol:
          dead = in != bol_;
          break;
        case kEol:
          dead = *in != '\0';
          break;
        case kWordA:
          dead = !IsWordByte(*in) || (in > bol_ && IsWordByte(in[-1]));
          break;
        case kWordZ:
          dead = IsWordByte(*in);
          break;
        case kAny:
          if (*in == '\0')
            dead = true;
          else
            ++in;
          break;
        case kExactly: {
          // The operand has no NUL, so the subject's NUL stops the comparison.
          size_t i = 0;
          while (opnd[i] && static_cast<uint8_t>(in[i]) == opnd[i]) ++i;
          if (opnd[i])
            dead = true;
          else
            in += i;
          break;
        }
        case kAnyOf:
          if (*in == '\0' || !InSet(opnd, *in))
            dead = true;
          else
            ++in;
          break;
        case kAnyBut:
          if (*in == '\0' || InSet(opnd, *in))
            dead = true;
          else
            ++in;
          break;
        case kNothing:
        case kBack:
          break;
        case kBranch:
          if (next < 0 || code[next] != kBranch) {
            // A lone alternative: no choice to come back to.
            next = scan + 3;
            break;
          }
          if (KnownFailed(scan, in)) {
            dead = true;
            break;
          }
          choices_.push_back(Choice{scan, scan, 0, in, trail_.size()});
          next = scan + 3;
          // An alternative already known to fail is passed over by the resumption below.
          dead = KnownFailed(next, in);
          break;
        case kStar:
        case kPlus: {
          if (KnownFailed(scan, in)) {
            dead = true;
            break;
          }
          int64_t count = Repeat(scan + 3, in);
          if (failed_) return false;
          int64_t min = op == kStar ? 0 : 1;
          uint8_t nextch = next >= 0 && code[next] == kExactly ? code[next + 3] : 0;
          count = WorthTrying(next, nextch, in, count, min);
          if (count < min) {
            RememberFailed(scan, in);
            dead = true;
            break;
          }
          choices_.push_back(Choice{scan, scan, count, in, trail_.size()});
          in += count;
          break;
        }
        default:
          if ((op > kOpen && op < kOpen + kSlots) || (op > kClose && op < kClose + kSlots)) {
            int slot = op > kClose ? op - kClose + kSlots : op - kOpen;
            trail_.push_back(Mark{slot, in});
            break;
          }
          Internal("memory corruption");
          return false;
      }
      if (!dead) scan = next;
    }

    // Resume the newest choice that has something left to try.
    bool resumed = false;
    while (!choices_.empty() && !resumed) {
      Choice& ch = choices_.back();
      trail_.resize(ch.trail);
      if (code[ch.node] == kBranch) {
        RememberFailed(ch.node + 3, ch.at);
        int alt = LinkOf(code, ch.node);
        if (alt >= 0 && code[alt] == kBranch) {
          ch.node = alt;
          if (KnownFailed(alt + 3, ch.at)) continue;
          in = ch.at;
          scan = alt + 3;
          resumed = true;
          continue;
        }
        RememberFailed(ch.origin, ch.at);
        choices_.pop_back();
        continue;
      }
      // Star or plus: the next shorter count that may work.
      int next = LinkOf(code, ch.node);
      RememberFailed(next, ch.at + ch.count);
      int64_t min = code[ch.node] == kStar ? 0 : 1;
      uint8_t nextch = next >= 0 && code[next] == kExactly ? code[next + 3] : 0;
      int64_t count = WorthTrying(next, nextch, ch.at, ch.count - 1, min);
      if (count < min) {
        RememberFailed(ch.node, ch.at);
        choices_.pop_back();
        continue;
      }
      ch.count = count;
      in = ch.at + count;
      scan = next;
      resumed = true;
    }
    if (!resumed) return false;
  }
}

// --- The matcher classes

RegexBase::~RegexBase() = default;

Regex::Regex(int options) : RegexBase(options) {}

Regex::~Regex() = default;

void Regex::Compile(const char* pattern, Error* e) {
  pattern_.Set(pattern ? pattern : "");
  if (options_ & RegexMatcher::kIgnoreCase) {
    char* p = pattern_.Text();
    for (uint32_t i = 0; i < pattern_.Length(); ++i)
      p[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[i])));
  }
  subject_ = nullptr;
  program_.Compile(pattern ? pattern_.Text() : nullptr, e);
}

bool Regex::Match(const char* subject, Error* e) {
  const char* text = subject;
  if (subject && (options_ & RegexMatcher::kIgnoreCase)) {
    folded_.Set(subject);
    char* p = folded_.Text();
    for (uint32_t i = 0; i < folded_.Length(); ++i)
      p[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[i])));
    text = folded_.Text();
  }
  bool found = program_.Execute(text, e);
  subject_ = found ? text : nullptr;
  if (program_.HadError() || program_.LimitReached()) return false;
  return (options_ & RegexMatcher::kInverted) ? !found : found;
}

int64_t Regex::MatchStart() const {
  if (!subject_ || !program_.StartPos(0)) return 0;
  return program_.StartPos(0) - subject_;
}

int64_t Regex::MatchEnd() const {
  if (!subject_ || !program_.EndPos(0)) return 0;
  return program_.EndPos(0) - subject_;
}

void RegexFixed::Compile(const char* pattern, Error*) {
  pattern_.Set(pattern ? pattern : "");
  matchStart_ = 0;
  matchEnd_ = 0;
}

bool RegexFixed::Match(const char* subject, Error*) {
  matchStart_ = 0;
  matchEnd_ = 0;
  const char* text = subject ? subject : "";
  const char* pat = pattern_.Text();
  size_t plen = pattern_.Length();
  const char* at = nullptr;
  if (!(options_ & RegexMatcher::kIgnoreCase)) {
    at = std::strstr(text, pat);
  } else if (plen > 0) {
    auto fold = [](char c) { return std::toupper(static_cast<unsigned char>(c)); };
    for (const char* s = text; *s && !at; ++s) {
      size_t i = 0;
      // A subject NUL never equals a pattern byte, so the scan stops at the subject's end.
      while (i < plen && s[i] && fold(s[i]) == fold(pat[i])) ++i;
      if (i == plen) at = s;
    }
  }
  if (at) {
    matchStart_ = at - text;
    matchEnd_ = matchStart_ + static_cast<int64_t>(plen);
  }
  bool found = at != nullptr;
  return (options_ & RegexMatcher::kInverted) ? !found : found;
}

RegexMatcher::~RegexMatcher() { delete matcher_; }

void RegexMatcher::Compile(const char* pattern, Error* e) {
  delete matcher_;
  if (options_ & kFixedString)
    matcher_ = new RegexFixed(options_);
  else
    matcher_ = new Regex(options_);
  matcher_->Compile(pattern, e);
}

bool RegexMatcher::Match(const char* subject, Error* e) {
  if (!matcher_) {
    if (e) e->Set(MsgSupport::RegexError).AddTextArg("Null parameter");
    return false;
  }
  return matcher_->Match(subject, e);
}

int64_t RegexMatcher::MatchStart() const {
  return matcher_ && !(options_ & kInverted) ? matcher_->MatchStart() : 0;
}

int64_t RegexMatcher::MatchEnd() const {
  return matcher_ && !(options_ & kInverted) ? matcher_->MatchEnd() : 0;
}
