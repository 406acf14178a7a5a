// Host facts: the working directory (from a trusted PWD or the system), host and user names, the
// ticket and trust file paths, and the locale name.
#include "support/hostinfo.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/envsettings.h"

namespace {

// Whether a PWD from the environment names the directory the process is in.
bool PwdNamesCwd(const StrPtr& pwd) {
  if (pwd.Length() == 0 || pwd[0] != '/') return false;
  const char* p = pwd.Text();
  const char* end = p + pwd.Length();
  while (p < end) {
    const char* slash = static_cast<const char*>(std::memchr(p, '/', static_cast<size_t>(end - p)));
    const char* stop = slash ? slash : end;
    const size_t n = static_cast<size_t>(stop - p);
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
    p = stop + 1;
  }
  struct stat named, here;
  if (stat(pwd.Text(), &named) != 0 || stat(".", &here) != 0) return false;
  return named.st_dev == here.st_dev && named.st_ino == here.st_ino;
}

// The caller's settings, or a temporary object for the one question.
EnvSettings* SettingsFor(EnvSettings* given, std::optional<EnvSettings>* local) {
  if (given) return given;
  local->emplace();
  return &**local;
}

}  // namespace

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

bool HostInfo::GetCwd(StrBuf* out, EnvSettings* settings) {
  std::optional<EnvSettings> local;
  EnvSettings* s = SettingsFor(settings, &local);
  const EnvSetting* pwd = s->Lookup("PWD");
  if (pwd->value.Length() && (pwd->source != SRC_ENVIRONMENT || PwdNamesCwd(pwd->value))) {
    out->Set(pwd->value);
    return true;
  }
  return GetCwdFromOs(out, s->CharSet());
}

bool HostInfo::GetHost(StrBuf* out) {
  char name[HOST_NAME_MAX + 2] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0]) {
    out->Set(name);
    return true;
  }
  struct utsname u;
  if (uname(&u) == 0 && u.nodename[0]) {
    out->Set(u.nodename);
    return true;
  }
  const char* computer = std::getenv("COMPUTERNAME");
  if (computer && *computer) {
    out->Set(computer);
    return true;
  }
  return false;
}

bool HostInfo::GetUser(StrBuf* out, EnvSettings* settings) {
  std::optional<EnvSettings> local;
  EnvSettings* s = SettingsFor(settings, &local);
  if (const char* v = s->Get("USERNAME")) {
    out->Set(v);
    return true;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_name || !found->pw_name[0])
    return false;
  out->Set(found->pw_name);
  return true;
}

bool HostInfo::GetUserFile(const char* fileName, StrBuf* out, EnvSettings* settings,
                           const char* settingName) {
  std::optional<EnvSettings> local;
  EnvSettings* s = SettingsFor(settings, &local);
  if (const char* v = s->Get(settingName)) {
    out->Set(v);
    return true;
  }
  StrBuf home;
  // Without a home directory there is no file: a bare "/" + name would put it in the root.
  if (!s->HomeDir(&home)) {
    out->Clear();
    return false;
  }
  out->Set(home);
  if (home[home.Length() - 1] != platform::kDirSep) out->AppendChar(platform::kDirSep);
  out->Append(fileName).Append(".txt");
  return true;
}

bool HostInfo::GetTicketFile(StrBuf* out, EnvSettings* settings) {
  return GetUserFile("z7tickets", out, settings, "Z7TICKETS");
}

bool HostInfo::GetTrustFile(StrBuf* out, EnvSettings* settings) {
  return GetUserFile("z7trust", out, settings, "Z7TRUST");
}

bool GetLocaleName(StrBuf* out) {
  const char* name = std::setlocale(LC_ALL, nullptr);
  if (!name) return false;
  out->Set(name);
  return true;
}
