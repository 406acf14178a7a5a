// The binding helper from a script's side: the wall, texts, overloads, objects, enumerations, the
// sorted proxy, protected calls, readers and the panic.
#include "script/luabind/luabind.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace luabind {
namespace {

struct Shape {
  virtual ~Shape() { ++destroyed; }
  int Area() const { return w * h; }
  int w = 2, h = 3;
  std::string label = "box";
  int secret = 0;
  static int destroyed;
};
int Shape::destroyed = 0;

struct Square : Shape {
  Square() { w = h = 4; }
};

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
  if (luaL_loadstring(L, text.c_str()) != LUA_OK) {
    std::string msg = lua_tostring(L, -1);
    lua_pop(L, 1);
    return "LOAD: " + msg;
  }
  CallResult r = Call(L, 0);
  if (!r.Ok()) return "FAILED: " + r.Message();
  std::optional<std::string> s = r.Read<std::string>(0);
  return s ? *s : std::string("(not a string)");
}

class LuabindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lua_State* L = state_.get();
    lua_pushglobaltable(L);
    SetFunction(L, -1, "throwBadAlloc", [](lua_State*) -> int { throw std::bad_alloc(); });
    SetFunction(L, -1, "throwRuntime",
                [](lua_State*) -> int { throw std::runtime_error("gears jammed"); });
    SetFunction(L, -1, "throwOther", [](lua_State*) -> int { throw 42; });
    SetFunction(L, -1, "needInteger", [](lua_State* S) {
      lua_pushinteger(S, luaL_checkinteger(S, 1) * 2);
      return 1;
    });
    SetFunction(L, -1, "strict", [](lua_State* S) {
      std::string_view t = CheckText(S, 1);
      lua_pushlstring(S, t.data(), t.size());
      return 1;
    });
    SetFunction(L, -1, "coerce", [](lua_State* S) {
      std::string_view t = CoerceText(S, 1);
      lua_pushlstring(S, t.data(), t.size());
      return 1;
    });
    PushOverloads(L, "pick",
                  {{0, [](lua_State* S) { return lua_pushstring(S, "none"), 1; }},
                   {2, [](lua_State* S) { return lua_pushstring(S, "two"), 1; }}});
    lua_setfield(L, -2, "pick");
    PushEnum(L, {{"FAIL", 1}, {"PASS", 2}, {"REPLACE", 3}});
    lua_setfield(L, -2, "Action");
    lua_newtable(L);
    for (const char* k : {"zeta", "alpha", "mid"}) {
      lua_pushstring(L, k);
      lua_setfield(L, -2, k);
    }
    PushSortedProxy(L, -1);
    lua_setfield(L, -3, "sorted");
    lua_pop(L, 1);  // the table behind the proxy
    lua_newtable(L);
    for (const char* k : {"zeta", "alpha", "mid"}) {
      lua_pushstring(L, k);
      lua_setfield(L, -2, k);
    }
    lua_pushinteger(L, 3);
    lua_pushstring(L, "three");
    lua_settable(L, -3);
    MakeSortedMap(L, -1);
    lua_setfield(L, -2, "map");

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
                return lua_pushfstring(S, "Shape(%s)", s.label.c_str()), 1;
              })
        .Static("new",
                [](lua_State* S) {
                  PushOwned(S, std::make_unique<Shape>());
                  return 1;
                })
        .Static("keep",
                [this](lua_State* S) {
                  kept_ = Transfer<Shape>(S, 1);
                  lua_pushboolean(S, kept_ != nullptr);
                  return 1;
                })
        .Register(-1);
    Class<Square>(L, "Square")
        .Base<Shape>()
        .Static("new",
                [](lua_State* S) {
                  PushOwned(S, std::make_unique<Square>());
                  return 1;
                })
        .Register(-1);
    lua_pop(L, 1);
    ASSERT_EQ(lua_gettop(L), 0);
  }

  LuaState state_;
  std::unique_ptr<Shape> kept_;
};

TEST_F(LuabindTest, ScriptOutcomes) {
  struct Row {
    const char* name;
    const char* script;
    const char* want;
  };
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
    EXPECT_EQ(lua_gettop(state_.get()), 0);
  }
}

