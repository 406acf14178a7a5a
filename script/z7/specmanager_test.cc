// The Z7 object's form manager in a real script state: the built-in kinds, definitions learnt and
// forgotten, form text to tables and back, and tagged records to tables by the numbered-name rules.
#include "script/z7/specmanager.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "script/engine/z7script.h"
#include "support/error.h"
#include "support/strdict.h"

namespace {

// A tagged record as the server sends it: variables in order, a name may come twice.
class Record : public StrDict {
 public:
  // Names and values go in with their explicit sizes, so a value holding a zero byte keeps its
  // full length; ValuesKeepEveryByte depends on that. Going through StoreValue keeps the list's
  // order and its repeated names.
  Record(std::initializer_list<std::pair<std::string, std::string>> vars) {
    for (const auto& [name, value] : vars) {
      StoreValue(StrPtr(name.data(), static_cast<uint32_t>(name.size())),
                 StrPtr(value.data(), static_cast<uint32_t>(value.size())));
    }
  }
  // Linear search in stored order: for a repeated name the first value is returned, and the later
  // ones are reached through EntryAt only. The result points into vars_, so a StoreValue that
  // makes the vector grow invalidates it.
  const StrPtr* LookupValue(const StrPtr& name) override {
    for (const auto& [n, v] : vars_) {
      if (n == name) return &v;
    }
    return nullptr;
  }
  // Appends without looking for an existing entry. Replacing instead would drop the second
  // "isMapped" or "depotFile" before the manager saw it, and the rule that adds "s" would go
  // untested.
  void StoreValue(const StrPtr& name, const StrPtr& value) override {
    vars_.emplace_back(StrBuf(name), StrBuf(value));
  }
  // The outputs are written only when the index is in range, and the false result past the last
  // entry is what ends a loop that counts i up from 0.
  bool EntryAt(int i, StrPtr* name, StrPtr* value) override {
    if (i < 0 || i >= EntryCount()) return false;
    *name = vars_[static_cast<size_t>(i)].first;
    *value = vars_[static_cast<size_t>(i)].second;
    return true;
  }
  int EntryCount() override { return static_cast<int>(vars_.size()); }

 private:
  // A vector of pairs, not a map, because both the order of the variables and their repeats decide
  // which table keys come out.
  std::vector<std::pair<StrBuf, StrBuf>> vars_;
};

// Every table as one line: keys sorted (numbers first, in brackets), strings in double quotes
// with "\n" escaped.
constexpr const char* kDump = R"(
local function dump(v)
  if type(v) == 'string' then return '"' .. v:gsub('\n', '\\n') .. '"' end
  if type(v) ~= 'table' then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) == type(b) then return a < b end
    return type(a) == 'number'
  end)
  local parts = {}
  for _, k in ipairs(keys) do
    parts[#parts + 1] = (type(k) == 'number' and '[' .. k .. ']' or k) .. '=' .. dump(v[k])
  end
  return '{' .. table.concat(parts, ',') .. '}'
end
return dump
)";

