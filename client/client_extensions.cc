// Client: switching extensions on and the view of the Client that extensions read.
#include "client/api/clientscript.h"
#include "client/api/clientuser.h"
#include "client/api/extensionhost.h"
#include "client/client.h"
#include "support/messages/msgclient.h"

namespace {

// Lets an extension layer read the live state of a Client, and runs its hooks around commands. The
// adapter holds a plain pointer and forwards each question at the moment it is asked, so it must
// not outlive its Client. EnableExtensions obtains a ClientScript built on extHost_ and then sets
// the flag; RunCommandHook needs both before it runs a hook.
class ClientExtensionHost : public ExtensionHost {
 public:
  explicit ClientExtensionHost(Client* client) : client_(client) {}

  const StrPtr& GetPort() override { return client_->GetPort(); }
  const StrPtr& GetLanguage() override { return client_->GetLanguage(); }
  const StrPtr& GetHost() override { return client_->GetHost(); }
  const StrPtr& GetUser() override { return client_->GetUser(); }
  const StrPtr& GetVersion() override { return client_->GetVersion(); }
  const StrPtr& GetCharset() override { return client_->GetCharset(); }
  const StrPtr& GetClient() override { return client_->GetClient(); }
  const StrPtr& GetCwd() override { return client_->GetCwd(); }
  EnvSettings* GetEnviro() override { return client_->GetEnviro(); }
  int GetArgc() override { return client_->GetArgc(); }
  const StrPtr* GetArgv(int i) override { return client_->GetArgv(i); }
  const StrPtr& GetPassword() override { return client_->GetPassword(); }
  // Looked up anew at each call, so the answer follows the Client's variables as they change.
  const StrPtr* ReceivedZeroSync() override { return client_->Find("zerosync"); }

 private:
  Client* client_;
};

}  // namespace

std::unique_ptr<ExtensionHost> Client::MakeExtensionHost(Client* client) {
  return std::make_unique<ClientExtensionHost>(client);
}

void Client::EnableExtensions(Error* e) {
  // A host may install the extension layer after it made this Client.
  if (!script_) script_.reset(ClientScript::Make(extHost_.get()));
  if (!script_) {
    e->Set(MsgClient::ExtensionsNotPresent);
    return;
  }
  extensions_ = true;
}

ClientScript* Client::NewScripts() { return ClientScript::Make(extHost_.get()); }

bool Client::RunCommandHook(const char* hook, const char* command, ClientUser* ui,
                            bool replaceRefused, int* action) {
  *action = ClientScript::kPass;
  // With kPass already stored, the caller sees the same result as from a hook that lets the
  // command go.
  if (!extensions_ || !script_) return true;
  Error e;
  HookResult r = script_->Run(hook, command, ui, replaceRefused, &e);
  *action = r.action;
  // An error refuses the command even when the action is kPass. kReplace without an error returns
  // true, and the caller learns of it through action.
  if (e.Test() || r.action == ClientScript::kFail) {
    ++errors_;
    ui->Message(&e);
    return false;
  }
  return true;
}
