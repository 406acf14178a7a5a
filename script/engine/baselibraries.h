// The searcher and loader of the Lua texts compiled into the program ("argparse" and the cURL
// texts), served under the chunk name "@Internal/<name>".
#pragma once

#include <lua.hpp>

// package.searchers entry: for a compiled-in text, its loaded chunk and its chunk name (a text
// that fails to load raises "module loading error ..."); for any other name, the bare name.
int InternalModuleSearcher(lua_State* L);
// Loads the compiled-in text name under chunkName; LUA_ERRFILE with a message for an unknown
// name, otherwise lua_load's status.
int InternalModuleLoader(lua_State* L, const char* name, const char* chunkName);
