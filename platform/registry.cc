// The file-backed settings store: resolving the hive roots, naming key files, reading and rewriting
// them. Writers of a hive take one lock and replace a key file by renaming a finished temporary
// file over it, so readers need no lock and never see half a file.
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/replacesteps.h"

namespace platform::registry {
namespace {

// Never destroyed: a command on another thread may still look a value up while the process exits.
std::string& TestRoot() {
  static std::string& root = *new std::string;
  return root;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Call only after IsHex has accepted c: the last branch takes whatever is left as an upper-case
// digit, so 'F' gives 15 but 'G' would give 16 instead of an error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// c is unsigned because c >> 4 indexes the table: a negative char would shift to a negative index.
// '%' is 0x25, so it comes out as %25.
void AppendEscaped(std::string* out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Absolute(std::string dir) {
  if (dir.empty() || dir[0] == '/') return dir;
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return dir;
  std::string abs = cwd;
  std::free(cwd);
  if (abs.back() != '/') abs += '/';
  return abs + dir;
}

std::string NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

std::string PasswdHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir)
    return std::string();
  return found->pw_dir;
}

// Makes dir and any missing parents with mode; an existing directory is fine.
int MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return EINVAL;
  size_t pos = 1;
  for (;;) {
    size_t slash = dir.find('/', pos);
    std::string part = dir.substr(0, slash);
    if (!part.empty() && part != "/" && mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return errno;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the last path has to be
  // checked to be a directory.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

mode_t DirMode(Hive hive) { return hive == Hive::kMachine ? 0755 : 0700; }
mode_t FileMode(Hive hive) { return hive == Hive::kMachine ? 0644 : 0600; }

// Reads the whole key file. ENOENT when it does not exist.
int ReadKeyFile(const std::string& path, std::string* text) {
  return ReadWholeFile(path.c_str(), text, Key::kMaxKeyFileSize);
}

// Writes text to a fresh file beside path and renames it over path.
int ReplaceFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary file sits in the same directory because rename works only within one file
  // system. mkostemp fills in the X's inside tmp itself, so tmp holds the real name afterwards.
  std::string tmp = path + ".tmp.XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  ReplaceStep failed;
  return FinishReplacement(fd, tmp, path, text, mode, &failed);
}

// Holds the hive's writer lock for its lifetime.
class HiveLock {
 public:
  explicit HiveLock(const std::string& hiveDir, mode_t mode) {
    // The lock has a file of its own: a key file is swapped for a new one at each write, so a lock
    // on it would not hold back a writer that opens the new one. O_CREAT does not make
    // directories, so hiveDir must exist.
    std::string path = hiveDir + "/" + kLockFileName;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    // Blocks until the lock is free. A flock belongs to the open file description, and each
    // HiveLock opens its own, so this excludes other threads of the process as well as other
    // processes. A wait cut short by a signal is resumed.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~HiveLock() {
    // Closing the descriptor releases the lock. The lock file itself stays, since removing it
    // would let two writers lock different files of that name.
    if (fd_ >= 0) close(fd_);
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  int Error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Rewrites the key file under the hive lock. change gets the current lines (the file's own text per
// line) and returns false to leave the file alone; *result then says why.
template <typename Change>
int RewriteKey(const Key& key, Change change) {
  // The key's directory lies inside the hive directory, so this also makes the place where the
  // lock file goes and has to come before the lock.
  int e = MakeDirs(key.FilePath().substr(0, key.FilePath().rfind('/')), DirMode(key.GetHive()));
  if (e) return e;
  HiveLock lock(key.HiveDir(), FileMode(key.GetHive()));
  if (lock.Error()) return lock.Error();
  std::string text;
  // Read only once the lock is held: two writers starting from the same old text would each write
  // it back without the other's change.
  e = ReadKeyFile(key.FilePath(), &text);
  // A missing file counts as an empty key. Other read errors must stop here, or the rewrite would
  // replace the existing values with just the new one.
  if (e && e != ENOENT) return e;
  // The lines are views into text, so text must stay unchanged until change has copied what it
  // keeps into out.
  std::vector<std::string_view> lines = SplitLines(text);
  std::vector<std::string> out;
  int result = change(lines, &out);
  if (result) return result;
  std::string joined;
  for (const std::string& l : out) {
    joined += l;
    joined += '\n';
  }
  return ReplaceFile(key.FilePath(), joined, FileMode(key.GetHive()));
}

}  // namespace

void SetRootForTesting(std::string dir) { TestRoot() = std::move(dir); }

std::string HiveDirectory(Hive hive) {
  std::string root = TestRoot();
  if (root.empty()) root = NonEmptyEnv("Z7REGISTRY");
  if (!root.empty()) {
    root = Absolute(root);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root + (hive == Hive::kUser ? "/user" : "/machine");
  }
  if (hive == Hive::kMachine) return kMachineHiveDir;
  // Per the XDG rules a relative XDG_CONFIG_HOME is ignored.
  std::string config = NonEmptyEnv("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') {
    std::string home = NonEmptyEnv("HOME");
    if (home.empty()) home = PasswdHome();
    if (home.empty()) return std::string();
    config = Absolute(home) + "/.config";
  }
  while (config.size() > 1 && config.back() == '/') config.pop_back();
  return config + "/quorvale/registry/user";
}

int EnsureHiveDirectory(Hive hive) {
  std::string dir = HiveDirectory(hive);
  if (dir.empty()) return ENOENT;
  return MakeDirs(dir, DirMode(hive));
}

std::string KeyFileName(std::string_view subkeyPath) {
  std::string out;
  bool inComponent = false;
  for (char c : subkeyPath) {
    if (c == '\\' || c == '/') {
      inComponent = false;
      continue;
    }
    if (!inComponent) {
      if (!out.empty()) out += '/';
      inComponent = true;
    }
    // Unsigned, because as a signed char the bytes from 0x80 up would compare below 0x20 and be
    // escaped. Escaping '%' itself keeps names apart: a.b becomes a%2Eb, while a literal a%2Eb
    // becomes a%252eb.
    unsigned char u = static_cast<unsigned char>(AsciiLower(c));
    if (u < 0x20 || u == 0x7f || u == '%' || u == '.')
      AppendEscaped(&out, u);
    else
      out.push_back(static_cast<char>(u));
  }
  if (out.empty()) return out;
  return out + kKeySuffix;
}

int OpenKey(Hive hive, std::string_view subkeyPath, bool create, Key* key) {
  *key = Key();
  std::string name = KeyFileName(subkeyPath);
  if (name.empty()) return EINVAL;
  std::string dir = HiveDirectory(hive);
  if (dir.empty()) return ENOENT;
  std::string file = dir + "/" + name;
  if (create) {
    int e = MakeDirs(file.substr(0, file.rfind('/')), DirMode(hive));
    if (e) return e;
  }
  key->hive_ = hive;
  key->hiveDir_ = std::move(dir);
  key->file_ = std::move(file);
  return 0;
}

std::string EncodeLine(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() + value.size() + 1);
  auto put = [&out](std::string_view part, bool isName) {
    for (size_t i = 0; i < part.size(); ++i) {
      unsigned char u = static_cast<unsigned char>(part[i]);
      // Escaping control bytes keeps a value with line breaks on one line, and escaping '=' leaves
      // the separator as the only raw one. A '#' matters only where it would start the line.
      if (u < 0x20 || u == 0x7f || u == '%' || u == '=' || (isName && i == 0 && u == '#'))
        AppendEscaped(&out, u);
      else
        out.push_back(static_cast<char>(u));
    }
  };
  put(name, true);
  out += '=';
  put(value, false);
  return out;
}

// On false, name and value may already hold partial text, since each part is decoded straight into
// its output; use them only after true.
bool DecodeLine(std::string_view line, std::string* name, std::string* value) {
  if (line.empty() || line[0] == '#') return false;
  // Split before decoding: in a%3Db=c the name becomes a=b without its decoded '=' being taken for
  // the separator.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  auto decode = [](std::string_view in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '%') {
        out->push_back(in[i]);
        continue;
      }
      // i is below in.size(), so the subtraction cannot wrap. In "%4" only two bytes remain, and
      // the test stops before in[i + 2] is read.
      if (in.size() - i < 3 || !IsHex(in[i + 1]) || !IsHex(in[i + 2])) return false;
      out->push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
      i += 2;
    }
    return true;
  };
  return decode(line.substr(0, eq), name) && decode(line.substr(eq + 1), value);
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

int Key::Query(std::string_view name, std::string* value) const {
  if (!IsOpen()) return EBADF;
  std::string text;
  int e = ReadKeyFile(file_, &text);
  if (e) return e;
  std::string n, v;
  for (std::string_view line : SplitLines(text)) {
    if (DecodeLine(line, &n, &v) && NamesEqual(n, name)) {
      *value = std::move(v);
      return 0;
    }
  }
  return ENOENT;
}

int Key::List(std::vector<std::pair<std::string, std::string>>* values) const {
  // Cleared ahead of every return, so a failed call leaves no old entries behind. Unlike Query,
  // which stops at the first match, this reports duplicates of a name too.
  values->clear();
  if (!IsOpen()) return EBADF;
  std::string text;
  int e = ReadKeyFile(file_, &text);
  if (e) return e;
  std::string n, v;
  for (std::string_view line : SplitLines(text))
    if (DecodeLine(line, &n, &v)) values->emplace_back(n, v);
  return 0;
}

int Key::Set(std::string_view name, std::string_view value) const {
  if (!IsOpen()) return EBADF;
  return RewriteKey(*this,
                    [&](const std::vector<std::string_view>& lines, std::vector<std::string>* out) {
                      // Setting A to 9 in the lines a=1, b=2, A=3 gives a=9, b=2: the first match
                      // keeps its place and, through n, its stored spelling.
                      bool stored = false;
                      std::string n, v;
                      for (std::string_view line : lines) {
                        if (DecodeLine(line, &n, &v) && NamesEqual(n, name)) {
                          // Later lines of the name were invisible to readers; keeping them would
                          // bring an old value back when this one is deleted.
                          if (!stored) out->push_back(EncodeLine(n, value));
                          stored = true;
                          continue;
                        }
                        out->emplace_back(line);
                      }
                      if (!stored) out->push_back(EncodeLine(name, value));
                      return 0;
                    });
}

int Key::Delete(std::string_view name) const {
  if (!IsOpen()) return EBADF;
  // Nothing to delete in a key that was never written: answer without creating directories.
  struct stat st;
  // If the file vanishes between this check and the locked read, RewriteKey passes on no lines and
  // the answer is still ENOENT.
  if (stat(file_.c_str(), &st) != 0) return errno;
  return RewriteKey(*this,
                    [&](const std::vector<std::string_view>& lines, std::vector<std::string>* out) {
                      bool found = false;
                      std::string n, v;
                      for (std::string_view line : lines) {
                        if (DecodeLine(line, &n, &v) && NamesEqual(n, name)) {
                          found = true;
                          continue;
                        }
                        out->emplace_back(line);
                      }
                      // A non-zero result makes RewriteKey return before it writes, so a miss
                      // costs a read but no replacement.
                      return found ? 0 : ENOENT;
                    });
}

}  // namespace platform::registry
