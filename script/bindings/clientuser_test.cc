// The Lua ClientUser: its members, the calling convention of its callbacks (self, the shared Error,
// the runtime-error message, results read only after success) and the fall-backs of unset slots,
// driven from C++ as the client engine drives it.
#include "script/bindings/clientuser.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/testing/console_capture.h"
#include "files/filesys.h"
#include "script/bindings/testing/lua_fixture.h"
#include "script/luabind/object.h"
#include "support/error.h"
#include "support/strdict.h"

namespace {

using LuaRun = script::testing::LuaFixture;

// A record as the engine keeps one: RemoveAll keeps the texts' storage, and the next record's
// names and values are written over it in place.
class ReusedRecord : public StrDict {
 public:
  // Scans the live entries from the front, so of two entries with the same name the first one
  // stored is found. The answer points at found_, which the next successful lookup overwrites.
  const StrPtr* LookupValue(const StrPtr& name) override {
    for (size_t i = 0; i < used_; ++i) {
      if (entries_[i].first == name.ToString()) {
        found_ = View(entries_[i].second);
        return &found_;
      }
    }
    return nullptr;
  }
  // Appends without looking for the name, so a repeated name becomes a second entry, as clientFile
  // does in the OutputStat case. A new slot is made only when all existing ones are live.
  // Otherwise assign writes over the strings a former record left there, and a view taken of them
  // earlier no longer shows its own text.
  void StoreValue(const StrPtr& name, const StrPtr& value) override {
    if (used_ == entries_.size()) entries_.emplace_back();
    entries_[used_].first.assign(name.Text(), name.Length());
    entries_[used_].second.assign(value.Text(), value.Length());
    ++used_;
  }
  // The bound is used_ and not the size of the vector, so entries left over from before RemoveAll
  // stay invisible. The false past the last live entry is what ends the loop in PushRecordArg. The
  // test for a negative index has to come before the cast to an unsigned type.
  bool EntryAt(int i, StrPtr* name, StrPtr* value) override {
    if (i < 0 || static_cast<size_t>(i) >= used_) return false;
    *name = View(entries_[static_cast<size_t>(i)].first);
    *value = View(entries_[static_cast<size_t>(i)].second);
    return true;
  }
  void RemoveAll() override { used_ = 0; }
  int EntryCount() override { return static_cast<int>(used_); }

 private:
  // Borrows the bytes of s without copying them: the view is good only while s is neither changed
  // nor moved.
  static StrPtr View(const std::string& s) {
    return StrPtr(s.data(), static_cast<uint32_t>(s.size()));
  }
  // Slots 0 to used_ - 1 are the current record; any beyond hold old texts waiting to be
  // overwritten.
  std::vector<std::pair<std::string, std::string>> entries_;
  size_t used_ = 0;
  StrPtr found_;
};

// Makes the global u a new ClientUser, and the helpers the cases use: args(...) drops self after
// checking it is u (at level 1 checks that it is not passed), put(...) logs one line.
std::string Prelude(int level) {
  // The raw literal begins with a line break, which ends the assignment: level 1 gives "LEVEL = 1"
  // on a line of its own, followed by the choice of CU.
  return std::string("LEVEL = ") + std::to_string(level) + R"(
CU = LEVEL == 1 and Quorvale.ClientUserLua or Tavro.Core.Z7API.ClientUser
u = CU.new()
log = {}
function args(...)
  local a = table.pack(...)
  if LEVEL == 1 then
    assert(a[1] ~= u, 'self passed at level 1')
    return ...
  end
  assert(a[1] == u, 'self missing')
  return table.unpack(a, 2, a.n)
end
function put(...)
  local t = {}
  for i = 1, select('#', ...) do t[#t + 1] = tostring((select(i, ...))) end
  log[#log + 1] = table.concat(t, ',')
end
function joined() return table.concat(log, '|') end
)";
}

// The parameter is the API level. Each case gets its own Lua state, so globals and stored
// callbacks do not carry over between tests.
class LuaUserTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    run_ = std::make_unique<LuaRun>(GetParam());
    ASSERT_EQ(run_->Run(Prelude(GetParam())), "");
  }
  // Looks the global up anew on each call, because cases replace u with a fresh object. The
  // reference is borrowed: it is good after the pop only because the global still holds the value,
  // and it must not be used once u is reassigned and collected.
  ClientUserLua& User() {
    lua_State* L = run_->L();
    lua_getglobal(L, "u");
    ClientUserLua* u = luabind::ToObject<ClientUserLua>(L, -1);
    lua_pop(L, 1);
    EXPECT_NE(u, nullptr);
    return *u;
  }
  // Reads the log and empties it in one step, so each call answers only the lines put since the
  // one before.
  std::string Log() {
    EXPECT_EQ(run_->Run("out = joined() log = {}"), "");
    return run_->Global("out");
  }
  std::unique_ptr<LuaRun> run_;
};

