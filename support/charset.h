// The numbered character sets the client works in, their names, detection of the console's set, and
// the current character set (process-wide, or the calling thread's own while per-thread mode is
// on).
#pragma once

// The table of character sets. Numbers travel to the server and index converter caches, so the
// order never changes. The class has no data; converters derive from it to share the numbering.
class CharSetApi {
 public:
  enum CharSet {
    NOCONV = 0,  // "none": bytes pass as they are
    UTF_8 = 1,
    ISO8859_1 = 2,
    UTF_16 = 3,  // "utf16-nobom"
    SHIFTJIS = 4,
    EUCJP = 5,
    WIN_US_ANSI = 6,  // "winansi", code page 1252
    WIN_US_OEM = 7,   // "winoem", code page 437
    MACOS_ROMAN = 8,
    ISO8859_15 = 9,
    ISO8859_5 = 10,
    KOI8_R = 11,
    WIN_CP_1251 = 12,
    UTF_16_LE = 13,
    UTF_16_BE = 14,
    UTF_16_LE_BOM = 15,
    UTF_16_BE_BOM = 16,
    UTF_16_BOM = 17,  // "utf16": written with a mark, read in the order a mark says
    UTF_8_BOM = 18,
    UTF_32 = 19,  // "utf32-nobom"
    UTF_32_LE = 20,
    UTF_32_BE = 21,
    UTF_32_LE_BOM = 22,
    UTF_32_BE_BOM = 23,
    UTF_32_BOM = 24,  // "utf32"
    UTF_8_UNCHECKED = 25,
    UTF_8_UNCHECKED_BOM = 26,
    CP949 = 27,
    CP936 = 28,
    CP950 = 29,
    CP850 = 30,
    CP858 = 31,
    CP1253 = 32,
    CP737 = 33,
    ISO8859_7 = 34,
    CP1250 = 35,
    CP852 = 36,
    ISO8859_2 = 37,
  };

  static constexpr int kCharSetCount = 38;

  // 38.
  static int CharSetCount();
  // The name of a number, or null when the number (taken as unsigned) is not below 38.
  static const char* Name(int charset);
  // The number of a name, -1 when unknown. Exact, case-sensitive, no aliases; "auto" answers
  // Discover().
  static int Lookup(const char* name);
  // The character set of the console input code page, or of the ANSI code page when there is no
  // console; -1 for a code page the table has no automatic entry for.
  static int Discover();
  // True for the Unicode encodings (1, 3 and 13 through 26).
  static bool IsUnicode(int charset);
  // The character set whose detection code page is cp, -1 when none (exposed for tests of the
  // table).
  static int CharSetForCodePage(int cp);
};

// The current character set: the calling thread's own value while its per-thread mode is on,
// otherwise the process-wide default (0 at load). The default is a plain value written without a
// lock; callers do not write it concurrently. The per-thread values belong to their thread.
int GetCurrentCharSet();
// Sets the thread's own value while per-thread mode is on, else the process-wide default.
// Unchecked.
void SetCurrentCharSet(int charset);
// Switches the calling thread's per-thread mode on or off; either way the thread's own value
// becomes a copy of the process-wide default.
void UseThreadCharSet(bool on);
