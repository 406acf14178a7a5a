// References, the wall's helpers, bound functions, argument texts, overloads and the state
// handlers.
#include "script/luabind/core.h"

#include <cstring>
#include <new>
#include <typeinfo>

namespace luabind {

namespace {

// The pointer stays good after the pop because the registry goes on holding the main thread.
lua_State* MainThread(lua_State* L) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  lua_State* main = lua_tothread(L, -1);
  lua_pop(L, 1);
  return main;
}

// A userdata holding a C++ object of type T, destroyed by __gc.
template <class T>
T* NewHeld(lua_State* L, T value, const char* metaName) {
  void* mem = lua_newuserdata(L, sizeof(T));
  // The object is built before the metatable is attached, so __gc cannot run on raw memory.
  T* held = new (mem) T(std::move(value));
  // True just the first time a state sees metaName. The __gc stored then destroys a T, so a name
  // must not be shared between two types.
  if (luaL_newmetatable(L, metaName)) {
    lua_pushcfunction(L, [](lua_State* S) -> int {
      static_cast<T*>(lua_touserdata(S, 1))->~T();
      return 0;
    });
    lua_setfield(L, -2, "__gc");
    // With this field set, getmetatable in a script answers false instead of the table holding
    // __gc.
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
  }
  lua_setmetatable(L, -2);
  return held;
}

int CallHeldFunction(lua_State* L) {
  return Guarded(L, [L] {
    // The upvalue is cast without a type check, so this function must be pushed with a held
    // Function as its first upvalue, as PushFunction does.
    auto* fn = static_cast<Function*>(lua_touserdata(L, lua_upvalueindex(1)));
    return (*fn)(L);
  });
}

struct OverloadSet {
  std::string name;
  std::vector<Overload> overloads;
};

int CallOverload(lua_State* L) {
  return Guarded(L, [L] {
    auto* set = static_cast<OverloadSet*>(lua_touserdata(L, lua_upvalueindex(1)));
    const int argc = lua_gettop(L);
    // The count is of arguments passed, nils included: f(1, nil) looks for argc 2, and obj:f(1)
    // does too because of self. Between equal counts the earlier entry wins.
    for (const Overload& o : set->overloads) {
      if (o.argc == argc) return o.fn(L);
    }
    return luaL_error(L, "no overload of '%s' takes %d arguments", set->name.c_str(), argc);
  });
}

int Panic(lua_State* L) {
  const char* msg = lua_tostring(L, -1);
  // Copied before the pop, as msg points into the Lua value. Throwing matters: if a panic function
  // returns, Lua aborts the process.
  std::string text = msg ? msg : "(error object is not a string)";
  lua_pop(L, 1);
  throw Error(text);
}

}  // namespace

// --- Ref

Ref::Ref(lua_State* L, int index) {
  if (lua_isnoneornil(L, index)) return;
  // After a call with all its results the stack may have no free slot left.
  if (!lua_checkstack(L, 2)) throw Error("stack overflow (no room to reference a value)");
  L_ = MainThread(L);
  // MainThread left the stack as it found it, so a relative index such as -1 still names the
  // caller's value.
  lua_pushvalue(L, index);
  ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
}

Ref Ref::Pop(lua_State* L) {
  Ref r(L, -1);
  lua_pop(L, 1);
  return r;
}

// The copy takes a registry slot of its own; with a shared number, the first Ref destroyed would
// free the slot under the other.
Ref::Ref(const Ref& other) : L_(other.L_) {
  if (other.Valid()) {
    if (!lua_checkstack(L_, 1)) throw Error("stack overflow (no room to reference a value)");
    lua_rawgeti(L_, LUA_REGISTRYINDEX, other.ref_);
    ref_ = luaL_ref(L_, LUA_REGISTRYINDEX);
  }
}

Ref& Ref::operator=(const Ref& other) {
  // The copy is made first, so if it throws, this Ref still holds its old value.
  if (this != &other) *this = Ref(other);
  return *this;
}

Ref::Ref(Ref&& other) noexcept : L_(other.L_), ref_(other.ref_) {
  other.L_ = nullptr;
  other.ref_ = LUA_NOREF;
}

Ref& Ref::operator=(Ref&& other) noexcept {
  // Without this test a self-move would release the reference and then copy the emptied fields.
  if (this != &other) {
    Reset();
    L_ = other.L_;
    ref_ = other.ref_;
    other.L_ = nullptr;
    other.ref_ = LUA_NOREF;
  }
  return *this;
}

