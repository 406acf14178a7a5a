// The binding helper from a script's side: the wall, texts, overloads, objects, enumerations, the
// sorted proxy, protected calls, readers, the panic, plain types and calls from a C library's
// callbacks.
#include "script/luabind/luabind.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace luabind {
namespace {

// Holds the state the scripts read and change, plus a count of destructor runs. The count is
// static and nothing sets it back, so a test has to compare it with a value it noted earlier. The
// virtual destructor lets a Square deleted through a Shape pointer be destroyed whole.
struct Shape {
  virtual ~Shape() { ++destroyed; }
  int Area() const { return w * h; }
  int w = 2, h = 3;
  std::string label = "box";
  int secret = 0;
  static int destroyed;
};
int Shape::destroyed = 0;

// Sets both sides to 4, so the inherited Area() gives 16 where a plain Shape gives 2 * 3 = 6. A
// script's result thus shows which object the base method ran on.
struct Square : Shape {
  Square() { w = h = 4; }
};

// Owns one Lua state with the standard libraries and the helper's handlers in place. Closing it
// finalizes whatever objects scripts left behind, so anything those finalizers use must outlive
// it.
class LuaState {
 public:
  LuaState() : L_(luaL_newstate()) {
    luaL_openlibs(L_);
    InstallHandlers(L_);
  }
  ~LuaState() { lua_close(L_); }
  lua_State* get() const { return L_; }

 private:
  lua_State* L_;
};

// Runs text as a chunk and answers its one result as text (or the failure text, "FAILED: ...").
std::string Eval(lua_State* L, const std::string& text) {
  // A chunk that does not compile leaves its message on the stack. It is copied before the pop,
  // since the pointer is good only while Lua holds the string, and "LOAD: " keeps such a failure
  // apart from one raised while running.
  if (luaL_loadstring(L, text.c_str()) != LUA_OK) {
    std::string msg = lua_tostring(L, -1);
    lua_pop(L, 1);
    return "LOAD: " + msg;
  }
  // Takes the loaded chunk off the stack and holds its results in r, so the stack is back at its
  // old height whether the chunk succeeded or failed.
  CallResult r = Call(L, 0);
  if (!r.Ok()) return "FAILED: " + r.Message();
  // The read does not convert: a chunk that returns the number 42 ends up as "(not a string)".
  // That is why the scripts wrap numbers and booleans in tostring or join them with "..".
  std::optional<std::string> s = r.Read<std::string>(0);
  return s ? *s : std::string("(not a string)");
}

// Gives each test a fresh state whose globals cover the helper's features: throwing functions,
// text readers, overloads, an enumeration, two sorted tables and two classes. Changes a script
// makes to them last until that test ends.
class LuabindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lua_State* L = state_.get();
    // The globals table stays at the bottom of the stack through the whole set-up. Each index
    // below counts from the top, so it depends on how many values lie above this table at that
    // moment.
    lua_pushglobaltable(L);
    SetFunction(L, -1, "throwBadAlloc", [](lua_State*) -> int { throw std::bad_alloc(); });
    SetFunction(L, -1, "throwRuntime",
                [](lua_State*) -> int { throw std::runtime_error("gears jammed"); });
    // An int has no what(), so the wall cannot take a text from it and has to supply one of its
    // own.
    SetFunction(L, -1, "throwOther", [](lua_State*) -> int { throw 42; });
    // luaL_checkinteger raises a Lua error rather than a C++ exception of the helper's, so this
    // function shows that the wall lets Lua's own errors through with their text unchanged.
    SetFunction(L, -1, "needInteger", [](lua_State* S) {
      lua_pushinteger(S, luaL_checkinteger(S, 1) * 2);
      return 1;
    });
    SetFunction(L, -1, "strict", [](lua_State* S) {
      // The view points into Lua's string, which stays alive because argument 1 stays on the
      // stack; lua_pushlstring then makes its own copy. Unlike CoerceText below, CheckText refuses
      // a number.
      std::string_view t = CheckText(S, 1);
      lua_pushlstring(S, t.data(), t.size());
      return 1;
    });
    SetFunction(L, -1, "coerce", [](lua_State* S) {
      std::string_view t = CoerceText(S, 1);
      lua_pushlstring(S, t.data(), t.size());
      return 1;
    });
    // Each entry pairs an argument count with the function to run for it. One argument matches
    // neither 0 nor 2, which gives the script an error that names 'pick' and the count.
    PushOverloads(L, "pick",
                  {{0, [](lua_State* S) { return lua_pushstring(S, "none"), 1; }},
                   {2, [](lua_State* S) { return lua_pushstring(S, "two"), 1; }}});
    lua_setfield(L, -2, "pick");
    PushEnum(L, {{"FAIL", 1}, {"PASS", 2}, {"REPLACE", 3}});
    lua_setfield(L, -2, "Action");
    lua_newtable(L);
    // Keys are inserted out of order and each is its own value, so a sorted walk can be told from
    // insertion order and a wrong pairing would show.
    for (const char* k : {"zeta", "alpha", "mid"}) {
      lua_pushstring(L, k);
      lua_setfield(L, -2, k);
    }
    // Pushes a second value and leaves the plain table beneath it. The stack is now globals,
    // table, proxy, hence -3 for the globals in the next call and the extra pop after it.
    PushSortedProxy(L, -1);
    lua_setfield(L, -3, "sorted");
    lua_pop(L, 1);  // the table behind the proxy
    lua_newtable(L);
    for (const char* k : {"zeta", "alpha", "mid"}) {
      lua_pushstring(L, k);
      lua_setfield(L, -2, k);
    }
    // An integer key among the names: the map has to list it after them, although the byte '3'
    // sorts before 'a'. With it the map has four entries.
    lua_pushinteger(L, 3);
    lua_pushstring(L, "three");
    lua_settable(L, -3);
    // Works on the table itself and pushes nothing, so the globals are at -2 here, not at -3 as
    // with the proxy.
    MakeSortedMap(L, -1);
    lua_setfield(L, -2, "map");

