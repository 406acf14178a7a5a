// Command lines: the argument list a program is started with, joined into one line and split back
// by the quoting rules of the Windows C run-time. Pure text work, no processes.
#pragma once

#include "support/strarray.h"
#include "support/strbuf.h"

// A command line is one text, as the programs this client talks to expect it. It is turned into the
// argument vector a program receives by SplitCommandLine, whose rules are those of the Windows C
// run-time; AppendQuotedArg and CommandArgs::Join write lines that split back into exactly the
// arguments they were given.

// An ordered list of argument texts, owned.
class CommandArgs {
 public:
  CommandArgs() = default;
  CommandArgs(const CommandArgs&) = delete;
  CommandArgs& operator=(const CommandArgs&) = delete;

  void Add(const StrPtr& arg) { args_.Add(arg); }
  void AddText(const char* arg) { args_.Add(StrPtr(arg)); }
  // Appends the pieces of a command text. Everything before the first blank that is followed by
  // '-', '+', '/' or by the end of the text is the first piece, blanks included, so a program path
  // holding blanks stays whole; from there on the text is cut at every blank (two blanks in a row
  // give an empty piece, a trailing blank a final empty one). Without such a blank the whole text
  // is one piece.
  void AddSplit(const StrPtr& text);
  // out = the arguments in order, one blank between them. An argument holding a blank, a tab or a
  // '"', or an empty one, is wrapped in double quotes, with '"' written as \" and the backslashes
  // in front of a quote doubled, so SplitCommandLine gives back exactly these arguments; any other
  // argument is written as it stands. The first argument, the program, follows the program name's
  // rules: quoted the same way but with nothing escaped, and without any '"' (those rules cannot
  // carry one in a program name). Returns out.
  const StrBuf& Join(StrBuf* out) const;

  int Count() const { return args_.Size(); }
  // The i-th argument, null outside 0 to Count() - 1.
  const StrBuf* At(int i) const { return args_.At(i); }

 private:
  StrArray args_;
};

// Appends a blank (unless line is empty) and the word wrapped in double quotes, unless the word
// already begins with '"' (it is then taken as quoted by its writer and appended as it stands).
// Inside the quotes, '"' is written as \" and backslashes in front of a quote or of the closing
// quote are doubled, so the word splits back unchanged; a word without those comes out as plain
// quotes around the word. The first word of a line is the program, written as CommandArgs::Join
// writes it.
void AppendQuotedArg(StrBuf* line, const StrPtr& word);
// Appends the word wrapped in double quotes and escaped as AppendQuotedArg escapes an argument
// after the program, with no blank in front and whatever its first byte: a value from outside
// placed into a command line at a position outside quotes stays one argument (or one piece of
// one).
void AppendEscapedArg(StrBuf* line, const StrPtr& word);
// The pieces of a command text (the CommandArgs::AddSplit rule), each appended with
// AppendQuotedArg.
void AppendSplitCommand(StrBuf* line, const StrPtr& text);

// Splits a command line (up to its first NUL) into the arguments a program receives, by the Windows
// C run-time's rules:
// - The program name (the first argument) runs to the first blank or tab outside double quotes;
//   the quotes are removed and backslashes are plain characters.
// - Other arguments are separated by blanks and tabs outside double quotes. A double quote toggles
//   quoting and is removed; inside quotes, two double quotes in a row give one literal '"'.
// - Backslashes are literal unless a double quote follows them: 2n backslashes and a quote give n
//   backslashes and toggle quoting; 2n + 1 backslashes and a quote give n backslashes and a
//   literal '"'.
// - "" on its own is an empty argument.
void SplitCommandLine(const StrPtr& line, StrArray* argv);
