// FileSys objects made by scripts: construction, the calling convention of every operation at both
// API levels, result rules, failure labels, and who owns the object when.
#include "script/bindings/filesys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "script/bindings/testing/lua_fixture.h"
#include "script/luabind/luabind.h"

namespace {

using script::testing::LuaFixture;

// Takes the FileSys in the global of that name out of Lua.
std::unique_ptr<FileSys> Take(LuaFixture& lua, const char* global) {
  // Taking leaves the global in place with a value that now refers to nothing, so a second Take of
  // the same name gives null, which Ownership relies on. The pop restores the stack to the height
  // it had on entry.
  lua_getglobal(lua.L(), global);
  std::unique_ptr<FileSys> f = scriptbind::TakeFileSys(lua.L(), -1);
  lua_pop(lua.L(), 1);
  return f;
}

// The oldest-first message formats of e.
std::vector<std::string> Formats(const Error& e) {
  // These are the unexpanded formats, so a runtime error shows up as "%lang% runtime error:
  // %error%." whatever its text was. They are copied into strings and stay usable after e is
  // cleared or destroyed.
  std::vector<std::string> out;
  for (int i = 0; i < e.GetErrorCount(); ++i) out.emplace_back(e.GetId(i)->fmt);
  return out;
}

// The one runtime-error message's text, or "" when e holds none.
std::string RuntimeText(const Error& e) {
  // The code decides whether there is a runtime error, but the text returned is that of the whole
  // Error. A caller that wants the one message alone has to know that e holds nothing else, as
  // FailureLabels does by asserting a count of 1 first.
  for (int i = 0; i < e.GetErrorCount(); ++i) {
    if (e.GetId(i)->code == 0x42214401) return e.FmtText().ToString();
  }
  return "";
}

// All rows share one Lua state, so a chunk keeps its work in locals and leaves just its answer in
// the global `out`. A row that changed a global table would alter what the rows after it see.
TEST(LuaFileSysTest, Construction) {
  struct Row {
    const char* name;
    const char* chunk;
    const char* want;
  };
  // Where a chunk uses pcall, `out` holds the success flag and the message joined by '|'. The data
  // argument counts when it is the sole value after the kind: (0, t) stores t, while (0, {}, {})
  // leaves data nil instead of taking the first table. The enumeration row concatenates the four
  // values 0, 1, 2 and 3 into "0123".
  const Row rows[] = {
      {"new with nothing", "local ok, m = pcall(FileSys.new) out = tostring(ok) .. '|' .. m",
       "false|bad argument #1 to '?' (number expected, got no value)"},
      {"new with a string first", "local ok, m = pcall(FileSys.new, '0') out = m",
       "bad argument #1 to '?' (number expected, got string)"},
      {"new with 0", "local f = FileSys.new(0) out = tostring(f.data) .. '|' .. f:Path()", "nil|"},
      {"new with 0 and a table",
       "local t = {} local f = FileSys.new(0, t) out = tostring(f.data == t)", "true"},
      {"new with 0 and two values", "out = tostring(FileSys.new(0, {}, {}).data)", "nil"},
      {"slots start empty",
       "local f = FileSys.new(0) local n = 0 "
       "for _, k in ipairs({'Open', 'Write', 'Read', 'ReadLine', 'Close', 'Stat', "
       "'StatModeTime', 'Truncate', 'Unlink', 'Rename', 'Chmod', 'ChmodTime'}) do "
       "if f[k] ~= nil then n = n + 1 end end out = n",
       "0"},
      {"a slot set, read back and cleared",
       "local f = FileSys.new(0) local fn = function() end f.Close = fn "
       "local a = f.Close == fn f.Close = nil out = tostring(a) .. tostring(f.Close)",
       "truenil"},
      {"Truncate reads back the function it was given",
       "local f = FileSys.new(0) local fn = function() end f.Truncate = fn "
       "out = tostring(f.Truncate == fn)",
       "true"},
      {"a slot refuses what is not a function",
       "local f = FileSys.new(0) local ok, m = pcall(function() f.Open = 5 end) "
       "out = tostring(ok) .. '|' .. tostring(m:find('function or nil expected, got number', 1, "
       "true) ~= nil) .. tostring(f.Open)",
       "false|truenil"},
      {"data can be replaced", "local f = FileSys.new(0) f.data = 'x' out = f.data", "x"},
      {"FileOpenMode",
       "out = FileOpenMode.FOM_READ .. FileOpenMode.FOM_WRITE .. "
       "FileOpenMode.FOM_RW .. FileOpenMode.FOM_UWRITE",
       "0123"},
      {"FileOpenMode is read-only",
       "local ok, m = pcall(function() FileOpenMode.FOM_RW = 7 end) "
       "out = tostring(ok) .. '|' .. m .. '|' .. FileOpenMode.FOM_RW",
       "false|sol: cannot modify the elements of an enumeration table|2"},
  };
  LuaFixture lua;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(lua.Out(row.chunk), row.want);
  }
}

