// The script-side client's user: every callback of a command filed into the result store as Lua
// values, input answered from the queue, diffs turned into output lines, and the inline parallel
// transfer.
#include "script/z7/clientuserz7.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "client/api/clientapi.h"
#include "files/diff/difflines.h"
#include "files/filesys.h"
#include "files/spec/specdata.h"
#include "files/spec/specdef.h"
#include "script/z7/specmanager.h"
#include "support/error.h"
#include "support/errorid.h"
#include "support/messages/msgclient.h"
#include "support/strarray.h"
#include "support/strdict.h"

namespace Z7Lua {

namespace {

constexpr ErrorId kNoInput{MakeErrorCode(E_FAILED, 0, 0, 0, 0), "No user-input supplied."};

}  // namespace

ClientUserZ7Lua::ClientUserZ7Lua(SpecManagerZ7Lua* specs, Z7Lua* owner)
    : ClientUser(0), specs_(specs), owner_(owner) {
  transfer_ = std::make_unique<ClientTransferZ7Lua>();
}

ClientUserZ7Lua::~ClientUserZ7Lua() = default;

// --- Protected Lua work

int ClientUserZ7Lua::ThunkEntry(lua_State* L) {
  auto* t = static_cast<Thunk*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  return luabind::Guarded(L, [&] {
    t->call(t->context, L);
    return 0;
  });
}

bool ClientUserZ7Lua::RunProtected(Thunk* t) {
  lua_State* L = L_;
  if (!L) return false;
  if (!lua_checkstack(L, 4)) {
    static const char kNoStack[] = "stack overflow (no room for a command's output)";
    Park(kNoStack, sizeof kNoStack - 1);
    return false;
  }
  const int top = lua_gettop(L);
  lua_pushcfunction(L, ThunkEntry);
  lua_pushlightuserdata(L, t);
  const bool ok = lua_pcall(L, 1, 0, 0) == LUA_OK;
  if (!ok) {
    size_t n = 0;
    const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &n) : nullptr;
    if (text) {
      Park(text, n);
    } else {
      static const char kNotText[] = "(error object is not a string)";
      Park(kNotText, sizeof kNotText - 1);
    }
  }
  lua_settop(L, top);
  return ok;
}

void ClientUserZ7Lua::Park(const char* text, size_t length) {
  if (hasPending_) return;
  hasPending_ = true;
  pendingError_.assign(text, length);
}

void ClientUserZ7Lua::Trace(int threshold, const StrPtr& text) const {
  if (debug_ <= threshold) return;
  std::fputs("[Z7] ", stderr);
  std::fwrite(text.Text(), 1, text.Length(), stderr);
  std::fputc('\n', stderr);
}

// --- Own operations

void ClientUserZ7Lua::Reset() {
  results_.Clear();
  alive_ = 1;
}

void ClientUserZ7Lua::BeginCommand() {
  fatal_ = false;
  hasPending_ = false;
  pendingError_.clear();
}

void ClientUserZ7Lua::SetInput(lua_State* L, int index) {
  Trace(1, StrPtr("SetInput()"));
  index = lua_absindex(L, index);
  if (lua_type(L, index) != LUA_TSTRING) {
    input_.emplace_back(L, index);
    return;
  }
  size_t n = 0;
  const char* text = lua_tolstring(L, index, &n);
  size_t start = 0;
  while (start < n) {
    const void* nl = std::memchr(text + start, '\n', n - start);
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text) : n;
    lua_pushlstring(L, text + start, end - start);
    input_.push_back(luabind::Ref::Pop(L));
    start = end + 1;
  }
}

bool ClientUserZ7Lua::TakeFatal() {
  const bool was = fatal_;
  fatal_ = false;
  return was;
}

// --- Input and messages

void ClientUserZ7Lua::InputData(StrBuf* answer, Error* e) {
  Trace(1, StrPtr("InputData(). Using supplied input"));
  answer->Clear();
  for (;;) {
    if (input_.empty()) {
      e->Set(kNoInput);
      return;
    }
    // Off the queue before anything runs: Lua code running meanwhile may queue more.
    luabind::Ref value = std::move(input_.front());
    input_.pop_front();
    switch (value.Type()) {
      case LUA_TTABLE: {
        if (StrDict* vars = VarList()) {
          if (const StrPtr* specdef = vars->Find(StrPtr("specdef"))) {
            specs_->AddSpecDef(command_, *specdef);
          }
        }
        const bool ran = InLua([&](lua_State* L) {
          value.Push(L);
          specs_->SpecToString(L, command_, lua_gettop(L), answer, e);
        });
        if (!ran && !e->Test()) e->Set(kNoInput);
        return;
      }
      case LUA_TSTRING: {
        // On the running thread when there is one: the main thread may be suspended in a resume.
        lua_State* L = L_ ? L_ : value.State();
        luabind::StackGuard guard(L);
        value.Push(L);
        size_t n = 0;
        const char* text = lua_tolstring(L, -1, &n);
        answer->Set(text, static_cast<uint32_t>(n));
        return;
      }
      default:
        break;
    }
  }
}

