// The one assertion of the fuzz targets: a check that fails names its place (and what it checked,
// when the target says) on standard error, then traps, so that libFuzzer keeps the input. Test
// code only.
#pragma once

#include <cstdio>

namespace platform::testing {

using FailedCheckHook = void (*)();

// Set once by a target that has something to say or undo before the trap ends the process: an
// interpreter's pending exception to print, directories that no exit handler will remove.
inline FailedCheckHook& OnFailedCheck() {
  static FailedCheckHook hook = nullptr;
  return hook;
}

// file and line default to the caller's place.
inline void Check(bool ok, const char* what = nullptr, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%d: check failed%s%s\n", file, line, what ? ": " : "", what ? what : "");
  std::fflush(stderr);
  if (FailedCheckHook hook = OnFailedCheck()) hook();
  __builtin_trap();
}

}  // namespace platform::testing
