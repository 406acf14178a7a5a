// The lcurl easy handle: every option of libcurl's own option table by name and by constant, the
// callbacks into Lua, the information items, pause and the object options (share, form, mime).
// Over 800 lines: options, callbacks and methods share the handle's private state.
//
// libcurl calls back into C frames of its own, and with the C++ build of Lua a Lua error is a C++
// exception: it must never unwind through libcurl. Every call into Lua from a libcurl callback runs
// inside lua_pcall; on failure the callback answers libcurl's abort value, the error value waits on
// the Lua stack, and the method that ran libcurl raises it once libcurl has returned.
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "script/luabind/core.h"
#include "script/modules/lcurl/lcurl.h"
#include "script/modules/lcurl/lcurl_internal.h"

namespace lcurl {

// --- The option table

namespace {

// Options whose value is not what their libcurl type says, or that a script may not set.
enum class Special {
  kNone,
  kBytes,     // POSTFIELDS and COPYPOSTFIELDS: any bytes, copied
  kPrivate,   // any Lua value, answered by getinfo_private
  kShare,     // a share object
  kForm,      // a form object
  kMime,      // a mime object
  kStream,    // another easy handle (HTTP/2 dependencies)
  kCallback,  // one of the callbacks below
  kNoSignal,  // only true: libcurl must not arm signals in the host
  kNoProgress,
  kRefused,  // see kRefusedWhy
};

// The callbacks scripts can give: slot in the user value table, method name of the object form.
enum Cb { kRead, kWrite, kHeader, kProgress, kXferinfo, kSeek, kDebug, kCallbacks };
const char* const kCbMethod[kCallbacks] = {"read",     "write", "header", "progress",
                                           "xferinfo", "seek",  "debug"};
// User value slots: callback i at 1 + 2i, its context at 2 + 2i.
int FnSlot(int cb) { return 1 + 2 * cb; }
int CtxSlot(int cb) { return 2 + 2 * cb; }
constexpr int kOptsSlot = 2 * kCallbacks + 1;  // the options set, in order, for unsetopt
constexpr int kPrivateSlot = kOptsSlot + 1;
constexpr int kDataSlot = kOptsSlot + 2;
constexpr int kShareSlot = kOptsSlot + 3;
constexpr int kPostSlot = kOptsSlot + 4;  // the form or mime being posted
constexpr int kStreamSlot = kOptsSlot + 5;
constexpr int kSlots = kStreamSlot;

struct Option {
  std::string name;  // lower case
  CURLoption id;
  curl_easytype type;
  Special special;
  int cb;
  const char* why;  // for kRefused
};

Special Classify(const curl_easyoption& o, int* cb, const char** why) {
  *cb = -1;
  switch (o.id) {
    case CURLOPT_POSTFIELDS:
    case CURLOPT_COPYPOSTFIELDS:
      return Special::kBytes;
    case CURLOPT_PRIVATE:
      return Special::kPrivate;
    case CURLOPT_SHARE:
      return Special::kShare;
    case CURLOPT_HTTPPOST:
      return Special::kForm;
    case CURLOPT_MIMEPOST:
      return Special::kMime;
    case CURLOPT_STREAM_DEPENDS:
    case CURLOPT_STREAM_DEPENDS_E:
      return Special::kStream;
    case CURLOPT_NOSIGNAL:
      return Special::kNoSignal;
    case CURLOPT_NOPROGRESS:
      return Special::kNoProgress;
    case CURLOPT_READFUNCTION:
      *cb = kRead;
      return Special::kCallback;
    case CURLOPT_WRITEFUNCTION:
      *cb = kWrite;
      return Special::kCallback;
    case CURLOPT_HEADERFUNCTION:
      *cb = kHeader;
      return Special::kCallback;
    case CURLOPT_PROGRESSFUNCTION:
      *cb = kProgress;
      return Special::kCallback;
    case CURLOPT_XFERINFOFUNCTION:
      *cb = kXferinfo;
      return Special::kCallback;
    case CURLOPT_SEEKFUNCTION:
      *cb = kSeek;
      return Special::kCallback;
    case CURLOPT_DEBUGFUNCTION:
      *cb = kDebug;
      return Special::kCallback;
    case CURLOPT_CURLU:
      *why = "a URL handle is not offered; give the URL as text";
      return Special::kRefused;
    case CURLOPT_ERRORBUFFER:
      *why = "the error objects carry libcurl's message";
      return Special::kRefused;
    case CURLOPT_STDERR:
      *why = "a C stream of the host";
      return Special::kRefused;
    default:
      break;
  }
  if (o.type == CURLOT_CBPTR) {
    *why = "a callback's context is its second setopt argument";
    return Special::kRefused;
  }
  if (o.type == CURLOT_FUNCTION) {
    *why = "this callback is not offered to scripts";
    return Special::kRefused;
  }
  return Special::kNone;
}

const std::vector<Option>& Options() {
  static const std::vector<Option>* options = [] {
    auto* v = new std::vector<Option>;
    for (const curl_easyoption* o = curl_easy_option_next(nullptr); o;
         o = curl_easy_option_next(o)) {
      Option x;
      for (const char* p = o->name; *p; ++p)
        x.name += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
      x.id = o->id;
      x.type = o->type;
      x.why = nullptr;
      x.special = Classify(*o, &x.cb, &x.why);
      v->push_back(std::move(x));
    }
    return v;
  }();
  return *options;
}

const Option* FindOption(lua_State* L, int key) {
  if (lua_type(L, key) == LUA_TNUMBER) {
    if (!lua_isinteger(L, key)) return nullptr;
    const lua_Integer id = lua_tointeger(L, key);
    for (const Option& o : Options()) {
      if (o.id == id) return &o;
    }
  } else if (lua_type(L, key) == LUA_TSTRING) {
    const char* name = lua_tostring(L, key);
    for (const Option& o : Options()) {
      if (o.name == name) return &o;
    }
  }
  return nullptr;
}

// --- Information items

enum class InfoKind { kPlain, kList, kCertinfo, kPrivate, kPointer };

struct Info {
  const char* name;
  CURLINFO id;
  InfoKind kind;
};

// clang-format off
#define I(n) Info{#n, CURLINFO_##n, InfoKind::kPlain}
#define IK(n, k) Info{#n, CURLINFO_##n, InfoKind::k}
const Info kInfos[] = {
    I(EFFECTIVE_URL), I(RESPONSE_CODE), I(TOTAL_TIME), I(NAMELOOKUP_TIME), I(CONNECT_TIME),
    I(PRETRANSFER_TIME), I(SIZE_UPLOAD), I(SIZE_UPLOAD_T), I(SIZE_DOWNLOAD), I(SIZE_DOWNLOAD_T),
    I(SPEED_DOWNLOAD), I(SPEED_DOWNLOAD_T), I(SPEED_UPLOAD), I(SPEED_UPLOAD_T), I(HEADER_SIZE),
    I(REQUEST_SIZE), I(SSL_VERIFYRESULT), I(FILETIME), I(FILETIME_T), I(CONTENT_LENGTH_DOWNLOAD),
    I(CONTENT_LENGTH_DOWNLOAD_T), I(CONTENT_LENGTH_UPLOAD), I(CONTENT_LENGTH_UPLOAD_T),
    I(STARTTRANSFER_TIME), I(CONTENT_TYPE), I(REDIRECT_TIME), I(REDIRECT_COUNT),
    IK(PRIVATE, kPrivate), I(HTTP_CONNECTCODE), I(HTTPAUTH_AVAIL), I(PROXYAUTH_AVAIL),
    I(OS_ERRNO), I(NUM_CONNECTS), IK(SSL_ENGINES, kList), IK(COOKIELIST, kList), I(LASTSOCKET),
    I(FTP_ENTRY_PATH), I(REDIRECT_URL), I(PRIMARY_IP), I(APPCONNECT_TIME),
    IK(CERTINFO, kCertinfo), I(CONDITION_UNMET), I(RTSP_SESSION_ID), I(RTSP_CLIENT_CSEQ),
    I(RTSP_SERVER_CSEQ), I(RTSP_CSEQ_RECV), I(PRIMARY_PORT), I(LOCAL_IP), I(LOCAL_PORT),
    IK(TLS_SESSION, kPointer), I(ACTIVESOCKET), IK(TLS_SSL_PTR, kPointer), I(HTTP_VERSION),
    I(PROXY_SSL_VERIFYRESULT), I(PROTOCOL), I(SCHEME), I(TOTAL_TIME_T), I(NAMELOOKUP_TIME_T),
    I(CONNECT_TIME_T), I(PRETRANSFER_TIME_T), I(STARTTRANSFER_TIME_T), I(REDIRECT_TIME_T),
    I(APPCONNECT_TIME_T), I(RETRY_AFTER), I(EFFECTIVE_METHOD), I(PROXY_ERROR), I(REFERER),
    I(CAINFO), I(CAPATH),
};
#undef I
#undef IK
// clang-format on

std::string Lower(const char* name) {
  std::string out;
  for (const char* p = name; *p; ++p)
    out += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
  return out;
}

// --- Handles

// The handle at index, raising when it was closed.
Easy& CheckOpen(lua_State* L, int index) {
  Easy& e = CheckEasy(L, index);
  if (!e.curl) luaL_error(L, "lcurl.easy: the handle is closed");
  return e;
}

// As CheckOpen, and refused while libcurl may call into the handle (its own perform, its multi's)
// and while a multi holds it: libcurl may still read the old lists and objects of a transfer.
Easy& CheckIdle(lua_State* L, int index) {
  Easy& e = CheckOpen(L, index);
  if (Busy(e)) luaL_error(L, "lcurl.easy: the handle is busy with a transfer");
  if (e.multi) luaL_error(L, "lcurl.easy: the handle is in a multi handle (remove it first)");
  return e;
}

// --- Callbacks

// One call from libcurl into Lua: what to hand over and what the Lua function answered.
struct CallbackCall {
  int cb;
  const char* data = nullptr;  // write, header, debug
  size_t size = 0;
  char* room = nullptr;  // read
  double d[4] = {};      // progress
  curl_off_t n[4] = {};  // xferinfo
  int origin = 0;        // seek
  curl_off_t offset = 0;
  int infotype = 0;  // debug
  size_t result = 0;
};

void PushCallable(lua_State* L, int slots, int cb, int* args) {
  lua_rawgeti(L, slots, FnSlot(cb));
  if (lua_rawgeti(L, slots, CtxSlot(cb)) == LUA_TNIL) {
    lua_pop(L, 1);
  } else {
    ++*args;
  }
}

// Runs protected, with the CallbackCall as its argument and the handle pushed by the caller.
int CallbackBody(lua_State* L) {
  auto& c = *static_cast<CallbackCall*>(lua_touserdata(L, 2));
  lua_getuservalue(L, 1);
  const int slots = lua_gettop(L);
  int args = 0;
  PushCallable(L, slots, c.cb, &args);
  switch (c.cb) {
    case kRead:
      lua_pushinteger(L, static_cast<lua_Integer>(c.size));
      args += 1;
      break;
    case kWrite:
    case kHeader:
      lua_pushlstring(L, c.data, c.size);
      args += 1;
      break;
    case kProgress:
      for (double v : c.d) lua_pushnumber(L, v);
      args += 4;
      break;
    case kXferinfo:
      for (curl_off_t v : c.n) lua_pushinteger(L, static_cast<lua_Integer>(v));
      args += 4;
      break;
    case kSeek:
      lua_pushstring(L, c.origin == SEEK_SET ? "set" : c.origin == SEEK_CUR ? "cur" : "end");
      lua_pushinteger(L, static_cast<lua_Integer>(c.offset));
      args += 2;
      break;
    default:
      lua_pushinteger(L, c.infotype);
      lua_pushlstring(L, c.data, c.size);
      args += 2;
      break;
  }
  lua_call(L, args, 2);
  const char* what = kCbMethod[c.cb];
  const int type = lua_type(L, -2);
  switch (c.cb) {
    case kRead:
      // A string (at most the size asked for), nil or "" at the end of the data, false to abort,
      // READFUNC_PAUSE to pause.
      if (type == LUA_TNIL) {
        c.result = 0;
      } else if (type == LUA_TBOOLEAN && !lua_toboolean(L, -2)) {
        c.result = CURL_READFUNC_ABORT;
      } else if (type == LUA_TNUMBER && lua_isinteger(L, -2) &&
                 lua_tointeger(L, -2) == CURL_READFUNC_PAUSE) {
        c.result = CURL_READFUNC_PAUSE;
      } else if (type == LUA_TSTRING) {
        size_t n = 0;
        const char* s = lua_tolstring(L, -2, &n);
        if (n > c.size) {
          return luaL_error(L, "readfunction returned %d bytes where at most %d were asked for",
                            static_cast<int>(n), static_cast<int>(c.size));
        }
        std::memcpy(c.room, s, n);
        c.result = n;
      } else {
        return luaL_error(L, "readfunction returned a %s (string or nil expected)",
                          luaL_typename(L, -2));
      }
      return 0;
    case kWrite:
    case kHeader:
      // Nothing or true takes all; false aborts; a count is passed on (WRITEFUNC_PAUSE pauses,
      // any other count but the size aborts).
      if (type == LUA_TNIL || (type == LUA_TBOOLEAN && lua_toboolean(L, -2))) {
        c.result = c.size;
      } else if (type == LUA_TBOOLEAN) {
        c.result = 0;
      } else if (lua_isinteger(L, -2)) {
        const lua_Integer n = lua_tointeger(L, -2);
        c.result = n == CURL_WRITEFUNC_PAUSE && c.cb == kWrite        ? CURL_WRITEFUNC_PAUSE
                   : n >= 0 && static_cast<lua_Unsigned>(n) <= c.size ? static_cast<size_t>(n)
                                                                      : 0;
      } else {
        return luaL_error(L, "%sfunction returned a %s (integer, boolean or nil expected)", what,
                          luaL_typename(L, -2));
      }
      return 0;
    case kProgress:
    case kXferinfo:
      // Nothing, true or 0 goes on; false or another number aborts (PROGRESSFUNC_CONTINUE is
      // passed on).
      if (type == LUA_TNIL || (type == LUA_TBOOLEAN && lua_toboolean(L, -2))) {
        c.result = 0;
      } else if (type == LUA_TBOOLEAN) {
        c.result = 1;
      } else if (lua_isinteger(L, -2)) {
        const lua_Integer n = lua_tointeger(L, -2);
        c.result = n == CURL_PROGRESSFUNC_CONTINUE ? CURL_PROGRESSFUNC_CONTINUE : n != 0;
      } else {
        return luaL_error(L, "%sfunction returned a %s (integer, boolean or nil expected)", what,
                          luaL_typename(L, -2));
      }
      return 0;
    case kSeek:
      // A position or true: done; nil: cannot seek (libcurl may work around it); false: fail.
      c.result = type == LUA_TNIL                                ? CURL_SEEKFUNC_CANTSEEK
                 : type == LUA_TBOOLEAN && !lua_toboolean(L, -2) ? CURL_SEEKFUNC_FAIL
                                                                 : CURL_SEEKFUNC_OK;
      return 0;
    default:
      return 0;
  }
}

// Calls the Lua side of one callback. Nothing here may raise: only lua_checkstack (protected by
// itself), pushes that do not allocate and lua_pcall touch the state.
size_t RunCallback(Easy& e, CallbackCall& c, size_t abortValue) noexcept {
  lua_State* L = e.L;
  if (!L || e.failed) return abortValue;
  const int top = lua_gettop(L);
  if (!lua_checkstack(L, 8)) {
    e.failed = e.stackFull = true;
    return abortValue;
  }
  lua_pushcfunction(L, CallbackBody);
  PushEasySelf(L, e);
  lua_pushlightuserdata(L, &c);
  const int rc = lua_pcall(L, 2, 0, 0);
  if (rc != LUA_OK) {
    e.failed = true;  // the error value stays on top for the method that runs libcurl
    return abortValue;
  }
  lua_settop(L, top);
  return c.result;
}

bool Has(lua_State* L, Easy& e, int cb) {
  // Whether the handle has a Lua function for cb; only asked while a callback may run, so the
  // handle's object is reachable. Protected pushes are not needed: rawget never raises.
  if (!lua_checkstack(L, 3)) return false;
  PushEasySelf(L, e);
  lua_getuservalue(L, -1);
  const bool has = lua_rawgeti(L, -1, FnSlot(cb)) != LUA_TNIL;
  lua_pop(L, 3);
  return has;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* ud) noexcept {
  CallbackCall c{kWrite};
  c.data = data;
  c.size = size * count;
  return RunCallback(*static_cast<Easy*>(ud), c, 0);
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* ud) noexcept {
  CallbackCall c{kHeader};
  c.data = data;
  c.size = size * count;
  return RunCallback(*static_cast<Easy*>(ud), c, 0);
}

// Always installed: libcurl's own default would read the host process's standard input.
size_t ReadCallback(char* room, size_t size, size_t count, void* ud) noexcept {
  auto& e = *static_cast<Easy*>(ud);
  if (!e.reader) return 0;
  CallbackCall c{kRead};
  c.room = room;
  c.size = size * count;
  return RunCallback(e, c, CURL_READFUNC_ABORT);
}

int SeekCallback(void* ud, curl_off_t offset, int origin) noexcept {
  CallbackCall c{kSeek};
  c.offset = offset;
  c.origin = origin;
  return static_cast<int>(RunCallback(*static_cast<Easy*>(ud), c, CURL_SEEKFUNC_FAIL));
}

int DebugCallback(CURL*, curl_infotype type, char* data, size_t size, void* ud) noexcept {
  CallbackCall c{kDebug};
  c.infotype = type;
  c.data = data;
  c.size = size;
  RunCallback(*static_cast<Easy*>(ud), c, 0);
  return 0;
}

// libcurl's progress callback, always installed and called about once a second even while nothing
// moves: the host's time limit and cancellation get their turn (a raise from the hook aborts the
// transfer and is raised again after libcurl returns), then the script's own progress or xferinfo
// function if it asked for progress (noprogress = false).
int ProgressCallback(void* ud, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                     curl_off_t ulnow) noexcept {
  auto& e = *static_cast<Easy*>(ud);
  lua_State* L = e.L;
  if (!L || e.failed) return 1;
  if (lua_gethook(L) && (lua_gethookmask(L) & LUA_MASKCOUNT)) {
    const int top = lua_gettop(L);
    if (!lua_checkstack(L, 2)) {
      e.failed = e.stackFull = true;
      return 1;
    }
    lua_pushcfunction(L, luabind::RunCountHook);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
      e.failed = true;
      return 1;
    }
    lua_settop(L, top);
  }
  if (!e.progress) return 0;
  CallbackCall c{kXferinfo};
  if (Has(L, e, kXferinfo)) {
    c.n[0] = dltotal, c.n[1] = dlnow, c.n[2] = ultotal, c.n[3] = ulnow;
  } else if (Has(L, e, kProgress)) {
    c.cb = kProgress;
    c.d[0] = static_cast<double>(dltotal), c.d[1] = static_cast<double>(dlnow);
    c.d[2] = static_cast<double>(ultotal), c.d[3] = static_cast<double>(ulnow);
  } else {
    return 0;
  }
  return static_cast<int>(RunCallback(e, c, 1));
}

}  // namespace

