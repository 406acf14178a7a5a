// Feeds arbitrary patterns and subjects to the regular-expression compiler and matcher: the first
// byte picks the options, the pattern runs to the first NUL, the subject is the rest. Checks that
// match positions lie inside the subject, that remembering failures changes no answer, and that the
// substring matcher agrees with strstr.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/error.h"
#include "support/regexp.h"

namespace {

void CheckInside(const RegexProgram& p, const char* subject) {
  const size_t len = std::strlen(subject);
  for (int i = 0; i < RegexProgram::kSlots; ++i) {
    const char* s = p.StartPos(i);
    const char* e = p.EndPos(i);
    if ((s == nullptr) != (e == nullptr)) std::abort();
    if (!s) continue;
    if (s < subject || e > subject + len || s > e) std::abort();
  }
  if (!p.StartPos(0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  const int options = data[0];
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const size_t restLen = size - 1;
  const char* nul = static_cast<const char*>(std::memchr(rest, 0, restLen));
  const size_t patternLen = nul ? static_cast<size_t>(nul - rest) : restLen;
  const std::string pattern(rest, patternLen);
  const std::string subject = nul ? std::string(nul + 1, restLen - patternLen - 1) : std::string();
  // The engine reads up to the first NUL of each.
  const char* subjectText = subject.c_str();

  RegexMatcher m(options);
  Error e;
  m.Compile(pattern.c_str(), &e);
  if (e.Test()) {
    if ((options & RegexMatcher::kFixedString)) std::abort();
    return 0;
  }
  bool found = m.Match(subjectText, &e);
  if (e.Test()) std::abort();
  const int64_t len = static_cast<int64_t>(std::strlen(subjectText));
  if (m.MatchStart() < 0 || m.MatchStart() > m.MatchEnd() || m.MatchEnd() > len) std::abort();
  if ((options & RegexMatcher::kInverted) && (m.MatchStart() != 0 || m.MatchEnd() != 0))
    std::abort();

  if (options & RegexMatcher::kFixedString) {
    if (!(options & (RegexMatcher::kIgnoreCase | RegexMatcher::kInverted))) {
      const char* at = std::strstr(subjectText, pattern.c_str());
      if (found != (at != nullptr)) std::abort();
      if (at && m.MatchStart() != at - subjectText) std::abort();
    }
    return 0;
  }

  // The engine on its own, on the pattern and subject as the matcher saw them (upper-cased with the
  // case-insensitive option): remembering failures from the first step against never remembering
  // (given a budget), same answers and positions.
  const std::string seen = m.Matcher()->Pattern().ToString();
  std::string text = subjectText;
  if (options & RegexMatcher::kIgnoreCase)
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  RegexProgram remembering;
  RegexProgram plain;
  remembering.Compile(seen.c_str(), &e);
  plain.Compile(seen.c_str(), &e);
  if (e.Test()) std::abort();
  remembering.SetMemoAfter(0);
  plain.SetMemoAfter(UINT64_MAX);
  plain.SetStepLimit(200000);
  const bool a = remembering.Execute(text.c_str(), &e);
  if (e.Test()) std::abort();
  if (a) CheckInside(remembering, text.c_str());
  if (a != ((options & RegexMatcher::kInverted) ? !found : found)) std::abort();
  const bool b = plain.Execute(text.c_str(), &e);
  if (e.Test()) std::abort();
  if (!plain.LimitReached()) {
    if (a != b) std::abort();
    if (a) {
      for (int i = 0; i < RegexProgram::kSlots; ++i)
        if (remembering.StartPos(i) != plain.StartPos(i) ||
            remembering.EndPos(i) != plain.EndPos(i))
          std::abort();
    }
  }
  return 0;
}