class SpecManagerZ7LuaTest : public ::testing::Test {
 protected:
  // Running the kDump chunk returns its local dump function, and luaL_ref takes that off the stack
  // into the registry. Each test therefore starts with an empty stack, which the check in TearDown
  // counts on.
  void SetUp() override {
    ASSERT_NE(L, nullptr) << engineError_.FmtText().Text();
    ASSERT_EQ(luaL_loadstring(L, kDump), LUA_OK);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
    dump_ = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  // Holds each test to popping what the conversions push. A test that stops early at a failed
  // ASSERT can leave its table behind and then fails here as well, so look at the first failure
  // before this one.
  void TearDown() override { EXPECT_EQ(lua_gettop(L), 0) << "a conversion left values behind"; }

  // The value at index as one line.
  std::string Dump(int index) {
    // Made absolute before anything is pushed: with the function on top, -1 would mean the
    // function and no longer the caller's value.
    index = lua_absindex(L, index);
    lua_rawgeti(L, LUA_REGISTRYINDEX, dump_);
    lua_pushvalue(L, index);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) return std::string("dump failed: ") + lua_tostring(L, -1);
    // Copied into a std::string before the pop, since Lua may free the string once it is off the
    // stack. The copy ends at the first zero byte, so texts with such bytes are compared inside
    // Lua through Eval.
    std::string out = lua_tostring(L, -1);
    lua_pop(L, 1);
    return out;
  }
  // The expression over t (the value at index), as tostring gives it.
  std::string Eval(int index, const std::string& expr) {
    index = lua_absindex(L, index);
    // The value reaches the expression as the chunk's vararg. The outer tostring turns nil and
    // booleans into text, so lua_tostring finds a string; a nil joined with ".." inside the
    // expression still needs a tostring of its own, as the group row has for t.Owners.
    std::string chunk = "local t = ... return tostring(" + expr + ")";
    if (luaL_loadstring(L, chunk.c_str()) != LUA_OK) return lua_tostring(L, -1);
    lua_pushvalue(L, index);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) return std::string("eval failed: ") + lua_tostring(L, -1);
    std::string out = lua_tostring(L, -1);
    lua_pop(L, 1);
    return out;
  }
  // Runs the chunk and leaves its one result on the stack.
  void PushResult(const char* chunk) {
    // The result is handed over on the stack because the ASSERT macros work only in functions that
    // return void. The caller pops it.
    ASSERT_EQ(luaL_loadstring(L, chunk), LUA_OK);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
  }

  // Members are initialised in the order they are declared: engine_ is given the address of
  // engineError_, and L is read from engine_. Moving L above engine_ would read the state from an
  // engine not yet constructed.
  Error engineError_;
  z7script engine_{z7script::kEngineLua53, z7script::kApiLevelExtensions, &engineError_};
  lua_State* L = engine_.State();
  int dump_ = LUA_NOREF;
  SpecManagerZ7Lua specs_;
};

// Shared by the round-trip test, which needs one row for each kind, and by the test of which
// definitions are loaded.
const char* const kBuiltinKinds[] = {"branch", "change", "client",   "depot",   "group", "job",
                                     "label",  "ldap",   "protect",  "remote",  "repo",  "server",
                                     "spec",   "stream", "triggers", "typemap", "user"};

