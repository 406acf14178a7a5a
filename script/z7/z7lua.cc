// The script-side client object: construction, the connection, and the setters with more to them
// than a stored value.
#include "script/z7/z7lua.h"

#include <cstdio>
#include <cstring>

#include "client/api/clientapi.h"
#include "files/ignore/ignorerules.h"
#include "script/z7/clientuserz7.h"
#include "script/z7/specmanager.h"
#include "support/charset.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/errorid.h"
#include "support/hostinfo.h"
#include "support/tunables.h"

namespace Z7Lua {

void RaiseText(lua_State* L, const StrPtr& text) {
  // The nearest Lua function: a property's accessor is called by the binding's own index
  // function, which has no position.
  lua_Debug ar;
  int level = 1;
  for (; lua_getstack(L, level, &ar); ++level) {
    lua_getinfo(L, "l", &ar);
    if (ar.currentline > 0) break;
  }
  luaL_where(L, level);
  lua_pushlstring(L, text.Text(), text.Length());
  lua_concat(L, 2);
  lua_error(L);
  __builtin_unreachable();
}

Z7Lua::Z7Lua()
    : user_(nullptr),
      client_(std::make_unique<ClientApi>()),
      specs_(std::make_unique<SpecManagerZ7Lua>()),
      enviro_(std::make_unique<EnvSettings>()) {
  user_ = std::make_unique<ClientUserZ7Lua>(specs_.get(), this);
  apiLevel_ = static_cast<int32_t>(StrPtr("100").ToInt64());
  prog_.Set("unnamed z7lua script");
  client_->SetProtocol("specstring", "");

  StrBuf cwd;
  if (HostInfo::GetCwd(&cwd, enviro_.get()) && cwd.Length() > 0) enviro_->LoadConfig(cwd);

  HostInfo::GetTicketFile(&ticketFile_, enviro_.get());
  if (const char* tickets = enviro_->Get("Z7TICKETS")) ticketFile_.Set(tickets);
  HostInfo::GetTrustFile(&trustFile_, enviro_.get());
  if (const char* trust = enviro_->Get("Z7TRUST")) trustFile_.Set(trust);
}

Z7Lua::~Z7Lua() {
  if (Flag(kConnected)) {
    Error ignored;  // closing in a destructor: nobody is left to tell
    client_->Final(&ignored);
  }
  // The client first: it may still refer to the user adapter.
  client_.reset();
  enviro_.reset();
  user_.reset();
  specs_.reset();
}

void Z7Lua::ApplyStartCharset(lua_State* L) {
  const StrBuf charset(client_->GetCharset());
  if (charset.Length() > 0) SetCharset(L, charset.Text());
}

void Z7Lua::Trace(const StrPtr& text) const {
  if (debug_ <= 0) return;
  std::fputs("[Z7] ", stderr);
  std::fwrite(text.Text(), 1, text.Length(), stderr);
  std::fputc('\n', stderr);
}

void Z7Lua::RefuseInCommand(lua_State* L, const char* what) const {
  if (runDepth_ == 0) return;
  StrBuf text;
  text << what << " - not allowed while a command of this object runs.";
  RaiseText(L, text);
}

// --- Connection

int Z7Lua::Connect(lua_State* L) {
  Trace(StrPtr("Connecting to Quorvale"));
  RefuseInCommand(L, "Z7#connect");
  if (Flag(kConnected)) {
    if (exceptionLevel_ >= 2)
      RaiseText(L, StrPtr("Z7#connect - Quorvale client already connected!"));
    lua_pushboolean(L, 1);
    return 1;
  }
  // Once sent, "track" stays among the client's protocol variables: it cannot be taken back.
  if (Flag(kTrack)) client_->SetProtocol("track", "");
  flags_ &= ~kServerFlags;

  Error e;
  client_->Init(&e);
  if (e.GetSeverity() >= E_WARN) {
    user_->Results().AddMessage(e, nullptr);
    if (exceptionLevel_ != 0) {
      StrBuf text;
      e.Fmt(&text);
      StrBuf all;
      all << "Z7#connect - " << text;
      RaiseText(L, all);
    }
    lua_pushboolean(L, 0);
    return 1;
  }
  flags_ |= kConnected;
  lua_pushboolean(L, 1);
  return 1;
}

int Z7Lua::IsConnected(lua_State* L) {
  if (!Flag(kConnected)) {
    lua_pushboolean(L, 0);
    return 1;
  }
  if (client_->ConnectionDropped() == 0) {
    lua_pushboolean(L, 1);
    return 1;
  }
  Disconnect(L);
  lua_pop(L, 1);
  lua_pushboolean(L, 0);
  return 1;
}

int Z7Lua::Disconnect(lua_State* L) {
  Trace(StrPtr("Disconnect"));
  RefuseInCommand(L, "Z7#disconnect");
  if (Flag(kConnected)) {
    Error ignored;  // closing: every command has reported its outcome already
    client_->Final(&ignored);
    flags_ &= ~kServerFlags;
    specs_->Reset();
    lua_pushboolean(L, 1);
    return 1;
  }
  specs_->Reset();
  flags_ &= ~kServerFlags;
  if (exceptionLevel_ >= 2) RaiseText(L, StrPtr("Z7#disconnect - not connected"));
  lua_pushboolean(L, 1);
  return 1;
}

void Z7Lua::ResetResults() { user_->Reset(); }

void Z7Lua::SettleFatal() {
  if (!user_->TakeFatal()) return;
  // The engine dropped the connection when it reported the error; closing it here, after the
  // command returned, is what leaves the client reusable by the next connect.
  Error ignored;  // the fatal error is in the results already
  client_->Final(&ignored);
  flags_ &= ~kConnected;
}

// --- Setters

void Z7Lua::SetCharset(lua_State* L, const char* name) {
  if (debug_ > 0) {
    StrBuf line;
    line << "Setting charset: " << name;
    Trace(line);
  }
  RefuseInCommand(L, "Z7.charset");
  if (std::strcmp(name, "none") == 0) {
    client_->SetTrans(0, -2, -2, -2);
    return;
  }
  const int charset = CharSetApi::Lookup(name);
  if (charset < 0) {
    if (exceptionLevel_ != 0) {
      StrBuf text;
      text << "Unknown or unsupported charset: " << name;
      RaiseText(L, text);
    }
    return;
  }
  const int utf8 = CharSetApi::Lookup("utf8");
  client_->SetTrans(utf8, charset, utf8, utf8);
  client_->SetCharset(name);
}

void Z7Lua::SetDebug(int level) {
  debug_ = level;
  user_->SetDebug(level);
  specs_->SetDebug(level);
  TunableTable::Set(StrPtr(level > 8 ? "rpc=5" : "rpc=0"));
  TunableTable::Set(StrPtr(level > 10 ? "ssl=3" : "ssl=0"));
}

void Z7Lua::SetApiLevel(int level) {
  apiLevel_ = level;
  StrBuf value;
  value << level;
  client_->SetProtocol("api", value.Text());
}

void Z7Lua::SetTrack(lua_State* L, bool on) {
  if (Flag(kConnected)) {
    if (exceptionLevel_ != 0) {
      RaiseText(L, StrPtr("Z7.track - Can't change performance tracking once you've connected."));
    }
    return;
  }
  SetFlag(kTrack, on);
  user_->SetTrack(on);
}

void Z7Lua::SetTicketFile(const char* path) {
  client_->SetTicketFile(path);
  ticketFile_.Set(path);
}

void Z7Lua::SetTrustFile(const char* path) {
  client_->SetTrustFile(path);
  trustFile_.Set(path);
}

bool Z7Lua::IsIgnored(const char* path) {
  if (!client_->GetIgnore()) return false;
  const StrBuf files(client_->GetIgnoreFile());
  // The client's own rules keep what they read for the first setting they were asked with, and a
  // script may change the setting between two questions.
  if (!ignore_ || !(files == ignoreFiles_)) {
    ignore_ = std::make_unique<IgnoreRules>();
    ignoreFiles_.Set(files);
  }
  IgnoreRules* rules = ignore_.get();
  const char* config = enviro_->Get("Z7CONFIG");
  const StrBuf configName(config ? config : "");
  return rules->RejectFile(StrPtr(path), files, config ? &configName : nullptr, nullptr);
}

}  // namespace Z7Lua
