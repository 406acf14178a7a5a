// The extension layer's ClientScript: Lua 5.3 extensions loaded from the script files discovery
// finds, their hooks run in load order and folded into one action, and the single-sign-on call of
// the first one. A C++ host that wants extensions calls InstallClientExtensions once.
#pragma once

#include <memory>
#include <vector>

#include "client/api/clientscript.h"

class ExtensionClient;

// Makes every client made from now on carry Lua extensions (ClientScript::SetMaker), and every
// script state made from now on get the script libraries (InstallScriptLibraries). Call it before
// making clients, from one thread; the Python binding never does.
void InstallClientExtensions();

// Threads: as ClientScript. Owns its extensions and deletes them with itself.
class ClientScriptLua : public ClientScript {
 public:
  // The API level extensions run at.
  static constexpr int kApiLevel = 20191;

  explicit ClientScriptLua(ExtensionHost* host);
  ~ClientScriptLua() override;

  void LoadScripts(bool climb, Error* e) override;
  HookResult Run(const char* hook, const char* function, ClientUser* ui, bool replaceRefused,
                 Error* e) override;
  int LoadedCount() const override { return static_cast<int>(loaded_.size()); }
  bool LoginSSO(const StrPtr& data, StrBuf* result, int argc, const StrArray& words,
                StrDict* variables, Error* e) override;

  // The loaded extensions, in load order.
  ExtensionClient* Loaded(int i) { return loaded_[static_cast<size_t>(i)].get(); }

 private:
  // Loads one script; false (the reason in e) when loading must stop.
  bool LoadOne(const ScriptEntry& entry, Error* e);

  std::vector<std::unique_ptr<ExtensionClient>> loaded_;
};
