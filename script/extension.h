// Extensions: a script engine with the host data of the call in progress (Extension), and the
// client-side extension (ExtensionClient) whose script talks to the client that runs it through the
// table Tavro.Core.Client and answers its hooks and its single-sign-on function.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "script/engine/z7script.h"
#include "support/strbuf.h"

class ClientUser;
class Error;
class ExtensionHost;
class StrArray;
class StrDict;

// Host callbacks of an extension. Each has a default; nothing replaces them here, and only
// scriptErrorNotice is ever called (by RunCallBack, after a failed hook).
class ExtensionCallerData {
 public:
  virtual ~ExtensionCallerData() = default;

  std::function<void(const std::string&)> messageCb = [](const std::string&) {};
  std::function<bool(const std::string&, int, int)> progressCb = [](const std::string&, int, int) {
    return true;
  };
  std::function<std::pair<bool, std::string>(const std::string&,
                                             std::function<bool(const std::string&)>)>
      promptCb = [](const std::string&, std::function<bool(const std::string&)>) {
        return std::pair<bool, std::string>{true, ""};
      };
  std::function<bool(int)> yesNoCb = [](int) { return true; };
  std::function<std::pair<bool, std::string>(const std::string&)> runCb = [](const std::string&) {
    return std::pair<bool, std::string>{true, "Success"};
  };
  std::function<std::pair<bool, std::string>(int, const std::string&)> statusCb =
      [](int, const std::string&) {
        return std::pair<bool, std::string>{true, "Success"};
      };
  std::function<std::pair<bool, std::string>(const std::map<std::string, std::string>&)> varsCb =
      [](const std::map<std::string, std::string>&) {
        return std::pair<bool, std::string>{true, "Success"};
      };
  std::function<bool(const std::string&, const std::string&, int)> confirmCb =
      [](const std::string&, const std::string&, int) { return false; };
  std::function<void()> scriptErrorNotice = [] {};
};

// The call context of a client-side extension.
class ExtensionCallerDataC : public ExtensionCallerData {
 public:
  // The single-sign-on hook: (data, result, argument count, argument words, variables, Error*),
  // non-zero when the script accepted.
  using SsoHook = std::function<int(const StrPtr& data, StrBuf* result, int argc,
                                    const StrArray& words, StrDict* variables, Error* e)>;

  ExtensionCallerDataC(const StrPtr& sourcePath, ExtensionHost* host)
      : sourcePath(sourcePath), client(host) {}

  // The command name of the latest hook run that named one.
  StrBuf func;
  // The script file; the extension's name in every message.
  StrBuf sourcePath;
  // The host client (not owned).
  ExtensionHost* client;
  // The user of the hook run in progress; null at every other time.
  ClientUser* currentUser = nullptr;
  SsoHook ssoHook;
};

// An engine with caller data. Threads: as z7script.
class Extension : public z7script {
 public:
  class extImpl;
  class extImpl53;

  // Takes ownership of data (may be null). A kind other than 1 adds "Programming error".
  Extension(int kind, int apiLevel, ExtensionCallerData* data, Error* e);
  ~Extension() override;

  virtual void SetUpBinding();
  // Runs the script file's main chunk (z7script::RunFile).
  bool LoadFile(const char* path, Error* e);
  // Calls the global function and converts its first result: a table (or a value iterable like
  // one) to std::map<std::string, std::string>, a boolean to bool, an integer to int (one beyond
  // 32 bits stays int64_t, so it is never taken for an action), a string to std::string;
  // anything else, a failure included, gives an empty result.
  std::any RunCallBack(const char* name, Error* e);

  ExtensionCallerData* CallerData() { return hasCallerData_ ? callerData_.get() : nullptr; }

 protected:
  std::unique_ptr<extImpl> ext_;
  // Shared with the functions bound into the state: closing the state (after this object's own
  // members are gone) runs the script's finalisers, which may still call them.
  std::shared_ptr<ExtensionCallerData> callerData_;
  bool hasCallerData_ = false;
};

// The engine-specific part of an extension.
class Extension::extImpl {
 public:
  explicit extImpl(Extension* owner) : owner_(owner) {}
  virtual ~extImpl() = default;
  extImpl(const extImpl&) = delete;
  extImpl& operator=(const extImpl&) = delete;
  virtual void SetUpBinding() = 0;
  virtual std::any RunCallBack(const char* name, Error* e) = 0;

 protected:
  Extension* owner_;
};

class Extension::extImpl53 : public Extension::extImpl {
 public:
  using extImpl::extImpl;
  void SetUpBinding() override {}
  std::any RunCallBack(const char* name, Error* e) override;
};

// One loaded client-side extension.
class ExtensionClient : public Extension {
 public:
  class extImpl53client;

  // data must be an ExtensionCallerDataC; ownership passes to the extension.
  ExtensionClient(int kind, int apiLevel, ExtensionCallerDataC* data, Error* e);

  // Removes EnableExtensions and DisableExtensions from Tavro.Core.Z7API.ClientApi, so the script
  // cannot switch extensions.
  void HideExtensionSwitches();
  // Calls the script's global "loginSSO" with (argc, words, variables, data); true when its first
  // result is true, the second then read as text into result. A failure, a missing function or a
  // result of another type answers false with "Lua runtime error:  loginSSO: <why>." in e.
  int LoginSSO(const StrPtr& data, StrBuf* result, int argc, const StrArray& words,
               StrDict* variables, Error* e);

  ExtensionCallerDataC* Caller() { return static_cast<ExtensionCallerDataC*>(CallerData()); }

 private:
  friend class extImpl53client;
};

class ExtensionClient::extImpl53client : public Extension::extImpl53 {
 public:
  using extImpl53::extImpl53;
  // Tavro.Core.Client with Action, ClientMsg, ClientError, ClientPrompt and GetVar; the extension
  // switches in Tavro.Core.Z7API.ClientApi; the single-sign-on hook in the caller data.
  void SetUpBinding() override;
};
