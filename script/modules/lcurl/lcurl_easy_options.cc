// The lcurl easy handle's options: libcurl's own option table by name and by constant, a script's
// value made into what each option takes (callbacks, lists, objects), the record unsetopt replays,
// and the setopt and unsetopt methods.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "script/modules/lcurl/lcurl_internal.h"

namespace lcurl::internal {

namespace {

// --- The option table

// Options whose value is not what their libcurl type says, or that a script may not set.
enum class Special {
  kNone,
  kBytes,     // POSTFIELDS and COPYPOSTFIELDS: any bytes, copied
  kPrivate,   // any Lua value, answered by getinfo_private
  kShare,     // a share object
  kForm,      // a form object
  kMime,      // a mime object
  kStream,    // another easy handle (HTTP/2 dependencies)
  kCallback,  // one of the EasyCallback kinds
  kNoSignal,  // only true: libcurl must not arm signals in the host
  kNoProgress,
  kRefused,  // see Option::why
};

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
      *cb = kReadCallback;
      return Special::kCallback;
    case CURLOPT_WRITEFUNCTION:
      *cb = kWriteCallback;
      return Special::kCallback;
    case CURLOPT_HEADERFUNCTION:
      *cb = kHeaderCallback;
      return Special::kCallback;
    case CURLOPT_PROGRESSFUNCTION:
      *cb = kProgressCallback;
      return Special::kCallback;
    case CURLOPT_XFERINFOFUNCTION:
      *cb = kXferinfoCallback;
      return Special::kCallback;
    case CURLOPT_SEEKFUNCTION:
      *cb = kSeekCallback;
      return Special::kCallback;
    case CURLOPT_DEBUGFUNCTION:
      *cb = kDebugCallback;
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

// --- Setting options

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
  const char* method = kCallbackMethods[cb];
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

  return InstallCallback(e, cb, clear);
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
  curl_slist* list = nullptr;
  if (!NewList(lines, &list)) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = curl_easy_setopt(e.curl, o.id, list);
  if (rc != CURLE_OK) {
    curl_slist_free_all(list);
    return rc;
  }
  KeepList(e, o.id, list);
  return CURLE_OK;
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

// --- Methods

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

std::string Upper(const char* prefix, const std::string& name) {
  std::string out = prefix;
  for (char c : name) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

const luabind::FunctionEntry kOptionMethods[] = {
    {"setopt", luabind::Walled<EasySetopt>},
    {"unsetopt", luabind::Walled<EasyUnsetopt>},
};

}  // namespace

// --- Shared with the rest of the module

bool NewList(const std::vector<std::string>& lines, curl_slist** list) {
  *list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* more = curl_slist_append(*list, line.c_str());
    if (!more) {
      curl_slist_free_all(*list);
      *list = nullptr;
      return false;
    }
    *list = more;
  }
  return true;
}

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

void DropShare(Easy& e) {
  ShareCore* s = e.share;
  e.share = nullptr;
  if (!s) return;
  if (--s->users == 0 && s->dropped) {
    curl_share_cleanup(s->sh);
    delete s;
  }
}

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

void AddOptionMethods(lua_State* L, int methods) {
  methods = lua_absindex(L, methods);
  luabind::SetFunctions(L, methods, kOptionMethods);
  const std::vector<Option>& options = Options();
  for (size_t i = 0; i < options.size(); ++i) {
    lua_pushinteger(L, static_cast<lua_Integer>(i));
    lua_pushcclosure(L, luabind::Walled<EasySetoptNamed>, 1);
    lua_setfield(L, methods, ("setopt_" + options[i].name).c_str());
    lua_pushinteger(L, static_cast<lua_Integer>(i));
    lua_pushcclosure(L, luabind::Walled<EasyUnsetoptNamed>, 1);
    lua_setfield(L, methods, ("unsetopt_" + options[i].name).c_str());
  }
}

void AddOptionConstants(lua_State* L, int module) {
  module = lua_absindex(L, module);
  for (const Option& o : Options()) {
    lua_pushinteger(L, o.id);
    lua_setfield(L, module, Upper("OPT_", o.name).c_str());
  }
}

}  // namespace lcurl::internal
