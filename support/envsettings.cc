// Settings: the seven sources and their order, the settings files, storing into the environment
// file and the registry, the protected password, and the home directory.
#include "support/envsettings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/protect.h"
#include "support/error.h"
#include "support/lockedreplace.h"
#include "support/messages/msgfiles.h"
#include "support/messages/msgsettings.h"
#include "support/strops.h"
#include "support/tunables.h"

extern char** environ;

namespace {

namespace registry = platform::registry;

constexpr const char* kKnownNames[] = {
    "Z7ALIASES",        "Z7ALTSYNC",         "Z7AUDIT",       "Z7AUTH",        "Z7BROKEROPTIONS",
    "Z7CHANGE",         "Z7CHARSET",         "Z7CLIENT",      "Z7CLIENTPATH",  "Z7COLORS",
    "Z7COMMANDCHARSET", "Z7CONFIG",          "Z7DEBUG",       "Z7DESCRIPTION", "Z7DIAGLOG",
    "Z7DIFF",           "Z7DIFFUNICODE",     "Z7EDITOR",      "Z7EXTENSIONS",  "Z7ENVIRO",
    "Z7FTPCHANGE",      "Z7FTPDEBUG",        "Z7FTPLOG",      "Z7FTPOPTIONS",  "Z7FTPPORT",
    "Z7FTPPREFIX",      "Z7FTPSYSLOG",       "Z7FTPTEMPLATE", "Z7HOST",        "Z7IGNORE",
    "Z7INITROOT",       "Z7JOURNAL",         "Z7LANGUAGE",    "Z7LOG",         "Z7LOGINSSO",
    "Z7MERGE",          "Z7MERGEUNICODE",    "Z7NAME",        "Z7PAGER",       "Z7PASSWD",
    "Z7PCACHE",         "Z7PFSIZE",          "Z7POPTIONS",    "Z7PORT",        "Z7ROOT",
    "Z7SSLDIR",         "Z7TARGET",          "Z7TICKETS",     "Z7TRUST",       "Z7USER",
    "Z7WEBPORT",        "Z7WEBSERVICEFLAGS", "Z7WEBVIEWER",   "Z7ZEROSYNC",
};
static_assert(sizeof kKnownNames / sizeof kKnownNames[0] == 54);

constexpr char kPasswordName[] = "Z7PASSWD";
constexpr char kServiceKeyPrefix[] = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr char kServiceKeySuffix[] = "\\Parameters";
// What ConfigFile reports, and keeps, when no configuration file was read.
constexpr char kNoConfig[] = "noconfig";

// Never destroyed: a command on another thread may still read settings while the process exits.
StrBuf& ProcessServiceName() {
  static StrBuf& name = *new StrBuf;
  return name;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool AsciiEqualFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool IsPasswordName(const char* name) { return AsciiEqualFolded(name, kPasswordName); }

bool SameByCaseMode(const StrPtr& a, const StrPtr& b) { return a.CompareByCaseMode(b) == 0; }

// The key names are indexed and snapshot under: ASCII lower case, up to the first NUL (where a
// comparison under any case mode stops).
std::string FoldedKey(std::string_view name) {
  std::string key(name.substr(0, name.find('\0')));
  for (char& c : key) c = AsciiLower(c);
  return key;
}

// Overwrites a clear text before its memory goes back.
void Wipe(std::string* s) {
  if (!s->empty()) explicit_bzero(s->data(), s->size());
  s->clear();
}

// The kernel release's "major.minor" ("6.1" of "6.1.0-18-amd64").
std::string KernelMajorMinor() {
  struct utsname u;
  if (uname(&u) != 0) return std::string();
  std::string release = u.release;
  size_t dot = release.find('.');
  if (dot == std::string::npos) {
    size_t end = 0;
    while (end < release.size() && release[end] >= '0' && release[end] <= '9') ++end;
    return release.substr(0, end);
  }
  size_t end = dot + 1;
  while (end < release.size() && release[end] >= '0' && release[end] <= '9') ++end;
  return release.substr(0, end);
}

std::string PasswdHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir)
    return std::string();
  return found->pw_dir;
}