Ref::~Ref() { Reset(); }

void Ref::Reset() {
  if (L_ && Valid()) luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
  // Emptying both fields makes a second Reset, or the destructor after one, do nothing.
  L_ = nullptr;
  ref_ = LUA_NOREF;
}

void Ref::Push(lua_State* L) const {
  if (Valid()) {
    // The registry is common to all threads of a state, so L may be a coroutine although L_ is the
    // main thread.
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
  } else {
    lua_pushnil(L);
  }
}

int Ref::Type() const {
  if (!Valid()) return LUA_TNIL;
  int t = lua_rawgeti(L_, LUA_REGISTRYINDEX, ref_);
  lua_pop(L_, 1);
  return t;
}

// --- Wall

namespace detail {

bool LuaUnwinding() {
  // The C++ build of Lua raises its errors as a thrown "struct lua_longjmp*"; the type is private
  // to the library, so it is recognised by its name.
  const std::type_info* t = abi::__cxa_current_exception_type();
  // The type is null when no exception is being handled. In the mangled name P marks a pointer and
  // 11 is the length of "lua_longjmp".
  return t && std::strcmp(t->name(), "P11lua_longjmp") == 0;
}

void CopyText(char* buf, std::size_t size, const char* what) {
  if (!what) what = "";
  std::size_t n = std::strlen(what);
  // size must be at least 1, or size - 1 wraps. With 1024, a text of 2000 bytes is cut to 1023
  // plus the terminator.
  if (n >= size) n = size - 1;
  std::memcpy(buf, what, n);
  buf[n] = '\0';
}

}  // namespace detail

void PushFunction(lua_State* L, Function fn) {
  NewHeld(L, std::move(fn), "luabind.Function");
  // The closure takes the userdata off the stack as upvalue 1, where CallHeldFunction looks for
  // it.
  lua_pushcclosure(L, CallHeldFunction, 1);
}

void SetFunction(lua_State* L, int table, const char* name, Function fn) {
  // Fixed before the push, after which -1 would name the new function instead of the table.
  table = lua_absindex(L, table);
  PushFunction(L, std::move(fn));
  lua_setfield(L, table, name);
}

// --- Texts

std::string_view CheckText(lua_State* L, int arg) {
  // luaL_argerror does not return, so the code below sees strings alone. The view points into
  // Lua's own memory and is good only while that string stays referenced.
  if (lua_type(L, arg) != LUA_TSTRING) {
    luaL_argerror(L, arg, lua_pushfstring(L, "string expected, got %s", luaL_typename(L, arg)));
  }
  size_t n = 0;
  const char* s = lua_tolstring(L, arg, &n);
  return {s, n};
}

std::string_view CoerceText(lua_State* L, int arg) {
  size_t n = 0;
  const char* s = luaL_checklstring(L, arg, &n);
  return {s, n};
}

std::string_view OptText(lua_State* L, int arg, std::string_view def) {
  // def is handed back as a view, so its storage must outlive the caller's use of it.
  if (lua_isnoneornil(L, arg)) return def;
  return CheckText(L, arg);
}

// --- Overloads

void PushOverloads(lua_State* L, const char* name, std::vector<Overload> overloads) {
  NewHeld(L, OverloadSet{name, std::move(overloads)}, "luabind.Overloads");
  lua_pushcclosure(L, CallOverload, 1);
}

// --- Handlers

void InstallHandlers(lua_State* L) { lua_atpanic(L, Panic); }

int Traceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (!msg) {
    // A value whose __tostring gives a string is reported by that text alone, with no traceback
    // added.
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  // Level 1 starts the trace at the function that raised the error, leaving out this handler.
  luaL_traceback(L, L, msg, 1);
  return 1;
}

int RunCountHook(lua_State* L) {
  if (CountHookSet(L)) {
    // A real activation record (the running function's), so a hook asking lua_getinfo about it
    // works.
    lua_Debug ar{};
    // Level 0 is the function now running; where there is none, the hook is not called. The event
    // is set by hand because lua_getstack does not fill it in.
    if (lua_getstack(L, 0, &ar)) {
      ar.event = LUA_HOOKCOUNT;
      lua_gethook(L)(L, &ar);
    }
  }
  return 0;
}

}  // namespace luabind