// Every slot records what it was called with; each operation is then driven from the host.
const char kRecorder[] =
    "log = {} "
    "local function describe(v) "
    "  if type(v) == 'string' then return string.format('%q', v):gsub('\\\\0', '0') end "
    "  if type(v) == 'userdata' then "
    "    if pcall(function() return v:GetSeverity() end) then return 'Error' end "
    "    return (tostring(v):match('^[^:]+')) end "
    "  return tostring(v) end "
    "local function recorder(name) return function(...) "
    "  local parts = {} for i = 1, select('#', ...) do parts[i] = describe((select(i, ...))) end "
    "  log[#log + 1] = name .. ':' .. table.concat(parts, ',') end end "
    "f = FileSys.new(0) "
    "for _, k in ipairs({'Open', 'Write', 'Read', 'ReadLine', 'Close', 'Stat', 'StatModeTime', "
    "'Truncate', 'Unlink', 'Rename', 'Chmod', 'ChmodTime'}) do f[k] = recorder(k) end";

// The host calls the operations in a fixed order and the recorder slots append one line per call,
// so the log shows which slot an operation reaches, with which arguments, and whether it reaches
// one at all.
TEST(LuaFileSysTest, CallingConventionAtBothLevels) {
  struct Level {
    int level;
    const char* self;  // what precedes the arguments
  };
  for (const Level& lv : {Level{z7script::kApiLevelExtensions, "FileSys,"}, Level{1, ""}}) {
    SCOPED_TRACE(lv.level);
    LuaFixture lua(lv.level);
    ASSERT_EQ(lua.Run(kRecorder), "");
    // f is declared after lua and is therefore destroyed before it. The object calls into its Lua
    // state, so the reverse order would leave it using a closed state; the other tests declare the
    // two in the same order.
    std::unique_ptr<FileSys> f = Take(lua, "f");
    ASSERT_NE(f, nullptr);
    Error e;
    char buf[8];
    StrBuf line;
    // FOM_WRITE arrives in Lua as the plain number 1. The recorders return nothing, which Open,
    // Write and the other reporting operations accept as success, Read and ReadLine excepted.
    f->Open(FOM_WRITE, &e);
    f->Write("a\0b", 3, &e);
    EXPECT_EQ(f->Read(buf, 8, &e), 0);  // nothing returned: a conversion failure
    // The same Error serves the whole sequence and is tested once at the end, so the conversion
    // failures expected from Read and ReadLine have to be cleared here and below, or that last
    // check would fail.
    e.Clear();
    EXPECT_EQ(f->ReadLine(&line, &e), 0);
    e.Clear();
    f->Close(&e);
    // With no result from the callback the three Stat calls read 0 and report nothing.
    // StatAccessTime has no slot of its own and leaves no line in the log.
    EXPECT_EQ(f->Stat(), 0);
    EXPECT_EQ(f->StatModeTime(), 0);
    EXPECT_EQ(f->StatAccessTime(), 0);
    f->Truncate(7, &e);
    // Both overloads go to the one Truncate slot, and a script tells them apart by their
    // arguments: 7 and the Error for the first, the Error alone for this one. UnlinkOnce likewise
    // ends in the Unlink slot.
    f->Truncate(&e);
    f->Unlink(&e);
    f->UnlinkOnce(&e);
    f->Rename(f.get(), &e);
    f->Chmod(PERM_RW, &e);
    f->ChmodTime(&e);
    EXPECT_FALSE(e.Test()) << e.FmtText().ToString();

    const std::string s = lv.self;
    // The entries follow the order of the calls above. Stat and StatModeTime have "FileSys"
    // written out because they receive the object at level 1 too. Rename's target is the very same
    // object, yet it is logged as "userdata": it reaches Lua as a userdata without the FileSys
    // type name. The NUL in Write's data is logged as 0 by the recorder, hence "a0b" with a count
    // of 3.
    const std::vector<std::string> want = {
        "Open:" + s + "1,Error",   "Write:" + s + "\"a0b\",3,Error",
        "Read:" + s + "8,Error",   "ReadLine:" + s + "Error",
        "Close:" + s + "Error",    "Stat:FileSys",
        "StatModeTime:FileSys",    "Truncate:" + s + "7,Error",
        "Truncate:" + s + "Error", "Unlink:" + s + "Error",
        "Unlink:" + s + "Error",   "Rename:" + s + "userdata,Error",
        "Chmod:" + s + "1,Error",  "ChmodTime:" + s + "Error",
    };
    // Both sides are joined into one string, so a missing, extra or misplaced call fails the
    // comparison and the message shows the two logs in full.
    EXPECT_EQ(lua.Out("out = table.concat(log, '\\n')"), [&] {
      std::string joined;
      for (const std::string& w : want) joined += (joined.empty() ? "" : "\n") + w;
      return joined;
    }());
  }
}

