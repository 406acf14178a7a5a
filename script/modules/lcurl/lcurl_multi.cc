// The lcurl multi and share handles. A multi keeps the easy handles added to it alive (its user
// value table maps each handle's address to its object) and drives their callbacks from perform;
// a share is counted by the easies using it.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "script/modules/lcurl/lcurl_internal.h"

namespace lcurl::internal {

// Undoes add_handle on the C sides: libcurl's link, the multi's list and the easy's back pointer.
// It has no Lua state, so the entry in the multi's user value table stays; MultiRemoveHandle and
// MultiInfoRead drop it themselves. An easy in no multi is left as it is.
void DetachFromMulti(Easy& e) {
  Multi* m = e.multi;
  if (!m) return;
  if (m->m && e.curl) curl_multi_remove_handle(m->m, e.curl);
  // Drive and Release follow the pointers in this list, so an easy that leaves must leave it too.
  m->easies.erase(std::remove(m->easies.begin(), m->easies.end(), &e), m->easies.end());
  e.multi = nullptr;
}

// Runs from close() and again from the finalizer; the second run finds an empty list and a null m
// and does nothing. The easies are unhooked before curl_multi_cleanup, and their multi pointers
// cleared, so an easy finalized later does not reach into this freed object.
void Multi::Release() {
  for (Easy* e : easies) {
    if (m && e->curl) curl_multi_remove_handle(m, e->curl);
    e->multi = nullptr;
  }
  easies.clear();
  if (m) curl_multi_cleanup(m);
  m = nullptr;
}

namespace {

Multi& CheckMulti(lua_State* L, int index) {
  return *static_cast<Multi*>(luaL_checkudata(L, index, kMultiType));
}

// The open multi at index, refused while it runs (from one of its easies' callbacks).
Multi& CheckIdleMulti(lua_State* L, int index) {
  Multi& m = CheckMulti(L, index);
  if (!m.m) luaL_error(L, "lcurl.multi: the handle is closed");
  // L is set only while Drive runs. A callback that added or removed an easy then would change the
  // list Drive still has to walk, and the transfers libcurl is working on.
  if (m.L) luaL_error(L, "lcurl.multi: the handle is busy (called from a callback)");
  return m;
}

// With list set, the option's value is a table of strings handed over as a char* array; otherwise
// it is a boolean or an integer.
struct MultiOption {
  const char* name;
  CURLMoption id;
  bool list;
};

// An entry's position is the upvalue of its setopt_ method, and its name the rest of that method's
// name (MakeMultiTypes).
const MultiOption kMultiOptions[] = {
    {"pipelining", CURLMOPT_PIPELINING, false},
    {"maxconnects", CURLMOPT_MAXCONNECTS, false},
    {"max_host_connections", CURLMOPT_MAX_HOST_CONNECTIONS, false},
    {"max_pipeline_length", CURLMOPT_MAX_PIPELINE_LENGTH, false},
    {"content_length_penalty_size", CURLMOPT_CONTENT_LENGTH_PENALTY_SIZE, false},
    {"chunk_length_penalty_size", CURLMOPT_CHUNK_LENGTH_PENALTY_SIZE, false},
    {"pipelining_site_bl", CURLMOPT_PIPELINING_SITE_BL, true},
    {"pipelining_server_bl", CURLMOPT_PIPELINING_SERVER_BL, true},
    {"max_total_connections", CURLMOPT_MAX_TOTAL_CONNECTIONS, false},
    {"max_concurrent_streams", CURLMOPT_MAX_CONCURRENT_STREAMS, false},
};

const MultiOption* FindMultiOption(lua_State* L, int key) {
  for (const MultiOption& o : kMultiOptions) {
    // A key is an option's name or its CURLMOPT_ number. lua_tostring is used on real strings
    // only: on a number it would convert the key in place and confuse the lua_next of
    // ApplyMultiTable.
    if (lua_type(L, key) == LUA_TSTRING ? std::strcmp(lua_tostring(L, key), o.name) == 0
                                        : lua_isinteger(L, key) && lua_tointeger(L, key) == o.id)
      return &o;
  }
  return nullptr;
}

// Sets one option. The value must be given by absolute index, as the list branch pushes elements
// above it. A value of the wrong kind raises, in the safe variant too; a refusal by libcurl is
// returned for the caller to pass to Fail.
CURLMcode ApplyMulti(lua_State* L, Multi& m, const MultiOption& o, int value) {
  if (o.list) {
    // libcurl copies the strings: a temporary array of them is enough.
    std::vector<std::string> texts;
    if (!lua_isnil(L, value)) {
      luaL_checktype(L, value, LUA_TTABLE);
      const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, value));
      for (lua_Integer i = 1; i <= n; ++i) {
        lua_rawgeti(L, value, i);
        texts.emplace_back(luaL_checkstring(L, -1));
        lua_pop(L, 1);
      }
    }
    std::vector<char*> ptrs;
    // The pointers are taken once texts is complete, since a growing vector moves its strings and
    // would leave earlier pointers stale.
    for (std::string& t : texts) ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
    // The array ends with a null pointer: {'a', 'b'} is passed as a, b, null. Both nil and an
    // empty table pass a null pointer instead, which clears the list in libcurl.
    return curl_multi_setopt(m.m, o.id, texts.empty() ? nullptr : ptrs.data());
  }
  long v = 0;
  if (lua_type(L, value) == LUA_TBOOLEAN) {
    v = lua_toboolean(L, value);
  } else if (lua_isinteger(L, value)) {
    v = static_cast<long>(lua_tointeger(L, value));
  } else {
    luaL_error(L, "lcurl.multi: option '%s' expects a boolean or an integer, got %s", o.name,
               luaL_typename(L, value));
  }
  // curl_multi_setopt is variadic, so the argument must have the exact type libcurl reads:
  // curl_off_t for these two, long for the other numbers. The two differ in size where long has 32
  // bits.
  if (o.id == CURLMOPT_CONTENT_LENGTH_PENALTY_SIZE || o.id == CURLMOPT_CHUNK_LENGTH_PENALTY_SIZE)
    return curl_multi_setopt(m.m, o.id, static_cast<curl_off_t>(v));
  return curl_multi_setopt(m.m, o.id, v);
}