    // The calls collect the members, and Register(-1) puts the finished class into the globals
    // table on top. The lambdas receive a Shape already checked and pulled out of argument 1, so
    // none of them tests for a bad self.
    Class<Shape>(L, "Shape")
        .Fn("area", [](lua_State* S, Shape& s) { return lua_pushinteger(S, s.Area()), 1; })
        .Property(
            "label", [](lua_State* S, Shape& s) { return lua_pushstring(S, s.label.c_str()), 1; },
            [](lua_State* S, Shape& s, int v) { s.label = CheckText(S, v); })
        .ReadOnly("width", [](lua_State* S, Shape& s) { return lua_pushinteger(S, s.w), 1; })
        .WriteOnly("secret",
                   [](lua_State* S, Shape& s, int v) { s.secret = (int)luaL_checkinteger(S, v); })
        .Meta("__tostring",
              [](lua_State* S, Shape& s) {
                // lua_pushfstring returns a pointer; the comma drops it and answers 1, the number
                // of results Lua has to take from the stack.
                return lua_pushfstring(S, "Shape(%s)", s.label.c_str()), 1;
              })
        .Static("new",
                [](lua_State* S) {
                  // Ownership passes to Lua: the object is deleted when its userdata is collected,
                  // unless Transfer takes it back first.
                  PushOwned(S, std::make_unique<Shape>());
                  return 1;
                })
        .Static("keep",
                [this](lua_State* S) {
                  // Transfer gives null when the object was already handed over. The assignment
                  // deletes what kept_ held before, so a second keep of the same object answers
                  // false and also destroys the Shape kept by the first. The lambda captures the
                  // fixture, which must live as long as scripts can call it.
                  kept_ = Transfer<Shape>(S, 1);
                  lua_pushboolean(S, kept_ != nullptr);
                  return 1;
                })
        .Register(-1);
    // Registers neither area nor __tostring, so a script that uses them on a Square can only reach
    // them through Base<Shape>.
    Class<Square>(L, "Square")
        .Base<Shape>()
        .Static("new",
                [](lua_State* S) {
                  PushOwned(S, std::make_unique<Square>());
                  return 1;
                })
        .Register(-1);
    lua_pop(L, 1);
    // Tests compare the stack height with 0 later on, so a value left over here would make them
    // fail far from its cause.
    ASSERT_EQ(lua_gettop(L), 0);
  }

  LuaState state_;
  // Declared after state_, so it is destroyed first, while the Lua state is still open.
  std::unique_ptr<Shape> kept_;
};

