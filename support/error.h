// Error: the ordered list of up to 20 catalog messages, with one dictionary of their variables,
// that every failure, warning and informational message travels as; its formatting and its three
// forms received from and sent to the server.
#pragma once

#include <cstdint>

#include "support/errorid.h"
#include "support/strbuf.h"

class StrDict;
class ErrorDetail;

// How to use it: a callee that fails does
//     e->Set(MsgSupport::NoParm).AddArg(name);
// (arguments fill the format's variables in the order the format names them; "%!%" swallows one)
// and returns a neutral value; the caller tests e->Test() right after the call, and never
// overwrites what a lower layer reported.
//
// An Error that never fails allocates nothing; the private part is made by the first Set and lives
// until the Error is destroyed. Clear makes the Error empty without freeing anything; the next Set
// discards the old messages and variables.
//
// Messages keep pointers to their format texts. Catalog formats are static. After ReadFromDict the
// formats and variables live in the given dictionary: it must outlive the Error and keep its values
// in place, or Snap (or copy) the Error first. Every other reader leaves the Error independent of
// its input.
//
// Not synchronised: an Error belongs to one thread at a time.
class Error {
 public:
  // At most this many messages; a further Set replaces the newest.
  static constexpr int kMaxMessages = 20;

  // Fmt flags.
  static constexpr int kFmtIndent = 1;      // a tab before every message
  static constexpr int kFmtNewline = 2;     // a newline after the last (oldest) message too
  static constexpr int kFmtNoLocalFmt = 4;  // ignore the replacement formats "lfmt" + i
  static constexpr int kFmtCode = 8;        // each message starts with its unique code and ':'

  Error() = default;
  virtual ~Error();
  // Copy with CopyFrom; the private part is not shared.
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  // Adds a message. Severity and generic code follow the newest message of the highest severity so
  // far. The positional arguments that follow fill this message's variables. The record's format is
  // referenced, not copied: it must outlive the Error (catalog records do) unless the Error is
  // snapped.
  Error& Set(const ErrorId& id);
  // Positional arguments for the newest message, in the order its format names its variables.
  // An argument beyond the format's variables is dropped.
  Error& AddArg(const StrPtr& arg);
  Error& AddTextArg(const char* arg) { return AddArg(StrPtr(arg)); }
  Error& AddIntArg(int arg);

  // Severity back to E_EMPTY; messages and variables stay until the next Set discards them.
  virtual void Clear() { severity_ = E_EMPTY; }
  // True for a warning or worse.
  virtual bool Test() const { return severity_ > E_INFO; }
  bool IsInfo() const { return severity_ == E_INFO; }
  bool IsWarning() const { return severity_ == E_WARN; }
  bool IsError() const { return severity_ >= E_FAILED; }
  bool IsFatal() const { return severity_ == E_FATAL; }
  int GetSeverity() const { return severity_; }
  int GetGeneric() const { return generic_; }
  // The severity's name in text (ErrorSeverityName).
  const char* SeverityText() const { return ErrorSeverityName(severity_); }

  // Number of messages, 0 without a private part.
  int GetErrorCount() const;
  // Message i, 0 the oldest; null outside 0 to count - 1. Valid until the Error changes.
  const ErrorId* GetId(int i) const;
  // Not empty and the oldest message has the record's unique code.
  bool CheckId(const ErrorId& id) const;
  // Not empty and any message has the record's unique code.
  bool CheckIds(const ErrorId& id) const;
  // The dictionary holding the variables, or null before the first Set or read.
  StrDict* VarDict() const;

  // Formats every message, newest first, one per line (no newline after the oldest unless
  // kFmtNewline). Out is emptied first unless the Error is informational, whose text is appended.
  // Nothing at all for an empty Error.
  void Fmt(StrBuf* out, int flags = 0) const;
  // Formats every message, one line each, with flags 0; for tests and diagnostics.
  StrBuf FmtText(int flags = 0) const;

  // Becomes a copy of the other: own variables, own copies of every non-catalog format.
  void CopyFrom(const Error& other);
  // Appends the other's messages (as many as fit in 20) and variables; with skipDuplicates a
  // message whose code and format pointer equal one already held is left out. Severity and generic
  // code are taken from the other when its severity is greater or equal.
  void MergeFrom(const Error& other, bool skipDuplicates = false);
  // Makes the Error independent of any outside data: own variables, own copies of all formats.
  void Snap();
  // Prints the Error to standard output, labelled.
  void Dump(const char* label) const;

  // The variable form exchanged with the server: "code" + i and "fmt" + i for each message from the
  // oldest, then every variable except "func" and names beginning "code" or "fmt". Without
  // keepQuotes each "%'text'%" of a format is written as text.
  virtual void WriteToDict(StrDict* dict, bool keepQuotes) const;
  // Reads the variable form. The Error then keeps and reads the dictionary itself (see above). At
  // most 20 messages.
  void ReadFromDict(StrDict* dict);
  // Reads the old text form (numbers and a string block of printf-style formats and their
  // arguments). Malformed input gives what could be read inside the data; at most 20 messages.
  void ReadLegacyText(const StrPtr& data);
  // Reads the packed form (little-endian counts and counted strings). Malformed input gives what
  // could be read inside the data; at most 20 messages.
  void ReadBinary(const StrPtr& data);

  // Operating-system failures, defined beside the operating-system error texts, not in error.cc: a
  // message naming the operation, its argument and the system's text for the calling thread's
  // error. The forms without a code read errno, so they belong right after the failing call; the
  // forms with a code take an errno value the caller kept or got from elsewhere (a return value, a
  // saved code), so nothing is written into errno only to be read back.
  Error& SetOsError(const char* operation, const char* argument);
  Error& SetOsError(const char* operation, const char* argument, int code);
  Error& SetSocketError(const char* operation, const char* argument);
  Error& SetSocketError(const char* operation, const char* argument, int code);
  Error& SetSocketError2(const char* operation, const char* argument);
  Error& SetSocketError2(const char* operation, const char* argument, int code);

 private:
  ErrorDetail* Detail();
  // Empties the Error before a reader fills it: no messages, own empty variables, no copied
  // formats.
  ErrorDetail* StartReading();
  void AppendId(const ErrorId& id);
  void AdoptSeverity(int severity, int generic);

  int severity_ = E_EMPTY;
  int generic_ = 0;
  ErrorDetail* detail_ = nullptr;
};
