// The "lcurl" Lua module over libcurl's easy, multi and share interfaces, and its safe variant.
// Openers for luaL_requiref: each leaves the module table on the stack. The first opener in the
// process runs curl_global_init (once, whichever thread gets there first).
//
// "lcurl" raises a libcurl failure as an error object (methods no, name, msg, category; tostring);
// "lcurl.safe" answers nil and that object instead. Both raise on misuse (a value of the wrong
// type, a closed handle). A Lua error raised inside a callback aborts the transfer and is raised
// again once libcurl has returned, in both variants.
#pragma once

#include <lua.hpp>

int luaopen_lcurl(lua_State* L);
int luaopen_lcurl_safe(lua_State* L);
