// FileSysLua and the Lua types FileSys and FileOpenMode.
//
// A callback runs in protected mode and never unwinds into the engine: a failure becomes the
// "<lang> runtime error" message in the caller's Error (Stat and StatModeTime read 0), and what the
// script put into the shared Error it was given reaches the caller even when it then failed.
//
// The object a callback receives as self is a box made for that call only and emptied when the
// call returns: the engine deletes the object once its file operation is done, so a self the
// script kept would otherwise point at freed memory. Kept, it gives the missing-self error.
#include "script/bindings/filesys.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "script/bindings/arity.h"
#include "script/bindings/error.h"
#include "script/engine/z7script.h"
#include "script/luabind/luabind.h"

class FileSysLua : public FileSys {
 public:
  // The callback slots, in the order of the FileSys operations they stand for.
  enum Slot {
    kOpen,
    kWrite,
    kRead,
    kReadLine,
    kClose,
    kStat,
    kStatModeTime,
    kTruncate,   // without an offset
    kTruncate1,  // to an offset
    kUnlink,
    kRename,
    kChmod,
    kChmodTime,
    kSlotCount
  };

  FileSysLua(const char* lang, int apiLevel) : lang_(lang), apiLevel_(apiLevel) {}

  luabind::Ref& SlotRef(Slot s) { return slots_[s]; }
  luabind::Ref& Data() { return data_; }

  void Open(int mode, Error* e) override {
    CallWithError(kOpen, "FileSysLua::Open", e, [mode](lua_State* L) {
      lua_pushinteger(L, mode);
      return 1;
    });
  }
  void Write(const char* data, int length, Error* e) override;
  int Read(char* buffer, int length, Error* e) override;
  void Close(Error* e) override { CallWithError(kClose, "FileSysLua::close", e, NoArgs); }
  int Stat() override { return static_cast<int>(CallStatus(kStat)); }
  int64_t StatModeTime() override { return CallStatus(kStatModeTime); }
  int64_t StatAccessTime() override { return 0; }
  void Truncate(int64_t offset, Error* e) override {
    CallWithError(kTruncate1, "FileSysLua::Truncate1", e, [offset](lua_State* L) {
      lua_pushinteger(L, offset);
      return 1;
    });
  }
  void Truncate(Error* e) override { CallWithError(kTruncate, "FileSysLua::Truncate", e, NoArgs); }
  void Unlink(Error* e) override { CallWithError(kUnlink, "FileSysLua::Unlink", e, NoArgs); }
  // The target goes to the script as a light userdata: it identifies the object and exposes
  // nothing of it, since the engine owns it and may delete it at any time.
  void Rename(FileSys* target, Error* e) override {
    CallWithError(kRename, "FileSysLua::Rename", e, [target](lua_State* L) {
      lua_pushlightuserdata(L, target);
      return 1;
    });
  }
  void Chmod(int kind, Error* e) override {
    CallWithError(kChmod, "FileSysLua::Chmod", e, [kind](lua_State* L) {
      lua_pushinteger(L, kind);
      return 1;
    });
  }
  void ChmodTime(Error* e) override {
    CallWithError(kChmodTime, "FileSysLua::ChmodTime", e, NoArgs);
  }
  int ReadLine(StrBuf* line, Error* e) override;

 private:
  using PushArgs = std::function<int(lua_State*)>;
  static int NoArgs(lua_State*) { return 0; }

  bool IsSet(Slot s) const { return slots_[s].Valid(); }
  // Calls the slot's function with self (unless withSelf is false), the pushed arguments and,
  // when shared is given, a new Error shared with the script, which *shared then holds. The
  // arguments are pushed inside the protection too, so not even a failed allocation escapes:
  // when setting up the call failed, nothing with the failure's text.
  std::optional<luabind::CallResult> Invoke(Slot s, bool withSelf, const PushArgs& push,
                                            std::shared_ptr<Error>* shared, std::string* failure);
  // The calling convention of every operation with an Error: the result, or nothing when the
  // slot is unset, the call failed or the caller's Error holds a warning or worse afterwards.
  std::optional<luabind::CallResult> CallWithError(Slot s, const char* label, Error* e,
                                                   const PushArgs& push);
  // Stat and StatModeTime: self only at every level; a failure or a result that is not an
  // integral number reads 0.
  int64_t CallStatus(Slot s);