TEST_F(SpecManagerZ7LuaTest, EveryBuiltinKindParsesAndFormatsBack) {
  struct Row {
    const char* kind;
    const char* form;  // as the manager formats it, so a round trip gives it back unchanged
    const char* expr;  // over the parsed table
    const char* want;
  };
  // Each form must list its fields in the order and layout the formatter writes, as the final
  // comparison is exact. In the group row, Owners has a heading but no lines: parsing leaves
  // t.Owners nil, yet formatting writes the empty heading again, so that heading comes from the
  // definition and not from the table.
  const Row rows[] = {
      {"branch",
       "Branch:\trel1\n\nOwner:\talice\n\nDescription:\n\tRelease branch.\n\nOptions:\tunlocked\n\n"
       "View:\n\t//depot/main/... //depot/rel1/...\n",
       "t.View[1]", "//depot/main/... //depot/rel1/..."},
      {"change",
       "Change:\tnew\n\nClient:\tws1\n\nUser:\talice\n\nStatus:\tnew\n\nType:\tpublic\n\n"
       "Description:\n\tFix the build.\n\nJobs:\n\tjob000001\n\nFiles:\n\t//depot/main/a.c\n"
       "\t//depot/main/b.c\n",
       "t.Files[2]", "//depot/main/b.c"},
      {"client",
       "Client:\tws1\n\nOwner:\talice\n\nHost:\tbox\n\nDescription:\n\tCreated by alice.\n\n"
       "Root:\t/home/alice/ws1\n\n"
       "Options:\tnoallwrite noclobber nocompress unlocked nomodtime normdir\n\n"
       "SubmitOptions:\tsubmitunchanged\n\nLineEnd:\tlocal\n\n"
       "View:\n\t//depot/... //ws1/...\n\t-//depot/tmp/... //ws1/tmp/...\n",
       "t.Root .. '|' .. t.View[2]", "/home/alice/ws1|-//depot/tmp/... //ws1/tmp/..."},
      {"depot",
       "Depot:\tdepot\n\nOwner:\talice\n\nDescription:\n\tDefault depot.\n\nType:\tlocal\n\n"
       "Map:\tdepot/...\n\nSpecMap:\n\t//spec/...\n",
       "t.Map .. '|' .. t.SpecMap[1]", "depot/...|//spec/..."},
      {"group",
       "Group:\tdevs\n\nMaxResults:\tunset\n\nTimeout:\t43200\n\nSubgroups:\n\nOwners:\n\n"
       "Users:\n\talice\n\tbob\n",
       "#t.Users .. t.Users[2] .. tostring(t.Owners)", "2bobnil"},
      {"job",
       "Job:\tjob000001\n\nStatus:\topen\n\nUser:\talice\n\nDescription:\n\tThe build breaks.\n",
       "t.Status", "open"},
      {"label",
       "Label:\trel-1.0\n\nOwner:\talice\n\nDescription:\n\tRelease 1.0.\n\n"
       "Options:\tunlocked noautoreload\n\nRevision:\t@1234\n\nView:\n\t//depot/main/...\n",
       "t.Revision", "@1234"},
      {"ldap",
       "Name:\tcorp\n\nHost:\tldap.example.com\n\nPort:\t389\n\nEncryption:\ttls\n\n"
       "BindMethod:\tsimple\n\nSimplePattern:\tuid=%user%,ou=people,dc=example,dc=com\n",
       "t.SimplePattern", "uid=%user%,ou=people,dc=example,dc=com"},
      {"protect", "Protections:\n\twrite user * * //...\n\tsuper user alice * //...\n",
       "t.Protections[2]", "super user alice * //..."},
      {"remote",
       "RemoteID:\torigin\n\nAddress:\tssl:central:1666\n\nOwner:\talice\n\n"
       "Options:\tunlocked nocompress copyrcs\n\nDescription:\n\tThe central server.\n\n"
       "LastFetch:\tdefault\n\nLastPush:\tdefault\n\nDepotMap:\n\t//depot/... //depot/...\n",
       "t.Address", "ssl:central:1666"},
      {"repo",
       "Repo:\t//repos/tools\n\nOwner:\talice\n\nDescription:\n\tBuild tools.\n\n"
       "DefaultBranch:\tmain\n\nOptions:\tnolfs\n",
       "t.DefaultBranch", "main"},
      {"server",
       "ServerID:\tedge1\n\nType:\tserver\n\nName:\tedge1\n\nServices:\tedge-server\n\n"
       "Description:\n\tEdge server.\n\nAllowedAddresses:\n\t10.0.0.1\n\t10.0.0.2\n",
       "t.AllowedAddresses[2]", "10.0.0.2"},
      {"spec",
       "Fields:\n\t301 Client word 32 required\n\t311 View wlist 64 optional\n\n"
       "Words:\n\tView 2\n\nComments:\n\tA client form.\n",
       "t.Fields[2]", "311 View wlist 64 optional"},
      {"stream",
       "Stream:\t//streams/main\n\nOwner:\talice\n\nName:\tmain\n\nParent:\tnone\n\n"
       "Type:\tmainline\n\nDescription:\n\tThe main line.\n\n"
       "Options:\tallsubmit unlocked notoparent nofromparent mergedown\n\n"
       "ParentView:\tinherit\n\nPaths:\n\tshare ...\n\timport lib/... //lib/main/...\n",
       "t.ParentView .. '|' .. t.Paths[2]", "inherit|import lib/... //lib/main/..."},
      {"triggers", "Triggers:\n\tcheck change-submit //depot/... \"/usr/bin/check %change%\"\n",
       "t.Triggers[1]", "check change-submit //depot/... \"/usr/bin/check %change%\""},
      {"typemap", "TypeMap:\n\tbinary+l //depot/....png\n", "t.TypeMap[1]",
       "binary+l //depot/....png"},
      {"user",
       "User:\talice\n\nEmail:\talice@example.com\n\nFullName:\tAlice Smith\n\n"
       "AuthMethod:\tquorvale\n\nReviews:\n\t//depot/main/...\n",
       "t.FullName .. '|' .. t.Reviews[1]", "Alice Smith|//depot/main/..."},
  };
  // Compares the counts, so a kind added to kBuiltinKinds fails here until it gets a form of its
  // own.
  ASSERT_EQ(std::size(rows), std::size(kBuiltinKinds));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    Error e;
    ASSERT_TRUE(specs_.StringToSpec(L, row.kind, row.form, &e)) << e.FmtText().Text();
    EXPECT_EQ(Eval(-1, row.expr), row.want);
    StrBuf text;
    specs_.SpecToString(L, row.kind, -1, &text, &e);
    lua_pop(L, 1);
    // SpecToString returns nothing, so e is the only sign of failure; a severity below E_WARN
    // counts as success.
    EXPECT_LT(e.GetSeverity(), E_WARN) << e.FmtText().Text();
    EXPECT_EQ(text.ToString(), row.form);
  }
}

