// The system's own small regular-expression engine (a pattern compiled once into a byte program and
// run by a backtracking matcher) and the plain substring matcher that shares its interface.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "support/strbuf.h"

class Error;
struct RegexCompiled;

// Pattern syntax, byte by byte (no multibyte awareness):
//   c       an ordinary byte matches itself; ordinary and escaped bytes in a row form one literal
//   .       any byte
//   ^ $     the subject start and its terminating NUL, wherever they stand (a newline is ordinary)
//   [set]   one byte of the set; [^set] one byte outside it. "]" or "-" first is a member, "a-z"
//           a range, "-" last a member, a backslash an ordinary member
//   ( )     a group, numbered 1 to 9 in the order of its "("
//   | \n    alternatives, at the top level and inside groups; an empty one matches empty
//   * + ?   zero or more, one or more, at most one of the atom before (longest first)
//   \< \>   the start and the end of a word (letters, digits and underscore)
//   \c      the byte c as an ordinary byte
// Matching is leftmost; among matches at one place the alternatives and repetition counts are tried
// in the order above and the first whose rest matches wins.
//
// Every failure, in compiling or in matching, adds MsgSupport::RegexError with one of the engine's
// texts ("unmatched ()", "regexp too big", ...) to the Error.
//
// A RegexProgram is the compiler and the matcher in one; it belongs to one caller at a time.
class RegexProgram {
 public:
  // Entry 0 is the whole match, entries 1 to 9 the groups.
  static constexpr int kSlots = 10;
  // A program of this many bytes or more is refused.
  static constexpr int kMaxProgram = 32767;
  // The first program byte of every compiled program.
  static constexpr uint8_t kCheckByte = 0x9C;
  // From this many node steps on within one Execute, failed (node, position) pairs are remembered
  // so that no pair is explored twice: patterns such as (a|aa)*c then cost a polynomial number of
  // steps instead of an exponential one. Remembering never changes which match is found.
  static constexpr uint64_t kMemoAfterSteps = 4096;

  RegexProgram();
  ~RegexProgram();
  RegexProgram(const RegexProgram&) = delete;
  RegexProgram& operator=(const RegexProgram&) = delete;

  // Compiles a NUL-terminated pattern, replacing any program held before. On failure no program
  // remains (a later Execute reports "Null parameter").
  void Compile(const char* pattern, Error* e);
  // Whether the pattern occurs in the NUL-terminated subject. On success the start and end
  // positions of entry 0 and of every group that took part hold pointers into the subject. On a
  // failure of the engine the Error is set and the answer is false.
  bool Execute(const char* subject, Error* e);

  bool Compiled() const { return compiled_ != nullptr; }
  // Whether the last Compile or Execute added a message to its Error.
  bool HadError() const { return failed_; }
  // Positions of the match, meaningful only after an Execute that answered true: null for a group
  // that did not take part. Null for any i outside 0 to kSlots - 1.
  const char* StartPos(int i) const;
  const char* EndPos(int i) const;
  // The program bytes (the check byte and the nodes); empty without a program. For tests and
  // diagnostics.
  StrPtr ProgramBytes() const;
  // The first-character hint (0 none), the anchored flag and the must-string of the program.
  char FirstCharHint() const;
  bool Anchored() const;
  StrPtr MustString() const;

  // Diagnostics for tests, benchmarks and the fuzzer. Steps counts the nodes run by the last
  // Execute. SetMemoAfter moves the step count from which failures are remembered (UINT64_MAX:
  // never). SetStepLimit makes Execute give up after that many steps (0, the default: no limit); a
  // run that gave up answers false, adds nothing to the Error and leaves LimitReached true.
  uint64_t Steps() const { return steps_; }
  void SetMemoAfter(uint64_t steps) { memoAfter_ = steps; }
  void SetStepLimit(uint64_t steps) { stepLimit_ = steps; }
  bool LimitReached() const { return limitReached_; }

 private:
  // Compiler (regexp.cc): each returns the offset of the node it made, or -1 after a failure.
  int Reg(bool paren, int* flags);
  int Branch(int* flags);
  int Piece(int* flags);
  int Atom(int* flags);
  int Literal(int* flags);
  int Node(uint8_t op);
  void EmitByte(uint8_t b);
  void Insert(uint8_t op, int operand);
  void Tail(int p, int val);
  void OpTail(int p, int val);
  int Next(int p) const;
  void Fail(const char* text);

  // Matcher.
  bool Try(const char* at);
  bool Run(int start);
  int64_t Repeat(int operand, const char* from);
  int64_t WorthTrying(int next, uint8_t nextch, const char* at, int64_t count, int64_t min) const;
  bool KnownFailed(int node, const char* at) const;
  void RememberFailed(int node, const char* at);
  void StartMemo();
  void Internal(const char* text);

  RegexCompiled* compiled_ = nullptr;
  Error* error_ = nullptr;
  bool failed_ = false;