TEST_F(LuabindTest, OwnedObjectsAreDeletedOnceBorrowedNever) {
  lua_State* L = state_.get();
  Shape borrowed;
  const int before = Shape::destroyed;
  PushBorrowed(L, &borrowed);
  lua_setglobal(L, "b");
  EXPECT_EQ(Eval(L, "Shape.new() b = nil collectgarbage() collectgarbage() return 'x'"), "x");
  EXPECT_EQ(Shape::destroyed, before + 1);  // the owned one only
  EXPECT_EQ(Eval(L, "local s = Shape.new() Shape.keep(s) s = nil collectgarbage() return 'x'"),
            "x");
  EXPECT_EQ(Shape::destroyed, before + 1);  // kept by the host now
  ASSERT_NE(kept_, nullptr);
  kept_.reset();
  EXPECT_EQ(Shape::destroyed, before + 2);

  auto shared = std::make_shared<Shape>();
  PushShared(L, shared);
  lua_setglobal(L, "sh");
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(Eval(L, "sh = nil collectgarbage() collectgarbage() return 'x'"), "x");
  EXPECT_EQ(shared.use_count(), 1);
}

TEST_F(LuabindTest, PanicOutsideAProtectedCallReachesTheHost) {
  lua_State* L = state_.get();
  lua_pushstring(L, "unguarded failure");
  try {
    lua_error(L);
    FAIL() << "lua_error returned";
  } catch (const Error& ex) {
    EXPECT_STREQ(ex.what(), "unguarded failure");
  }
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
    EXPECT_NE(r.Message().find(row.message), std::string::npos) << r.Message();
    EXPECT_EQ(lua_gettop(L), 0);
  }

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
  EXPECT_EQ(r.Read<StringMap>(4), (StringMap{{"a", "x"}, {"3", "4"}}));
  EXPECT_EQ(r.Read<StringMap>(5),
            (StringMap{{"alpha", "alpha"}, {"mid", "mid"}, {"zeta", "zeta"}}));
  EXPECT_EQ(r.Read<StringMap>(6), std::nullopt);
  EXPECT_EQ(r.Read<bool>(7), std::nullopt);  // past the last: nil
  try {
    r.Get<int>(1);
    FAIL() << "no throw";
  } catch (const Error& ex) {
    EXPECT_STREQ(ex.what(), "32-bit integer expected, got number");
  }
  // Every one of many results is kept, up to the last.
  ASSERT_EQ(
      luaL_loadstring(L, "local t = {} for i = 1, 250 do t[i] = i end return table.unpack(t)"),
      LUA_OK);
  CallResult many = Call(L, 0);
  ASSERT_EQ(many.Count(), 250);
  EXPECT_EQ(many.Read<int>(0), 1);
  EXPECT_EQ(many.Read<int>(249), 250);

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
  Ref b = a;
  a.Reset();
  EXPECT_FALSE(a.Valid());
  EXPECT_EQ(Read<std::string>(a), std::nullopt);
  EXPECT_EQ(Read<std::string>(b), "kept");
  Ref c = std::move(b);
  EXPECT_FALSE(b.Valid());
  EXPECT_EQ(c.Type(), LUA_TSTRING);
  lua_pushnil(L);
  Ref n = Ref::Pop(L);
  EXPECT_FALSE(n.Valid());
  EXPECT_EQ(n.Type(), LUA_TNIL);

  {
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
  for (int round = 0; round < 3; ++round) {
    // A reset cache starts over and still pushes what it is given.
    if (round == 2) cache.Reset();
    const int table = cache.Open(L);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(round) + ": place " + std::to_string(row.place) + ", " +
                   std::to_string(row.text.size()) + " bytes");
      EXPECT_EQ(PushedText(L, cache, table, row.place, row.text), row.text);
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
    const bool ok = lua_type(L, -1) == LUA_TSTRING && lua_rawlen(L, -1) == 0;
    lua_pop(L, 1);
    return ok;
  };
  EXPECT_TRUE(empty());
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
  auto pushed = [&](const std::string& text) { return PushedText(L, cache, table, 5, text); };
  for (size_t n = 1; n <= TextCache::kLongest; ++n) {
    std::string base(n, 'a');
    for (size_t i = 0; i < n; ++i) base[i] = static_cast<char>('a' + i % 26);
    for (size_t at = 0; at < n; ++at) {
      SCOPED_TRACE(std::to_string(n) + " bytes, differing at " + std::to_string(at));
      std::string other = base;
      other[at] = '#';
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
  EXPECT_NO_THROW(RunText(L, "x = 1", "=named"));
  EXPECT_EQ(lua_gettop(L), 0);
}

}  // namespace
}  // namespace luabind
