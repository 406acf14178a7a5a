// Error, ErrorId and ErrorSeverity as scripts see them, and the lifetime of every Error and id a
// script holds (run these under the sanitizers: a dangling format shows there first).
#include "script/bindings/error.h"

#include <gtest/gtest.h>

#include <string>

#include "script/bindings/testing/lua_fixture.h"
#include "script/luabind/luabind.h"

namespace {

using script::testing::LuaFixture;

// Every row runs a Lua chunk through the bindings and compares the text it leaves in the global
// out. The rows cover argument checks and error messages as well as values, so rewording a message
// in the bindings breaks rows here.
TEST(LuaErrorTest, Members) {
  struct Row {
    const char* name;
    // Has to assign out. Errors a row expects are caught with pcall inside the chunk, so their
    // message can be part of the compared text.
    const char* chunk;
    // Values are often joined without separators: "411" is severity 4, IsFatal 1, IsError 1, and
    // "0001" is two failed id checks, severity 0 and a count that is still 1 after Clear.
    const char* want;
  };
  // Set builds an id from the severity alone, shifted left by 28 bits: 3 gives 0x30000000, and 9
  // is first cut to 4, giving 0x40000000. The unique code leaves the severity out, so ids of a
  // grade 3 and a grade 2 message match each other, and an ErrorId.new() matches both.
  const Row rows[] = {
      {"severity names",
       "out = ErrorSeverity.E_FAILED .. ErrorSeverity.E_EMPTY .. ErrorSeverity.E_FATAL", "304"},
      {"severity table is read-only",
       "local ok, m = pcall(function() ErrorSeverity.E_FAILED = 9 end) "
       "out = tostring(ok) .. '|' .. m .. '|' .. ErrorSeverity.E_FAILED",
       "false|sol: cannot modify the elements of an enumeration table|3"},
      {"a new Error is empty",
       "local e = Error.new() "
       "out = table.concat({tostring(e:Test()), e:GetSeverity(), e:FmtSeverity(), "
       "e:GetErrorCount(), tostring(e:GetId(0)), e:CheckId(ErrorId.new()), e:Fmt(), "
       "tostring(e)}, ',')",
       "false,0,empty,0,nil,0,,"},
      {"a warning",
       "local e = Error.new() e:Set(ErrorSeverity.E_WARN, 'plain text') "
       "out = table.concat({tostring(e:Test()), e:IsInfo(), e:IsWarning(), e:IsError(), "
       "e:IsFatal(), e:FmtSeverity(), e:GetId(0):Severity(), e:Fmt(), tostring(e)}, ',')",
       "true,0,1,0,0,warning,2,plain text\n,plain text\n"},
      {"severity never goes down; newest first",
       "local e = Error.new() e:Set(4, 'fatal one') e:Set(1, 'info one') "
       "out = e:GetSeverity() .. e:IsFatal() .. e:IsError() .. '|' .. e:Fmt()",
       "411|info one\nfatal one\n"},
      {"an info message alone",
       "local e = Error.new() e:Set(1, 'fyi') "
       "out = tostring(e:Test()) .. e:IsInfo() .. e:FmtSeverity()",
       "false1info"},
      {"a new ErrorId",
       "local id = ErrorId.new() "
       "out = id:code() .. '|' .. id:fmt() .. '|' .. id:UniqueCode() .. id:Severity() .. "
       "id:Generic() .. id:SubSystem() .. id:SubCode() .. id:ArgCount()",
       "0||000000"},
      {"CheckId and CheckIds compare the unique code",
       "local e = Error.new() e:Set(3, 'a') e:Set(2, 'b') "
       "local first, second = e:GetId(0), e:GetId(1) "
       "out = e:CheckId(first) .. e:CheckId(second) .. e:CheckIds(second) .. "
       "e:CheckIds(ErrorId.new()) .. e:GetErrorCount()",
       "11112"},
      {"CheckId of a cleared Error",
       "local e = Error.new() e:Set(3, 'a') local id = e:GetId(0) "
       "e:Clear() out = e:CheckId(id) .. e:CheckIds(id) .. e:GetSeverity() .. e:GetErrorCount()",
       "0001"},
      {"the id of a Set message",
       "local e = Error.new() e:Set(3, 'msg') local id = e:GetId(0) "
       "out = string.format('%x', id:code()) .. '|' .. id:fmt() .. '|' .. e:GetGeneric()",
       "30000000|msg|0"},
      {"GetId out of range",
       "local e = Error.new() e:Set(2, 'x') "
       "out = tostring(e:GetId(1)) .. tostring(e:GetId(-1))",
       "nilnil"},
      {"a severity above the grades is confined",
       "local e = Error.new() e:Set(9, 'x') local id = e:GetId(0) "
       "out = e:GetSeverity() .. '|' .. string.format('%x', id:code()) .. '|' .. e:FmtSeverity()",
       "4|40000000|error"},
      {"a negative severity is confined",
       "local e = Error.new() e:Set(-1, 'x') "
       "out = e:GetSeverity() .. '|' .. e:GetId(0):code() .. '|' .. e:GetErrorCount()",
       "0|0|1"},
      {"a severity that is not a number reads 0",
       "local e, f = Error.new(), Error.new() e:Set('3', 'x') f:Set(0/0, 'y') "
       "out = e:GetSeverity() .. e:GetId(0):code() .. f:GetSeverity() .. f:GetId(0):code()",
       "0000"},
      {"a fractional severity", "local e = Error.new() e:Set(2.7, 'x') out = e:GetSeverity()", "2"},
      {"nil text is the empty text",
       "local e = Error.new() e:Set(2, nil) "
       "out = e:GetErrorCount() .. '|' .. e:GetId(0):fmt() .. '|' .. e:Fmt()",
       "1||\n"},
      {"a number text", "local e = Error.new() e:Set(2, 42) out = e:Fmt()", "42\n"},
      {"a table text is refused",
       "local e = Error.new() local ok, m = pcall(e.Set, e, 2, {}) "
       "out = tostring(ok) .. '|' .. tostring(m:find('string expected', 1, true) ~= nil)",
       "false|true"},
      {"Set with only a severity",
       "local e = Error.new() local ok, m = pcall(e.Set, e, 2) out = tostring(ok) .. '|' .. m",
       "false|no overload of 'Set' takes 1 arguments"},
      {"a clone does not follow its source",
       "local e = Error.new() e:Set(3, 'kept') local c = e:clone() e:Clear() e:Set(2, 'new') "
       "out = c:GetSeverity() .. '|' .. c:Fmt() .. '|' .. e:Fmt()",
       "3|kept\n|new\n"},
      {"CheckId with something else than an id",
       "local e = Error.new() local ok, m = pcall(e.CheckId, e, e) "
       "out = tostring(ok) .. '|' .. m",
       "false|bad argument #2 to '?' (ErrorId expected, got Error)"},
      {"a member called with '.'",
       "local e = Error.new() local ok, m = pcall(e.Fmt) "
       "out = tostring(ok) .. '|' .. tostring(m:find('missing self', 1, true) ~= nil)",
       "false|true"},
      {"an id is not an Error",
       "local ok, m = pcall(Error.new().Fmt, ErrorId.new()) "
       "out = tostring(ok) .. '|' .. tostring(m:find('missing self', 1, true) ~= nil)",
       "false|true"},
  };
  // One Lua state serves all the rows, so chunks keep their objects in locals; a global other than
  // out would be visible to the rows after it.
  LuaFixture lua;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // EXPECT rather than ASSERT, so a failing row does not hide the results of those behind it.
    EXPECT_EQ(lua.Out(row.chunk), row.want);
  }
}

