// The engine from a host's side: the outcomes of runs and calls, limits, accounting, bindings.
#include "script/engine/z7script.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "platform/testing/scoped_env.h"
#include "script/engine/impl53.h"
#include "support/messages/msgscript.h"

namespace {

using platform::testing::TempDir;

std::string Text(const Error& e) { return e.FmtText().ToString(); }

// The global name as text ("nil" when unset), read without running script code.
std::string Global(z7script& s, const char* name) {
  lua_State* L = s.State();
  lua_getglobal(L, name);
  std::string out = lua_isnil(L, -1) ? "nil" : luaL_tolstring(L, -1, nullptr);
  lua_settop(L, 0);
  return out;
}

const char kHooks[] =
    "function boom() error('boom') end\n"
    "function quits() os.exit(1) end\n"
    "function two() ran = true return 2 end\n"
    "function nothing() end\n"
    "hooks = {}\n";

TEST(Z7ScriptTest, Outcomes) {
  struct Row {
    const char* name;
    const char* chunk;     // run as a main chunk after kHooks
    const char* function;  // then called, when given
    bool preFailed;        // the Error already holds an error
    bool ok;               // what RunString (or, for a call, a non-empty result) answers
    const char* message;   // the whole Error text afterwards
    const char* ran;       // the global "ran" afterwards
  };
  const Row rows[] = {
      {"success", "ran = 'main'", nullptr, false, true, "", "main"},
      {"call success", "", "two", false, true, "", "true"},
      {"main chunk raises", "ran = 1 error('bad start') ran = 2", nullptr, false, false,
       "Lua runtime error:  [string \"function boom() error('boom') end...\"]:6: bad start\n"
       "stack traceback:\n\t[C]: in function 'error'\n"
       "\t[string \"function boom() error('boom') end...\"]:6: in main chunk.",
       "1"},
      {"function raises", "", "boom", false, false,
       "Lua runtime error:  [string \"function boom() error('boom') end...\"]:1: boom\n"
       "stack traceback:\n\t[C]: in function 'error'\n"
       "\t[string \"function boom() error('boom') end...\"]:1: in function 'boom'\n"
       "\t[C]: in ?.",
       "nil"},
      {"call with an already failed Error", "", "two", true, false,
       "Error object passed to scripting already set with an error.\nearlier", "nil"},
      {"os.exit in a main chunk ends quietly", "ran = 1 os.exit(0) ran = 2", nullptr, false, false,
       "", "1"},
      {"os.exit in a function reaches the caller", "", "quits", false, false,
       "The Lua os.execute() function was called.", "nil"},
      {"a table is no function", "", "hooks", false, false,
       "Lua runtime error:  attempt to call a table value\nstack traceback:\n\t[C]: in ?.", "nil"},
      {"missing libraries", "ran = tostring(debug) .. tostring(utf8) .. tostring(bit32)", nullptr,
       false, true, "", "nilnilnil"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Error e;
    z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    bool ok;
    if (!row.function) {
      ok = s.RunString((std::string(kHooks) + row.chunk).c_str(), &e);
    } else {
      ASSERT_TRUE(s.RunString(kHooks, &e)) << Text(e);
      if (row.preFailed) e.Set(MsgScript::InternalError).AddTextArg("earlier");
      std::any r = s.RunFunction(row.function, &e);
      ok = r.has_value();
      if (ok) {
        EXPECT_EQ(luabind::Read<int>(std::any_cast<luabind::Ref>(r)), 2);
      }
    }
    EXPECT_EQ(ok, row.ok);
    std::string want = row.message;
    if (row.preFailed)
      want = "Error object passed to scripting already set with an error.\n" +
             std::string("Internal error: earlier");
    EXPECT_EQ(Text(e), want);
    EXPECT_EQ(Global(s, "ran"), row.ran);
  }
}

TEST(Z7ScriptTest, FunctionResultsAndLookups) {
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  ASSERT_TRUE(s.RunString(kHooks, &e));
  EXPECT_TRUE(s.HasFunction("two"));
  EXPECT_FALSE(s.HasFunction("hooks"));
  EXPECT_FALSE(s.HasFunction("absent"));
  std::any r = s.RunFunction("nothing", &e);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::any_cast<luabind::Ref>(r).Type(), LUA_TNIL);
  EXPECT_STREQ(s.EngineName(), "Lua");
  EXPECT_STREQ(s.EngineVersion(), "5.3.6");

  // A globals table whose lookups raise cannot take the host down.
  ASSERT_TRUE(s.RunString("setmetatable(_G, {__index = function() error('trap') end})", &e));
  EXPECT_FALSE(s.HasFunction("absent"));
  r = s.RunFunction("absent", &e);
  EXPECT_FALSE(r.has_value());
  EXPECT_NE(Text(e).find(": trap\nstack traceback:"), std::string::npos) << Text(e);
}

TEST(Z7ScriptTest, RunFileNamesTheFile) {
  TempDir dir;
  const std::string path = dir / "corp.53.lua";
  std::ofstream(path) << "x = 1\nerror('in file')\n";
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  EXPECT_FALSE(s.RunFile(path.c_str(), &e));
  EXPECT_EQ(Text(e).rfind("Lua runtime error:  " + path + ":2: in file\nstack traceback:", 0), 0u)
      << Text(e);
  e.Clear();
  EXPECT_FALSE(s.RunFile((dir / "absent.lua").c_str(), &e));
  EXPECT_EQ(Text(e).rfind("Lua runtime error:  file error: cannot open " + dir / "absent.lua", 0),
            0u)
      << Text(e);
}

TEST(Z7ScriptTest, MadeEvenWithAnAlreadyFailedError) {
  Error e;
  e.Set(MsgScript::InternalError).AddTextArg("earlier");
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  EXPECT_EQ(Text(e),
            "Error object passed to scripting already set with an error.\nInternal error: earlier");
  Error fresh;
  EXPECT_TRUE(s.RunString("x = 1", &fresh));
}

TEST(Z7ScriptTest, UnknownKindAndBindingConfiguration) {
  Error e;
  z7script bad(2, z7script::kApiLevelExtensions, &e);
  EXPECT_EQ(Text(e), "Internal error: z7script::z7script() bad case!");
  e.Clear();
  EXPECT_FALSE(bad.RunString("x = 1", &e));
  EXPECT_FALSE(bad.RunFunction("f", &e).has_value());
  EXPECT_FALSE(bad.HasFunction("f"));
  EXPECT_STREQ(bad.EngineName(), "no scripting engine");
  EXPECT_EQ(bad.State(), nullptr);

  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  struct Row {
    const char* name;
    int kind;
    std::any value;
    const char* message;
  };
  const Row rows[] = {
      {"client set-up", 0, z7script::ClientSetUp([](ClientApi&) {}), ""},
      {"user set-up", 1, z7script::ClientUserSetUp([](ClientUserLua&) {}), ""},
      {"option check", 2, z7script::OptionCheck([](SCR_BINDING_LUA_OPTS) { return true; }), ""},
      {"wrong type", 0, std::any(7),
       "Internal error: z7script::ConfigBinding() error! bad any_cast"},
      {"empty holder", 2, std::any(),
       "Internal error: z7script::ConfigBinding() error! bad any_cast"},
      {"bad kind", 3, z7script::ClientSetUp([](ClientApi&) {}),
       "Internal error: z7script::ConfigBinding() bad case!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Error ce;
    s.ConfigBinding(row.kind, row.value, &ce);
    EXPECT_EQ(Text(ce), row.message);
  }
  EXPECT_EQ(s.ClientSetUps().size(), 1u);
  EXPECT_EQ(s.ClientUserSetUps().size(), 1u);
  EXPECT_EQ(s.OptionChecks().size(), 1u);
}

TEST(Z7ScriptTest, OptionCheckKeepsTheExitMarker) {
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  s.ConfigBinding(z7script::kBindOptionCheck, z7script::OptionCheck([](SCR_BINDING_LUA_OPTS o) {
                    return o != SCR_BINDING_LUA_OPTS_EXIT_REPLACEABLE;
                  }),
                  &e);
  ASSERT_TRUE(s.RunString("function f() pcall(os.exit) error('later') end", &e));
  s.RunFunction("f", &e);
  EXPECT_EQ(Text(e), "The Lua os.execute() function was called.");
}

// The accounting follows Lua's own count of the bytes it holds, through allocations whose old
// size is a type tag rather than a size.
TEST(Z7ScriptTest, AccountingMatchesTheState) {
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  ASSERT_TRUE(s.RunString("t = {} for i = 1, 1000 do t[i] = {i, tostring(i)} end", &e));
  lua_State* L = s.State();
  const int64_t lua = int64_t{lua_gc(L, LUA_GCCOUNT, 0)} * 1024 + lua_gc(L, LUA_GCCOUNTB, 0);
  EXPECT_EQ(s.BytesInUse(), lua);
}

// Past 2 GiB a 32-bit count wraps negative and the memory limit would never be reached.
TEST(Z7ScriptTest, ByteCountDoesNotWrapPast2GiB) {
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  const int64_t before = s.BytesInUse();
  const size_t big = size_t{3} << 30;  // reserved, never touched
  void* block = z7script::impl53::Allocator(&s, nullptr, LUA_TUSERDATA, big);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(s.BytesInUse(), before + static_cast<int64_t>(big));
  s.SetLimitsForTest(int64_t{1} << 30, 0);
  EXPECT_TRUE(s.MemoryExceeded());
  s.SetLimitsForTest(0, 0);
  z7script::impl53::Allocator(&s, block, big, 0);
  EXPECT_EQ(s.BytesInUse(), before);
}

// Blocks come from the allocator's cache of freed small blocks and are resized in place when
// they can: every block must still hold its size and keep its bytes, whichever way it was made.
TEST(Z7ScriptTest, BlocksHoldTheirSizeAndKeepTheirBytes) {
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  using Cache = z7script::impl53::BlockCache;
  const int64_t before = s.BytesInUse();
  auto alloc = [&s](void* block, size_t oldSize, size_t newSize) {
    return z7script::impl53::Allocator(&s, block, block ? oldSize : LUA_TSTRING, newSize);
  };
  auto fill = [](void* block, size_t n, int seed) {
    for (size_t i = 0; i < n; ++i) static_cast<unsigned char*>(block)[i] = (i * 7 + seed) & 0xff;
  };
  auto holds = [](void* block, size_t n, int seed) {
    for (size_t i = 0; i < n; ++i) {
      if (static_cast<unsigned char*>(block)[i] != ((i * 7 + seed) & 0xff)) return false;
    }
    return true;
  };
  // Twice over every small size and a little past: the second pass is served from the cache.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<void*> blocks;
    for (size_t n = 1; n <= Cache::kLargest + 40; ++n) {
      void* b = alloc(nullptr, 0, n);
      ASSERT_NE(b, nullptr);
      ASSERT_GE(malloc_usable_size(b), n) << "pass " << pass << ", size " << n;
      fill(b, n, static_cast<int>(n));
      blocks.push_back(b);
    }
    for (size_t n = 1; n <= blocks.size(); ++n) {
      ASSERT_TRUE(holds(blocks[n - 1], n, static_cast<int>(n))) << "size " << n;
      alloc(blocks[n - 1], n, 0);
    }
  }
  EXPECT_GT(s.Impl() ? static_cast<z7script::impl53*>(s.Impl())->CachedBytes() : 0, 0);
  struct Row {
    size_t from, to;
  };
  const Row rows[] = {
      {20, 30},            // same class
      {20, 100},           // to a larger class
      {300, 17},           // to a smaller class
      {500, 4000},         // small to large
      {4000, 200},         // large to small
      {1 << 20, 1 << 19},  // halved: stays in place
      {1 << 20, 1 << 17},  // much smaller: moved
      {1 << 19, 1 << 20},  // grown
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.from) + " -> " + std::to_string(row.to));
    void* b = alloc(nullptr, 0, row.from);
    ASSERT_NE(b, nullptr);
    fill(b, row.from, 3);
    b = alloc(b, row.from, row.to);
    ASSERT_NE(b, nullptr);
    EXPECT_GE(malloc_usable_size(b), row.to);
    EXPECT_TRUE(holds(b, std::min(row.from, row.to), 3));
    fill(b, row.to, 5);
    // Back to the first size and again to the second: a block kept in place must have the room.
    b = alloc(b, row.to, row.from);
    ASSERT_NE(b, nullptr);
    EXPECT_GE(malloc_usable_size(b), row.from);
    EXPECT_TRUE(holds(b, std::min(row.from, row.to), 5));
    fill(b, row.from, 6);
    EXPECT_TRUE(holds(b, row.from, 6));
    alloc(b, row.from, 0);
  }
  EXPECT_EQ(s.BytesInUse(), before);
}