// Runs each script in turn in one shared state and compares its single text result.
TEST_F(LuabindTest, ScriptOutcomes) {
  struct Row {
    const char* name;
    const char* script;
    const char* want;
  };
  // Order matters, as the rows share their globals. The proxy is listed with three names before a
  // later row adds beta and counts 4, and the row that changes the metatable of io.stdout for good
  // comes last. The gsub in some scripts cuts off the chunk name and line that Lua puts before an
  // error text.
  const Row rows[] = {
      {"bad_alloc is a Lua error pcall catches",
       "local ok, e = pcall(throwBadAlloc) return tostring(ok) .. '|' .. e",
       "false|std::bad_alloc"},
      {"runtime_error keeps its text",
       "local ok, e = pcall(throwRuntime) return tostring(ok) .. '|' .. e", "false|gears jammed"},
      {"a foreign exception gets a text, not a stray stack value",
       "local ok, e = pcall(throwOther, 'junk') return tostring(ok) .. '|' .. tostring(e)",
       "false|unknown C++ exception"},
      {"a Lua error inside a walled function passes through",
       "local ok, e = pcall(needInteger, 'x') return tostring(ok) .. '|' .. e",
       "false|bad argument #1 to 'needInteger' (number expected, got string)"},
      {"walled function works", "return tostring(needInteger(21))", "42"},
      {"strict text refuses a number",
       "local ok, e = pcall(strict, 12) return tostring(ok) .. '|' .. e",
       "false|bad argument #1 to 'strict' (string expected, got number)"},
      {"coercing text converts a number", "return coerce(12)", "12"},
      {"coercing text refuses a table",
       "local ok, e = pcall(coerce, {}) return tostring(ok) .. '|' .. e",
       "false|bad argument #1 to 'coerce' (string expected, got table)"},
      {"overload by count", "return pick() .. pick(1, 2)", "nonetwo"},
      {"no overload for the count", "local ok, e = pcall(pick, 1) return e",
       "no overload of 'pick' takes 1 arguments"},
      {"enumeration reads", "return tostring(Action.PASS + Action.REPLACE)", "5"},
      {"enumeration write",
       "local ok, e = pcall(function() Action.PASS = 7 end) return e .. '|' .. Action.PASS",
       "sol: cannot modify the elements of an enumeration table|2"},
      {"enumeration new key",
       "local ok, e = pcall(function() Action.NEW = 7 end) return e .. '|' .. tostring(Action.NEW)",
       "sol: cannot modify the elements of an enumeration table|nil"},
      {"enumeration pairs and length",
       "local n = 0 for k, v in pairs(Action) do n = n + v end return n .. '|' .. #Action", "6|3"},
      {"sorted pairs in name order",
       "local s = '' for k in pairs(sorted) do s = s .. k .. ',' end return s .. #sorted",
       "alpha,mid,zeta,3"},
      {"sorted proxy takes writes",
       "sorted.beta = 'b' local s = '' for k in pairs(sorted) do s = s .. k end return s .. "
       "#sorted",
       "alphabetamidzeta4"},
      {"sorted map: names in byte order, then the other keys; # counts all",
       "local s = '' for k, v in pairs(map) do s = s .. k .. '=' .. v .. ',' end "
       "map.beta = 'b' map.mid = nil return s .. #map .. '|' .. map.beta .. #map .. "
       "tostring(getmetatable(map))",
       "alpha=alpha,mid=mid,zeta=zeta,3=three,4|b4false"},
      {"method and properties",
       "local s = Shape.new() s.label = 'lid' s.secret = 9 return s:area() .. s.label .. s.width",
       "6lid2"},
      {"read-only property",
       "local s = Shape.new() local ok, e = pcall(function() s.width = 1 end) return "
       "(e:gsub('^%[string .-%]:1: ', ''))",
       "property 'width' of 'Shape' is read-only"},
      {"write-only property",
       "local s = Shape.new() local ok, e = pcall(function() return s.secret end) return "
       "(e:gsub('^%[string .-%]:1: ', ''))",
       "property 'secret' of 'Shape' is write-only"},
      {"unknown property write",
       "local s = Shape.new() local ok, e = pcall(function() s.colour = 1 end) return "
       "(e:gsub('^%[string .-%]:1: ', ''))",
       "'Shape' has no property 'colour'"},
      {"unknown name reads nil", "return tostring(Shape.new().colour)", "nil"},
      {"meta function", "return tostring(Shape.new())", "Shape(box)"},
      {"base method on a derived object", "return tostring(Square.new():area())", "16"},
      {"base meta function inherited", "return tostring(Square.new())", "Shape(box)"},
      {"method with '.' has no self",
       "local s = Shape.new() local ok, e = pcall(s.area) return tostring(ok) .. '|' .. e",
       "false|missing self: argument 1 is not a live 'Shape' (call methods with ':'; an object "
       "handed over to the host can no longer be used)"},
      {"use after transfer",
       "local s = Shape.new() assert(Shape.keep(s)) local ok, e = pcall(s.area, s) "
       "return tostring(ok) .. '|' .. e:sub(1, 12)",
       "false|missing self"},
      {"transfer only once", "local s = Shape.new() Shape.keep(s) return tostring(Shape.keep(s))",
       "false"},
      {"another class's object is no self",
       "local ok, e = pcall(Shape.new().area, io.stdout) return e:sub(1, 12)", "missing self"},
      {"a trapped foreign metatable is only read raw",
       "setmetatable(getmetatable(io.stdout), {__index = function() error('trap') end}) "
       "local ok, e = pcall(Shape.new().area, io.stdout) return e:sub(1, 12)",
       "missing self"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Eval(state_.get(), row.script), row.want);
    // Checked after every row, so that a leak is reported under the row that caused it.
    EXPECT_EQ(lua_gettop(state_.get()), 0);
  }
}

