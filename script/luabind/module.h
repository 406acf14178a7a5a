// What a Lua module written over a C library is made of: tables of functions, plain types (userdata
// the module lays out itself, for the objects whose address the library keeps), and calls into Lua
// from inside the library's callbacks, whose errors wait until the library has returned.
#pragma once

#include <span>

#include "script/luabind/core.h"

namespace luabind {

// --- Function tables

// One function of a table: its name and a plain C function behind the wall (Walled<F>).
struct FunctionEntry {
  const char* name;
  lua_CFunction fn;
};
using Functions = std::span<const FunctionEntry>;

// table[name] = fn for every entry, for the table at index. With upvalue (an index; 0 for none),
// the value there becomes upvalue 1 of every function.
void SetFunctions(lua_State* L, int table, Functions entries, int upvalue = 0);

// --- Plain types

// What getmetatable answers for an object of a plain type.
enum class MetatableLock { kFalse, kName };

// Makes the metatable of a plain type, registered under name as luaL_newmetatable registers it,
// unless the state has it already; leaves it on the stack and answers whether it made it. Its
// __index is a table of the methods, each given the metatable as upvalue 1 (see CheckUserdata);
// meta holds the meta functions (__gc, __tostring, __eq...); __metatable hides it behind false or
// the type's name.
bool NewType(lua_State* L, const char* name, Functions methods, Functions meta, MetatableLock lock);

// luaL_checkudata(L, index, name) for the methods NewType made: when the value at index has the
// metatable the running function holds as upvalue 1, it is answered without the registry look-up;
// anything else takes luaL_checkudata (and its argument error).
inline void* CheckUserdata(lua_State* L, int index, const char* name) {
  void* p = lua_touserdata(L, index);
  if (p && lua_getmetatable(L, index)) {
    const bool same = lua_rawequal(L, -1, lua_upvalueindex(1));
    lua_pop(L, 1);
    if (same) return p;
  }
  return luaL_checkudata(L, index, name);
}

// --- Calls from a C library's callbacks
//
// A library that calls back (SQLite, libcurl) has C frames of its own between the bound function
// that called it and the callback, and with the C++ build of Lua a Lua error is a C++ exception
// that must never unwind through them. A ParkedError is the Lua side of one such library call: the
// bound function opens it on its thread before calling the library; a callback runs Lua only when
// Ready, and only through Call, which is protected; the first failure parks its error value on the
// thread's stack, after which the callbacks of the same library call run no Lua (they answer the
// library's abort value); once the library has returned, the bound function raises the parked
// value, intact. It adds no allocation or look-up of its own to a callback, and nothing but Raise
// raises (Room's growing of the stack is protected by Lua itself). A plain value: copy it to put an
// outer library call back after a nested one.
class ParkedError {
 public:
  // A library call starts on L: callbacks run Lua there, and what was parked before is forgotten.
  void Open(lua_State* L) noexcept {
    L_ = L;
    base_ = lua_gettop(L);
    failed_ = noRoom_ = false;
  }
  // The library call has returned: callbacks run no Lua. What is parked stays for Raise.
  void Close() noexcept { L_ = nullptr; }

  // The thread of the open library call; null when none is open.
  lua_State* Thread() const noexcept { return L_; }
  // The thread a callback may call Lua on now: null when no library call is open or a callback of
  // this one failed already.
  lua_State* Ready() const noexcept { return failed_ ? nullptr : L_; }
  bool Failed() const noexcept { return failed_; }
  // Whether a callback found no stack room to call Lua.
  bool NoRoom() const noexcept { return noRoom_; }

  // Whether the thread's stack has room for n more values; when it has not, that failure is parked
  // (Raise then raises the text it is given). Call only when Ready.
  bool Room(int n) noexcept {
    if (lua_checkstack(L_, n)) return true;
    failed_ = noRoom_ = true;
    return false;
  }
  // Calls the function below the nargs arguments at the top of the thread's stack, protected,
  // keeping nresults results. On failure the error value stays on the stack, parked, and the
  // answer is false. Call only when Ready.
  bool Call(int nargs, int nresults) noexcept {
    if (lua_pcall(L_, nargs, nresults, 0) == LUA_OK) return true;
    failed_ = true;
    return false;
  }
  // Gives the thread's count hook its turn (RunCountHook), protected, when one is set (the host's
  // time limit and cancellation, in a library call that runs long). False when the hook raised
  // (its error parked) or a failure was parked before.
  bool CountHookTurn() noexcept {
    if (!L_ || !CountHookSet(L_)) return !failed_;
    if (failed_ || !Room(2)) return false;
    lua_pushcfunction(L_, Walled<RunCountHook>);
    return Call(0, 0);
  }

  // Raises what a callback of this library call parked, if anything (see RaiseParked); called on
  // the library call's thread, from the bound function that opened it.
  void Raise(lua_State* L, const char* noRoomText) const {
    if (failed_) RaiseParked(L, base_, noRoom_, noRoomText);
  }

  // Raises the first error value parked above base on L's stack (base: the stack's height when
  // the library calls were opened), dropping what was parked after it; with none, raises
  // noRoomText when a callback found no stack room (noRoom); else answers. For a bound function
  // driving several library calls at once (one per handle) through the same library call.
  static void RaiseParked(lua_State* L, int base, bool noRoom, const char* noRoomText);

 private:
  lua_State* L_ = nullptr;
  int base_ = 0;
  bool failed_ = false;
  bool noRoom_ = false;
};

}  // namespace luabind