TEST_P(LuaUserTest, NewMembersAndSlots) {
  EXPECT_EQ(run_->Run(R"(
    local ok, err = pcall(CU.new, 1)
    put(ok, err:match("no overload of 'new' takes 1 arguments") ~= nil)
    local names = {'OutputError', 'HandleError', 'Message', 'InputData', 'OutputInfo',
                   'OutputText', 'OutputBinary', 'OutputStat', 'Prompt', 'File', 'Edit', 'data',
                   'ErrorPause'}
    local set = 0
    for _, n in ipairs(names) do if u[n] ~= nil then set = set + 1 end end
    put('set', set)
    local f = function() end
    u.OutputText = f
    u.data = {n = 7}
    put(u.OutputText == f, u.data.n)
    u.OutputText = nil
    put(u.OutputText)
    local ok, err = pcall(function() u.OutputText = 'print' end)
    put(ok, err:match('function or nil expected, got string') ~= nil, u.OutputText)
    put(pcall(function() u.ErrorPause = f end))
  )"),
            "");
  const std::string log = Log();
  // Lines are joined by bars, and the values of one put by commas. In order: new with an argument
  // fails with the expected text, none of the 13 names reads as set, the stored function and data
  // come back unchanged, a slot set to nil reads nil, and a string is refused while the slot stays
  // nil.
  const std::string head = "false,true|set,0|true,7|nil|false,true,nil|";
  EXPECT_EQ(log.substr(0, head.size()), head) << log;
  // ErrorPause has no member: the script can never fill its slot.
  EXPECT_EQ(log.substr(head.size(), 6), "false,") << log;
  EXPECT_NE(log.find("has no property 'ErrorPause'"), std::string::npos) << log;
}

// The set-up function is added after SetUp has already made u, so only v is expected in seen. That
// works because New reads the engine's list at each call and not once at registration.
TEST_P(LuaUserTest, SetUpFunctionsRunOnEveryNewObject) {
  std::vector<ClientUserLua*> seen;
  Error e;
  run_->Engine().ConfigBinding(
      z7script::kBindClientUserSetUp,
      z7script::ClientUserSetUp([&seen](ClientUserLua& u) { seen.push_back(&u); }), &e);
  ASSERT_FALSE(e.Test());
  ASSERT_EQ(run_->Run("v = CU.new()"), "");
  lua_getglobal(run_->L(), "v");
  // The set-up function gets the object before it is handed to Lua; the same address must then be
  // found behind the value the script received.
  EXPECT_EQ(seen, std::vector<ClientUserLua*>{luabind::ToObject<ClientUserLua>(run_->L(), -1)});
  lua_pop(run_->L(), 1);
  EXPECT_EQ(seen.front()->ApiLevel(), GetParam());
  EXPECT_STREQ(seen.front()->Lang(), "Lua");
}