// --- Setting options

namespace {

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
  if (lua_type(L, arg) == LUA_TBOOLEAN) {
    // ssl_verifyhost's true means checking the name (2); 1 is a deprecated value.
    if (o.id == CURLOPT_SSL_VERIFYHOST) return lua_toboolean(L, arg) ? 2 : 0;
    return lua_toboolean(L, arg) ? 1 : 0;
  }
  if (!lua_isinteger(L, arg)) {
    luaL_error(L, "lcurl.easy: option '%s' expects a boolean or an integer, got %s", o.name.c_str(),
               luaL_typename(L, arg));
  }
  const lua_Integer v = lua_tointeger(L, arg);
  if (v < LONG_MIN || v > LONG_MAX)
    luaL_error(L, "lcurl.easy: option '%s' out of range", o.name.c_str());
  return static_cast<long>(v);
}

bool Callable(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TFUNCTION) return true;
  if (luaL_getmetafield(L, index, "__call") == LUA_TNIL) return false;
  lua_pop(L, 1);
  return true;
}

// Keeps a value in the handle's user value slot (nil drops it).
void Keep(lua_State* L, int self, int slot, int value) {
  lua_getuservalue(L, self);
  if (value) {
    lua_pushvalue(L, value);
  } else {
    lua_pushnil(L);
  }
  lua_rawseti(L, -2, slot);
  lua_pop(L, 1);
}

