// The script engine every extension sits on: one Lua 5.3 state with its allocator accounting and
// optional limits, the functions through which a host configures the bindings of each new object,
// the real cause of a script's failure, and the runs of script files, texts and global functions,
// each failure reported through an Error.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "script/luabind/luabind.h"
#include "support/error.h"
#include "support/strbuf.h"

class ClientApi;
class ClientUserLua;

// The options a binding option check is asked about (z7script::ConfigBinding kind 2).
enum SCR_BINDING_LUA_OPTS {
  // Whether a held exit marker may be replaced by a later error (asked by SetRealError).
  SCR_BINDING_LUA_OPTS_EXIT_REPLACEABLE = 0,
};

// The Lua state of an engine: the state, the helper's view of it and a reference to its globals.
// Owned by the engine part; valid while the engine lives.
struct LuaStateHolder {
  lua_State* L = nullptr;
  luabind::Ref globals;
};

// Hours, minutes and seconds of a nanosecond count, each at least two digits: "00:00:01".
StrBuf FormatDuration(int64_t ns);

// After a protected call into a script function: on success answers whether e holds a warning or
// worse and adds nothing; on failure adds "<lang> runtime error:  <label>: <message>." and answers
// true.
bool CheckScriptCallResult(const luabind::CallResult& result, const char* lang, const char* label,
                           Error* e);
// When reading a call's result threw: adds the same message with the exception's text.
void ReportScriptException(const luabind::Error& ex, const char* lang, const char* label, Error* e);

// Threads: an engine and its state belong to the thread that runs its owner's operations.
// Failures: every operation reports through its Error (never an exception); a Lua error never
// unwinds out of an operation, the panic's included.
class z7script {
 public:
  class impl;
  class impl53;

  static constexpr int kEngineLua53 = 1;
  // The API level the extension loader passes; level 1 selects the legacy script surface.
  static constexpr int kApiLevelExtensions = 20191;

  // ConfigBinding kinds and the function types their holders carry.
  static constexpr int kBindClientSetUp = 0;      // std::function<void(ClientApi&)>
  static constexpr int kBindClientUserSetUp = 1;  // std::function<void(ClientUserLua&)>
  static constexpr int kBindOptionCheck = 2;      // std::function<bool(SCR_BINDING_LUA_OPTS)>
  using ClientSetUp = std::function<void(ClientApi&)>;
  using ClientUserSetUp = std::function<void(ClientUserLua&)>;
  using OptionCheck = std::function<bool(SCR_BINDING_LUA_OPTS)>;

  // Adds to a new state, after the engine's own libraries, what the layers above the engine give
  // scripts (their modules, the Tavro tables, the Z7 object). Runs inside the protected call that
  // opens the libraries, so it may raise Lua errors; engine is the state's owner and engineName
  // its engine part's name (engine->EngineName() does not know it yet).
  using LibrarySetUp = void (*)(z7script* engine, const char* engineName, lua_State* L);
  // Installs the set-up every later state gets. script/librarysetup.cc installs it during static
  // initialisation, and the script library makes every program that links it keep that file.
  static void SetLibrarySetUp(LibrarySetUp setUp);

  // Kind 1 makes a Lua 5.3 state (base, package, coroutine, string, os, math, table and io
  // libraries; no debug, utf8 or bit32) and prepares the modules and tables scripts use through
  // the installed LibrarySetUp; without one it adds "Lua runtime error:  no library set-up
  // installed (z7script::SetLibrarySetUp)" with a traceback, and the state has the engine's own
  // libraries only. Any
  // other kind adds "Internal error" and leaves the engine without a state: every operation then
  // fails or does nothing. An e already holding an error gets "Error object passed to scripting
  // already set with an error." and the engine is made all the same.
  z7script(int kind, int apiLevel, Error* e);
  virtual ~z7script();
  z7script(const z7script&) = delete;
  z7script& operator=(const z7script&) = delete;

  // Appends the function object the holder carries to the list of the kind; the holder is
  // consumed. A bad kind or a holder of another type adds "Internal error".
  void ConfigBinding(int kind, std::any value, Error* e);

