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

MarkupElement NextMarkupElement(const char* p, const char* end) {
  const char* pct = FindChar(p, end, '%');
  if (!pct) return {MarkupElement::kEnd, end, end, end, end};
  if (pct + 1 < end && pct[1] == '%') return {MarkupElement::kPercent, pct, pct, pct, pct + 2};
  if (pct + 1 < end && pct[1] == '\'') {
    const char* close = FindQuoteEnd(pct + 2, end);
    if (!close) return {MarkupElement::kUnclosed, pct, pct, pct, end};
    return {MarkupElement::kQuoted, pct, pct + 2, close, close + 2};
  }
  const char* nameEnd = FindChar(pct + 1, end, '%');
  if (!nameEnd) return {MarkupElement::kUnclosed, pct, pct, pct, end};
  return {MarkupElement::kVariable, pct, pct + 1, nameEnd, nameEnd + 1};
}

void AppendMarkupExpanded(StrBuf* out, const StrPtr& format, StrDict* dict) {
  const char* p = format.Text();
  const char* const end = p + format.Length();
  StrBuf value;
  while (p < end) {
    const MarkupElement el = NextMarkupElement(p, end);
    if (el.kind == MarkupElement::kEnd || el.kind == MarkupElement::kUnclosed) break;
    if (el.kind == MarkupElement::kPercent) {
      AppendRange(out, p, el.pct);
      out->AppendBytes("%", 1);
      p = el.next;
      continue;
    }
    if (el.kind == MarkupElement::kQuoted) {
      AppendRange(out, p, el.pct);
      AppendRange(out, el.body, el.bodyEnd);
      p = el.next;
      continue;
    }
    const char* bracket = FindChar(p, el.pct, '[');
    if (!bracket) {
      AppendRange(out, p, el.pct);
      if (Lookup(dict, el.body, el.bodyEnd, &value)) out->AppendView(value);
      p = el.next;
      continue;
    }
    const char* close = FindChar(el.next, end, ']');
    if (!close) break;
    AppendRange(out, p, bracket);
    const char* bar = FindChar(el.next, close, '|');
    if (Lookup(dict, el.body, el.bodyEnd, &value) && !value.Empty()) {
      AppendRange(out, bracket + 1, el.pct);
      out->AppendView(value);
      AppendRange(out, el.next, bar ? bar : close);
    } else if (bar) {
      AppendRange(out, bar + 1, close);
    }
    p = close + 1;
  }
  // Plain text to the end, or malformed markup: the rest from the start of the current element, as
  // it is.
  AppendRange(out, p, end);
}

void AppendMarkupUnquoted(StrBuf* out, const StrPtr& format) {
  const char* p = format.Text();
  const char* const end = p + format.Length();
  while (p < end) {
    const MarkupElement el = NextMarkupElement(p, end);
    if (el.kind == MarkupElement::kEnd || el.kind == MarkupElement::kUnclosed) break;
    if (el.kind == MarkupElement::kQuoted) {
      AppendRange(out, p, el.pct);
      AppendRange(out, el.body, el.bodyEnd);
    } else {
      // "%%" and a variable stay as they are, closing '%' included, so a variable's name is never
      // mistaken for markup.
      AppendRange(out, p, el.next);
    }
    p = el.next;
  }
  AppendRange(out, p, end);
}