  // Compiler state: the parse position, groups opened so far (from 1), the emit position (-1 while
  // only counting) and the size counted by the first pass.
  const char* parse_ = nullptr;
  int groups_ = 1;
  int emit_ = -1;
  int64_t size_ = 0;
  uint8_t* code_ = nullptr;

  // Matcher state.
  const char* input_ = nullptr;
  const char* bol_ = nullptr;
  const char* end_ = nullptr;
  uint64_t steps_ = 0;
  uint64_t memoAfter_ = kMemoAfterSteps;
  uint64_t stepLimit_ = 0;
  bool limitReached_ = false;

  // A pending choice: the next alternative of a branch, or the next shorter count of a star or
  // plus. node is the alternative being tried (a branch) or the star or plus node; origin the first
  // branch of the chain; count the count being tried; at the input position of the choice; trail
  // the length of trail_ then.
  struct Choice {
    int node;
    int origin;
    int64_t count;
    const char* at;
    size_t trail;
  };
  std::vector<Choice> choices_;
  // Group boundaries passed on the current path: slot (0-9 start, 10-19 end) and position.
  struct Mark {
    int slot;
    const char* at;
  };
  std::vector<Mark> trail_;
  // Failed (node, position) pairs once remembering is on: a dense bit table when it is small
  // enough, else a hash set of the pairs. memoSlot_ numbers the nodes a search can start from (-1
  // others).
  std::vector<int> memoSlot_;
  int memoSlots_ = 0;
  bool memoDense_ = true;
  std::vector<uint64_t> memoBits_;
  std::unordered_set<uint64_t> memoSet_;
  bool memoOn_ = false;
};

// The interface shared by the engine and the plain substring matcher.
class RegexBase {
 public:
  explicit RegexBase(int options) : options_(options) {}
  virtual ~RegexBase();
  RegexBase(const RegexBase&) = delete;
  RegexBase& operator=(const RegexBase&) = delete;

  // Compiles a NUL-terminated pattern; failures are in the Error.
  virtual void Compile(const char* pattern, Error* e) = 0;
  // True when the pattern occurs in the NUL-terminated subject; the reverse with the inverted
  // option. A failure of the matcher sets the Error and answers false, inverted or not.
  virtual bool Match(const char* subject, Error* e) = 0;
  // Offsets from the subject start of the first byte of the last match and of the byte after it.
  // Meaningful only after a successful match; 0 after a failed one.
  virtual int64_t MatchStart() const = 0;
  virtual int64_t MatchEnd() const = 0;

  const StrBuf& Pattern() const { return pattern_; }
  int Options() const { return options_; }

 protected:
  StrBuf pattern_;
  int options_;
};

// The engine behind the interface. With the case-insensitive option the pattern is upper-cased when
// compiled and each subject is matched as an upper-cased copy (the offsets are the same).
class Regex : public RegexBase {
 public:
  explicit Regex(int options);
  ~Regex() override;

  void Compile(const char* pattern, Error* e) override;
  bool Match(const char* subject, Error* e) override;
  int64_t MatchStart() const override;
  int64_t MatchEnd() const override;

  RegexProgram& Program() { return program_; }

 private:
  RegexProgram program_;
  // The text the last match ran on (the upper-cased copy with that option); null after a compile
  // and after a failed match.
  const char* subject_ = nullptr;
  StrBuf folded_;
};

// The plain substring matcher: the first occurrence of the pattern in the subject. Without the
// case-insensitive option an empty pattern matches at offset 0 (also in an empty subject); with it
// neither an empty pattern nor an empty subject ever matches.
class RegexFixed : public RegexBase {
 public:
  explicit RegexFixed(int options) : RegexBase(options) {}

  void Compile(const char* pattern, Error* e) override;
  bool Match(const char* subject, Error* e) override;
  int64_t MatchStart() const override { return matchStart_; }
  int64_t MatchEnd() const override { return matchEnd_; }

 private:
  int64_t matchStart_ = 0;
  int64_t matchEnd_ = 0;
};

// What callers hold: picks the matcher by its options and owns it.
class RegexMatcher {
 public:
  // Option bits; any others are accepted and ignored.
  static constexpr int kFixedString = 0x01;
  static constexpr int kInverted = 0x10;
  static constexpr int kIgnoreCase = 0x20;

  explicit RegexMatcher(int options) : options_(options) {}
  ~RegexMatcher();
  RegexMatcher(const RegexMatcher&) = delete;
  RegexMatcher& operator=(const RegexMatcher&) = delete;

  // Replaces the matcher held with a new one for the pattern; failures are in the Error.
  void Compile(const char* pattern, Error* e);
  // Forwarded to the matcher. Matching before any Compile sets the Error ("Null parameter") and
  // answers false.
  bool Match(const char* subject, Error* e);
  // Forwarded to the matcher; always 0 with the inverted option or without a matcher.
  int64_t MatchStart() const;
  int64_t MatchEnd() const;

  RegexBase* Matcher() const { return matcher_; }
  int Options() const { return options_; }

 private:
  RegexBase* matcher_ = nullptr;
  int options_;
};
