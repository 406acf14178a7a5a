// The lcurl module: easy handles as userdata, their options and information by name and by
// constant, and libcurl's failures as error objects. See README.md for the subset it covers.
//
// libcurl calls back into C frames of its own, and with the C++ build of Lua a Lua error is a C++
// exception: it must never unwind through libcurl. Every call into Lua from a libcurl callback runs
// inside lua_pcall; on failure the callback answers libcurl's abort value, the error value waits on
// the Lua stack, and perform raises it once curl_easy_perform has returned.
#include "script/modules/lcurl/lcurl.h"

#include <curl/curl.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "script/luabind/core.h"
#include "script/modules/lcurl/lcurl_error.h"

namespace {

constexpr char kEasyType[] = "lcurl.easy";

// --- Options and information

enum class Kind {
  kText,        // a NUL-free string, or nil for libcurl's default
  kData,        // any bytes, copied by libcurl
  kFlag,        // a boolean or an integer
  kLong,        // an integer
  kVerifyHost,  // true means 2 (check the name), false 0; an integer as given
  kList,        // a sequence of NUL-free strings, or nil
  kRead,        // the callbacks: a function (with an optional context) or an object with the
  kWrite,       // method named after the option (read, write, header), or nil for the default
  kHeader,      // (libcurl's for write and header; an empty body for read)
};

struct Option {
  const char* name;
  CURLoption id;
  Kind kind;
};

const Option kOptions[] = {
    {"url", CURLOPT_URL, Kind::kText},
    {"httpheader", CURLOPT_HTTPHEADER, Kind::kList},
    {"post", CURLOPT_POST, Kind::kFlag},
    {"postfields", CURLOPT_POSTFIELDS, Kind::kData},
    {"customrequest", CURLOPT_CUSTOMREQUEST, Kind::kText},
    {"upload", CURLOPT_UPLOAD, Kind::kFlag},
    {"readfunction", CURLOPT_READFUNCTION, Kind::kRead},
    {"writefunction", CURLOPT_WRITEFUNCTION, Kind::kWrite},
    {"headerfunction", CURLOPT_HEADERFUNCTION, Kind::kHeader},
    {"followlocation", CURLOPT_FOLLOWLOCATION, Kind::kFlag},
    {"timeout", CURLOPT_TIMEOUT, Kind::kLong},
    {"connecttimeout", CURLOPT_CONNECTTIMEOUT, Kind::kLong},
    {"ssl_verifypeer", CURLOPT_SSL_VERIFYPEER, Kind::kFlag},
    {"ssl_verifyhost", CURLOPT_SSL_VERIFYHOST, Kind::kVerifyHost},
    {"cainfo", CURLOPT_CAINFO, Kind::kText},
    {"userpwd", CURLOPT_USERPWD, Kind::kText},
    {"username", CURLOPT_USERNAME, Kind::kText},
    {"password", CURLOPT_PASSWORD, Kind::kText},
    {"useragent", CURLOPT_USERAGENT, Kind::kText},
    {"proxy", CURLOPT_PROXY, Kind::kText},
    {"verbose", CURLOPT_VERBOSE, Kind::kFlag},
    {"nobody", CURLOPT_NOBODY, Kind::kFlag},
    {"httpget", CURLOPT_HTTPGET, Kind::kFlag},
};

struct Info {
  const char* name;
  CURLINFO id;
};

const Info kInfos[] = {
    {"response_code", CURLINFO_RESPONSE_CODE},   {"effective_url", CURLINFO_EFFECTIVE_URL},
    {"content_type", CURLINFO_CONTENT_TYPE},     {"total_time", CURLINFO_TOTAL_TIME},
    {"size_download", CURLINFO_SIZE_DOWNLOAD_T},
};

std::string Upper(const char* prefix, const char* name) {
  std::string out = prefix;
  for (const char* p = name; *p; ++p)
    out += static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
  return out;
}

// --- The easy handle

// Slots of the handle's uservalue table: the callback and its context per callback kind. Kept
// there rather than in the registry so a callback that refers to its own handle does not keep it
// alive for ever.
enum Slot { kReadSlot = 1, kWriteSlot = 2, kHeaderSlot = 3, kContextOffset = 3, kSlots = 6 };

struct Easy {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  bool safe = false;
  // Set while curl_easy_perform runs: the thread that called perform and the handle's absolute
  // index on its stack, so the callbacks can reach the Lua functions.
  lua_State* L = nullptr;
  int self = 0;
  // A callback failed; its error value is at the top of L's stack (or, with stackFull, Lua had no
  // room to call it at all).
  bool failed = false;
  bool stackFull = false;
  // Whether the script gave a read function; without one the body is empty.
  bool reader = false;

