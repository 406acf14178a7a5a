// Extension and ExtensionClient: running a hook and converting its answer, the Lua table
// Tavro.Core.Client through which a client-side extension talks to its client, and the
// single-sign-on call.
#include "script/extension.h"

#include <cstdint>
#include <map>
#include <string>

#include "client/api/clientapi.h"
#include "client/api/clientuser.h"
#include "client/api/extensionhost.h"
#include "script/bindings/clientapi.h"
#include "script/luabind/call.h"
#include "script/luabind/object.h"
#include "script/luabind/tables.h"
#include "support/error.h"
#include "support/messages/msgscript.h"
#include "support/strarray.h"
#include "support/strdict.h"

namespace {

// Copies text into the Lua state by length, so zero bytes inside it survive and the source may
// change afterwards. It leaves exactly one value on the stack, which the lua_rawseti and
// lua_rawset calls after it count on.
void PushText(lua_State* L, const StrPtr& text) { lua_pushlstring(L, text.Text(), text.Length()); }

// One of the messages an extension gives its user, naming the extension.
void SetExtensionMessage(Error* m, const ErrorId& id, ExtensionCallerDataC* data,
                         std::string_view text) {
  m->Set(id)
      .AddArg(data->sourcePath)
      .AddArg(StrPtr(text.data(), static_cast<uint32_t>(text.size())));
}

int ClientMsg(lua_State* L, ExtensionCallerDataC* data) {
  // Read before the user test, so a call made while the script loads goes through the same
  // argument check as one made in a hook.
  std::string_view text = luabind::CheckText(L, 1);
  // Outside a hook (a main chunk being loaded) there is no user to tell: the message goes.
  if (!data->currentUser) return 0;
  Error m;
  SetExtensionMessage(&m, MsgScript::ExtensionMessage, data, text);
  data->currentUser->Message(&m);
  return 0;
}

int ClientError(lua_State* L, ExtensionCallerDataC* data) {
  std::string_view text = luabind::CheckText(L, 1);
  if (!data->currentUser) return 0;
  Error m;
  SetExtensionMessage(&m, MsgScript::ExtensionMessageFatal, data, text);
  // Unlike ClientMsg this goes through HandleError, so the user object receives it as an error.
  // The script itself runs on and gets no return value.
  data->currentUser->HandleError(&m);
  return 0;
}

int ClientPrompt(lua_State* L, ExtensionCallerDataC* data) {
  std::string_view question = luabind::CheckText(L, 1);
  bool noEcho = false;
  // An absent or nil second argument means the answer is echoed. Anything else must be a real
  // boolean: Lua counts 0 as true, so the type check refuses it instead of silently hiding the
  // input. The check stands before answer and q are built, so a Lua error raised here skips no
  // destructor.
  if (!lua_isnoneornil(L, 2)) {
    luaL_checktype(L, 2, LUA_TBOOLEAN);
    noEcho = lua_toboolean(L, 2) != 0;
  }
  StrBuf answer;
  if (data->currentUser) {
    Error q;
    SetExtensionMessage(&q, MsgScript::ExtensionPrompt, data, question);
    // No answer to read gives the script the empty answer, the only one its call can return.
    Error ignored;
    data->currentUser->Prompt(&q, &answer, noEcho ? 1 : 0, &ignored);
  }
  PushText(L, answer);
  return 1;
}

// Reads the caller data or the host at the moment of the call, so the script sees current values
// and not those from loading. Each branch pushes exactly one value to match the return count; a
// new name must do the same.
int GetVar(lua_State* L, ExtensionCallerDataC* data) {
  const std::string name(luabind::CheckText(L, 1));
  ExtensionHost* host = data->client;
  if (name == "sourcePath") {
    PushText(L, data->sourcePath);
  } else if (name == "client") {
    PushText(L, host->GetClient());
  } else if (name == "cwd") {
    PushText(L, host->GetCwd());
  } else if (name == "port") {
    PushText(L, host->GetPort());
  } else if (name == "user") {
    PushText(L, host->GetUser());
  } else if (name == "func") {
    PushText(L, data->func);
  } else if (name == "argc") {
    lua_pushinteger(L, host->GetArgc());
  } else if (name == "argv") {
    lua_newtable(L);
    // The null from GetArgv ends the loop, not GetArgc. Host index 0 becomes Lua index 1, and with
    // no arguments the script gets an empty table, not nil.
    for (int i = 0; const StrPtr* arg = host->GetArgv(i); ++i) {
      PushText(L, *arg);
      lua_rawseti(L, -2, i + 1);
    }
  } else if (name == "ticket") {
    PushText(L, host->GetPassword());
  } else if (name == "zerosync") {
    // A null pointer becomes nil, so a script can tell a value that was not received from one that
    // is empty.
    const StrPtr* value = host->ReceivedZeroSync();
    if (value) {
      PushText(L, *value);
    } else {
      lua_pushnil(L);
    }
  } else {
    // An unknown name is not an error; the script gets nil.
    lua_pushnil(L);
  }
  return 1;
}

int EnableExtensions(lua_State* L) {
  ClientApi& api = luabind::CheckSelf<ClientApiLua>(L, 1);
  Error e;
  api.EnableExtensions(&e);
  // The script gets true when e holds a warning or worse, false otherwise. The message text stays
  // behind in e.
  lua_pushboolean(L, e.GetSeverity() >= E_WARN);
  return 1;
}

int DisableExtensions(lua_State* L) {
  luabind::CheckSelf<ClientApiLua>(L, 1).DisableExtensions();
  return 0;
}

}  // namespace