// Grade 0 is read from an Error that was never Set. Grades 3 and 4 give the same word, so the text
// cannot tell a fatal error from a failed one; IsFatal can.
TEST(LuaErrorTest, FmtSeverityOfEveryGrade) {
  LuaFixture lua;
  EXPECT_EQ(lua.Out("local names = {} "
                    "for s = 0, 4 do local e = Error.new() if s > 0 then e:Set(s, 'x') end "
                    "names[#names + 1] = e:FmtSeverity() end out = table.concat(names, ',')"),
            "empty,info,warning,error,error");
}

// The text handed to Set is made at run time, so nothing but the Error keeps it once the script
// drops it; a full collection then frees it. Under the sanitizers a kept pointer is a
// use-after-free; elsewhere the churn that follows makes it read as other bytes.
TEST(LuaErrorTest, SetKeepsItsOwnText) {
  LuaFixture lua;
  // Both strings are built by calls and concatenation, so neither is a constant held by the chunk,
  // and the do block ends the scope of t before the collections. The upper-case text comes out
  // first because Fmt lists the newest message first.
  EXPECT_EQ(
      lua.Out("local e = Error.new() "
              "do local t = table.concat({'made', 'at', 'run', 'time'}, ' ') .. "
              "tostring(6 * 7) e:Set(2, t) e:Set(3, t:upper()) end "
              "collectgarbage('collect') collectgarbage('collect') "
              "local churn = {} for i = 1, 2000 do churn[i] = string.rep('z', 24 + i % 9) end "
              "churn = nil collectgarbage('collect') out = e:Fmt()"),
      "MADE AT RUN TIME42\nmade at run time42\n");
}

