// Z7.Map as scripts use it, through a real engine state: lines read back as inserted, translations
// both ways, includes, reverse in place, join in both call forms, copies, and the errors bad
// arguments raise.
#include "script/bindings/map.h"

#include <gtest/gtest.h>

#include <string>

#include "script/engine/z7script.h"
#include "script/testing/run_chunk.h"

namespace {

// Runs the chunk in a new state at apiLevel, after a few helpers, and answers its global "out" (or
// the failure text).
std::string RunChunk(const std::string& chunk, int apiLevel = z7script::kApiLevelExtensions) {
  // The helpers are locals, so a chunk sees them only because it is appended to this text and
  // compiled with it. err cuts the shortest prefix ending in a colon, digits, a colon and a blank,
  // which is the chunk position Lua puts before a message. A call that raises nothing answers 'no
  // error', so a row expecting a failure can't pass by accident.
  static const char kPrelude[] =
      "local function all(t) return table.concat(t, ',') end\n"
      "local function listing(m)\n"
      "  return all(m:lhs()) .. '|' .. all(m:rhs()) .. '|' .. all(m:to_a()) .. '|' .. m:count()\n"
      "end\n"
      "local function err(f)\n"
      "  local ok, e = pcall(f)\n"
      "  return ok and 'no error' or (e:gsub('^.-:%d+: ', ''))\n"
      "end\n";
  // Declared before the state that is given its address, so it is destroyed after it.
  Error e;
  // A state per call keeps globals from leaking between rows: out starts as nil each time, which
  // the insert rows depend on.
  z7script s(z7script::kEngineLua53, apiLevel, &e);
  return script::testing::RunForOut(s, kPrelude + chunk);
}

// The fields point at string literals, so a row owns nothing. want is compared by content, since
// RunChunk answers a std::string.
struct Row {
  const char* name;
  const char* chunk;
  const char* want;
};

// The range is half open, end excluded. EXPECT_EQ lets the loop go on after a mismatch, and the
// trace adds the row's name to the failure message, which would otherwise point at the same line
// for each row.
void RunRows(const Row* begin, const Row* end) {
  for (const Row* row = begin; row != end; ++row) {
    SCOPED_TRACE(row->name);
    EXPECT_EQ(RunChunk(row->chunk), row->want);
  }
}

// Taking the array by reference lets a test pass a braced list directly, with N deduced from the
// number of rows. The temporary array lives until the call returns, long enough for the loop.
template <size_t N>
void RunRows(const Row (&rows)[N]) {
  RunRows(rows, rows + N);
}

// Checks the registration itself: Z7.Map is a table, a new map is empty, and its metatable is
// hidden from scripts. getmetatable answers the __metatable field when there is one, so "false" is
// that field's value; an exposed metatable would print as "table: ..." instead.
TEST(LuaMapTest, IsTheFieldMapOfZ7AtEveryLevel) {
  const char* chunk =
      "local m = Z7.Map.new() "
      "out = type(Z7.Map) .. '|' .. tostring(m:isempty()) .. '|' .. m:count() .. '|' .. "
      "tostring(getmetatable(m))";
  EXPECT_EQ(RunChunk(chunk), "table|true|0|false");
  // The same answer is wanted at level 1, so the type doesn't depend on the default level RunChunk
  // uses.
  EXPECT_EQ(RunChunk(chunk, 1), "table|true|0|false");
}

// Each row inserts into a new map m and shows lhs | rhs | to_a | count.
TEST(LuaMapTest, InsertedLinesReadBackWithTheirMarkersAndQuotes) {
  // lhs and rhs quote a side only for its own blanks, while to_a quotes both sides as soon as one
  // needs it. The marker is held as the line's kind and printed by lhs and to_a on the left, so
  // '//depot/x/...' with '-//ws/x/...' reads back as -//depot/x/... and //ws/x/... . In the
  // one-sided row the right side still shows a '-' because there it is part of the text.
  const Row rows[] = {
      {"one line with an exclusion marker", "m:insert('-//depot/a/... //ws/a/...')",
       "-//depot/a/...|//ws/a/...|-//depot/a/... //ws/a/...|1"},
      {"two sides with the marker on the left", "m:insert('+//depot/b/...', '//ws/b/...')",
       "+//depot/b/...|//ws/b/...|+//depot/b/... //ws/b/...|1"},
      {"two sides with the marker on the right", "m:insert('//depot/x/...', '-//ws/x/...')",
       "-//depot/x/...|//ws/x/...|-//depot/x/... //ws/x/...|1"},
      {"markers on both sides: the last one wins", "m:insert('-//a/...', '&//b/...')",
       "&//a/...|//b/...|&//a/... //b/...|1"},
      {"a marker inside a side is text", "m:insert('//a/-x', '//b/+y')",
       "//a/-x|//b/+y|//a/-x //b/+y|1"},
      {"a second marker is text", "m:insert('--//a/...', '//b/...')",
       "--//a/...|//b/...|--//a/... //b/...|1"},
      {"a blank in the left side quotes it, the quote before the marker",
       "m:insert('-//depot/a b/...', '//ws/ab/...')",
       "\"-//depot/a b/...\"|//ws/ab/...|\"-//depot/a b/...\" \"//ws/ab/...\"|1"},
      {"leading blanks and tabs are dropped, a blank after the marker is kept",
       "m:insert('  \\t+ //a/...', ' //b/...')",
       "\"+ //a/...\"|//b/...|\"+ //a/...\" \"//b/...\"|1"},
      {"leading blanks inside quotes are kept", "m:insert('\"  //q/...\"', '//r/...')",
       "\"  //q/...\"|//r/...|\"  //q/...\" \"//r/...\"|1"},
      {"one line with a quoted left side holding a blank",
       "m:insert('\"//depot/my dir/...\" //ws/d/...')",
       "\"//depot/my dir/...\"|//ws/d/...|\"//depot/my dir/...\" \"//ws/d/...\"|1"},
      {"one line with a quoted marker and a quoted right side",
       "m:insert('\"-//depot/a/...\" \"//ws/my a/...\"')",
       "-//depot/a/...|\"//ws/my a/...\"|\"-//depot/a/...\" \"//ws/my a/...\"|1"},
      {"later blanks outside quotes are dropped", "m:insert('//a/...   //b/ c')",
       "//a/...|//b/c|//a/... //b/c|1"},
      {"a one-sided line keeps its marker on the right", "m:insert('-//depot/only/...')",
       "-//depot/only/...|-//depot/only/...|-//depot/only/... -//depot/only/...|1"},
      {"a leading blank ends an empty left side", "m:insert(' //a/...')", "|//a/...| //a/...|1"},
      {"lines stay in order, an exclusion a later line overrides included",
       "m:insert('-//a/b/... //x/b/...') m:insert('//a/... //x/...') m:insert('&//a/c/...', "
       "'//y/c/...')",
       "-//a/b/...,//a/...,&//a/c/...|//x/b/...,//x/...,//y/c/...|"
       "-//a/b/... //x/b/...,//a/... //x/...,&//a/c/... //y/c/...|3"},
      {"a lone exclusion counts", "m:insert('-//a/... //b/...') out = tostring(m:isempty())",
       "false"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The guard lets a row set out itself, as the lone exclusion does to show that isempty looks
    // at inserted lines and not at whether anything maps.
    const std::string chunk = std::string("local m = Z7.Map.new() ") + row.chunk +
                              " if out == nil then out = listing(m) end";
    EXPECT_EQ(RunChunk(chunk), row.want);
  }
}

// The answers are worked by hand from the pattern rules: "..." crosses segments, "*" stays in one,
// "%%n" carries its text to the other side, a later exclusion hides what it matches.
TEST(LuaMapTest, TranslatesBothWays) {
  // inserts and call are kept apart so that the loop can wrap the call alone in tostring.
  struct Case {
    const char* name;
    const char* inserts;
    const char* call;
    const char* want;
  };
  const char* kDepot = "m:insert('//depot/a/... //ws/a/...')";
  // The exclusion has to come second to win over the wide line. Backwards, //ws/s/k would match
  // //ws/... and give //depot/s/k, but the exclusion's right side //ws/s/... covers it, so the
  // answer is nil.
  const char* kHidden =
      "m:insert('//depot/... //ws/...') m:insert('-//depot/secret/... //ws/s/...')";
  // This is no format string, so both percent signs reach the mapping. For //depot/lib/io.c, %%1
  // is lib and %%2 is io, which gives //ws/io/lib.c.
  const char* kSwap = "m:insert('//depot/%%1/%%2.c //ws/%%2/%%1.c')";
  const char* kStar = "m:insert('//depot/*.txt', '//ws/docs/*.md')";
  // Given as two arguments, the left side needs no quotes around its blank; in a one-line insert
  // that blank would end the side. The quotes on the right are dropped on reading.
  const char* kBlanks = "m:insert('//depot/my dir/...', '\"//ws/your dir/...\"')";
  const Case cases[] = {
      {"left to right by default", kDepot, "m:translate('//depot/a/x/y.c')", "//ws/a/x/y.c"},
      {"left to right when forward", kDepot, "m:translate('//depot/a/x/y.c', true)",
       "//ws/a/x/y.c"},
      {"right to left when not forward", kDepot, "m:translate('//ws/a/x/y.c', false)",
       "//depot/a/x/y.c"},
      {"a left path read from the right is unmapped", kDepot,
       "m:translate('//depot/a/x/y.c', false)", "nil"},
      {"nil forward counts as omitted", kDepot, "m:translate('//depot/a/f', nil)", "//ws/a/f"},
      {"outside every line", kDepot, "m:translate('//other/x')", "nil"},
      {"the exclusion hides its paths", kHidden, "m:translate('//depot/secret/k')", "nil"},
      {"the exclusion hides them backwards too", kHidden, "m:translate('//ws/s/k', false)", "nil"},
      {"the rest still maps", kHidden, "m:translate('//depot/open/k')", "//ws/open/k"},
      {"positional wildcards swap", kSwap, "m:translate('//depot/lib/io.c')", "//ws/io/lib.c"},
      {"positional wildcards swap back", kSwap, "m:translate('//ws/io/lib.c', false)",
       "//depot/lib/io.c"},
      {"a star changes the suffix", kStar, "m:translate('//depot/readme.txt')",
       "//ws/docs/readme.md"},
      {"a star stays in its segment", kStar, "m:translate('//depot/sub/readme.txt')", "nil"},
      {"blanks inside the sides", kBlanks, "m:translate('//ws/your dir/f', false)",
       "//depot/my dir/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // tostring turns the nil of an unmapped path into the text "nil", so mapped and unmapped cases
    // compare in the same way.
    EXPECT_EQ(RunChunk(std::string("local m = Z7.Map.new() ") + c.inserts + " out = tostring(" +
                       c.call + ")"),
              c.want);
  }
}

// A path counts when either direction translates it. //ws/b/f is found only from the right, as the
// closing forward translate, which gives nil, confirms. //depot/a/x/f is hidden by the exclusion
// on the left and matches no right side, so it is not included.
TEST(LuaMapTest, IncludesAPathMappedEitherWay) {
  EXPECT_EQ(
      RunChunk("local m = Z7.Map.new() m:insert('//depot/a/... //ws/b/...') "
               "m:insert('-//depot/a/x/... //ws/b/x/...') "
               "out = tostring(m:includes('//ws/b/f')) .. tostring(m:includes('//depot/a/f')) "
               ".. tostring(m:includes('//nowhere/f')) .. "
               "tostring(m:includes('//depot/a/x/f')) .. tostring(m:translate('//ws/b/f'))"),
      "truetruefalsefalsenil");
}

// reverse hands nothing back, which select('#', ...) shows as 0. The second row needs both order
// and kind to survive the swap: the exclusion must still follow //ws/... //depot/... to hide
// //ws/a/f, while //ws/b/f maps to //depot/b/f. //depot/b/f is now a right-hand path, so reading
// it forward gives nil.
TEST(LuaMapTest, ReverseSwapsTheSidesInPlace) {
  RunRows({
      {"one exclusion keeps its kind",
       "local m = Z7.Map.new() m:insert('-//depot/a/... //ws/a/...') local same = m "
       "local n = select('#', m:reverse()) out = n .. '|' .. tostring(rawequal(m, same)) .. '|' .. "
       "listing(m)",
       "0|true|-//ws/a/...|//depot/a/...|-//ws/a/... //depot/a/...|1"},
      {"the reversed map translates the other way",
       "local m = Z7.Map.new() m:insert('//depot/... //ws/...') m:insert('-//depot/a/... "
       "//ws/a/...') m:reverse() "
       "out = tostring(m:translate('//ws/b/f')) .. '|' .. tostring(m:translate('//ws/a/f')) .. "
       "'|' .. tostring(m:translate('//depot/b/f')) .. '|' .. all(m:to_a())",
       "//depot/b/f|nil|nil|//ws/... //depot/...,-//ws/a/... //depot/a/..."},
  });
}

// One map from //depot to //ws, one from //ws/src to //client/src: their join maps //depot/src to
// //client/src and nothing else.
TEST(LuaMapTest, JoinsInBothCallForms) {
  // shown asks three things of a join: a path both maps cover, a path that reaches //ws/doc/x
  // where b has no line, and the way back. The blank after the last end keeps it apart from the
  // row's code appended to it.
  const std::string maps =
      "local a = Z7.Map.new() a:insert('//depot/... //ws/...') "
      "local b = Z7.Map.new() b:insert('//ws/src/... //client/src/...') "
      "local other = Z7.Map.new() other:insert('//x/... //y/...') "
      "local function shown(j) return tostring(j:translate('//depot/src/a.c')) .. ' ' .. "
      "tostring(j:translate('//depot/doc/x')) .. ' ' .. "
      "tostring(j:translate('//client/src/a.c', false)) end ";
  // A method call passes its map as the first argument, so a:join(b) arrives as two maps and
  // other:join(a, b) as three, of which the last two are used. b:join(a) meets //client/src/...
  // with //depot/..., which share no path, hence three nils. Joining s with itself applies its
  // line twice: //p/f becomes //p/q/f, then //p/q/q/f.
  const Row rows[] = {
      {"on the type table", "out = shown(Z7.Map.join(a, b))",
       "//client/src/a.c nil //depot/src/a.c"},
      {"as a method of the first map", "out = shown(a:join(b))",
       "//client/src/a.c nil //depot/src/a.c"},
      {"three maps: the first is ignored", "out = shown(other:join(a, b))",
       "//client/src/a.c nil //depot/src/a.c"},
      {"the other order joins other sides", "out = shown(b:join(a))", "nil nil nil"},
      {"the joined lines are listed", "out = all(a:join(b):to_a())",
       "//depot/src/... //client/src/..."},
      {"the inputs are unchanged",
       "local j = a:join(b) j:insert('//q/... //r/...') out = listing(a) .. ' ' .. listing(b)",
       "//depot/...|//ws/...|//depot/... //ws/...|1 "
       "//ws/src/...|//client/src/...|//ws/src/... //client/src/...|1"},
      {"a map joined with itself",
       "local s = Z7.Map.new() s:insert('//p/... //p/q/...') "
       "out = all(s:join(s):to_a()) == all(s:join(Z7.Map.new(s)):to_a()) and "
       "tostring(s:join(s):translate('//p/f')) or 'differs'",
       "//p/q/q/f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RunChunk(maps + row.chunk), row.want);
  }
}

// A copy replays the inserted lines in order, so later inserts on either side stay there: c and m
// each end with three lines, but not the same three. In the copy //a/b/f still maps to //x/b/f,
// because //a/... comes after the exclusion and overrides it. Copying a joined map works only if
// the join's lines are listed as inserted ones.
TEST(LuaMapTest, NewCopiesAndClearEmpties) {
  RunRows({
      {"a copy is independent both ways",
       "local m = Z7.Map.new() m:insert('-//a/b/... //x/b/...') m:insert('//a/... //x/...') "
       "local c = Z7.Map.new(m) c:insert('//c/... //z/...') m:insert('//d/... //w/...') "
       "out = listing(c) .. ' ' .. m:count() .. ' ' .. tostring(c:translate('//a/b/f')) .. ' ' .. "
       "tostring(c:translate('//d/f'))",
       "-//a/b/...,//a/...,//c/...|//x/b/...,//x/...,//z/...|"
       "-//a/b/... //x/b/...,//a/... //x/...,//c/... //z/...|3 3 //x/b/f nil"},
      {"a copy of a joined map",
       "local a = Z7.Map.new() a:insert('//d/... //w/...') local b = Z7.Map.new() "
       "b:insert('//w/s/... //c/s/...') local c = Z7.Map.new(a:join(b)) "
       "out = all(c:to_a()) .. ' ' .. tostring(c:translate('//d/s/f'))",
       "//d/s/... //c/s/... //c/s/f"},
      {"clear empties the lines and the map",
       "local m = Z7.Map.new() m:insert('//a/... //x/...') m:insert('-//a/b/... //x/b/...') "
       "m:clear() out = m:count() .. tostring(m:isempty()) .. #m:to_a() .. #m:lhs() .. "
       "tostring(m:translate('//a/f')) .. tostring(m:includes('//x/f'))",
       "0true00nilfalse"},
      {"a cleared map takes new lines",
       "local m = Z7.Map.new() m:insert('//a/... //x/...') m:clear() m:insert('//b/... //y/...') "
       "out = listing(m) .. ' ' .. tostring(m:translate('//a/f'))",
       "//b/...|//y/...|//b/... //y/...|1 nil"},
  });
}

// Each row's call runs in a protected call; its error text is the result. Argument numbers count as
// Lua reports them for a method call, self not counted.
TEST(LuaMapTest, BadArgumentsRaiseClearErrors) {
  // In m:insert('//a/...', {}) the table is stack index 3 but is reported as #2. Both texts are
  // checked before either is inserted, so a bad right side leaves no half-made line. Argument
  // counts are checked before types, so a wrong count is the error reported even when the texts
  // are fine.
  const Row rows[] = {
      {"a number as a path", "m:translate(1)",
       "bad argument #1 to 'translate' (string expected, got number)"},
      {"a number as the direction", "m:translate('//a', 1)",
       "bad argument #2 to 'translate' (boolean expected, got number)"},
      {"translate without a path", "m:translate()",
       "wrong number of arguments to 'Map.translate' (a path and an optional direction expected, "
       "got 0)"},
      {"insert without a line", "m:insert()",
       "wrong number of arguments to 'Map.insert' (a line or two sides expected, got 0)"},
      {"insert with three texts", "m:insert('a', 'b', 'c')",
       "wrong number of arguments to 'Map.insert' (a line or two sides expected, got 3)"},
      {"insert of a number", "m:insert(5)",
       "bad argument #1 to 'insert' (string expected, got number)"},
      {"insert of a text holding a NUL", "m:insert('//a/\\0x //b/x')",
       "bad argument #1 to 'insert' (text holds a NUL byte)"},
      {"a bad right side inserts nothing", "m:insert('//a/...', {}) or m:count()",
       "bad argument #2 to 'insert' (string expected, got table)"},
      {"includes without a path", "m:includes()",
       "wrong number of arguments to 'Map.includes' (a path expected, got 0)"},
      {"count with an argument", "m:count(1)",
       "wrong number of arguments to 'Map.count' (no argument expected, got 1)"},
      {"join of one map", "Z7.Map.join(m)",
       "wrong number of arguments to 'Map.join' (two maps, or three of which the first is "
       "ignored, expected, got 1)"},
      {"join with a table", "m:join({})", "bad argument #1 to 'join' (Map expected, got table)"},
      {"join of three whose ignored first is no map", "Z7.Map.join({}, m, m)",
       "bad argument #1 to 'join' (Map expected, got table)"},
      {"new with a number", "Z7.Map.new(5)", "bad argument #1 to 'new' (Map expected, got number)"},
      {"new with two maps", "Z7.Map.new(m, m)",
       "wrong number of arguments to 'Map.new' (nothing or a map expected, got 2)"},
      {"a method called without self", "m.count()",
       "missing self: argument 1 is not a live 'Map' (call methods with ':'; an object handed "
       "over to the host can no longer be used)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's code follows return, so it must be an expression. The count added after the error
    // shows that the failed call left m without lines, which is why each wanted text ends in " 0".
    EXPECT_EQ(RunChunk(std::string("local m = Z7.Map.new() out = err(function() return ") +
                       row.chunk + " end) .. ' ' .. m:count()"),
              std::string(row.want) + " 0");
  }
}

}  // namespace