// Applies the pairs in lua_next's order, which is unspecified, and stops at the first failure;
// options set before it stay set.
CURLMcode ApplyMultiTable(lua_State* L, Multi& m, int table) {
  // The pushes below would shift a negative index.
  table = lua_absindex(L, table);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    const MultiOption* o = FindMultiOption(L, -2);
    const CURLMcode rc = o ? ApplyMulti(L, m, *o, lua_gettop(L)) : CURLM_UNKNOWN_OPTION;
    lua_pop(L, 1);
    if (rc != CURLM_OK) {
      // The value is already popped; this drops the key, which lua_next would have consumed had
      // the loop gone on.
      lua_pop(L, 1);
      return rc;
    }
  }
  return CURLM_OK;
}

int MultiSetopt(lua_State* L) {
  Multi& m = CheckIdleMulti(L, 1);
  CURLMcode rc;
  if (lua_istable(L, 2)) {
    rc = ApplyMultiTable(L, m, 2);
  } else {
    // A missing value raises, while an explicit nil passes and clears a list option.
    luaL_checkany(L, 3);
    const MultiOption* o = FindMultiOption(L, 2);
    rc = o ? ApplyMulti(L, m, *o, 3) : CURLM_UNKNOWN_OPTION;
  }
  if (rc != CURLM_OK) return Fail(L, m.safe, kMulti, rc);
  // The handle itself is the answer, so calls can be chained.
  lua_settop(L, 1);
  return 1;
}

