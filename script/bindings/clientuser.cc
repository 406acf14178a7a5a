// ClientUserLua's overrides, its calling convention and the Lua type "ClientUser".
#include "script/bindings/clientuser.h"

#include <cstring>
#include <memory>
#include <string>

#include "files/filesys.h"
#include "script/bindings/error.h"
#include "script/bindings/filesys.h"
#include "script/luabind/call.h"
#include "script/luabind/object.h"
#include "script/luabind/tables.h"
#include "support/error.h"
#include "support/strdict.h"

namespace {

// Registry key of the metatable (weak values) of the table through which an object finds its
// own Lua value, so a callback passes the script the very value it made (and keeps) instead of a
// new box per call.
const char kWeakValues = 0;

// The labels of the runtime-error messages, by slot.
const char* const kLabels[ClientUserLua::kSlotCount] = {
    "ClientUserLua::InputData",   "ClientUserLua::OutputText", "ClientUserLua::OutputBinary",
    "ClientUserLua::OutputInfo",  "ClientUserLua::OutputStat", "ClientUserLua::HandleError",
    "ClientUserLua::OutputError", "ClientUserLua::Message",    "ClientUserLua::Edit",
    "ClientUserLua::Prompt",      "ClientUserLua::ErrorPause", "ClientUserLua::File",
};

// What OutputStat never passes on.
bool Hidden(const StrPtr& name) {
  return name == StrPtr("func") || name == StrPtr("specFormatted") || name == StrPtr("altArg");
}

void PushText(lua_State* L, const StrPtr& s) { lua_pushlstring(L, s.Text(), s.Length()); }

// The bytes up to the first NUL of a block of length bytes.
void PushUpToNul(lua_State* L, const char* data, int length) {
  const size_t n = length > 0 ? strnlen(data, static_cast<size_t>(length)) : 0;
  lua_pushlstring(L, data, n);
}

void ReportFailure(const char* lang, const char* label, const char* text, Error* e) {
  ReportScriptException(luabind::Error(text), lang, label, e);
}

}  // namespace

// One call of a callback. Everything that can raise a Lua error (pushing the arguments, which
// allocates, and the call itself) runs inside one protected call, so no Lua error ever unwinds
// through the engine's frames. Args pushes the operation's own arguments and answers their count.
class ClientUserLua::Callback {
 public:
  using Args = int (*)(lua_State* L, const void* ctx);

  Callback(ClientUserLua* self, Slot slot, Args args, const void* ctx, bool shared)
      : self_(self), slot_(slot), args_(args), ctx_(ctx), wantShared_(shared) {}

  // Calls the slot's function; after success its first result is at the top of the stack (the
  // caller's StackGuard removes it). Merges the shared Error into target and reports a failure
  // into it (into a discarded Error when target is null). True when a result may be read.
  bool Run(Error* target) {
    lua_State* L = self_->L_;
    Error scratch;  // for an operation with no Error: its caller has nowhere to be told
    if (!target) target = &scratch;
    if (!lua_checkstack(L, 4)) {
      ReportFailure(self_->lang_, kLabels[slot_], "stack overflow", target);
      return false;
    }
    lua_pushcfunction(L, luabind::Traceback);
    const int handler = lua_gettop(L);
    lua_pushcfunction(L, luabind::Walled<Trampoline>);
    lua_pushlightuserdata(L, this);
    const int status = lua_pcall(L, 1, 1, handler);
    if (shared_ && shared_->Test()) target->MergeFrom(*shared_);
    if (status != LUA_OK) {
      const char* text = lua_tostring(L, -1);
      ReportFailure(self_->lang_, kLabels[slot_], text ? text : "(no error text)", target);
      return false;
    }
    return !target->Test();
  }

