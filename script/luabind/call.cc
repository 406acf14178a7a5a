// Protected calls, script runs and the typed readers.
#include "script/luabind/call.h"

#include <climits>

namespace luabind {

// --- Readers

template <>
std::optional<bool> Read<bool>(lua_State* L, int index) {
  // The reader over an empty Ref passes a null state, so L is tested before any Lua call.
  if (!L || lua_type(L, index) != LUA_TBOOLEAN) return std::nullopt;
  return lua_toboolean(L, index) != 0;
}

template <>
std::optional<int64_t> Read<int64_t>(lua_State* L, int index) {
  // Without this test lua_tointeger would also convert 2.0 or the string "2"; both are refused
  // here.
  if (!L || !lua_isinteger(L, index)) return std::nullopt;
  return static_cast<int64_t>(lua_tointeger(L, index));
}

template <>
std::optional<int> Read<int>(lua_State* L, int index) {
  std::optional<int64_t> v = Read<int64_t>(L, index);
  // 2147483648 reads as an int64_t but gives nothing here, instead of wrapping to a negative int.
  if (!v || *v < INT_MIN || *v > INT_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

template <>
std::optional<double> Read<double>(lua_State* L, int index) {
  if (!L || lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
  return static_cast<double>(lua_tonumber(L, index));
}

template <>
std::optional<std::string> Read<std::string>(lua_State* L, int index) {
  // The type test comes first because lua_tolstring turns a number into a string in its stack
  // slot. Copying by length keeps zero bytes inside the text.
  if (!L || lua_type(L, index) != LUA_TSTRING) return std::nullopt;
  size_t n = 0;
  const char* s = lua_tolstring(L, index, &n);
  return std::string(s, n);
}

namespace {

// The text of a string or number at index without changing the value there.
std::optional<std::string> KeyOrValueText(lua_State* L, int index) {
  int t = lua_type(L, index);
  if (t != LUA_TSTRING && t != LUA_TNUMBER) return std::nullopt;
  // A copy is converted: lua_tolstring would rewrite a numeric key in place, and lua_next needs
  // the original key to find the next entry.
  lua_pushvalue(L, index);
  size_t n = 0;
  const char* s = lua_tolstring(L, -1, &n);
  std::string out(s, n);
  lua_pop(L, 1);
  return out;
}

// One entry of the traversal: key at -2, value at -1. False stops with a failure.
bool AddEntry(lua_State* L, StringMap* out) {
  // Keys 1 and "1" are separate in Lua but give the same text, so the one visited later replaces
  // the other's value.
  std::optional<std::string> k = KeyOrValueText(L, -2);
  std::optional<std::string> v = KeyOrValueText(L, -1);
  if (!k || !v) return false;
  (*out)[*k] = *v;
  return true;
}

}  // namespace

template <>
std::optional<StringMap> Read<StringMap>(lua_State* L, int index) {
  if (!L) return std::nullopt;
  // The early returns below leave iterators, keys or values on the stack; the guard removes them.
  StackGuard guard(L);
  index = lua_absindex(L, index);
  StringMap out;
  if (luaL_getmetafield(L, index, "__pairs") != LUA_TNIL) {
    // A proxy: iterate as pairs would, each step a protected call so a raising iterator is a
    // failed read rather than an unprotected error.
    lua_pushvalue(L, index);
    if (lua_pcall(L, 1, 3, 0) != LUA_OK) return std::nullopt;
    const int iter = lua_gettop(L) - 2;  // iterator, state, control
    for (;;) {
      lua_pushvalue(L, iter);
      lua_pushvalue(L, iter + 1);
      lua_pushvalue(L, iter + 2);
      if (lua_pcall(L, 2, 2, 0) != LUA_OK) return std::nullopt;
      if (lua_isnil(L, -2)) break;
      if (!AddEntry(L, &out)) return std::nullopt;
      // Dropping the value leaves the new key on top, and lua_replace moves it into the control
      // slot, so the next round starts at height iter + 2 again.
      lua_pop(L, 1);
      lua_replace(L, iter + 2);
    }
    return out;
  }
  if (lua_type(L, index) != LUA_TTABLE) return std::nullopt;
  lua_pushnil(L);
  while (lua_next(L, index)) {
    if (!AddEntry(L, &out)) return std::nullopt;
    // The key stays on the stack, since lua_next takes it off as the starting point for the next
    // entry.
    lua_pop(L, 1);
  }
  return out;
}

template <>
const char* TypeName<bool>() {
  return "boolean";
}
template <>
const char* TypeName<int64_t>() {
  return "integer";
}
// Get<int> on 3000000000 reports "32-bit integer expected, got number", which points at the range
// as well as the subtype.
template <>
const char* TypeName<int>() {
  return "32-bit integer";
}
template <>
const char* TypeName<double>() {
  return "number";
}
template <>
const char* TypeName<std::string>() {
  return "string";
}
template <>
const char* TypeName<StringMap>() {
  return "table of texts";
}

// --- Calls

const Ref& CallResult::At(int i) const {
  static const Ref kNil;
  if (i < 0 || i >= Count()) return kNil;
  return results_[i];
}

CallResult Call(lua_State* L, int nargs) {
  CallResult r;
  // With two arguments and a height of 5, base is 3: the handler goes in at 3, the function moves
  // up to 4, results start at 4, and the final settop leaves 2.
  const int base = lua_gettop(L) - nargs;  // the function
  lua_pushcfunction(L, Traceback);
  lua_insert(L, base);
  r.status_ = lua_pcall(L, nargs, LUA_MULTRET, base);
  if (r.Ok()) {
    const int top = lua_gettop(L);
    r.results_.reserve(top - base);
    // A nil result becomes an empty Ref but keeps its place: returning 1, nil, 3 gives Count() 3
    // and an empty At(1).
    for (int i = base + 1; i <= top; ++i) r.results_.emplace_back(L, i);
  } else {
    size_t n = 0;
    const char* msg = lua_tolstring(L, -1, &n);
    // The text is copied before the settop below, which drops the value msg points into.
    r.message_ = msg ? std::string(msg, n) : std::string("(error object is not a string)");
  }
  lua_settop(L, base - 1);
  return r;
}

namespace {
// Fetches the global named by its upvalue and calls it: the lookup may run a metamethod of the
// globals, so it belongs inside the protected call too.
int FetchAndCall(lua_State* L) {
  lua_getglobal(L, lua_tostring(L, lua_upvalueindex(1)));
  lua_call(L, 0, LUA_MULTRET);
  // CallGlobal passes no arguments and lua_call consumes the function, so the whole stack here is
  // results.
  return lua_gettop(L);
}
}  // namespace

CallResult CallGlobal(lua_State* L, const char* name) {
  lua_pushstring(L, name);
  lua_pushcclosure(L, FetchAndCall, 1);
  return Call(L, 0);
}

std::string FailureText(int status, const std::string& message) {
  switch (status) {
    case LUA_ERRSYNTAX:
      return "syntax error: " + message;
    case LUA_ERRMEM:
      return "memory error: " + message;
    case LUA_ERRFILE:
      return "file error: " + message;
    case LUA_ERRERR:
      return "error in error handling: " + message;
    default:
      return message;
  }
}

namespace {

// Expects the one value a load leaves on top: the compiled chunk, or the message when loadStatus
// is an error. Either is taken off before a throw.
void RunLoaded(lua_State* L, int loadStatus) {
  if (loadStatus != LUA_OK) {
    size_t n = 0;
    const char* msg = lua_tolstring(L, -1, &n);
    std::string text = msg ? std::string(msg, n) : std::string();
    lua_pop(L, 1);
    throw Error(FailureText(loadStatus, text));
  }
  CallResult r = Call(L, 0);
  if (!r.Ok()) throw Error(FailureText(r.Status(), r.Message()));
}

}  // namespace

void RunFile(lua_State* L, const char* path) { RunLoaded(L, luaL_loadfilex(L, path, nullptr)); }

void RunText(lua_State* L, std::string_view text, const char* chunkName) {
  // The copy gives the view a terminator for c_str(); a chunk name taken from the text ends at its
  // first zero byte.
  std::string name = chunkName ? std::string(chunkName) : std::string(text);
  RunLoaded(L, luaL_loadbufferx(L, text.data(), text.size(), name.c_str(), nullptr));
}

}  // namespace luabind