int MultiSetoptNamed(lua_State* L) {
  Multi& m = CheckIdleMulti(L, 1);
  luaL_checkany(L, 2);
  // Upvalue 1 is the option's position in kMultiOptions, so no lookup by name is needed.
  const CURLMcode rc = ApplyMulti(L, m, kMultiOptions[lua_tointeger(L, lua_upvalueindex(1))], 2);
  if (rc != CURLM_OK) return Fail(L, m.safe, kMulti, rc);
  lua_settop(L, 1);
  return 1;
}

int MultiAddHandle(lua_State* L) {
  Multi& m = CheckIdleMulti(L, 1);
  Easy& e = CheckEasy(L, 2);
  if (!e.curl) return luaL_error(L, "lcurl.easy: the handle is closed");
  // Checked before membership: an easy whose multi is running raises here, while one in an idle
  // multi, this one included, gets ADDED_ALREADY below.
  if (Busy(e)) return luaL_error(L, "lcurl.easy: the handle is busy with a transfer");
  if (e.multi) return Fail(L, m.safe, kMulti, CURLM_ADDED_ALREADY);
  m.easies.reserve(m.easies.size() + 1);  // so the push_back below cannot throw
  lua_getuservalue(L, 1);
  lua_pushvalue(L, 2);
  // The table entry keeps the easy alive and is made first, because it can raise for lack of
  // memory. At that point libcurl and the list know nothing of the easy; a raise after
  // curl_multi_add_handle would leave it in libcurl with nothing here to track it.
  lua_rawsetp(L, -2, &e);
  const CURLMcode rc = curl_multi_add_handle(m.m, e.curl);
  if (rc != CURLM_OK) {
    // libcurl refused the easy, so the multi must not keep it alive.
    lua_pushnil(L);
    lua_rawsetp(L, -2, &e);
    return Fail(L, m.safe, kMulti, rc);
  }
  m.easies.push_back(&e);
  e.multi = &m;
  lua_settop(L, 1);
  return 1;
}

int MultiRemoveHandle(lua_State* L) {
  Multi& m = CheckIdleMulti(L, 1);
  Easy& e = CheckEasy(L, 2);
  // Covers an easy in no multi as well as one held by another multi.
  if (e.multi != &m) return Fail(L, m.safe, kMulti, CURLM_BAD_EASY_HANDLE);
  DetachFromMulti(e);
  lua_getuservalue(L, 1);
  lua_pushnil(L);
  lua_rawsetp(L, -2, &e);
  lua_settop(L, 1);
  return 1;
}

// Runs fn (a libcurl call that may call back into the easies) with the callbacks pointed at L,
// then raises the first callback error.
template <typename F>
CURLMcode Drive(lua_State* L, Multi& m, F&& fn) {
  // Errors parked by callbacks are looked at after fn, against this stack height.
  const int base = lua_gettop(L);
  m.L = L;
  // The multi must be at index 1 of the caller's stack; PushEasySelf finds an easy's object
  // through its table.
  m.self = 1;
  for (Easy* e : m.easies) {
    e->call.Open(L);
    // 0 says that the easy's object is in the multi's table, not on the stack.
    e->self = 0;
  }
  const CURLMcode rc = fn();
  bool noRoom = false;
  // Cleared before the raise below, which skips the rest of the function; otherwise the multi
  // would stay busy for good.
  m.L = nullptr;
  for (Easy* e : m.easies) {
    // The flag is read before Close, and the loop goes through the whole list, so no easy is left
    // open when an error is raised.
    noRoom = noRoom || e->call.NoRoom();
    e->call.Close();
  }
  // Each easy's callbacks park their own error: the first of them all is raised.
  luabind::ParkedError::RaiseParked(L, base, noRoom, kNoStackText);
  return rc;
}

