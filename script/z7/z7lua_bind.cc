// The Lua face of the script-side client object: the type Z7.Z7 with its members in registration
// order.
#include <string_view>

#include "client/api/clientapi.h"
#include "script/engine/z7script.h"
#include "script/luabind/luabind.h"
#include "script/z7/clientuserz7.h"
#include "script/z7/z7lua.h"
#include "support/envsettings.h"

namespace scriptbind {

namespace {

using Z7Lua::Z7Lua;
using Class = luabind::Class<Z7Lua>;

// Text arguments and property values are strings only.
const char* Text(lua_State* L, int index) { return luabind::CheckText(L, index).data(); }

// A number with an integer value within 32 bits; any other value raises the argument error.
int32_t Int(lua_State* L, int index) {
  int isInteger = 0;
  // The type is tested first because lua_tointegerx also converts numeric strings, which are to be
  // refused. With any other type isInteger stays 0 and the check below raises. A float with an
  // integral value passes, so 3.0 gives 3, while 3.5 and 2147483648 both raise.
  const lua_Integer v =
      lua_type(L, index) == LUA_TNUMBER ? lua_tointegerx(L, index, &isInteger) : 0;
  if (!isInteger || v < INT32_MIN || v > INT32_MAX) {
    luaL_argerror(L, index,
                  lua_pushfstring(L, "32-bit integer expected, got %s", luaL_typename(L, index)));
  }
  return static_cast<int32_t>(v);
}

int PushText(lua_State* L, const StrPtr& text) {
  lua_pushlstring(L, text.Text(), text.Length());
  return 1;
}

int PushBool(lua_State* L, bool b) {
  lua_pushboolean(L, b ? 1 : 0);
  return 1;
}

// A client setting read and written as text.
void ClientText(Class& c, const char* name, const StrPtr& (ClientApi::*get)(),
                void (ClientApi::*set)(const char*)) {
  c.Property(
      name, [get](lua_State* L, Z7Lua& z) { return PushText(L, (z.Client().*get)()); },
      [set](lua_State* L, Z7Lua& z, int v) { (z.Client().*set)(Text(L, v)); });
}

// For flags whose change has no side effect. Lua truthiness decides: only nil and false clear the
// flag, so assigning 0 or an empty string sets it.
void Flag(Class& c, const char* name, uint32_t flag) {
  c.Property(
      name, [flag](lua_State* L, Z7Lua& z) { return PushBool(L, z.Flag(flag)); },
      [flag](lua_State* L, Z7Lua& z, int v) { z.SetFlag(flag, lua_toboolean(L, v) != 0); });
}

// Int raises before the assignment happens, so a refused value leaves the field as it was.
void Limit(Class& c, const char* name, int32_t Z7Lua::*field) {
  c.Property(
      name,
      [field](lua_State* L, Z7Lua& z) {
        lua_pushinteger(L, z.*field);
        return 1;
      },
      [field](lua_State* L, Z7Lua& z, int v) { z.*field = Int(L, v); });
}

int New(lua_State* L, z7script* engine) {
  const int t = lua_type(L, 1);
  // Only the type of the argument is tested, and before anything is built; its contents are not
  // read here.
  if (t != LUA_TNONE && t != LUA_TNIL && t != LUA_TTABLE && t != LUA_TUSERDATA) {
    luaL_argerror(L, 1, lua_pushfstring(L, "table expected, got %s", luaL_typename(L, 1)));
  }
  auto made = std::make_unique<Z7Lua>();
  // Taken before the move below, which leaves made null.
  Z7Lua* z = made.get();
  // Owned by Lua from here on, so a raise below leaves nothing behind.
  luabind::PushOwned(L, std::move(made));
  // The exception level is still its default of 2 here, so an unknown character set in the
  // settings makes new itself raise. The set-up functions run afterwards and can therefore
  // override what this step set on the client.
  z->ApplyStartCharset(L);
  if (engine) {
    for (const z7script::ClientSetUp& setUp : engine->ClientSetUps()) setUp(z->Client());
  }
  return 1;
}

}  // namespace

void RegisterZ7(lua_State* L, int table, z7script* engine) {
  // Made absolute because a relative index such as -1 would name another slot once more values are
  // pushed before Register uses it.
  table = lua_absindex(L, table);
  Class c(L, "Z7");
  // The closure keeps the bare engine pointer, so the engine must outlive every call of new. A
  // null engine is allowed and means that no set-up functions run.
  c.Static("new", [engine](lua_State* S) { return New(S, engine); });
  // A new object reads 100 from its own field; only an assignment also hands the level to the
  // client, as the protocol variable "api".
  c.Property(
      "api_level",
      [](lua_State* S, Z7Lua& z) {
        lua_pushinteger(S, z.apiLevel_);
        return 1;
      },
      [](lua_State* S, Z7Lua& z, int v) { z.SetApiLevel(Int(S, v)); });
  Flag(c, "streams", Z7Lua::kStreams);
  Flag(c, "tagged", Z7Lua::kTagged);
  // Not made with Flag, because SetTrack refuses the change while connected: it raises at a
  // nonzero exception level and otherwise leaves the flag alone. It also passes the setting on to
  // the user adapter.
  c.Property(
      "track", [](lua_State* S, Z7Lua& z) { return PushBool(S, z.Flag(Z7Lua::kTrack)); },
      [](lua_State* S, Z7Lua& z, int v) { z.SetTrack(S, lua_toboolean(S, v) != 0); });
  Flag(c, "graph", Z7Lua::kGraph);
  // The range is not narrowed beyond 32 bits. Connect tests for nonzero and for 2 or more, so a
  // level of 5 acts as 2 there.
  Limit(c, "exception_level", &Z7Lua::exceptionLevel_);
  c.Property(
      "charset", [](lua_State* S, Z7Lua& z) { return PushText(S, z.Client().GetCharset()); },
      [](lua_State* S, Z7Lua& z, int v) { z.SetCharset(S, Text(S, v)); });
  ClientText(c, "client", &ClientApi::GetClient, &ClientApi::SetClient);
  c.Property(
      "enviro_file",
      [](lua_State* S, Z7Lua& z) {
        const char* file = z.Settings().EnviroFile();
        if (!file || !*file) {
          lua_pushnil(S);
          return 1;
        }
        lua_pushstring(S, file);
        return 1;
      },
      [](lua_State* S, Z7Lua& z, int v) { z.Settings().SetEnviroFile(Text(S, v)); });
  ClientText(c, "host", &ClientApi::GetHost, &ClientApi::SetHost);
  ClientText(c, "ignore_file", &ClientApi::GetIgnoreFile, &ClientApi::SetIgnoreFile);
  ClientText(c, "language", &ClientApi::GetLanguage, &ClientApi::SetLanguage);
  c.ReadOnly("z7config_file",
             [](lua_State* S, Z7Lua& z) { return PushText(S, z.Client().GetConfig()); });
  ClientText(c, "password", &ClientApi::GetPassword, &ClientApi::SetPassword);
  ClientText(c, "port", &ClientApi::GetPort, &ClientApi::SetPort);
  c.Property(
      "prog", [](lua_State* S, Z7Lua& z) { return PushText(S, z.prog_); },
      [](lua_State* S, Z7Lua& z, int v) { z.prog_.Set(Text(S, v)); });
  // The object is at index 1, so the name is at 2 and the value at 3. A missing or nil value takes
  // the one-argument overload, which is a different call from passing an empty string.
  c.Fn("protocol", [](lua_State* S, Z7Lua& z) {
    const char* name = Text(S, 2);
    if (lua_isnoneornil(S, 3)) {
      z.Client().SetProtocol(name);
    } else {
      z.Client().SetProtocol(name, Text(S, 3));
    }
    return 0;
  });
  // Read from the object's own copy, which the constructor fills from the host default or
  // Z7TICKETS without telling the client. The setter updates both, so they agree after an
  // assignment.
  c.Property(
      "ticket_file", [](lua_State* S, Z7Lua& z) { return PushText(S, z.ticketFile_); },
      [](lua_State* S, Z7Lua& z, int v) { z.SetTicketFile(Text(S, v)); });
  c.Property(
      "trust_file", [](lua_State* S, Z7Lua& z) { return PushText(S, z.trustFile_); },
      [](lua_State* S, Z7Lua& z, int v) { z.SetTrustFile(Text(S, v)); });
  ClientText(c, "user", &ClientApi::GetUser, &ClientApi::SetUser);
  c.Property(
      "version", [](lua_State* S, Z7Lua& z) { return PushText(S, z.version_); },
      [](lua_State* S, Z7Lua& z, int v) { z.version_.Set(Text(S, v)); });
  c.ReadOnly("cwd", [](lua_State* S, Z7Lua& z) { return PushText(S, z.Client().GetCwd()); });
  c.Fn("env", [](lua_State* S, Z7Lua& z) {
    const char* value = z.Settings().Get(Text(S, 2));
    if (!value || !*value) {
      lua_pushnil(S);
    } else {
      lua_pushstring(S, value);
    }
    return 1;
  });
  Limit(c, "maxresults", &Z7Lua::maxResults_);
  Limit(c, "maxscanrows", &Z7Lua::maxScanRows_);
  Limit(c, "maxlocktime", &Z7Lua::maxLockTime_);
  c.Fn("is_ignored", [](lua_State* S, Z7Lua& z) { return PushBool(S, z.IsIgnored(Text(S, 2))); });
  // On an object already connected this raises at exception level 2 and returns true at lower
  // levels.
  c.Fn("connect", [](lua_State* S, Z7Lua& z) { return z.Connect(S); });
  // Not a pure query: when the connection has dropped, it goes through Disconnect, which resets
  // the form manager and raises if a command is running.
  c.Fn("is_connected", [](lua_State* S, Z7Lua& z) { return z.IsConnected(S); });
  c.Fn("disconnect", [](lua_State* S, Z7Lua& z) { return z.Disconnect(S); });
  c.Fn("reset", [](lua_State*, Z7Lua& z) {
    z.ResetResults();
    return 0;
  });
  // Every argument is checked before Run starts, since Run expects strings. For run("x", "a", "b")
  // the top is 4, so the arguments start at index 3 and number 2.
  c.Fn("run", [](lua_State* S, Z7Lua& z) {
    const char* cmd = Text(S, 2);
    const int top = lua_gettop(S);
    for (int i = 3; i <= top; ++i) luabind::CheckText(S, i);
    return z.Run(S, cmd, 3, top - 2);
  });
  c.WriteOnly("input", [](lua_State* S, Z7Lua& z, int v) {
    if (z.debug_ > 0) std::fputs("[Z7] Received input for next command\n", stderr);
    z.User().SetInput(S, v);
  });
  // A failed connect also adds its message to this store, so a script at exception level 0 can
  // find the reason here after connect returns false.
  c.ReadOnly("errors", [](lua_State* S, Z7Lua& z) {
    z.User().Results().PushErrors(S);
    return 1;
  });
  c.ReadOnly("messages", [](lua_State* S, Z7Lua& z) {
    z.User().Results().PushMessages(S);
    return 1;
  });
  c.ReadOnly("warnings", [](lua_State* S, Z7Lua& z) {
    z.User().Results().PushWarnings(S);
    return 1;
  });
  c.ReadOnly("track_output", [](lua_State* S, Z7Lua& z) {
    z.User().Results().PushTrack(S);
    return 1;
  });
  c.ReadOnly("server_unicode", [](lua_State* S, Z7Lua& z) { return z.ServerUnicode(S); });
  c.ReadOnly("server_level", [](lua_State* S, Z7Lua& z) { return z.ServerLevel(S); });
  c.ReadOnly("server_case_sensitive",
             [](lua_State* S, Z7Lua& z) { return z.ServerCaseSensitive(S); });
  // ParseSpec gets only the Lua state and no checked values, so both texts are verified here
  // first.
  c.Fn("parse_spec", [](lua_State* S, Z7Lua& z) {
    luabind::CheckText(S, 2);
    luabind::CheckText(S, 3);
    return z.ParseSpec(S);
  });
  c.Fn("format_spec", [](lua_State* S, Z7Lua& z) {
    luabind::CheckText(S, 2);
    luaL_checktype(S, 3, LUA_TTABLE);
    return z.FormatSpec(S);
  });
  // SetDebug also passes the level to the user adapter and the form manager, and rewrites tunables
  // shared by the whole process: 9 turns on the RPC trace, 11 the TLS trace too, and a lower level
  // on any object turns them off again for all.
  c.Property(
      "debug",
      [](lua_State* S, Z7Lua& z) {
        lua_pushinteger(S, z.debug_);
        return 1;
      },
      [](lua_State* S, Z7Lua& z, int v) { z.SetDebug(Int(S, v)); });
  // __gc: the box owns the object and deletes it when Lua collects it.
  c.Register(table);
}

}  // namespace scriptbind