  luabind::Ref slots_[kSlotCount];
  luabind::Ref data_;
  const char* lang_;
  int apiLevel_;
};

namespace {

// An integer, or a number whose value is an exact integer; a string that reads as a number is
// not one.
std::optional<int64_t> ReadIntegral(const luabind::Ref& ref) {
  lua_State* L = ref.State();
  if (!L || ref.Type() != LUA_TNUMBER) return std::nullopt;
  luabind::StackGuard guard(L);
  ref.Push();
  int isInt = 0;
  const lua_Integer v = lua_tointegerx(L, -1, &isInt);
  if (!isInt) return std::nullopt;
  return v;
}

std::string Expected(const char* want, const luabind::Ref& got) {
  return std::string(want) + " expected, got " +
         (got.State() ? lua_typename(got.State(), got.Type()) : "nil");
}

struct Attempt {
  const std::function<void(lua_State*)>* body;
};

int RunAttempt(lua_State* L) {
  auto* attempt = static_cast<Attempt*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  (*attempt->body)(L);
  return 0;
}

// Runs body in a protected call on L; false with the error text when it raised.
bool Protected(lua_State* L, const std::function<void(lua_State*)>& body, std::string* error) {
  luabind::StackGuard guard(L);
  if (!lua_checkstack(L, 2)) {
    *error = "stack overflow";
    return false;
  }
  Attempt attempt{&body};
  lua_pushcfunction(L, luabind::Walled<RunAttempt>);
  lua_pushlightuserdata(L, &attempt);
  if (lua_pcall(L, 1, 0, 0) == LUA_OK) return true;
  const char* text = lua_tostring(L, -1);
  *error = text ? text : "error object is not a string";
  return false;
}

}  // namespace

std::optional<luabind::CallResult> FileSysLua::Invoke(Slot s, bool withSelf, const PushArgs& push,
                                                      std::shared_ptr<Error>* shared,
                                                      std::string* failure) {
  const luabind::Ref& fn = slots_[s];
  std::optional<luabind::CallResult> result;
  const std::function<void(lua_State*)> body = [&](lua_State* L) {
    fn.Push(L);
    int n = 0;
    luabind::Ref self;
    if (withSelf) {
      luabind::PushBorrowed<FileSysLua>(L, this);
      self = luabind::Ref(L, -1);
      ++n;
    }
    n += push(L);
    if (shared) {
      *shared = scriptbind::PushSharedError(L);
      ++n;
    }
    result = luabind::Call(L, n);
    if (self.Valid()) {
      self.Push(L);
      if (luabind::detail::Box* box = luabind::detail::ToBox(L, -1)) {
        box->ptr = nullptr;
        box->ownership = luabind::Ownership::kTransferred;
      }
    }
  };
  if (!Protected(fn.State(), body, failure)) return std::nullopt;
  return result;
}

std::optional<luabind::CallResult> FileSysLua::CallWithError(Slot s, const char* label, Error* e,
                                                             const PushArgs& push) {
  if (!IsSet(s)) return std::nullopt;
  Error scratch;  // a caller that passed no Error has nowhere to be told
  if (!e) e = &scratch;
  std::shared_ptr<Error> shared;
  std::string failure;
  std::optional<luabind::CallResult> result = Invoke(s, apiLevel_ != 1, push, &shared, &failure);
  if (shared && shared->Test()) e->MergeFrom(*shared);
  if (!result) {
    ReportScriptException(luabind::Error(failure), lang_, label, e);
    return std::nullopt;
  }
  if (CheckScriptCallResult(*result, lang_, label, e)) return std::nullopt;
  return result;
}

int64_t FileSysLua::CallStatus(Slot s) {
  if (!IsSet(s)) return 0;
  std::string failure;
  std::optional<luabind::CallResult> result = Invoke(s, true, NoArgs, nullptr, &failure);
  if (!result || !result->Ok()) return 0;
  return ReadIntegral(result->At(0)).value_or(0);
}

