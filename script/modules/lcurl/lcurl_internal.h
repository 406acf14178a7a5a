// What the files of the lcurl module share: the handle types as userdata, how a callback reaches
// Lua while libcurl runs, and the openers of the multi, share, form and mime parts.
//
// Lifetimes: an easy handle in a multi is kept alive by the multi's user value table; a share, a
// form or a mime set on an easy is kept by the easy's. The C sides point at each other only while
// attached, and whichever finalizer runs first (in lua_close the order is not ours) detaches.
#pragma once

// Options and information items libcurl marks deprecated stay reachable for scripts on purpose.
#ifndef CURL_DISABLE_DEPRECATION
#define CURL_DISABLE_DEPRECATION
#endif
#include <curl/curl.h>

#include <lua.hpp>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "script/luabind/module.h"

namespace lcurl::internal {

inline constexpr char kEasyType[] = "lcurl.easy";
inline constexpr char kMultiType[] = "lcurl.multi";
inline constexpr char kShareType[] = "lcurl.share";
inline constexpr char kFormType[] = "lcurl.form";
inline constexpr char kMimeType[] = "lcurl.mime";
inline constexpr char kPartType[] = "lcurl.mime_part";

// The error categories of lcurl.error and the error objects' category() texts.
enum Category { kEasy = 0, kMulti = 1, kShare = 2, kForm = 3, kUrl = 4 };

struct Multi;

// A share handle's libcurl side, counted: the easies using it and the Lua object. Freed when both
// are gone, so neither finalizer order can leave an easy pointing at a cleaned-up share.
struct ShareCore {
  CURLSH* sh = nullptr;
  int users = 0;
  bool dropped = false;
};

struct Easy {
  CURL* curl = nullptr;
  // The string lists handed to libcurl, per option (libcurl keeps only the pointer).
  std::vector<std::pair<CURLoption, curl_slist*>> lists;
  bool safe = false;
  // Open while libcurl may call back: the thread callbacks run Lua on, and the error value a failed
  // callback parked there for the method that runs libcurl.
  luabind::ParkedError call;
  // While libcurl may call back: for a perform of this handle, the handle's absolute stack index
  // (0 when a multi drives it: the multi's table on the stack holds it).
  int self = 0;
  Multi* multi = nullptr;
  ShareCore* share = nullptr;
  // Whether the script gave a read function; without one a request body is empty.
  bool reader = false;
  // Whether the script asked for its progress function (noprogress = false).
  bool progress = false;

  void Release();
};

struct Multi {
  CURLM* m = nullptr;
  bool safe = false;
  std::vector<Easy*> easies;
  // Set while curl_multi_perform (or a pause resuming a transfer) runs: the thread and the multi's
  // absolute stack index.
  lua_State* L = nullptr;
  int self = 0;