// What a call of each override gives the script (the log) and leaves on the C++ side.
TEST_P(LuaUserTest, CallbacksGetTheirArgumentsAndGiveTheirResults) {
  using Action = std::function<std::string(ClientUserLua&)>;
  // The caller's Error as "count:text".
  auto shown = [](const Error& e) {
    return std::to_string(e.GetErrorCount()) + ":" + e.FmtText().ToString();
  };
  // The buffer starts as "keep", so an answer that was not accepted shows as an untouched buffer.
  // A returned 5 gives "keep|1:..." since ReadText wants a real string and does not convert
  // numbers. A returned 'x' after a warning also gives "keep", because Run answers false once the
  // merged Error tests true.
  auto input = [shown](ClientUserLua& u) {
    StrBuf buf("keep");
    Error e;
    u.InputData(&buf, &e);
    return buf.ToString() + "|" + (e.GetSeverity() == E_EMPTY ? "" : shown(e));
  };
  auto prompt = [shown](ClientUserLua& u) {
    Error question;
    question.Set(ErrorId{0x10000000, "Password?"});
    StrBuf answer("old");
    Error e;
    u.Prompt(&question, &answer, 1, &e);
    return answer.ToString() + "|" + (e.GetSeverity() == E_EMPTY ? "" : shown(e));
  };
  // Lists the format of every message instead of the formatted text, which shows their order: the
  // warning is merged from the shared Error first and the raised error is added after it, hence
  // "2:4:careful:" and then the runtime-error format.
  auto edit = [](ClientUserLua& u) {
    std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_TEXT));
    f->SetPath(StrPtr("/ws/spec.txt"));
    Error e;
    u.Edit(f.get(), &e);
    std::string out = std::to_string(e.GetErrorCount()) + ":" + std::to_string(e.GetSeverity());
    for (int i = 0; i < e.GetErrorCount(); ++i) out += std::string(":") + e.GetId(i)->fmt;
    return out;
  };
  struct Case {
    const char* name;
    const char* lua;
    Action action;
    const char* log;
    // A runtime error goes on with text from Lua that is not spelled out here, so only the start
    // is compared. An empty string matches anything: such a row checks the log alone.
    const char* result;  // a prefix of what the action answers
  };
  const Case cases[] = {
      {"OutputText stops at the first NUL and gives the true length",
       "u.OutputText = function(...) put(args(...)) end",
       [](ClientUserLua& u) {
         // Four bytes with a NUL at index 1: the script gets the one-byte string "a" but the
         // length 4.
         u.OutputText("a\0bc", 4);
         return std::string();
       },
       "a,4", ""},
      {"OutputBinary likewise", "u.OutputBinary = function(...) put(args(...)) end",
       [](ClientUserLua& u) {
         u.OutputBinary("a\0bc", 4);
         return std::string();
       },
       "a,4", ""},
      {"OutputInfo gives the level as a character",
       "u.OutputInfo = function(...) put(args(...)) end",
       [](ClientUserLua& u) {
         u.OutputInfo('2', "deep");
         return std::string();
       },
       "2,deep", ""},
      {"OutputError", "u.OutputError = function(...) put(args(...)) end",
       [](ClientUserLua& u) {
         u.OutputError("bad");
         return std::string();
       },
       "bad", ""},
      {"InputData answers a string, cut at its NUL",
       "u.InputData = function(...) local e = args(...) put(e:GetErrorCount()) "
       "return 'ab\\0cd' end",
       input, "0", "ab|"},
      {"InputData answering a number leaves the buffer", "u.InputData = function(...) return 5 end",
       input, "",
       "keep|1:Lua runtime error:  ClientUserLua::InputData: string expected, got number."},
      {"InputData answering nothing leaves the buffer", "u.InputData = function(...) end", input,
       "", "keep|1:Lua runtime error:  ClientUserLua::InputData: string expected, got nil."},
      {"InputData with a warning gives no result",
       "u.InputData = function(...) local e = args(...) e:Set(2, 'careful') return 'x' end", input,
       "", "keep|1:careful"},
      {"InputData raising", "u.InputData = function(...) error('no input') end", input, "",
       "keep|1:Lua runtime error:  ClientUserLua::InputData: "},
      {"Prompt gets the question, the answer, noEcho and an Error",
       "u.Prompt = function(...) local q, a, n, e = args(...) "
       "put(q:Fmt(), a, n, e:GetErrorCount()) return 'yes' end",
       prompt, "Password?\n,old,1,0", "yes|"},
      {"Prompt answering a table", "u.Prompt = function(...) return {} end", prompt, "",
       "old|1:Lua runtime error:  ClientUserLua::Prompt: string expected, got table."},
      {"Edit gets the path", "u.Edit = function(...) local p, e = args(...) put(p) end", edit,
       "/ws/spec.txt", "0:0"},
      {"Edit: a warning, then a raise, leaves both, the warning first",
       "u.Edit = function(...) local p, e = args(...) e:Set(2, 'careful') error('boom') end", edit,
       "", "2:4:careful:%lang% runtime error:  %error%."},
      {"Edit: an info message changes nothing",
       "u.Edit = function(...) local p, e = args(...) e:Set(1, 'fyi') end", edit, "", "0:0"},
      {"HandleError raising is silent", "u.HandleError = function(...) error('x') end",
       [shown](ClientUserLua& u) {
         // The raised error goes into the scratch Error inside Run, so the caller's Error must
         // still hold its single message.
         Error e;
         e.Set(ErrorId{0x30000000, "failed"});
         u.HandleError(&e);
         return shown(e);
       },
       "", "1:failed"},
      {"Message gets a copy", "u.Message = function(...) local e = args(...) put(e:Fmt()) end",
       [](ClientUserLua& u) {
         Error e;
         e.Set(ErrorId{0x10000000, "note"});
         u.Message(&e);
         return std::string();
       },
       "note\n", ""},
      {"File answering nil gives no file",
       "u.File = function(...) put(math.type((args(...)))) return nil end",
       [](ClientUserLua& u) {
         // File hands over ownership of what it returns, so the pointer is taken into a unique_ptr
         // at once.
         std::unique_ptr<FileSys> f(u.File(TYPE_BINARY));
         return std::string(f ? "file" : "none");
       },
       "integer", "none"},
      {"File raising gives no file", "u.File = function(...) error('no') end",
       [](ClientUserLua& u) {
         std::unique_ptr<FileSys> f(u.File(TYPE_TEXT));
         return std::string(f ? "file" : "none");
       },
       "", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row, so that a slot filled by one row cannot answer in the next.
    ASSERT_EQ(run_->Run(std::string("u = CU.new() ") + c.lua), "");
    const std::string result = c.action(User());
    EXPECT_EQ(result.substr(0, std::string(c.result).size()), c.result) << result;
    EXPECT_EQ(Log(), c.log);
  }
}