// Garbage of ever other sizes must not pile up in the cache: with the state's own bytes it stays
// within the most the state held (or the floor), however many sizes went through it.
TEST(Z7ScriptTest, TheBlockCacheStaysWithinWhatTheStateHeld) {
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  auto* engine = static_cast<z7script::impl53*>(s.Impl());
  ASSERT_NE(engine, nullptr);
  int64_t most = 0;
  // Each round fills about 8 MiB with strings of one length (its own block class), then drops
  // them; six rounds of garbage would hold about 48 MiB if kept.
  for (int length : {8, 30, 60, 100, 200, 400}) {
    SCOPED_TRACE(length);
    const std::string chunk = "local n = " + std::to_string(length) +
                              " t = {} for i = 1, (8 << 20) // (n + 40) do"
                              " t[i] = string.rep('x', n - 8) .. string.format('%08d', i) end";
    ASSERT_TRUE(s.RunString(chunk.c_str(), &e)) << Text(e);
    most = std::max(most, s.BytesInUse());
    ASSERT_TRUE(s.RunString("t = nil collectgarbage()", &e)) << Text(e);
    EXPECT_GT(engine->CachedBytes(), 0);
    // The collector may have let garbage reach twice the live bytes before it ran.
    EXPECT_LE(engine->CachedBytes() + s.BytesInUse(),
              std::max(z7script::impl53::BlockCache::kFloor, 2 * most));
  }
}

