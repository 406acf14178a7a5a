// The shared text operations: expansion, escaping, hexadecimal text, word splitting, substitution
// and the small line helpers.
#include "support/strops.h"

#include <cstring>

#include "support/debug.h"
#include "support/error.h"
#include "support/regexp.h"
#include "support/strdict.h"

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

// -1 for a byte that is not a hexadecimal digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Printable in the C locale; fixed here so traces don't change with the host's locale.
bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// The length of the view up to its first NUL.
uint32_t LengthToNul(const StrPtr& s) {
  const void* nul = std::memchr(s.Text(), 0, s.Length());
  return nul ? static_cast<uint32_t>(static_cast<const char*>(nul) - s.Text()) : s.Length();
}

// Whether the view's bytes lie in the buffer's allocation, so writing the buffer could move or
// overwrite them.
bool Overlaps(const StrBuf& buf, const StrPtr& s) {
  if (buf.Size() == 0) return false;
  const char* begin = buf.Text();
  const char* end = begin + buf.Size();
  return s.Text() >= begin && s.Text() < end;
}

// Empties the buffer and keeps its text NUL-terminated (Clear alone leaves the old first byte).
void ClearText(StrBuf* buf) {
  buf->Clear();
  if (buf->Size() > 0) buf->Text()[0] = 0;
}

void AppendHex(const uint8_t* bytes, size_t n, const char* digits, StrBuf* out) {
  if (n == 0) return;
  char* p = out->AddSpace(static_cast<uint32_t>(2 * n));
  for (size_t i = 0; i < n; ++i) {
    *p++ = digits[bytes[i] >> 4];
    *p++ = digits[bytes[i] & 15];
  }
  out->PutTerminator();
}

// Sizes out for need bytes plus its own NUL without changing where its text lives afterwards;
// returns the start. The length is left at 0 so the caller sets it once the words are written.
char* ReserveWordArea(StrBuf* out, uint32_t need) {
  out->Clear();
  out->AddSpace(need + 1);
  out->SetLength(0);
  return out->Text();
}

}  // namespace

void AppendVarsExpanded(StrBuf* buf, const StrPtr& format, StrDict* dict, StrDict* missing) {
  if (Overlaps(*buf, format)) {
    StrBuf copy(format);
    AppendVarsExpanded(buf, copy, dict, missing);
    return;
  }
  const char* p = format.Text();
  const char* end = p + format.Length();
  while (p < end) {
    const char* pct = static_cast<const char*>(std::memchr(p, '%', end - p));
    if (!pct) {
      buf->AppendBytes(p, static_cast<uint32_t>(end - p));
      break;
    }
    buf->AppendBytes(p, static_cast<uint32_t>(pct - p));
    const char* nameStart = pct + 1;
    const char* close = static_cast<const char*>(std::memchr(nameStart, '%', end - nameStart));
    if (!close) {
      // The lone '%' is dropped; what follows is plain text.
      buf->AppendBytes(nameStart, static_cast<uint32_t>(end - nameStart));
      break;
    }
    if (close == nameStart) {
      buf->AppendChar('%');
    } else {
      StrPtr name(nameStart, static_cast<uint32_t>(close - nameStart));
      const StrPtr* value = dict ? dict->LookupValue(name) : nullptr;
      if (value) {
        buf->AppendView(*value);
      } else {
        buf->AppendBytes(pct, static_cast<uint32_t>(close + 1 - pct));
        if (missing && !missing->LookupValue(name)) missing->StoreEmpty(name);
      }
    }
    p = close + 1;
  }
}

void PercentEscapeTo(const StrPtr& text, StrBuf* out, bool escapePercent, bool strict) {
  if (Overlaps(*out, text)) {
    StrBuf copy(text);
    PercentEscapeTo(copy, out, escapePercent, strict);
    return;
  }
  ClearText(out);
  uint32_t n = LengthToNul(text);
  for (uint32_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool escape;
    if (strict)
      escape = !IsAsciiAlnum(c);
    else
      escape = (c < 0x80 && !IsPrintableAscii(c)) || (escapePercent && c == '%');
    if (escape) {
      char hex[3] = {'%', kUpperDigits[c >> 4], kUpperDigits[c & 15]};
      out->AppendBytes(hex, 3);
    } else {
      out->AppendChar(static_cast<char>(c));
    }
  }
}

