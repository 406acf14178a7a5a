// The command half of the script-side client object: run with its per-command variables, what the
// first command learns of the server, and the form conversions.
#include <cstdio>
#include <vector>

#include "client/api/clientapi.h"
#include "script/luabind/core.h"
#include "script/z7/clientuserz7.h"
#include "script/z7/specmanager.h"
#include "script/z7/z7lua.h"
#include "support/error.h"
#include "support/errorid.h"

namespace Z7Lua {

int Z7Lua::Run(lua_State* L, const char* cmd, int firstArg, int argCount) {
  std::vector<const char*> argv;
  StrBuf cmdText;
  cmdText << "\"z7 " << cmd;
  for (int i = 0; i < argCount; ++i) {
    const char* arg = lua_tostring(L, firstArg + i);
    argv.push_back(arg);
    cmdText << " " << arg;
  }
  cmdText << "\"";
  if (debug_ > 0) {
    StrBuf line;
    line << "Executing " << cmdText;
    Trace(line);
  }

  if (runDepth_ != 0) {
    lua_pushboolean(L, 0);
    return 1;
  }
  // Marked as running until this call returns or raises. Lua code can run at any allocation below
  // (a finaliser), also after the engine returned: while the results are read into the table handed
  // back, a nested run would empty them and a disconnect would close the connection under them.
  // Released on every way out, a Lua error included (raised here or by such a finaliser).
  struct RunMark {
    Z7Lua* z;
    ~RunMark() {
      z->user_->SetState(nullptr);
      --z->runDepth_;
    }
  };
  ++runDepth_;
  const RunMark mark{this};
  user_->Reset();
  if (!Flag(kConnected)) {
    if (exceptionLevel_ != 0) RaiseText(L, StrPtr("Z7#run - not connected."));
    lua_pushboolean(L, 0);
    return 1;
  }

  user_->SetCommand(cmd);
  user_->BeginCommand();
  user_->SetState(L);
  client_->SetProg(prog_);
  if (version_.Length() > 0) client_->SetVersion(version_);
  if (Flag(kTagged)) client_->StoreEmpty(StrPtr("tag"));
  if (Flag(kStreams) && apiLevel_ > 69) client_->StoreEmpty(StrPtr("enableStreams"));
  if (Flag(kGraph) && apiLevel_ > 81) client_->StoreEmpty(StrPtr("enableGraph"));
  const struct {
    const char* name;
    int32_t value;
  } limits[] = {
      {"maxResults", maxResults_}, {"maxScanRows", maxScanRows_}, {"maxLockTime", maxLockTime_}};
  for (const auto& limit : limits) {
    if (limit.value != 0) client_->SetInt(StrPtr(limit.name), limit.value);
  }
  client_->SetArguments(static_cast<int>(argv.size()), argv.data());
  client_->Run(cmd, user_.get());
  ReadServerProtocol();
  user_->SetState(nullptr);
  SettleFatal();

  if (user_->HasPendingError()) {
    // Lua code that failed during the command (a finaliser, running out of memory): its own
    // message, as the script would have seen it outside a command.
    const std::string text = user_->PendingError();
    lua_pushlstring(L, text.data(), text.size());
    lua_error(L);
  }

  ResultsZ7Lua& results = user_->Results();
  if (results.ErrorCount() > 0 && exceptionLevel_ != 0) {
    StrBuf text;
    text << "Z7#run - Errors during command execution: " << cmdText;
    RaiseText(L, text);
  }
  if (results.WarningCount() > 0 && exceptionLevel_ >= 2) {
    StrBuf text;
    text << "Z7#run - Warnings during command execution: " << cmdText;
    RaiseText(L, text);
  }
  results.PushOutput(L);
  return 1;
}

void Z7Lua::ReadServerProtocol() {
  if (Flag(kProtocolRead)) return;
  if (const StrPtr* server2 = client_->GetProtocol("server2")) {
    serverLevel_ = static_cast<int32_t>(server2->ToInt64());
  }
  const StrPtr* unicode = client_->GetProtocol("unicode");
  if (unicode && unicode->ToInt64() != 0) flags_ |= kServerUnicode;
  if (client_->GetProtocol("nocase")) flags_ |= kServerNoCase;
  flags_ |= kProtocolRead;
}

// --- Server properties

namespace {

// The server properties learn what they report from the first command of a connection.
void LearnServer(Z7Lua* z7, lua_State* L, const char* property) {
  if (!z7->Flag(Z7Lua::kConnected)) {
    StrBuf text;
    text << "Z7." << property << " - Not connected to a Quorvale Server.";
    RaiseText(L, text);
  }
  if (z7->Flag(Z7Lua::kProtocolRead)) return;
  luabind::StackGuard guard(L);
  z7->Run(L, "info", 0, 0);
}

}  // namespace

int Z7Lua::ServerUnicode(lua_State* L) {
  LearnServer(this, L, "server_unicode");
  lua_pushboolean(L, Flag(kServerUnicode));
  return 1;
}

int Z7Lua::ServerLevel(lua_State* L) {
  LearnServer(this, L, "server_level");
  lua_pushinteger(L, serverLevel_);
  return 1;
}

int Z7Lua::ServerCaseSensitive(lua_State* L) {
  LearnServer(this, L, "server_case_sensitive");
  lua_pushboolean(L, !Flag(kServerNoCase));
  return 1;
}

// --- Forms

namespace {

// "Z7#<member> - No spec definition for <type> objects." by the level; false when not raised.
bool NoDefinition(lua_State* L, int level, const char* member, const StrPtr& type) {
  if (level != 0) {
    StrBuf text;
    text << "Z7#" << member << " - No spec definition for " << type << " objects.";
    RaiseText(L, text);
  }
  lua_pushboolean(L, 0);
  return true;
}

void FailedConversion(lua_State* L, int level, const char* member, const Error& e) {
  if (level != 0) {
    StrBuf formatted;
    e.Fmt(&formatted);
    StrBuf text;
    text << "Z7#" << member << " - " << formatted;
    RaiseText(L, text);
  }
  lua_pushboolean(L, 0);
}

}  // namespace

int Z7Lua::ParseSpec(lua_State* L) {
  size_t n = 0;
  const char* t = lua_tolstring(L, 2, &n);
  const StrBuf type(t, static_cast<uint32_t>(n));
  t = lua_tolstring(L, 3, &n);
  const StrBuf form(t, static_cast<uint32_t>(n));
  if (!specs_->HaveSpecDef(type)) {
    NoDefinition(L, exceptionLevel_, "parse_spec", type);
    return 1;
  }
  Error e;
  if (!specs_->StringToSpec(L, type, form, &e) || e.GetSeverity() >= E_WARN) {
    FailedConversion(L, exceptionLevel_, "parse_spec", e);
  }
  return 1;
}

int Z7Lua::FormatSpec(lua_State* L) {
  size_t n = 0;
  const char* t = lua_tolstring(L, 2, &n);
  const StrBuf type(t, static_cast<uint32_t>(n));
  if (!specs_->HaveSpecDef(type)) {
    NoDefinition(L, exceptionLevel_, "format_spec", type);
    return 1;
  }
  Error e;
  StrBuf out;
  specs_->SpecToString(L, type, 3, &out, &e);
  if (e.GetSeverity() >= E_WARN) {
    FailedConversion(L, exceptionLevel_, "format_spec", e);
    return 1;
  }
  lua_pushlstring(L, out.Text(), out.Length());
  return 1;
}

}  // namespace Z7Lua