  void Release() {
    if (curl) curl_easy_cleanup(curl);
    curl = nullptr;
    curl_slist_free_all(headers);
    headers = nullptr;
  }
};

Easy& CheckEasy(lua_State* L, int index) {
  return *static_cast<Easy*>(luaL_checkudata(L, index, kEasyType));
}

// The handle at index, raising when it was closed.
Easy& CheckOpen(lua_State* L, int index) {
  Easy& e = CheckEasy(L, index);
  if (!e.curl) luaL_error(L, "lcurl.easy: the handle is closed");
  return e;
}

// As CheckOpen, and refused while the handle is transferring: libcurl may still read the old
// header list and callbacks of a running transfer, and must not see its handle cleaned up.
Easy& CheckIdle(lua_State* L, int index) {
  Easy& e = CheckOpen(L, index);
  if (e.L) luaL_error(L, "lcurl.easy: the handle is busy with a transfer");
  return e;
}

// --- Callbacks

// One call from libcurl into Lua: the data handed over (write, header) or the room to fill (read),
// and what the Lua function answered.
struct CallbackCall {
  int slot;
  const char* data;
  size_t size;
  char* room;
  size_t result;
};

// Runs protected, with the handle and the CallbackCall as its two arguments.
int CallbackBody(lua_State* L) {
  auto& c = *static_cast<CallbackCall*>(lua_touserdata(L, 2));
  lua_getuservalue(L, 1);
  lua_rawgeti(L, 3, c.slot);
  int args = 1;
  if (lua_rawgeti(L, 3, c.slot + kContextOffset) == LUA_TNIL) {
    lua_pop(L, 1);
  } else {
    ++args;
  }
  if (c.room) {
    lua_pushinteger(L, static_cast<lua_Integer>(c.size));
  } else {
    lua_pushlstring(L, c.data, c.size);
  }
  lua_call(L, args, 1);
  const char* what = c.slot == kReadSlot    ? "readfunction"
                     : c.slot == kWriteSlot ? "writefunction"
                                            : "headerfunction";
  const int type = lua_type(L, -1);
  if (c.room) {
    // A string (at most the size asked for) or nil at the end of the data; false aborts.
    if (type == LUA_TNIL) {
      c.result = 0;
    } else if (type == LUA_TBOOLEAN && !lua_toboolean(L, -1)) {
      c.result = CURL_READFUNC_ABORT;
    } else if (type == LUA_TSTRING) {
      size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      if (n > c.size) {
        return luaL_error(L, "%s returned %d bytes where at most %d were asked for", what,
                          static_cast<int>(n), static_cast<int>(c.size));
      }
      std::memcpy(c.room, s, n);
      c.result = n;
    } else {
      return luaL_error(L, "%s returned a %s (string or nil expected)", what, luaL_typename(L, -1));
    }
    return 0;
  }
  // Nothing or true takes all the data; false or a count below the size given aborts. A count
  // above it (libcurl's "pause" value among them) aborts too: nothing would ever resume the
  // transfer.
  if (type == LUA_TNIL || type == LUA_TNONE || (type == LUA_TBOOLEAN && lua_toboolean(L, -1))) {
    c.result = c.size;
  } else if (type == LUA_TBOOLEAN) {
    c.result = 0;
  } else if (lua_isinteger(L, -1)) {
    const lua_Integer n = lua_tointeger(L, -1);
    c.result = n >= 0 && static_cast<lua_Unsigned>(n) <= c.size ? static_cast<size_t>(n) : 0;
  } else {
    return luaL_error(L, "%s returned a %s (integer, boolean or nil expected)", what,
                      luaL_typename(L, -1));
  }
  return 0;
}

// Calls the Lua side of one callback. Nothing here may raise: only lua_checkstack (protected by
// itself), pushes that do not allocate and lua_pcall touch the state.
size_t RunCallback(Easy& e, CallbackCall& c, size_t abortValue) noexcept {
  lua_State* L = e.L;
  if (!L || e.failed) return abortValue;
  const int top = lua_gettop(L);
  if (!lua_checkstack(L, 4)) {
    e.failed = e.stackFull = true;
    return abortValue;
  }
  lua_pushcfunction(L, CallbackBody);
  lua_pushvalue(L, e.self);
  lua_pushlightuserdata(L, &c);
  if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
    e.failed = true;  // the error value stays on top for perform
    return abortValue;
  }
  lua_settop(L, top);
  return c.result;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* ud) noexcept {
  CallbackCall c{kWriteSlot, data, size * count, nullptr, 0};
  return RunCallback(*static_cast<Easy*>(ud), c, 0);
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* ud) noexcept {
  CallbackCall c{kHeaderSlot, data, size * count, nullptr, 0};
  return RunCallback(*static_cast<Easy*>(ud), c, 0);
}

