// ServerHelper: the worker behind ServerHelperApi. It is the ClientUser of every command it runs on
// a personal or remote server, reads the records those commands return into its fields, and writes
// the personal server's files.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "client/personal/clientuserprogress.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/strbuf.h"

class Client;

// Threads: one thread at a time. The wrapped user is borrowed for the length of one operation.
// Failures go into the caller's Error or into the helper's own error (Err()) as each operation
// says; the helper's error is what commands' failures are collected in.
class ServerHelper : public ClientUserProgress {
 public:
  // State flags.
  static constexpr int kInfoRan = 2;
  static constexpr int kRemoteReady = 4;
  static constexpr int kInitDone = 8;
  static constexpr int kInitFailed = 16;

  // An ordered list of (variable name, value), as a record gave them.
  using Entries = std::vector<std::pair<std::string, std::string>>;

  // Reads Z7CONFIG (storing "z7config.txt" persistently when it is unset) and records the current
  // directory. Failures of that store go into e.
  explicit ServerHelper(Error* e);
  ~ServerHelper() override;

  // --- ClientUser
  void InputData(StrBuf* out, Error* e) override;
  void OutputError(const char* text) override;
  void OutputInfo(char level, const char* text) override;
  void OutputText(const char* data, int length) override;
  void OutputStat(StrDict* record) override;
  void HandleError(Error* e) override;
  void Message(Error* e) override;
  ClientProgress* CreateProgress(int type) override;
  int ProgressIndicator() override;
  void SetSilent() override;

  // --- Operations (see ServerHelperApi)
  int Exists(ClientUser* ui, Error* e);
  int InitLocalServer(ClientUser* ui, Error* e);
  int CopyConfiguration(const StrPtr* remotePort, ClientUser* ui, Error* e);
  int PrepareToCloneRemote(const StrPtr* remotePort, const StrPtr& name, ClientUser* ui, Error* e);
  int PrepareToCloneFilepath(const StrPtr* remotePort, const StrPtr& path, ClientUser* ui,
                             Error* e);
  int CloneFromRemote(int depth, int noArchive, const StrPtr* verbose, ClientUser* ui, Error* e);

  // --- The steps, public for tests
  // Chooses the user and client as the connection and the server's files use them.
  void ChooseUserAndClient();
  // A fresh Client for the remote server (remote) or the personal one, connected.
  void ConfigureConnection(Client* client, bool remote, Error* e);
  // ConfigureConnection with its failure kept in the helper's own error; false then.
  bool Connect(Client* client, bool remote);
  // Runs one command with this helper as its user; name steers the callbacks.
  void RunCommand(Client* client, const char* name, const char* command,
                  const std::vector<std::string>& args, ClientUser* ui);
  // 0 when the open-file-description locks of "db.check" in the directory behave; otherwise the
  // operating-system message "lockFile" in e. Leaves no "db.check".
  int CheckFileLocking(Error* e);
  void WriteConfigFile(Error* e);
  int StartServer(ClientUser* ui, Error* e);
  int CreateServerSpec(ClientUser* ui, Error* e);
  void WriteIgnoreFile(Error* e);
  // The "origin" spec text from the fields; a single-line value holding a line break is refused
  // (it would add fields to the form).
  void BuildOriginSpec(Error* e);
  // Puts the directory back as it was before InitLocalServer: a configuration file that had
  // content cut to its old length, one this call made removed, the server root removed.
  void UndoInit();
  // Puts back what this object changed before a server was made: the settings file that the
  // constructor stored Z7CONFIG in gets its old bytes again (or goes, when the store made it), and
  // the outermost directory Exists made is removed with all it holds. Best effort and silent: the
  // caller is reporting the failure that led here. Nothing once InitLocalServer has succeeded.
  void Abandon();

  // --- Fields
  // The name that steers the callbacks (RunCommand sets it for each command).
  void SetCurrentCommand(const char* name) { command_.Set(name); }
  StrBuf& Program() { return program_; }
  StrBuf& Version() { return version_; }
  StrBuf& ConfigName() { return configName_; }
  StrBuf& IgnoreSetting() { return ignoreSetting_; }
  StrBuf& IgnoreName() { return ignoreName_; }
  StrBuf& User() { return user_; }
  StrBuf& ClientName() { return client_; }
  StrBuf& Directory() { return directory_; }
  StrBuf& RemotePort() { return port_; }
  StrBuf& Stream() { return stream_; }
  StrBuf& CaseFlag() { return caseFlag_; }
  StrBuf& SpecText() { return specText_; }
  StrBuf& Options() { return options_; }
  StrBuf& Description() { return description_; }
  StrBuf& RemoteName() { return remoteName_; }
  StrBuf& DepotName() { return depotName_; }
  Entries& DepotMap() { return depotMap_; }
  Entries& ArchiveLimits() { return archiveLimits_; }
  int& Unicode() { return unicode_; }
  int& Security() { return security_; }
  int& AllowFetch() { return allowFetch_; }
  int& State() { return state_; }
  int LoginNeeded() const { return loginNeeded_; }
  Error* Err() { return &error_; }
  EnvSettings* Enviro() { return &enviro_; }

 private:
  void ReadInfo(StrDict* record);
  void ReadRemoteSpec(StrDict* record);
  // The common checks of both preparations; 1 with the connection open to go on.
  int PrepareCommon(Client* client, const StrPtr* remotePort, bool filepath, Error* e);
  // Gives e to the wrapped user's Message (when there is one) and clears it.
  void Tell(Error* e);
  // The personal server's directory joined with name.
  StrBuf InDir(const char* name) const;

  StrBuf program_;
  StrBuf version_;
  StrBuf configName_;
  StrBuf ignoreSetting_;
  StrBuf ignoreName_;
  StrBuf user_;
  StrBuf client_;
  StrBuf cwd_;
  StrBuf directory_;
  StrBuf port_;
  StrBuf serverExe_;
  StrBuf stream_;
  int unicode_ = -1;
  int security_ = -1;
  StrBuf caseFlag_;
  int allowFetch_ = -1;
  int state_ = 0;
  StrBuf command_;
  StrBuf specText_;
  Entries depotMap_;
  Entries archiveLimits_;
  StrBuf options_;
  StrBuf description_;
  StrBuf remoteName_;
  StrBuf depotName_;
  StrBuf serverUser_;  // "userName" of the remote "info"
  StrBuf serverAddress_;
  int loginNeeded_ = 0;
  int lastChange_ = 0;
  bool silent_ = false;
  int64_t configOldSize_ = -1;  // -1: the file did not exist before WriteConfigFile
  bool configWritten_ = false;
  bool rootMade_ = false;
  // For Abandon: whether the constructor stored Z7CONFIG, in which environment file (empty: a
  // registry key), whether that file existed and what it held; the outermost directory Exists made.
  bool settingStored_ = false;
  StrBuf settingsFile_;
  bool settingsFileExisted_ = false;
  std::string settingsFileText_;
  StrBuf directoryMade_;
  ClientUser* ui_ = nullptr;
  Error error_;
  EnvSettings enviro_;
};
