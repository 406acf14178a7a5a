// The working directory from the operating system.
#include "support/hostinfo.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

bool HostInfo::GetCwdFromOs(StrBuf* out, int) {
  // glibc sizes the buffer itself, so a directory deeper than PATH_MAX is still read. getcwd
  // already gives the one resolved name of the directory; there are no short names or drive letters
  // to expand or lower here.
  char* dir = getcwd(nullptr, 0);
  if (!dir) return false;
  // An unreachable directory (outside the process's root) is not a path anyone can use.
  if (dir[0] != '/') {
    std::free(dir);
    return false;
  }
  out->Set(dir, static_cast<uint32_t>(std::strlen(dir)));
  std::free(dir);
  return true;
}

bool HostInfo::GetCwdNoSettings(StrBuf* out, int charset) { return GetCwdFromOs(out, charset); }