// Always installed: libcurl's own default would read the host process's standard input.
size_t ReadCallback(char* room, size_t size, size_t count, void* ud) noexcept {
  auto& e = *static_cast<Easy*>(ud);
  if (!e.reader) return 0;
  CallbackCall c{kReadSlot, nullptr, size * count, room, 0};
  return RunCallback(e, c, CURL_READFUNC_ABORT);
}

// Runs protected: gives the state's count hook (where a host checks its time limit and its
// cancellation) the turn it would get after some Lua instructions.
int CountHookBody(lua_State* L) {
  lua_Hook hook = lua_gethook(L);
  if (hook && (lua_gethookmask(L) & LUA_MASKCOUNT)) {
    // A real activation record (this function's), so a hook asking lua_getinfo about it works.
    lua_Debug ar{};
    if (lua_getstack(L, 0, &ar)) {
      ar.event = LUA_HOOKCOUNT;
      hook(L, &ar);
    }
  }
  return 0;
}

// libcurl's progress callback, called about once a second even while nothing moves: without it a
// script waiting on a stalled transfer would be beyond its host's time limit. A raise from the
// hook aborts the transfer and is raised again by perform.
int ProgressCallback(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& e = *static_cast<Easy*>(ud);
  lua_State* L = e.L;
  if (!L || e.failed) return 1;
  if (!lua_gethook(L) || !(lua_gethookmask(L) & LUA_MASKCOUNT)) return 0;
  const int top = lua_gettop(L);
  if (!lua_checkstack(L, 2)) {
    e.failed = e.stackFull = true;
    return 1;
  }
  lua_pushcfunction(L, CountHookBody);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    e.failed = true;
    return 1;
  }
  lua_settop(L, top);
  return 0;
}

// --- Setting options

const Option* FindOption(lua_State* L, int key) {
  if (lua_type(L, key) == LUA_TNUMBER) {
    if (!lua_isinteger(L, key)) return nullptr;
    const lua_Integer id = lua_tointeger(L, key);
    for (const Option& o : kOptions) {
      if (o.id == id) return &o;
    }
  } else if (lua_type(L, key) == LUA_TSTRING) {
    const char* name = lua_tostring(L, key);
    for (const Option& o : kOptions) {
      if (std::strcmp(o.name, name) == 0) return &o;
    }
  }
  return nullptr;
}

