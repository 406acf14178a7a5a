// Small text operations shared across the library: "%name%" expansion, percent-escaping for traces,
// hexadecimal text, splitting lines into words, substitution, indenting, line-end cutting and byte
// dumps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/strbuf.h"

class Error;
class StrDict;

// Every operation is a free function over StrPtr and StrBuf values. Where one reads a view and
// writes a buffer, the view may point into that buffer: the operation then works from a copy. None
// of them reads past a view's length; those documented as stopping "at the NUL" stop at the first
// NUL or at the length, whichever comes first.

// Appends format to buf with each "%name%" replaced by dict's value of name. "%%" gives one '%'. An
// absent name (or a null dict) is copied as "%name%" and, when missing is given and does not
// already hold the name, stored there with the empty value, so the caller learns which names were
// absent. A '%' without a closing '%' is dropped and the rest of the format is copied as it is.
void AppendVarsExpanded(StrBuf* buf, const StrPtr& format, StrDict* dict, StrDict* missing);

// out becomes text (up to the NUL) with bytes written as '%' and two upper-case hexadecimal digits:
// normally every byte below 0x80 that is not printable (control bytes and 0x7F); in strict mode
// every byte that is not an ASCII letter or digit. With escapePercent a '%' is escaped too.
void PercentEscapeTo(const StrPtr& text, StrBuf* out, bool escapePercent, bool strict);

// Appends each line of text to buf with a tab in front; a last line without a newline gets one. An
// empty text appends nothing.
void AppendIndented(StrBuf* buf, const StrPtr& text);

// True when text is exactly 32 bytes, each 0-9, a-f or A-F.
bool IsHexDigest32(const StrPtr& text);

// Lowers A-Z in place over the length; other bytes are left alone.
void LowerAscii(StrBuf* buf);

// Appends each byte of text (over its length) to out as two upper-case hexadecimal digits.
void HexInto(const StrPtr& text, StrBuf* out);

// Append n bytes as 2n hexadecimal digits (upper or lower case); out stays NUL-terminated.
void AppendHexUpper(const uint8_t* bytes, size_t n, StrBuf* out);
void AppendHexLower(const uint8_t* bytes, size_t n, StrBuf* out);

// Turns the 2n digits at hex (either case) into n bytes. The caller guarantees 2n readable bytes;
// the digits are not checked: any other byte reads as 0.
void HexToBytes(const char* hex, uint8_t* out, size_t n);
// The checked form for text from outside: out becomes the bytes hex spells. False, with out
// emptied, when the length is odd or a byte is not a hexadecimal digit.
bool HexToBytesChecked(const StrPtr& hex, StrBuf* out);

// buf becomes text with every occurrence of pattern, found left to right, replaced by replacement
// (a null replacement is empty); replaced text is not searched again. An empty pattern copies text.
void SetSubstituted(StrBuf* buf, const StrPtr& text, const StrPtr& pattern,
                    const char* replacement);

// Drops one final newline, then one final carriage return.
void ChopLineEnd(StrBuf* buf);

// Replaces every byte from by to, in place, up to the NUL.
void ReplaceEachChar(char* text, uint32_t length, char from, char to);
void ReplaceEachChar(StrBuf* buf, char from, char to);

// Splits text (up to the NUL) at the separator byte into at most max words. Separators before a
// word are skipped; inside a word "" gives one '"', a lone '"' switches quoting on or off and is
// dropped, and a separator outside quotes ends the word. Each word is copied NUL-terminated into
// out, which is sized for the whole text up front so the pointers stored in words[0..count-1] stay
// valid until out changes. words must hold max entries. Returns the count.
int SplitQuotedWords(StrBuf* out, const StrPtr& text, char** words, int max, char separator);

// Splits a command line (up to the NUL) into at most max words separated by blanks and tabs; a word
// in double or single quotes keeps its blanks and loses the quotes. The byte right after each word
// is taken as its separator (so "a'b'" gives a and b). An opening quote without its closing quote
// makes the rest of the line one word. Each word is copied NUL-terminated into out; words receives
// count + 1 entries, words[count] pointing just past the last word's NUL. words must hold max + 1
// entries. Returns the count, or 0 with the Error set when the regular-expression engine fails.
int SplitCommandWords(StrBuf* out, const StrPtr& text, char** words, int max, Error* e);

// When text begins with "//" and another '/' follows, appends the part between them (the first
// component of a depot path) to out; otherwise appends nothing.
void ExtractRootName(const StrPtr& text, StrBuf* out);

// Writes text's bytes to the debug output as one line: printable ASCII as itself, every other byte
// as "<xx>" in lower-case hexadecimal, then a newline.
void DumpToDebug(const StrPtr& text);
