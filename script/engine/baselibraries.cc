// What the engine itself gives a new state beyond the standard libraries: the changed os
// functions, the cjson modules, package templates that never name the working directory and the
// searcher of the Lua texts compiled into the program; then it hands the state to the installed
// library set-up (script/librarysetup.cc) for everything the layers above add.
#include "script/engine/baselibraries.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include "script/engine/impl53.h"
#include "support/commandrunner.h"
#include "support/debug.h"
#include "support/envsettings.h"
#include "support/messages/msgscript.h"

extern "C" {
int luaopen_cjson(lua_State* L);
int luaopen_cjson_safe(lua_State* L);
}

extern const char kArgparseText[];
extern const std::size_t kArgparseTextSize;
extern const char kCurlText[];
extern const std::size_t kCurlTextSize;
extern const char kCurlSafeText[];
extern const std::size_t kCurlSafeTextSize;
extern const char kCurlUtilsText[];
extern const std::size_t kCurlUtilsTextSize;
extern const char kCurlImplText[];
extern const std::size_t kCurlImplTextSize;

namespace {

struct InternalModule {
  const char* name;
  const char* text;
  const std::size_t* size;
};

const InternalModule kInternalModules[] = {
    {"argparse", kArgparseText, &kArgparseTextSize},
    {"cURL", kCurlText, &kCurlTextSize},
    {"cURL.safe", kCurlSafeText, &kCurlSafeTextSize},
    {"cURL.utils", kCurlUtilsText, &kCurlUtilsTextSize},
    {"cURL.impl.cURL", kCurlImplText, &kCurlImplTextSize},
};

z7script* EngineOf(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<z7script*>(ud);
}

int OsExecuteEntry(lua_State* L) { return EngineOf(L)->os_execute(L); }

int OsSetLocale(lua_State* L) {
  lua_pushstring(L, "The os_setlocale() function is unavailable.");
  return lua_error(L);
}

int OsExit(lua_State* L) {
  Error marker;
  marker.Set(MsgScript::OsExecuteCalled);
  EngineOf(L)->SetRealError(&marker);
  lua_pushstring(L, "The os_exit() function is unavailable.");
  return lua_error(L);
}

// Drops the templates of package[field] that are relative to the working directory ("./?.lua",
// "./?.so"): a client runs inside a workspace whose files come from other people, and a module
// found there would run their code in the extension.
void KeepAbsoluteTemplates(lua_State* L, int package, const char* field) {
  package = lua_absindex(L, package);
  lua_getfield(L, package, field);
  std::string_view all = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
  std::string kept;
  while (!all.empty()) {
    const size_t end = std::min(all.find(';'), all.size());
    std::string_view one = all.substr(0, end);
    all.remove_prefix(std::min(end + 1, all.size()));
    if (one.empty() || one.front() != '/') continue;
    if (!kept.empty()) kept += ';';
    kept += one;
  }
  lua_pop(L, 1);
  lua_pushlstring(L, kept.data(), kept.size());
  lua_setfield(L, package, field);
}

}  // namespace

int InternalModuleLoader(lua_State* L, const char* name, const char* chunkName) {
  for (const InternalModule& m : kInternalModules) {
    if (std::strcmp(m.name, name) == 0) {
      return luaL_loadbufferx(L, m.text, *m.size, chunkName, "t");
    }
  }
  lua_pushfstring(L, "no internal module '%s'", name);
  return LUA_ERRFILE;
}

int InternalModuleSearcher(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  std::string chunk = std::string("@Internal/") + name;
  for (const InternalModule& m : kInternalModules) {
    if (std::strcmp(m.name, name) != 0) continue;
    if (InternalModuleLoader(L, name, chunk.c_str()) != LUA_OK) {
      return luaL_error(L, "module loading error '%s' from file '%s':\n\t%s", name, chunk.c_str(),
                        lua_tostring(L, -1));
    }
    lua_pushstring(L, chunk.c_str());
    return 2;
  }
  lua_pushstring(L, name);
  return 1;
}