// Follows the destructor count through the three ways of giving an object to Lua: owned, borrowed
// and shared.
TEST_F(LuabindTest, OwnedObjectsAreDeletedOnceBorrowedNever) {
  lua_State* L = state_.get();
  Shape borrowed;
  // Noted after borrowed is made, and borrowed lives to the end of the test, so every change in
  // the count comes from objects the scripts created.
  const int before = Shape::destroyed;
  PushBorrowed(L, &borrowed);
  lua_setglobal(L, "b");
  // The new Shape is garbage at once, and dropping b makes the borrowed userdata garbage too. Both
  // get collected, but only the owned one may add to the count.
  EXPECT_EQ(Eval(L, "Shape.new() b = nil collectgarbage() collectgarbage() return 'x'"), "x");
  EXPECT_EQ(Shape::destroyed, before + 1);  // the owned one only
  EXPECT_EQ(Eval(L, "local s = Shape.new() Shape.keep(s) s = nil collectgarbage() return 'x'"),
            "x");
  EXPECT_EQ(Shape::destroyed, before + 1);  // kept by the host now
  ASSERT_NE(kept_, nullptr);
  // The host's pointer is now the sole owner, so the second deletion happens here: before + 2.
  kept_.reset();
  EXPECT_EQ(Shape::destroyed, before + 2);

  auto shared = std::make_shared<Shape>();
  PushShared(L, shared);
  lua_setglobal(L, "sh");
  // One count is the local pointer, the other the copy inside the userdata. Collecting the
  // userdata releases its share and brings the count back to 1.
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(Eval(L, "sh = nil collectgarbage() collectgarbage() return 'x'"), "x");
  EXPECT_EQ(shared.use_count(), 1);
}

TEST_F(LuabindTest, PanicOutsideAProtectedCallReachesTheHost) {
  lua_State* L = state_.get();
  // lua_error raises whatever value is on top, here this text, and with no protected call around
  // it Lua goes to the panic handler. A panic handler that returned would make Lua abort the
  // process, so the handler has to leave by throwing.
  lua_pushstring(L, "unguarded failure");
  try {
    lua_error(L);
    FAIL() << "lua_error returned";
  } catch (const Error& ex) {
    EXPECT_STREQ(ex.what(), "unguarded failure");
  }
  // No protected call was there to restore the stack, so whatever the failure left on it is
  // cleared by hand.
  lua_settop(L, 0);
  // The state still runs protected code afterwards.
  EXPECT_EQ(Eval(L, "return 'alive'"), "alive");
}

TEST_F(LuabindTest, CallResultsAndReaders) {
  lua_State* L = state_.get();
  struct Row {
    const char* name;
    const char* script;
    bool ok;
    const char* message;  // contained in the failure message
  };
  const Row rows[] = {
      {"success", "return 1", true, ""},
      {"runtime error located with a traceback", "local x = nil\nerror('boom')", false,
       "[string \"local x = nil...\"]:2: boom\nstack traceback:"},
      {"non-string error object", "error({})", false, "(error object is a table value)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(luaL_loadstring(L, row.script), LUA_OK);
    CallResult r = Call(L, 0);
    EXPECT_EQ(r.Ok(), row.ok);
    // An empty expected text is found in any string, so this line checks nothing for the success
    // row.
    EXPECT_NE(r.Message().find(row.message), std::string::npos) << r.Message();
    EXPECT_EQ(lua_gettop(L), 0);
  }

  // Seven results, numbered from 0 in the reads below. The last one holds a nested table, which
  // has no text form, and this makes the whole map unreadable rather than leaving out one entry.
  ASSERT_EQ(luaL_loadstring(L, "return 2, 2.0, '2', true, {a = 'x', [3] = 4}, sorted, {f = {}}"),
            LUA_OK);
  CallResult r = Call(L, 0);
  ASSERT_TRUE(r.Ok());
  ASSERT_EQ(r.Count(), 7);
  EXPECT_EQ(r.Read<int>(0), 2);
  EXPECT_EQ(r.Read<int64_t>(1), std::nullopt);  // a float is not an integer
  EXPECT_EQ(r.Read<double>(1), 2.0);
  EXPECT_EQ(r.Read<int>(2), std::nullopt);  // nor is a text
  EXPECT_EQ(r.Read<std::string>(0), std::nullopt);
  EXPECT_EQ(r.Read<std::string>(2), "2");
  EXPECT_EQ(r.Read<bool>(3), true);
  // Integer keys and values are turned into text here, [3] = 4 becoming "3" and "4", although a
  // plain string read of a number is refused.
  EXPECT_EQ(r.Read<StringMap>(4), (StringMap{{"a", "x"}, {"3", "4"}}));
  EXPECT_EQ(r.Read<StringMap>(5),
            (StringMap{{"alpha", "alpha"}, {"mid", "mid"}, {"zeta", "zeta"}}));
  EXPECT_EQ(r.Read<StringMap>(6), std::nullopt);
  EXPECT_EQ(r.Read<bool>(7), std::nullopt);  // past the last: nil
  try {
    // Get throws where Read answers nullopt. Result 1 is the float 2.0, and Lua's type name for it
    // is "number", which explains the odd-looking message.
    r.Get<int>(1);
    FAIL() << "no throw";
  } catch (const Error& ex) {
    EXPECT_STREQ(ex.what(), "32-bit integer expected, got number");
  }
  // Every one of many results is kept, up to the last.
  ASSERT_EQ(
      luaL_loadstring(L, "local t = {} for i = 1, 250 do t[i] = i end return table.unpack(t)"),
      LUA_OK);
  // 250 results are far more than the 20 free slots Lua promises a C function, so this works only
  // if the call makes room for them.
  CallResult many = Call(L, 0);
  ASSERT_EQ(many.Count(), 250);
  EXPECT_EQ(many.Read<int>(0), 1);
  EXPECT_EQ(many.Read<int>(249), 250);

  // 2^40 does not fit 32 bits. The int read has to refuse it rather than cut it down, while the
  // 64-bit read returns it whole. The braces make the shift a 64-bit one; on a plain int it would
  // be undefined.
  lua_pushinteger(L, int64_t{1} << 40);
  EXPECT_EQ(Read<int>(L, -1), std::nullopt);
  EXPECT_EQ(Read<int64_t>(L, -1), int64_t{1} << 40);
  lua_pop(L, 1);
}

TEST_F(LuabindTest, RefsOutliveTheStackAndCopiesAreIndependent) {
  lua_State* L = state_.get();
  lua_pushstring(L, "kept");
  Ref a = Ref::Pop(L);
  EXPECT_EQ(lua_gettop(L), 0);
  // The copy must hold the value by itself: resetting a leaves b readable. A move, by contrast,
  // empties its source, as b shows further down.
  Ref b = a;
  a.Reset();
  EXPECT_FALSE(a.Valid());
  EXPECT_EQ(Read<std::string>(a), std::nullopt);
  EXPECT_EQ(Read<std::string>(b), "kept");
  Ref c = std::move(b);
  EXPECT_FALSE(b.Valid());
  EXPECT_EQ(c.Type(), LUA_TSTRING);
  // Popping a nil gives a Ref that is not valid, so Valid() cannot tell a stored nil from a Ref
  // that was reset.
  lua_pushnil(L);
  Ref n = Ref::Pop(L);
  EXPECT_FALSE(n.Valid());
  EXPECT_EQ(n.Type(), LUA_TNIL);

  {
    // Made at height 0. When the block ends, the guard cuts the stack to that height plus what
    // Keep allows, so of the two numbers pushed one remains.
    StackGuard guard(L);
    lua_pushinteger(L, 1);
    lua_pushinteger(L, 2);
    guard.Keep(1);
  }
  EXPECT_EQ(lua_gettop(L), 1);
  lua_settop(L, 0);
}

// What the cache pushes for text at a place, taken off the stack again; "<not a string>" when the
// value pushed is not one, so that no text given can equal it.
std::string PushedText(lua_State* L, TextCache& cache, int table, int place,
                       const std::string& text) {
  cache.Push(L, table, place, text.data(), text.size());
  size_t n = 0;
  // The type is tested first because lua_tolstring would turn a number into a string, and a
  // wrongly pushed number would then pass. The length goes along so that bytes after a NUL are
  // compared too.
  const char* got = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &n) : nullptr;
  std::string out = got ? std::string(got, n) : std::string("<not a string>");
  lua_pop(L, 1);
  return out;
}

