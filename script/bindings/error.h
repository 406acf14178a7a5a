// The Lua face of the engine's error model: the read-only enumeration ErrorSeverity and the types
// "ErrorId" and "Error". An Error a script makes (new, clone) or receives as a copy belongs to its
// Lua value; the Error of a callback may be shared with the engine, which keeps it alive for as
// long as Lua can reach it. An ErrorId handed out by Error:GetId owns a copy of its record and its
// text, so it never refers into an Error that changed or is gone.
#pragma once

#include <lua.hpp>
#include <memory>

#include "support/error.h"
#include "support/errorid.h"

namespace scriptbind {

// Registers ErrorId, Error and ErrorSeverity, in that order, into the table at index `table`.
void RegisterErrorTypes(lua_State* L, int table);
// Pushes a Lua-owned copy of e (CopyFrom then Snap): it stays readable after e is gone.
void PushErrorCopy(lua_State* L, const Error& e);
// Pushes a new, empty Error shared by Lua and the caller (the callback convention's "shared
// Error").
std::shared_ptr<Error> PushSharedError(lua_State* L);
// The Error a Lua value holds, or null when it is not an Error.
Error* ToError(lua_State* L, int index);

}  // namespace scriptbind
