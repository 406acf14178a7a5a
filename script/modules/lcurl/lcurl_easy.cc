// The lcurl easy handle: the callbacks into Lua, the information items, perform and pause, and the
// handle's life; its options are in lcurl_easy_options.cc.
//
// libcurl calls back into C frames of its own, and with the C++ build of Lua a Lua error is a C++
// exception: it must never unwind through libcurl. Every call into Lua from a libcurl callback runs
// through the handle's luabind::ParkedError: protected; on failure the callback answers libcurl's
// abort value, the error value waits on the Lua stack, and the method that ran libcurl raises it
// once libcurl has returned.
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "script/modules/lcurl/lcurl.h"
#include "script/modules/lcurl/lcurl_internal.h"

namespace lcurl::internal {

namespace {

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
    case kReadCallback:
      lua_pushinteger(L, static_cast<lua_Integer>(c.size));
      args += 1;
      break;
    case kWriteCallback:
    case kHeaderCallback:
      lua_pushlstring(L, c.data, c.size);
      args += 1;
      break;
    case kProgressCallback:
      for (double v : c.d) lua_pushnumber(L, v);
      args += 4;
      break;
    case kXferinfoCallback:
      for (curl_off_t v : c.n) lua_pushinteger(L, static_cast<lua_Integer>(v));
      args += 4;
      break;
    case kSeekCallback:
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
  const char* what = kCallbackMethods[c.cb];
  const int type = lua_type(L, -2);
  switch (c.cb) {
    case kReadCallback:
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
    case kWriteCallback:
    case kHeaderCallback:
      // Nothing or true takes all; false aborts; a count is passed on (WRITEFUNC_PAUSE pauses,
      // any other count but the size aborts).
      if (type == LUA_TNIL || (type == LUA_TBOOLEAN && lua_toboolean(L, -2))) {
        c.result = c.size;
      } else if (type == LUA_TBOOLEAN) {
        c.result = 0;
      } else if (lua_isinteger(L, -2)) {
        const lua_Integer n = lua_tointeger(L, -2);
        c.result = n == CURL_WRITEFUNC_PAUSE && c.cb == kWriteCallback ? CURL_WRITEFUNC_PAUSE
                   : n >= 0 && static_cast<lua_Unsigned>(n) <= c.size  ? static_cast<size_t>(n)
                                                                       : 0;
      } else {
        return luaL_error(L, "%sfunction returned a %s (integer, boolean or nil expected)", what,
                          luaL_typename(L, -2));
      }
      return 0;
    case kProgressCallback:
    case kXferinfoCallback:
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
    case kSeekCallback:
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
// itself), pushes that do not allocate and the protected call touch the state.
size_t RunCallback(Easy& e, CallbackCall& c, size_t abortValue) noexcept {
  lua_State* L = e.call.Ready();
  if (!L || !e.call.Room(8)) return abortValue;
  lua_pushcfunction(L, CallbackBody);
  PushEasySelf(L, e);
  lua_pushlightuserdata(L, &c);
  // A failure's error value stays parked for the method that runs libcurl.
  return e.call.Call(2, 0) ? c.result : abortValue;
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
  CallbackCall c{kWriteCallback};
  c.data = data;
  c.size = size * count;
  return RunCallback(*static_cast<Easy*>(ud), c, 0);
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* ud) noexcept {
  CallbackCall c{kHeaderCallback};
  c.data = data;
  c.size = size * count;
  return RunCallback(*static_cast<Easy*>(ud), c, 0);
}

// Always installed: libcurl's own default would read the host process's standard input.
size_t ReadCallback(char* room, size_t size, size_t count, void* ud) noexcept {
  auto& e = *static_cast<Easy*>(ud);
  if (!e.reader) return 0;
  CallbackCall c{kReadCallback};
  c.room = room;
  c.size = size * count;
  return RunCallback(e, c, CURL_READFUNC_ABORT);
}

int SeekCallback(void* ud, curl_off_t offset, int origin) noexcept {
  CallbackCall c{kSeekCallback};
  c.offset = offset;
  c.origin = origin;
  return static_cast<int>(RunCallback(*static_cast<Easy*>(ud), c, CURL_SEEKFUNC_FAIL));
}

int DebugCallback(CURL*, curl_infotype type, char* data, size_t size, void* ud) noexcept {
  CallbackCall c{kDebugCallback};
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
  lua_State* L = e.call.Ready();
  if (!L || !e.call.CountHookTurn()) return 1;
  if (!e.progress) return 0;
  CallbackCall c{kXferinfoCallback};
  if (Has(L, e, kXferinfoCallback)) {
    c.n[0] = dltotal, c.n[1] = dlnow, c.n[2] = ultotal, c.n[3] = ulnow;
  } else if (Has(L, e, kProgressCallback)) {
    c.cb = kProgressCallback;
    c.d[0] = static_cast<double>(dltotal), c.d[1] = static_cast<double>(dlnow);
    c.d[2] = static_cast<double>(ultotal), c.d[3] = static_cast<double>(ulnow);
  } else {
    return 0;
  }
  return static_cast<int>(RunCallback(e, c, 1));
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

}  // namespace

// --- The handle

CURLcode InstallCallback(Easy& e, int cb, bool clear) {
  void* data = clear ? nullptr : static_cast<void*>(&e);
  switch (cb) {
    case kReadCallback:
      e.reader = !clear;
      return CURLE_OK;
    case kWriteCallback: {
      CURLcode rc =
          curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, clear ? nullptr : WriteCallback);
      return rc ? rc
                : curl_easy_setopt(e.curl, CURLOPT_WRITEDATA,
                                   clear ? static_cast<void*>(stdout) : data);
    }
    case kHeaderCallback: {
      CURLcode rc =
          curl_easy_setopt(e.curl, CURLOPT_HEADERFUNCTION, clear ? nullptr : HeaderCallback);
      return rc ? rc : curl_easy_setopt(e.curl, CURLOPT_HEADERDATA, data);
    }
    case kSeekCallback: {
      CURLcode rc = curl_easy_setopt(e.curl, CURLOPT_SEEKFUNCTION, clear ? nullptr : SeekCallback);
      return rc ? rc : curl_easy_setopt(e.curl, CURLOPT_SEEKDATA, data);
    }
    case kDebugCallback: {
      CURLcode rc =
          curl_easy_setopt(e.curl, CURLOPT_DEBUGFUNCTION, clear ? nullptr : DebugCallback);
      return rc ? rc : curl_easy_setopt(e.curl, CURLOPT_DEBUGDATA, data);
    }
    default:
      return CURLE_OK;  // progress and xferinfo go through the progress callback always installed
  }
}

void ResetHandle(lua_State* L, Easy& e, int self) {
  curl_easy_reset(e.curl);
  for (auto& [id, list] : e.lists) curl_slist_free_all(list);
  e.lists.clear();
  DropShare(e);
  ClearSlots(L, self);
  ApplyDefaults(e);
}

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

Easy& CheckOpen(lua_State* L, int index) {
  Easy& e = CheckEasy(L, index);
  if (!e.curl) luaL_error(L, "lcurl.easy: the handle is closed");
  return e;
}

Easy& CheckIdle(lua_State* L, int index) {
  Easy& e = CheckOpen(L, index);
  if (Busy(e)) luaL_error(L, "lcurl.easy: the handle is busy with a transfer");
  if (e.multi) luaL_error(L, "lcurl.easy: the handle is in a multi handle (remove it first)");
  return e;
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

namespace {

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
  e.call.Open(L);
  e.self = 1;
  const CURLcode rc = curl_easy_perform(e.curl);
  e.call.Close();
  e.self = 0;
  e.call.Raise(L, kNoStackText);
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
  if (e.call.Thread()) {
    // Inside a transfer: a callback's error stays on this (the callback's) thread and is raised
    // through the calling callback, which aborts the transfer.
    if (e.call.Thread() != L) {
      return luaL_error(L, "lcurl.easy: pause from another thread of the transfer");
    }
    const bool before = e.call.Failed();
    rc = curl_easy_pause(e.curl, mask);
    if (!before && e.call.Failed()) {
      luabind::ParkedError::RaiseParked(L, 2, e.call.NoRoom(), kNoStackText);
    }
  } else {
    e.call.Open(L);
    e.self = 1;
    rc = curl_easy_pause(e.curl, mask);
    e.call.Close();
    e.self = 0;
    e.call.Raise(L, kNoStackText);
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

const luabind::FunctionEntry kEasyMethods[] = {
    {"getinfo", luabind::Walled<EasyGetinfo>},   {"perform", luabind::Walled<EasyPerform>},
    {"pause", luabind::Walled<EasyPause>},       {"escape", luabind::Walled<EasyEscape>},
    {"unescape", luabind::Walled<EasyUnescape>}, {"reset", luabind::Walled<EasyReset>},
    {"close", luabind::Walled<EasyClose>},       {"setdata", luabind::Walled<EasySetdata>},
    {"getdata", luabind::Walled<EasyGetdata>},   {"mime", luabind::Walled<EasyMime>},
};

const luabind::FunctionEntry kEasyMetaFunctions[] = {
    {"__gc", luabind::Walled<EasyGc>},
    {"__tostring", luabind::Walled<EasyToString>},
};

}  // namespace

// easy([options]): upvalue 1 is true for the safe variant.
int ModuleEasy(lua_State* L) {
  if (!lua_isnoneornil(L, 1)) luaL_checktype(L, 1, LUA_TTABLE);
  GlobalInit();
  Easy* e = PushHandle<Easy>(L, kEasyType);
  const int self = lua_gettop(L);
  const bool safe = e->safe;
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

void MakeEasyType(lua_State* L) {
  if (luabind::NewType(L, kEasyType, kEasyMethods, kEasyMetaFunctions,
                       luabind::MetatableLock::kName)) {
    lua_getfield(L, -1, "__index");
    const int methods = lua_gettop(L);
    AddOptionMethods(L, methods);
    for (size_t i = 0; i < std::size(kInfos); ++i) {
      lua_pushinteger(L, static_cast<lua_Integer>(i));
      lua_pushcclosure(L, luabind::Walled<EasyGetinfoNamed>, 1);
      lua_setfield(L, methods, ("getinfo_" + Lower(kInfos[i].name)).c_str());
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

void AddEasyConstants(lua_State* L, int module) {
  GlobalInit();
  module = lua_absindex(L, module);
  AddOptionConstants(L, module);
  for (const Info& i : kInfos) {
    lua_pushinteger(L, i.id);
    lua_setfield(L, module, (std::string("INFO_") + i.name).c_str());
  }
}

}  // namespace lcurl::internal