void AppendIndented(StrBuf* buf, const StrPtr& text) {
  if (Overlaps(*buf, text)) {
    StrBuf copy(text);
    AppendIndented(buf, copy);
    return;
  }
  const char* p = text.Text();
  const char* end = p + text.Length();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* lineEnd = nl ? nl : end;
    buf->AppendChar('\t');
    buf->AppendBytes(p, static_cast<uint32_t>(lineEnd - p));
    buf->AppendChar('\n');
    p = nl ? nl + 1 : end;
  }
}

bool IsHexDigest32(const StrPtr& text) {
  if (text.Length() != 32) return false;
  for (uint32_t i = 0; i < 32; ++i)
    if (HexValue(text[i]) < 0) return false;
  return true;
}

void LowerAscii(StrBuf* buf) {
  char* p = buf->Text();
  for (uint32_t i = 0; i < buf->Length(); ++i)
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
}

void HexInto(const StrPtr& text, StrBuf* out) {
  if (Overlaps(*out, text)) {
    StrBuf copy(text);
    HexInto(copy, out);
    return;
  }
  AppendHexUpper(reinterpret_cast<const uint8_t*>(text.Text()), text.Length(), out);
}

void AppendHexUpper(const uint8_t* bytes, size_t n, StrBuf* out) {
  AppendHex(bytes, n, kUpperDigits, out);
}

void AppendHexLower(const uint8_t* bytes, size_t n, StrBuf* out) {
  AppendHex(bytes, n, kLowerDigits, out);
}

void HexToBytes(const char* hex, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    out[i] = static_cast<uint8_t>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
  }
}

bool HexToBytesChecked(const StrPtr& hex, StrBuf* out) {
  if (Overlaps(*out, hex)) {
    StrBuf copy(hex);
    return HexToBytesChecked(copy, out);
  }
  ClearText(out);
  if (hex.Length() % 2 != 0) return false;
  uint32_t n = hex.Length() / 2;
  char* p = n ? out->AddSpace(n) : nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      ClearText(out);
      return false;
    }
    p[i] = static_cast<char>((hi << 4) | lo);
  }
  out->PutTerminator();
  return true;
}

void SetSubstituted(StrBuf* buf, const StrPtr& text, const StrPtr& pattern,
                    const char* replacement) {
  if (Overlaps(*buf, text) || Overlaps(*buf, pattern) ||
      (replacement && Overlaps(*buf, StrPtr(replacement)))) {
    StrBuf textCopy(text);
    StrBuf patternCopy(pattern);
    StrBuf replacementCopy(replacement ? replacement : "");
    SetSubstituted(buf, textCopy, patternCopy, replacementCopy.Text());
    return;
  }
  ClearText(buf);
  const std::string_view whole = text.View();
  const std::string_view needle = pattern.View();
  if (needle.empty()) {
    buf->AppendView(text);
    return;
  }
  size_t pos = 0;
  for (;;) {
    size_t hit = whole.find(needle, pos);
    if (hit == std::string_view::npos) break;
    buf->AppendBytes(whole.data() + pos, static_cast<uint32_t>(hit - pos));
    if (replacement) buf->AppendCString(replacement);
    pos = hit + needle.size();
  }
  buf->AppendBytes(whole.data() + pos, static_cast<uint32_t>(whole.size() - pos));
}

void ChopLineEnd(StrBuf* buf) {
  uint32_t n = buf->Length();
  if (n > 0 && buf->Text()[n - 1] == '\n') --n;
  if (n > 0 && buf->Text()[n - 1] == '\r') --n;
  if (n != buf->Length()) buf->Truncate(n);
}

void ReplaceEachChar(char* text, uint32_t length, char from, char to) {
  for (uint32_t i = 0; i < length && text[i]; ++i)
    if (text[i] == from) text[i] = to;
}

void ReplaceEachChar(StrBuf* buf, char from, char to) {
  ReplaceEachChar(buf->Text(), buf->Length(), from, to);
}

