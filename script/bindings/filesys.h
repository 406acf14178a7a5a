// FileSysLua: a FileSys whose file operations call Lua functions stored in the object, so a
// script's File callback can keep the content of the engine's files wherever it likes; and the
// read-only enumeration FileOpenMode.
//
// A FileSysLua made by a script belongs to its Lua value until TakeFileSys hands it to the engine;
// from then on the Lua value refers to nothing and every use of it gives the missing-self error.
// Callbacks run on the thread of the Lua state; the object is never registered for the interrupt
// clean-up, which runs on another thread and must not call Lua.
#pragma once

#include <lua.hpp>
#include <memory>

#include "files/filesys.h"

class FileSysLua;

namespace scriptbind {

// Registers FileOpenMode then FileSys into `table`. engineName is the language name failure
// messages carry; apiLevel decides whether callbacks receive the object as their first argument
// (every level but 1).
void RegisterFileTypes(lua_State* L, int table, const char* engineName, int apiLevel);
// Takes the FileSys object at `index` out of Lua for the engine (ClientUser's File callback
// result): afterwards the Lua value gives the missing-self error. Null when the value is not a
// FileSys or was taken. The object calls into its Lua state: destroy it before that state closes.
std::unique_ptr<FileSys> TakeFileSys(lua_State* L, int index);

}  // namespace scriptbind
