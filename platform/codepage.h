// The console and ANSI code pages of the host. Linux has neither, so both come from the codeset of
// the locale the environment selects, mapped to the code-page numbers the character-set table uses.
#pragma once

namespace platform {

// The console input code page: the locale's code page while standard input is a terminal, 0 (no
// console) otherwise.
int ConsoleCodePage();
// The ANSI code page: the locale's code page.
int AnsiCodePage();
// The code page of a codeset name as the C library reports it ("UTF-8", "ISO-8859-1", "EUC-JP",
// ...); case, "-" and "_" are ignored. 0 when the codeset has no code-page number.
int CodePageForCodeset(const char* codeset);

// Tests replace where the code pages come from: while a hook is set, ConsoleCodePage() answers
// hook(true) and AnsiCodePage() answers hook(false). Null restores the host's answers. Answers the
// hook that was set before.
using CodePageHook = int (*)(bool console);
CodePageHook SetCodePageHook(CodePageHook hook);

}  // namespace platform
