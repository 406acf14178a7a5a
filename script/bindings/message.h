// The Lua type Z7.Message: the read-only view of one message a command produced, as the script-side
// result store keeps it. Scripts cannot make one; the store shares each with the Lua tables holding
// it, and it lives while either refers to it.
#pragma once

#include <lua.hpp>
#include <memory>

#include "support/error.h"

namespace Z7Lua {

// A copy of an Error holding its own format texts and variables, so it stays readable after the
// Error it came from (and the received message behind that) is gone.
class Z7Error : public Error {
 public:
  explicit Z7Error(const Error& from);
};

}  // namespace Z7Lua

namespace scriptbind {

// Registers the type as the field "Message" of the table at index `table` (the global Z7 table).
void RegisterMessage(lua_State* L, int table);
// Pushes m as a Message, shared with the result store.
void PushMessage(lua_State* L, std::shared_ptr<Z7Lua::Z7Error> m);

}  // namespace scriptbind