  // Runs a script file (chunk name "@" + path) or a text. False after a failure: the real error
  // (a limit breach) when one was recorded, else "Lua runtime error:  <failure>."; a chunk that
  // ended through os.exit answers false with nothing added. An e already holding an error gets one
  // message and nothing runs.
  bool RunFile(const char* path, Error* e);
  bool RunString(const char* text, Error* e);
  // Calls the global function of that name with no arguments. The result holds a luabind::Ref to
  // its first result (nil when it returned nothing); empty after a failure, which is reported as
  // for RunFile except that the exit marker ("The Lua os.execute() function was called.") reaches
  // e too.
  std::any RunFunction(const char* name, Error* e);
  // Whether the global of that name is a function.
  bool HasFunction(const char* name);
  const char* EngineName() const;
  const char* EngineVersion() const;

  // Records e as the real cause of the current failure, unless the held one is the exit marker and
  // an option check refuses to replace it.
  void SetRealError(Error* e);
  // The count and trace hook's entry (raises a Lua error on a breach).
  void debugCb(lua_State* L, lua_Debug* ar);
  // The os.execute of scripts.
  int os_execute(lua_State* L);

  // --- Accounting
  void StartTiming();
  void AccumulateTime();
  bool TimeExceeded();
  bool MemoryExceeded() const { return memoryLimit_ > 0 && bytesInUse_ >= memoryLimit_; }
  int64_t BytesInUse() const { return bytesInUse_; }
  int64_t Elapsed() const { return elapsed_; }
  bool Cancelled() const { return cancelled_; }
  // Sets the limits (0: none). The engine never sets them itself; tests do.
  void SetLimitsForTest(int64_t memoryBytes, int64_t timeNanoseconds);
  bool HasLimits() const { return memoryLimit_ > 0 || timeLimit_ > 0; }

  int ApiLevel() const { return apiLevel_; }
  // The engine part; null for an unknown kind.
  impl* Impl() { return impl_.get(); }
  // The Lua state, null for an unknown kind.
  lua_State* State();
  const std::vector<ClientSetUp>& ClientSetUps() const { return clientSetUps_; }
  const std::vector<ClientUserSetUp>& ClientUserSetUps() const { return clientUserSetUps_; }
  const std::vector<OptionCheck>& OptionChecks() const { return optionChecks_; }
  // The installed set-up, null when none is.
  static LibrarySetUp InstalledLibrarySetUp() { return librarySetUp_.load(); }

 private:
  friend class impl53;
  // Whether e already holds a warning or worse; adds the message when it does.
  static bool AlreadyFailed(Error* e);

  static std::atomic<LibrarySetUp> librarySetUp_;

  std::unique_ptr<impl> impl_;
  int apiLevel_ = 0;
  // Kept in 64 bits: a 32-bit sum wraps past 2 GiB and would then pass any limit check.
  int64_t bytesInUse_ = 0;
  int64_t memoryLimit_ = 0;
  int64_t elapsed_ = 0;
  int64_t timeLimit_ = 0;
  int64_t sliceStart_ = 0;
  bool cancelled_ = false;
  int kind_ = 0;
  std::vector<ClientSetUp> clientSetUps_;
  std::vector<ClientUserSetUp> clientUserSetUps_;
  std::vector<OptionCheck> optionChecks_;
};

// The engine part's interface: one implementation per engine kind.
class z7script::impl {
 public:
  explicit impl(z7script* owner) : owner_(owner) {}
  virtual ~impl() = default;
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  virtual bool SupportsTraceLevel(int level) = 0;
  // Starts a line trace into "<directory>/.z7-debug-tracing.txt" (level 1 only).
  virtual void StartTrace(int level, const char* scriptName, const char* directory, Error* e) = 0;
  virtual bool RunFile(const char*, Error*) { return false; }
  virtual bool RunString(const char*, Error*) { return false; }
  virtual std::any RunFunction(const char* name, Error* e) = 0;
  virtual bool HasFunction(const char* name) = 0;
  virtual const char* EngineName() const { return "no scripting engine"; }
  virtual const char* EngineVersion() const { return "no scripting engine version"; }
  virtual int OsExecute(z7script* owner, lua_State* L) = 0;
  virtual bool CapabilityQuery() = 0;
  virtual void debugHook(z7script* owner, lua_State* L, lua_Debug* ar) = 0;
  virtual void SetRealError(Error* e) = 0;
  virtual LuaStateHolder& LuaState() = 0;
  virtual void SetUpLibraries() = 0;

  z7script* Owner() const { return owner_; }

 protected:
  z7script* owner_;
};
