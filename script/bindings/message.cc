// Z7.Message: a read-only view of one Z7Error shared with the script-side result store.
#include "script/bindings/message.h"

#include <string>

#include "script/bindings/arity.h"
#include "script/luabind/luabind.h"
#include "support/strbuf.h"

namespace Z7Lua {

// CopyFrom comes first because Snap works on what this object already holds. After CopyFrom alone
// the message could still lean on format texts that belong to the source; Snap gives it its own,
// so the source may then go away.
Z7Error::Z7Error(const Error& from) {
  CopyFrom(from);
  Snap();
}

}  // namespace Z7Lua

namespace scriptbind {

namespace {

using Z7Lua::Z7Error;

// Every message, newest first, with no newline after the last.
std::string Text(const Z7Error& m) {
  StrBuf text;
  m.Fmt(&text, 0);
  return std::string(text.Text(), text.Length());
}

int PushInt(lua_State* L, lua_Integer v) {
  lua_pushinteger(L, v);
  return 1;
}

}  // namespace

void RegisterMessage(lua_State* L, int table) {
  luabind::StackGuard guard(L);
  // Made absolute before the class is built, since a relative index such as -1 would mean another
  // slot once anything more is pushed.
  table = lua_absindex(L, table);
  luabind::Class<Z7Error>(L, "Message")
      .Fn("msgid",
          [](lua_State* S, Z7Error& m) {
            CheckArity(S, "msgid", 0);
            // The count is tested first, so an empty message answers 0 and GetId is not asked for
            // an entry that is not there. Id 0 is the oldest one, while to_s starts with the
            // newest.
            const ErrorId* first = m.GetErrorCount() > 0 ? m.GetId(0) : nullptr;
            return PushInt(S, first ? first->UniqueCode() : 0);
          })
      .Fn("generic",
          [](lua_State* S, Z7Error& m) {
            CheckArity(S, "generic", 0);
            return PushInt(S, m.GetGeneric());
          })
      .Fn("serverity",
          [](lua_State* S, Z7Error& m) {
            CheckArity(S, "serverity", 0);
            return PushInt(S, m.GetSeverity());
          })
      .Fn("inspect",
          [](lua_State* S, Z7Error& m) {
            CheckArity(S, "inspect", 0);
            // A warning with generic code 12 and the text "disk is full" reads "[Gen:12/Sev:2]:
            // disk is full"; an empty message still gets its prefix, "[Gen:0/Sev:0]: ".
            const std::string text = "[Gen:" + std::to_string(m.GetGeneric()) +
                                     "/Sev:" + std::to_string(m.GetSeverity()) + "]: " + Text(m);
            lua_pushlstring(S, text.data(), text.size());
            return 1;
          })
      .Fn("to_s",
          [](lua_State* S, Z7Error& m) {
            CheckArity(S, "to_s", 0);
            const std::string text = Text(m);
            // Lua makes its own copy of the bytes, so the local string may end with this call.
            // Passing the length keeps any zero byte inside the text.
            lua_pushlstring(S, text.data(), text.size());
            return 1;
          })
      .Register(table);
}

void PushMessage(lua_State* L, std::shared_ptr<Z7Lua::Z7Error> m) {
  luabind::PushShared(L, std::move(m));
}

}  // namespace scriptbind
