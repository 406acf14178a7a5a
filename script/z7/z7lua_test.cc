// The script-side client object Z7.Z7: creation and properties, the connection's life by exception
// level, and the setters with effects beyond a stored value.
#include "script/z7/z7lua.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "script/luabind/luabind.h"
#include "script/testing/z7lua_fixture.h"
#include "support/charset.h"
#include "support/testing/scoped_tunable.h"
#include "support/tunables.h"

namespace {

using script::testing::Z7LuaTest;

// Runs Lua chunks that create Z7.Z7 objects and compares the text they leave in the global out
// with an expected string. Where the effect lies below the script, a test goes on to read the C++
// object behind a Lua global, the process tunables or the messages a scripted server received.
// Tests with a server start it through Serve before the chunk connects, and wait for it to end
// before they read what was sent. Objects that later chunks or C++ code must reach are kept in the
// global z, the others in locals.
struct Row {
  const char* name;
  std::string chunk;
  std::string want;
};

// Adds to the fixture a runner for row tables, access to the native object behind a Lua global and
// a reader for process tunables.
class Z7ObjectTest : public Z7LuaTest {
 protected:
  // N is deduced from the array, so a table can grow without a count to keep in step. The check is
  // an EXPECT, so one failing row does not hide the results of the rows after it.
  template <size_t N>
  void Rows(const Row (&rows)[N]) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(Lua(r.chunk), r.want);
    }
  }
  // The object held by the global of that name.
  Z7Lua::Z7Lua* Object(const char* global) {
    lua_State* L = engine_->State();
    lua_getglobal(L, global);
    Z7Lua::Z7Lua* z = luabind::ToObject<Z7Lua::Z7Lua>(L, -1);
    // The pop restores the stack, and the global still refers to the object. The returned pointer
    // is good only while that holds: once the script drops the object, a collection may destroy
    // it.
    lua_pop(L, 1);
    return z;
  }
  static int32_t Tunable(const char* name) {
    return TunableTable::Value(TunableTable::Lookup(StrPtr(name)));
  }
};