// A string argument that libcurl will read as a C string: an embedded NUL would cut it silently.
const char* CheckCText(lua_State* L, int arg, const char* option) {
  if (lua_type(L, arg) != LUA_TSTRING) {
    luaL_error(L, "lcurl.easy: option '%s' expects a string, got %s", option,
               luaL_typename(L, arg));
  }
  size_t n = 0;
  const char* s = lua_tolstring(L, arg, &n);
  if (std::strlen(s) != n) luaL_error(L, "lcurl.easy: option '%s' holds a NUL byte", option);
  return s;
}

long CheckLong(lua_State* L, int arg, const Option& o) {
  if (lua_type(L, arg) == LUA_TBOOLEAN && o.kind != Kind::kLong) {
    if (o.kind == Kind::kVerifyHost) return lua_toboolean(L, arg) ? 2 : 0;
    return lua_toboolean(L, arg) ? 1 : 0;
  }
  if (!lua_isinteger(L, arg)) {
    luaL_error(L, "lcurl.easy: option '%s' expects %s, got %s", o.name,
               o.kind == Kind::kLong ? "an integer" : "a boolean or an integer",
               luaL_typename(L, arg));
  }
  return static_cast<long>(lua_tointeger(L, arg));
}

bool Callable(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TFUNCTION) return true;
  if (luaL_getmetafield(L, index, "__call") == LUA_TNIL) return false;
  lua_pop(L, 1);
  return true;
}

// Stores the callback of option o (function at value, context at ctx or none) in the handle's
// slots and points libcurl at the matching C callback, or back at its default for nil.
CURLcode SetCallback(lua_State* L, Easy& e, int self, const Option& o, int value, int ctx) {
  const char* method = o.kind == Kind::kRead ? "read" : o.kind == Kind::kWrite ? "write" : "header";
  const int slot = o.kind == Kind::kRead    ? kReadSlot
                   : o.kind == Kind::kWrite ? kWriteSlot
                                            : kHeaderSlot;
  lua_getuservalue(L, self);
  const int slots = lua_gettop(L);
  const bool clear = lua_isnil(L, value);
  if (clear) {
    lua_pushnil(L);
    lua_pushnil(L);
  } else if (Callable(L, value)) {
    lua_pushvalue(L, value);
    if (ctx) {
      lua_pushvalue(L, ctx);
    } else {
      lua_pushnil(L);
    }
  } else if ((lua_type(L, value) == LUA_TTABLE || lua_type(L, value) == LUA_TUSERDATA) &&
             lua_getfield(L, value, method) != LUA_TNIL && Callable(L, -1)) {
    lua_pushvalue(L, value);  // obj:method(data)
  } else {
    return static_cast<CURLcode>(luaL_error(
        L, "lcurl.easy: option '%s' expects a function or an object with a '%s' method, got %s",
        o.name, method, luaL_typename(L, value)));
  }
  lua_rawseti(L, slots, slot + kContextOffset);
  lua_rawseti(L, slots, slot);
  lua_settop(L, slots - 1);

  CURLcode rc = CURLE_OK;
  switch (o.kind) {
    case Kind::kRead:
      e.reader = !clear;
      break;
    case Kind::kWrite:
      rc = curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, clear ? nullptr : WriteCallback);
      if (rc == CURLE_OK) {
        rc = curl_easy_setopt(e.curl, CURLOPT_WRITEDATA, clear ? static_cast<void*>(stdout) : &e);
      }
      break;
    default:
      rc = curl_easy_setopt(e.curl, CURLOPT_HEADERFUNCTION, clear ? nullptr : HeaderCallback);
      if (rc == CURLE_OK) {
        rc = curl_easy_setopt(e.curl, CURLOPT_HEADERDATA, clear ? nullptr : static_cast<void*>(&e));
      }
      break;
  }
  return rc;
}

