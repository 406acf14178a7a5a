// The option parser: short and long options, their values, --explain, and the check of the
// arguments left over.
#include "support/options.h"

#include <cstring>

#include "support/error.h"
#include "support/errorid.h"
#include "support/messages/msgoptions.h"

namespace {

const char kTrue[] = "true";

// Takes the front argument off the list.
StrPtr TakeArgument(int* argc, StrPtr** argv) {
  StrPtr arg = **argv;
  ++*argv;
  --*argc;
  return arg;
}

bool NameEquals(const char* recordName, const StrPtr& name) {
  return std::strlen(recordName) == name.Length() &&
         std::memcmp(recordName, name.Text(), name.Length()) == 0;
}

// Decimal text, optionally preceded by white space and a sign, with nothing after the digits, whose
// value fits in 64 bits and is not negative.
bool IsNonNegativeInteger(const StrPtr& v) {
  uint32_t n = v.Length();
  uint32_t i = 0;
  while (i < n && (v[i] == ' ' || (v[i] >= '\t' && v[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < n && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  if (i == n) return false;
  uint64_t value = 0;
  // -0 is the one negative-signed text that is still not a negative number.
  const uint64_t limit = negative ? 0 : static_cast<uint64_t>(INT64_MAX);
  for (; i < n; ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(v[i] - '0');
    // Checked before the step, which could otherwise wrap past 2^64 back below the limit.
    if (digit > limit || value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// The value of an option that takes one: the text attached to the option when there is any (after
// '=' for a long option, after the character for a short one), else the next argument. False, with
// the failure and the usage message in the Error, when there is no value or an integer option's
// value is not a non-negative integer.
bool TakeValue(int kind, bool attached, const StrPtr& attachedText, const StrPtr& option, int* argc,
               StrPtr** argv, const ErrorId& usage, Error* e, StrPtr* value) {
  if (attached) {
    *value = attachedText;
  } else if (*argc > 0) {
    *value = TakeArgument(argc, argv);
  } else {
    e->Set(MsgOptions::NeedsArgument).AddArg(option);
    e->Set(usage);
    return false;
  }
  if (kind == kOptionInteger && !IsNonNegativeInteger(*value)) {
    e->Set(MsgOptions::NeedsNonNegativeInteger).AddArg(option);
    e->Set(usage);
    return false;
  }
  return true;
}

// The modifier of option character c in the short-option text, or -1 when c is not an option
// character there. Modifier characters are not themselves options.
int FindShortOption(const char* shortOpts, char c) {
  if (!shortOpts || c == 0) return -1;
  for (const char* p = shortOpts; *p; ++p) {
    char m = p[1];
    bool hasModifier = m == ':' || m == '#' || m == '$' || m == '+' || m == '.';
    if (*p == c) return hasModifier ? m : 0;
    if (hasModifier) ++p;
  }
  return -1;
}

// The record an accepted code gives the name: for each code in list order, the first record with
// that code, when its name is the given one.
const LongOption* LookupLong(const int* longOpts, const StrPtr& name) {
  if (!longOpts) return nullptr;
  for (const int* code = longOpts; *code; ++code) {
    const LongOption* rec = FindLongOptionByCode(*code);
    if (rec && NameEquals(rec->name, name)) return rec;
  }
  return nullptr;
}

// A record of an accepted code whose short form is c.
const LongOption* LookupShortAmongLong(const int* longOpts, char c) {
  if (!longOpts) return nullptr;
  for (const int* code = longOpts; *code; ++code)
    for (const LongOption* rec = kLongOptions; rec->name; ++rec)
      if (rec->code == *code && rec->shortChar == static_cast<unsigned char>(c)) return rec;
  return nullptr;
}

}  // namespace

const LongOption* FindLongOption(const char* name) {
  for (const LongOption* rec = kLongOptions; rec->name; ++rec)
    if (std::strcmp(rec->name, name) == 0) return rec;
  return nullptr;
}

const LongOption* FindLongOptionByCode(int code) {
  for (const LongOption* rec = kLongOptions; rec->name; ++rec)
    if (rec->code == code) return rec;
  return nullptr;
}

int LongOptionCount() {
  int n = 0;
  while (kLongOptions[n].name) ++n;
  return n;
}

void OptionParser::Store(int key, char flagChar, const StrPtr& value) {
  keys_[count_] = key;
  flagChars_[count_] = flagChar;
  values_[count_] = value;
  ++count_;
}

void OptionParser::Parse(int* argc, StrPtr** argv, const char* shortOpts, const int* longOpts,
                         int allowed, const ErrorId& usage, Error* e) {
  bool explain = false;
  bool ended = false;

  while (*argc > 0 && !ended) {
    const StrPtr& front = **argv;
    if (front.Length() < 2 || front[0] != '-') break;
    const StrPtr arg = TakeArgument(argc, argv);
    const char* s = arg.Text();
    const uint32_t len = arg.Length();

    if (s[1] == '-') {
      const char* body = s + 2;
      const uint32_t bodyLength = len - 2;
      const char* eq = static_cast<const char*>(std::memchr(body, '=', bodyLength));
      const StrPtr name(body, static_cast<uint32_t>(eq ? eq - body : bodyLength));
      const StrPtr afterEq =
          eq ? StrPtr(eq + 1, static_cast<uint32_t>(body + bodyLength - (eq + 1))) : StrPtr();
      // Messages show the option as "-" + name after their own dash, so as it was typed.
      StrBuf option;
      option << "-" << name;

      if (!explain && name == "explain") {
        explain = true;
        continue;
      }
      const LongOption* rec = LookupLong(longOpts, name);
      if (!rec) {
        e->Set(MsgOptions::InvalidOption).AddArg(option);
        e->Set(usage);
        return;
      }
      if (explain) {
        e->Set(usage);
        if (rec->help) e->Set(*rec->help);
        return;
      }
      if (count_ >= kMaxOptions) {
        e->Set(MsgOptions::TooManyOptions);
        return;
      }
      const int key = rec->shortChar ? rec->shortChar : rec->code;
      StrPtr value;
      switch (rec->kind) {
        case kOptionValue:
        case kOptionInteger:
        case kOptionLast:
          if (!TakeValue(rec->kind, eq != nullptr, afterEq, option, argc, argv, usage, e, &value))
            return;
          if (rec->kind == kOptionLast) ended = true;
          break;
        case kOptionOptional:
          value = afterEq;
          break;
        default:
          if (eq) {
            e->Set(MsgOptions::UnexpectedArguments);
            e->Set(usage);
            return;
          }
          value = StrPtr(kTrue, 4);
          break;
      }
      Store(key, 0, value);
      continue;
    }

    for (uint32_t i = 1; i < len; ++i) {
      const char c = s[i];
      const StrPtr fromHere(s + i, len - i);
      const int modifier = FindShortOption(shortOpts, c);
      if (modifier < 0) {
        e->Set(MsgOptions::InvalidOption).AddArg(fromHere);
        e->Set(usage);
        return;
      }
      if (explain) {
        e->Set(usage);
        const LongOption* rec = LookupShortAmongLong(longOpts, c);
        if (rec) {
          if (rec->help) e->Set(*rec->help);
        } else if (longOpts && *longOpts) {
          e->Set(MsgOptions::InvalidOption).AddArg(fromHere);
        }
        return;
      }
      if (count_ >= kMaxOptions) {
        e->Set(MsgOptions::TooManyOptions);
        return;
      }
      const StrPtr option(s + i, 1);
      if (modifier == kOptionFlag) {
        Store(static_cast<unsigned char>(c), 0, StrPtr(kTrue, 4));
        continue;
      }
      if (modifier == kOptionRest) {
        Store(static_cast<unsigned char>(c), 0, StrPtr(s + i + 1, len - i - 1));
        break;
      }
      char flagChar = 0;
      uint32_t valueAt = i + 1;
      if (modifier == kOptionFlagValue) {
        if (valueAt >= len) {
          e->Set(MsgOptions::NeedsFlagAndArgument).AddArg(option);
          e->Set(usage);
          return;
        }
        flagChar = s[valueAt++];
      }
      StrPtr value;
      if (!TakeValue(modifier, valueAt < len, StrPtr(s + valueAt, len - valueAt), option, argc,
                     argv, usage, e, &value))
        return;
      if (modifier == kOptionLast) ended = true;
      Store(static_cast<unsigned char>(c), flagChar, value);
      break;
    }
  }

  if (explain) {
    e->Set(usage);
    if (longOpts)
      for (const int* code = longOpts; *code; ++code) {
        const LongOption* rec = FindLongOptionByCode(*code);
        if (rec && rec->help) e->Set(*rec->help);
      }
    return;
  }

  const int n = *argc;
  const bool ok = (n == 0 && (allowed & kArgsNone)) || (n == 1 && (allowed & kArgsOne)) ||
                  (n == 2 && (allowed & kArgsTwo)) || (n == 3 && (allowed & kArgsThree)) ||
                  (n > 3 && (allowed & kArgsMore));
  if (!ok) {
    e->Set((allowed & kArgsNone) ? MsgOptions::UnexpectedArguments
                                 : MsgOptions::WrongArgumentCount);
    e->Set(usage);
  }
}

const StrPtr* OptionParser::GetValue(int key, int flagChar, int n) const {
  for (int i = 0; i < count_; ++i) {
    if (keys_[i] != key || FlagChar(i) != flagChar) continue;
    if (n-- == 0) return &values_[i];
  }
  return nullptr;
}