TEST_F(LuabindTest, TextCachePushesTheTextItIsGiven) {
  lua_State* L = state_.get();
  const std::string longest(TextCache::kLongest, 'x');
  struct Row {
    int place;
    std::string text;
  };
  // Places that hold a text and are then given another, a prefix or an extension of it, bytes
  // that differ after a NUL, texts too long to keep and places outside the cache.
  const Row rows[] = {
      {0, "depotFile"},
      {1, "headRev"},
      {0, "depotFile"},
      {0, "depotFil"},
      {0, "depotFile"},
      {0, "depotFiles"},
      {2, std::string("a\0b", 3)},
      {2, std::string("a\0c", 3)},
      {2, ""},
      {2, std::string("a\0c", 3)},
      {3, longest},
      {3, longest + "y"},
      {3, longest},
      {-1, "neg"},
      {TextCache::kPlaces - 1, "last"},
      {TextCache::kPlaces, "past"},
      {TextCache::kPlaces, "past"},
      {1, "headRev"},
  };
  TextCache cache;
  // Round 0 starts with an empty cache, round 1 with the texts the round before left in it, and
  // round 2 after a reset. The same rows thus meet places that are empty, filled and cleared.
  for (int round = 0; round < 3; ++round) {
    // A reset cache starts over and still pushes what it is given.
    if (round == 2) cache.Reset();
    // The popped table is asked for again in each round, and its index is kept as an absolute one,
    // which stays right while texts are pushed above it.
    const int table = cache.Open(L);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(round) + ": place " + std::to_string(row.place) + ", " +
                   std::to_string(row.text.size()) + " bytes");
      EXPECT_EQ(PushedText(L, cache, table, row.place, row.text), row.text);
      // table is the top index when nothing lies above it, so this shows that each push added
      // exactly one value, the one PushedText removed.
      ASSERT_EQ(lua_gettop(L), table);
    }
    lua_pop(L, 1);
  }
  cache.Reset();
}

