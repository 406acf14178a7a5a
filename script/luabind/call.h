// Protected calls into Lua with the traceback handler, their results, and the typed readers that
// turn a Lua value into a C++ one on the host's side.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "script/luabind/core.h"

namespace luabind {

// --- Typed readers
//
// Read<T> answers the value at index as T, or nothing when it is not one. The rules are strict, so
// a script's mistake is seen rather than papered over:
//   bool          a boolean only
//   int64_t       a number of integer subtype only (2.0 is not an integer)
//   int           as int64_t, and within 32 bits
//   double        any number
//   std::string   a string only (a number is not a text)
//   StringMap     a table, or a value whose metatable has __pairs, whose keys and values are
//   strings
//                 or numbers (numbers written as Lua writes them)
// Get<T> is Read<T> that throws luabind::Error ("<type> expected, got <type>") instead.
using StringMap = std::map<std::string, std::string>;

template <class T>
std::optional<T> Read(lua_State* L, int index);
template <>
std::optional<bool> Read<bool>(lua_State* L, int index);
template <>
std::optional<int64_t> Read<int64_t>(lua_State* L, int index);
template <>
std::optional<int> Read<int>(lua_State* L, int index);
template <>
std::optional<double> Read<double>(lua_State* L, int index);
template <>
std::optional<std::string> Read<std::string>(lua_State* L, int index);
template <>
std::optional<StringMap> Read<StringMap>(lua_State* L, int index);

// The name of the type Read<T> wants, for messages.
template <class T>
const char* TypeName();
template <>
const char* TypeName<bool>();
template <>
const char* TypeName<int64_t>();
template <>
const char* TypeName<int>();
template <>
const char* TypeName<double>();
template <>
const char* TypeName<std::string>();
template <>
const char* TypeName<StringMap>();

template <class T>
T Get(lua_State* L, int index) {
  std::optional<T> v = Read<T>(L, index);
  if (!v) {
    throw Error(std::string(TypeName<T>()) + " expected, got " + luaL_typename(L, index));
  }
  return std::move(*v);
}

// The same readers over a referenced value.
template <class T>
std::optional<T> Read(const Ref& ref) {
  if (!ref.State()) return Read<T>(nullptr, 0);
  StackGuard guard(ref.State());
  ref.Push();
  return Read<T>(ref.State(), -1);
}
template <class T>
T Get(const Ref& ref) {
  std::optional<T> v = Read<T>(ref);
  if (!v) {
    throw Error(std::string(TypeName<T>()) + " expected, got " +
                (ref.State() ? lua_typename(ref.State(), ref.Type()) : "nil"));
  }
  return std::move(*v);
}

// --- Protected calls

// The outcome of a protected call: the status (LUA_OK, or the error status), the error message
// with its traceback on failure, and references to every result on success.
class CallResult {
 public:
  CallResult() = default;
  int Status() const { return status_; }
  // Success (LUA_OK, or LUA_YIELD from a coroutine that yielded).
  bool Ok() const { return status_ == LUA_OK || status_ == LUA_YIELD; }
  const std::string& Message() const { return message_; }
  int Count() const { return static_cast<int>(results_.size()); }
  // Result i, 0 the first; an empty Ref (nil) past the last.
  const Ref& At(int i) const;
  template <class T>
  std::optional<T> Read(int i) const {
    return luabind::Read<T>(At(i));
  }
  // Throws luabind::Error when result i is not a T ("missing" results are nil).
  template <class T>
  T Get(int i) const {
    return luabind::Get<T>(At(i));
  }

 private:
  friend CallResult Call(lua_State* L, int nargs);
  friend CallResult CallGlobal(lua_State* L, const char* name);
  int status_ = LUA_OK;
  std::string message_;
  std::vector<Ref> results_;
};

// Calls the function below the nargs arguments at the top of the stack with the traceback handler,
// keeping every result; the function and its arguments are taken off the stack. A C++ exception
// (the panic's included) never passes: the call is protected.
CallResult Call(lua_State* L, int nargs);
// Calls the global of that name with no arguments (a non-function fails as Lua's call does).
CallResult CallGlobal(lua_State* L, const char* name);

// The text a failed protected script run carries: the failure kind ("syntax error: ", "memory
// error: ", "file error: ", "error in error handling: "; nothing for a runtime error) followed by
// the Lua message and, for a runtime error, its stack traceback.
std::string FailureText(int status, const std::string& message);

// Loads and runs a script file (chunk name "@" + path) or a text (chunk name: the text itself, as
// Lua names a string chunk, unless one is given), discarding its results. A failure to load or run
// throws luabind::Error with FailureText.
void RunFile(lua_State* L, const char* path);
void RunText(lua_State* L, std::string_view text, const char* chunkName = nullptr);

}  // namespace luabind
