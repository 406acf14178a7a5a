// Settings: the value of a setting such as Z7PORT or Z7USER from the best of seven places (the
// program, configuration files, a service key, the environment, the environment file, the user's
// and the machine's registry keys), cached per object, and stored persistently on request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/registry.h"
#include "support/strarray.h"
#include "support/strbuf.h"

class Error;

// Where a value came from, best first: a smaller number wins.
enum EnvSettingSource : int32_t {
  SRC_PROGRAM = 0,           // EnvSettings::Override, this object only
  SRC_CONFIG = 1,            // a configuration file found from a directory upwards (Z7CONFIG)
  SRC_SERVICE = 2,           // the service key (after EnvSettings::UseService with a name)
  SRC_ENVIRONMENT = 3,       // the process environment
  SRC_ENVIRO_FILE = 4,       // the environment file (Z7ENVIRO)
  SRC_USER_REGISTRY = 5,     // the user's settings key
  SRC_MACHINE_REGISTRY = 6,  // the machine's settings key
  SRC_UNSET = 7,             // looked up and found nowhere
  SRC_UNKNOWN = 8,           // entry made but not looked up yet
};

// One cached setting.
struct EnvSetting {
  StrBuf name;
  StrBuf value;
  int32_t source = SRC_UNKNOWN;
  // The file that gave the value, for SRC_CONFIG and SRC_ENVIRO_FILE; otherwise empty.
  StrBuf originFile;
  // Set once the entry has been through the resolving lookup since it was last filled from a file.
  int32_t resolved = 0;
};

// A registry location: a hive and a sub-key path. The key is opened (its root directory fixed, no
// file touched) when the reference is made; openError is the errno when that failed.
struct RegistryKeyRef {
  platform::registry::Hive hive = platform::registry::Hive::kUser;
  StrBuf path;
  platform::registry::Key key;
  int openError = 0;
  bool exists = false;  // false for the service key until UseService names one
};

// The settings of one user of the library. Each user (a connection, a binding, the TLS credentials,
// a one-off question) makes its own; a worker of the parallel transfer gets a copy. Not
// synchronised: one thread at a time. The only process-wide state is the service name of the last
// UseService, written during set-up only.
//
// Names are compared under the process case mode (support/strbuf.h); values and names are bytes in
// the object's character set, which on this host passes through every source unchanged. Lookups
// never fail: unreadable files and keys count as not found. Pointers returned by Get and Lookup
// stay valid until the cache is dropped (Reload, SetCharSet, LoadConfig, SetEnviroFile,
// destruction).
//
// Where the sources live here:
//   the environment   exact name first, then (case mode not 0) the first variable whose name
//                     matches ignoring ASCII case;
//   registry keys     platform/registry.h: "software\quorvale\environment" in the user and machine
//                     hives (root from Z7REGISTRY, read when the object is made), or the value of
//                     Z7TEST_REGISTRY_PATH_T4_TEST when that variable exists then;
//   "CurrentVersion"  the kernel release's major.minor from uname, from the machine search;
//   "CSDVersion"      found by the machine search, always empty.
// Z7PASSWD is written to registry keys only encrypted (platform/protect.h) and never to the
// environment file; a stored value without the protection prefix (written before protection
// existed, or by hand) is read as it stands, and one that does not decrypt counts as not found.
class EnvSettings {
 public:
  // The registry sub-key of the user and machine settings.
  static constexpr const char kRegistryPath[] = "software\\quorvale\\environment";
  // The variable that replaces kRegistryPath for tests.
  static constexpr const char kTestRegistryVar[] = "Z7TEST_REGISTRY_PATH_T4_TEST";

  EnvSettings();
  // Copies the cached entries, the configuration-load count and file list, the registry keys, the
  // service key path and the character set; the configuration file path, the chosen environment
  // file and the service name start empty.
  EnvSettings(const EnvSettings& other);
  EnvSettings& operator=(const EnvSettings&) = delete;
  ~EnvSettings();

  // The resolved value, or null when it is empty or unset.
  const char* Get(const char* name);
  // The cached entry after the resolving lookup (never null).
  EnvSetting* Lookup(const char* name);
  // Like Get without the user and machine keys and without "$home"; null for an unset or empty
  // entry, and for an entry whose value came from the user or machine key. Values of the program,
  // configuration files, the service key, the environment and the environment file stand as cached
  // (the registry values stay cached for Get).
  const char* GetNoRegistry(const char* name);
  EnvSetting* LookupNoRegistry(const char* name);
  // Whether the resolved value came from a registry key (service, user or machine).
  bool FromRegistry(const char* name);
  // Resolves the name, then gives it value for this object only (SRC_PROGRAM), taken literally.
  void Override(const char* name, const char* value);
  // Stores persistently: the environment file when one is in use (not for Z7PASSWD), otherwise the
  // write key. A null or empty value removes. Warnings (the setting is stored all the same):
  // MsgSettings::EnvHidesRegistry when the environment defines the name too,
  // MsgSettings::UnrecognizedVariable for an unknown name beginning "Z7". Errors: the
  // operating-system messages "registry"/"create key" and "registry"/"set key", the lock-file
  // messages, and the file messages of rewriting the environment file (then the registry is used).
  // When another holder keeps the environment file's lock past filesys.locktry attempts, nothing
  // is stored anywhere and e holds MsgFiles::LockTooManyTries.
  void Set(const char* name, const char* value, Error* e);