// The record the engine hands OutputStat is reused for the next one: the map a script keeps must
// still show its own.
TEST_P(LuaUserTest, OutputStatMapsOwnTheirRecord) {
  ASSERT_EQ(run_->Run(R"(
    kept = {}
    u.OutputStat = function(...)
      local m = args(...)
      kept[#kept + 1] = m
      local keys = {}
      for k, v in pairs(m) do keys[#keys + 1] = k .. '=' .. v end
      put(#m, table.concat(keys, ' '))
    end
  )"),
            "");
  ReusedRecord record;
  // Of these eight entries func, specFormatted and altArg are held back. The two clientFile
  // entries share one key, where the later value wins, so the map has four keys. An empty value
  // still makes a key, as isMapped shows.
  const std::pair<const char*, const char*> first[] = {{"func", "client-FstatInfo"},
                                                       {"depotFile", "//d/a"},
                                                       {"specFormatted", ""},
                                                       {"clientFile", "/ws/a1"},
                                                       {"altArg", "x"},
                                                       {"clientFile", "/ws/a2"},
                                                       {"headRev", "3"},
                                                       {"isMapped", ""}};
  for (const auto& [n, v] : first) record.StoreValue(StrPtr(n), StrPtr(v));
  User().OutputStat(&record);
  record.RemoveAll();
  record.StoreValue(StrPtr("depotFile"), StrPtr("//d/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"));
  User().OutputStat(&record);
  EXPECT_EQ(Log(),
            "4,clientFile=/ws/a2 depotFile=//d/a headRev=3 "
            "isMapped=|1,depotFile=//d/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  ASSERT_EQ(run_->Run("collectgarbage() out = kept[1].depotFile .. ' ' .. kept[1].clientFile"), "");
  EXPECT_EQ(run_->Global("out"), "//d/a /ws/a2");
}

// Copies handed to HandleError and Message, and the shared Error of InputData, stay usable after
// the callback and after the engine's Error is gone.
TEST_P(LuaUserTest, ErrorsKeptByTheScriptOutliveTheCall) {
  ASSERT_EQ(run_->Run(R"(
    u.HandleError = function(...) copy = args(...) end
    u.InputData = function(...) shared = args(...) return 'x' end
  )"),
            "");
  {
    auto e = std::make_unique<Error>();
    // The format lives in a buffer the test can change, not in a literal, so that replacing it
    // below exposes a copy that still points at the old text.
    StrBuf text("gone ");
    text.Append("soon");
    e->Set(ErrorId{0x30000000, text.Text()});
    User().HandleError(e.get());
    text.Set("XXXXXXXXXXXXXXXXXXXXXX");
    e.reset();
    StrBuf buf;
    Error input;
    User().InputData(&buf, &input);
    EXPECT_EQ(buf.ToString(), "x");
  }
  // The engine's Errors are gone by now. The shared one was empty after InputData, so one Set
  // brings its count to 1.
  ASSERT_EQ(run_->Run("collectgarbage() shared:Set(3, 'later') "
                      "out = copy:Fmt() .. shared:GetErrorCount()"),
            "");
  EXPECT_EQ(run_->Global("out"), "gone soon\n1");
}

// A callback's self is the script's own value, not another box of the object; and finding that
// value does not keep it alive: an object the script let go of is collected.
TEST_P(LuaUserTest, SelfIsTheOwnValueAndStaysCollectable) {
  ASSERT_EQ(run_->Run(R"(
    u.OutputInfo = function(self) same = LEVEL == 1 or rawequal(self, u) end
    gone = setmetatable({}, {__mode = 'v'})
    gone[1] = CU.new()
    gone[1].OutputInfo = function() end
    collectgarbage()
    collectgarbage()
    out = tostring(gone[1])
  )"),
            "");
  EXPECT_EQ(run_->Global("out"), "nil");
  User().OutputInfo('0', "x");
  EXPECT_EQ(run_->Global("same"), "true");
}

// An unset slot does what the console user does.
TEST_P(LuaUserTest, UnsetSlotsFallBackToTheConsole) {
  // Setting a slot and then clearing it must lead to the same fall-back as never having set it.
  ASSERT_EQ(run_->Run("u.OutputInfo = function() end u.OutputInfo = nil"), "");
  client::testing::ConsoleCapture capture;
  User().OutputInfo('1', "line");
  User().OutputText("a\0b", 3);
  std::unique_ptr<FileSys> f(User().File(TYPE_BINARY));
  capture.Finish();
  // The length is given because of the NUL: "... line" and its line break are 9 bytes, and "a\0b"
  // adds 3. The console writes all of them, where a Lua callback would get only "a".
  EXPECT_EQ(capture.Out(), std::string("... line\na\0b", 12));
  ASSERT_NE(f, nullptr);
}

INSTANTIATE_TEST_SUITE_P(ApiLevels, LuaUserTest,
                         ::testing::Values(z7script::kApiLevelExtensions, 1),
                         [](const auto& info) { return "level" + std::to_string(info.param); });

}  // namespace
