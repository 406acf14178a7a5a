// The Lua type "ClientApi": every member forwards at once to the ClientApi it wraps.
#include "script/bindings/clientapi.h"

#include <memory>
#include <string>

#include "client/api/clientuser.h"
#include "script/bindings/clientuser.h"
#include "script/bindings/error.h"
#include "script/luabind/object.h"
#include "support/error.h"

ClientApiLua::~ClientApiLua() = default;

namespace scriptbind {

namespace {

// The text of argument arg for a ClientApi operation: a string or a number (converted by Lua's
// rules); nil or anything else raises the argument error. Cut at its first NUL, as the operations
// take NUL-terminated texts.
const char* TextArg(lua_State* L, int arg) { return luabind::CoerceText(L, arg).data(); }

int PushText(lua_State* L, const StrPtr& text) {
  lua_pushlstring(L, text.Text(), text.Length());
  return 1;
}

// A setter taking one text: obj:SetX(text).
template <void (ClientApi::*Set)(const char*)>
int SetText(lua_State* L, ClientApiLua& self) {
  luaL_checkany(L, 2);
  (self.*Set)(TextArg(L, 2));
  return 0;
}

// Raises the argument-count error of a member that takes exactly `want` arguments after self.
void CheckArgCount(lua_State* L, const char* name, int first, int want) {
  const int got = lua_gettop(L) - first + 1;
  if (got != want) luaL_error(L, "no overload of '%s' takes %d arguments", name, got);
}

int New(lua_State* L, const std::vector<z7script::ClientSetUp>* setUps) {
  CheckArgCount(L, "new", 1, 0);
  auto api = std::make_unique<ClientApiLua>();
  for (const z7script::ClientSetUp& setUp : *setUps) setUp(*api);
  luabind::PushOwned(L, std::move(api));
  return 1;
}

int Init(lua_State* L, ClientApiLua& self) {
  Error* e = ToError(L, 2);
  if (!e) return luaL_argerror(L, 2, "Error expected");
  self.Init(e);
  lua_pushinteger(L, e->Test() ? 1 : 0);
  return 1;
}

int Final(lua_State* L, ClientApiLua& self) {
  Error e;
  self.Final(&e);
  lua_pushinteger(L, e.Test() ? 1 : 0);
  return 1;
}

int Run(lua_State* L, ClientApiLua& self) {
  const char* command = TextArg(L, 2);
  ClientUserLua* user = luabind::ToObject<ClientUserLua>(L, 3);
  if (!user) return luaL_argerror(L, 3, "ClientUser expected");
  // The callbacks run on this thread, which may be a coroutine; the previous one comes back even
  // when a nested Run is left by an error.
  struct Scope {
    ClientUserLua* user;
    lua_State* previous;
    ~Scope() { user->UseState(previous); }
  } scope{user, user->UseState(L)};
  self.Run(command, user);
  return 0;
}

int SetVar(lua_State* L, ClientApiLua& self) {
  const char* name = TextArg(L, 2);
  if (lua_isnoneornil(L, 3)) return 0;
  self.Store(StrPtr(name), TextArg(L, 3));
  return 0;
}

int SetProtocol(lua_State* L, ClientApiLua& self) {
  switch (lua_gettop(L)) {
    case 2:
      self.SetProtocol(TextArg(L, 2));
      return 0;
    case 3: {
      const char* name = TextArg(L, 2);
      self.SetProtocol(name, TextArg(L, 3));
      return 0;
    }
    default:
      return luaL_error(L, "no overload of 'SetProtocol' takes %d arguments", lua_gettop(L) - 1);
  }
}

int SetTrans(lua_State* L, ClientApiLua& self) {
  CheckArgCount(L, "SetTrans", 2, 4);
  int v[4];
  for (int i = 0; i < 4; ++i) {
    const lua_Integer n = luaL_checkinteger(L, i + 2);
    luaL_argcheck(L, n >= INT32_MIN && n <= INT32_MAX, i + 2, "out of range");
    v[i] = static_cast<int>(n);
  }
  self.SetTrans(v[0], v[1], v[2], v[3]);
  return 0;
}

// Pushes the metatable's member table of the class (the methods every object reaches).
// Nil when the class was never bound in this state.
void PushMethods(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &luabind::InfoOf<ClientApiLua>()) != LUA_TTABLE) return;
  lua_pushstring(L, "luabind.methods");
  lua_rawget(L, -2);
  lua_remove(L, -2);
}