TEST_F(SpecManagerZ7LuaTest, KnowsExactlyTheBuiltinKindsUntilTaughtAndAfterReset) {
  for (const char* kind : kBuiltinKinds) EXPECT_TRUE(specs_.HaveSpecDef(kind)) << kind;
  // The Python adapter's extra kind is not among them.
  EXPECT_FALSE(specs_.HaveSpecDef("hotfiles"));
  // Types are compared byte by byte, so a capital letter makes another type.
  EXPECT_FALSE(specs_.HaveSpecDef("Client"));

  // A definition from the server replaces the built-in one for later conversions.
  const char* form = "Client:\tws1\n\nZone:\tnorth\n";
  Error e;
  // The built-in client definition has no Zone field, so this form must fail first. That makes its
  // success after AddSpecDef proof that the new definition is in use, although the old one has
  // just been parsed and may still be the one kept.
  ASSERT_FALSE(specs_.StringToSpec(L, "client", form, &e));
  specs_.AddSpecDef("client", "Client;code:301;rq;ro;len:32;;Zone;code:399;len:32;;");
  specs_.AddSpecDef("widget", "Widget;code:1;;");
  e.Clear();
  ASSERT_TRUE(specs_.StringToSpec(L, "client", form, &e)) << e.FmtText().Text();
  EXPECT_EQ(Dump(-1), "{Client=\"ws1\",Zone=\"north\"}");
  lua_pop(L, 1);
  EXPECT_TRUE(specs_.HaveSpecDef("widget"));

  specs_.Reset();
  EXPECT_FALSE(specs_.HaveSpecDef("widget"));
  e.Clear();
  // The last definition parsed was the two-field one that accepts Zone. Failing here shows that
  // the conversion goes by the text now stored for the type and not by a parse kept from before
  // Reset.
  EXPECT_FALSE(specs_.StringToSpec(L, "client", form, &e));
  e.Clear();
  // Root is the reverse check: the replaced definition lacked it and the built-in one has it.
  ASSERT_TRUE(specs_.StringToSpec(L, "client", "Client:\tws1\n\nRoot:\t/r\n", &e));
  EXPECT_EQ(Dump(-1), "{Client=\"ws1\",Root=\"/r\"}");
  lua_pop(L, 1);
}