void ClientUserZ7Lua::HandleError(Error* e) {
  if (e->CheckIds(MsgClient::FatalDisconnect)) fatal_ = true;
  FileMessage(e);
}

// A server's message is only filed: the id it carries is the server's to choose, and only the
// engine's own report of a fatal error (through HandleError) ends the connection.
void ClientUserZ7Lua::Message(Error* e) { FileMessage(e); }

void ClientUserZ7Lua::FileMessage(Error* e) {
  if (!InLua([&](lua_State* L) { results_.AddMessage(*e, L); })) {
    // Outside a run, or Lua failed: warnings and errors need no Lua, and must not be lost.
    if (e->GetSeverity() > E_INFO) results_.AddMessage(*e, nullptr);
  }
}

// --- Output

void ClientUserZ7Lua::OutputInfo(char, const char* text) {
  InLua([&](lua_State* L) { results_.AddOutput(StrPtr(text ? text : ""), L); });
}

void ClientUserZ7Lua::OutputBinary(const char* data, int length) {
  InLua([&](lua_State* L) {
    results_.AddOutput(StrPtr(data, static_cast<uint32_t>(length > 0 ? length : 0)), L);
  });
}

void ClientUserZ7Lua::OutputText(const char* data, int length) {
  if (length < 0) length = 0;
  if (track_ && length > 4 && std::memcmp(data, "--- ", 4) == 0) {
    // Each line is "--- " and its text; a newline at or before where a line's text should start
    // means a line without any: the whole block is plain output then, and the tracking gathered
    // so far is not trusted.
    int start = 4;
    for (int at = 4; at < length; ++at) {
      if (data[at] != '\n') continue;
      if (at <= start) {
        InLua([&](lua_State* L) {
          results_.AddOutput(StrPtr(data, static_cast<uint32_t>(length)), L);
        });
        results_.ClearTrack();
        return;
      }
      results_.AddTrack(StrPtr(data + start, static_cast<uint32_t>(at - start)));
      start = at + 5;
    }
    return;
  }
  InLua([&](lua_State* L) { results_.AddOutput(StrPtr(data, static_cast<uint32_t>(length)), L); });
}

void ClientUserZ7Lua::OutputStat(StrDict* record) {
  // The variables in one pass: a lookup by name walks the record again for each name asked, and
  // most records are plain variables with no form in them.
  entries_.clear();
  bool form = false;
  StrPtr name, value;
  for (int i = 0; record->EntryAt(i, &name, &value); ++i) {
    if (name == "specdef") form = true;
    entries_.push_back({name, value});
  }
  if (!form) {
    InLua([&](lua_State* L) {
      specs_->EntriesToTable(L, entries_.data(), entries_.size(), &names_);
      results_.AddOutput(L, -1);
    });
    return;
  }

  const StrPtr* found = record->Find(StrPtr("specdef"));
  // Copied: the record's storage may move, and the manager's map may change under the pointer.
  const bool hasSpecdef = found != nullptr;
  const StrBuf specdef(found ? *found : StrPtr());
  const StrPtr* data = record->Find(StrPtr("data"));
  const bool formatted = record->Find(StrPtr("specFormatted")) != nullptr;
  if (hasSpecdef) specs_->AddSpecDef(command_, specdef);

  SpecDataTable table;
  StrDict* fields = record;
  if (hasSpecdef && data) {
    Error e;
    SpecDefinition definition(specdef, StrPtr(), &e);
    StrDict* parsed = table.Dict();
    if (!e.Test()) definition.Parse(*data, &table, &e, 0);
    if (e.Test()) {
      HandleError(&e);
      return;
    }
    // The extra fields travel beside the form text: they join the parsed fields.
    for (int i = 0;; ++i) {
      StrBuf tagName;
      tagName << "extraTag" << i;
      const StrPtr* tag = record->Find(tagName);
      if (!tag) break;
      const StrBuf name(*tag);
      parsed->StoreValue(tagName, name);
      if (const StrPtr* value = record->Find(name)) parsed->StoreValue(name, *value);
    }
    fields = parsed;
  }

  InLua([&](lua_State* L) {
    if (hasSpecdef && (formatted || data)) {
      if (!specs_->StrDictToSpec(L, fields, specdef)) return;
    } else {
      specs_->StrDictToTable(L, fields);
    }
    results_.AddOutput(L, -1);
  });
}

