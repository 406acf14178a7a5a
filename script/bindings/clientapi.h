// ClientApiLua: the Lua type "ClientApi", a thin face of the client facade through which a script
// connects, runs commands with a Lua ClientUser and disconnects.
//
// An object made by `new` belongs to its Lua value; collecting the value destroys the object and
// with it its Client and any open connection. Every member runs on the thread of the Lua state, and
// so do the callbacks of a command it runs. Wrong arguments (nil where a text or a user is needed
// included) raise Lua argument errors: the engine never receives a null text or user.
#pragma once

#include <lua.hpp>

#include "client/api/clientapi.h"
#include "script/engine/z7script.h"

class ClientApiLua : public ClientApi {
 public:
  ClientApiLua() = default;
  ~ClientApiLua() override;
};

namespace scriptbind {

// Fills the existing type table at index `table` (Tavro.Core.Z7API.ClientApi) with the members of
// "ClientApi". setUps is the engine's list of client set-up functions, read at every `new`: it may
// still grow after registration and must outlive the state.
void RegisterClientApi(lua_State* L, int table, const std::vector<z7script::ClientSetUp>* setUps);

// Sets member `name` of "ClientApi" to the value at the top of the stack (popped), both in the type
// table and for every object, so obj:name(...) reaches it; nil removes it from both.
void SetClientApiMember(lua_State* L, const char* name);

// At API level 1 only (the caller decides): the global table Quorvale with Error, ErrorSeverity,
// ClientApiLua, ClientUserLua and FileSysLua, the same objects as the entries Error, ErrorSeverity,
// ClientApi, ClientUser and FileSys of the table at index api.
void RegisterLegacyTable(lua_State* L, int globals, int api);

}  // namespace scriptbind
