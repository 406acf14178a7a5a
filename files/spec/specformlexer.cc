// The form reader's transition table and the actions it performs.
#include "files/spec/specformlexer.h"

#include <array>

#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgspec.h"

namespace {

enum Action : int {
  kActEos,
  kActAdvance,
  kActAdvanceBlank,
  kActComment,
  kActDoneValues,
  kActError,
  kActNoEndQuote,
  kActAddNewline,
  kActSaveStartAfterAdvance,
  kActSaveEol,
  kActSaveStart,
  kActReturnTag,
  kActReturnValue,
  kActAppendLine,
  kActAppendLineNl,
};

// The names the "spec" trace prints.
const char* const kStateNames[] = {"START", "TAG",    "tTAGV", "tVAL", "tLOOK", "tIND",
                                   "QUOTE", "QUOTE2", "bTAGV", "bVAL", "bLOOK", "bIND"};
const char* const kClassNames[] = {"sp", "nl", ":", "#", "\"", "*", "EOS"};
const char* const kActionNames[] = {"EOS",          "advance",     "advance blank",
                                    "comment",      "done values", "error",
                                    "no endquote",  "add newline", "save start after advance",
                                    "save eol",     "save start",  "return tag",
                                    "return value", "append line", "append line + nl"};

struct Step {
  SpecFormLexer::State next;
  Action action;
};

using S = SpecFormLexer::State;

// One row per state, one column per class: blank, newline, ':', '#', '"', other, end of text.
constexpr Step kTable[12][7] = {
    // START
    {{S::kStart, kActAdvance},
     {S::kStart, kActAdvance},
     {S::kStart, kActError},
     {S::kStart, kActComment},
     {S::kTagState, kActSaveStart},
     {S::kTagState, kActSaveStart},
     {S::kStart, kActEos}},
    // TAG
    {{S::kStart, kActError},
     {S::kStart, kActError},
     {S::kTagValue, kActReturnTag},
     {S::kStart, kActError},
     {S::kTagState, kActAdvance},
     {S::kTagState, kActAdvance},
     {S::kStart, kActError}},
    // tTAGV
    {{S::kTagValue, kActAdvance},
     {S::kLook, kActAdvance},
     {S::kValueState, kActSaveStart},
     {S::kTagValue, kActComment},
     {S::kQuote, kActSaveStart},
     {S::kValueState, kActSaveStart},
     {S::kStart, kActError}},
    // tVAL
    {{S::kValueState, kActAdvanceBlank},
     {S::kLook, kActReturnValue},
     {S::kValueState, kActAdvance},
     {S::kLook, kActReturnValue},
     {S::kQuote, kActAdvance},
     {S::kValueState, kActAdvance},
     {S::kLook, kActReturnValue}},
    // tLOOK
    {{S::kIndent, kActSaveStartAfterAdvance},
     {S::kLook, kActAddNewline},
     {S::kStart, kActError},
     {S::kLook, kActComment},
     {S::kStart, kActDoneValues},
     {S::kStart, kActDoneValues},
     {S::kStart, kActDoneValues}},
    // tIND
    {{S::kIndent, kActSaveStartAfterAdvance},
     {S::kLook, kActAddNewline},
     {S::kValueState, kActAdvance},
     {S::kLook, kActComment},
     {S::kQuote, kActAdvance},
     {S::kValueState, kActAdvance},
     {S::kStart, kActError}},
    // QUOTE
    {{S::kQuote, kActAdvance},
     {S::kQuoteLines, kActSaveEol},
     {S::kQuote, kActAdvance},
     {S::kQuote, kActAdvance},
     {S::kValueState, kActAdvance},
     {S::kQuote, kActAdvance},
     {S::kQuoteLines, kActSaveEol}},
    // QUOTE2
    {{S::kQuoteLines, kActAdvance},
     {S::kQuoteLines, kActAdvance},
     {S::kQuoteLines, kActAdvance},
     {S::kQuoteLines, kActAdvance},
     {S::kValueState, kActAdvance},
     {S::kQuoteLines, kActAdvance},
     {S::kQuote, kActNoEndQuote}},
    // bTAGV
    {{S::kBlockTag, kActAdvance},
     {S::kBlockLook, kActAdvance},
     {S::kBlockValue, kActSaveStart},
     {S::kBlockValue, kActSaveStart},
     {S::kBlockValue, kActSaveStart},
     {S::kBlockValue, kActSaveStart},
     {S::kStart, kActError}},
    // bVAL
    {{S::kBlockValue, kActAdvance},
     {S::kBlockLook, kActAppendLine},
     {S::kBlockValue, kActAdvance},
     {S::kBlockValue, kActAdvance},
     {S::kBlockValue, kActAdvance},
     {S::kBlockValue, kActAdvance},
     {S::kBlockLook, kActAppendLineNl}},
    // bLOOK
    {{S::kBlockIndent, kActSaveStartAfterAdvance},
     {S::kBlockLook, kActAddNewline},
     {S::kStart, kActError},
     {S::kBlockLook, kActComment},
     {S::kStart, kActDoneValues},
     {S::kStart, kActDoneValues},
     {S::kStart, kActDoneValues}},
    // bIND
    {{S::kBlockIndent, kActAdvance},
     {S::kBlockLook, kActAddNewline},
     {S::kBlockValue, kActAdvance},
     {S::kBlockValue, kActAdvance},
     {S::kBlockValue, kActAdvance},
     {S::kBlockValue, kActAdvance},
     {S::kStart, kActError}},
};

// Per state, the byte classes that keep it and only move on: a run of them can be passed at once.
// The line end is never in it (it counts lines), nor is anything in the state after a tag's ':',
// where every step counts.
constexpr std::array<int, 12> MakeRunClasses() {
  std::array<int, 12> runs{};
  for (int state = 0; state < 12; ++state) {
    if (state == SpecFormLexer::kTagValue) continue;
    for (int c = 0; c < 7; ++c) {
      const Step& step = kTable[state][c];
      if (c != SpecFormLexer::kNewline && c != SpecFormLexer::kEos && step.next == state &&
          step.action == kActAdvance) {
        runs[state] |= 1 << c;
      }
    }
  }
  return runs;
}
constexpr std::array<int, 12> kRunClasses = MakeRunClasses();

// Everything up to a line end: the rest of a comment.
constexpr int kToLineEnd = (1 << SpecFormLexer::kBlank) | (1 << SpecFormLexer::kColon) |
                           (1 << SpecFormLexer::kHash) | (1 << SpecFormLexer::kQuoteChar) |
                           (1 << SpecFormLexer::kOther);

// The class of every byte value; the end of the text and NUL are kEos.
constexpr std::array<SpecFormLexer::CharClass, 256> MakeByteClasses() {
  std::array<SpecFormLexer::CharClass, 256> classes{};
  for (auto& c : classes) c = SpecFormLexer::kOther;
  classes['\0'] = SpecFormLexer::kEos;
  classes[' '] = classes['\t'] = classes['\r'] = SpecFormLexer::kBlank;
  classes['\n'] = SpecFormLexer::kNewline;
  classes[':'] = SpecFormLexer::kColon;
  classes['#'] = SpecFormLexer::kHash;
  classes['"'] = SpecFormLexer::kQuoteChar;
  return classes;
}
constexpr std::array<SpecFormLexer::CharClass, 256> kByteClasses = MakeByteClasses();

}  // namespace