// The cache over collection cycles of a state holding more than the floor: a cycle's garbage is
// kept whole and serves the next cycle; garbage of a new shape takes the place of the old; a class
// no longer asked for is not kept at the expense of those that are.
TEST(Z7ScriptTest, TheBlockCacheFollowsTheShapeOfTheGarbage) {
  using Cache = z7script::impl53::BlockCache;
  Cache cache;
  int64_t most = 0;
  bool withinBound = true;
  struct Cycle {
    size_t served = 0, kept = 0;
  };
  // One cycle: count blocks of n bytes asked for (from the cache where it can, else made at
  // their class size as the allocator makes them), then all given back.
  auto cycle = [&](Cache& into, size_t n, size_t count) {
    Cycle c;
    std::vector<void*> blocks;
    for (size_t i = 0; i < count; ++i) {
      void* b = into.Take(n);
      if (b) {
        ++c.served;
      } else {
        b = std::malloc(Cache::Rounded(n));
      }
      blocks.push_back(b);
    }
    auto inUse = static_cast<int64_t>(n * count);
    most = std::max(most, inUse);
    for (void* b : blocks) {
      inUse -= static_cast<int64_t>(n);
      if (into.Keep(b, n, inUse)) {
        ++c.kept;
      } else {
        std::free(b);
      }
      withinBound = withinBound && inUse + into.Bytes() <= std::max(Cache::kFloor, most);
    }
    return c;
  };
  struct Row {
    size_t n, count;
    size_t served;  // all of them or none
  };
  // About 6 MiB a cycle: strings of 66 bytes (class 80), twice; then 30 bytes (class 32), twice.
  const Row rows[] = {{66, 100000, 0}, {66, 100000, 100000}, {30, 200000, 0}, {30, 200000, 200000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.n) + " bytes");
    const Cycle c = cycle(cache, row.n, row.count);
    EXPECT_EQ(c.served, row.served);
    EXPECT_EQ(c.kept, row.count);
    EXPECT_TRUE(withinBound);
  }
  // With the cache at its bound, a block of the class out of use (66 bytes) is not kept; one of
  // the class in use is, in place of one out of use.
  void* old = std::malloc(Cache::Rounded(66));
  EXPECT_FALSE(cache.Keep(old, 66, most - cache.Bytes()));
  std::free(old);
  void* fresh = std::malloc(Cache::Rounded(30));
  const int64_t inUse = most - cache.Bytes();
  EXPECT_TRUE(cache.Keep(fresh, 30, inUse));
  EXPECT_LE(inUse + cache.Bytes(), most);

  // Two classes in use side by side do not take each other's blocks, each given up costing a
  // malloc later: at the bound, a block of one is refused while the other was asked for lately,
  // and kept once the other has not been asked for in a long while.
  Cache side;
  most = 0;
  ASSERT_EQ(cycle(side, 30, 200000).kept, 200000u);
  void* recent = side.Take(30);
  ASSERT_NE(recent, nullptr);
  std::free(recent);
  std::vector<void*> made;
  made.push_back(std::malloc(Cache::Rounded(66)));
  ASSERT_EQ(side.Take(66), nullptr);
  void* other = std::malloc(Cache::Rounded(66));
  EXPECT_FALSE(side.Keep(other, 66, most - side.Bytes()));
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(side.Take(66), nullptr);
    made.push_back(std::malloc(Cache::Rounded(66)));
  }
  EXPECT_TRUE(side.Keep(other, 66, most - side.Bytes()));
  for (void* b : made) std::free(b);
}