// Replaces the list libcurl holds for option id (nullptr: none).
void KeepList(Easy& e, CURLoption id, curl_slist* list) {
  for (auto it = e.lists.begin(); it != e.lists.end(); ++it) {
    if (it->first == id) {
      curl_slist_free_all(it->second);
      if (list) {
        it->second = list;
      } else {
        e.lists.erase(it);
      }
      return;
    }
  }
  if (list) e.lists.emplace_back(id, list);
}

CURLcode SetCallback(lua_State* L, Easy& e, int self, const Option& o, int value, int ctx) {
  const int cb = o.cb;
  const char* method = kCbMethod[cb];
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
    lua_pushvalue(L, value);  // obj:method(...)
  } else {
    return static_cast<CURLcode>(luaL_error(
        L, "lcurl.easy: option '%s' expects a function or an object with a '%s' method, got %s",
        o.name.c_str(), method, luaL_typename(L, value)));
  }
  lua_rawseti(L, slots, CtxSlot(cb));
  lua_rawseti(L, slots, FnSlot(cb));
  lua_settop(L, slots - 1);

  void* data = clear ? nullptr : static_cast<void*>(&e);
  switch (cb) {
    case kRead:
      e.reader = !clear;
      return CURLE_OK;
    case kWrite: {
      CURLcode rc =
          curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, clear ? nullptr : WriteCallback);
      return rc ? rc
                : curl_easy_setopt(e.curl, CURLOPT_WRITEDATA,
                                   clear ? static_cast<void*>(stdout) : data);
    }
    case kHeader: {
      CURLcode rc =
          curl_easy_setopt(e.curl, CURLOPT_HEADERFUNCTION, clear ? nullptr : HeaderCallback);
      return rc ? rc : curl_easy_setopt(e.curl, CURLOPT_HEADERDATA, data);
    }
    case kSeek: {
      CURLcode rc = curl_easy_setopt(e.curl, CURLOPT_SEEKFUNCTION, clear ? nullptr : SeekCallback);
      return rc ? rc : curl_easy_setopt(e.curl, CURLOPT_SEEKDATA, data);
    }
    case kDebug: {
      CURLcode rc =
          curl_easy_setopt(e.curl, CURLOPT_DEBUGFUNCTION, clear ? nullptr : DebugCallback);
      return rc ? rc : curl_easy_setopt(e.curl, CURLOPT_DEBUGDATA, data);
    }
    default:
      return CURLE_OK;  // progress and xferinfo go through the progress callback always installed
  }
}

