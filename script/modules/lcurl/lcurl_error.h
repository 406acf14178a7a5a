// The error objects of the lcurl modules (methods no, name, msg, category; tostring
// "[CURL-EASY][NAME] message (code)"). Internal to the modules.
#pragma once

#include <lua.hpp>

namespace lcurl {

// Pushes an error object for the libcurl code.
void PushError(lua_State* L, long code);
// A libcurl failure: raised as an error object, or (safe) nil and the object, answering 2.
int Fail(lua_State* L, bool safe, long code);
// The error objects' metatable, made once per state.
void MakeErrorType(lua_State* L);
// The E_* constants into the table at index.
void SetErrorConstants(lua_State* L, int module);

}  // namespace lcurl