// Makes the directories down to the key file's, hive and user directories private to the user.
int MakeKeyDirectories(const RegistryKeyRef& ref) {
  const std::string& file = ref.key.FilePath();
  const mode_t mode = ref.hive == registry::Hive::kMachine ? 0755 : 0700;
  size_t end = file.rfind('/');
  if (end == std::string::npos || end == 0) return 0;
  const std::string dir = file.substr(0, end);
  for (size_t pos = 1;;) {
    size_t slash = dir.find('/', pos);
    std::string part = dir.substr(0, slash);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

void OpenRef(RegistryKeyRef* ref, registry::Hive hive, const StrPtr& path) {
  ref->hive = hive;
  ref->path.Set(path);
  ref->openError = registry::OpenKey(hive, path.View(), false, &ref->key);
  ref->exists = true;
}

// The directory of a file path: everything before its last "/" ("/" for a file in the root).
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Steps dir to its parent; false at the root or when a relative path has no parent left.
bool StepUp(std::string* dir) {
  while (dir->size() > 1 && dir->back() == '/') dir->pop_back();
  if (dir->empty() || *dir == "/") return false;
  size_t slash = dir->rfind('/');
  if (slash == std::string::npos) return false;
  dir->resize(slash == 0 ? 1 : slash);
  return true;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Whether a line "name=value" can be written so that it reads back as the same one setting.
bool FitsSettingsLine(std::string_view name, std::string_view value) {
  return !name.empty() && name.find_first_of("=\r\n") == std::string_view::npos &&
         value.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

const char* FindEnvironmentVariable(const char* name) {
  if (!name || !*name || std::strchr(name, '=')) return nullptr;
  if (const char* v = std::getenv(name)) return v;
  if (GetCaseMode() == 0) return nullptr;
  const std::string_view want(name);
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    if (AsciiEqualFolded(std::string_view(*e, static_cast<size_t>(eq - *e)), want)) return eq + 1;
  }
  return nullptr;
}

// --- Construction

EnvSettings::EnvSettings() {
  const char* test = std::getenv(kTestRegistryVar);
  const StrPtr path(test ? test : kRegistryPath);
  OpenRef(&userKey_, registry::Hive::kUser, path);
  OpenRef(&machineKey_, registry::Hive::kMachine, path);
  serviceKey_.hive = registry::Hive::kMachine;
}

EnvSettings::EnvSettings(const EnvSettings& other)
    : cacheMade_(other.cacheMade_),
      loadCount_(other.loadCount_),
      writeKey_(other.writeKey_),
      serviceKey_(other.serviceKey_),
      userKey_(other.userKey_),
      machineKey_(other.machineKey_),
      serviceKeyPath_(other.serviceKeyPath_),
      charset_(other.charset_) {
  entries_.reserve(other.entries_.size());
  for (const auto& entry : other.entries_) entries_.push_back(std::make_unique<EnvSetting>(*entry));
  RebuildIndex();
  configFiles_.CopyFrom(other.configFiles_);
}

EnvSettings::~EnvSettings() = default;

// --- The cache

void EnvSettings::MakeCache() {
  if (cacheMade_) return;
  // Marked first: reading the environment file resolves Z7ENVIRO through this same cache.
  cacheMade_ = true;
  entries_.clear();
  index_.clear();
  LoadEnviroFile();
}

EnvSetting* EnvSettings::Find(const StrPtr& name) { return Find(name, FoldedKey(name.View())); }

EnvSetting* EnvSettings::Find(const StrPtr& name, const std::string& key) {
  // The first entry in cache order that matches, as a walk of the cache would find.
  auto [it, end] = index_.equal_range(key);
  size_t best = entries_.size();
  for (; it != end; ++it)
    if (it->second < best && SameByCaseMode(entries_[it->second]->name, name)) best = it->second;
  return best < entries_.size() ? entries_[best].get() : nullptr;
}

void EnvSettings::RebuildIndex() {
  index_.clear();
  index_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i)
    index_.emplace(FoldedKey(entries_[i]->name.View()), i);
}

EnvSetting* EnvSettings::FindOrAdd(const char* name) {
  MakeCache();
  const StrPtr n(name);
  // Folded once for the search and, when nothing is found, for the new entry's place.
  std::string key = FoldedKey(n.View());
  if (EnvSetting* found = Find(n, key)) return found;
  auto entry = std::make_unique<EnvSetting>();
  entry->name.Set(n);
  index_.emplace(std::move(key), entries_.size());
  entries_.push_back(std::move(entry));
  return entries_.back().get();
}

void EnvSettings::DropEntries(int32_t fromSource) {
  Entries kept;
  for (auto& entry : entries_)
    if (entry->source < fromSource) kept.push_back(std::move(entry));
  entries_ = std::move(kept);
  RebuildIndex();
}

void EnvSettings::Reload() {
  ++loadCount_;
  cacheMade_ = false;
  entries_.clear();
  index_.clear();
}

void EnvSettings::EnsureLoaded() { MakeCache(); }

void EnvSettings::SetCharSet(int charset) {
  charset_ = charset;
  Reload();
}

// --- Lookups

EnvSettings::KeySnapshot* EnvSettings::SnapshotFor(const RegistryKeyRef& ref) const {
  if (&ref == &serviceKey_) return &serviceSnapshot_;
  if (&ref == &userKey_) return &userSnapshot_;
  if (&ref == &machineKey_) return &machineSnapshot_;
  return nullptr;
}

void EnvSettings::DropSnapshots() {
  for (KeySnapshot* snapshot : {&serviceSnapshot_, &userSnapshot_, &machineSnapshot_}) {
    for (auto& [name, value] : snapshot->values) Wipe(&value);
    snapshot->values.clear();
    snapshot->taken = false;
  }
}

bool EnvSettings::SearchKey(const RegistryKeyRef& ref, const char* name, StrBuf* value) const {
  if (!ref.exists || !ref.key.IsOpen()) return false;
  std::string stored;
  if (KeySnapshot* snapshot = loadDepth_ > 0 ? SnapshotFor(ref) : nullptr) {
    if (!snapshot->taken) {
      snapshot->taken = true;
      std::vector<std::pair<std::string, std::string>> all;
      // An unreadable key holds nothing, as each query of it would have found.
      if (ref.key.List(&all) == 0)
        for (auto& [n, v] : all) snapshot->values.try_emplace(FoldedKey(n), std::move(v));
      for (auto& [n, v] : all) Wipe(&v);
    }
    // An empty key (the usual case) needs no folded name to say so.
    if (snapshot->values.empty()) return false;
    auto found = snapshot->values.find(FoldedKey(name));
    if (found == snapshot->values.end()) return false;
    stored = found->second;
  } else if (ref.key.Query(name, &stored) != 0) {
    return false;
  }
  if (IsPasswordName(name) && platform::IsProtectedValue(stored)) {
    std::string clear;
    // A blob that does not open (no key, damaged, made for another name) counts as not found.
    if (platform::UnprotectValue(name, stored, &clear) != 0) return false;
    value->Set(clear.data(), static_cast<uint32_t>(clear.size()));
    Wipe(&clear);
    return true;
  }
  value->Set(stored.data(), static_cast<uint32_t>(stored.size()));
  return true;
}

bool EnvSettings::SearchMachine(const char* name, StrBuf* value) const {
  if (AsciiEqualFolded(name, "CurrentVersion")) {
    std::string version = KernelMajorMinor();
    value->Set(version.data(), static_cast<uint32_t>(version.size()));
    return true;
  }
  if (AsciiEqualFolded(name, "CSDVersion")) {
    value->Clear();
    return true;
  }
  return SearchKey(machineKey_, name, value);
}

void EnvSettings::ExpandHome(EnvSetting* entry) {
  if (entry->name == "HOME" || entry->name == "USERPROFILE") return;
  if (!std::strstr(entry->value.Text(), "$home")) return;
  StrBuf home;
  HomeDir(&home);
  StrBuf expanded;
  SetSubstituted(&expanded, entry->value, StrPtr("$home"), home.Text());
  entry->value.Set(expanded);
}

EnvSetting* EnvSettings::Lookup(const char* name) {
  EnvSetting* entry = FindOrAdd(name);
  if (entry->source == SRC_UNKNOWN) {
    StrBuf value;
    int32_t source = SRC_UNSET;
    if (SearchKey(serviceKey_, name, &value)) {
      source = SRC_SERVICE;
    } else if (const char* env = FindEnvironmentVariable(name)) {
      value.Set(env);
      source = SRC_ENVIRONMENT;
    } else if (SearchKey(userKey_, name, &value)) {
      source = SRC_USER_REGISTRY;
    } else if (SearchMachine(name, &value)) {
      source = SRC_MACHINE_REGISTRY;
    }
    entry->source = source;
    entry->value.Set(value);
    entry->originFile.Clear();
    entry->resolved = 0;
  }
  if (entry->source == SRC_UNSET) return entry;
  if (!entry->resolved) {
    entry->resolved = 1;
    ExpandHome(entry);
  }
  return entry;
}

const char* EnvSettings::Get(const char* name) {
  EnvSetting* entry = Lookup(name);
  return entry->value.Length() ? entry->value.Text() : nullptr;
}

EnvSetting* EnvSettings::LookupNoRegistry(const char* name) {
  EnvSetting* entry = FindOrAdd(name);
  // The program's, the configuration's and the files' values stand; only the registry's are passed
  // over, without losing them from the cache.
  if (entry->source <= SRC_ENVIRO_FILE) return entry;
  StrBuf value;
  if (SearchKey(serviceKey_, name, &value)) {
    entry->source = SRC_SERVICE;
  } else if (const char* env = FindEnvironmentVariable(name)) {
    value.Set(env);
    entry->source = SRC_ENVIRONMENT;
  } else {
    if (entry->source == SRC_UNKNOWN) {
      entry->source = SRC_UNSET;
      entry->value.Clear();
    }
    return entry;
  }
  entry->value.Set(value);
  entry->originFile.Clear();
  entry->resolved = 1;
  return entry;
}

const char* EnvSettings::GetNoRegistry(const char* name) {
  EnvSetting* entry = LookupNoRegistry(name);
  if (entry->source > SRC_ENVIRO_FILE || entry->value.Length() == 0) return nullptr;
  return entry->value.Text();
}

bool EnvSettings::FromRegistry(const char* name) {
  int32_t source = Lookup(name)->source;
  return source == SRC_SERVICE || source == SRC_USER_REGISTRY || source == SRC_MACHINE_REGISTRY;
}

void EnvSettings::Override(const char* name, const char* value) {
  EnvSetting* entry = Lookup(name);
  entry->value.Set(value ? value : "");
  entry->source = SRC_PROGRAM;
  entry->originFile.Clear();
  entry->resolved = 1;
}

bool EnvSettings::IsKnownName(const char* name) {
  const StrPtr n(name);
  for (const char* known : kKnownNames)
    if (SameByCaseMode(n, StrPtr(known))) return true;
  // "Z7_" + server address + "_CHARSET": the per-server character set.
  return n.Length() >= 11 && n.HasPrefix("Z7_", 3) && n.HasSuffix("_CHARSET", 8);
}

bool EnvSettings::HomeDir(StrBuf* out) {
  out->Clear();
  std::string home;
  if (const char* v = Get("USERPROFILE"))
    home = v;
  else if (const char* h = Get("HOME"))
    home = h;
  else
    home = PasswdHome();
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  out->Set(home.data(), static_cast<uint32_t>(home.size()));
  return !home.empty();
}

// --- Settings files

void EnvSettings::ReadSettingsText(const StrPtr& text, int32_t source, const StrPtr& origin) {
  LoadScope load(this);
  // A file named "noconfig" in no directory is the marker ConfigFile keeps, not a file.
  const bool haveConfig = configFile_.Length() && configFile_ != kNoConfig;
  const std::string configDir = haveConfig ? ParentOf(configFile_.ToString()) : std::string();
  // One buffer each for every line: a file of many lines would otherwise cost two allocations a
  // line.
  StrBuf line;
  StrBuf name;
  for (std::string_view raw : registry::SplitLines(text.View())) {
    line.Set(raw.data(), static_cast<uint32_t>(raw.size()));
    line.TrimTrailingSpaces();
    const char* eq = static_cast<const char*>(std::memchr(line.Text(), '=', line.Length()));
    if (!eq) continue;
    TunableTable::Set(line);
    name.Set(line.Text(), static_cast<uint32_t>(eq - line.Text()));
    EnvSetting* entry = Lookup(name.Text());
    if (entry->source < source) continue;
    if (entry->source == source && entry->originFile.Length()) continue;
    const StrPtr value(eq + 1, static_cast<uint32_t>(line.Text() + line.Length() - eq - 1));
    if (haveConfig && std::strstr(line.Text(), "$configdir")) {
      StrBuf replaced;
      SetSubstituted(&replaced, value, StrPtr("$configdir"), configDir.c_str());
      entry->value.Set(replaced);
    } else {
      entry->value.Set(value);
    }
    entry->source = source;
    entry->originFile.Set(origin);
    entry->resolved = 0;
  }
}

void EnvSettings::ReadSettingsFile(const std::string& path, int32_t source) {
  std::string text;
  if (ReadSmallFile(path.c_str(), &text) != 0) return;
  ReadSettingsText(StrPtr(text.data(), static_cast<uint32_t>(text.size())), source,
                   StrPtr(path.data(), static_cast<uint32_t>(path.size())));
}

void EnvSettings::LoadEnviroFile() {
  const char* file = EnviroFile();
  if (!file) return;
  ReadSettingsFile(std::string(file), SRC_ENVIRO_FILE);
}

void EnvSettings::LoadConfig(const StrPtr& dir) { LoadConfigFiles(dir); }

void EnvSettings::LoadConfigFiles(const StrPtr& dir) {
  LoadScope load(this);
  ++loadCount_;
  const char* value = Get("Z7CONFIG");
  if (!value) return;
  const std::string name = value;
  MakeCache();
  DropEntries(SRC_CONFIG);
  // Re-read with the previous load's file still set, so "$configdir" in the environment file means
  // that file's directory.
  LoadEnviroFile();
  configFile_.Clear();
  configFiles_.RemoveAll();
  std::string current = dir.ToString();
  for (;;) {
    // An absolute name is the same file from every directory: read it once.
    const std::string path = name[0] == '/' ? name : JoinPath(current, name);
    std::string text;
    if (ReadSmallFile(path.c_str(), &text) == 0) {
      const StrPtr p(path.data(), static_cast<uint32_t>(path.size()));
      configFile_.Set(p);
      configFiles_.Add(p);
      ReadSettingsText(StrPtr(text.data(), static_cast<uint32_t>(text.size())), SRC_CONFIG, p);
    }
    if (name[0] == '/' || !StepUp(&current)) break;
  }
}

const char* EnvSettings::ConfigFile() {
  if (configFile_.Length() == 0) configFile_.Set(kNoConfig);
  return configFile_.Text();
}

const char* EnvSettings::EnviroFile() {
  if (ProcessServiceName().Length()) return nullptr;
  if (enviroFile_.Length()) return enviroFile_.Text();
  const char* value = Get("Z7ENVIRO");
  if (!value) return nullptr;
  const StrBuf copy(value);
  enviroFile_.Set(copy);
  return enviroFile_.Text();
}

void EnvSettings::SetEnviroFile(const char* path) {
  bool changed;
  if (path && *path) {
    changed = StrPtr(path).CompareByCaseMode(enviroFile_) != 0;
    enviroFile_.Set(path);
  } else {
    changed = enviroFile_.Length() != 0;
    enviroFile_.Clear();
  }
  // The file's path is part of what the generation stands for, read or not.
  if (changed) ++loadCount_;
  if (!changed || !cacheMade_) return;
  DropEntries(SRC_ENVIRO_FILE);
  LoadEnviroFile();
}

// --- Services

int EnvSettings::UseService(const char* name, bool verify) {
  if (!name) {
    writeKey_ = WriteKey::kMachine;
    ProcessServiceName().Clear();
    serviceName_.Clear();
    return 1;
  }
  ProcessServiceName().Set(name);
  serviceName_.Set(name);
  serviceKeyPath_.Clear();
  serviceKeyPath_ << kServiceKeyPrefix << name << kServiceKeySuffix;
  OpenRef(&serviceKey_, registry::Hive::kMachine, serviceKeyPath_);
  writeKey_ = WriteKey::kService;
  int made = serviceKey_.key.IsOpen() ? MakeKeyDirectories(serviceKey_) : serviceKey_.openError;
  if (verify && made != 0) return 0;
  return 1;
}

const char* EnvSettings::ServiceName() {
  const StrBuf& name = ProcessServiceName();
  return name.Length() ? name.Text() : nullptr;
}

// --- Storing

int EnvSettings::SetInEnviroFile(const char* name, const char* value, Error* e) {
  const char* chosen = EnviroFile();
  if (!chosen) return 1;
  const std::string file = chosen;
  const std::string_view v = value ? value : "";
  const std::string_view n = name ? name : "";
  // A line break in either part would add lines of its own to the file.
  if (!FitsSettingsLine(n, v)) {
    e->SetOsError("write", file.c_str(), EINVAL);
    return 1;
  }

  FileLock lock;
  if (!lock.Acquire(StrPtr(file.data(), static_cast<uint32_t>(file.size())), e)) {
    // Another holder kept the file to the end of the wait: the value belongs in this file, so it
    // goes nowhere else. A lock file that cannot be made at all fails like the file itself would.
    return e->CheckId(MsgFiles::LockTooManyTries) ? -1 : 1;
  }
  std::string text;
  int rc = ReadSmallFile(file.c_str(), &text);
  std::string out;
  bool took = false;
  bool created = false;
  unsigned mode = 0;
  if (rc == ENOENT) {
    // Removing from a file that does not exist: nothing to remove here, so the registry is asked.
    if (v.empty()) return 1;
    out.append(n).append("=").append(v).append("\n");
    took = true;
    // Made empty first, so it gets the mode any new file gets here (the kernel narrows 0666 by the
    // umask, which nothing here reads or changes); the replacement below takes that mode over.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      e->SetOsError("open for write", file.c_str(), errno);
      return 1;
    }
    created = true;
    struct stat st;
    mode = ::fstat(fd, &st) == 0 ? (st.st_mode & 07777) : 0600;
    ::close(fd);
  } else if (rc != 0) {
    e->SetOsError("open for read", file.c_str(), rc);
    return 1;
  } else {
    struct stat st;
    mode = stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    const StrPtr wanted(n.data(), static_cast<uint32_t>(n.size()));
    for (std::string_view raw : registry::SplitLines(text)) {
      while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);
      size_t eq = raw.find('=');
      if (!took && !raw.empty() && raw[0] != '#' && eq != std::string_view::npos &&
          SameByCaseMode(StrPtr(raw.data(), static_cast<uint32_t>(eq)), wanted)) {
        took = true;
        if (!v.empty()) out.append(n).append("=").append(v).append("\n");
        continue;
      }
      out.append(raw).append("\n");
    }
    if (!took && !v.empty()) {
      out.append(n).append("=").append(v).append("\n");
      took = true;
    }
  }
  if (!took) return 1;
  if (!ReplaceFileText(file.c_str(), out, mode, e)) {
    if (created) ::unlink(file.c_str());
    return 1;
  }
  lock.Release();

  EnvSetting* entry = FindOrAdd(name);
  if (entry->source >= SRC_ENVIRO_FILE) {
    entry->source = SRC_ENVIRO_FILE;
    entry->value.Set(v.data(), static_cast<uint32_t>(v.size()));
    entry->originFile.Set(file.data(), static_cast<uint32_t>(file.size()));
    entry->resolved = 0;
  }
  if (value && FindEnvironmentVariable(name))
    e->Set(MsgSettings::EnvHidesRegistry).AddTextArg(name);
  return 0;
}