int FileSysLua::Read(char* buffer, int length, Error* e) {
  Error scratch;  // a caller that passed no Error has nowhere to be told
  if (!e) e = &scratch;
  std::optional<luabind::CallResult> result =
      CallWithError(kRead, "FileSysLua::Read", e, [length](lua_State* L) {
        lua_pushinteger(L, length);
        return 1;
      });
  if (!result) return 0;
  std::optional<std::string> data = result->Read<std::string>(0);
  std::optional<int64_t> count = ReadIntegral(result->At(1));
  if (!data || !count) {
    const std::string why =
        !data ? Expected("string", result->At(0)) : Expected("integer", result->At(1));
    ReportScriptException(luabind::Error(why), lang_, "FileSysLua::Read", e);
    return 0;
  }
  // -1 is the failure of the FileSys convention, which the engine reports itself. Any other
  // count the request cannot hold is a script fault: read as 0 it would be the end of the file,
  // and a send would confirm the part read so far as the whole content.
  if (*count == -1) return -1;
  if (*count < 0 || *count > length) {
    const std::string why = "count " + std::to_string(*count) + " out of range, " +
                            std::to_string(length) + " bytes were asked";
    ReportScriptException(luabind::Error(why), lang_, "FileSysLua::Read", e);
    return 0;
  }
  // A string shorter than its count gives what it holds: the bytes are real, and a script that
  // counts what it asked for still ends with an empty string at the end of the file.
  int64_t n = *count;
  if (n > static_cast<int64_t>(data->size())) n = static_cast<int64_t>(data->size());
  if (n > 0) std::memcpy(buffer, data->data(), static_cast<size_t>(n));
  return static_cast<int>(n);
}

// The script reports a failure through its Error. Its results are not required, but two that
// can only mean a failure are not taken for success: a count other than the length given (a short
// write), and nil or false followed by a message, what Lua's own file:write answers when it fails.
void FileSysLua::Write(const char* data, int length, Error* e) {
  Error scratch;  // a caller that passed no Error has nowhere to be told
  if (!e) e = &scratch;
  std::optional<luabind::CallResult> result =
      CallWithError(kWrite, "FileSysLua::Write", e, [data, length](lua_State* L) {
        lua_pushlstring(L, length > 0 ? data : "", length > 0 ? static_cast<size_t>(length) : 0);
        lua_pushinteger(L, length);
        return 2;
      });
  if (!result || result->Count() == 0) return;
  const luabind::Ref& first = result->At(0);
  std::string why;
  if (first.Type() == LUA_TNUMBER) {
    std::optional<int64_t> count = ReadIntegral(first);
    if (!count || *count != length) {
      why = "wrote " + (count ? std::to_string(*count) : std::string("a fractional count")) +
            " of " + std::to_string(length) + " bytes";
    }
  } else if ((first.Type() == LUA_TNIL ||
              (first.Type() == LUA_TBOOLEAN && !result->Get<bool>(0))) &&
             result->Count() > 1) {
    std::optional<std::string> message = result->Read<std::string>(1);
    if (message) why = "write failed: " + *message;
  }
  if (!why.empty()) ReportScriptException(luabind::Error(why), lang_, "FileSysLua::Write", e);
}

int FileSysLua::ReadLine(StrBuf* line, Error* e) {
  Error scratch;  // a caller that passed no Error has nowhere to be told
  if (!e) e = &scratch;
  std::optional<luabind::CallResult> result =
      CallWithError(kReadLine, "FileSysLua::ReadLine", e, NoArgs);
  if (!result) return 0;
  std::optional<int64_t> status = ReadIntegral(result->At(0));
  std::optional<std::string> text = result->Read<std::string>(1);
  if (!status || *status < INT32_MIN || *status > INT32_MAX || !text) {
    const std::string why = !status || *status < INT32_MIN || *status > INT32_MAX
                                ? Expected("integer", result->At(0))
                                : Expected("string", result->At(1));
    ReportScriptException(luabind::Error(why), lang_, "FileSysLua::ReadLine", e);
    return 0;
  }
  // Any other status would be read as one of these by a caller that tests only some of them.
  if (*status < -1 || *status > 1) {
    ReportScriptException(
        luabind::Error("status " + std::to_string(*status) + " out of range, -1, 0 or 1 expected"),
        lang_, "FileSysLua::ReadLine", e);
    return 0;
  }
  line->Set(text->c_str());
  return static_cast<int>(*status);
}