// The empty string the cache keeps is there whatever the places hold.
TEST_F(LuabindTest, TextCachePushesTheEmptyString) {
  lua_State* L = state_.get();
  TextCache cache;
  const int table = cache.Open(L);
  auto empty = [&] {
    cache.PushEmpty(L, table);
    // lua_rawlen gives the byte length of a string, so a string of length 0 is told from nil and
    // from a text that one of the places holds.
    const bool ok = lua_type(L, -1) == LUA_TSTRING && lua_rawlen(L, -1) == 0;
    lua_pop(L, 1);
    return ok;
  };
  EXPECT_TRUE(empty());
  // Runs from one below the first place to one past kPlaces, so places outside the cache are tried
  // as well as every place in it. Each gets a text of its own, such as "x0" or "x1".
  for (int place = -1; place <= TextCache::kPlaces + 1; ++place) {
    const std::string text = "x" + std::to_string(place);
    cache.Push(L, table, place, text.data(), text.size());
    lua_pop(L, 1);
  }
  EXPECT_TRUE(empty());
  EXPECT_EQ(lua_gettop(L), table);
  lua_pop(L, 1);
  cache.Reset();
}

// Every length the cache keeps, against texts of that length that differ from it in one byte
// anywhere: the cache compares in words, and a byte in none of them would go unseen.
TEST_F(LuabindTest, TextCacheSeesADifferenceAnywhere) {
  lua_State* L = state_.get();
  TextCache cache;
  const int table = cache.Open(L);
  // Every text goes to the same place, so each push is compared with the text pushed just before
  // it.
  auto pushed = [&](const std::string& text) { return PushedText(L, cache, table, 5, text); };
  for (size_t n = 1; n <= TextCache::kLongest; ++n) {
    std::string base(n, 'a');
    // Letters run from a to z and start over, so neighbouring bytes differ. '#' is not among them,
    // so the changed text differs from base at every position.
    for (size_t i = 0; i < n; ++i) base[i] = static_cast<char>('a' + i % 26);
    for (size_t at = 0; at < n; ++at) {
      SCOPED_TRACE(std::to_string(n) + " bytes, differing at " + std::to_string(at));
      std::string other = base;
      other[at] = '#';
      // From the second position on, this push finds base already held and tests a match. The next
      // replaces it with a text of equal length, and the third has to notice the same one-byte
      // difference in the other direction.
      ASSERT_EQ(pushed(base), base);
      ASSERT_EQ(pushed(other), other);
      ASSERT_EQ(pushed(base), base);
    }
  }
  lua_pop(L, 1);
  cache.Reset();
}

TEST(LuabindRunTest, FailureTextsNameTheKind) {
  LuaState state;
  lua_State* L = state.get();
  struct Row {
    const char* name;
    const char* text;
    const char* want;  // prefix of the thrown text
  };
  const Row rows[] = {
      {"syntax", "return +", "syntax error: [string \"return +\"]:1:"},
      {"runtime", "error('late')", "[string \"error('late')\"]:1: late\nstack traceback:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      RunText(L, row.text);
      FAIL() << "no throw";
    } catch (const Error& ex) {
      // rfind with start 0 can match only at the beginning, so this is a prefix test. It leaves
      // the traceback and the parser's own wording free to vary.
      EXPECT_EQ(std::string(ex.what()).rfind(row.want, 0), 0u) << ex.what();
    }
  }
  try {
    RunFile(L, "/nonexistent/dir/x.lua");
    FAIL() << "no throw";
  } catch (const Error& ex) {
    EXPECT_EQ(std::string(ex.what()).rfind("file error: cannot open /nonexistent/dir/x.lua", 0), 0u)
        << ex.what();
  }
  // The leading '=' tells Lua to use the rest of the chunk name as it stands, without the [string
  // "..."] form seen in the rows above.
  EXPECT_NO_THROW(RunText(L, "x = 1", "=named"));
  EXPECT_EQ(lua_gettop(L), 0);
}

// --- Plain types and function tables

struct Counter {
  lua_Integer n;
};
// Named arrays rather than literals, because NewObject takes the name as a template argument and a
// string literal cannot be one.
constexpr char kCounterType[] = "test.counter";
constexpr char kOtherType[] = "test.other";

int CounterAdd(lua_State* L) {
  // Raises a Lua error unless argument 1 is a userdata of this type, so the cast is reached only
  // for a real counter. Adding 2 and then 3 changes the same object in place and gives 5.
  auto* c = static_cast<Counter*>(CheckUserdata(L, 1, kCounterType));
  c->n += luaL_checkinteger(L, 2);
  lua_pushinteger(L, c->n);
  return 1;
}

int CounterToString(lua_State* L) {
  // The %d of lua_pushfstring reads an int from the argument list, so the wider lua_Integer must
  // be narrowed before it is passed.
  lua_pushfstring(L, "counter %d",
                  static_cast<int>(static_cast<Counter*>(lua_touserdata(L, 1))->n));
  return 1;
}

template <const char* kType>
int NewObject(lua_State* L) {
  // Lua does not clear the memory it hands out, so n is set here. Both test types use this same
  // layout, which leaves the metatable as the one thing that tells them apart.
  static_cast<Counter*>(lua_newuserdata(L, sizeof(Counter)))->n = 0;
  // Finds the metatable by name in the registry, so NewType must have run for kType before a
  // script calls this function.
  luaL_setmetatable(L, kType);
  return 1;
}