TEST(Z7ScriptTest, LimitsStopTheScriptForGood) {
  struct Row {
    const char* name;
    int64_t memoryAbove;  // memory limit above the bytes in use after set-up; 0: none
    int64_t timeLimit;
    const char* chunk;
    const char* message;  // with %d for the memory limit
  };
  const Row rows[] = {
      {"time", 0, 1000000000, "local i = 0 while true do i = i + 1 end",
       "Script ran over time limit of 00:00:01."},
      {"time, caught and retried", 0, 1000000000,
       "while true do pcall(function() while true do end end) end",
       "Script ran over time limit of 00:00:01."},
      {"memory", 4 << 20, 0,
       "local t = {} while true do t[#t + 1] = string.rep('x', 100) .. #t end",
       "Script ran over memory limit of %lld bytes."},
      {"memory, caught and retried", 4 << 20, 0,
       "local keep = {} while true do pcall(function() while true do keep[#keep + 1] = {} end "
       "end) end",
       "Script ran over memory limit of %lld bytes."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Error e;
    z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
    const int64_t memoryLimit = row.memoryAbove ? s.BytesInUse() + row.memoryAbove : 0;
    s.SetLimitsForTest(memoryLimit, row.timeLimit);
    EXPECT_FALSE(
        s.RunString((std::string("after = false ") + row.chunk + " after = true").c_str(), &e));
    char want[256];
    snprintf(want, sizeof want, row.message, static_cast<long long>(memoryLimit));
    EXPECT_EQ(Text(e), want);
    EXPECT_EQ(Global(s, "after"), "false");
    EXPECT_TRUE(s.Cancelled());
    // Later calls stop too: the breach is not undone by a new run.
    e.Clear();
    s.SetLimitsForTest(0, 0);
    EXPECT_FALSE(s.RunString("function f() local i = 0 while true do i = i + 1 end end f()", &e));
  }
}

TEST(Z7ScriptTest, WithoutLimitsNothingIsStopped) {
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  EXPECT_TRUE(s.RunString("local t = {} for i = 1, 3000000 do t[i % 1000 + 1] = {i} end", &e))
      << Text(e);
  EXPECT_FALSE(s.Cancelled());
  EXPECT_GT(s.Elapsed(), 0);
}

TEST(Z7ScriptTest, CallResultChecks) {
  Error se;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &se);
  lua_State* L = s.State();
  auto call = [L](const char* text) {
    luaL_loadstring(L, text);
    return luabind::Call(L, 0);
  };
  struct Row {
    const char* name;
    const char* script;
    bool preFailed;
    bool want;
    const char* message;
  };
  const Row rows[] = {
      {"success", "return 1", false, false, ""},
      {"success after an earlier failure", "return 1", true, true, "Internal error: earlier"},
      {"failure", "error('late', 0)", false, true,
       "Lua runtime error:  ClientUser::Prompt: late\nstack traceback:\n\t[C]: in function "
       "'error'\n\t[string \"error('late', 0)\"]:1: in main chunk."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Error e;
    if (row.preFailed) e.Set(MsgScript::InternalError).AddTextArg("earlier");
    EXPECT_EQ(CheckScriptCallResult(call(row.script), "Lua", "ClientUser::Prompt", &e), row.want);
    EXPECT_EQ(Text(e), row.message);
  }
  Error e;
  ReportScriptException(luabind::Error("boolean expected, got nil"), "Lua", "loginSSO", &e);
  EXPECT_EQ(Text(e), "Lua runtime error:  loginSSO: boolean expected, got nil.");
}

TEST(Z7ScriptTest, FormatDuration) {
  struct Row {
    int64_t ns;
    const char* want;
  };
  const Row rows[] = {{0, "00:00:00"},
                      {999999999, "00:00:00"},
                      {1000000000, "00:00:01"},
                      {int64_t{3723} * 1000000000, "01:02:03"},
                      {int64_t{360000} * 1000000000, "100:00:00"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(FormatDuration(row.ns).ToString(), row.want);
  }
}

}  // namespace
