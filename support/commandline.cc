// The run-time's command-line rules in both directions: joining arguments into a line that splits
// back into exactly them, and splitting a line into the arguments a program receives.
#include "support/commandline.h"

#include <cstring>

namespace {

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

void AppendBackslashes(StrBuf* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out->AppendChar('\\');
}

// The word in double quotes, written so that SplitCommandLine reads back exactly the word: a quote
// becomes \" and every run of backslashes that ends at a quote (or at the closing quote) is
// doubled.
void AppendEscapedInQuotes(StrBuf* line, const StrPtr& word) {
  line->AppendChar('"');
  uint32_t backslashes = 0;
  for (uint32_t i = 0; i < word.Length(); ++i) {
    char c = word[i];
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      AppendBackslashes(line, backslashes * 2 + 1);
    } else {
      AppendBackslashes(line, backslashes);
    }
    backslashes = 0;
    line->AppendChar(c);
  }
  AppendBackslashes(line, backslashes * 2);
  line->AppendChar('"');
}

// The program name in double quotes. Its rules know no escapes: backslashes stand as they are, and
// a '"' could only toggle the quoting, so one cannot be part of the name and is left out.
void AppendProgramInQuotes(StrBuf* line, const StrPtr& word) {
  line->AppendChar('"');
  for (uint32_t i = 0; i < word.Length(); ++i) {
    if (word[i] != '"') line->AppendChar(word[i]);
  }
  line->AppendChar('"');
}

bool NeedsQuotes(const StrPtr& word) {
  if (word.Empty()) return true;
  for (uint32_t i = 0; i < word.Length(); ++i) {
    if (IsBlankOrTab(word[i]) || word[i] == '"') return true;
  }
  return false;
}

void AppendSeparator(StrBuf* line) {
  if (!line->Empty()) line->AppendChar(' ');
}

// Calls fn(piece) for each piece of a command text by the AddSplit rule.
template <typename Fn>
void ForEachSplitPiece(const StrPtr& text, Fn fn) {
  const char* p = text.Text();
  const uint32_t n = text.Length();
  uint32_t cut = n;
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] != ' ') continue;
    if (i + 1 == n || p[i + 1] == '-' || p[i + 1] == '+' || p[i + 1] == '/') {
      cut = i;
      break;
    }
  }
  if (cut == n) {
    fn(text);
    return;
  }
  fn(StrPtr(p, cut));
  uint32_t start = cut + 1;
  for (uint32_t i = start; i <= n; ++i) {
    if (i == n || p[i] == ' ') {
      fn(StrPtr(p + start, i - start));
      start = i + 1;
    }
  }
}

}  // namespace

void CommandArgs::AddSplit(const StrPtr& text) {
  ForEachSplitPiece(text, [this](const StrPtr& piece) { args_.Add(piece); });
}

const StrBuf& CommandArgs::Join(StrBuf* out) const {
  out->Clear();
  for (int i = 0; i < args_.Size(); ++i) {
    if (i > 0) out->AppendChar(' ');
    const StrBuf* arg = args_.At(i);
    if (i == 0 && NeedsQuotes(*arg)) {
      AppendProgramInQuotes(out, *arg);
    } else if (NeedsQuotes(*arg)) {
      AppendEscapedInQuotes(out, *arg);
    } else {
      out->Append(*arg);
    }
  }
  out->PutTerminator();
  return *out;
}

void AppendQuotedArg(StrBuf* line, const StrPtr& word) {
  const bool program = line->Empty();
  AppendSeparator(line);
  if (!word.Empty() && word[0] == '"') {
    line->Append(word);
  } else if (program) {
    AppendProgramInQuotes(line, word);
  } else {
    AppendEscapedInQuotes(line, word);
  }
}

void AppendEscapedArg(StrBuf* line, const StrPtr& word) {
  AppendEscapedInQuotes(line, word);
  line->PutTerminator();
}

void AppendSplitCommand(StrBuf* line, const StrPtr& text) {
  ForEachSplitPiece(text, [line](const StrPtr& piece) { AppendQuotedArg(line, piece); });
}

void SplitCommandLine(const StrPtr& line, StrArray* argv) {
  const char* p = line.Text();
  const char* end = p + strnlen(p, line.Length());
  while (p < end && IsBlankOrTab(*p)) ++p;
  if (p == end) return;

  // The program name: quotes group and vanish, backslashes are path characters.
  StrBuf* arg = argv->AddEmpty();
  bool quoted = false;
  for (; p < end; ++p) {
    if (*p == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && IsBlankOrTab(*p)) break;
    arg->AppendChar(*p);
  }
  arg->PutTerminator();

  for (;;) {
    while (p < end && IsBlankOrTab(*p)) ++p;
    if (p == end) return;
    arg = argv->AddEmpty();
    quoted = false;
    while (p < end && (quoted || !IsBlankOrTab(*p))) {
      if (*p == '\\') {
        uint32_t n = 0;
        while (p < end && *p == '\\') {
          ++n;
          ++p;
        }
        if (p < end && *p == '"') {
          AppendBackslashes(arg, n / 2);
          if (n % 2 == 1) {
            arg->AppendChar('"');
            ++p;
          }
          // With an even count the quote is read by the next turn as a toggle.
        } else {
          AppendBackslashes(arg, n);
        }
        continue;
      }
      if (*p == '"') {
        if (quoted && p + 1 < end && p[1] == '"') {
          arg->AppendChar('"');
          p += 2;
          continue;
        }
        quoted = !quoted;
        ++p;
        continue;
      }
      arg->AppendChar(*p++);
    }
    arg->PutTerminator();
  }
}