  // Re-reads the configuration files named by Z7CONFIG from dir upwards; with Z7CONFIG unset it
  // changes nothing.
  void LoadConfig(const StrPtr& dir);
  // The configuration file read last (the outermost found), or "noconfig" (kept as the path).
  const char* ConfigFile();
  // Every configuration file the last load read, innermost first.
  const StrArray& ConfigFiles() const { return configFiles_; }
  // The reload generation: grows at every configuration load (LoadConfig), every Reload (and so
  // SetCharSet) and every SetEnviroFile that changes the choice. What is built from the settings
  // files (the system ignore list) is rebuilt once this has grown.
  uint64_t ConfigLoadCount() const { return loadCount_; }
  // The environment file in use, or null: none while a service name is set; else the chosen one;
  // else the resolved Z7ENVIRO (then kept as the chosen one).
  const char* EnviroFile();
  // Chooses the environment file; null goes back to Z7ENVIRO. A changed choice drops the entries of
  // the environment file and worse and reads the new file.
  void SetEnviroFile(const char* path);
  // With a name: sets the process-wide and the object's service name and makes the machine-hive key
  // "SYSTEM\CurrentControlSet\Services\<name>\Parameters" the service key and the write key; from
  // then on lookups search it first and no environment file is used. With verify, 0 when that key
  // cannot be made. With null: the machine key becomes the write key and the service name is
  // cleared. 1 otherwise.
  int UseService(const char* name, bool verify);
  // The process-wide service name, or null.
  static const char* ServiceName();
  void SetCharSet(int charset);
  int CharSet() const { return charset_; }
  // Drops the cache; the next lookup rebuilds it.
  void Reload();
  // Makes the cache and reads the environment file, unless done already.
  void EnsureLoaded();
  // True for one of the 54 known setting names, or a name beginning "Z7_" and ending "_CHARSET".
  static bool IsKnownName(const char* name);
  // The home directory: the setting USERPROFILE, else the setting HOME, else the account's home
  // directory; one trailing "/" removed (not from "/" itself). False, with out empty, when none.
  bool HomeDir(StrBuf* out);

  // --- The steps behind the operations above; public for tests and the fuzz target

  // Applies a settings file's text with source (SRC_CONFIG or SRC_ENVIRO_FILE) from the file
  // origin. Every line holding "=" is also passed to the tunables.
  void ReadSettingsText(const StrPtr& text, int32_t source, const StrPtr& origin);
  // Stores into the environment file: 0 when the file took the setting; -1 when another holder
  // kept the file's lock (e set; the setting must go nowhere else); 1 otherwise (the registry is
  // next). Never changes the process umask: a new file is made with 0666 and the kernel's
  // narrowing.
  int SetInEnviroFile(const char* name, const char* value, Error* e);

 private:
  using Entries = std::vector<std::unique_ptr<EnvSetting>>;

  // A registry key's values by ASCII-folded name (the first line of a name wins, as in a query),
  // read at the first search during a settings load and dropped when the load ends, so a file of
  // many lines reads each key once rather than once per line.
  struct KeySnapshot {
    bool taken = false;
    std::unordered_map<std::string, std::string> values;
  };
  // Marks a settings load for its lifetime; loads nest (configuration files, then the environment
  // file), and the outermost one drops the snapshots.
  class LoadScope {
   public:
    explicit LoadScope(EnvSettings* s) : s_(s) { ++s_->loadDepth_; }
    ~LoadScope() {
      if (--s_->loadDepth_ == 0) s_->DropSnapshots();
    }
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;

   private:
    EnvSettings* s_;
  };

  void MakeCache();
  EnvSetting* Find(const StrPtr& name);
  // The same with the name's folded key already made.
  EnvSetting* Find(const StrPtr& name, const std::string& key);
  void RebuildIndex();
  KeySnapshot* SnapshotFor(const RegistryKeyRef& ref) const;
  void DropSnapshots();
  EnvSetting* FindOrAdd(const char* name);
  void DropEntries(int32_t fromSource);
  void LoadConfigFiles(const StrPtr& dir);
  void LoadEnviroFile();
  void ReadSettingsFile(const std::string& path, int32_t source);
  bool SearchKey(const RegistryKeyRef& ref, const char* name, StrBuf* value) const;
  bool SearchMachine(const char* name, StrBuf* value) const;
  void ExpandHome(EnvSetting* entry);
  int SetInRegistry(const char* name, const char* value, Error* e);

  bool cacheMade_ = false;
  Entries entries_;
  // Every entry under its name with ASCII case folded (the case modes differ only in that), to its
  // position in entries_: the candidates Find checks under the case mode, so a lookup does not
  // walk the whole cache.
  std::unordered_multimap<std::string, size_t> index_;
  int loadDepth_ = 0;
  mutable KeySnapshot serviceSnapshot_;
  mutable KeySnapshot userSnapshot_;
  mutable KeySnapshot machineSnapshot_;
  StrBuf configFile_;
  StrArray configFiles_;
  StrBuf enviroFile_;
  StrBuf serviceName_;
  uint64_t loadCount_ = 0;
  // Which of the other three the write key is.
  enum class WriteKey { kUser, kMachine, kService } writeKey_ = WriteKey::kUser;
  RegistryKeyRef serviceKey_;
  RegistryKeyRef userKey_;
  RegistryKeyRef machineKey_;
  StrBuf serviceKeyPath_;
  int charset_ = 0;
};

// The environment variable's value as the settings see it: the exact name first, then, when the
// case mode is not 0, the first variable whose name matches ignoring ASCII case. Null when there is
// none (an existing empty variable gives ""). The pointer is the environment's own.
const char* FindEnvironmentVariable(const char* name);