void z7script::impl53::SetUpLibraries() {
  lua_State* L = state_.L;
  {
    luabind::StackGuard guard(L);

    // The changed os functions.
    lua_getglobal(L, LUA_OSLIBNAME);
    luabind::SetWalled<OsExecuteEntry>(L, -1, "execute");
    luabind::SetWalled<OsSetLocale>(L, -1, "setlocale");
    luabind::SetWalled<OsExit>(L, -1, "exit");
    lua_pop(L, 1);

    luaL_requiref(L, "cjson", luaopen_cjson, 1);
    luaL_requiref(L, "cjson.safe", luaopen_cjson_safe, 1);
    lua_pop(L, 2);

    lua_getglobal(L, LUA_LOADLIBNAME);
    KeepAbsoluteTemplates(L, -1, "path");
    KeepAbsoluteTemplates(L, -1, "cpath");
    lua_getfield(L, -1, "searchers");
    lua_pushcfunction(L, luabind::Walled<InternalModuleSearcher>);
    lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
    lua_pop(L, 2);
  }

  // Outside the guard, which would drop the error's message on its way out.
  const LibrarySetUp setUp = InstalledLibrarySetUp();
  if (!setUp) luaL_error(L, "no library set-up installed (z7script::SetLibrarySetUp)");
  setUp(owner_, EngineName(), L);
}

int z7script::impl53::OsExecute(z7script* owner, lua_State* L) {
  const bool given = !lua_isnoneornil(L, 1);
  std::string_view command = given ? luabind::CoerceText(L, 1) : std::string_view();
  while (!command.empty() && (command.front() == ' ' || command.front() == '\t')) {
    command.remove_prefix(1);
  }
  while (!command.empty() && (command.back() == ' ' || command.back() == '\t')) {
    command.remove_suffix(1);
  }

  CommandArgs args;
  {
    EnvSettings enviro;
    const char* shell = enviro.Get("ComSpec");
    if (shell) {
      args.AddSplit(StrPtr(shell));
    } else {
      args.AddText("sh");
    }
  }
  args.AddText("-c");
  args.Add(StrPtr(command.data(), static_cast<uint32_t>(command.size())));

  Error startError;
  int fds[2] = {-1, -1};
  bool breach = false;
  {
    CommandRunner runner;
    runner.StartArgs(args,
                     CommandRunner::kStartHidden | CommandRunner::kStartSharedOutput |
                         CommandRunner::kStartSharedError,
                     fds, &startError);
    // The child's input is a pipe nobody writes: close it now so a child that reads its input
    // sees the end of it instead of waiting for ever.
    if (fds[1] >= 0) {
      ::close(fds[1]);
      fds[1] = -1;
    }
    while (!startError.Test() && !runner.PollDone(100)) {
      // A child that can no longer be waited for has been collected elsewhere.
      if (runner.Pid() > 0 && ::kill(runner.Pid(), 0) != 0 && errno == ESRCH) break;
      if (owner->TimeExceeded()) {
        RecordBreach(true);
        if (DebugOn(kDebugScript, 4)) {
          DebugOut::Printf("SCRIPT z7/os_execute scriptCancelMsg block\n");
        }
        runner.Terminate();
        breach = true;
        break;
      }
      ::usleep(50 * 1000);
    }
    runner.Wait();
    if (fds[0] >= 0) ::close(fds[0]);
  }
  if (breach) {
    lua_pushstring(L, "z7/os_execute");
    return lua_error(L);
  }
  if (startError.Test()) {
    StrBuf text;
    startError.Fmt(&text, Error::kFmtNewline);
    lua_pushfstring(L, "z7/os_execute: %s", text.Text());
    return lua_error(L);
  }
  if (!given) {
    lua_pushboolean(L, 0);
    return 1;
  }
  lua_pushboolean(L, 1);
  lua_pushstring(L, "exit");
  lua_pushinteger(L, 0);
  return 3;
}
