// ClientApi: the one class every host of the client engine works through. It stores settings into
// its Client, connects it, runs commands on it and closes the connection; as a StrDict its stores
// go into the next command and its lookups read the last reply.
#pragma once

#include "support/strdict.h"

class Client;
class ClientUser;
class EnvSettings;
class Error;
class IgnoreRules;
class KeepAlive;
class StrArray;

// Ownership: owns its Client unless it was given one. Threads: one thread at a time uses a
// ClientApi and its Client; nothing here is locked.
class ClientApi : public StrDict {
 public:
  // A new Client with settings of its own.
  ClientApi();
  // A new Client over the caller's settings, which must outlive it.
  explicit ClientApi(EnvSettings* enviro);
  // Wraps a Client without owning it.
  explicit ClientApi(Client* client);
  ~ClientApi() override;
  ClientApi(const ClientApi&) = delete;
  ClientApi& operator=(const ClientApi&) = delete;

  // --- StrDict: the Client's output view (translated when translation is on).
  const StrPtr* LookupValue(const StrPtr& name) override;
  void StoreValue(const StrPtr& name, const StrPtr& value) override;
  int EntryCount() override;

  // --- Connection and commands
  // Init, Run and Final never let an allocation failure out: running out of memory ends the call
  // with "Client out of memory." (fatal) and drops the connection.
  void Init(Error* e);
  void SetArguments(int argc, const char* const* argv);
  // Sends the command and dispatches its replies until it is finished; failures are reported to
  // ui, which must not be null.
  void Run(const char* command, ClientUser* ui);
  // Closes the connection; 1 when an error occurred (in e, or counted during the commands).
  int Final(Error* e);
  // Waits, as long as the keep-alive lets it, for the program an "rsh:" or "jsh:" address started
  // to end, and ends it with its process group when the keep-alive says stop; without this call
  // the destruction waits for it without limit. Its exit code; 0 when there is no such program;
  // -1 when the wait was stopped or failed.
  int WaitForHelper();
  int ConnectionDropped();
  int GetErrors();
  void SetKeepAlive(KeepAlive* keepAlive);
  KeepAlive* GetKeepAlive();

  // --- Settings: a value set here wins over every other source.
  void SetPort(const char* v);
  void SetPort(const StrPtr& v);
  void SetUser(const char* v);
  void SetUser(const StrPtr& v);
  void SetPassword(const char* v);
  void SetPassword(const StrPtr& v);
  void SetClient(const char* v);
  void SetClient(const StrPtr& v);
  void SetHost(const char* v);
  void SetHost(const StrPtr& v);
  void SetCharset(const char* v);
  void SetCharset(const StrPtr& v);
  void SetCwd(const char* v);
  void SetCwd(const StrPtr& v);
  void SetLanguage(const char* v);
  void SetLanguage(const StrPtr& v);
  void SetIgnoreFile(const char* v);
  void SetIgnoreFile(const StrPtr& v);
  void SetTicketFile(const char* v);
  void SetTicketFile(const StrPtr& v);
  void SetTrustFile(const char* v);
  void SetTrustFile(const StrPtr& v);
  void SetProg(const char* v);
  void SetProg(const StrPtr& v);
  void SetVersion(const char* v);
  void SetVersion(const StrPtr& v);

  const StrPtr& GetPort();
  const StrPtr& GetUser();
  const StrPtr& GetPassword();
  const StrPtr& GetPasswordAsGiven();
  const StrPtr& GetClient();
  const StrPtr& GetHost();
  const StrPtr& GetCharset();
  const StrPtr& GetCwd();
  const StrPtr& GetLanguage();
  const StrPtr& GetIgnoreFile();
  const StrPtr& GetProg();
  const StrPtr& GetVersion();
  // The configuration file in effect, "noconfig" when none.
  const StrPtr& GetConfig();
  const StrArray* GetConfigs();
  EnvSettings* GetSettingsEnvironment();
  IgnoreRules* GetIgnore();

  // --- Protocol, translation and extensions
  void SetProtocol(const char* name, const char* value);
  void SetProtocol(const char* name);
  void SetProtocolAssignment(const char* text);
  const StrPtr* GetProtocol(const char* name);
  void SetTrans(int output, int content = -2, int fnames = -2, int dialog = -2);
  int GetTrans();
  int IsUnicode();
  // Switches extension hooks on. Without an installed extension layer (a C++ host installs it,
  // the Python module never does) e receives the not-present message and nothing changes.
  void EnableExtensions(Error* e);
  void DisableExtensions();
  int ExtensionsEnabled();

  Client* GetClientObject() { return client_; }

 private:
  Client* client_;
  bool owned_;
  StrBuf config_;
};