int EnvSettings::SetInRegistry(const char* name, const char* value, Error* e) {
  const RegistryKeyRef& ref = writeKey_ == WriteKey::kUser      ? userKey_
                              : writeKey_ == WriteKey::kMachine ? machineKey_
                                                                : serviceKey_;
  int err = ref.key.IsOpen() ? MakeKeyDirectories(ref) : (ref.openError ? ref.openError : ENOENT);
  if (err) {
    e->SetOsError("registry", "create key", err);
    return -1;
  }
  if (value && *value) {
    std::string stored;
    if (IsPasswordName(name))
      err = platform::ProtectValue(name, value, &stored);
    else
      stored = value;
    if (!err) err = ref.key.Set(name, stored);
  } else {
    err = ref.key.Delete(name);
    if (err == ENOENT) err = 0;
  }
  if (err) {
    e->SetOsError("registry", "set key", err);
  }
  return 0;
}

void EnvSettings::Set(const char* name, const char* value, Error* e) {
  if (!name) return;
  MakeCache();
  if (!IsPasswordName(name)) {
    const int file = SetInEnviroFile(name, value, e);
    if (file <= 0) return;
  }
  if (SetInRegistry(name, value, e) != 0) return;
  if (value && FindEnvironmentVariable(name))
    e->Set(MsgSettings::EnvHidesRegistry).AddTextArg(name);
  if (EnvSetting* entry = Find(StrPtr(name)); entry && entry->source >= SRC_USER_REGISTRY) {
    entry->source = SRC_UNKNOWN;
    entry->resolved = 0;
  }
  const bool z = GetCaseMode() == 0 ? name[0] == 'Z' : AsciiLower(name[0]) == 'z';
  if (z && name[1] == '7' && !IsKnownName(name))
    e->Set(MsgSettings::UnrecognizedVariable).AddTextArg(name);
}