// perform(): answers the number of transfers still running.
int MultiPerform(lua_State* L) {
  Multi& m = CheckIdleMulti(L, 1);
  lua_settop(L, 1);
  int running = 0;
  const CURLMcode rc = Drive(L, m, [&] { return curl_multi_perform(m.m, &running); });
  // A parked callback error was already raised inside Drive, so what is left here is libcurl's own
  // failure.
  if (rc != CURLM_OK) return Fail(L, m.safe, kMulti, rc);
  lua_pushinteger(L, running);
  return 1;
}

// wait([ms]) and poll([ms]): libcurl's waits in slices, so the host's time limit and
// cancellation reach a script waiting on a long time-out. Answer the number of descriptors with
// activity.
int WaitOrPoll(lua_State* L, bool poll) {
  Multi& m = CheckIdleMulti(L, 1);
  lua_Integer left = luaL_optinteger(L, 2, 1000);
  constexpr lua_Integer kSlice = 100;
  int fds = 0;
  for (;;) {
    // A wait of 250 is cut into slices of 100, 100 and 50 ms. A negative time counts as 0: one
    // call that does not block, then the loop ends.
    const int ms = static_cast<int>(std::min(std::max<lua_Integer>(left, 0), kSlice));
    const CURLMcode rc = poll ? curl_multi_poll(m.m, nullptr, 0, ms, &fds)
                              : curl_multi_wait(m.m, nullptr, 0, ms, &fds);
    if (rc != CURLM_OK) return Fail(L, m.safe, kMulti, rc);
    left -= kSlice;
    if (fds > 0 || left <= 0) break;
    // The host's time limit and cancellation; outside libcurl, so the hook may raise here.
    luabind::RunCountHook(L);
    // A transfer whose time-out or pause ended needs no descriptor; libcurl's timer says when.
    long timeout = -1;
    if (curl_multi_timeout(m.m, &timeout) == CURLM_OK && timeout == 0) break;
  }
  lua_pushinteger(L, fds);
  return 1;
}

int MultiWait(lua_State* L) { return WaitOrPoll(L, false); }
int MultiPoll(lua_State* L) { return WaitOrPoll(L, true); }

int MultiWakeup(lua_State* L) {
  // Unlike the other methods that use the handle, this one is allowed while the multi runs, so a
  // callback may call it.
  Multi& m = CheckMulti(L, 1);
  if (!m.m) return luaL_error(L, "lcurl.multi: the handle is closed");
  const CURLMcode rc = curl_multi_wakeup(m.m);
  if (rc != CURLM_OK) return Fail(L, m.safe, kMulti, rc);
  lua_settop(L, 1);
  return 1;
}

int MultiTimeout(lua_State* L) {
  Multi& m = CheckIdleMulti(L, 1);
  // libcurl also answers -1 when it has no timer set; the script gets that number as it is.
  long ms = -1;
  const CURLMcode rc = curl_multi_timeout(m.m, &ms);
  if (rc != CURLM_OK) return Fail(L, m.safe, kMulti, rc);
  lua_pushinteger(L, ms);
  return 1;
}

// info_read([remove]): 0 when no transfer has finished; else the easy handle and true, or the
// easy handle, nil and its error. With remove, the handle leaves the multi.
int MultiInfoRead(lua_State* L) {
  Multi& m = CheckIdleMulti(L, 1);
  const bool remove = lua_toboolean(L, 2);
  for (;;) {
    int left = 0;
    CURLMsg* msg = curl_multi_info_read(m.m, &left);
    if (!msg) {
      lua_pushinteger(L, 0);
      return 1;
    }
    if (msg->msg != CURLMSG_DONE) continue;
    void* priv = nullptr;
    // libcurl's message names only the CURL handle; its private pointer leads back to the Easy,
    // whose address is the key in the user value table.
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    auto* e = static_cast<Easy*>(priv);
    const CURLcode result = msg->data.result;  // msg is gone once the handle is removed
    lua_getuservalue(L, 1);
    const int table = lua_gettop(L);
    // Fetched before the entry is cleared: this stack slot then keeps the easy alive until it is
    // returned.
    lua_rawgetp(L, table, e);
    const int easy = lua_gettop(L);
    if (remove) {
      DetachFromMulti(*e);
      lua_pushnil(L);
      lua_rawsetp(L, table, e);
    }
    lua_pushvalue(L, easy);
    if (result == CURLE_OK) {
      lua_pushboolean(L, 1);
      return 2;
    }
    lua_pushnil(L);
    PushError(L, kEasy, result);
    return 3;
  }
}

