// OptionParser: the flags of a command-line style argument list, short (-y, -iFP, -i FP) and long
// (--value=FP, --value FP) from the one global table of long options, with the usage errors it
// raises.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class Error;
struct ErrorId;

// Kinds of a long option, and the modifiers that may follow a character of a short-option text.
inline constexpr int kOptionFlag = 0;         // plain flag, stored as "true"
inline constexpr int kOptionValue = ':';      // takes a value
inline constexpr int kOptionInteger = '#';    // takes a non-negative decimal integer
inline constexpr int kOptionOptional = '?';   // long only: an optional value after '='
inline constexpr int kOptionLast = '$';       // takes a value and ends the options
inline constexpr int kOptionFlagValue = '+';  // short only: a flag character, then a value
inline constexpr int kOptionRest = '.';       // short only: the rest of its argument, maybe empty

// One 32-byte record of the long-option table. The table ends with a record whose name is null. One
// name may appear in several records with different codes: each command accepts a list of codes,
// and a name means what the first record of an accepted code says.
struct LongOption {
  const char* name;
  int32_t code;
  int32_t shortChar;    // 0 when the option has no short form
  int32_t kind;         // one of the kinds above
  const ErrorId* help;  // shown by --explain; null for none
};
static_assert(sizeof(LongOption) == 32, "long-option records are 32 bytes");

extern const LongOption kLongOptions[];

// Codes of the long options the trust command accepts.
inline constexpr int kOptDelete = 100;
inline constexpr int kOptForce = 102;
inline constexpr int kOptStatus = 1121;
inline constexpr int kOptYes = 1173;
inline constexpr int kOptNo = 1174;
inline constexpr int kOptValue = 1175;
inline constexpr int kOptReplacement = 1176;

// The first record with the name, or null.
const LongOption* FindLongOption(const char* name);
// The first record with the code, or null.
const LongOption* FindLongOptionByCode(int code);
// Records in the table, the end record not counted.
int LongOptionCount();

// Parses the options at the front of an argument list and keeps up to 256 of them.
//
// Failures go into the Error as a catalog message (MsgOptions) followed by the caller's usage
// message; only "Too many options on command!" comes without it. After a failure the stored options
// are not to be used. The long option --explain turns the parse into a request for help: the Error
// then holds the usage message and the help texts asked for (the usage message's severity makes it
// a failure, so callers show it like any other).
//
// Stored values are views into the caller's arguments (or a static "true"): they stay valid as long
// as the argument texts do. One parser belongs to one thread at a time.
class OptionParser {
 public:
  static constexpr int kMaxOptions = 256;

  // Allowed counts of the arguments left after the options; any combination.
  static constexpr int kArgsNone = 0x10;
  static constexpr int kArgsOne = 1;
  static constexpr int kArgsTwo = 2;
  static constexpr int kArgsThree = 4;
  static constexpr int kArgsMore = 8;  // more than three

  OptionParser() = default;

  // Consumes options from the front of *argv, lowering *argc and advancing *argv. Options end at
  // the first argument that does not begin with '-', at a lone "-" (both left as arguments), at the
  // end of the list, or after an option of kind '$'. shortOpts is a text of option characters, each
  // optionally followed by a modifier (':', '#', '$', '+', '.'); longOpts lists the accepted long
  // option codes and ends with 0 (null for none). allowed is a combination of the kArgs flags for
  // the arguments left. Adds to the options already stored.
  void Parse(int* argc, StrPtr** argv, const char* shortOpts, const int* longOpts, int allowed,
             const ErrorId& usage, Error* e);

  // The value of the n-th (from 0) stored option with this key and flag character, or null when
  // there is none. The key is the option's character, or the code of a long option without one; the
  // flag character is 0 except for '+' options, and is compared as an unsigned byte value. A '?'
  // option given without a value has an empty one.
  const StrPtr* GetValue(int key, int flagChar, int n) const;

  int Count() const { return count_; }
  // The key, flag character and value of stored option i (0 to Count() - 1).
  int Key(int i) const { return keys_[i]; }
  int FlagChar(int i) const { return static_cast<unsigned char>(flagChars_[i]); }
  const StrPtr& Value(int i) const { return values_[i]; }

 private:
  void Store(int key, char flagChar, const StrPtr& value);

  int32_t count_ = 0;
  int32_t keys_[kMaxOptions] = {};
  char flagChars_[kMaxOptions] = {};
  StrPtr values_[kMaxOptions];
};
