// ClientScriptLua: loading the script files found along the search path into extensions, running a
// hook through them, and the single-sign-on call.
#include "script/clientscriptlua.h"

#include <string>

#include "client/api/clientapi.h"
#include "client/api/extensionhost.h"
#include "script/extension.h"
#include "script/librarysetup.h"
#include "support/error.h"
#include "support/messages/msgscript.h"

namespace {

ClientScript* MakeClientScriptLua(ExtensionHost* host) { return new ClientScriptLua(host); }

// The caller data's current user for the length of one hook call, however it ends.
class CurrentUser {
 public:
  CurrentUser(ExtensionCallerDataC* data, ClientUser* ui) : data_(data) { data_->currentUser = ui; }
  ~CurrentUser() { data_->currentUser = nullptr; }
  CurrentUser(const CurrentUser&) = delete;
  CurrentUser& operator=(const CurrentUser&) = delete;

 private:
  ExtensionCallerDataC* data_;
};

// The host client's settings as a script's clients get them, copied now.
z7script::ClientSetUp CopySettings(ExtensionHost* host) {
  auto copy = [](const StrPtr& s) { return s.ToString(); };
  return [port = copy(host->GetPort()), language = copy(host->GetLanguage()),
          hostName = copy(host->GetHost()), user = copy(host->GetUser()),
          version = copy(host->GetVersion()), charset = copy(host->GetCharset()),
          client = copy(host->GetClient())](ClientApi& api) {
    api.SetPort(port.c_str());
    api.SetLanguage(language.c_str());
    api.SetHost(hostName.c_str());
    api.SetUser(user.c_str());
    api.SetVersion(version.c_str());
    api.SetCharset(charset.c_str());
    api.SetClient(client.c_str());
  };
}

}  // namespace

// The libraries are installed here too, not only by librarysetup.cc's static initialiser: a host
// linked by hand from the archives calls nothing in that file otherwise, so the linker leaves it
// out.
void InstallClientExtensions() {
  InstallScriptLibraries();
  ClientScript::SetMaker(MakeClientScriptLua);
}

ClientScriptLua::ClientScriptLua(ExtensionHost* host) : ClientScript(host) {}

ClientScriptLua::~ClientScriptLua() = default;

void ClientScriptLua::LoadScripts(bool climb, Error* e) {
  std::vector<ScriptEntry> found = FindScripts(Host()->GetCwd(), climb, e);
  for (const ScriptEntry& entry : found) {
    if (!LoadOne(entry, e)) return;
  }
}

bool ClientScriptLua::LoadOne(const ScriptEntry& entry, Error* e) {
  // A Lua error raised outside a protected call while setting a state up comes back as an
  // exception; it must end here as a failed load, not unwind into the client.
  try {
    auto* data = new ExtensionCallerDataC(entry.path, Host());
    auto ext = std::make_unique<ExtensionClient>(entry.kind, kApiLevel, data, e);
    if (e->GetSeverity() >= E_WARN) return false;
    ext->ConfigBinding(z7script::kBindClientSetUp, CopySettings(Host()), e);
    if (e->GetSeverity() >= E_WARN) return false;
    ext->HideExtensionSwitches();
    // A main chunk that ended through os.exit answers false with nothing in e: it stays loaded.
    ext->LoadFile(entry.path.Text(), e);
    if (e->GetSeverity() >= E_WARN) return false;
    loaded_.push_back(std::move(ext));
    return true;
  } catch (const std::exception& ex) {
    StrBuf text;
    text << "loading " << entry.path << ": " << ex.what();
    e->Set(MsgScript::InternalError).AddArg(text);
    return false;
  }
}

HookResult ClientScriptLua::Run(const char* hook, const char* function, ClientUser* ui,
                                bool replaceRefused, Error* e) {
  HookResult r{0, kPass};
  for (const std::unique_ptr<ExtensionClient>& ext : loaded_) {
    if (!ext->HasFunction(hook)) continue;
    ++r.count;
    ExtensionCallerDataC* data = ext->Caller();
    if (function) data->func.Set(function);
    std::any result;
    {
      CurrentUser current(data, ui);
      result = ext->RunCallBack(hook, e);
    }
    if (e->GetSeverity() >= E_WARN || !result.has_value()) {
      StrBuf why;
      if (e->GetSeverity() >= E_WARN) {
        e->Fmt(&why, Error::kFmtNewline);
      } else {
        why.Set("no return from callback");
      }
      e->Set(MsgScript::ExtensionFailed).AddArg(data->sourcePath).AddArg(why);
      r.action = kFail;
      return r;
    }
    const int* answer = std::any_cast<int>(&result);
    if (!answer) {
      StrBuf why;
      why << "Callback returned bad data: cb: '" << hook << "', err: Bad any_cast";
      e->Set(MsgScript::ExtensionCodingError).AddArg(data->sourcePath).AddTextArg("0").AddArg(why);
      r.action = kFail;
      return r;
    }
    if (*answer == kPass) continue;
    if (*answer == kFail) {
      e->Set(MsgScript::CommandRejected).AddTextArg(hook).AddArg(data->sourcePath);
      r.action = kFail;
      return r;
    }
    if (*answer == kReplace && replaceRefused) {
      StrBuf why;
      why << "Client Extension can't return REPLACE for the " << hook << " hook";
      e->Set(MsgScript::ExtensionCodingError).AddArg(data->sourcePath).AddTextArg("0").AddArg(why);
      r.action = kFail;
      return r;
    }
    r.action = *answer < kPreDebug ? *answer : 0;
    return r;
  }
  return r;
}

bool ClientScriptLua::LoginSSO(const StrPtr& data, StrBuf* result, int argc, const StrArray& words,
                               StrDict* variables, Error* e) {
  if (loaded_.empty()) return false;
  ExtensionCallerDataC* caller = loaded_.front()->Caller();
  if (!caller->ssoHook) return false;
  return caller->ssoHook(data, result, argc, words, variables, e) != 0;
}