TEST(LuaFileSysTest, ReadResults) {
  struct Row {
    const char* name;
    const char* body;  // of the Read function
    int want;
    std::string bytes;
    const char* error;  // the runtime error's text after the label, "" for none
  };
  // Ten bytes are asked for. A count from 0 to 10 is accepted and then limited by the string's
  // length: 'abc' with 5 gives 3, 'abcdef' with 2 gives "ab". The count -1 is passed on as the
  // callback's own failure with no runtime error added. Other counts out of range give 0 and an
  // error, so 20 is refused outright and not cut down to 10.
  const Row rows[] = {
      {"fewer bytes than counted", "return 'abc', 5", 3, "abc", ""},
      {"a count above the length asked", "return 'abc', 20", 0, "",
       "count 20 out of range, 10 bytes were asked"},
      {"the failure count", "return '', -1", -1, "", ""},
      {"a negative count", "return 'abc', -2", 0, "", "count -2 out of range, 10 bytes were asked"},
      {"a count far out of range", "return 'abc', math.mininteger", 0, "",
       "count -9223372036854775808 out of range, 10 bytes were asked"},
      {"fewer counted than held", "return 'abcdef', 2", 2, "ab", ""},
      {"an integral float count", "return 'abcdef', 4.0", 4, "abcd", ""},
      {"NUL bytes pass", "return 'a\\0b', 3", 3, std::string("a\0b", 3), ""},
      {"results swapped", "return 3, 'abc'", 0, "", "string expected, got number"},
      {"a fractional count", "return 'abc', 1.5", 0, "", "integer expected, got number"},
      {"a count as a string", "return 'abc', '2'", 0, "", "integer expected, got string"},
      {"no results", "", 0, "", "string expected, got nil"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LuaFixture lua;
    ASSERT_EQ(lua.Run(std::string("f = FileSys.new(0) f.Read = function(self, n, err) ") +
                      row.body + " end"),
              "");
    std::unique_ptr<FileSys> f = Take(lua, "f");
    Error e;
    // The buffer has exactly the size asked for and starts zeroed, so comparing its contents is
    // well defined for every row.
    char buf[10] = {};
    EXPECT_EQ(f->Read(buf, 10, &e), row.want);
    // For the row that returns -1 the length is raised to 0; cast to size_t unchanged, -1 would
    // become a huge length.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(row.want, 0))), row.bytes);
    if (*row.error) {
      // The whole text is compared, final period included, so these failures carry no traceback,
      // unlike an error raised by the script.
      EXPECT_EQ(e.FmtText().ToString(),
                std::string("Lua runtime error:  FileSysLua::Read: ") + row.error + ".");
    } else {
      EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
    }
  }
}

// Write's results are optional; those that can only mean a failure are reported.
TEST(LuaFileSysTest, WriteResults) {
  struct Row {
    const char* name;
    const char* body;   // of the Write function, which gets (self, data, n, err)
    const char* error;  // the runtime error's text after the label, "" for none
  };
  // Four bytes are written, so n - 1 reads as "wrote 3 of 4 bytes" and 4.0 counts as the full 4. A
  // lone nil is the same as returning nothing; it takes a second value, the message, to turn nil
  // or false into a failure, following Lua's usual nil-and-message convention.
  const Row rows[] = {
      {"no results", "", ""},
      {"the whole count", "return n", ""},
      {"an integral float count", "return 4.0", ""},
      {"true", "return true", ""},
      {"nil alone", "return nil", ""},
      {"a short count", "return n - 1", "wrote 3 of 4 bytes"},
      {"a count above", "return 9", "wrote 9 of 4 bytes"},
      {"a fractional count", "return 1.5", "wrote a fractional count of 4 bytes"},
      {"nil and a message", "return nil, 'No space left on device'",
       "write failed: No space left on device"},
      {"false and a message", "return false, 'quota'", "write failed: quota"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LuaFixture lua;
    ASSERT_EQ(lua.Run(std::string("f = FileSys.new(0) f.Write = function(self, data, n, err) ") +
                      row.body + " end"),
              "");
    std::unique_ptr<FileSys> f = Take(lua, "f");
    Error e;
    f->Write("abcd", 4, &e);
    if (*row.error) {
      // Searching backwards from position 0 can match at the very start alone, which makes this a
      // starts-with test: the text may continue after the expected part.
      EXPECT_EQ(e.FmtText().ToString().rfind(
                    std::string("Lua runtime error:  FileSysLua::Write: ") + row.error, 0),
                0u)
          << e.FmtText().ToString();
    } else {
      EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
    }
  }
}

TEST(LuaFileSysTest, ReadLineResults) {
  struct Row {
    const char* name;
    const char* body;
    int want;
    const char* line;
    const char* error;
  };
  // ReadLine returns the status first and the line second, the reverse of Read's order. The
  // accepted statuses are 1 for a whole line, 0 for nothing read and -1 for a last line. In Lua
  // 2^40 is a float with an integral value, but it does not fit an int and so fails the conversion
  // instead of being cut to its low bits.
  const Row rows[] = {
      {"a last line", "return -1, 'last'", -1, "last", ""},
      {"a whole line, cut at NUL", "return 1, 'li\\0ne'", 1, "li", ""},
      {"nothing read", "return 0, ''", 0, "", ""},
      {"status not a number", "return 'x', 'y'", 0, "before", "integer expected, got string"},
      {"line not a string", "return 1, 5", 0, "before", "string expected, got number"},
      {"status beyond an int", "return 2^40, 'x'", 0, "before", "integer expected, got number"},
      {"status no line has", "return 2, 'x'", 0, "before",
       "status 2 out of range, -1, 0 or 1 expected"},
      {"a negative status no line has", "return -7, 'x'", 0, "before",
       "status -7 out of range, -1, 0 or 1 expected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LuaFixture lua;
    ASSERT_EQ(lua.Run(std::string("f = FileSys.new(0) f.ReadLine = function(self, err) ") +
                      row.body + " end"),
              "");
    std::unique_ptr<FileSys> f = Take(lua, "f");
    Error e;
    // The initial text tells an untouched line from an emptied one: a refused result has to leave
    // "before" in place, while the valid answer 0 with '' replaces it by an empty string.
    StrBuf line("before");
    EXPECT_EQ(f->ReadLine(&line, &e), row.want);
    EXPECT_EQ(line.ToString(), row.line);
    if (*row.error) {
      EXPECT_EQ(e.FmtText().ToString(),
                std::string("Lua runtime error:  FileSysLua::ReadLine: ") + row.error + ".");
    } else {
      EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
    }
  }
}

// Stat and StatModeTime report nothing: whatever goes wrong reads 0 and the command goes on.
TEST(LuaFileSysTest, StatResults) {
  struct Row {
    const char* name;
    const char* body;
    int64_t want;
  };
  // Numeric strings are not converted, so '5' reads 0, while a float with an integral value such
  // as 3.0 is accepted. The last row tells the two operations apart by the width of their results.
  const Row rows[] = {
      {"flags", "return 5", 5},
      {"an integral float", "return 3.0", 3},
      {"a fractional number", "return 1.5", 0},
      {"a numeric string", "return '5'", 0},
      {"nothing", "", 0},
      {"a raise", "error('boom')", 0},
      {"a large time", "return 2^40", int64_t{1} << 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LuaFixture lua;
    ASSERT_EQ(lua.Run(std::string("calls = 0 f = FileSys.new(0) "
                                  "f.Stat = function(self) calls = calls + 1 ") +
                      row.body +
                      " end f.StatModeTime = f.Stat f.Close = function() calls = "
                      "calls + 10 end"),
              "");
    std::unique_ptr<FileSys> f = Take(lua, "f");
    // Narrowed to int, 2^40 leaves 0 because its low 32 bits are zero, so Stat is expected to give
    // 0 there while StatModeTime returns the full 1099511627776.
    EXPECT_EQ(f->Stat(), static_cast<int>(row.want));
    EXPECT_EQ(f->StatModeTime(), row.want);
    Error e;
    f->Close(&e);
    EXPECT_FALSE(e.Test());
    // Stat and StatModeTime share a function that adds 1 per call, and Close adds 10, so 12 means
    // that both callbacks ran exactly once and that Close was still called, even in the row where
    // the callback raises.
    EXPECT_EQ(lua.Global("calls"), "12");
  }
  // With no callback set at all, both operations also read 0.
  LuaFixture lua;
  ASSERT_EQ(lua.Run("f = FileSys.new(0)"), "");
  std::unique_ptr<FileSys> unset = Take(lua, "f");
  EXPECT_EQ(unset->Stat(), 0);
  EXPECT_EQ(unset->StatModeTime(), 0);
}

TEST(LuaFileSysTest, FailureLabels) {
  struct Row {
    const char* label;
    std::function<void(FileSys&, Error*)> op;
  };
  // The Read and ReadLine rows capture these by reference, so they are declared ahead of the table
  // and outlive its lambdas.
  char buf[4];
  StrBuf line;
  // The labels are not always the slot's name: Close reports as "close" in lower case, and
  // Truncate with a size reports as "Truncate1" although both overloads call the same Lua
  // function.
  const Row rows[] = {
      {"FileSysLua::Open", [](FileSys& f, Error* e) { f.Open(FOM_READ, e); }},
      {"FileSysLua::Write", [](FileSys& f, Error* e) { f.Write("x", 1, e); }},
      {"FileSysLua::Read", [&](FileSys& f, Error* e) { EXPECT_EQ(f.Read(buf, 4, e), 0); }},
      {"FileSysLua::ReadLine", [&](FileSys& f, Error* e) { EXPECT_EQ(f.ReadLine(&line, e), 0); }},
      {"FileSysLua::close", [](FileSys& f, Error* e) { f.Close(e); }},
      {"FileSysLua::Truncate1", [](FileSys& f, Error* e) { f.Truncate(3, e); }},
      {"FileSysLua::Truncate", [](FileSys& f, Error* e) { f.Truncate(e); }},
      {"FileSysLua::Unlink", [](FileSys& f, Error* e) { f.Unlink(e); }},
      {"FileSysLua::Rename", [](FileSys& f, Error* e) { f.Rename(&f, e); }},
      {"FileSysLua::Chmod", [](FileSys& f, Error* e) { f.Chmod(PERM_RO, e); }},
      {"FileSysLua::ChmodTime", [](FileSys& f, Error* e) { f.ChmodTime(e); }},
  };
  LuaFixture lua;
  // Level 0 keeps Lua from putting a source position in front of the message, so "boom" directly
  // follows the label. Stat and StatModeTime are left out because they report no failures.
  ASSERT_EQ(lua.Run("f = FileSys.new(0) local function boom() error('boom', 0) end "
                    "for _, k in ipairs({'Open', 'Write', 'Read', 'ReadLine', 'Close', "
                    "'Truncate', 'Unlink', 'Rename', 'Chmod', 'ChmodTime'}) do f[k] = boom end"),
            "");
  std::unique_ptr<FileSys> f = Take(lua, "f");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Error e;
    row.op(*f, &e);
    // Exactly one message has to be present before RuntimeText is used, since that helper formats
    // the whole Error. The comparison below is by prefix because a traceback follows the message
    // of a raised error.
    ASSERT_EQ(e.GetErrorCount(), 1);
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    EXPECT_EQ(RuntimeText(e).rfind(std::string("Lua runtime error:  ") + row.label + ": boom", 0),
              0u)
        << e.FmtText().ToString();
  }
}

// What the script puts into its shared Error reaches the caller, before the failure's message.
TEST(LuaFileSysTest, SharedErrorMerging) {
  struct Row {
    const char* name;
    const char* body;  // of the Open function (self, mode, err)
    std::vector<std::string> formats;
  };
  // Messages set at severity 2 or 3 reach the caller in the order they were set, and one set at
  // severity 1 is dropped. In the first row the warning survives the raise and comes before the
  // runtime error, whose format appears unexpanded.
  const Row rows[] = {
      {"a warning then a raise",
       "err:Set(2, 'careful') error('boom', 0)",
       {"careful", "%lang% runtime error:  %error%."}},
      {"a warning alone", "err:Set(2, 'careful')", {"careful"}},
      {"info only changes nothing", "err:Set(1, 'fyi')", {}},
      {"two messages keep their order", "err:Set(3, 'one') err:Set(2, 'two')", {"one", "two"}},
      {"an Error kept past the call", "kept = err err:Set(2, 'w')", {"w"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LuaFixture lua;
    ASSERT_EQ(lua.Run(std::string("f = FileSys.new(0) f.Open = function(self, mode, err) ") +
                      row.body + " end"),
              "");
    std::unique_ptr<FileSys> f = Take(lua, "f");
    Error e;
    f->Open(FOM_READ, &e);
    EXPECT_EQ(Formats(e), row.formats);
  }
  // The kept Error is the script's to use after the call, and the caller's copy of its messages
  // does not depend on it.
  LuaFixture lua;
  // Joining the message at run time makes it a string that the chunk does not hold as a constant.
  // Once the script's Error is collected nothing in Lua needs to keep it alive, so the caller's
  // Error must have its own copy.
  ASSERT_EQ(lua.Run("f = FileSys.new(0) f.Open = function(self, mode, err) "
                    "kept = err err:Set(2, table.concat({'made', 'late'}, ' ')) end"),
            "");
  std::unique_ptr<FileSys> f = Take(lua, "f");
  Error e;
  f->Open(FOM_READ, &e);
  // Fmt lists the newest message first, hence "later" before "made late". Dropping `kept` and
  // collecting then removes the script's Error before the caller's copy is examined.
  EXPECT_EQ(lua.Out("kept:Set(3, 'later') out = kept:Fmt() kept = nil collectgarbage('collect') "
                    "collectgarbage('collect')"),
            "later\nmade late\n");
  EXPECT_EQ(Formats(e), std::vector<std::string>{"made late"});
}

// The weak table watches the object's data without keeping it alive, so whether weak[1] survives a
// collection shows whether the object still holds its reference.
TEST(LuaFileSysTest, Ownership) {
  LuaFixture lua;
  lua_State* L = lua.L();
  ASSERT_EQ(lua.Run("f = FileSys.new(0, {tag = 'mine'}) "
                    "f.Open = function(self, mode, err) kept = self path = self:Path() end "
                    "weak = setmetatable({}, {__mode = 'v'}) weak[1] = f.data"),
            "");
  // The value converts to the engine's FileSys while Lua owns it.
  lua_getglobal(L, "f");
  // Converting merely looks at the object and leaves Lua as its owner, so the Take that follows
  // still succeeds.
  EXPECT_NE(luabind::ToObject<FileSys>(L, -1), nullptr);
  lua_pop(L, 1);

  std::unique_ptr<FileSys> f = Take(lua, "f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Take(lua, "f"), nullptr) << "a second transfer";

  // After the transfer the Lua value refers to nothing.
  for (const char* use : {"return f:Path()", "return f.Open", "f.Open = nil", "return f.data"}) {
    SCOPED_TRACE(use);
    EXPECT_EQ(lua.Out(std::string("local ok, m = pcall(function() ") + use +
                      " end) out = tostring(ok) .. '|' .. tostring(m:find('missing self', 1, "
                      "true) ~= nil)"),
              "false|true");
  }

  // The engine sets the path; self reaches it during the call, and only then.
  f->SetPath(StrPtr("/work/a.txt"));
  Error e;
  // The global `f` is already empty, so the self passed here is another Lua value for the same
  // object. The callback stores it in `kept`, which lets the checks below show that it stops
  // working once the call returns.
  f->Open(FOM_READ, &e);
  EXPECT_EQ(lua.Global("path"), "/work/a.txt");
  EXPECT_EQ(
      lua.Out("local ok, m = pcall(function() return kept:Path() end) "
              "out = tostring(ok) .. '|' .. tostring(m:find('missing self', 1, true) ~= nil)"),
      "false|true");
  lua_getglobal(L, "kept");
  // The engine's unique_ptr already owns the object; handing out a second one through self would
  // have it deleted twice.
  EXPECT_EQ(scriptbind::TakeFileSys(L, -1), nullptr) << "self is not the script's to hand over";
  lua_pop(L, 1);

  // Deleting the object lets go of what it referenced.
  EXPECT_EQ(lua.Out("collectgarbage('collect') out = weak[1].tag"), "mine");
  // The collection just before shows that data survives the transfer, held by the object alone.
  // After the reset, the next collection can clear the weak entry.
  f.reset();
  EXPECT_EQ(lua.Out("collectgarbage('collect') out = tostring(weak[1])"), "nil");

  // Neither other values nor a value Lua still owns after a failed take are lost.
  ASSERT_EQ(lua.Run("e = Error.new() g = FileSys.new(1)"), "");
  EXPECT_EQ(Take(lua, "e"), nullptr);
  EXPECT_EQ(lua.Out("out = type(g:Path())"), "string");
}

// The engine runs file operations while the script that started the command is still running,
// perhaps inside a coroutine: a host function stands in for that command here.
TEST(LuaFileSysTest, CalledFromInsideAScript) {
  LuaFixture lua;
  lua_State* L = lua.L();
  ASSERT_EQ(lua.Run("f = FileSys.new(0) "
                    "f.Read = function(self, n, err) return string.rep('r', n), n end "
                    "f.Close = function(self, err) err:Set(2, 'closing') error('boom', 0) end"),
            "");
  std::unique_ptr<FileSys> f = Take(lua, "f");
  // The function works on S, the state it is called with, and not on L: inside the coroutine S is
  // the coroutine's own thread, and results pushed elsewhere would never reach the caller. It
  // holds f by reference, so it may be called just as long as f lives.
  luabind::PushFunction(L, [&f](lua_State* S) {
    Error e;
    char buf[4];
    const int n = f->Read(buf, 3, &e);
    f->Close(&e);
    // The runtime error is the newest message; its traceback is cut off.
    const std::string text = e.FmtText().ToString();
    // Read fills three of the four bytes and adds no terminator, so the length is passed
    // explicitly. The cast relies on n not being negative, which holds because this callback
    // returns the n it was asked for.
    lua_pushlstring(S, buf, static_cast<size_t>(n));
    // The front of Formats is the oldest message, "closing", while the formatted text starts with
    // the newest, the raised error. Together they show that the warning and the raise from Close
    // both arrived.
    lua_pushstring(S, (Formats(e).front() + "|" + text.substr(0, text.find('\n'))).c_str());
    return 2;
  });
  lua_setglobal(L, "command");
  // The second run yields its answer from the coroutine after the command has returned, so it also
  // shows that the error raised in Close ended up in the Error and did not unwind the running
  // coroutine.
  EXPECT_EQ(lua.Out("local a, b = command() "
                    "local co = coroutine.wrap(function() local c, d = command() "
                    "coroutine.yield(c .. '|' .. d) end) "
                    "out = a .. '|' .. b .. '\\n' .. co()"),
            "rrr|closing|Lua runtime error:  FileSysLua::close: boom\n"
            "rrr|closing|Lua runtime error:  FileSysLua::close: boom");
}

}  // namespace