// --- Extension

Extension::Extension(int kind, int apiLevel, ExtensionCallerData* data, Error* e)
    : z7script(kind, apiLevel, e), callerData_(data), hasCallerData_(data != nullptr) {
  // For another kind ext_ stays null, which is why SetUpBinding and RunCallBack test it before
  // use.
  if (kind == kEngineLua53) {
    ext_ = std::make_unique<extImpl53>(this);
  } else {
    e->Set(MsgScript::ProgrammingError).AddTextArg("Extension::Extension() bad case!");
  }
}

Extension::~Extension() = default;

void Extension::SetUpBinding() {
  if (ext_) ext_->SetUpBinding();
}

bool Extension::LoadFile(const char* path, Error* e) { return RunFile(path, e); }

std::any Extension::RunCallBack(const char* name, Error* e) {
  if (!ext_) return {};
  return ext_->RunCallBack(name, e);
}

std::any Extension::extImpl53::RunCallBack(const char* name, Error* e) {
  std::any held = owner_->RunFunction(name, e);
  if (e->GetSeverity() >= E_WARN) {
    // CallerData() is null for an extension built without data; then there is no one to notify and
    // the reason is found in e alone.
    if (ExtensionCallerData* data = owner_->CallerData()) data->scriptErrorNotice();
    return {};
  }
  if (!held.has_value()) return {};
  try {
    // Borrows the held reference without copying it. If something else is held, the cast throws
    // and the handler below turns that into an internal error.
    const luabind::Ref& ref = std::any_cast<const luabind::Ref&>(held);
    switch (ref.Type()) {
      case LUA_TTABLE:
        return luabind::Get<luabind::StringMap>(ref);
      case LUA_TUSERDATA: {
        // Not every userdata can be read as a map, so this conversion is optional: one that does
        // not fit gives the empty result without an error.
        std::optional<luabind::StringMap> map = luabind::Read<luabind::StringMap>(ref);
        if (map) return *map;
        return {};
      }
      case LUA_TBOOLEAN:
        return luabind::Get<bool>(ref);
      case LUA_TNUMBER: {
        std::optional<int64_t> n = luabind::Read<int64_t>(ref);
        if (!n) return {};
        // Cutting to 32 bits could forge an action: 4294967298 is 2^32 + 2 and would become 2,
        // which is PASS. It is returned as int64_t instead, while a plain 2 comes back as int.
        if (*n < INT32_MIN || *n > INT32_MAX) return *n;
        return static_cast<int>(*n);
      }
      case LUA_TSTRING:
        return luabind::Get<std::string>(ref);
      default:
        return {};
    }
  } catch (const std::exception& ex) {
    StrBuf text;
    text << "Extension::extImpl53::RunCallBack: " << ex.what();
    e->Set(MsgScript::InternalError).AddArg(text);
    return {};
  }
}

// --- ExtensionClient

ExtensionClient::ExtensionClient(int kind, int apiLevel, ExtensionCallerDataC* data, Error* e)
    : Extension(kind, apiLevel, data, e) {
  // The base constructor has already reported a wrong kind. This return also keeps SetUpBinding
  // from running without a state, which it does not test for.
  if (kind != kEngineLua53 || !State()) return;
  // Replaces the plain extImpl53 made by the base constructor, whose SetUpBinding does nothing.
  // RunCallBack is inherited, so hooks are converted as before.
  ext_ = std::make_unique<extImpl53client>(this);
  try {
    ext_->SetUpBinding();
  } catch (const std::exception& ex) {
    // Setting up can only fail for want of memory; the state is then of no use.
    StrBuf text;
    text << "ExtensionClient: " << ex.what();
    e->Set(MsgScript::InternalError).AddArg(text);
  }
}