TEST_F(SpecManagerZ7LuaTest, FailuresReportTheirTextAndPushNothing) {
  // AddSpecDef has no way to report an error, so a malformed definition shows itself only when a
  // conversion needs it parsed.
  specs_.AddSpecDef("broken", "Field;type:nonsense;;");
  struct Row {
    const char* name;
    bool toText;  // SpecToString, else StringToSpec
    const char* kind;
    const char* form;
    const char* want;  // the formatted Error starts with it
  };
  // An empty want matches any text, so those rows check that an error is reported without fixing
  // the parser's wording. The row with "%x%[a|b]" checks that the kind is inserted as an argument
  // and not expanded as part of the message format.
  const Row rows[] = {
      {"unknown kind", false, "x", "", "No spec definition for x objects."},
      {"markup in the kind is text", false, "%x%[a|b]", "",
       "No spec definition for %x%[a|b] objects."},
      {"unknown kind formatted", true, "x", "",
       "No specdef available. Cannot convert hash to a Quorvale form"},
      {"definition that does not parse", false, "broken", "Field:\tv\n", ""},
      {"definition that does not parse, formatted", true, "broken", "", ""},
      {"form that does not parse", false, "client", "Client:\tws1\n\nNoSuchField:\tv\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Error e;
    if (row.toText) {
      // An empty table is enough, as these failures come from the definition and not from the
      // fields.
      lua_newtable(L);
      StrBuf text("untouched");
      specs_.SpecToString(L, row.kind, -1, &text, &e);
      lua_pop(L, 1);
    } else {
      EXPECT_FALSE(specs_.StringToSpec(L, row.kind, row.form, &e));
    }
    EXPECT_GE(e.GetSeverity(), E_WARN);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(e.FmtText().ToString().rfind(row.want, 0), 0u) << e.FmtText().Text();
    EXPECT_EQ(lua_gettop(L), 0);
  }
}

TEST_F(SpecManagerZ7LuaTest, FormLinesAreTakenWhole) {
  // The store takes a line as it is, so a line with more words than the definition names is a
  // value, not a refusal, and its words come back as they went in.
  const char* form =
      "Client:\tws1\n\nRoot:\t/r\n\nView:\n\t//depot/a/... //ws1/a/... extra\n"
      "\t\"//depot/b c/...\"  //ws1/b/...\n";
  Error e;
  ASSERT_TRUE(specs_.StringToSpec(L, "client", form, &e)) << e.FmtText().Text();
  // Dump puts its own quotes around a string and does not escape quotes inside it, so the second
  // line shows two in a row: Dump's and the one the form line begins with. The two spaces between
  // the paths are kept too.
  EXPECT_EQ(Dump(-1),
            "{Client=\"ws1\",Root=\"/r\",View={[1]=\"//depot/a/... //ws1/a/... extra\","
            "[2]=\"\"//depot/b c/...\"  //ws1/b/...\"}}");
  lua_pop(L, 1);
}

TEST_F(SpecManagerZ7LuaTest, FormattingSkipsValuesThatAreNotTexts) {
  struct Row {
    const char* name;
    const char* table;
    const char* want;
  };
  // A null from GetLine ends a list field. With a text, 3 and a text in View, index 0 gives the
  // first line and index 1 gives null, so the third element is left out although it is a string.
  // Lua would convert a number to text readily; the store must check the type first, or Root = 5
  // would come out as a line.
  const Row rows[] = {
      {"numbers in the View array", "return {Client = 'ws1', Root = '/r', View = {1, 2}}",
       "Client:\tws1\n\nRoot:\t/r\n"},
      {"a number ends the View lines",
       "return {Client = 'ws1', View = {'//a/... //ws1/a/...', 3, '//b/... //ws1/b/...'}}",
       "Client:\tws1\n\nView:\n\t//a/... //ws1/a/...\n"},
      {"a text where the View array belongs", "return {Client = 'ws1', View = '//a/... //ws1/...'}",
       "Client:\tws1\n"},
      {"a number and a table as single values", "return {Client = 'ws1', Root = 5, Host = {}}",
       "Client:\tws1\n"},
      // Read raw: formatting runs no script code, so a metatable neither supplies nor fails.
      {"metatable not consulted",
       "return setmetatable({Client = 'ws1'}, {__index = function(t, k) error('ran ' .. k) end})",
       "Client:\tws1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PushResult(row.table);
    Error e;
    StrBuf text;
    specs_.SpecToString(L, "client", -1, &text, &e);
    lua_pop(L, 1);
    // Leaving a value out is not an error: the form is simply shorter.
    EXPECT_LT(e.GetSeverity(), E_WARN) << e.FmtText().Text();
    EXPECT_EQ(text.ToString(), row.want);
  }
}

TEST_F(SpecManagerZ7LuaTest, RecordsBecomeTablesByTheNumberedNameRules) {
  struct Row {
    const char* name;
    Record record;
    const char* want;
  };
  // Numbers count from 0 and Lua arrays from 1, so "otherOpen1,0" lands at [2][1]. "a,1" has the
  // index ",1", whose empty first number reads as 0, giving [1][2]. 9223372036854775806 plus 1 is
  // the largest Lua integer, while one higher would overflow and keeps its whole name. For
  // "x0,99999999999999999999" no x may appear, so a number that does not fit must leave no
  // half-built path. Dump brackets number keys only, so 123="a" shows a string key.
  Row rows[] = {
      {"numbered names make an array",
       {{"View0", "a"}, {"View1", "b"}},
       "{View={[1]=\"a\",[2]=\"b\"}}"},
      {"two numbers make an array of arrays",
       {{"otherOpen0,0", "u1"}, {"otherOpen0,1", "u2"}, {"otherOpen1,0", "u3"}},
       "{otherOpen={[1]={[1]=\"u1\",[2]=\"u2\"},[2]={[1]=\"u3\"}}}"},
      {"empty values, the repeated one stored again with s",
       {{"isMapped", ""}, {"shelved", ""}, {"isMapped", ""}, {"x", "y"}},
       "{isMapped=\"\",isMappeds=\"\",shelved=\"\",x=\"y\"}"},
      {"a repeated plain name is stored again with s, the third replacing the second",
       {{"depotFile", "a"}, {"depotFile", "b"}, {"depotFile", "c"}},
       "{depotFile=\"a\",depotFiles=\"c\"}"},
      {"a numbered name after a plain one of its base stays whole",
       {{"Access", "1"}, {"Access2", "2"}},
       "{Access=\"1\",Access2=\"2\"}"},
      {"attribute names are split like others",
       {{"attr-tag0", "x"}, {"openattr-tag1", "y"}},
       "{attr-tag={[1]=\"x\"},openattr-tag={[2]=\"y\"}}"},
      {"an index past the integers stays whole",
       {{"View123456789012345678901234567890", "v"}},
       "{View123456789012345678901234567890=\"v\"}"},
      {"the largest index that fits once 1 is added",
       {{"View9223372036854775806", "last"}, {"View9223372036854775807", "whole"}},
       "{View={[9223372036854775807]=\"last\"},View9223372036854775807=\"whole\"}"},
      {"a nested number past the integers stays whole and makes nothing",
       {{"x0,99999999999999999999", "v"}},
       "{x0,99999999999999999999=\"v\"}"},
      {"a nested level meeting a text stays whole",
       {{"x0", "text"}, {"x0,1", "v"}},
       "{x={[1]=\"text\"},x0,1=\"v\"}"},
      {"a gap needs no filling", {{"View5", "v"}}, "{View={[6]=\"v\"}}"},
      {"names of digits only are plain", {{"123", "a"}, {"4,5", "b"}}, "{123=\"a\",4,5=\"b\"}"},
      {"an empty number reads as 0", {{"a,1", "v"}}, "{a={[1]={[2]=\"v\"}}}"},
      {"the form variables are left out",
       {{"specdef", "d"}, {"func", "client-FstatInfo"}, {"specFormatted", ""}, {"code", "stat"}},
       "{code=\"stat\"}"},
  };
  // The same records read into entries first, with the names through one cache for every row and
  // pass: the places hold other names from row to row, the same ones on the second pass.
  luabind::TextCache names;
  // Plain names are cached by their place in the record. Place 0 holds "isMapped" in one row and
  // "depotFile" in the next, so a cache that trusted the place without comparing the name would
  // give the second table a wrong key.
  for (int pass = 0; pass < 2; ++pass) {
    for (Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (pass ? ", again" : ""));
      specs_.StrDictToTable(L, &row.record);
      EXPECT_EQ(Dump(-1), row.want);
      lua_pop(L, 1);
      std::vector<SpecManagerZ7Lua::Entry> entries;
      StrPtr name, value;
      // The entries are views into row.record, so the record must stay unchanged until
      // EntriesToTable is done.
      for (int i = 0; row.record.EntryAt(i, &name, &value); ++i) entries.push_back({name, value});
      const int top = lua_gettop(L);
      specs_.EntriesToTable(L, entries.data(), entries.size(), &names);
      // Exactly one new value may remain: whatever the cache needs on the stack during the call
      // has to be gone, with the result on top. This is an ASSERT because Dump(-1) would otherwise
      // describe something else.
      ASSERT_EQ(lua_gettop(L), top + 1);
      EXPECT_EQ(Dump(-1), row.want);
      lua_pop(L, 1);
    }
  }
}

// A plain TEST without the fixture, since SplitKey is static and needs no Lua state.
TEST(SpecManagerZ7LuaSplitKeyTest, BaseAndIndex) {
  struct Row {
    const char* name;
    const char* base;
    const char* index;
  };
  const Row rows[] = {
      {"View0", "View", "0"},
      {"otherOpen12,3", "otherOpen", "12,3"},
      {"openattr-tag7", "openattr-tag", "7"},
      {"Access", "Access", ""},
      {"123", "123", ""},
      {"1,2", "1,2", ""},
      {"", "", ""},
      {"a,1", "a", ",1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both outputs start with old text to show that they are replaced, also when the index comes
    // out empty, as for "Access".
    StrBuf base("stale"), index("stale");
    SpecManagerZ7Lua::SplitKey(row.name, &base, &index);
    EXPECT_EQ(base.ToString(), row.base);
    EXPECT_EQ(index.ToString(), row.index);
  }
}

TEST_F(SpecManagerZ7LuaTest, ValuesKeepEveryByte) {
  // The length is given because the text holds a zero byte: a, zero, b, % and s make 5. Built
  // without it, the string would end after "a".
  const std::string value("a\0b%s", 5);
  // The same bytes go in once under a plain key and once as an array element, as the two are
  // stored by different rules.
  Record record{{"plain", value}, {"list0", value}};
  specs_.StrDictToTable(L, &record);
  // Each # gives 5, and ".." joins the two numbers as text, hence "55" and not 10.
  EXPECT_EQ(Eval(-1, "#t.plain .. #t.list[1]"), "55");
  EXPECT_EQ(Eval(-1, "t.plain == t.list[1] and t.plain:sub(3) == 'b%s'"), "true");
  lua_pop(L, 1);
}

TEST_F(SpecManagerZ7LuaTest, TracesAboveLevelTwoWithoutFormatting) {
  struct Row {
    int level;
    const char* want;
  };
  // The trace names the key actually used: the second Root appears as Roots, and Root0 stays whole
  // because Root already holds a text. Numbers are shown as the record has them, so View7 is
  // traced as [7] although its value is stored at 8.
  const Row rows[] = {
      {2, ""},
      {3,
       "... Root -> %s\n"
       "... Roots -> r2\n"
       "... other -> [0][1] = %n\n"
       "... View -> [7] = v\n"
       "... Root0 -> x\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    specs_.SetDebug(row.level);
    // The values "%s" and "%n" must come out as they are. Used as a printf format, they would make
    // it read arguments that were never passed, and "%n" would even write through one.
    Record record{
        {"Root", "%s"}, {"Root", "r2"}, {"other0,1", "%n"}, {"View7", "v"}, {"Root0", "x"}};
    ::testing::internal::CaptureStderr();
    specs_.StrDictToTable(L, &record);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.want);
    lua_pop(L, 1);
  }
}

TEST_F(SpecManagerZ7LuaTest, TaggedFormsBecomeFormTablesWithTheirExtraTags) {
  const char* definition =
      "Client;code:301;rq;ro;len:32;;Root;code:307;rq;type:line;len:64;;"
      "View;code:311;type:wlist;words:2;len:64;;";
  // Traced in order: extraTag0 names IsUnloaded, which is added. extraTag1 names a variable the
  // record lacks, which is skipped without ending the search. extraTag2 names Stamps0, which
  // InsertItem splits into Stamps[1]. There is no extraTag3, so the search ends there and
  // extraTag4 is not reached.
  Record record{{"Client", "ws1"},
                {"Root", "/home/alice/ws1"},
                {"View0", "//depot/a/... //ws1/a/..."},
                {"View1", "//depot/b/... //ws1/b/..."},
                {"extraTag0", "IsUnloaded"},
                {"extraTagType0", "word"},
                {"IsUnloaded", "0"},
                {"extraTag1", "Missing"},
                {"extraTag2", "Stamps0"},
                {"Stamps0", "1700000000"},
                {"extraTag4", "AfterAGap"},
                {"AfterAGap", "never read"}};
  ASSERT_TRUE(specs_.StrDictToSpec(L, &record, definition));
  // The extraTag variables only name others; neither they nor extraTagType0 become keys of the
  // table.
  EXPECT_EQ(Dump(-1),
            "{Client=\"ws1\",IsUnloaded=\"0\",Root=\"/home/alice/ws1\",Stamps={[1]=\"1700000000\"},"
            "View={[1]=\"//depot/a/... //ws1/a/...\",[2]=\"//depot/b/... //ws1/b/...\"}}");
  lua_pop(L, 1);

  // Each record is read by its own definition, however many came before.
  Record zoned{{"Client", "ws2"}, {"Zone", "north"}};
  ASSERT_TRUE(specs_.StrDictToSpec(L, &zoned, "Client;code:301;len:32;;Zone;code:399;len:32;;"));
  EXPECT_EQ(Dump(-1), "{Client=\"ws2\",Zone=\"north\"}");
  lua_pop(L, 1);
  // The same record without Zone in the definition: the definition chooses the fields, and a
  // variable it does not list is dropped without an error.
  ASSERT_TRUE(specs_.StrDictToSpec(L, &zoned, "Client;code:301;len:32;;"));
  EXPECT_EQ(Dump(-1), "{Client=\"ws2\"}");
  lua_pop(L, 1);

  EXPECT_FALSE(specs_.StrDictToSpec(L, &record, "Client;type:nonsense;;"));
  EXPECT_EQ(lua_gettop(L), 0);
  // A value that formats into a line of a field the definition lacks makes text that does not
  // parse back: no table either.
  Record refused{{"Client", "ws1\nBogus:\tx"}};
  EXPECT_FALSE(specs_.StrDictToSpec(L, &refused, "Client;code:301;len:32;;"));
  // The definition is good here and the refusal comes only when the text is parsed back, so a
  // table begun by then must be off the stack as well.
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(SpecManagerZ7LuaTest, WorksOnTheCallingCoroutine) {
  // lua_newthread pushes the new thread onto L, and that stack slot keeps it from being collected
  // while it is in use.
  lua_State* co = lua_newthread(L);
  Error e;
  ASSERT_TRUE(specs_.StringToSpec(co, "job", "Job:\tjob1\n\nStatus:\topen\n", &e));
  // The table belongs on the stack of the state passed in. The manager is built without a Lua
  // state, so each call has to name the one to use.
  EXPECT_EQ(lua_gettop(co), 1);
  lua_xmove(co, L, 1);
  EXPECT_EQ(Eval(-1, "t.Job .. t.Status"), "job1open");
  // Two values: the table moved over from the coroutine and the thread below it.
  lua_pop(L, 2);
}

}  // namespace