// Sets option o from the value at index value (ctx: a callback's context, or 0). Raises on a value
// of the wrong type; answers libcurl's code otherwise.
CURLcode Apply(lua_State* L, Easy& e, int self, const Option& o, int value, int ctx) {
  switch (o.kind) {
    case Kind::kText:
      return curl_easy_setopt(e.curl, o.id,
                              lua_isnil(L, value) ? nullptr : CheckCText(L, value, o.name));
    case Kind::kData: {
      if (lua_type(L, value) != LUA_TSTRING) {
        luaL_error(L, "lcurl.easy: option '%s' expects a string, got %s", o.name,
                   luaL_typename(L, value));
      }
      size_t n = 0;
      const char* s = lua_tolstring(L, value, &n);
      CURLcode rc =
          curl_easy_setopt(e.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
      return rc == CURLE_OK ? curl_easy_setopt(e.curl, CURLOPT_COPYPOSTFIELDS, s) : rc;
    }
    case Kind::kFlag:
    case Kind::kLong:
    case Kind::kVerifyHost:
      return curl_easy_setopt(e.curl, o.id, CheckLong(L, value, o));
    case Kind::kList: {
      std::vector<std::string> lines;
      if (!lua_isnil(L, value)) {
        if (lua_type(L, value) != LUA_TTABLE) {
          luaL_error(L, "lcurl.easy: option '%s' expects a table of strings, got %s", o.name,
                     luaL_typename(L, value));
        }
        const lua_Integer count = static_cast<lua_Integer>(lua_rawlen(L, value));
        for (lua_Integer i = 1; i <= count; ++i) {
          lua_rawgeti(L, value, i);
          lines.emplace_back(CheckCText(L, -1, o.name));
          lua_pop(L, 1);
        }
      }
      // Built without touching Lua, so nothing raises while the list is half made.
      curl_slist* list = nullptr;
      for (const std::string& line : lines) {
        curl_slist* more = curl_slist_append(list, line.c_str());
        if (!more) {
          curl_slist_free_all(list);
          return CURLE_OUT_OF_MEMORY;
        }
        list = more;
      }
      CURLcode rc = curl_easy_setopt(e.curl, o.id, list);
      if (rc != CURLE_OK) {
        curl_slist_free_all(list);
        return rc;
      }
      curl_slist_free_all(e.headers);
      e.headers = list;
      return CURLE_OK;
    }
    default:
      return SetCallback(L, e, self, o, value, ctx);
  }
}

// Sets every option of the table at index; stops at the first failure.
CURLcode ApplyTable(lua_State* L, Easy& e, int self, int table) {
  table = lua_absindex(L, table);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    const Option* o = FindOption(L, -2);
    const CURLcode rc = o ? Apply(L, e, self, *o, lua_gettop(L), 0) : CURLE_UNKNOWN_OPTION;
    if (rc != CURLE_OK) {
      lua_pop(L, 2);
      return rc;
    }
    lua_pop(L, 1);
  }
  return CURLE_OK;
}

