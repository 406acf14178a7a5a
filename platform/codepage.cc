// Code pages from the locale's codeset: the environment's LC_ALL, LC_CTYPE or LANG pick a locale
// whose codeset the C library names; a fixed table turns that name into a code-page number.
#include "platform/codepage.h"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>

namespace platform {
namespace {

std::atomic<CodePageHook> g_hook{nullptr};

struct CodesetEntry {
  const char* name;  // upper case, without "-" and "_"
  int codePage;
};

constexpr CodesetEntry kCodesets[] = {
    {"UTF8", 65001},     {"ISO88591", 28591}, {"ISO88592", 28592},     {"ISO88593", 28593},
    {"ISO88594", 28594}, {"ISO88595", 28595}, {"ISO88596", 28596},     {"ISO88597", 28597},
    {"ISO88598", 28598}, {"ISO88599", 28599}, {"ISO885913", 28603},    {"ISO885915", 28605},
    {"KOI8R", 20866},    {"KOI8U", 21866},    {"CP1250", 1250},        {"CP1251", 1251},
    {"CP1252", 1252},    {"CP1253", 1253},    {"CP1254", 1254},        {"CP1255", 1255},
    {"CP1256", 1256},    {"CP1257", 1257},    {"CP1258", 1258},        {"EUCJP", 20932},
    {"SHIFTJIS", 932},   {"SJIS", 932},       {"CP932", 932},          {"WINDOWS31J", 932},
    {"GBK", 936},        {"GB2312", 936},     {"CP936", 936},          {"GB18030", 54936},
    {"BIG5", 950},       {"BIG5HKSCS", 950},  {"CP950", 950},          {"EUCKR", 949},
    {"CP949", 949},      {"UHC", 949},        {"ANSIX3.41968", 20127}, {"ASCII", 20127},
    {"USASCII", 20127},  {"CP437", 437},      {"IBM437", 437},         {"CP850", 850},
    {"IBM850", 850},     {"CP852", 852},      {"IBM852", 852},         {"CP858", 858},
    {"IBM858", 858},     {"CP737", 737},      {"MACINTOSH", 10000},    {"TIS620", 874},
};

// The code page of the locale the environment selects, without touching the process's own locale.
int LocaleCodePage() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (!loc) loc = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  if (!loc) return 0;
  int cp = CodePageForCodeset(nl_langinfo_l(CODESET, loc));
  freelocale(loc);
  return cp;
}

}  // namespace

int CodePageForCodeset(const char* codeset) {
  if (!codeset) return 0;
  char key[32];
  size_t n = 0;
  for (const char* p = codeset; *p; ++p) {
    if (*p == '-' || *p == '_') continue;
    if (n + 1 >= sizeof(key)) return 0;
    key[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  key[n] = '\0';
  for (const CodesetEntry& e : kCodesets) {
    if (std::strcmp(e.name, key) == 0) return e.codePage;
  }
  return 0;
}

int ConsoleCodePage() {
  if (CodePageHook hook = g_hook.load()) return hook(true);
  return isatty(STDIN_FILENO) ? LocaleCodePage() : 0;
}

int AnsiCodePage() {
  if (CodePageHook hook = g_hook.load()) return hook(false);
  return LocaleCodePage();
}

CodePageHook SetCodePageHook(CodePageHook hook) { return g_hook.exchange(hook); }

}  // namespace platform