  // After a Run that answered true: the result, which must be a string, replaces out up to its
  // first NUL; any other value is reported into target and out stays as it was.
  void ReadText(StrBuf* out, Error* target) {
    lua_State* L = self_->L_;
    if (lua_type(L, -1) != LUA_TSTRING) {
      const std::string why = std::string("string expected, got ") + luaL_typename(L, -1);
      ReportFailure(self_->lang_, kLabels[slot_], why.c_str(), target);
      return;
    }
    out->Set(lua_tostring(L, -1));
  }

 private:
  static int Trampoline(lua_State* L) {
    auto* call = static_cast<Callback*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    ClientUserLua* self = call->self_;
    self->slots_[call->slot_].Push(L);
    int n = 0;
    if (self->apiLevel_ != 1) {
      PushSelf(L, self);
      ++n;
    }
    if (call->args_) n += call->args_(L, call->ctx_);
    if (call->wantShared_) {
      call->shared_ = scriptbind::PushSharedError(L);
      ++n;
    }
    lua_call(L, n, 1);
    return 1;
  }

  // Two reads by number: a table keyed by the object's address cost a division and a walk
  // through a hash chain for each record of a command.
  static void PushSelf(lua_State* L, ClientUserLua* self) {
    if (self->self_.Valid()) {
      self->self_.Push(L);
      if (lua_rawgeti(L, -1, 1) != LUA_TNIL) {
        lua_remove(L, -2);
        return;
      }
      lua_pop(L, 2);
    }
    luabind::PushBorrowed(L, self);
  }

  ClientUserLua* self_;
  Slot slot_;
  Args args_;
  const void* ctx_;
  bool wantShared_;
  std::shared_ptr<Error> shared_;
};

ClientUserLua::ClientUserLua(lua_State* L, const char* lang, int apiLevel)
    : ClientUser(0), lang_(lang), apiLevel_(apiLevel) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  L_ = lua_tothread(L, -1);
  lua_pop(L, 1);
}

ClientUserLua::~ClientUserLua() = default;

void ClientUserLua::KeepOwnValue(lua_State* L, int index) {
  index = lua_absindex(L, index);
  lua_createtable(L, 1, 0);
  lua_pushvalue(L, index);
  lua_rawseti(L, -2, 1);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kWeakValues);
  lua_setmetatable(L, -2);
  self_ = luabind::Ref::Pop(L);
}

void ClientUserLua::SetSlot(lua_State* L, Slot slot, int valueIndex) {
  // Anything but a function would fail at every call, and silently where the operation reports
  // nothing: refused here instead.
  if (!lua_isnil(L, valueIndex) && lua_type(L, valueIndex) != LUA_TFUNCTION) {
    luaL_error(L, "function or nil expected, got %s", luaL_typename(L, valueIndex));
  }
  slots_[slot] = luabind::Ref(L, valueIndex);
}

void ClientUserLua::InputData(StrBuf* out, Error* e) {
  if (!slots_[kInputData].Valid()) return ClientUser::InputData(out, e);
  luabind::StackGuard guard(L_);
  Callback call(this, kInputData, nullptr, nullptr, true);
  if (call.Run(e)) call.ReadText(out, e);
}

