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
#include <utility>
#include <vector>

namespace lcurl {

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
  // Set while libcurl may call back: the thread and, for a perform of this handle, the handle's
  // absolute stack index (0 when a multi drives it: the multi's table on the stack holds it).
  lua_State* L = nullptr;
  int self = 0;
  Multi* multi = nullptr;
  ShareCore* share = nullptr;
  // A callback failed: its error value waits on L's stack (or there was no stack left to call it).
  bool failed = false;
  bool stackFull = false;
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
inline bool Busy(const Easy& e) { return e.L != nullptr || (e.multi && e.multi->L); }

Easy& CheckEasy(lua_State* L, int index);
// Pushes the easy's Lua object: from the stack, or from its multi's table.
void PushEasySelf(lua_State* L, Easy& e);
// Takes the easy out of its multi (libcurl's side and the multi's list), if it is in one.
void DetachFromMulti(Easy& e);
// Raises the first callback error waiting on the stack above base, if any callback failed.
void RaiseCallbackError(lua_State* L, int base, bool stackFull);

// A libcurl failure of the category: raised, or nil and the error (safe), answering 2.
int Fail(lua_State* L, bool safe, Category category, long code);
void PushError(lua_State* L, Category category, long code);
void MakeErrorType(lua_State* L);
void SetErrorConstants(lua_State* L, int module);
// lcurl.error(category, code).
int ModuleError(lua_State* L);

// The multi, share, form and mime types: metatables, module functions, constants.
void MakeMultiTypes(lua_State* L);
void AddMultiFunctions(lua_State* L, int module, bool safe);
void MakeFormTypes(lua_State* L);
void AddFormFunctions(lua_State* L, int module, bool safe);

// For the easy options that take these objects: checks the value at index, answers libcurl's
// pointer (raises on a value of another type).
ShareCore* CheckShareArg(lua_State* L, int index, const char* option);
curl_httppost* CheckFormArg(lua_State* L, int index, const char* option);
curl_mime* CheckMimeArg(lua_State* L, int index, const char* option);
// easy:mime(): a new mime object bound to the easy at index 1.
int EasyMime(lua_State* L);

// The easy type's metatable, and the module's easy function with the OPT_ and INFO_ constants.
void MakeEasyType(lua_State* L);
void AddEasyFunctions(lua_State* L, int module, bool safe);

// table[name] = fn for the table at index (fn already behind the exception wall).
void SetFn(lua_State* L, int table, const char* name, lua_CFunction fn);

}  // namespace lcurl
