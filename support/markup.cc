// The message markup. Every scan is bounded by the format's length: formats may come from the
// server and need not hold the closing marks they open.
#include "support/markup.h"

#include <cstring>

#include "support/strdict.h"

namespace {

// Variables are looked up by at most this many bytes of their name, as a NUL-terminated copy so the
// dictionaries that compare up to the NUL see exactly the name.
constexpr size_t kMaxVarName = 63;

const char* FindChar(const char* p, const char* end, char c) {
  return p < end ? static_cast<const char*>(std::memchr(p, c, static_cast<size_t>(end - p)))
                 : nullptr;
}

// The first quote followed by '%' at or after p, or null.
const char* FindQuoteEnd(const char* p, const char* end) {
  for (; p + 1 < end; ++p)
    if (p[0] == '\'' && p[1] == '%') return p;
  return nullptr;
}

void AppendRange(StrBuf* out, const char* from, const char* to) {
  if (to > from) out->AppendBytes(from, static_cast<uint32_t>(to - from));
}

// Looks the variable up and copies its value into value (the dictionary's view may be overwritten
// by the next lookup). Answers whether the variable is present.
bool Lookup(StrDict* dict, const char* name, const char* nameEnd, StrBuf* value) {
  value->Clear();
  if (!dict) return false;
  char key[kMaxVarName + 1];
  size_t n = static_cast<size_t>(nameEnd - name);
  if (n > kMaxVarName) n = kMaxVarName;
  std::memcpy(key, name, n);
  key[n] = '\0';
  const StrPtr* v = dict->LookupValue(StrPtr(key, static_cast<uint32_t>(n)));
  if (!v) return false;
  value->Set(*v);
  return true;
}

}  // namespace

void AppendMarkupExpanded(StrBuf* out, const StrPtr& format, StrDict* dict) {
  const char* p = format.Text();
  const char* const end = p + format.Length();
  StrBuf value;
  while (p < end) {
    const char* pct = FindChar(p, end, '%');
    if (!pct) {
      AppendRange(out, p, end);
      return;
    }
    if (pct + 1 < end && pct[1] == '%') {
      AppendRange(out, p, pct);
      out->AppendBytes("%", 1);
      p = pct + 2;
      continue;
    }
    if (pct + 1 < end && pct[1] == '\'') {
      const char* close = FindQuoteEnd(pct + 2, end);
      if (!close) break;
      AppendRange(out, p, pct);
      AppendRange(out, pct + 2, close);
      p = close + 2;
      continue;
    }
    const char* name = pct + 1;
    const char* nameEnd = FindChar(name, end, '%');
    if (!nameEnd) break;
    const char* bracket = FindChar(p, pct, '[');
    if (!bracket) {
      AppendRange(out, p, pct);
      if (Lookup(dict, name, nameEnd, &value)) out->AppendView(value);
      p = nameEnd + 1;
      continue;
    }
    const char* close = FindChar(nameEnd + 1, end, ']');
    if (!close) break;
    AppendRange(out, p, bracket);
    const char* bar = FindChar(nameEnd + 1, close, '|');
    if (Lookup(dict, name, nameEnd, &value) && !value.Empty()) {
      AppendRange(out, bracket + 1, pct);
      out->AppendView(value);
      AppendRange(out, nameEnd + 1, bar ? bar : close);
    } else if (bar) {
      AppendRange(out, bar + 1, close);
    }
    p = close + 1;
  }
  // Malformed markup: the rest from the start of the current element, as it is.
  AppendRange(out, p, end);
}

void AppendMarkupUnquoted(StrBuf* out, const StrPtr& format) {
  const char* p = format.Text();
  const char* const end = p + format.Length();
  while (p < end) {
    const char* pct = FindChar(p, end, '%');
    if (!pct) break;
    if (pct + 1 < end && pct[1] == '%') {
      AppendRange(out, p, pct + 2);
      p = pct + 2;
      continue;
    }
    if (pct + 1 < end && pct[1] == '\'') {
      const char* close = FindQuoteEnd(pct + 2, end);
      if (!close) break;
      AppendRange(out, p, pct);
      AppendRange(out, pct + 2, close);
      p = close + 2;
      continue;
    }
    // A variable stays as it is, closing '%' included, so its name is never mistaken for markup.
    const char* nameEnd = FindChar(pct + 1, end, '%');
    if (!nameEnd) break;
    AppendRange(out, p, nameEnd + 1);
    p = nameEnd + 1;
  }
  AppendRange(out, p, end);
}
