// ClientUserLua: the Lua type "ClientUser", a ClientUser whose callbacks are Lua functions a script
// stores in the object, falling back to the console behaviour of ClientUser for every slot left
// unset. It also answers KeepAlive::ShouldContinue with 1.
//
// The calling convention of its callbacks: self first at every API level but 1; an operation that
// receives an Error hands the script a new Error shared with it, whose warnings and worse reach the
// caller's Error afterwards even when the function raised; a raised error becomes one "runtime
// error" message in the caller's Error, or is dropped where the operation has none. Results are
// read only after a successful call that left no warning.
//
// Ownership: an object made by `new` belongs to its Lua value. Callbacks run on the thread of the
// Lua state (the thread running the command); nothing is locked. A Lua error never leaves an
// override: every call is protected.
#pragma once

#include <lua.hpp>

#include "client/api/clientuser.h"
#include "script/engine/z7script.h"
#include "script/luabind/core.h"
#include "script/luabind/textcache.h"
#include "support/keepalive.h"

class ClientUserLua : public ClientUser, public KeepAlive {
 public:
  // The callback slots, in the order the object lays them out.
  enum Slot {
    kInputData,
    kOutputText,
    kOutputBinary,
    kOutputInfo,
    kOutputStat,
    kHandleError,
    kOutputError,
    kMessage,
    kEdit,
    kPrompt,
    kErrorPause,
    kFile,
    kSlotCount
  };

  // lang is the engine's language name (not owned: the engine's static text).
  ClientUserLua(lua_State* L, const char* lang, int apiLevel);
  ~ClientUserLua() override;

  void InputData(StrBuf* out, Error* e) override;
  void HandleError(Error* e) override;
  void Message(Error* e) override;
  void OutputError(const char* text) override;
  void OutputInfo(char level, const char* text) override;
  void OutputBinary(const char* data, int length) override;
  void OutputText(const char* data, int length) override;
  void OutputStat(StrDict* record) override;
  using ClientUser::Prompt;
  void Prompt(Error* question, StrBuf* answer, int noEcho, Error* e) override;
  void ErrorPause(const char* text, Error* e) override;
  void Edit(FileSys* file, Error* e) override;
  FileSys* File(uint32_t type) override;

  int ShouldContinue() override { return 1; }

  // The slot's function (nil when unset) and its replacement; a value other than a function or
  // nil raises a Lua error.
  const luabind::Ref& GetSlot(Slot slot) const { return slots_[slot]; }
  void SetSlot(lua_State* L, Slot slot, int valueIndex);
  luabind::Ref& Data() { return data_; }

  // Makes L (the thread that runs the command, a coroutine perhaps) the one callbacks run on until
  // the answer is given back; answers the previous one.
  lua_State* UseState(lua_State* L) {
    lua_State* previous = L_;
    L_ = L;
    return previous;
  }

  // Remembers the Lua value at index, the one that owns the object, as the self its callbacks
  // pass, without keeping it alive.
  void KeepOwnValue(lua_State* L, int index);

  const char* Lang() const { return lang_; }
  int ApiLevel() const { return apiLevel_; }

 private:
  class Callback;

  // The thread callbacks run on: the state's main thread outside ClientApi:Run.
  lua_State* L_;
  luabind::Ref slots_[kSlotCount];
  luabind::Ref data_;
  // A table whose weak entry 1 is the object's own value (see KeepOwnValue), empty until then.
  luabind::Ref self_;
  // The names of the records OutputStat hands over, which recur from record to record, and the
  // metatable each record's map gets (set at the first record).
  luabind::TextCache names_;
  luabind::Ref mapMeta_;
  const char* lang_;
  int apiLevel_;
};

namespace scriptbind {

// Registers "ClientUser" into the table at index `table`. setUps is the engine's list of
// ClientUserLua set-up functions, read at every `new` (it may grow later and must outlive the
// state); lang and apiLevel go to every object made.
void RegisterClientUser(lua_State* L, int table,
                        const std::vector<z7script::ClientUserSetUp>* setUps, const char* lang,
                        int apiLevel);

}  // namespace scriptbind