int MultiClose(lua_State* L) {
  Multi& m = CheckMulti(L, 1);
  if (m.L) return luaL_error(L, "lcurl.multi: the handle is busy (called from a callback)");
  m.Release();
  // Release has emptied the C list by now, so the easies can be let go. The fresh table also drops
  // what setdata stored, and setdata and getdata still work on a closed multi.
  lua_newtable(L);
  lua_setuservalue(L, 1);
  return 0;
}

int MultiSetdata(lua_State* L) {
  CheckMulti(L, 1);
  lua_settop(L, 2);
  lua_getuservalue(L, 1);
  lua_pushvalue(L, 2);
  // Shares the table with the easies without a clash: they are keyed by address, this by a string.
  lua_setfield(L, -2, "data");
  lua_settop(L, 1);
  return 1;
}

int MultiGetdata(lua_State* L) {
  CheckMulti(L, 1);
  lua_getuservalue(L, 1);
  lua_getfield(L, -1, "data");
  return 1;
}

int MultiGc(lua_State* L) {
  Multi& m = CheckMulti(L, 1);
  m.Release();
  // The object was built with placement new in Lua's memory, so its destructor is called by hand
  // and Lua frees the block.
  m.~Multi();
  return 0;
}

int MultiToString(lua_State* L) {
  Multi& m = CheckMulti(L, 1);
  lua_pushfstring(L, "%s (%p)%s", kMultiType, static_cast<void*>(&m), m.m ? "" : " closed");
  return 1;
}

// --- Share

struct Share {
  ShareCore* core = nullptr;
  bool safe = false;
};

Share& CheckShare(lua_State* L, int index) {
  return *static_cast<Share*>(luaL_checkudata(L, index, kShareType));
}

// Gives up the Lua object's part of the core. With two easies still using the share, the core is
// only marked dropped, and DropShare frees it when the second one leaves. With no users it is
// freed here. The pointer is cleared first, so a finalizer after close() finds nothing to do.
void DropCore(Share& s) {
  ShareCore* c = s.core;
  s.core = nullptr;
  if (!c) return;
  c->dropped = true;
  if (c->users == 0) {
    curl_share_cleanup(c->sh);
    delete c;
  }
}

// The key may be a pseudo-index, which ShareSetoptNamed relies on to pass its upvalue. An unknown
// key is returned as BAD_OPTION, a value that is no integer raises.
CURLSHcode ApplyShare(lua_State* L, Share& s, int key, int value) {
  CURLSHoption opt;
  if (lua_type(L, key) == LUA_TSTRING) {
    const std::string name = lua_tostring(L, key);
    if (name == "share") {
      opt = CURLSHOPT_SHARE;
    } else if (name == "unshare") {
      opt = CURLSHOPT_UNSHARE;
    } else {
      return CURLSHE_BAD_OPTION;
    }
  } else if (lua_isinteger(L, key) && (lua_tointeger(L, key) == CURLSHOPT_SHARE ||
                                       lua_tointeger(L, key) == CURLSHOPT_UNSHARE)) {
    opt = static_cast<CURLSHoption>(lua_tointeger(L, key));
  } else {
    return CURLSHE_BAD_OPTION;
  }
  if (!lua_isinteger(L, value)) {
    luaL_error(L, "lcurl.share: option expects a LOCK_DATA_ constant, got %s",
               luaL_typename(L, value));
  }
  const long data = static_cast<long>(lua_tointeger(L, value));
  // Connections in a share are used by one thread at a time only with lock functions, which a
  // script's single thread does not need; everything else libcurl offers is allowed.
  return curl_share_setopt(s.core->sh, opt, data);
}