int PushUpvalue(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  return 1;
}

TEST(LuabindModuleTest, PlainTypesAndFunctionTables) {
  LuaState state;
  lua_State* L = state.get();
  const FunctionEntry methods[] = {{"add", Walled<CounterAdd>}};
  const FunctionEntry meta[] = {{"__tostring", Walled<CounterToString>}};
  // Answers true when it made the type, and leaves the metatable on the stack. kName makes
  // getmetatable show scripts the type's name instead of the table.
  ASSERT_TRUE(NewType(L, kCounterType, methods, meta, MetatableLock::kName));
  // Takes a reference to the metatable without removing it, hence the pop. It is compared below
  // with what a second NewType leaves on the stack.
  const Ref made(L, -1);
  lua_pop(L, 1);
  // A second making keeps the first: its methods stay.
  ASSERT_FALSE(NewType(L, kCounterType, {}, {}, MetatableLock::kFalse));
  made.Push(L);
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_pop(L, 2);
  ASSERT_TRUE(NewType(L, kOtherType, {}, {}, MetatableLock::kFalse));
  lua_pop(L, 1);
  const FunctionEntry globals[] = {{"counter", Walled<NewObject<kCounterType>>},
                                   {"other", Walled<NewObject<kOtherType>>},
                                   {"add", Walled<CounterAdd>}};
  lua_pushglobaltable(L);
  SetFunctions(L, -1, globals);
  // The shared value now lies above the globals table, so the call below names the table as -2 and
  // the upvalue as -1. The value is not consumed, and the pop of two removes both.
  lua_pushliteral(L, "shared");
  const FunctionEntry withUpvalue[] = {{"up1", Walled<PushUpvalue>}, {"up2", Walled<PushUpvalue>}};
  SetFunctions(L, -2, withUpvalue, -1);
  lua_pop(L, 2);
  ASSERT_EQ(lua_gettop(L), 0);

  struct Row {
    const char* name;
    const char* script;
    const char* want;
  };
  // Lua can name a function in an argument error when it finds it as a global, as with 'add'. The
  // method reached through pcall has no such name and shows as '?'.
  const Row rows[] = {
      {"a method finds its object", "local c = counter() c:add(2) return tostring(c:add(3))", "5"},
      {"meta functions", "return tostring(counter())", "counter 0"},
      {"getmetatable shows the name", "return tostring(getmetatable(counter()))", "test.counter"},
      {"or false", "return tostring(getmetatable(other()))", "false"},
      {"a method refuses another type's object",
       "local ok, e = pcall(counter().add, other(), 1) return e",
       "bad argument #1 to '?' (test.counter expected, got test.other)"},
      {"outside a method the registry's check stands", "return tostring(add(counter(), 4))", "4"},
      {"and refuses as a method does", "local ok, e = pcall(add, other(), 1) return e",
       "bad argument #1 to 'add' (test.counter expected, got test.other)"},
      {"a value that is no userdata", "local ok, e = pcall(add, {}, 1) return e",
       "bad argument #1 to 'add' (test.counter expected, got table)"},
      {"every function of a table gets the upvalue", "return up1() .. up2()", "sharedshared"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Eval(L, row.script), row.want);
  }
}

// --- Calls from a C library's callbacks

// What a callback of the stand-in library reaches: the Lua side of the library call, the stack
// index of the script's function it calls, and the stack room it asks for.
struct Handle {
  ParkedError call;
  int fn = 0;
  // CallScript pushes two values, the function and the item, so the default covers them. Drive
  // replaces it with the script's own number.
  int room = 3;
};

// A callback as a C library sees it: answers whether to go on, never raises.
bool CallScript(void* ud, int item) noexcept {
  auto* h = static_cast<Handle*>(ud);
  // Gives null once a failure is parked, so later callbacks answer false without touching Lua and
  // the first error value is kept.
  lua_State* L = h->call.Ready();
  if (!L || !h->call.Room(h->room)) return false;
  lua_pushvalue(L, h->fn);
  lua_pushinteger(L, item);
  // A failing script function makes this answer false and parks the error. It must not escape,
  // because an exception leaving a noexcept function ends the program.
  return h->call.Call(1, 0);
}

// A stand-in for a C library that calls back: per item it calls each handle's callback, and it
// goes on after an abort, counting them. It has C++ frames only, so a Lua error thrown through it
// would cut its loop short.
struct FakeLibrary {
  int visited = 0;
  int aborts = 0;
  void Run(int items, Handle* const* handles, int count) {
    for (int i = 1; i <= items; ++i) {
      ++visited;
      // Every callback is still called after one has failed, and each false adds one. With two
      // handles and three items there are six calls.
      for (int h = 0; h < count; ++h) aborts += CallScript(handles[h], i) ? 0 : 1;
    }
  }
};

