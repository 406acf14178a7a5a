// The Z7 object's form manager in a real script state. The first byte picks the mode:
// - 0: the rest is "name=value" variables separated by NUL bytes, stored one by one into a table
//   with InsertItem; after each, the value must be found where the rules put it (under the name,
//   the name followed by "s", or at the numbered path under the base), and what was under the base
//   before a variable stored whole must still be there;
// - 1: the rest is form text for the built-in kind the second byte picks; a parsed form must format
//   and a failed parse push nothing;
// - 2: the rest is a definition, a NUL and form text, learnt as a kind of its own and parsed and
//   formatted the same way.
// Every operation must leave the stack as it found it, apart from the one table it promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testing/fuzz_check.h"
#include "script/engine/z7script.h"
#include "script/z7/specmanager.h"
#include "support/error.h"

namespace {

using platform::testing::Check;

lua_State* State() {
  static Error e;
  static z7script* engine = new z7script(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  return engine->State();
}

const char* const kKinds[] = {"branch", "change", "client",   "depot",   "group", "job",
                              "label",  "ldap",   "protect",  "remote",  "repo",  "server",
                              "spec",   "stream", "triggers", "typemap", "user"};

bool IsDigitOrComma(char c) { return (c >= '0' && c <= '9') || c == ','; }

// Whether the string at index equals text.
bool Holds(lua_State* L, int index, const std::string& text) {
  if (lua_type(L, index) != LUA_TSTRING) return false;
  size_t n = 0;
  const char* s = lua_tolstring(L, index, &n);
  return std::string(s, n) == text;
}

void PushKey(lua_State* L, const std::string& key) { lua_pushlstring(L, key.data(), key.size()); }

// Follows the numbers of index from the table on top; leaves the value found (or nil) on top in its
// place. Numbers that do not fit an integer give nil.
void FollowPath(lua_State* L, const std::string& index) {
  size_t start = 0;
  while (true) {
    size_t comma = index.find(',', start);
    std::string part =
        index.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    lua_Integer n = 0;
    bool fits = true;
    for (char c : part) {
      if (n > (LUA_MAXINTEGER - 1 - (c - '0')) / 10) fits = false;
      if (!fits) break;
      n = n * 10 + (c - '0');
    }
    if (!fits || !lua_istable(L, -1)) {
      lua_pop(L, 1);
      lua_pushnil(L);
      return;
    }
    lua_rawgeti(L, -1, n + 1);
    lua_remove(L, -2);
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}

void Variables(lua_State* L, SpecManagerZ7Lua* specs, const std::string& input) {
  lua_newtable(L);
  const int table = lua_gettop(L);
  size_t at = 0;
  while (at <= input.size()) {
    size_t end = input.find('\0', at);
    if (end == std::string::npos) end = input.size();
    std::string entry = input.substr(at, end - at);
    at = end + 1;
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);

    size_t split = name.size();
    while (split > 0 && IsDigitOrComma(name[split - 1])) --split;
    if (split == 0) split = name.size();
    const std::string base = name.substr(0, split);
    const std::string index = name.substr(split);

    PushKey(L, base);
    lua_rawget(L, table);
    const int before = lua_gettop(L);
    specs->InsertItem(L, table, StrPtr(name.data(), static_cast<uint32_t>(name.size())),
                      StrPtr(value.data(), static_cast<uint32_t>(value.size())));
    Check(lua_gettop(L) == before, "InsertItem left the stack changed");

    if (index.empty()) {
      PushKey(L, lua_isnil(L, -1) ? name : name + "s");
      lua_rawget(L, table);
      Check(Holds(L, -1, value), "a plain name's value is not where it belongs");
      lua_pop(L, 2);
      continue;
    }
    PushKey(L, base);
    lua_rawget(L, table);
    FollowPath(L, index);
    const bool atPath = Holds(L, -1, value);
    lua_pop(L, 1);
    if (!atPath) {
      PushKey(L, name);
      lua_rawget(L, table);
      Check(Holds(L, -1, value), "a numbered name's value is neither at its path nor whole");
      lua_pop(L, 1);
      // Stored whole: the base keeps what it held.
      PushKey(L, base);
      lua_rawget(L, table);
      Check(lua_rawequal(L, -1, -2), "a value stored whole changed its base");
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

void Form(lua_State* L, SpecManagerZ7Lua* specs, const char* kind, const std::string& form) {
  const int top = lua_gettop(L);
  Error e;
  if (!specs->StringToSpec(L, kind, StrPtr(form.data(), static_cast<uint32_t>(form.size())), &e)) {
    Check(lua_gettop(L) == top, "a failed parse pushed something");
    Check(e.GetSeverity() >= E_WARN, "a failed parse reported nothing");
    return;
  }
  Check(lua_gettop(L) == top + 1 && lua_istable(L, -1), "a parse pushed no table");
  StrBuf text;
  Error formatted;
  specs->SpecToString(L, kind, -1, &text, &formatted);
  Check(formatted.GetSeverity() < E_WARN, "a parsed form did not format");
  Check(lua_gettop(L) == top + 1, "formatting changed the stack");
  lua_settop(L, top);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SpecManagerZ7Lua* specs = new SpecManagerZ7Lua();
  lua_State* L = State();
  if (size < 2 || !L) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Variables(L, specs, rest);
      break;
    case 1:
      Form(L, specs, kKinds[static_cast<uint8_t>(rest[0]) % std::size(kKinds)], rest.substr(1));
      break;
    default: {
      size_t nul = rest.find('\0');
      if (nul == std::string::npos) return 0;
      specs->AddSpecDef("fuzzed", StrPtr(rest.data(), static_cast<uint32_t>(nul)));
      Form(L, specs, "fuzzed", rest.substr(nul + 1));
      break;
    }
  }
  Check(lua_gettop(L) == 0, "the stack is not empty after an input");
  lua_gc(L, LUA_GCSTEP, 0);
  return 0;
}