// --- Dialogue

void ClientUserZ7Lua::Prompt(const StrPtr& text, StrBuf* answer, int, Error* e) {
  if (debug_ > 1) {
    StrBuf line;
    line << "Prompt(): " << text;
    Trace(1, line);
  }
  InputData(answer, e);
}

void ClientUserZ7Lua::Prompt(Error* question, StrBuf* answer, int noEcho, Error* e) {
  StrBuf text;
  question->Fmt(&text);
  Prompt(text, answer, noEcho, e);
}

void ClientUserZ7Lua::Diff(FileSys* left, FileSys* right, int, const char* diffFlags, Error* e) {
  // The twin in python/adapter/pythonclientuser.cc hands the same lines to Python instead.
  std::vector<StrBuf> lines;
  DiffToLines(left, right, diffFlags, &lines, e);
  // A failure stays in e: the service that asked for the diff reports it, once.
  InLua([&](lua_State* L) {
    for (const StrBuf& l : lines) results_.AddOutput(l, L);
  });
}

MergeStatus ClientUserZ7Lua::Resolve(ActionResolveDialog*, int, Error*) {
  Trace(1, StrPtr("Resolve(Action)"));
  return kMergeQuit;
}

MergeStatus ClientUserZ7Lua::Resolve(ClientMerge*, Error*) {
  Trace(1, StrPtr("Resolve()"));
  return kMergeQuit;
}

ClientProgress* ClientUserZ7Lua::CreateProgress(int) {
  Trace(1, StrPtr("CreateProgress()"));
  return nullptr;
}

int ClientUserZ7Lua::ProgressIndicator() {
  Trace(1, StrPtr("ProgressIndicator()"));
  return 0;
}

void ClientUserZ7Lua::CommandDone() { input_.clear(); }

// --- Inline parallel transfer

int ClientTransferZ7Lua::Transfer(ClientApi* api, ClientUser* user, const char* command,
                                  StrArray* arguments, StrDict* variables, int, Error* e) {
  ClientApi extra;
  StrPtr name, value;
  for (int i = 0; variables && variables->EntryAt(i, &name, &value); ++i) {
    const StrBuf n(name), v(value);
    extra.SetProtocol(n.Text(), v.Text());
  }
  extra.SetProtocol("api", "99999");
  extra.SetProtocol("enableStreams", "");
  extra.SetProtocol("enableGraph", "");
  extra.SetProtocol("expandAndmaps", "");

  extra.SetPort(api->GetPort());
  extra.SetUser(api->GetUser());
  extra.SetClient(api->GetClient());
  if (api->GetPassword().Length() > 0) extra.SetPassword(api->GetPassword());
  extra.SetProtocolAssignment("tag");
  extra.SetProg(api->GetProg());

  extra.Init(e);
  extra.SetVersion(api->GetVersion());
  extra.SetKeepAlive(dynamic_cast<KeepAlive*>(user));
  if (e->Test()) {
    if (user) user->HandleError(e);
    return 1;
  }

  std::vector<const char*> argv;
  for (int i = 0; arguments && i < arguments->Size(); ++i) argv.push_back(arguments->At(i)->Text());
  extra.SetArguments(static_cast<int>(argv.size()), argv.data());

  // The command on this connection points the user at its own variables and settings, which go
  // with it; the calling command still runs on them afterwards. A fatal error here ends this
  // connection only.
  auto* ours = dynamic_cast<ClientUserZ7Lua*>(user);
  StrDict* vars = user ? user->VarList() : nullptr;
  EnvSettings* settings = user ? user->Enviro() : nullptr;
  const bool fatal = ours && ours->fatal_;
  if (user) extra.Run(command, user);
  if (user) {
    user->SetVarList(vars);
    user->SetEnviro(settings);
  }
  if (ours) ours->fatal_ = fatal;
  extra.Final(e);
  if (e->Test()) {
    if (user) user->HandleError(e);
    return 1;
  }
  return extra.GetErrors() != 0 ? 1 : 0;
}

}  // namespace Z7Lua