// An id outlives both the message it came from (Clear, then a Set that reuses the slot) and its
// Error.
TEST(LuaErrorTest, IdFromGetIdOwnsItsRecord) {
  LuaFixture lua;
  // The id is read twice: during, after Clear and the second Set have changed the Error, and again
  // once the Error is collected. Its code is 2 shifted left by 28 bits, 536870912, so a leak of
  // the second message would show as severity 4.
  EXPECT_EQ(
      lua.Out("local e = Error.new() e:Set(2, table.concat({'first', 'one'}, ' ')) "
              "id = e:GetId(0) e:Clear() e:Set(4, 'second') "
              "local during = id:fmt() .. '/' .. id:Severity() "
              "e = nil collectgarbage('collect') collectgarbage('collect') "
              "local churn = {} for i = 1, 2000 do churn[i] = string.rep('q', 11 + i % 7) end "
              "out = during .. '|' .. id:fmt() .. '/' .. id:Severity() .. '/' .. id:code()"),
      "first one/2|first one/2/536870912");
}

TEST(LuaErrorTest, HostSideHelpers) {
  LuaFixture lua;
  lua_State* L = lua.L();

  // A copy stays readable after its source, and the source's own text, are gone.
  {
    auto source = std::make_unique<Error>();
    std::string text = "host message";
    // No Snap on the source here: the copy has to take the text by itself, which PushErrorCopy
    // does with its own Snap.
    source->Set(ErrorId{MakeErrorCode(E_FAILED, 7, 3, 9, 0), text.c_str()});
    scriptbind::PushErrorCopy(L, *source);
    lua_setglobal(L, "copy");
    // Overwriting at the same length changes the bytes in place, so a copy still pointing at this
    // buffer would print '#' characters even without a sanitizer.
    text.assign(text.size(), '#');
    source.reset();
  }
  // The newline comes from Fmt, then 7 is the generic code and 9 the sub code, showing that the
  // whole code is copied and not just the severity.
  EXPECT_EQ(lua.Out("out = copy:Fmt() .. copy:GetGeneric() .. copy:GetId(0):SubCode()"),
            "host message\n79");

  // A shared Error: what either side adds, the other sees; Lua collecting its value leaves the
  // host's alive.
  std::shared_ptr<Error> shared = scriptbind::PushSharedError(L);
  // The same address on both sides proves that Lua holds this object and not a copy.
  EXPECT_EQ(scriptbind::ToError(L, -1), shared.get());
  // Pops the value and leaves this global as the reference the script uses, so clearing it later
  // lets Lua collect the value.
  lua_setglobal(L, "shared");
  EXPECT_EQ(lua.Out("shared:Set(2, 'from the script') out = shared:GetErrorCount()"), "1");
  EXPECT_TRUE(shared->IsWarning());
  // FmtText gives no trailing newline here, unlike Fmt in Lua, which passes kFmtNewline.
  EXPECT_EQ(shared->FmtText().ToString(), "from the script");
  EXPECT_EQ(lua.Run("shared = nil collectgarbage('collect')"), "");
  // Reads through the host's pointer after the collection; if Lua were the sole owner, this would
  // touch freed memory.
  EXPECT_EQ(shared->GetErrorCount(), 1);

  // ToError: an Error is found, other values are not.
  EXPECT_EQ(lua.Run("e, id, t = Error.new(), ErrorId.new(), {}"), "");
  // Three kinds of miss: another bound type, a plain table, and nil, which is what an undefined
  // global yields.
  for (const char* name : {"id", "t", "nosuch"}) {
    SCOPED_TRACE(name);
    lua_getglobal(L, name);
    EXPECT_EQ(scriptbind::ToError(L, -1), nullptr);
    // ToError leaves the value on the stack, so each pass removes what it pushed.
    lua_pop(L, 1);
  }
  lua_getglobal(L, "e");
  EXPECT_NE(scriptbind::ToError(L, -1), nullptr);
  lua_pop(L, 1);
}

TEST(LuaErrorTest, DumpWritesLabelAndSeverity) {
  LuaFixture lua;
  ::testing::internal::CaptureStdout();
  // The result is stored and checked only after the capture has ended, so a failed expectation is
  // not written into the captured output.
  const std::string failure =
      lua.Run("local e = Error.new() e:Set(3, 'dumped text') e:Dump('here')");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(failure, "");
  // rfind from position 0 can match only at the start, which makes this a prefix test. It stops at
  // 0x because the digits after it vary between runs.
  EXPECT_EQ(printed.rfind("Error here 0x", 0), 0u) << printed;
  // Generic is 0 because Set fills only the severity bits of the code.
  EXPECT_NE(printed.find("\tSeverity 3 (error)\n\tGeneric 0\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("dumped text"), std::string::npos) << printed;
}

TEST(LuaErrorTest, RegisteredAtBothLevels) {
  for (int level : {z7script::kApiLevelExtensions, 1}) {
    SCOPED_TRACE(level);
    // The level is given at construction, so each one needs a fixture of its own.
    LuaFixture lua(level);
    // The types are reached by their full path, which checks where they are registered; the final
    // 2 is E_WARN.
    EXPECT_EQ(
        lua.Out("local API = Tavro.Core.Z7API "
                "out = type(API.Error.new) .. type(API.ErrorId.new) .. API.ErrorSeverity.E_WARN"),
        "functionfunction2");
  }
}

}  // namespace
