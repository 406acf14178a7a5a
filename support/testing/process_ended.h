// Whether a process a test started (or one its child started) has ended, read from outside it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace support::testing {

// The process with that id has ended: it is gone, or a zombie that nobody has reaped yet (a
// grandchild is left to whoever adopts it).
inline bool ProcessEnded(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t name = text.rfind(')');
  return name == std::string::npos || (name + 2 < text.size() && text[name + 2] == 'Z');
}

}  // namespace support::testing
