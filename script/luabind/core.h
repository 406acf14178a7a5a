// The base of the Lua binding helper: the host-side error, registry references, the stack guard,
// the exception wall every bound function goes through, argument texts, overloads by argument count
// and the state's panic and traceback handlers. It knows nothing but the Lua 5.3 C API (the C++
// build of the library, whose errors are C++ exceptions that unwind C++ objects).
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <functional>
#include <lua.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace luabind {

// What the helper throws on the host's side of the wall: a panic (a Lua error raised outside any
// protected call), a failed protected script run, a result that cannot be read as the asked type.
// Never thrown through Lua frames by the helper itself.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- References

// A reference to a Lua value in the registry. Copying makes a second reference to the same value;
// the last holder drops it. An empty Ref (default, or made from nil or none) pushes nil. A Ref
// remembers the main thread of its state, so it may be made on a coroutine and used after it ends.
// It must be destroyed (or Reset) before its state is closed.
class Ref {
 public:
  Ref() = default;
  // A reference to the value at index (left on the stack).
  Ref(lua_State* L, int index);
  // Takes the value at the top of the stack off and references it.
  static Ref Pop(lua_State* L);
  Ref(const Ref& other);
  Ref& operator=(const Ref& other);
  Ref(Ref&& other) noexcept;
  Ref& operator=(Ref&& other) noexcept;
  ~Ref();

  void Reset();
  // False for an empty Ref (which stands for nil).
  bool Valid() const { return ref_ != LUA_NOREF && ref_ != LUA_REFNIL; }
  // The state of the value (its main thread), null for an empty Ref.
  lua_State* State() const { return L_; }
  // Pushes the value (nil when empty) onto L, which must belong to the same state.
  void Push(lua_State* L) const;
  void Push() const { Push(L_); }
  // The value's Lua type (LUA_TNIL when empty).
  int Type() const;

 private:
  lua_State* L_ = nullptr;
  int ref_ = LUA_NOREF;
};

// --- Stack guard

// Puts the stack back to the height it had at construction when it goes out of scope, on every
// path, a Lua error unwinding through it included. Keep() moves the mark up by n values so that
// many results stay for the caller.
class StackGuard {
 public:
  explicit StackGuard(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
  ~StackGuard() { lua_settop(L_, top_); }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;
  void Keep(int n) { top_ += n; }

 private:
  lua_State* L_;
  int top_;
};

// --- Exception wall

namespace detail {
// True while the exception in flight is the Lua library's own unwinding (a Lua error), which must
// pass through the wall untouched.
bool LuaUnwinding();
// Copies what into buf (cut to size - 1 bytes, always terminated) without allocating.
void CopyText(char* buf, std::size_t size, const char* what);
}  // namespace detail

// The longest exception text the wall keeps.
inline constexpr std::size_t kWallTextSize = 1024;

// Runs body (int(), the count of results it pushed) and turns every C++ exception it throws into a
// Lua error carrying the exception's text ("what()", or "unknown C++ exception"). The text is
// copied into a buffer of the wall's own and the error is raised after the catch has ended, so no
// exception object is alive while Lua unwinds. Lua errors raised inside body pass through.
template <class F>
int Guarded(lua_State* L, F&& body) {
  char text[kWallTextSize];
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& ex) {
    detail::CopyText(text, sizeof text, ex.what());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    if (detail::LuaUnwinding()) throw;
    detail::CopyText(text, sizeof text, "unknown C++ exception");
  }
  lua_pushstring(L, text);
  return lua_error(L);
}

// A lua_CFunction that runs F behind the wall: register Walled<&MyFunction>, never MyFunction.
template <lua_CFunction F>
int Walled(lua_State* L) {
  return Guarded(L, [L] { return F(L); });
}

// A bound function with state of its own.
using Function = std::function<int(lua_State*)>;

// Pushes a Lua function calling fn behind the wall; fn lives as long as the Lua function.
void PushFunction(lua_State* L, Function fn);
// table[name] = fn (behind the wall) for the table at index.
void SetFunction(lua_State* L, int table, const char* name, Function fn);
// table[name] = Walled<F> for the table at index: a plain C function, no closure to allocate.
template <lua_CFunction F>
void SetWalled(lua_State* L, int table, const char* name) {
  table = lua_absindex(L, table);
  lua_pushcfunction(L, Walled<F>);
  lua_setfield(L, table, name);
}

// --- Argument texts

// The string at argument arg; anything else, a number included, raises the argument error
// "bad argument #n to 'f' (string expected, got <type>)".
std::string_view CheckText(lua_State* L, int arg);
// The text of a string or a number at argument arg (a number is converted in place, as Lua's own
// library functions do); anything else raises the argument error.
std::string_view CoerceText(lua_State* L, int arg);
// CheckText when the argument is present and not nil, otherwise def.
std::string_view OptText(lua_State* L, int arg, std::string_view def);

// --- Overloads

// One overload: the argument count it takes and its body.
struct Overload {
  int argc;
  Function fn;
};
// Pushes a function that calls the overload taking exactly as many arguments as it was given;
// with none, raises "no overload of '<name>' takes <n> arguments".
void PushOverloads(lua_State* L, const char* name, std::vector<Overload> overloads);

// --- State handlers

// Installs the panic handler: a Lua error outside any protected call throws luabind::Error with the
// Lua message on the host's side instead of aborting the process.
void InstallHandlers(lua_State* L);
// The message handler of every protected call the helper makes: the message (or a value's text)
// followed by the stack traceback.
int Traceback(lua_State* L);
// Whether the thread has a count hook (where a host checks its time limit and cancellation).
inline bool CountHookSet(lua_State* L) {
  return lua_gethook(L) && (lua_gethookmask(L) & LUA_MASKCOUNT);
}
// A lua_CFunction that gives the state's count hook the turn it would get after some Lua
// instructions; for library code that runs long between calls into Lua. Call it protected (or
// directly from a bound function, where a raise is the bound function's): the hook may raise.
int RunCountHook(lua_State* L);

}  // namespace luabind
