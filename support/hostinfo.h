// Facts about the host the client reports or needs to find its files. So far: the process's working
// directory as the operating system reports it.
#pragma once

#include "support/strbuf.h"

class HostInfo {
 public:
  // The process's working directory as the system reports it: symbolic links resolved, no length
  // limit of its own. Linux names are bytes, so the text is the same under every character set
  // (charset is a CharSetApi number, kept for callers that pass the connection's). When the
  // directory cannot be read (it was removed, or a parent is not searchable) out is left as it was
  // and the result is false. Reentrant.
  static bool GetCwdFromOs(StrBuf* out, int charset);
  // The same, for callers without settings.
  static bool GetCwdNoSettings(StrBuf* out, int charset);
};
