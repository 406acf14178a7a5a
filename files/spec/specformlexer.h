// The table-driven reader of form text: tags, values, text blocks and "##" comments, one token per
// call, with the line number for error reports.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class Error;

// Reads a form text token by token. The text is not copied and must outlive the lexer; its end,
// or a NUL byte inside it, ends the form. Belongs to one thread at a time.
class SpecFormLexer {
 public:
  // Results of Next.
  static constexpr int kEnd = 0;          // end of text, or an error (in the Error)
  static constexpr int kTag = 1;          // a tag, without its ':'
  static constexpr int kValue = 2;        // a value; with valueMode the whole text block
  static constexpr int kLineComment = 3;  // a "##" comment after a value on the same line
  static constexpr int kOwnComment = 4;   // a "##" comment on a line of its own or the tag's line
  static constexpr int kValuesDone = 5;   // the current field has no further values

  explicit SpecFormLexer(const StrPtr& text) : text_(text) { Classify(); }

  // The next token into out. valueMode reads the value of a text or bulk field as one block:
  // exactly one leading blank is removed from each line, blank lines inside the block are kept
  // and those at its end dropped, and every line ends with a newline. Syntax errors and a missing
  // end quote are added to e and give kEnd.
  int Next(int valueMode, StrBuf* out, Error* e);
  // Adds "Error detected at line %line%." with the current line number.
  void ReportLine(Error* e) const;
  // The line the lexer stands on, from 1.
  int Line() const { return line_; }
  // On: every byte takes its own step through the table, as with the "spec" trace on. Off (the
  // default): runs of bytes that leave the state as it is are passed in one go. Both give the same
  // tokens; the byte-wise reading is what the tests and the fuzz target hold the runs against.
  void SetStepwise(bool on) { stepwise_ = on; }

  // States and byte classes, public for the trace names and the tests.
  enum State : int {
    kStart,
    kTagState,
    kTagValue,    // after a tag's ':'
    kValueState,  // inside a word or line value
    kLook,        // at the start of a line after a value
    kIndent,      // in the leading blanks of a value line
    kQuote,
    kQuoteLines,  // a quote that has run past a line end
    kBlockTag,    // after the tag of a text block
    kBlockValue,
    kBlockLook,
    kBlockIndent,
  };
  enum CharClass : int { kBlank, kNewline, kColon, kHash, kQuoteChar, kOther, kEos };

 private:
  // Sets class_ from the byte at pos_.
  void Classify();
  // Moves one byte on, counting the line being left.
  void Advance();
  // Moves over the bytes from pos_ on whose classes are in the bit set stay (none a line end).
  void SkipRun(int stay);

  StrPtr text_;
  uint32_t pos_ = 0;
  CharClass class_ = kEos;
  int line_ = 1;
  State state_ = kStart;
  int heldBlankLines_ = 0;
  int crossed_ = 0;
  bool stepwise_ = false;
};
