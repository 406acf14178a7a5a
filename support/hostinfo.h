// Facts about the host the client reports or needs to find its files: the working directory, the
// host and user names, the home directory's ticket and trust files, and the C library's locale.
#pragma once

#include "support/strbuf.h"

class EnvSettings;

// Each fact may be given by a setting (through the EnvSettings passed in, or a temporary one made
// for the one question when none is) and otherwise comes from the system. Nothing is reported: a
// fact that cannot be found gives false. Reentrant; a passed EnvSettings is used by the calling
// thread only, as always.
class HostInfo {
 public:
  // The setting PWD when it has a value and may be trusted, otherwise GetCwdFromOs. A PWD taken
  // from the environment is trusted only when it is absolute, has no "." or ".." component and
  // names the very directory the process is in (same device and inode): shells export it, and it
  // goes stale when a program changes directory without updating it. A PWD given by the program
  // or a settings file stands as it is. False, with out unchanged, when nothing can be found.
  static bool GetCwd(StrBuf* out, EnvSettings* settings = nullptr);
  // The host name (gethostname, else uname's node name, else the variable COMPUTERNAME).
  static bool GetHost(StrBuf* out);
  // The setting USERNAME when it has a value, else the name of the effective user's account.
  static bool GetUser(StrBuf* out, EnvSettings* settings = nullptr);
  // The setting settingName when it has a value, else the home directory (EnvSettings::HomeDir),
  // "/" and fileName + ".txt". False, with out empty, when there is neither.
  static bool GetUserFile(const char* fileName, StrBuf* out, EnvSettings* settings,
                          const char* settingName);
  // GetUserFile with "z7tickets" and Z7TICKETS.
  static bool GetTicketFile(StrBuf* out, EnvSettings* settings = nullptr);
  // GetUserFile with "z7trust" and Z7TRUST.
  static bool GetTrustFile(StrBuf* out, EnvSettings* settings = nullptr);

  // The process's working directory as the system reports it: symbolic links resolved, no length
  // limit of its own. Linux names are bytes, so the text is the same under every character set
  // (charset is a CharSetApi number, kept for callers that pass the connection's). When the
  // directory cannot be read (it was removed, or a parent is not searchable) out is left as it was
  // and the result is false. Reentrant.
  static bool GetCwdFromOs(StrBuf* out, int charset);
  // The same, for callers without settings.
  static bool GetCwdNoSettings(StrBuf* out, int charset);
};

// The C library's current locale name for all categories (setlocale queried, nothing changed).
// False, with out unchanged, when the library reports none.
bool GetLocaleName(StrBuf* out);