Share& CheckOpenShare(lua_State* L, int index) {
  Share& s = CheckShare(L, index);
  if (!s.core) luaL_error(L, "lcurl.share: the handle is closed");
  return s;
}

int ShareSetopt(lua_State* L) {
  Share& s = CheckOpenShare(L, 1);
  CURLSHcode rc = CURLSHE_OK;
  if (lua_istable(L, 2)) {
    lua_pushnil(L);
    // The status is tested before lua_next, so the first failure ends the walk; settings made
    // before it remain.
    while (rc == CURLSHE_OK && lua_next(L, 2) != 0) {
      rc = ApplyShare(L, s, -2, lua_gettop(L));
      lua_pop(L, 1);
    }
  } else {
    luaL_checkany(L, 3);
    rc = ApplyShare(L, s, 2, 3);
  }
  if (rc != CURLSHE_OK) return Fail(L, s.safe, kShare, rc);
  lua_settop(L, 1);
  return 1;
}

// setopt_share(v) and setopt_unshare(v): upvalue 1 is the option's name.
int ShareSetoptNamed(lua_State* L) {
  Share& s = CheckOpenShare(L, 1);
  luaL_checkany(L, 2);
  const CURLSHcode rc = ApplyShare(L, s, lua_upvalueindex(1), 2);
  if (rc != CURLSHE_OK) return Fail(L, s.safe, kShare, rc);
  lua_settop(L, 1);
  return 1;
}

// close(): refused (IN_USE) while easy handles still use the share.
int ShareClose(lua_State* L) {
  Share& s = CheckShare(L, 1);
  // With users at 0, the DropCore below frees the share at once. A share already closed passes and
  // closes again without effect.
  if (s.core && s.core->users > 0) return Fail(L, s.safe, kShare, CURLSHE_IN_USE);
  DropCore(s);
  return 0;
}

int ShareGc(lua_State* L) {
  DropCore(CheckShare(L, 1));
  return 0;
}

int ShareToString(lua_State* L) {
  Share& s = CheckShare(L, 1);
  lua_pushfstring(L, "%s (%p)%s", kShareType, static_cast<void*>(&s), s.core ? "" : " closed");
  return 1;
}

const luabind::FunctionEntry kMultiMethods[] = {
    {"setopt", luabind::Walled<MultiSetopt>},
    {"add_handle", luabind::Walled<MultiAddHandle>},
    {"remove_handle", luabind::Walled<MultiRemoveHandle>},
    {"perform", luabind::Walled<MultiPerform>},
    {"wait", luabind::Walled<MultiWait>},
    {"poll", luabind::Walled<MultiPoll>},
    {"wakeup", luabind::Walled<MultiWakeup>},
    {"timeout", luabind::Walled<MultiTimeout>},
    {"info_read", luabind::Walled<MultiInfoRead>},
    {"close", luabind::Walled<MultiClose>},
    {"setdata", luabind::Walled<MultiSetdata>},
    {"getdata", luabind::Walled<MultiGetdata>},
};
const luabind::FunctionEntry kMultiMetaFunctions[] = {
    {"__gc", luabind::Walled<MultiGc>},
    {"__tostring", luabind::Walled<MultiToString>},
};

const luabind::FunctionEntry kShareMethods[] = {
    {"setopt", luabind::Walled<ShareSetopt>},
    {"close", luabind::Walled<ShareClose>},
};
const luabind::FunctionEntry kShareMetaFunctions[] = {
    {"__gc", luabind::Walled<ShareGc>},
    {"__tostring", luabind::Walled<ShareToString>},
};

}  // namespace