void ExtensionClient::extImpl53client::SetUpBinding() {
  // Both casts are unchecked. They hold because the ExtensionClient constructor creates this
  // object and accepts only an ExtensionCallerDataC, which must not be null: ssoHook is written
  // below without a test.
  auto* client = static_cast<ExtensionClient*>(owner_);
  std::shared_ptr<ExtensionCallerDataC> data =
      std::static_pointer_cast<ExtensionCallerDataC>(client->callerData_);
  lua_State* L = client->State();
  luabind::StackGuard guard(L);

  lua_getglobal(L, "Tavro");
  lua_getfield(L, -1, "Core");
  lua_newtable(L);
  // An absolute index, because PushEnum puts another table on top and a relative index would then
  // point elsewhere.
  const int table = lua_gettop(L);
  // RunCallBack hands these numbers to the host as int, so Action.REPLACE arrives as 3. Scripts
  // may also return the bare number, so the values must stay as they are.
  luabind::PushEnum(L, {{"FAIL", 1},
                        {"PASS", 2},
                        {"REPLACE", 3},
                        {"PRE_DEBUG", 4},
                        {"ABORT", 5},
                        {"EARLY_RETURN", 6}});
  lua_setfield(L, table, "Action");
  luabind::SetFunction(L, table, "ClientMsg",
                       [data](lua_State* S) { return ClientMsg(S, data.get()); });
  luabind::SetFunction(L, table, "ClientError",
                       [data](lua_State* S) { return ClientError(S, data.get()); });
  luabind::SetFunction(L, table, "ClientPrompt",
                       [data](lua_State* S) { return ClientPrompt(S, data.get()); });
  luabind::SetFunction(L, table, "GetVar", [data](lua_State* S) { return GetVar(S, data.get()); });
  // Client must be on top again here, with Core just below it at -2.
  lua_setfield(L, -2, "Client");

  lua_pushcfunction(L, luabind::Walled<EnableExtensions>);
  // HideExtensionSwitches clears the two switches by these same names, so a rename has to be made
  // in both places.
  scriptbind::SetClientApiMember(L, "EnableExtensions");
  lua_pushcfunction(L, luabind::Walled<DisableExtensions>);
  scriptbind::SetClientApiMember(L, "DisableExtensions");

  // The hook keeps a plain pointer to the extension, so it may only be called while the extension
  // lives, even though the bound functions can keep data alive longer.
  data->ssoHook = [client](const StrPtr& ssoData, StrBuf* result, int argc, const StrArray& words,
                           StrDict* variables, Error* e) {
    return client->LoginSSO(ssoData, result, argc, words, variables, e);
  };
}

void ExtensionClient::HideExtensionSwitches() {
  lua_State* L = State();
  if (!L) return;
  luabind::StackGuard guard(L);
  lua_pushnil(L);
  scriptbind::SetClientApiMember(L, "EnableExtensions");
  lua_pushnil(L);
  scriptbind::SetClientApiMember(L, "DisableExtensions");
}

int ExtensionClient::LoginSSO(const StrPtr& data, StrBuf* result, int argc, const StrArray& words,
                              StrDict* variables, Error* e) {
  lua_State* L = State();
  if (!L) return 0;
  try {
    luabind::StackGuard guard(L);
    // A missing function is pushed as nil; the call below then fails and is reported like any
    // other script failure.
    lua_getglobal(L, "loginSSO");
    lua_pushinteger(L, argc);
    lua_createtable(L, words.Size(), 0);
    for (int i = 0; i < words.Size(); ++i) {
      PushText(L, *words.At(i));
      lua_rawseti(L, -2, i + 1);
    }
    lua_newtable(L);
    StrPtr name, value;
    for (int i = 0; variables->EntryAt(i, &name, &value); ++i) {
      PushText(L, name);
      PushText(L, value);
      // The variables table lies under the key and value, hence -3. The call pops both, so the
      // table is on top again for the next pair.
      lua_rawset(L, -3);
    }
    PushText(L, data);
    // Needs the function with exactly four values above it: the count, the words, the variables
    // and the data, in that order.
    luabind::CallResult r = luabind::Call(L, 4);
    if (CheckScriptCallResult(r, EngineName(), "loginSSO", e)) return 0;
    const bool accepted = r.Get<bool>(0);
    if (accepted) {
      // The second result is read only on acceptance, so a script may refuse with a lone false. In
      // that case result is left untouched.
      const std::string text = r.Get<std::string>(1);
      result->Set(text.data(), static_cast<uint32_t>(text.size()));
    }
    return accepted ? 1 : 0;
  } catch (const luabind::Error& ex) {
    ReportScriptException(ex, EngineName(), "loginSSO", e);
  } catch (const std::exception& ex) {
    // Wrapped in a luabind::Error so that any other standard exception is reported in the same
    // form, and the caller gets 0 as for a refusal.
    ReportScriptException(luabind::Error(ex.what()), EngineName(), "loginSSO", e);
  }
  return 0;
}
