// ErrorSeverity, "ErrorId" and "Error" for scripts.
//
// Every id a script can hold owns its record: ErrorId.new makes an empty one, and Error:GetId hands
// out a copy of the message's code and format text rather than a pointer into the Error, which a
// Clear followed by a Set, or the Error's collection, would leave dangling.
#include "script/bindings/error.h"

#include <string>
#include <string_view>

#include "script/bindings/arity.h"
#include "script/luabind/luabind.h"
#include "support/strbuf.h"

namespace scriptbind {

namespace {

// An ErrorId whose format text lives beside it. Lua sees only the ErrorId part (an aliasing
// shared pointer), so the text goes when the last holder lets go of the id.
struct OwnedErrorId {
  ErrorId id{0, nullptr};
  std::string text;
};

void PushIdCopy(lua_State* L, const ErrorId& from) {
  auto holder = std::make_shared<OwnedErrorId>();
  holder->id.code = from.code;
  if (from.fmt) {
    holder->text = from.fmt;
    holder->id.fmt = holder->text.c_str();
  }
  luabind::PushShared(L, std::shared_ptr<ErrorId>(holder, &holder->id));
}

// The ErrorId argument at index; anything else raises an argument error naming the type wanted.
const ErrorId& CheckId(lua_State* L, int index) {
  if (ErrorId* id = luabind::ToObject<ErrorId>(L, index)) return *id;
  // A bound object is named by its class, as Lua names typed userdata.
  const char* got = luaL_getmetafield(L, index, "__name") == LUA_TSTRING ? lua_tostring(L, -1)
                                                                         : luaL_typename(L, index);
  luaL_argerror(L, index, lua_pushfstring(L, "ErrorId expected, got %s", got));
  __builtin_unreachable();
}

int PushFmt(lua_State* L, const Error& e, int flags) {
  StrBuf text;
  e.Fmt(&text, flags);
  lua_pushlstring(L, text.Text(), text.Length());
  return 1;
}

// Error:Set(severity, text). The severity is confined to the four defined grades so it cannot spill
// into the generic and argument-count bits of the code; the text is copied into the Error (Snap),
// since the Lua string may be collected while the Error lives.
int SetMessage(lua_State* L, Error& e) {
  CheckArity(L, "Set", 2);
  lua_Integer severity = 0;
  if (lua_type(L, 2) == LUA_TNUMBER) {
    const lua_Number n = lua_tonumber(L, 2);
    // Written so a NaN falls to the first branch: converting it to an integer is undefined.
    severity = !(n >= 0) ? lua_Integer{E_EMPTY}
               : n > 4   ? lua_Integer{E_FATAL}
                         : static_cast<lua_Integer>(n);
  }
  std::string_view text = lua_isnil(L, 3) ? std::string_view() : luabind::CoerceText(L, 3);
  // The format is a C string: a text with a NUL ends there, as any format would.
  std::string owned(text.data(), text.size());
  e.Set(ErrorId{static_cast<uint32_t>(severity) << 28, owned.c_str()});
  e.Snap();
  return 0;
}

int IntOf(lua_State* L, bool b) {
  lua_pushinteger(L, b ? 1 : 0);
  return 1;
}

void BuildErrorId(lua_State* L, int table) {
  using Id = luabind::Class<ErrorId>;
  auto getter = [](const char* name, int (*value)(const ErrorId&)) {
    return [name, value](lua_State* S, ErrorId& id) {
      CheckArity(S, name, 0);
      lua_pushinteger(S, value(id));
      return 1;
    };
  };
  Id(L, "ErrorId")
      .Fn("code",
          [](lua_State* S, ErrorId& id) {
            CheckArity(S, "code", 0);
            lua_pushinteger(S, static_cast<lua_Integer>(id.code));
            return 1;
          })
      .Fn("fmt",
          [](lua_State* S, ErrorId& id) {
            CheckArity(S, "fmt", 0);
            lua_pushstring(S, id.fmt ? id.fmt : "");
            return 1;
          })
      .Fn("SubCode", getter("SubCode", [](const ErrorId& id) { return id.SubCode(); }))
      .Fn("SubSystem", getter("SubSystem", [](const ErrorId& id) { return id.SubSystem(); }))
      .Fn("Generic", getter("Generic", [](const ErrorId& id) { return id.Generic(); }))
      .Fn("ArgCount", getter("ArgCount", [](const ErrorId& id) { return id.ArgCount(); }))
      .Fn("Severity", getter("Severity", [](const ErrorId& id) { return id.Severity(); }))
      .Fn("UniqueCode", getter("UniqueCode", [](const ErrorId& id) { return id.UniqueCode(); }))
      .Static("new",
              [](lua_State* S) {
                CheckStaticArity(S, "new", 0);
                luabind::PushOwned(S, std::make_unique<ErrorId>(ErrorId{0, nullptr}));
                return 1;
              })
      .Register(table);
}

void BuildError(lua_State* L, int table) {
  auto flag = [](const char* name, bool (Error::*test)() const) {
    return [name, test](lua_State* S, Error& e) {
      CheckArity(S, name, 0);
      return IntOf(S, (e.*test)());
    };
  };
  auto number = [](const char* name, int (Error::*value)() const) {
    return [name, value](lua_State* S, Error& e) {
      CheckArity(S, name, 0);
      lua_pushinteger(S, (e.*value)());
      return 1;
    };
  };
  auto fmt = [](lua_State* S, Error& e) { return PushFmt(S, e, Error::kFmtNewline); };
  luabind::Class<Error>(L, "Error")
      .Fn("clone",
          [](lua_State* S, Error& e) {
            CheckArity(S, "clone", 0);
            PushErrorCopy(S, e);
            return 1;
          })
      .Fn("Test",
          [](lua_State* S, Error& e) {
            CheckArity(S, "Test", 0);
            lua_pushboolean(S, e.Test());
            return 1;
          })
      .Fn("Fmt",
          [fmt](lua_State* S, Error& e) {
            CheckArity(S, "Fmt", 0);
            return fmt(S, e);
          })
      .Meta("__tostring", fmt)
      .Fn("Clear",
          [](lua_State* S, Error& e) {
            CheckArity(S, "Clear", 0);
            e.Clear();
            return 0;
          })
      .Fn("IsInfo", flag("IsInfo", &Error::IsInfo))
      .Fn("IsWarning", flag("IsWarning", &Error::IsWarning))
      .Fn("IsError", flag("IsError", &Error::IsError))
      .Fn("IsFatal", flag("IsFatal", &Error::IsFatal))
      .Fn("GetSeverity", number("GetSeverity", &Error::GetSeverity))
      .Fn("FmtSeverity",
          [](lua_State* S, Error& e) {
            CheckArity(S, "FmtSeverity", 0);
            lua_pushstring(S, e.SeverityText());
            return 1;
          })
      .Fn("GetGeneric", number("GetGeneric", &Error::GetGeneric))
      .Fn("Set", SetMessage)
      .Fn("GetErrorCount", number("GetErrorCount", &Error::GetErrorCount))
      .Fn("GetId",
          [](lua_State* S, Error& e) {
            CheckArity(S, "GetId", 1);
            const lua_Integer i = luaL_checkinteger(S, 2);
            const ErrorId* id =
                i < 0 || i >= e.GetErrorCount() ? nullptr : e.GetId(static_cast<int>(i));
            if (!id) {
              lua_pushnil(S);
            } else {
              PushIdCopy(S, *id);
            }
            return 1;
          })
      .Fn("CheckId",
          [](lua_State* S, Error& e) {
            CheckArity(S, "CheckId", 1);
            return IntOf(S, e.CheckId(CheckId(S, 2)));
          })
      .Fn("CheckIds",
          [](lua_State* S, Error& e) {
            CheckArity(S, "CheckIds", 1);
            return IntOf(S, e.CheckIds(CheckId(S, 2)));
          })
      .Fn("Snap",
          [](lua_State* S, Error& e) {
            CheckArity(S, "Snap", 0);
            e.Snap();
            return 0;
          })
      .Fn("Dump",
          [](lua_State* S, Error& e) {
            CheckArity(S, "Dump", 1);
            std::string label(luabind::CoerceText(S, 2));
            e.Dump(label.c_str());
            return 0;
          })
      .Static("new",
              [](lua_State* S) {
                CheckStaticArity(S, "new", 0);
                luabind::PushOwned(S, std::make_unique<Error>());
                return 1;
              })
      .Register(table);
}

}  // namespace

void RegisterErrorTypes(lua_State* L, int table) {
  luabind::StackGuard guard(L);
  table = lua_absindex(L, table);
  BuildErrorId(L, table);
  BuildError(L, table);
  luabind::PushEnum(L, {{"E_EMPTY", E_EMPTY},
                        {"E_INFO", E_INFO},
                        {"E_WARN", E_WARN},
                        {"E_FAILED", E_FAILED},
                        {"E_FATAL", E_FATAL}});
  lua_setfield(L, table, "ErrorSeverity");
}

void PushErrorCopy(lua_State* L, const Error& e) {
  auto copy = std::make_unique<Error>();
  copy->CopyFrom(e);
  copy->Snap();
  luabind::PushOwned(L, std::move(copy));
}

std::shared_ptr<Error> PushSharedError(lua_State* L) {
  auto e = std::make_shared<Error>();
  luabind::PushShared(L, e);
  return e;
}

Error* ToError(lua_State* L, int index) { return luabind::ToObject<Error>(L, index); }

}  // namespace scriptbind
