// The library set-up the engine calls for each new state: it sits at the top of script/ because it
// reaches into the bindings, the modules and the Z7 object, none of which the engine may know.
#include "script/librarysetup.h"

#include "script/bindings/clientapi.h"
#include "script/bindings/clientuser.h"
#include "script/bindings/error.h"
#include "script/bindings/filesys.h"
#include "script/bindings/map.h"
#include "script/bindings/message.h"
#include "script/engine/z7script.h"
#include "script/modules/lcurl/lcurl.h"
#include "script/modules/lsqlite3/lsqlite3.h"
#include "script/z7/z7lua.h"

// The script library's CMakeLists makes every program that links it ask the linker for this
// symbol, so this file and its static initialiser below are linked in also where nothing calls
// InstallClientExtensions: the tests and benchmarks that make script states of their own.
extern "C" const int z7_script_library_setup_anchor = 1;

namespace {

// A new table stored as field name of the table at index; left on the stack.
void NewTableField(lua_State* L, int table, const char* name) {
  table = lua_absindex(L, table);
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, table, name);
}

void SetUpLibraries(z7script* engine, const char* engineName, lua_State* L) {
  luabind::StackGuard guard(L);

  luaL_requiref(L, "lsqlite3", luaopen_lsqlite3, 1);
  lua_pop(L, 1);
  luaL_requiref(L, "lcurl", luaopen_lcurl, 1);
  luaL_requiref(L, "lcurl.safe", luaopen_lcurl_safe, 1);
  lua_pop(L, 2);

  lua_pushglobaltable(L);
  const int globals = lua_gettop(L);
  NewTableField(L, -1, "Tavro");
  NewTableField(L, -1, "Core");
  NewTableField(L, -1, "Z7API");
  const int api = lua_gettop(L);
  scriptbind::RegisterErrorTypes(L, api);
  scriptbind::RegisterClientUser(L, api, &engine->ClientUserSetUps(), engineName,
                                 engine->ApiLevel());
  scriptbind::RegisterFileTypes(L, api, engineName, engine->ApiLevel());
  NewTableField(L, api, "ClientApi");
  scriptbind::RegisterClientApi(L, -1, &engine->ClientSetUps());
  lua_settop(L, api);
  if (engine->ApiLevel() == 1) scriptbind::RegisterLegacyTable(L, globals, api);
  NewTableField(L, globals, "Z7");
  const int z7 = lua_gettop(L);
  scriptbind::RegisterZ7(L, z7, engine);
  scriptbind::RegisterMap(L, z7);
  scriptbind::RegisterMessage(L, z7);
}

// Installed before main in the programs CMake links, so every state they make has the libraries;
// a state made during another file's static initialisation may come first and then reports the
// missing set-up. A host linked another way gets them from InstallClientExtensions.
[[maybe_unused]] const bool kInstalled = (InstallScriptLibraries(), true);

}  // namespace

void InstallScriptLibraries() { z7script::SetLibrarySetUp(SetUpLibraries); }