TEST_F(Z7ObjectTest, CreationAndProperties) {
  SetEnv("Z7PORT", "ssl:elsewhere:1666");
  const std::string ignores = Path("ignores.txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a chunk reads it.
  std::ofstream(ignores) << "*.tmp\n";
  // Every row creates its own object, so settings made in one do not reach the next. In the
  // argument errors the object counts as argument 1: a property's value is therefore #2, and the 5
  // in z.run(z, 'info', 5) is #3. The last row spreads its chunk over three lines so that the
  // position in the message, 3, can be told from the first line.
  const Row rows[] = {
      {"defaults",
       "local z = Z7.Z7.new() out = table.concat({z.exception_level, z.api_level, "
       "tostring(z.tagged), "
       "tostring(z.streams), tostring(z.graph), tostring(z.track), z.maxresults, z.maxscanrows, "
       "z.maxlocktime, z.prog, '[' .. z.version .. ']', z.debug}, ' ')",
       "2 100 true true true false 0 0 0 unnamed z7lua script [] 0"},
      {"a plain call and method syntax each make a new unconnected object",
       "local a, b = Z7.Z7.new(), Z7.Z7:new() out = tostring(a ~= b) .. tostring(a:is_connected()) "
       ".. tostring(b:is_connected()) .. tostring(getmetatable(a) == getmetatable(b))",
       "truefalsefalsetrue"},
      {"new refuses an argument that is no table", "out = try(Z7.Z7.new, 5)",
       "bad argument #1 to '?' (table expected, got number)"},
      {"settings round trip",
       "local z = Z7.Z7.new() z.user = 'u1' z.client = 'ws9' z.host = 'h' z.port = '127.0.0.1:9' "
       "z.language = 'fr' z.password = 'pw' z.prog = 'p' z.version = '1.2' z.maxresults = 7 "
       "z.maxscanrows = 8 z.maxlocktime = 9 z.tagged = false z.streams = false z.graph = false "
       "z.ticket_file = '/t' z.trust_file = '/r' "
       "out = table.concat({z.user, z.client, z.host, z.port, z.language, z.password, z.prog, "
       "z.version, z.maxresults, z.maxscanrows, z.maxlocktime, tostring(z.tagged), "
       "tostring(z.streams), tostring(z.graph), z.ticket_file, z.trust_file}, ' ')",
       "u1 ws9 h 127.0.0.1:9 fr pw p 1.2 7 8 9 false false false /t /r"},
      {"ticket and trust files come from the settings",
       "local z = Z7.Z7.new() out = z.ticket_file .. ' ' .. z.trust_file",
       Path("z7tickets.txt") + " " + Path("z7trust.txt")},
      {"read-only properties",
       "local z = Z7.Z7.new() out = try(function() z.cwd = 'x' end) .. '|' .. "
       "try(function() z.errors = {} end) .. '|' .. try(function() z.z7config_file = 'x' end)",
       "property 'cwd' of 'Z7' is read-only|property 'errors' of 'Z7' is read-only|"
       "property 'z7config_file' of 'Z7' is read-only"},
      {"input is write-only", "local z = Z7.Z7.new() out = try(function() return z.input end)",
       "property 'input' of 'Z7' is write-only"},
      {"argument types are checked before the member runs",
       "local z = Z7.Z7.new() out = try(function() z.port = 5 end) .. '|' .. "
       "try(function() z.maxresults = 'x' end) .. '|' .. try(function() z.api_level = 1.5 end) .. "
       "'|' .. try(z.run, z, 'info', 5) .. '|' .. try(z.format_spec, z, 'client', 'x') .. '|' .. "
       "try(z.env, z)",
       "bad argument #2 to '?' (string expected, got number)|"
       "bad argument #2 to '?' (32-bit integer expected, got string)|"
       "bad argument #2 to '?' (32-bit integer expected, got number)|"
       "bad argument #3 to '?' (string expected, got number)|"
       "bad argument #3 to '?' (table expected, got string)|"
       "bad argument #2 to '?' (string expected, got no value)"},
      {"env reads the object's settings",
       "local z = Z7.Z7.new() out = z:env('Z7PORT') .. '|' .. "
       "tostring(z:env('Z7NOSUCHSETTING'))",
       "ssl:elsewhere:1666|nil"},
      {"is_ignored follows the ignore file",
       "local z = Z7.Z7.new() local before = z:is_ignored('" + Path("a.tmp") +
           "') z.ignore_file = '" + ignores +
           "' out = tostring(before) .. tostring(z:is_ignored('" + Path("a.tmp") +
           "')) .. tostring(z:is_ignored('" + Path("a.txt") + "'))",
       "falsetruefalse"},
      {"a raise carries the script's position",
       "local z = Z7.Z7.new()\nlocal ok, e = pcall(function()\n z:disconnect() end)\nout = e",
       "[string \"local z = Z7.Z7.new()...\"]:3: Z7#disconnect - not connected"},
  };
  Rows(rows);
}

TEST_F(Z7ObjectTest, EnviroFileIsNilWithoutOne) {
  // The variable is removed first, as an enviro file named by the environment would make the first
  // expectation fail.
  SetEnv("Z7ENVIRO", std::nullopt);
  EXPECT_EQ(Lua("local z = Z7.Z7.new() out = tostring(z.enviro_file)"), "nil");
  const std::string file = Path("enviro.txt");
  std::ofstream(file) << "Z7USER=fromfile\n";
  // A new object is given the file by assignment, and env then answers from it, so the setter
  // loads the file's settings as well as storing its name.
  EXPECT_EQ(Lua("local z = Z7.Z7.new() z.enviro_file = '" + file +
                "' out = z.enviro_file .. ' ' .. z:env('Z7USER')"),
            file + " fromfile");
}

// The second function appends to the user the first one set, which makes the order visible: run
// the other way round, the result would end as plain "first". Both ways of calling new are
// covered.
TEST_F(Z7ObjectTest, ClientSetUpFunctionsRunInRegistrationOrderOnEveryNewObject) {
  Error e;
  engine_->ConfigBinding(z7script::kBindClientSetUp,
                         z7script::ClientSetUp([](ClientApi& api) { api.SetUser("first"); }), &e);
  engine_->ConfigBinding(z7script::kBindClientSetUp, z7script::ClientSetUp([](ClientApi& api) {
                           api.SetUser((std::string(api.GetUser().Text()) + "+second").c_str());
                         }),
                         &e);
  ASSERT_FALSE(e.Test());
  EXPECT_EQ(Lua("out = Z7.Z7.new().user .. ' ' .. Z7.Z7:new().user"), "first+second first+second");
}

TEST_F(Z7ObjectTest, TheTypeIsInEveryState) {
  // A new engine is made for each level, so the type must be registered anew in each state.
  for (int level : {z7script::kApiLevelExtensions, 1}) {
    SCOPED_TRACE(level);
    NewEngine(level);
    EXPECT_EQ(Lua("out = type(Z7.Z7) .. type(Z7.Z7.new) .. type(Z7.Z7.new().run)"),
              "tablefunctionfunction");
  }
}

// --- Connection life

TEST_F(Z7ObjectTest, ConnectionLifeByExceptionLevel) {
  // Per level: connect twice, track while connected, disconnect twice, a connect that fails.
  ASSERT_TRUE(Serve({"--scenario", "release"}, 3));
  // The chunk gets its level as a vararg and collects one result per step. For the failed connect,
  // gsub strips the script position and sub(1, 13) keeps just "Z7#connect - ", 10 + 3 characters,
  // because the rest of the message depends on the system.
  const std::string chunk = R"(
    local level = ...
    local z = open(level)
    local r = {}
    r[#r + 1] = try(function() return assert(z:connect()) end)
    r[#r + 1] = try(function() z.track = true end) .. ' track=' .. tostring(z.track)
    r[#r + 1] = tostring(z:disconnect())
    r[#r + 1] = try(z.disconnect, z)
    z.port = '127.0.0.1:1'
    local ok, e = pcall(z.connect, z)
    r[#r + 1] = tostring(ok) .. ' ' .. tostring(e):gsub('^%[string ".-"%]:%d+: ', ''):sub(1, 13)
    r[#r + 1] = #z.errors .. ' ' .. #z.messages .. ' ' .. tostring(z:is_connected())
    out = table.concat(r, '|')
  )";
  // Indexed by exception level. Level 0 raises nothing, and track silently stays false. Level 1
  // raises for the track change and the failed connect. Level 2 raises also for the second connect
  // and the second disconnect, which the lower levels let pass.
  const char* wants[] = {
      "ok|ok track=false|true|ok|true false|1 1 false",
      "ok|Z7.track - Can't change performance tracking once you've connected. track=false|true|"
      "ok|false Z7#connect - |1 1 false",
      "Z7#connect - Quorvale client already connected!|Z7.track - Can't change performance "
      "tracking once you've connected. track=false|true|Z7#disconnect - not connected|"
      "false Z7#connect - |1 1 false",
  };
  for (int level = 0; level <= 2; ++level) {
    SCOPED_TRACE(level);
    // The long bracket [==[ lets the chunk keep its own quotes and square brackets unescaped.
    // Setting out to nil first keeps one level's result from being taken for the next one's.
    EXPECT_EQ(
        Lua("out = nil local f = load([==[" + chunk + "]==]) f(" + std::to_string(level) + ")"),
        wants[level]);
  }
  EXPECT_EQ(Finish(), 0) << Dump(60);
}

TEST_F(Z7ObjectTest, AFailedConnectFilesItsErrorAtLevelZero) {
  // The fourth argument of find turns pattern matching off, so the dots in the address match only
  // dots.
  EXPECT_EQ(Lua("local z = Z7.Z7.new() z.exception_level = 0 z.port = '127.0.0.1:1' "
                "local r = z:connect() local e = z.errors[1] "
                "out = tostring(r) .. '|' .. tostring(e == z.messages[1]:to_s()) .. '|' .. "
                "tostring(e:find('127.0.0.1:1', 1, true) ~= nil)"),
            "false|true|true");
}

TEST_F(Z7ObjectTest, ADroppedConnectionIsNoLongerConnected) {
  // Two sessions are needed: the one that 'close' ends and the one the later connect opens.
  ASSERT_TRUE(Serve({"--scenario", "rpc"}, 2));
  EXPECT_EQ(
      Lua("z = open(0) z:run('close') out = tostring(z:is_connected()) .. "
          "tostring(z:is_connected()) .. tostring(z:connect()) .. tostring(z:is_connected())"),
      "falsefalsetruetrue");
  EXPECT_EQ(Finish(), 0) << Dump(60);
}

TEST_F(Z7ObjectTest, CollectingAConnectedObjectClosesItsConnection) {
  ASSERT_TRUE(Serve({"--scenario", "release"}));
  // Setting z to nil drops the last reference. Lua runs an object's finalizer in one collection
  // and frees its memory in a later one, hence two calls.
  EXPECT_EQ(Lua("local z = open() z:run('info') z = nil collectgarbage() collectgarbage() out = 1"),
            "1");
  // Closed by the collection, not by the state's end: the server has seen it already.
  EXPECT_EQ(server_.Wait(), 0) << Dump(60);
  const std::vector<client::testing::Record> sent = Sent();
  // Stops the test here if nothing was recorded, since back() on an empty vector is undefined.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().func, "release2");
}

// --- Setters

TEST_F(Z7ObjectTest, CharsetNoneUtf8AndUnknownNames) {
  const int utf8 = CharSetApi::Lookup("utf8");
  // Zero stands for translation off in the checks below, so the utf8 number must differ from it
  // for them to mean anything.
  ASSERT_GT(utf8, 0);
  EXPECT_EQ(Lua("z = Z7.Z7.new() z.charset = 'utf8' out = z.charset"), "utf8");
  EXPECT_EQ(Object("z")->Client().GetTrans(), utf8);
  // Translation off, the stored setting as it was.
  EXPECT_EQ(Lua("z.charset = 'none' out = z.charset"), "utf8");
  EXPECT_EQ(Object("z")->Client().GetTrans(), 0);
  // Translation is switched on again first, so that a refused name can be seen to leave both the
  // stored setting and the active translation alone. Level 0 refuses it silently; level 1, below,
  // raises.
  EXPECT_EQ(Lua("z.charset = 'utf8' z.exception_level = 0 z.charset = 'klingon' "
                "out = z.charset"),
            "utf8");
  EXPECT_EQ(Object("z")->Client().GetTrans(), utf8);
  EXPECT_EQ(Lua("z.exception_level = 1 out = try(function() z.charset = 'klingon' end) .. '|' .. "
                "z.charset"),
            "Unknown or unsupported charset: klingon|utf8");
}

TEST_F(Z7ObjectTest, DebugSetsTheProcessTraceLevels) {
  // The trace levels belong to the process and not to the object, so both start from a known 0
  // here.
  support::testing::ScopedTunable rpc("rpc", 0);
  support::testing::ScopedTunable ssl("ssl", 0);
  const struct {
    int level;
    int rpc;
    int ssl;
  } rows[] = {{9, 5, 0}, {11, 5, 3}, {8, 0, 0}, {0, 0, 0}};
  Lua("z = Z7.Z7.new()");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.level);
    // The property reads back the number assigned, not the levels derived from it: after 11 it is
    // 11, while rpc is 5 and ssl is 3.
    EXPECT_EQ(Lua("z.debug = " + std::to_string(r.level) + " out = z.debug"),
              std::to_string(r.level));
    EXPECT_EQ(Tunable("rpc"), r.rpc);
    EXPECT_EQ(Tunable("ssl"), r.ssl);
  }
}

TEST_F(Z7ObjectTest, ProtocolVariablesGoIntoTheOpeningMessageOnce) {
  ASSERT_TRUE(Serve({"--scenario", "release"}));
  // api_level and 'named' are both set twice before connecting to show that the later value
  // replaces the earlier one; 'flag' is given no value and must arrive as an empty one.
  EXPECT_EQ(Lua("local z = Z7.Z7.new() z.api_level = 75 z.api_level = 81 z:protocol('flag') "
                "z:protocol('named', 'v') z:protocol('named', 'w') z.port = PORT "
                "out = tostring(z:connect())"),
            "true");
  EXPECT_EQ(Finish(), 0) << Dump(60);
  const std::vector<client::testing::Record> opening = Sent("protocol");
  ASSERT_FALSE(opening.empty());
  const std::vector<std::string> names = opening[0].Names();
  // Get alone would not reveal a leftover 75 next to the 81, so the names are counted too.
  EXPECT_EQ(std::count(names.begin(), names.end(), "api"), 1);
  EXPECT_EQ(opening[0].Get("api"), "81");
  EXPECT_EQ(opening[0].Get("specstring"), "");
  EXPECT_EQ(opening[0].Get("flag"), "");
  EXPECT_EQ(opening[0].Get("named"), "w");
  // A variable that was not sent reads as "<absent>", which keeps it apart from one sent with an
  // empty value, such as flag.
  EXPECT_EQ(opening[0].Get("track"), "<absent>");
}

TEST_F(Z7ObjectTest, APortChangedWhileConnectedIsUsedByTheNextConnect) {
  ASSERT_TRUE(Serve({"--scenario", "release"}));
  client::testing::ScriptedServer second;
  // The second server writes its own transcript, because Sent reports on the fixture's server
  // only.
  const std::string secondTranscript = Path("second.jsonl");
  ASSERT_TRUE(second.StartTcp(secondTranscript, {"--scenario", "release"}));
  // 'first' runs after the port was changed but before the disconnect, so it must still reach the
  // old server; 'second' follows the reconnect and must reach the new one.
  EXPECT_EQ(Lua("z = open() z.port = '" + second.Address() +
                "' z:run('first') z:disconnect() z:connect() z:run('second') z:disconnect() "
                "out = z.port"),
            second.Address());
  EXPECT_EQ(Finish(), 0) << Dump(60);
  // The second transcript is read only after its server has ended, so that it is complete.
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(Sent("user-first").size(), 1u);
  EXPECT_EQ(Sent("user-second").size(), 0u);
  std::vector<std::string> funcs = client::testing::Funcs(
      client::testing::ClientMessages(client::testing::ReadTranscript(secondTranscript)));
  EXPECT_EQ(std::count(funcs.begin(), funcs.end(), "user-second"), 1);
}

TEST_F(Z7ObjectTest, TrackGoesIntoTheOpeningMessageAndStaysThere) {
  ASSERT_TRUE(Serve({"--scenario", "release"}, 2));
  // Track is switched off between the two connects, when no connection forbids the change, and the
  // property does read false afterwards.
  EXPECT_EQ(Lua("local z = Z7.Z7.new() z.port = PORT z.track = true z:connect() z:disconnect() "
                "z.track = false z:connect() out = tostring(z.track)"),
            "false");
  EXPECT_EQ(Finish(), 0) << Dump(60);
  const std::vector<client::testing::Record> openings = Sent("protocol");
  // Both openings are indexed below, so a missing one has to end the test here.
  ASSERT_EQ(openings.size(), 2u);
  EXPECT_EQ(openings[0].Get("track"), "");
  // The client cannot drop a protocol variable once added.
  EXPECT_EQ(openings[1].Get("track"), "");
}

}  // namespace