namespace {

int PushErrorCopyArg(lua_State* L, const void* ctx) {
  scriptbind::PushErrorCopy(L, *static_cast<const Error*>(ctx));
  return 1;
}

int PushTextArg(lua_State* L, const void* ctx) {
  lua_pushstring(L, static_cast<const char*>(ctx));
  return 1;
}

struct Block {
  const char* data;
  int length;
};

int PushBlockArgs(lua_State* L, const void* ctx) {
  const auto* b = static_cast<const Block*>(ctx);
  PushUpToNul(L, b->data, b->length);
  lua_pushinteger(L, b->length);
  return 2;
}

struct Info {
  char level;
  const char* text;
};

int PushInfoArgs(lua_State* L, const void* ctx) {
  const auto* i = static_cast<const Info*>(ctx);
  lua_pushlstring(L, &i->level, 1);
  lua_pushstring(L, i->text);
  return 2;
}

struct RecordArg {
  StrDict* record;
  luabind::TextCache* names;
  luabind::Ref* meta;
};

// The record as a map that owns copies of its names and values: the engine reuses the record for
// the next one, and a script may keep the map.
int PushRecordArg(lua_State* L, const void* ctx) {
  const auto* arg = static_cast<const RecordArg*>(ctx);
  const int names = arg->names->Open(L);
  lua_createtable(L, 0, 16);
  const int table = lua_gettop(L);
  StrPtr name, value;
  for (int i = 0; arg->record->EntryAt(i, &name, &value); ++i) {
    if (Hidden(name)) continue;
    arg->names->Push(L, names, i, name.Text(), name.Length());
    if (value.Length() == 0) {
      arg->names->PushEmpty(L, names);
    } else {
      PushText(L, value);
    }
    lua_rawset(L, table);
  }
  if (!arg->meta->Valid()) {
    luabind::PushSortedMapMeta(L);
    *arg->meta = luabind::Ref::Pop(L);
  }
  arg->meta->Push(L);
  lua_setmetatable(L, table);
  lua_remove(L, names);
  return 1;
}

struct Question {
  Error* question;
  const StrBuf* answer;
  int noEcho;
};

int PushPromptArgs(lua_State* L, const void* ctx) {
  const auto* q = static_cast<const Question*>(ctx);
  std::shared_ptr<Error> copy = scriptbind::PushSharedError(L);
  copy->CopyFrom(*q->question);
  copy->Snap();
  PushText(L, *q->answer);
  lua_pushinteger(L, q->noEcho);
  return 3;
}

int PushTypeArg(lua_State* L, const void* ctx) {
  lua_pushinteger(L, *static_cast<const uint32_t*>(ctx));
  return 1;
}

}  // namespace

void ClientUserLua::HandleError(Error* e) {
  if (!slots_[kHandleError].Valid()) return ClientUser::HandleError(e);
  luabind::StackGuard guard(L_);
  Callback(this, kHandleError, PushErrorCopyArg, e, false).Run(nullptr);
}

void ClientUserLua::Message(Error* e) {
  if (!slots_[kMessage].Valid()) return ClientUser::Message(e);
  luabind::StackGuard guard(L_);
  Callback(this, kMessage, PushErrorCopyArg, e, false).Run(nullptr);
}

void ClientUserLua::OutputError(const char* text) {
  if (!slots_[kOutputError].Valid()) return ClientUser::OutputError(text);
  luabind::StackGuard guard(L_);
  Callback(this, kOutputError, PushTextArg, text, false).Run(nullptr);
}

void ClientUserLua::OutputInfo(char level, const char* text) {
  if (!slots_[kOutputInfo].Valid()) return ClientUser::OutputInfo(level, text);
  luabind::StackGuard guard(L_);
  const Info info{level, text};
  Callback(this, kOutputInfo, PushInfoArgs, &info, false).Run(nullptr);
}

void ClientUserLua::OutputBinary(const char* data, int length) {
  if (!slots_[kOutputBinary].Valid()) return ClientUser::OutputBinary(data, length);
  luabind::StackGuard guard(L_);
  const Block block{data, length};
  Callback(this, kOutputBinary, PushBlockArgs, &block, false).Run(nullptr);
}

void ClientUserLua::OutputText(const char* data, int length) {
  if (!slots_[kOutputText].Valid()) return ClientUser::OutputText(data, length);
  luabind::StackGuard guard(L_);
  const Block block{data, length};
  Callback(this, kOutputText, PushBlockArgs, &block, false).Run(nullptr);
}

void ClientUserLua::OutputStat(StrDict* record) {
  if (!slots_[kOutputStat].Valid()) return ClientUser::OutputStat(record);
  luabind::StackGuard guard(L_);
  const RecordArg arg{record, &names_, &mapMeta_};
  Callback(this, kOutputStat, PushRecordArg, &arg, false).Run(nullptr);
}