  void Release();
};

// True while libcurl may call into the handle's callbacks.
inline bool Busy(const Easy& e) { return e.call.Thread() || (e.multi && e.multi->L); }

Easy& CheckEasy(lua_State* L, int index);
// Pushes the easy's Lua object: from the stack, or from its multi's table.
void PushEasySelf(lua_State* L, Easy& e);
// Takes the easy out of its multi (libcurl's side and the multi's list), if it is in one.
void DetachFromMulti(Easy& e);
// What a method that ran libcurl raises when a callback found no Lua stack left to run in.
inline constexpr char kNoStackText[] = "lcurl: no Lua stack left for a callback";

// A libcurl failure of the category: raised, or nil and the error (safe), answering 2.
int Fail(lua_State* L, bool safe, Category category, long code);
void PushError(lua_State* L, Category category, long code);
void MakeErrorType(lua_State* L);
void SetErrorConstants(lua_State* L, int module);
// lcurl.error(category, code).
int ModuleError(lua_State* L);

// For the module functions that make a handle: pushes a new T in a userdata with the type's
// metatable, its safe flag from the function's upvalue 1 (true in lcurl.safe).
template <class T>
T* PushHandle(lua_State* L, const char* type) {
  auto* p = new (lua_newuserdata(L, sizeof(T))) T;
  p->safe = lua_toboolean(L, lua_upvalueindex(1));
  luaL_setmetatable(L, type);
  return p;
}

// A libcurl string list of the lines, made without touching Lua, so nothing raises while it is
// half made; false (and no list) when libcurl runs out of memory (lcurl_easy_options.cc).
bool NewList(const std::vector<std::string>& lines, curl_slist** list);

// The multi, share, form and mime types' metatables, and the module functions making them
// (upvalue 1: true in lcurl.safe).
void MakeMultiTypes(lua_State* L);
int ModuleMulti(lua_State* L);
int ModuleShare(lua_State* L);
void MakeFormTypes(lua_State* L);
int ModuleForm(lua_State* L);

// For the easy options that take these objects: checks the value at index, answers libcurl's
// pointer (raises on a value of another type).
ShareCore* CheckShareArg(lua_State* L, int index, const char* option);
curl_httppost* CheckFormArg(lua_State* L, int index, const char* option);
curl_mime* CheckMimeArg(lua_State* L, int index, const char* option);
// easy:mime(): a new mime object bound to the easy at index 1.
int EasyMime(lua_State* L);

// The easy type's metatable, the module's easy function (upvalue 1 as above) and its OPT_ and INFO_
// constants.
void MakeEasyType(lua_State* L);
int ModuleEasy(lua_State* L);
void AddEasyConstants(lua_State* L, int module);

// --- The easy handle's two halves (lcurl_easy.cc, lcurl_easy_options.cc)

// The callbacks scripts can give, and the method of the object form of each.
enum EasyCallback {
  kReadCallback,
  kWriteCallback,
  kHeaderCallback,
  kProgressCallback,
  kXferinfoCallback,
  kSeekCallback,
  kDebugCallback,
  kEasyCallbacks
};
inline constexpr const char* kCallbackMethods[kEasyCallbacks] = {
    "read", "write", "header", "progress", "xferinfo", "seek", "debug"};

// The handle's user value table: callback i at 1 + 2i, its context at 2 + 2i, then what the
// handle keeps alive.
constexpr int FnSlot(int cb) { return 1 + 2 * cb; }
constexpr int CtxSlot(int cb) { return 2 + 2 * cb; }
inline constexpr int kOptsSlot = 2 * kEasyCallbacks + 1;  // the options set, in order, for unsetopt
inline constexpr int kPrivateSlot = kOptsSlot + 1;
inline constexpr int kDataSlot = kOptsSlot + 2;
inline constexpr int kShareSlot = kOptsSlot + 3;
inline constexpr int kPostSlot = kOptsSlot + 4;  // the form or mime being posted
inline constexpr int kStreamSlot = kOptsSlot + 5;
inline constexpr int kSlots = kStreamSlot;

// The handle at index, raising when it was closed.
Easy& CheckOpen(lua_State* L, int index);
// As CheckOpen, and refused while libcurl may call into the handle (its own perform, its multi's)
// and while a multi holds it: libcurl may still read the old lists and objects of a transfer.
Easy& CheckIdle(lua_State* L, int index);
// Points libcurl's callback cb at the handle's Lua one, or (clear) back at libcurl's default.
CURLcode InstallCallback(Easy& e, int cb, bool clear);
// Back to a new handle's state: libcurl's reset, the lists, the objects kept and the callbacks.
void ResetHandle(lua_State* L, Easy& e, int self);

// Keeps the value at index value in the user value slot of the handle at self (0: drops it).
void Keep(lua_State* L, int self, int slot, int value);
// Detaches the easy from its share (the share is freed when it was dropped and this was its last
// user).
void DropShare(Easy& e);
// Sets every option of the table at index; stops at the first failure.
CURLcode ApplyTable(lua_State* L, Easy& e, int self, int table);
// Adds setopt, unsetopt and their setopt_<name> and unsetopt_<name> forms to the method table at
// index; adds the OPT_ constants to the module table at index.
void AddOptionMethods(lua_State* L, int methods);
void AddOptionConstants(lua_State* L, int module);

}  // namespace lcurl::internal
