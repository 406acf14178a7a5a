// Z7Lua: the script-side client object, the Lua type Z7.Z7. It owns a connection facade, its own
// settings, a user adapter with the result store, and a form manager; scripts set properties,
// connect, run commands and read their results as Lua tables, and convert forms.
#pragma once

#include <cstdint>
#include <lua.hpp>
#include <memory>
#include <string>
#include <vector>

#include "support/strbuf.h"

class ClientApi;
class EnvSettings;
class Error;
class IgnoreRules;
class SpecManagerZ7Lua;
class z7script;

namespace Z7Lua {

class ClientUserZ7Lua;

// Threads: lives in one Lua state and is used only on the thread that runs it; nothing is locked.
// The debug setter writes process-wide tunables (RPC and TLS tracing) without a lock.
//
// Failures: the members that take a lua_State raise Lua errors whose message is the calling
// script's position followed by the text (never read as a format); which failures raise is decided
// by the exception level (0 never, 1 errors, 2 errors and warnings).
class Z7Lua {
 public:
  static constexpr uint32_t kTagged = 0x01;
  static constexpr uint32_t kConnected = 0x02;
  static constexpr uint32_t kProtocolRead = 0x04;
  static constexpr uint32_t kServerUnicode = 0x08;
  static constexpr uint32_t kServerNoCase = 0x10;
  static constexpr uint32_t kTrack = 0x20;
  static constexpr uint32_t kStreams = 0x40;
  static constexpr uint32_t kGraph = 0x80;
  static constexpr uint32_t kServerFlags =
      kConnected | kProtocolRead | kServerUnicode | kServerNoCase;

  // Construction steps up to the character set: see ApplyStartCharset.
  Z7Lua();
  // Closes a connection still open (its result is dropped).
  ~Z7Lua();
  Z7Lua(const Z7Lua&) = delete;
  Z7Lua& operator=(const Z7Lua&) = delete;

  // The last construction step, which may raise (an unknown character set at level 1 or 2).
  void ApplyStartCharset(lua_State* L);

  // --- Connection
  // Each pushes its result (a boolean) and answers 1.
  int Connect(lua_State* L);
  int IsConnected(lua_State* L);
  int Disconnect(lua_State* L);
  // Empties the result store.
  void ResetResults();

  // --- Commands (z7lua_run.cc)
  // Runs cmd with the texts at stack indexes firstArg.. of L (already checked to be strings);
  // pushes the output table or false and answers 1.
  int Run(lua_State* L, const char* cmd, int firstArg, int argCount);
  // The server properties; push their value, answer 1.
  int ServerUnicode(lua_State* L);
  int ServerLevel(lua_State* L);
  int ServerCaseSensitive(lua_State* L);
  int ParseSpec(lua_State* L);
  int FormatSpec(lua_State* L);

  // --- Properties
  void SetCharset(lua_State* L, const char* name);
  void SetDebug(int level);
  void SetApiLevel(int level);
  void SetTrack(lua_State* L, bool on);
  void SetFlag(uint32_t flag, bool on) { flags_ = on ? (flags_ | flag) : (flags_ & ~flag); }
  bool Flag(uint32_t flag) const { return (flags_ & flag) != 0; }
  void SetTicketFile(const char* path);
  void SetTrustFile(const char* path);
  // Whether the ignore rules reject the path under the client's ignore-file setting as it is now.
  bool IsIgnored(const char* path);

  ClientApi& Client() { return *client_; }
  ClientUserZ7Lua& User() { return *user_; }
  SpecManagerZ7Lua& Specs() { return *specs_; }
  EnvSettings& Settings() { return *enviro_; }

  StrBuf prog_;
  StrBuf version_;
  StrBuf ticketFile_;
  StrBuf trustFile_;
  int32_t debug_ = 0;
  int32_t exceptionLevel_ = 2;
  int32_t apiLevel_ = 0;
  int32_t serverLevel_ = 0;
  int32_t maxResults_ = 0;
  int32_t maxScanRows_ = 0;
  int32_t maxLockTime_ = 0;

 private:
  // "[Z7] <text>" and a newline on standard error at a debug level above 0.
  void Trace(const StrPtr& text) const;
  // Raises when a command of this object is running: closing or opening its connection from Lua
  // code that runs during the command (a finaliser) would pull it from under the engine.
  void RefuseInCommand(lua_State* L, const char* what) const;
  // Reads the server's protocol variables once per connection.
  void ReadServerProtocol();
  // Closes the connection after a fatal client error was reported during the command.
  void SettleFatal();

  std::unique_ptr<ClientUserZ7Lua> user_;
  std::unique_ptr<ClientApi> client_;
  std::unique_ptr<SpecManagerZ7Lua> specs_;
  std::unique_ptr<EnvSettings> enviro_;
  // Rules answer from what they read for the setting they were first asked with; they are made
  // anew when the setting changes.
  std::unique_ptr<IgnoreRules> ignore_;
  StrBuf ignoreFiles_;
  int32_t runDepth_ = 0;
  uint32_t flags_ = kTagged | kStreams | kGraph;
};

// Raises a Lua error: the position of the nearest calling Lua function, then text as it is.
[[noreturn]] void RaiseText(lua_State* L, const StrPtr& text);

}  // namespace Z7Lua

namespace scriptbind {

// Registers the type as the field "Z7" of the table at index `table` (the global Z7 table); new
// objects get the engine's client set-up functions in registration order.
void RegisterZ7(lua_State* L, int table, z7script* engine);

}  // namespace scriptbind