CURLcode SetList(lua_State* L, Easy& e, const Option& o, int value) {
  std::vector<std::string> lines;
  if (!lua_isnil(L, value)) {
    if (lua_type(L, value) != LUA_TTABLE) {
      luaL_error(L, "lcurl.easy: option '%s' expects a table of strings, got %s", o.name.c_str(),
                 luaL_typename(L, value));
    }
    const lua_Integer count = static_cast<lua_Integer>(lua_rawlen(L, value));
    for (lua_Integer i = 1; i <= count; ++i) {
      lua_rawgeti(L, value, i);
      lines.emplace_back(CheckCText(L, -1, o.name.c_str()));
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
  KeepList(e, o.id, list);
  return CURLE_OK;
}

// Detaches the easy from its share (the share is freed when it was dropped and this was its last
// user).
void DropShare(Easy& e) {
  ShareCore* s = e.share;
  e.share = nullptr;
  if (!s) return;
  if (--s->users == 0 && s->dropped) {
    curl_share_cleanup(s->sh);
    delete s;
  }
}

// Sets option o from the value at index value (ctx: a callback's context, or 0). Raises on a value
// of the wrong type; answers libcurl's code otherwise.
CURLcode Apply(lua_State* L, Easy& e, int self, const Option& o, int value, int ctx) {
  const bool nil = lua_isnil(L, value);
  switch (o.special) {
    case Special::kRefused:
      luaL_error(L, "lcurl.easy: option '%s' is not available to scripts (%s)", o.name.c_str(),
                 o.why);
      return CURLE_OK;
    case Special::kCallback:
      return SetCallback(L, e, self, o, value, ctx);
    case Special::kBytes: {
      if (nil) {
        CURLcode rc = curl_easy_setopt(e.curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
        return rc ? rc : curl_easy_setopt(e.curl, CURLOPT_POSTFIELDS, nullptr);
      }
      if (lua_type(L, value) != LUA_TSTRING) {
        luaL_error(L, "lcurl.easy: option '%s' expects a string, got %s", o.name.c_str(),
                   luaL_typename(L, value));
      }
      size_t n = 0;
      const char* s = lua_tolstring(L, value, &n);
      CURLcode rc =
          curl_easy_setopt(e.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
      return rc ? rc : curl_easy_setopt(e.curl, CURLOPT_COPYPOSTFIELDS, s);
    }
    case Special::kPrivate:
      Keep(L, self, kPrivateSlot, nil ? 0 : value);
      return CURLE_OK;
    case Special::kShare: {
      ShareCore* s = nil ? nullptr : CheckShareArg(L, value, o.name.c_str());
      CURLcode rc = curl_easy_setopt(e.curl, CURLOPT_SHARE, s ? s->sh : nullptr);
      if (rc) return rc;
      if (s) ++s->users;
      DropShare(e);
      e.share = s;
      Keep(L, self, kShareSlot, nil ? 0 : value);
      return CURLE_OK;
    }
    case Special::kForm: {
      curl_httppost* post = nil ? nullptr : CheckFormArg(L, value, o.name.c_str());
      CURLcode rc = curl_easy_setopt(e.curl, CURLOPT_HTTPPOST, post);
      if (rc == CURLE_OK) Keep(L, self, kPostSlot, nil ? 0 : value);
      return rc;
    }
    case Special::kMime: {
      curl_mime* mime = nil ? nullptr : CheckMimeArg(L, value, o.name.c_str());
      CURLcode rc = curl_easy_setopt(e.curl, CURLOPT_MIMEPOST, mime);
      if (rc == CURLE_OK) Keep(L, self, kPostSlot, nil ? 0 : value);
      return rc;
    }
    case Special::kStream: {
      CURL* other = nil ? nullptr : CheckOpen(L, value).curl;
      CURLcode rc = curl_easy_setopt(e.curl, o.id, other);
      if (rc == CURLE_OK) Keep(L, self, kStreamSlot, nil ? 0 : value);
      return rc;
    }
    case Special::kNoSignal:
      if (!nil && CheckLong(L, value, o) == 0) {
        luaL_error(L,
                   "lcurl.easy: option 'nosignal' stays on (libcurl must not use signals in "
                   "the host process)");
      }
      return CURLE_OK;
    case Special::kNoProgress:
      // libcurl's progress callback stays on for the host's time limit; the option says whether
      // the script's own progress function is called.
      e.progress = !nil && CheckLong(L, value, o) == 0;
      return CURLE_OK;
    case Special::kNone:
      break;
  }
  switch (o.type) {
    case CURLOT_LONG:
    case CURLOT_VALUES:
      if (nil)
        luaL_error(
            L, "lcurl.easy: option '%s' expects a boolean or an integer, got nil (use unsetopt)",
            o.name.c_str());
      return curl_easy_setopt(e.curl, o.id, CheckLong(L, value, o));
    case CURLOT_OFF_T:
      if (!lua_isinteger(L, value)) {
        luaL_error(L, "lcurl.easy: option '%s' expects an integer, got %s", o.name.c_str(),
                   luaL_typename(L, value));
      }
      return curl_easy_setopt(e.curl, o.id, static_cast<curl_off_t>(lua_tointeger(L, value)));
    case CURLOT_STRING:
      return curl_easy_setopt(e.curl, o.id, nil ? nullptr : CheckCText(L, value, o.name.c_str()));
    case CURLOT_SLIST:
      return SetList(L, e, o, value);
    case CURLOT_BLOB: {
      if (nil) return curl_easy_setopt(e.curl, o.id, static_cast<curl_blob*>(nullptr));
      if (lua_type(L, value) != LUA_TSTRING) {
        luaL_error(L, "lcurl.easy: option '%s' expects a string, got %s", o.name.c_str(),
                   luaL_typename(L, value));
      }
      curl_blob blob{};
      size_t n = 0;
      blob.data = const_cast<char*>(lua_tolstring(L, value, &n));
      blob.len = n;
      blob.flags = CURL_BLOB_COPY;
      return curl_easy_setopt(e.curl, o.id, &blob);
    }
    default:
      luaL_error(L, "lcurl.easy: option '%s' is not available to scripts", o.name.c_str());
      return CURLE_OK;
  }
}

// Records the option as set (the latest setting of an option last), so unsetopt can replay the
// others: libcurl has no way to put one option back to its default.
void Record(lua_State* L, int self, const Option& o, int value, int ctx) {
  lua_getuservalue(L, self);
  if (lua_rawgeti(L, -1, kOptsSlot) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawseti(L, -3, kOptsSlot);
  }
  const int list = lua_gettop(L);
  // Drop an earlier setting of the same option.
  lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, list));
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_rawgeti(L, list, i);
    lua_rawgeti(L, -1, 1);
    const bool same = lua_tointeger(L, -1) == o.id;
    lua_pop(L, 2);
    if (same) {
      for (lua_Integer j = i; j < n; ++j) {
        lua_rawgeti(L, list, j + 1);
        lua_rawseti(L, list, j);
      }
      lua_pushnil(L);
      lua_rawseti(L, list, n);
      --n;
      break;
    }
  }
  if (value) {
    lua_createtable(L, 3, 0);
    lua_pushinteger(L, o.id);
    lua_rawseti(L, -2, 1);
    lua_pushvalue(L, value);
    lua_rawseti(L, -2, 2);
    if (ctx) {
      lua_pushvalue(L, ctx);
      lua_rawseti(L, -2, 3);
    }
    lua_rawseti(L, list, n + 1);
  }
  lua_pop(L, 2);
}

CURLcode SetAndRecord(lua_State* L, Easy& e, int self, const Option& o, int value, int ctx) {
  const CURLcode rc = Apply(L, e, self, o, value, ctx);
  if (rc == CURLE_OK) Record(L, self, o, lua_isnil(L, value) ? 0 : value, ctx);
  return rc;
}

// Sets every option of the table at index; stops at the first failure.
CURLcode ApplyTable(lua_State* L, Easy& e, int self, int table) {
  table = lua_absindex(L, table);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    const Option* o = FindOption(L, -2);
    const CURLcode rc = o ? SetAndRecord(L, e, self, *o, lua_gettop(L), 0) : CURLE_UNKNOWN_OPTION;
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
// comes only from the script's read function, never from the host's standard input, the progress
// callback keeps the host's time limit alive during a transfer, and the handle finds its object.
CURLcode ApplyDefaults(Easy& e) {
  e.reader = false;
  e.progress = false;
  CURLcode rc = curl_easy_setopt(e.curl, CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(e.curl, CURLOPT_READFUNCTION, ReadCallback);
  if (rc == CURLE_OK) rc = curl_easy_setopt(e.curl, CURLOPT_READDATA, static_cast<void*>(&e));
  if (rc == CURLE_OK) rc = curl_easy_setopt(e.curl, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
  if (rc == CURLE_OK) rc = curl_easy_setopt(e.curl, CURLOPT_XFERINFODATA, static_cast<void*>(&e));
  if (rc == CURLE_OK) rc = curl_easy_setopt(e.curl, CURLOPT_NOPROGRESS, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(e.curl, CURLOPT_PRIVATE, static_cast<void*>(&e));
  return rc;
}

void ClearSlots(lua_State* L, int self) {
  lua_createtable(L, kSlots, 0);
  lua_setuservalue(L, self);
}

// Back to a new handle's state: libcurl's reset, the lists, the objects kept and the callbacks.
void ResetHandle(lua_State* L, Easy& e, int self) {
  curl_easy_reset(e.curl);
  for (auto& [id, list] : e.lists) curl_slist_free_all(list);
  e.lists.clear();
  DropShare(e);
  ClearSlots(L, self);
  ApplyDefaults(e);
}

}  // namespace

// --- The handle's methods

void Easy::Release() {
  DetachFromMulti(*this);
  if (curl) curl_easy_cleanup(curl);
  curl = nullptr;
  for (auto& [id, list] : lists) curl_slist_free_all(list);
  lists.clear();
  DropShare(*this);
}

Easy& CheckEasy(lua_State* L, int index) {
  return *static_cast<Easy*>(luaL_checkudata(L, index, kEasyType));
}

void PushEasySelf(lua_State* L, Easy& e) {
  if (e.self) {
    lua_pushvalue(L, e.self);
    return;
  }
  lua_getuservalue(L, e.multi->self);
  lua_rawgetp(L, -1, &e);
  lua_remove(L, -2);
}

void RaiseCallbackError(lua_State* L, int base, bool stackFull) {
  if (lua_gettop(L) > base) {
    lua_settop(L, base + 1);
    lua_error(L);  // the first callback's own error value
  }
  if (stackFull) luaL_error(L, "lcurl: no Lua stack left for a callback");
}

namespace {

// setopt(opt, value[, ctx]) with opt an OPT_ constant or an option name, or setopt{...}.
int EasySetopt(lua_State* L) {
  Easy& e = CheckIdle(L, 1);
  CURLcode rc;
  if (lua_type(L, 2) == LUA_TTABLE) {
    rc = ApplyTable(L, e, 1, 2);
  } else {
    luaL_checkany(L, 3);
    const Option* o = FindOption(L, 2);
    rc = o ? SetAndRecord(L, e, 1, *o, 3, lua_isnoneornil(L, 4) ? 0 : 4) : CURLE_UNKNOWN_OPTION;
  }
  if (rc != CURLE_OK) return Fail(L, e.safe, kEasy, rc);
  lua_settop(L, 1);
  return 1;
}

// setopt_<name>(value[, ctx]): the option is upvalue 1 (its index in Options()).
int EasySetoptNamed(lua_State* L) {
  Easy& e = CheckIdle(L, 1);
  const Option& o = Options()[lua_tointeger(L, lua_upvalueindex(1))];
  luaL_checkany(L, 2);
  const CURLcode rc = SetAndRecord(L, e, 1, o, 2, lua_isnoneornil(L, 3) ? 0 : 3);
  if (rc != CURLE_OK) return Fail(L, e.safe, kEasy, rc);
  lua_settop(L, 1);
  return 1;
}

// Puts option o back to libcurl's default: the handle is reset and every other option set since
// is set again, in the order they were last set.
int Unset(lua_State* L, Easy& e, const Option& o) {
  lua_settop(L, 1);
  lua_getuservalue(L, 1);
  lua_rawgeti(L, 2, kOptsSlot);  // 3: the record
  lua_rawgeti(L, 2, kDataSlot);  // 4: the data kept by setdata
  ResetHandle(L, e, 1);
  Keep(L, 1, kDataSlot, 4);
  if (!lua_istable(L, 3)) return 1;
  const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, 3));
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_rawgeti(L, 3, i);
    const int entry = lua_gettop(L);
    lua_rawgeti(L, entry, 1);
    lua_rawgeti(L, entry, 2);
    lua_rawgeti(L, entry, 3);
    const Option* other = FindOption(L, entry + 1);
    if (other && other->id != o.id) {
      const CURLcode rc =
          SetAndRecord(L, e, 1, *other, entry + 2, lua_isnil(L, entry + 3) ? 0 : entry + 3);
      if (rc != CURLE_OK) return Fail(L, e.safe, kEasy, rc);
    }
    lua_settop(L, 4);
  }
  lua_settop(L, 1);
  return 1;
}

int EasyUnsetopt(lua_State* L) {
  Easy& e = CheckIdle(L, 1);
  luaL_checkany(L, 2);
  const Option* o = FindOption(L, 2);
  if (!o) return Fail(L, e.safe, kEasy, CURLE_UNKNOWN_OPTION);
  return Unset(L, e, *o);
}

int EasyUnsetoptNamed(lua_State* L) {
  Easy& e = CheckIdle(L, 1);
  return Unset(L, e, Options()[lua_tointeger(L, lua_upvalueindex(1))]);
}

void PushList(lua_State* L, const curl_slist* list) {
  lua_newtable(L);
  lua_Integer i = 0;
  for (; list; list = list->next) {
    lua_pushstring(L, list->data);
    lua_rawseti(L, -2, ++i);
  }
}

int PushInfo(lua_State* L, Easy& e, const Info& info) {
  CURLcode rc = CURLE_OK;
  switch (info.kind) {
    case InfoKind::kPrivate:
      lua_getuservalue(L, 1);
      lua_rawgeti(L, -1, kPrivateSlot);
      return 1;
    case InfoKind::kPointer:
      return luaL_error(L,
                        "lcurl.easy: information '%s' is a pointer into the TLS library, not "
                        "available to scripts",
                        Lower(info.name).c_str());
    case InfoKind::kList: {
      curl_slist* v = nullptr;
      rc = curl_easy_getinfo(e.curl, info.id, &v);
      if (rc != CURLE_OK) return Fail(L, e.safe, kEasy, rc);
      // Copied into a std::vector first: pushing may raise, and libcurl's list must be freed.
      std::vector<std::string> lines;
      for (curl_slist* p = v; p; p = p->next) lines.emplace_back(p->data);
      curl_slist_free_all(v);
      lua_createtable(L, static_cast<int>(lines.size()), 0);
      for (size_t i = 0; i < lines.size(); ++i) {
        lua_pushlstring(L, lines[i].data(), lines[i].size());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
      }
      return 1;
    }
    case InfoKind::kCertinfo: {
      curl_certinfo* v = nullptr;
      rc = curl_easy_getinfo(e.curl, info.id, &v);
      if (rc != CURLE_OK) return Fail(L, e.safe, kEasy, rc);
      lua_newtable(L);
      for (int i = 0; v && i < v->num_of_certs; ++i) {
        PushList(L, v->certinfo[i]);
        lua_rawseti(L, -2, i + 1);
      }
      return 1;
    }
    case InfoKind::kPlain:
      break;
  }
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
    case CURLINFO_SOCKET: {
      curl_socket_t v = CURL_SOCKET_BAD;
      rc = curl_easy_getinfo(e.curl, info.id, &v);
      if (rc == CURLE_OK) lua_pushinteger(L, v);
      break;
    }
    default: {
      curl_off_t v = 0;
      rc = curl_easy_getinfo(e.curl, info.id, &v);
      if (rc == CURLE_OK) lua_pushinteger(L, static_cast<lua_Integer>(v));
      break;
    }
  }
  return rc == CURLE_OK ? 1 : Fail(L, e.safe, kEasy, rc);
}

int EasyGetinfo(lua_State* L) {
  Easy& e = CheckOpen(L, 1);
  const lua_Integer id = luaL_checkinteger(L, 2);
  for (const Info& info : kInfos) {
    if (info.id == id) return PushInfo(L, e, info);
  }
  return Fail(L, e.safe, kEasy, CURLE_UNKNOWN_OPTION);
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
  e.self = 0;
  const bool stackFull = e.stackFull;
  e.failed = e.stackFull = false;
  RaiseCallbackError(L, 1, stackFull);
  if (rc != CURLE_OK) return Fail(L, e.safe, kEasy, rc);
  return 1;
}

// pause(mask): from one of the handle's own callbacks, or between the steps of its multi. A resume
// may hand buffered data to the write function at once, so libcurl may call back from here.
int EasyPause(lua_State* L) {
  Easy& e = CheckOpen(L, 1);
  const int mask = static_cast<int>(luaL_checkinteger(L, 2));
  lua_settop(L, 2);
  CURLcode rc;
  if (e.L) {
    // Inside a transfer: a callback's error stays on this (the callback's) thread and is raised
    // through the calling callback, which aborts the transfer.
    if (e.L != L) return luaL_error(L, "lcurl.easy: pause from another thread of the transfer");
    const bool before = e.failed;
    rc = curl_easy_pause(e.curl, mask);
    if (!before && e.failed) {
      if (e.stackFull) return luaL_error(L, "lcurl: no Lua stack left for a callback");
      return lua_error(L);
    }
  } else {
    e.L = L;
    e.self = 1;
    e.failed = e.stackFull = false;
    rc = curl_easy_pause(e.curl, mask);
    e.L = nullptr;
    e.self = 0;
    const bool stackFull = e.stackFull;
    e.failed = e.stackFull = false;
    RaiseCallbackError(L, 2, stackFull);
  }
  if (rc != CURLE_OK) return Fail(L, e.safe, kEasy, rc);
  lua_settop(L, 1);
  return 1;
}

int EasyEscape(lua_State* L) {
  Easy& e = CheckOpen(L, 1);
  size_t n = 0;
  const char* s = luaL_checklstring(L, 2, &n);
  if (n > INT_MAX) return luaL_argerror(L, 2, "text too long");
  char* out = curl_easy_escape(e.curl, s, static_cast<int>(n));
  if (!out) return Fail(L, e.safe, kEasy, CURLE_OUT_OF_MEMORY);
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
  if (!out) return Fail(L, e.safe, kEasy, CURLE_OUT_OF_MEMORY);
  std::string text(out, static_cast<size_t>(length));
  curl_free(out);
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int EasyReset(lua_State* L) {
  Easy& e = CheckIdle(L, 1);
  lua_getuservalue(L, 1);
  lua_rawgeti(L, -1, kDataSlot);
  const int data = lua_gettop(L);
  ResetHandle(L, e, 1);
  Keep(L, 1, kDataSlot, data);
  lua_settop(L, 1);
  return 1;
}

int EasyClose(lua_State* L) {
  Easy& e = CheckEasy(L, 1);
  if (Busy(e)) return luaL_error(L, "lcurl.easy: the handle is busy with a transfer");
  e.Release();
  ClearSlots(L, 1);
  return 0;
}

int EasySetdata(lua_State* L) {
  CheckEasy(L, 1);
  lua_settop(L, 2);
  Keep(L, 1, kDataSlot, 2);
  lua_settop(L, 1);
  return 1;
}

int EasyGetdata(lua_State* L) {
  CheckEasy(L, 1);
  lua_getuservalue(L, 1);
  lua_rawgeti(L, -1, kDataSlot);
  return 1;
}

int EasyGc(lua_State* L) {
  Easy& e = CheckEasy(L, 1);
  e.Release();
  e.~Easy();
  return 0;
}

int EasyToString(lua_State* L) {
  Easy& e = CheckEasy(L, 1);
  lua_pushfstring(L, "%s (%p)%s", kEasyType, static_cast<void*>(&e), e.curl ? "" : " closed");
  return 1;
}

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
  if (!e->curl) return Fail(L, safe, kEasy, CURLE_FAILED_INIT);
  CURLcode rc = ApplyDefaults(*e);
  if (rc == CURLE_OK && lua_istable(L, 1)) rc = ApplyTable(L, *e, self, 1);
  if (rc != CURLE_OK) {
    e->Release();
    return Fail(L, safe, kEasy, rc);
  }
  lua_settop(L, self);
  return 1;
}

std::string Upper(const char* prefix, const std::string& name) {
  std::string out = prefix;
  for (char c : name) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

}  // namespace

void SetFn(lua_State* L, int table, const char* name, lua_CFunction fn) {
  table = lua_absindex(L, table);
  lua_pushcfunction(L, fn);
  lua_setfield(L, table, name);
}

void MakeEasyType(lua_State* L) {
  if (luaL_newmetatable(L, kEasyType)) {
    const int meta = lua_gettop(L);
    lua_newtable(L);
    const int methods = lua_gettop(L);
    SetFn(L, methods, "setopt", luabind::Walled<EasySetopt>);
    SetFn(L, methods, "unsetopt", luabind::Walled<EasyUnsetopt>);
    SetFn(L, methods, "getinfo", luabind::Walled<EasyGetinfo>);
    SetFn(L, methods, "perform", luabind::Walled<EasyPerform>);
    SetFn(L, methods, "pause", luabind::Walled<EasyPause>);
    SetFn(L, methods, "escape", luabind::Walled<EasyEscape>);
    SetFn(L, methods, "unescape", luabind::Walled<EasyUnescape>);
    SetFn(L, methods, "reset", luabind::Walled<EasyReset>);
    SetFn(L, methods, "close", luabind::Walled<EasyClose>);
    SetFn(L, methods, "setdata", luabind::Walled<EasySetdata>);
    SetFn(L, methods, "getdata", luabind::Walled<EasyGetdata>);
    SetFn(L, methods, "mime", luabind::Walled<EasyMime>);
    const std::vector<Option>& options = Options();
    for (size_t i = 0; i < options.size(); ++i) {
      lua_pushinteger(L, static_cast<lua_Integer>(i));
      lua_pushcclosure(L, luabind::Walled<EasySetoptNamed>, 1);
      lua_setfield(L, methods, ("setopt_" + options[i].name).c_str());
      lua_pushinteger(L, static_cast<lua_Integer>(i));
      lua_pushcclosure(L, luabind::Walled<EasyUnsetoptNamed>, 1);
      lua_setfield(L, methods, ("unsetopt_" + options[i].name).c_str());
    }
    for (size_t i = 0; i < std::size(kInfos); ++i) {
      lua_pushinteger(L, static_cast<lua_Integer>(i));
      lua_pushcclosure(L, luabind::Walled<EasyGetinfoNamed>, 1);
      lua_setfield(L, methods, ("getinfo_" + Lower(kInfos[i].name)).c_str());
    }
    lua_setfield(L, meta, "__index");
    SetFn(L, meta, "__gc", luabind::Walled<EasyGc>);
    SetFn(L, meta, "__tostring", luabind::Walled<EasyToString>);
    lua_pushstring(L, kEasyType);
    lua_setfield(L, meta, "__metatable");
  }
  lua_pop(L, 1);
}

void AddEasyFunctions(lua_State* L, int module, bool safe) {
  GlobalInit();
  module = lua_absindex(L, module);
  lua_pushboolean(L, safe);
  lua_pushcclosure(L, luabind::Walled<ModuleEasy>, 1);
  lua_setfield(L, module, "easy");
  for (const Option& o : Options()) {
    lua_pushinteger(L, o.id);
    lua_setfield(L, module, Upper("OPT_", o.name).c_str());
  }
  for (const Info& i : kInfos) {
    lua_pushinteger(L, i.id);
    lua_setfield(L, module, (std::string("INFO_") + i.name).c_str());
  }
}

}  // namespace lcurl