void ClientUserLua::Prompt(Error* question, StrBuf* answer, int noEcho, Error* e) {
  if (!slots_[kPrompt].Valid()) return ClientUser::Prompt(question, answer, noEcho, e);
  luabind::StackGuard guard(L_);
  const Question q{question, answer, noEcho};
  Callback call(this, kPrompt, PushPromptArgs, &q, true);
  if (call.Run(e)) call.ReadText(answer, e);
}

void ClientUserLua::ErrorPause(const char* text, Error* e) {
  if (!slots_[kErrorPause].Valid()) return ClientUser::ErrorPause(text, e);
  luabind::StackGuard guard(L_);
  Callback(this, kErrorPause, PushTextArg, text, true).Run(e);
}

void ClientUserLua::Edit(FileSys* file, Error* e) {
  if (!slots_[kEdit].Valid() || !file) return ClientUser::Edit(file, e);
  luabind::StackGuard guard(L_);
  Callback(this, kEdit, PushTextArg, file->Path()->Text(), true).Run(e);
}

FileSys* ClientUserLua::File(uint32_t type) {
  if (!slots_[kFile].Valid()) return ClientUser::File(type);
  luabind::StackGuard guard(L_);
  if (!Callback(this, kFile, PushTypeArg, &type, false).Run(nullptr)) return nullptr;
  return scriptbind::TakeFileSys(L_, -1).release();
}

// --- Registration

namespace scriptbind {

namespace {

// The members of the callback slots, by name.
struct SlotMember {
  const char* name;
  ClientUserLua::Slot slot;
};
const SlotMember kSlotMembers[] = {
    {"OutputError", ClientUserLua::kOutputError},
    {"HandleError", ClientUserLua::kHandleError},
    {"Message", ClientUserLua::kMessage},
    {"InputData", ClientUserLua::kInputData},
    {"OutputInfo", ClientUserLua::kOutputInfo},
    {"OutputText", ClientUserLua::kOutputText},
    {"OutputBinary", ClientUserLua::kOutputBinary},
    {"OutputStat", ClientUserLua::kOutputStat},
    {"Prompt", ClientUserLua::kPrompt},
    {"File", ClientUserLua::kFile},
    {"Edit", ClientUserLua::kEdit},
};

int New(lua_State* L, const std::vector<z7script::ClientUserSetUp>* setUps, const char* lang,
        int apiLevel) {
  if (lua_gettop(L) != 0) {
    return luaL_error(L, "no overload of 'new' takes %d arguments", lua_gettop(L));
  }
  auto user = std::make_unique<ClientUserLua>(L, lang, apiLevel);
  ClientUserLua* raw = user.get();
  for (const z7script::ClientUserSetUp& setUp : *setUps) setUp(*raw);
  luabind::PushOwned(L, std::move(user));
  raw->KeepOwnValue(L, -1);
  return 1;
}

}  // namespace

void RegisterClientUser(lua_State* L, int table,
                        const std::vector<z7script::ClientUserSetUp>* setUps, const char* lang,
                        int apiLevel) {
  luabind::StackGuard guard(L);
  table = lua_absindex(L, table);
  lua_newtable(L);
  lua_pushstring(L, "v");
  lua_setfield(L, -2, "__mode");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kWeakValues);

  luabind::Class<ClientUserLua> c(L, "ClientUser");
  c.Static("new",
           [setUps, lang, apiLevel](lua_State* S) { return New(S, setUps, lang, apiLevel); });
  for (const SlotMember& m : kSlotMembers) {
    const ClientUserLua::Slot slot = m.slot;
    c.Property(
        m.name,
        [slot](lua_State* S, ClientUserLua& self) {
          self.GetSlot(slot).Push(S);
          return 1;
        },
        [slot](lua_State* S, ClientUserLua& self, int value) { self.SetSlot(S, slot, value); });
  }
  c.Property(
      "data",
      [](lua_State* S, ClientUserLua& self) {
        self.Data().Push(S);
        return 1;
      },
      [](lua_State* S, ClientUserLua& self, int value) { self.Data() = luabind::Ref(S, value); });
  c.Register(table);
}

}  // namespace scriptbind
