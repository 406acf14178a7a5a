// The result store of the script-side client and its Lua tables.
#include "script/z7/results.h"

#include "support/error.h"
#include "support/errorid.h"

namespace Z7Lua {

namespace {

// Keeps what a command reports until a script asks for it: output values in one Lua table, and
// texts, messages and tracking lines in C++ lists. AddMessage sorts by severity and sends
// informational text down the same append path as plain output. Appends are numbered by
// outputCount_, which has to start over whenever the table does. The Push methods build a new
// table on every call, so a script that changes one leaves the store as it was.
void PushTexts(lua_State* L, const std::vector<std::string>& texts) {
  lua_createtable(L, static_cast<int>(texts.size()), 0);
  lua_Integer i = 0;
  for (const std::string& t : texts) {
    lua_pushlstring(L, t.data(), t.size());
    lua_rawseti(L, -2, ++i);
  }
}

}  // namespace

void ResultsZ7Lua::AddMessage(const Error& e, lua_State* L) {
  StrBuf text;
  e.Fmt(&text);
  const int severity = e.GetSeverity();
  // The Message first: it needs no Lua, so a failing output append below cannot lose it.
  messages_.push_back(std::make_shared<Z7Error>(e));
  if (severity <= E_INFO) {
    if (L) AddOutput(text, L);
  } else if (severity == E_WARN) {
    warnings_.emplace_back(text.Text(), text.Length());
  } else {
    errors_.emplace_back(text.Text(), text.Length());
  }
}

void ResultsZ7Lua::AddOutput(const StrPtr& text, lua_State* L) {
  lua_pushlstring(L, text.Text(), text.Length());
  AddOutput(L, -1);
  lua_pop(L, 1);
}

void ResultsZ7Lua::AddOutput(lua_State* L, int index) {
  // Made absolute first, as the pushes below would shift what a relative index such as -1 refers
  // to.
  index = lua_absindex(L, index);
  if (!output_.Valid()) {
    lua_createtable(L, 64, 0);
    output_ = luabind::Ref::Pop(L);
    outputCount_ = 0;
  }
  output_.Push(L);
  lua_pushvalue(L, index);
  // Counted even for nil, which leaves a hole: a, nil, c fill 1 and 3 and the count is 3.
  lua_rawseti(L, -2, ++outputCount_);
  lua_pop(L, 1);
}

void ResultsZ7Lua::AddTrack(const StrPtr& line) { track_.emplace_back(line.Text(), line.Length()); }

void ResultsZ7Lua::ClearTrack() { track_.clear(); }

void ResultsZ7Lua::Clear() {
  output_.Reset();
  outputCount_ = 0;
  warnings_.clear();
  errors_.clear();
  messages_.clear();
  track_.clear();
}

void ResultsZ7Lua::PushOutput(lua_State* L) const {
  const lua_Integer count = outputCount_;
  lua_createtable(L, static_cast<int>(count), 0);
  if (!output_.Valid()) return;
  const int table = lua_gettop(L);
  output_.Push(L);
  lua_Integer n = 0;
  // Runs to the count, since Lua's length is unreliable with holes; n closes them, so entries 1
  // and 3 come out as 1 and 2.
  for (lua_Integer i = 1; i <= count; ++i) {
    if (lua_rawgeti(L, -1, i) == LUA_TNIL) {
      lua_pop(L, 1);
      continue;
    }
    lua_rawseti(L, table, ++n);
  }
  lua_pop(L, 1);
}

void ResultsZ7Lua::PushErrors(lua_State* L) const { PushTexts(L, errors_); }
void ResultsZ7Lua::PushWarnings(lua_State* L) const { PushTexts(L, warnings_); }
void ResultsZ7Lua::PushTrack(lua_State* L) const { PushTexts(L, track_); }

void ResultsZ7Lua::PushMessages(lua_State* L) const {
  lua_createtable(L, static_cast<int>(messages_.size()), 0);
  lua_Integer i = 0;
  for (const auto& m : messages_) {
    scriptbind::PushMessage(L, m);
    lua_rawseti(L, -2, ++i);
  }
}

}  // namespace Z7Lua
