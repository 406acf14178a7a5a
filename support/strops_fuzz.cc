// Runs the text operations that read outside input (command lines and word lists from settings,
// expansion templates from the server, hexadecimal text) over arbitrary bytes held in exact-size
// heap copies, and checks the properties each one promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/error.h"
#include "support/strbufdict.h"
#include "support/strops.h"

namespace {

// Only upper-case digits count, as the escapes use them; a lower-case one gives -1 and makes the
// caller abort.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void CheckSplitQuoted(const StrPtr& text, char separator, int max) {
  StrBuf out;
  // The fuzz entry passes at most 1 + 15 = 16 as max.
  char* words[17];
  int count = SplitQuotedWords(&out, text, words, max, separator);
  if (count < 0 || count > max) std::abort();
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (words[i] < out.Text() || words[i] >= out.Text() + out.Size()) std::abort();
    size_t n = std::strlen(words[i]);
    if (words[i] + n >= out.Text() + out.Size()) std::abort();
    total += n;
  }
  // Splitting only drops bytes, and "" shrinks to one '"', so the words together cannot be longer
  // than text.
  if (total > text.Length()) std::abort();
}

void CheckSplitCommand(const StrPtr& text, int max) {
  StrBuf out;
  // One entry beyond max is needed for the end mark; max is at most 15 here.
  char* words[18];
  Error e;
  int count = SplitCommandWords(&out, text, words, max, &e);
  if (e.Test() || count < 0 || count > max) std::abort();
  // Words lie back to back: for "a bc", words[1] is words[0] + 2 and the end mark is words[1] + 3.
  for (int i = 0; i < count; ++i)
    if (words[i + 1] != words[i] + std::strlen(words[i]) + 1) std::abort();
  // With no words, words[0] is itself the end mark. The mark may equal the end of out, hence > and
  // not >=.
  if (words[0] != out.Text() || words[count] > out.Text() + out.Size()) std::abort();
}

// Decoding the escapes gives back the text up to its NUL, and strict output is letters, digits and
// escapes only.
void CheckPercentEscape(const StrPtr& text, bool escapePercent, bool strict) {
  StrBuf out;
  PercentEscapeTo(text, &out, escapePercent, strict);
  std::string decoded;
  for (uint32_t i = 0; i < out.Length(); ++i) {
    char c = out.Text()[i];
    // When neither mode escapes '%', a copied "%09" looks just like an escaped tab, so nothing is
    // decoded and the last comparison is skipped.
    if (c == '%' && (escapePercent || strict)) {
      if (i + 2 >= out.Length()) std::abort();
      int hi = HexDigit(out.Text()[i + 1]);
      int lo = HexDigit(out.Text()[i + 2]);
      if (hi < 0 || lo < 0) std::abort();
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if (strict && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
      std::abort();
    decoded.push_back(c);
  }
  // Escaping stops at the first NUL, so only the bytes before it can come back.
  const void* nul = std::memchr(text.Text(), 0, text.Length());
  size_t n = nul ? static_cast<const char*>(nul) - text.Text() : text.Length();
  if ((escapePercent || strict) && decoded != std::string(text.Text(), n)) std::abort();
}

void CheckHex(const StrPtr& text) {
  StrBuf bytes;
  bool ok = HexToBytesChecked(text, &bytes);
  if (!ok) {
    // Refused text must leave nothing behind, even when good pairs came before the bad byte.
    if (bytes.Length() != 0) std::abort();
    return;
  }
  StrBuf back;
  HexInto(bytes, &back);
  if (back.Length() != text.Length()) std::abort();
  for (uint32_t i = 0; i < back.Length(); ++i) {
    char c = text.Text()[i];
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (back.Text()[i] != c) std::abort();
  }
  // Here text is known to hold digits only, so the length alone decides.
  if (IsHexDigest32(text) != (text.Length() == 32)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The shift binds before the comparison: the limit is 16384 bytes, control byte included.
  if (size < 1 || size > 1 << 14) return 0;
  const uint8_t control = data[0];
  ++data;
  --size;
  // No NUL follows the copy, so a read past the length leaves the allocation, where a sanitizer
  // can notice it.
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  std::memcpy(copy.get(), data, size);
  const StrPtr text(copy.get(), static_cast<uint32_t>(size));

  // Control 0x35 picks ',' with max 4, then max 3 for the command split, and escapePercent without
  // strict.
  const char separators[] = {' ', ',', '"', '\0'};
  CheckSplitQuoted(text, separators[control & 3], 1 + (control >> 4));
  CheckSplitCommand(text, control >> 4);
  CheckPercentEscape(text, control & 1, control & 2);
  // Repeated with escapePercent set, so the decoded text is compared whatever the control byte
  // says.
  CheckPercentEscape(text, true, false);
  CheckHex(text);

  StrBufDict dict;
  dict.StoreValue("a", "x");
  dict.StoreValue("b", "%a%");
  dict.StoreValue("", "never");
  StrBufDict missing;
  StrBuf expanded("pre");
  AppendVarsExpanded(&expanded, text, &dict, &missing);
  StrPtr name, value;
  // "%%" is no name, so the empty name must not be recorded, nor may one that dict holds.
  for (int i = 0; missing.EntryAt(i, &name, &value); ++i)
    if (name.Length() == 0 || dict.LookupValue(name)) std::abort();

  // Replacing a pattern by itself changes nothing.
  uint32_t patternLength = control & 3;
  if (patternLength > text.Length()) patternLength = text.Length();
  StrBuf pattern(text.Text(), patternLength);
  StrBuf substituted;
  SetSubstituted(&substituted, text, pattern, pattern.Text());
  // The replacement is a C string and ends at a NUL, so a pattern holding one is not replaced by
  // itself.
  if (std::memchr(pattern.Text(), 0, pattern.Length()) == nullptr && !(substituted == text))
    std::abort();

  StrBuf chopped(text);
  ChopLineEnd(&chopped);
  if (chopped.Length() > text.Length() || text.Length() - chopped.Length() > 2 ||
      std::memcmp(chopped.Text(), text.Text(), chopped.Length()) != 0)
    std::abort();

  StrBuf indented;
  AppendIndented(&indented, text);
  // Only one extra byte is certain: "a\n" gains a tab but no newline.
  if (text.Length() && (indented.Length() < text.Length() + 1 || indented.Text()[0] != '\t'))
    std::abort();

  StrBuf root;
  ExtractRootName(text, &root);
  // The 3 counts the two leading slashes and the closing one: "//d/" is 4 bytes for the root "d".
  if (root.Length() && (root.Length() + 3 > text.Length() ||
                        std::memcmp(root.Text(), text.Text() + 2, root.Length()) != 0))
    std::abort();
  return 0;
}