// drive(items, room, f[, g]): runs the library over items with a handle calling f and, given g, a
// second one on the same thread calling g; sets the globals visited and aborts, then raises what
// the callbacks parked.
int Drive(lua_State* L) {
  const int items = static_cast<int>(luaL_checkinteger(L, 1));
  const int room = static_cast<int>(luaL_checkinteger(L, 2));
  // Arguments are checked before either call is opened, so a bad one raises while nothing is open
  // yet.
  luaL_checktype(L, 3, LUA_TFUNCTION);
  const int count = lua_isnoneornil(L, 4) ? 1 : 2;
  // Fixes the height at 4 whatever the script passed: f is at index 3, and g is at 4 or nil there.
  // The handles store these numbers, so the arguments must stay where they are until the library
  // returns.
  lua_settop(L, 4);
  Handle f, g;
  f.fn = 3, f.room = room;
  g.fn = 4, g.room = room;
  Handle* const handles[] = {&f, &g};
  // Taken before either Open, so it is the height without anything the two calls put on the stack.
  const int base = lua_gettop(L);
  f.call.Open(L);
  g.call.Open(L);
  FakeLibrary library;
  library.Run(items, handles, count);
  f.call.Close();
  g.call.Close();
  // The globals are set before anything is raised, since raising leaves this function. A script
  // that caught the error can then still read both counts.
  lua_pushinteger(L, library.visited);
  lua_setglobal(L, "visited");
  lua_pushinteger(L, library.aborts);
  lua_setglobal(L, "aborts");
  if (count == 1) {
    f.call.Raise(L, "no stack room");
  } else {
    // The failure raised is the earliest in time, not the first handle's: when g fails on item 1
    // and f on item 2, the script gets g's error.
    ParkedError::RaiseParked(L, base, f.call.NoRoom() || g.call.NoRoom(), "no stack room");
  }
  return 0;
}

// turn(): answers what a callback giving the count hook its turn is told, then raises what it
// parked.
int Turn(lua_State* L) {
  ParkedError call;
  call.Open(L);
  const bool ok = call.CountHookTurn();
  call.Close();
  // Does not return if the hook's error was parked, so the boolean below is pushed only when the
  // turn went well.
  call.Raise(L, "no stack room");
  lua_pushboolean(L, ok);
  return 1;
}

// Raises from inside the hook, as a host would to stop a script that runs too long.
void TimeIsUp(lua_State* L, lua_Debug*) { luaL_error(L, "time is up"); }

TEST(LuabindModuleTest, ParkedCallbackErrorsAreRaisedOnceTheLibraryReturns) {
  LuaState state;
  lua_State* L = state.get();
  const FunctionEntry globals[] = {{"drive", Walled<Drive>}, {"turn", Walled<Turn>}};
  lua_pushglobaltable(L);
  SetFunctions(L, -1, globals);
  lua_pop(L, 1);
  struct Row {
    const char* name;
    const char* script;
    const char* want;
  };
  // In the second row the function fails on item 2 of 4: all 4 items are visited, and items 2, 3
  // and 4 count as aborts, which makes 3. In the row with two functions only f's first call
  // succeeds, so 5 of the 6 calls are aborts.
  const Row rows[] = {
      {"no failure: every callback runs",
       "local seen = {} drive(3, 3, function(i) seen[#seen + 1] = i end) "
       "return table.concat(seen, ',') .. ' ' .. visited .. ' ' .. aborts",
       "1,2,3 3 0"},
      {"the first failure's very value is raised after the library's loop; later callbacks run "
       "no Lua",
       "local seen, marker = {}, {} "
       "local ok, e = pcall(drive, 4, 3, function(i) seen[#seen + 1] = i "
       "  if i == 2 then error(marker) end end) "
       "return tostring(ok) .. ' ' .. tostring(e == marker) .. ' ' .. table.concat(seen, ',') .. "
       "' ' .. visited .. ' ' .. aborts",
       "false true 1,2 4 3"},
      {"no stack room fails the call with the text given",
       "local n = 0 local ok, e = pcall(drive, 2, 10000000, function() n = n + 1 end) "
       "return tostring(ok) .. ' ' .. e .. ' ' .. n .. ' ' .. aborts",
       "false no stack room 0 2"},
      {"two calls on one thread: each goes on alone, and the first failure of all is raised",
       "local seen = {} "
       "local ok, e = pcall(drive, 3, 3, "
       "  function(i) seen[#seen + 1] = 'f' .. i if i == 2 then error('f2', 0) end end, "
       "  function(i) seen[#seen + 1] = 'g' .. i if i == 1 then error('g1', 0) end end) "
       "return e .. ' ' .. table.concat(seen, ',') .. ' ' .. aborts",
       "g1 f1,g1,f2 5"},
      {"with no count hook the turn goes on", "return tostring(turn())", "true"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Eval(L, row.script), row.want);
  }
  // A count hook that raises (a host's time limit): its error is parked like a callback's.
  lua_sethook(L, TimeIsUp, LUA_MASKCOUNT, 1000000000);
  EXPECT_EQ(Eval(L, "local ok, e = pcall(turn) return tostring(ok) .. ' ' .. e"),
            "false time is up");
  lua_sethook(L, nullptr, 0, 0);
  EXPECT_EQ(lua_gettop(L), 0);
}

}  // namespace
}  // namespace luabind
