// The result store of the script-side client and its Lua tables.
#include "script/z7/results.h"

#include "support/error.h"
#include "support/errorid.h"

namespace Z7Lua {

namespace {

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
  output_.push_back(luabind::Ref::Pop(L));
}

void ResultsZ7Lua::AddOutput(lua_State* L, int index) { output_.emplace_back(L, index); }

void ResultsZ7Lua::AddTrack(const StrPtr& line) { track_.emplace_back(line.Text(), line.Length()); }

void ResultsZ7Lua::ClearTrack() { track_.clear(); }

void ResultsZ7Lua::Clear() {
  output_.clear();
  warnings_.clear();
  errors_.clear();
  messages_.clear();
  track_.clear();
}

void ResultsZ7Lua::PushOutput(lua_State* L) const {
  lua_createtable(L, static_cast<int>(output_.size()), 0);
  lua_Integer i = 0;
  for (const luabind::Ref& v : output_) {
    if (!v.Valid()) continue;
    v.Push(L);
    lua_rawseti(L, -2, ++i);
  }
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
