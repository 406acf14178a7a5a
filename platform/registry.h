// The settings store that stands in for the host registry: two hives (user and machine) of keys,
// each key a small human-readable file of named text values under a root directory.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::registry {

// Where the hives live unless Z7REGISTRY or SetRootForTesting says otherwise:
//   user     $XDG_CONFIG_HOME/quorvale/registry/user (XDG_CONFIG_HOME defaults to $HOME/.config)
//   machine  /etc/quorvale/registry/machine
// Z7REGISTRY=<dir> replaces both with <dir>/user and <dir>/machine.
enum class Hive { kUser, kMachine };

inline constexpr char kMachineHiveDir[] = "/etc/quorvale/registry/machine";
inline constexpr char kKeySuffix[] = ".reg";
inline constexpr char kLockFileName[] = ".lock";

// Replaces both roots for every key opened afterwards, as Z7REGISTRY would (and ahead of it). An
// empty directory clears the override. Not synchronised: call it before other threads open keys.
void SetRootForTesting(std::string dir);

// The directory of a hive as it would be resolved now (override, Z7REGISTRY, then the defaults
// above), always absolute. Empty when no home directory can be found for the user hive.
std::string HiveDirectory(Hive hive);

// Makes the hive directory (and its missing parents) with the hive's mode. 0 or errno.
int EnsureHiveDirectory(Hive hive);

// The key file for a sub-key path, relative to its hive directory: ASCII letters lower-cased, "\"
// and "/" both separate components, empty components are skipped, and inside a component "%", ".",
// "/" and control bytes are written as %XX (so no component can step out of the hive or be mistaken
// for a key file), plus ".reg" on the last one. Empty when the path has no component.
std::string KeyFileName(std::string_view subkeyPath);

// One opened key: which file holds its values. Opening resolves the root once; later changes of the
// environment do not move an opened key. Copyable; holds no descriptor.
class Key {
 public:
  Key() = default;

  bool IsOpen() const { return !file_.empty(); }
  Hive GetHive() const { return hive_; }
  const std::string& HiveDir() const { return hiveDir_; }
  const std::string& FilePath() const { return file_; }

  // The value stored under name (ASCII case ignored, first match). Returns 0 with *value set;
  // ENOENT when the key file or the value does not exist; another errno when the file cannot be
  // read (EFBIG for a file over kMaxKeyFileSize). Never creates anything.
  int Query(std::string_view name, std::string* value) const;

  // Stores value under name: the first line of that name gets the new value (keeping the spelling
  // the name was first stored with), later lines of the same name are dropped, and a new name is
  // appended. Creates the hive and key directories as needed. Serialised against other writers of
  // the hive by a lock on <hive>/.lock; the new file is written beside the old one, flushed and
  // renamed over it, so a reader sees the old or the new file, never a part. Returns 0 or errno.
  int Set(std::string_view name, std::string_view value) const;

  // Removes every line of that name. Returns 0, ENOENT when there was none (the file is left
  // alone), or another errno.
  int Delete(std::string_view name) const;

  // Every value of the key in file order (malformed lines left out); for diagnostics and tests. 0,
  // ENOENT or errno.
  int List(std::vector<std::pair<std::string, std::string>>* values) const;

  static constexpr size_t kMaxKeyFileSize = 16u << 20;

 private:
  friend int OpenKey(Hive hive, std::string_view subkeyPath, bool create, Key* key);
  Hive hive_ = Hive::kUser;
  std::string hiveDir_;
  std::string file_;
};

// Opens the key at subkeyPath in hive (see KeyFileName). With create, the hive and the key's
// directories are made (hive and user directories 0700, machine directories 0755) but no file is
// written; without it nothing on disk is touched. Returns 0, EINVAL for a path without a component,
// ENOENT when no home directory is known for the user hive, or the errno of a failed mkdir.
int OpenKey(Hive hive, std::string_view subkeyPath, bool create, Key* key);

// The text form of one value, "name=value" with "%", "=", control bytes and DEL written as %XX in
// both parts and a leading "#" of the name as %23. No line end.
std::string EncodeLine(std::string_view name, std::string_view value);

// Reads one line (without its line end) of a key file. Returns true for a value line and fills name
// and value; false for a blank line, a comment (first byte "#") or a malformed line (no "=" in it,
// or a "%" not followed by two hexadecimal digits). Never reads outside the line.
bool DecodeLine(std::string_view line, std::string* name, std::string* value);

// Splits a key file into lines: LF ends a line, one CR before it is dropped, a last line without LF
// counts.
std::vector<std::string_view> SplitLines(std::string_view text);

// ASCII-only case-insensitive equality, the rule value names compare by.
bool NamesEqual(std::string_view a, std::string_view b);

}  // namespace platform::registry