// multi([options]): upvalue 1 is true for the safe variant.
int ModuleMulti(lua_State* L) {
  if (!lua_isnoneornil(L, 1)) luaL_checktype(L, 1, LUA_TTABLE);
  Multi* m = PushHandle<Multi>(L, kMultiType);
  const int self = lua_gettop(L);
  const bool safe = m->safe;
  lua_newtable(L);
  lua_setuservalue(L, self);
  m->m = curl_multi_init();
  // The userdata stays behind with a null m, which its finalizer copes with.
  if (!m->m) return Fail(L, safe, kMulti, CURLM_OUT_OF_MEMORY);
  // Called without arguments, the new handle itself is at index 1; it is no table, so no options
  // are applied.
  if (lua_istable(L, 1)) {
    const CURLMcode rc = ApplyMultiTable(L, *m, 1);
    if (rc != CURLM_OK) return Fail(L, safe, kMulti, rc);
  }
  lua_settop(L, self);
  return 1;
}

// share([options]): upvalue 1 as for multi.
int ModuleShare(lua_State* L) {
  if (!lua_isnoneornil(L, 1)) luaL_checktype(L, 1, LUA_TTABLE);
  Share* s = PushHandle<Share>(L, kShareType);
  const int self = lua_gettop(L);
  const bool safe = s->safe;
  CURLSH* sh = curl_share_init();
  if (!sh) return Fail(L, safe, kShare, CURLSHE_NOMEM);
  s->core = new ShareCore;
  s->core->sh = sh;
  if (lua_istable(L, 1)) {
    CURLSHcode rc = CURLSHE_OK;
    lua_pushnil(L);
    while (rc == CURLSHE_OK && lua_next(L, 1) != 0) {
      rc = ApplyShare(L, *s, -2, lua_gettop(L));
      lua_pop(L, 1);
    }
    // The half-configured handle is dropped from use here; its finalizer frees the core, which has
    // no users yet.
    if (rc != CURLSHE_OK) return Fail(L, safe, kShare, rc);
  }
  lua_settop(L, self);
  return 1;
}

// Answers the core without counting a user, so users is for the caller to raise.
ShareCore* CheckShareArg(lua_State* L, int index, const char* option) {
  auto* s = static_cast<Share*>(luaL_testudata(L, index, kShareType));
  if (!s) {
    luaL_error(L, "lcurl.easy: option '%s' expects a share handle, got %s", option,
               luaL_typename(L, index));
  }
  if (!s->core) luaL_error(L, "lcurl.share: the handle is closed");
  return s->core;
}

void MakeMultiTypes(lua_State* L) {
  // The named methods are added only when NewType reports a new type; the metatable is on the
  // stack either way and popped after the block.
  if (luabind::NewType(L, kMultiType, kMultiMethods, kMultiMetaFunctions,
                       luabind::MetatableLock::kName)) {
    lua_getfield(L, -1, "__index");
    for (size_t i = 0; i < std::size(kMultiOptions); ++i) {
      lua_pushinteger(L, static_cast<lua_Integer>(i));
      // One C function serves all the options, told apart by the index in its upvalue.
      lua_pushcclosure(L, luabind::Walled<MultiSetoptNamed>, 1);
      lua_setfield(L, -2, (std::string("setopt_") + kMultiOptions[i].name).c_str());
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  if (luabind::NewType(L, kShareType, kShareMethods, kShareMetaFunctions,
                       luabind::MetatableLock::kName)) {
    lua_getfield(L, -1, "__index");
    for (const char* name : {"share", "unshare"}) {
      lua_pushstring(L, name);
      lua_pushcclosure(L, luabind::Walled<ShareSetoptNamed>, 1);
      lua_setfield(L, -2, (std::string("setopt_") + name).c_str());
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

}  // namespace lcurl::internal