namespace scriptbind {

namespace {

using Slot = FileSysLua::Slot;

// A callback slot as a property: a function sets it, nil clears it, anything else is refused
// rather than kept to fail at every later call.
void StoreCallback(lua_State* L, luabind::Ref* slot, int value) {
  if (lua_isnil(L, value)) {
    slot->Reset();
    return;
  }
  if (lua_type(L, value) != LUA_TFUNCTION) {
    luaL_error(L, "function or nil expected, got %s", luaL_typename(L, value));
  }
  *slot = luabind::Ref(L, value);
}

void AddSlot(luabind::Class<FileSysLua>& c, const char* name, Slot s) {
  c.Property(
      name,
      [s](lua_State* L, FileSysLua& f) {
        f.SlotRef(s).Push(L);
        return 1;
      },
      [s](lua_State* L, FileSysLua& f, int value) { StoreCallback(L, &f.SlotRef(s), value); });
}

}  // namespace

void RegisterFileTypes(lua_State* L, int table, const char* engineName, int apiLevel) {
  luabind::StackGuard guard(L);
  table = lua_absindex(L, table);
  luabind::PushEnum(L, {{"FOM_READ", FOM_READ},
                        {"FOM_WRITE", FOM_WRITE},
                        {"FOM_RW", FOM_RW},
                        {"FOM_UWRITE", FOM_UWRITE}});
  lua_setfield(L, table, "FileOpenMode");

  // The base is bound without a type table of its own, only so a FileSys value converts to the
  // FileSys the engine takes.
  luabind::Class<FileSys>(L, "FileSys base");
  luabind::Class<FileSysLua> c(L, "FileSys");
  c.Base<FileSys>();
  const std::pair<const char*, Slot> before[] = {{"Open", FileSysLua::kOpen},
                                                 {"Write", FileSysLua::kWrite},
                                                 {"Read", FileSysLua::kRead},
                                                 {"ReadLine", FileSysLua::kReadLine},
                                                 {"Close", FileSysLua::kClose},
                                                 {"Stat", FileSysLua::kStat},
                                                 {"StatModeTime", FileSysLua::kStatModeTime}};
  for (const auto& [name, slot] : before) AddSlot(c, name, slot);
  // One name over both truncation slots: the engine truncates with or without an offset and the
  // script's function serves both (it can tell them apart by its arguments). Reading gives the
  // function.
  c.Property(
      "Truncate",
      [](lua_State* S, FileSysLua& f) {
        f.SlotRef(FileSysLua::kTruncate).Push(S);
        return 1;
      },
      [](lua_State* S, FileSysLua& f, int value) {
        StoreCallback(S, &f.SlotRef(FileSysLua::kTruncate), value);
        f.SlotRef(FileSysLua::kTruncate1) = f.SlotRef(FileSysLua::kTruncate);
      });
  const std::pair<const char*, Slot> after[] = {{"Unlink", FileSysLua::kUnlink},
                                                {"Rename", FileSysLua::kRename},
                                                {"Chmod", FileSysLua::kChmod},
                                                {"ChmodTime", FileSysLua::kChmodTime}};
  for (const auto& [name, slot] : after) AddSlot(c, name, slot);
  c.Fn("Path",
       [](lua_State* S, FileSysLua& f) {
         CheckArity(S, "Path", 0);
         const StrBuf* path = f.Path();
         lua_pushlstring(S, path->Text(), path->Length());
         return 1;
       })
      .Property(
          "data",
          [](lua_State* S, FileSysLua& f) {
            f.Data().Push(S);
            return 1;
          },
          [](lua_State* S, FileSysLua& f, int value) { f.Data() = luabind::Ref(S, value); })
      // The type number is required but not applied: the engine picks how a script-made file
      // behaves only through the script's callbacks.
      .Static("new",
              [engineName, apiLevel](lua_State* S) {
                if (lua_type(S, 1) != LUA_TNUMBER) {
                  luaL_argerror(S, 1,
                                lua_pushfstring(S, "number expected, got %s", luaL_typename(S, 1)));
                }
                auto f = std::make_unique<FileSysLua>(engineName, apiLevel);
                if (lua_gettop(S) == 2) f->Data() = luabind::Ref(S, 2);
                luabind::PushOwned(S, std::move(f));
                return 1;
              })
      .Register(table);
}

std::unique_ptr<FileSys> TakeFileSys(lua_State* L, int index) {
  return luabind::Transfer<FileSysLua>(L, index);
}

}  // namespace scriptbind