void SpecFormLexer::Classify() {
  class_ = pos_ < text_.Length() ? kByteClasses[static_cast<unsigned char>(text_[pos_])] : kEos;
}

inline void SpecFormLexer::Advance() {
  // No action moves over the end; this keeps a table slip from reading past the text.
  if (class_ == kEos) return;
  if (class_ == kNewline) ++line_;
  ++pos_;
  Classify();
}

inline void SpecFormLexer::SkipRun(int stay) {
  // Only bytes whose class keeps the state and whose action is a plain advance are skipped; none
  // of them is a line end, so the line count does not change.
  const char* text = text_.Text();
  const uint32_t length = text_.Length();
  uint32_t pos = pos_;
  while (pos < length && ((stay >> kByteClasses[static_cast<unsigned char>(text[pos])]) & 1)) ++pos;
  if (pos == pos_) return;
  pos_ = pos;
  Classify();
}

int SpecFormLexer::Next(int valueMode, StrBuf* out, Error* e) {
  const char* text = text_.Text();
  uint32_t start = pos_;
  uint32_t end = pos_;
  uint32_t eol = pos_;
  crossed_ = 0;
  if (valueMode) {
    out->Clear();
    heldBlankLines_ = 0;
  }
  // Every block line is preceded by the blank lines held back before it.
  auto appendHeld = [&] {
    for (; heldBlankLines_ > 0; --heldBlankLines_) out->AppendChar('\n');
  };
  // Asked once per token, not per character: the level lives in a per-thread table.
  const bool tracing = DebugOn(kDebugSpec, 5);
  const bool runs = !tracing && !stepwise_;
  while (true) {
    if (state_ == kTagValue) {
      ++crossed_;
      if (valueMode) state_ = kBlockTag;
    }
    const Step& step = kTable[state_][class_];
    if (tracing) {
      DebugOut::Printf("x[%s][%s] -> %s\n", kStateNames[state_], kClassNames[class_],
                       kActionNames[step.action]);
    }
    state_ = step.next;
    switch (step.action) {
      case kActEos:
        return kEnd;
      case kActAdvance:
        Advance();
        if (runs) SkipRun(kRunClasses[state_]);
        end = pos_;
        break;
      case kActAdvanceBlank:
        Advance();
        break;
      case kActComment: {
        // The comment is taken from its own first '#': the token start may lie before it (blanks
        // after a tag, line ends before a first-column comment), and those bytes are no part of
        // what the form's writer commented.
        const uint32_t hash = pos_;
        Advance();
        const bool keep = class_ == kHash;
        if (runs) SkipRun(kToLineEnd);
        while (class_ != kNewline && class_ != kEos) Advance();
        if (keep) {
          out->Set(text + hash, pos_ - hash);
          return crossed_ ? kOwnComment : kLineComment;
        }
        break;
      }
      case kActDoneValues:
        return valueMode ? kValue : kValuesDone;
      case kActError:
        out->Set(text + start, end - start);
        e->Set(MsgSpec::SyntaxError).AddArg(*out);
        return kEnd;
      case kActNoEndQuote:
        out->Set(text + start, eol - start);
        e->Set(MsgSpec::NoEndQuote).AddArg(*out);
        return kEnd;
      case kActAddNewline:
        Advance();
        ++crossed_;
        if (valueMode) ++heldBlankLines_;
        break;
      case kActSaveStartAfterAdvance:
        Advance();
        start = end = pos_;
        break;
      case kActSaveEol:
        eol = pos_;
        break;
      case kActSaveStart:
        start = pos_;
        Advance();
        end = pos_;
        break;
      case kActReturnTag:
        out->Set(text + start, end - start);
        Advance();
        return kTag;
      case kActReturnValue:
        out->Set(text + start, end - start);
        return kValue;
      case kActAppendLine:
        Advance();
        appendHeld();
        out->Append(text + start, pos_ - start);
        break;
      case kActAppendLineNl:
        appendHeld();
        out->Append(text + start, pos_ - start);
        out->AppendChar('\n');
        break;
    }
  }
}

void SpecFormLexer::ReportLine(Error* e) const { e->Set(MsgSpec::ErrorAtLine).AddIntArg(line_); }