int SplitQuotedWords(StrBuf* out, const StrPtr& text, char** words, int max, char separator) {
  if (Overlaps(*out, text)) {
    StrBuf copy(text);
    return SplitQuotedWords(out, copy, words, max, separator);
  }
  const uint32_t n = LengthToNul(text);
  const char* in = text.Text();
  // A word's bytes and its NUL never outnumber the input bytes it took plus one.
  char* area = ReserveWordArea(out, n + 2);
  uint32_t used = 0;
  uint32_t i = 0;
  int count = 0;
  while (count < max) {
    while (i < n && in[i] == separator) ++i;
    if (i >= n) break;
    words[count++] = area + used;
    bool quoted = false;
    while (i < n) {
      char c = in[i];
      if (c == '"') {
        if (i + 1 < n && in[i + 1] == '"') {
          area[used++] = '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      if (c == separator && !quoted) break;
      area[used++] = c;
      ++i;
    }
    area[used++] = 0;
  }
  out->SetLength(used);
  area[used] = 0;
  return count;
}

int SplitCommandWords(StrBuf* out, const StrPtr& text, char** words, int max, Error* e) {
  RegexProgram program;
  program.Compile("\"([^\"]*)\"|'([^']*)'|([^\"' \t]+)", e);
  if (!program.Compiled()) return 0;
  if (max < 0) max = 0;

  // The engine reads NUL-terminated subjects, so it works on a private copy that cannot move while
  // the words are taken; out may then be the text's own buffer.
  StrBuf subject(text.Text(), LengthToNul(text));
  const uint32_t n = subject.Length();
  const char* in = subject.Text();
  // Each word's bytes and NUL come from its match and the byte after it, except the last word's
  // NUL.
  char* area = ReserveWordArea(out, n + 1);
  uint32_t used = 0;
  uint32_t pos = 0;
  int count = 0;
  words[0] = area;
  while (count < max && pos < n) {
    char c = in[pos];
    if (c == ' ' || c == '\t') {
      ++pos;
      continue;
    }
    const char* content;
    uint32_t contentLength;
    uint32_t next;
    const char* close = nullptr;
    if (c == '"' || c == '\'')
      close = static_cast<const char*>(std::memchr(in + pos + 1, c, n - pos - 1));
    if ((c == '"' || c == '\'') && !close) {
      // Without its closing quote the rest of the line is the word.
      content = in + pos + 1;
      contentLength = n - pos - 1;
      next = n;
    } else {
      if (!program.Execute(in + pos, e)) {
        if (program.HadError()) return 0;
        break;
      }
      int group = 0;
      for (int g = 1; g <= 3 && !group; ++g)
        if (program.StartPos(g)) group = g;
      content = program.StartPos(group);
      contentLength = static_cast<uint32_t>(program.EndPos(group) - content);
      // The byte after the match is its separator; the end of the line has none.
      uint32_t matchEnd = static_cast<uint32_t>(program.EndPos(0) - in);
      next = matchEnd < n ? matchEnd + 1 : n;
    }
    std::memcpy(area + used, content, contentLength);
    used += contentLength;
    area[used++] = 0;
    ++count;
    words[count] = area + used;
    pos = next;
  }
  out->SetLength(used);
  area[used] = 0;
  return count;
}

void ExtractRootName(const StrPtr& text, StrBuf* out) {
  const std::string_view s = text.View();
  if (s.size() < 2 || s[0] != '/' || s[1] != '/') return;
  size_t slash = s.find('/', 2);
  if (slash == std::string_view::npos) return;
  if (Overlaps(*out, text)) {
    StrBuf copy(text.Text() + 2, static_cast<uint32_t>(slash - 2));
    out->AppendView(copy);
    return;
  }
  out->AppendBytes(text.Text() + 2, static_cast<uint32_t>(slash - 2));
}

void DumpToDebug(const StrPtr& text) {
  StrBuf line;
  for (uint32_t i = 0; i < text.Length(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsPrintableAscii(c)) {
      line.AppendChar(static_cast<char>(c));
    } else {
      char hex[4] = {'<', kLowerDigits[c >> 4], kLowerDigits[c & 15], '>'};
      line.AppendBytes(hex, 4);
    }
  }
  DebugOut::Printf("%s\n", line.Text());
}