// Copies every entry of the table at `from` into the table at `to`.
void CopyInto(lua_State* L, int from, int to) {
  from = lua_absindex(L, from);
  to = lua_absindex(L, to);
  lua_pushnil(L);
  while (lua_next(L, from)) {
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, to);
  }
}

}  // namespace

void RegisterClientApi(lua_State* L, int table, const std::vector<z7script::ClientSetUp>* setUps) {
  luabind::StackGuard guard(L);
  table = lua_absindex(L, table);
  using Api = ClientApiLua;
  luabind::Class<Api> c(L, "ClientApi");
  c.Static("new", [setUps](lua_State* S) { return New(S, setUps); })
      .Fn("Init", Init)
      .Fn("Final", Final)
      .Fn("Run", Run)
      .Fn("SetClient",
          SetText<static_cast<void (ClientApi::*)(const char*)>(&ClientApi::SetClient)>)
      .Fn("SetHost", SetText<static_cast<void (ClientApi::*)(const char*)>(&ClientApi::SetHost)>)
      .Fn("SetUser", SetText<static_cast<void (ClientApi::*)(const char*)>(&ClientApi::SetUser)>)
      .Fn("SetPort", SetText<static_cast<void (ClientApi::*)(const char*)>(&ClientApi::SetPort)>)
      .Fn("SetVersion",
          SetText<static_cast<void (ClientApi::*)(const char*)>(&ClientApi::SetVersion)>)
      .Fn("SetProg", SetText<static_cast<void (ClientApi::*)(const char*)>(&ClientApi::SetProg)>)
      .Fn("SetVar", SetVar)
      .Fn("SetProtocol", SetProtocol)
      .Fn("SetPassword",
          SetText<static_cast<void (ClientApi::*)(const char*)>(&ClientApi::SetPassword)>)
      .Fn("GetPort", [](lua_State* S, Api& self) { return PushText(S, self.GetPort()); })
      .Fn("GetUser", [](lua_State* S, Api& self) { return PushText(S, self.GetUser()); })
      .Fn("IsUnicode",
          [](lua_State* S, Api& self) {
            lua_pushinteger(S, self.IsUnicode());
            return 1;
          })
      .Fn("SetTrans", SetTrans)
      .Fn("Null", [](lua_State* S, Api&) { return PushText(S, StrPtr()); });
  // The type table scripts see already exists (the extension layer adds to it): the members go
  // into it, the methods too, so ClientApi.Name(obj, ...) works as obj:Name(...) does.
  c.PushTypeTable();
  CopyInto(L, -1, table);
  PushMethods(L);
  CopyInto(L, -1, table);
}

void SetClientApiMember(lua_State* L, const char* name) {
  luabind::StackGuard guard(L);
  const int value = lua_gettop(L);
  guard.Keep(-1);
  PushMethods(L);
  if (lua_istable(L, -1)) {
    lua_pushvalue(L, value);
    lua_setfield(L, -2, name);
  }
  lua_getglobal(L, "Tavro");
  if (lua_istable(L, -1) && lua_getfield(L, -1, "Core") == LUA_TTABLE &&
      lua_getfield(L, -1, "Z7API") == LUA_TTABLE &&
      lua_getfield(L, -1, "ClientApi") == LUA_TTABLE) {
    lua_pushvalue(L, value);
    lua_setfield(L, -2, name);
  }
}

void RegisterLegacyTable(lua_State* L, int globals, int api) {
  luabind::StackGuard guard(L);
  globals = lua_absindex(L, globals);
  api = lua_absindex(L, api);
  lua_newtable(L);
  const std::pair<const char*, const char*> names[] = {{"Error", "Error"},
                                                       {"ErrorSeverity", "ErrorSeverity"},
                                                       {"ClientApiLua", "ClientApi"},
                                                       {"ClientUserLua", "ClientUser"},
                                                       {"FileSysLua", "FileSys"}};
  for (const auto& [legacy, current] : names) {
    lua_getfield(L, api, current);
    lua_setfield(L, -2, legacy);
  }
  lua_setfield(L, globals, "Quorvale");
}

}  // namespace scriptbind
