// ResultsZ7Lua: what one command of a script-side client produced (output values, warning and
// error texts, messages, performance-tracking lines), and the Lua tables scripts read them as.
#pragma once

#include <lua.hpp>
#include <memory>
#include <string>
#include <vector>

#include "script/bindings/message.h"
#include "script/luabind/core.h"
#include "support/strbuf.h"

class Error;

namespace Z7Lua {

// Output values are held in one Lua table the store references from the registry (luabind::Ref,
// released through the state's main thread, so a value made on a coroutine outlives it). The
// operations that take a lua_State make Lua values and may raise a Lua error (memory): call them
// inside a protected call when C++ frames that are not exception-safe sit between them and Lua.
// Every other operation never touches Lua except Clear, which only releases references. Belongs to
// the thread of its state.
class ResultsZ7Lua {
 public:
  ResultsZ7Lua() = default;
  ResultsZ7Lua(const ResultsZ7Lua&) = delete;
  ResultsZ7Lua& operator=(const ResultsZ7Lua&) = delete;

  // Files one message by severity: empty and informational texts into the output (as Lua strings;
  // nothing when L is null), warnings and worse into their text lists; a Message copy of e always.
  void AddMessage(const Error& e, lua_State* L);
  // Appends text as a Lua string.
  void AddOutput(const StrPtr& text, lua_State* L);
  // Appends the Lua value at index (nil adds a reference that pushes nil).
  void AddOutput(lua_State* L, int index);
  void AddTrack(const StrPtr& line);
  void ClearTrack();
  // Releases every output reference and empties the five lists.
  void Clear();

  int ErrorCount() const { return static_cast<int>(errors_.size()); }
  int WarningCount() const { return static_cast<int>(warnings_.size()); }

  // New Lua tables of the lists, filled from 1 in list order (a nil value adds nothing).
  void PushOutput(lua_State* L) const;
  void PushErrors(lua_State* L) const;
  void PushWarnings(lua_State* L) const;
  void PushMessages(lua_State* L) const;
  void PushTrack(lua_State* L) const;

 private:
  // Made by the first value after a Clear; values at 1 to outputCount_, nil ones included.
  luabind::Ref output_;
  lua_Integer outputCount_ = 0;
  std::vector<std::string> warnings_;
  std::vector<std::string> errors_;
  std::vector<std::shared_ptr<Z7Error>> messages_;
  std::vector<std::string> track_;
};

}  // namespace Z7Lua