// Settings every handle gets, also after reset: libcurl never installs signal handlers (a timeout
// with the synchronous resolver would otherwise arm SIGALRM in the host process), a request body
// comes only from the script's read function, never from the host's standard input, and the
// progress callback keeps the host's time limit alive during a transfer.
CURLcode ApplyDefaults(Easy& e) {
  e.reader = false;
  CURLcode rc = curl_easy_setopt(e.curl, CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(e.curl, CURLOPT_READFUNCTION, ReadCallback);
  if (rc == CURLE_OK) rc = curl_easy_setopt(e.curl, CURLOPT_READDATA, static_cast<void*>(&e));
  if (rc == CURLE_OK) rc = curl_easy_setopt(e.curl, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
  if (rc == CURLE_OK) rc = curl_easy_setopt(e.curl, CURLOPT_XFERINFODATA, static_cast<void*>(&e));
  if (rc == CURLE_OK) rc = curl_easy_setopt(e.curl, CURLOPT_NOPROGRESS, 0L);
  return rc;
}

// --- Easy methods

// setopt(opt, value[, ctx]) with opt an OPT_ constant or an option name, or setopt{...}.
int EasySetopt(lua_State* L) {
  Easy& e = CheckIdle(L, 1);
  CURLcode rc;
  if (lua_type(L, 2) == LUA_TTABLE) {
    rc = ApplyTable(L, e, 1, 2);
  } else {
    luaL_checkany(L, 3);
    const Option* o = FindOption(L, 2);
    rc = o ? Apply(L, e, 1, *o, 3, lua_isnoneornil(L, 4) ? 0 : 4) : CURLE_UNKNOWN_OPTION;
  }
  if (rc != CURLE_OK) return lcurl::Fail(L, e.safe, rc);
  lua_settop(L, 1);
  return 1;
}

// setopt_<name>(value[, ctx]): the option is upvalue 1 (its index in kOptions).
int EasySetoptNamed(lua_State* L) {
  Easy& e = CheckIdle(L, 1);
  const Option& o = kOptions[lua_tointeger(L, lua_upvalueindex(1))];
  luaL_checkany(L, 2);
  const CURLcode rc = Apply(L, e, 1, o, 2, lua_isnoneornil(L, 3) ? 0 : 3);
  if (rc != CURLE_OK) return lcurl::Fail(L, e.safe, rc);
  lua_settop(L, 1);
  return 1;
}

int PushInfo(lua_State* L, Easy& e, const Info& info) {
  CURLcode rc = CURLE_OK;
  switch (info.id & CURLINFO_TYPEMASK) {
    case CURLINFO_LONG: {
      long v = 0;
      rc = curl_easy_getinfo(e.curl, info.id, &v);
      if (rc == CURLE_OK) lua_pushinteger(L, v);
      break;
    }
    case CURLINFO_STRING: {
      char* v = nullptr;
      rc = curl_easy_getinfo(e.curl, info.id, &v);
      if (rc == CURLE_OK && v) {
        lua_pushstring(L, v);
      } else if (rc == CURLE_OK) {
        lua_pushnil(L);
      }
      break;
    }
    case CURLINFO_DOUBLE: {
      double v = 0;
      rc = curl_easy_getinfo(e.curl, info.id, &v);
      if (rc == CURLE_OK) lua_pushnumber(L, v);
      break;
    }
    default: {
      curl_off_t v = 0;
      rc = curl_easy_getinfo(e.curl, info.id, &v);
      if (rc == CURLE_OK) lua_pushinteger(L, static_cast<lua_Integer>(v));
      break;
    }
  }
  return rc == CURLE_OK ? 1 : lcurl::Fail(L, e.safe, rc);
}

int EasyGetinfo(lua_State* L) {
  Easy& e = CheckOpen(L, 1);
  const lua_Integer id = luaL_checkinteger(L, 2);
  for (const Info& info : kInfos) {
    if (info.id == id) return PushInfo(L, e, info);
  }
  return lcurl::Fail(L, e.safe, CURLE_UNKNOWN_OPTION);
}

int EasyGetinfoNamed(lua_State* L) {
  Easy& e = CheckOpen(L, 1);
  return PushInfo(L, e, kInfos[lua_tointeger(L, lua_upvalueindex(1))]);
}

int EasyPerform(lua_State* L) {
  Easy& e = CheckIdle(L, 1);
  lua_settop(L, 1);
  e.L = L;
  e.self = 1;
  e.failed = e.stackFull = false;
  const CURLcode rc = curl_easy_perform(e.curl);
  e.L = nullptr;
  if (e.failed) {
    e.failed = false;
    if (e.stackFull) return luaL_error(L, "lcurl.easy: no Lua stack left for a callback");
    return lua_error(L);  // the callback's own error value, on top
  }
  if (rc != CURLE_OK) return lcurl::Fail(L, e.safe, rc);
  lua_settop(L, 1);
  return 1;
}

int EasyEscape(lua_State* L) {
  Easy& e = CheckOpen(L, 1);
  size_t n = 0;
  const char* s = luaL_checklstring(L, 2, &n);
  if (n > INT_MAX) return luaL_argerror(L, 2, "text too long");
  char* out = curl_easy_escape(e.curl, s, static_cast<int>(n));
  if (!out) return lcurl::Fail(L, e.safe, CURLE_OUT_OF_MEMORY);
  std::string text(out);  // copied first: pushing may raise, and libcurl's copy must be freed
  curl_free(out);
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int EasyUnescape(lua_State* L) {
  Easy& e = CheckOpen(L, 1);
  size_t n = 0;
  const char* s = luaL_checklstring(L, 2, &n);
  if (n > INT_MAX) return luaL_argerror(L, 2, "text too long");
  int length = 0;
  char* out = curl_easy_unescape(e.curl, s, static_cast<int>(n), &length);
  if (!out) return lcurl::Fail(L, e.safe, CURLE_OUT_OF_MEMORY);
  std::string text(out, static_cast<size_t>(length));
  curl_free(out);
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

void ClearSlots(lua_State* L, int self) {
  lua_createtable(L, kSlots, 0);
  lua_setuservalue(L, self);
}

int EasyReset(lua_State* L) {
  Easy& e = CheckIdle(L, 1);
  curl_easy_reset(e.curl);
  curl_slist_free_all(e.headers);
  e.headers = nullptr;
  ClearSlots(L, 1);
  ApplyDefaults(e);
  lua_settop(L, 1);
  return 1;
}

int EasyClose(lua_State* L) {
  Easy& e = CheckEasy(L, 1);
  if (e.L) return luaL_error(L, "lcurl.easy: the handle is busy with a transfer");
  e.Release();
  ClearSlots(L, 1);
  return 0;
}

int EasyGc(lua_State* L) {
  CheckEasy(L, 1).Release();
  return 0;
}

int EasyToString(lua_State* L) {
  Easy& e = CheckEasy(L, 1);
  lua_pushfstring(L, "%s (%p)%s", kEasyType, static_cast<void*>(&e), e.curl ? "" : " closed");
  return 1;
}

// --- Module functions

void GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  (void)result;
}

// easy([options]): upvalue 1 is true for the safe variant.
int ModuleEasy(lua_State* L) {
  const bool safe = lua_toboolean(L, lua_upvalueindex(1));
  if (!lua_isnoneornil(L, 1)) luaL_checktype(L, 1, LUA_TTABLE);
  GlobalInit();
  auto* e = new (lua_newuserdata(L, sizeof(Easy))) Easy;
  const int self = lua_gettop(L);
  e->safe = safe;
  luaL_setmetatable(L, kEasyType);
  ClearSlots(L, self);
  e->curl = curl_easy_init();
  if (!e->curl) return lcurl::Fail(L, safe, CURLE_FAILED_INIT);
  CURLcode rc = ApplyDefaults(*e);
  if (rc == CURLE_OK && lua_istable(L, 1)) rc = ApplyTable(L, *e, self, 1);
  if (rc != CURLE_OK) {
    e->Release();
    return lcurl::Fail(L, safe, rc);
  }
  lua_settop(L, self);
  return 1;
}

int ModuleVersion(lua_State* L) {
  lua_pushstring(L, curl_version());
  return 1;
}

// version_info([field]): the whole table, or one field of it.
int ModuleVersionInfo(lua_State* L) {
  const char* field = lua_isnoneornil(L, 1) ? nullptr : luaL_checkstring(L, 1);
  const curl_version_info_data* d = curl_version_info(CURLVERSION_NOW);
  lua_newtable(L);
  const int t = lua_gettop(L);
  auto text = [&](const char* name, const char* value) {
    if (value) {
      lua_pushstring(L, value);
      lua_setfield(L, t, name);
    }
  };
  text("version", d->version);
  lua_pushinteger(L, d->version_num);
  lua_setfield(L, t, "version_num");
  text("host", d->host);
  text("ssl_version", d->ssl_version);
  text("libz_version", d->libz_version);
  lua_newtable(L);
  for (const char* const* p = d->protocols; p && *p; ++p) {
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, *p);
  }
  lua_setfield(L, t, "protocols");
  lua_newtable(L);
  if (d->age >= CURLVERSION_ELEVENTH) {
    for (const char* const* p = d->feature_names; p && *p; ++p) {
      lua_pushboolean(L, 1);
      lua_setfield(L, -2, *p);
    }
  }
  lua_setfield(L, t, "features");
  if (field) lua_getfield(L, t, field);
  return 1;
}

void SetFn(lua_State* L, int table, const char* name, lua_CFunction fn) {
  table = lua_absindex(L, table);
  lua_pushcfunction(L, fn);
  lua_setfield(L, table, name);
}

// The metatables, made once per state.
void MakeTypes(lua_State* L) {
  lcurl::MakeErrorType(L);
  if (luaL_newmetatable(L, kEasyType)) {
    const int meta = lua_gettop(L);
    lua_newtable(L);
    const int methods = lua_gettop(L);
    SetFn(L, methods, "setopt", luabind::Walled<EasySetopt>);
    SetFn(L, methods, "getinfo", luabind::Walled<EasyGetinfo>);
    SetFn(L, methods, "perform", luabind::Walled<EasyPerform>);
    SetFn(L, methods, "escape", luabind::Walled<EasyEscape>);
    SetFn(L, methods, "unescape", luabind::Walled<EasyUnescape>);
    SetFn(L, methods, "reset", luabind::Walled<EasyReset>);
    SetFn(L, methods, "close", luabind::Walled<EasyClose>);
    for (size_t i = 0; i < std::size(kOptions); ++i) {
      lua_pushinteger(L, static_cast<lua_Integer>(i));
      lua_pushcclosure(L, luabind::Walled<EasySetoptNamed>, 1);
      lua_setfield(L, methods, ("setopt_" + std::string(kOptions[i].name)).c_str());
    }
    for (size_t i = 0; i < std::size(kInfos); ++i) {
      lua_pushinteger(L, static_cast<lua_Integer>(i));
      lua_pushcclosure(L, luabind::Walled<EasyGetinfoNamed>, 1);
      lua_setfield(L, methods, ("getinfo_" + std::string(kInfos[i].name)).c_str());
    }
    lua_setfield(L, meta, "__index");
    SetFn(L, meta, "__gc", luabind::Walled<EasyGc>);
    SetFn(L, meta, "__tostring", luabind::Walled<EasyToString>);
    lua_pushstring(L, kEasyType);
    lua_setfield(L, meta, "__metatable");
  }
  lua_pop(L, 1);
}

int OpenModule(lua_State* L, bool safe) {
  GlobalInit();
  MakeTypes(L);
  lua_newtable(L);
  const int module = lua_gettop(L);
  lua_pushboolean(L, safe);
  lua_pushcclosure(L, luabind::Walled<ModuleEasy>, 1);
  lua_setfield(L, module, "easy");
  SetFn(L, module, "version", luabind::Walled<ModuleVersion>);
  SetFn(L, module, "version_info", luabind::Walled<ModuleVersionInfo>);
  lcurl::SetErrorConstants(L, module);
  for (const Option& o : kOptions) {
    lua_pushinteger(L, o.id);
    lua_setfield(L, module, Upper("OPT_", o.name).c_str());
  }
  for (const Info& i : kInfos) {
    lua_pushinteger(L, i.id);
    lua_setfield(L, module, Upper("INFO_", i.name).c_str());
  }
  return 1;
}

}  // namespace

int luaopen_lcurl(lua_State* L) { return OpenModule(L, false); }
int luaopen_lcurl_safe(lua_State* L) { return OpenModule(L, true); }
