// What a command's results look like to a script: tracking lines, tagged records as tables, forms
// from the server, diffs, the server properties, the form conversions, and the inline parallel
// transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "script/testing/z7lua_fixture.h"

namespace {

using client::testing::Record;
using script::testing::Z7LuaTest;

// Plays server messages, written as JSON steps in the argument of a command, and compares the text
// a Lua chunk leaves in out with the expected one. Globals such as z outlive a chunk, so the rows
// of a test share one object and its settings. Long quotes the steps for Lua: the equals signs
// keep the "]]" that closes JSON arrays from ending the string, and Lua leaves backslashes alone
// there, so "\n" arrives as a JSON escape. The text must not contain "]==]".
std::string Long(const std::string& text) { return "[==[" + text + "]==]"; }

class Z7ResultsTest : public Z7LuaTest {};

TEST_F(Z7ResultsTest, TrackingLinesAndTheBrokenBlock) {
  ASSERT_TRUE(Serve({"--scenario", "dialogue"}));
  // A text block counts as tracking only if its lines up to the last newline all carry the prefix
  // and something after it. In the last but one row the bare second line turns the whole block
  // into output, and "kept" from the earlier block is lost as well.
  const struct {
    const char* name;
    const char* steps;
    // The command's results, a bar, then the tracking lines.
    const char* want;
  } rows[] = {
      {"two lines", R"([["text",{"data":"--- a b\n--- c\n"}]])", "{}|{a b,c}"},
      {"text after the last newline is not taken", R"([["text",{"data":"--- a\n--- tail"}]])",
       "{}|{a}"},
      {"an empty second line makes it output and drops every line so far",
       R"([["text",{"data":"--- kept\n"}],["text",{"data":"--- a\n--- \n"}]])",
       "{--- a\n--- \n}|{}"},
      {"text without the prefix", R"([["text",{"data":"plain\n"}]])", "{plain\n}|{}"},
  };
  // One object serves all rows, so they also show that tracking lines do not pile up: the first
  // row leaves {a b,c}, the second expects {a} alone.
  Lua("z = Z7.Z7.new() z.port = PORT z.track = true z:connect()");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Lua(std::string("local r = z:run('script', ") + Long(row.steps) +
                  ") out = show(r) .. '|' .. show(z.track_output)"),
              row.want);
  }
  EXPECT_EQ(Finish(), 0) << Dump(60);
}

TEST_F(Z7ResultsTest, RecordsBecomeTablesByTheirNames) {
  ASSERT_TRUE(Serve({"--scenario", "dialogue"}));
  // Trailing digits are an index counted from 0, while Lua counts from 1: "openattr-x1" fills slot
  // 2 and leaves slot 1 empty, hence {2=v1}. A name stays whole when its base already holds a
  // text, as with Access2, or when the number is too large. A second value for a plain name goes
  // under the name with an "s" added.
  const struct {
    const char* name;
    const char* vars;
    const char* want;
  } rows[] = {
      {"numbered names make arrays", R"([["View0","//a/..."],["View1","//b/..."]])",
       "{View={//a/...,//b/...}}"},
      {"two numbers make an array of arrays",
       R"([["otherOpen0,0","u1"],["otherOpen0,1","u2"],["otherOpen1,0","u3"]])",
       "{otherOpen={{u1,u2},{u3}}}"},
      {"a repeated plain name", R"([["depotFile","//d/f"],["depotFile","//d/g"]])",
       "{depotFile=//d/f,depotFiles=//d/g}"},
      {"a numbered name whose base is a text", R"([["Access","1"],["Access2","2"]])",
       "{Access=1,Access2=2}"},
      {"attribute names split too", R"([["attr-tag0","v0"],["openattr-x1","v1"]])",
       "{attr-tag={v0},openattr-x={2=v1}}"},
      {"an index that does not fit", R"([["n123456789012345678901234567890","big"]])",
       "{n123456789012345678901234567890=big}"},
      {"specFormatted without specdef is left out", R"([["specFormatted",""],["a","1"]])", "{a=1}"},
  };
  Lua("z = open(0)");
  // Records of one command that repeat the names of the one before, or not.
  const std::string repeated =
      R"([["fstat",{"vars":[["a","1"],["b","2"]]}],["fstat",{"vars":[["a","3"],["b","4"]]}],)"
      R"(["fstat",{"vars":[["a","5"],["a","6"]]}],["fstat",{"vars":[["a","7"],["a","8"]]}],)"
      R"(["fstat",{"vars":[["a","9"],["b","10"]]}],["fstat",{"vars":[["a0","x"],["b","11"]]}],)"
      R"(["fstat",{"vars":[["a0","y"],["b","12"]]}]])";
  // Nothing may leak from one record into the next: after {a=7,as=8} comes {a=9,b=10} without
  // "as", and the second a0 yields {y} in a table of its own, not one shared with {x}.
  EXPECT_EQ(Lua("out = show(z:run('script', " + Long(repeated) + "))"),
            "{{a=1,b=2},{a=3,b=4},{a=5,as=6},{a=7,as=8},{a=9,b=10},{a={x},b=11},{a={y},b=12}}");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string steps = std::string(R"([["fstat",{"vars":)") + row.vars + "}]]";
    // The leading count, matched by the "1" before want, proves that the step made exactly one
    // record.
    EXPECT_EQ(Lua("local r = z:run('script', " + Long(steps) + ") out = #r .. show(r[1])"),
              std::string("1") + row.want);
  }
  EXPECT_EQ(Finish(), 0) << Dump(60);
}

// Attributes end with ";" and a field with ";;". Only Client, Root and View are defined, which is
// why the form with a Bogus field fails below.
constexpr char kClientDef[] =
    "Client;code:301;rq;ro;len:32;;Root;code:307;rq;type:line;len:64;;"
    "View;code:311;type:wlist;words:2;len:64;;";

TEST_F(Z7ResultsTest, FormsFromTheServerAndTheDefinitionTheyTeach) {
  ASSERT_TRUE(Serve({"--scenario", "dialogue"}));
  // This form goes straight to parse_spec, so it holds real tabs and newlines; the same form
  // inside the steps is JSON and needs them escaped.
  const std::string form = "Client:\tws1\n\nRoot:\t/r\n\nView:\n\t//d/... //ws1/...\n";
  const std::string def = kClientDef;
  // Three records share the definition. The first brings the form as text in data, plus a value
  // outside the form that extraTag0 names. The second has specFormatted and brings its fields
  // already split, so only the View0 numbering is folded. The third does not parse.
  const std::string steps =
      R"([["fstat",{"vars":[["specdef",")" + def + R"("],["data",")" +
      std::string("Client:\\tws1\\n\\nRoot:\\t/r\\n\\nView:\\n\\t//d/... //ws1/...\\n") +
      R"("],["extraTag0","extra"],["extra","value"]]}],)"
      R"(["fstat",{"vars":[["specdef",")" +
      def +
      R"("],["specFormatted",""],["Client","ws2"],["Root","/q"],["View0","//a/... //ws2/..."]]}],)"
      R"(["fstat",{"vars":[["specdef",")" +
      def + R"("],["data","Bogus:\tx\n"]]}]])";
  // The bad form yields no record but one error, hence 2 and 1. The results come back despite that
  // error because Run raises for errors only when the exception level is not 0.
  EXPECT_EQ(Lua("z = open(0) local r = z:run('script', " + Long(steps) +
                ") out = #r .. ' ' .. show(r[1]) .. ' ' .. show(r[2]) .. ' ' .. #z.errors"),
            "2 {Client=ws1,Root=/r,View={//d/... //ws1/...},extra=value} "
            "{Client=ws2,Root=/q,View={//a/... //ws2/...}} 1");
  // The command taught the kind "script", for as long as the connection lasts.
  EXPECT_EQ(Lua("out = show(z:parse_spec('script', " + Long(form) + "))"),
            "{Client=ws1,Root=/r,View={//d/... //ws1/...}}");
  // With the definition gone, ParseSpec takes its no-definition path, which at level 0 pushes
  // false.
  EXPECT_EQ(Lua("z:disconnect() out = tostring(z:parse_spec('script', " + Long(form) + "))"),
            "false");
  EXPECT_EQ(Finish(), 0) << Dump(60);
}

TEST_F(Z7ResultsTest, DiffsOfTextAndBinaryFiles) {
  ASSERT_TRUE(Serve({"--scenario", "dialogue"}));
  const std::string text = Path("w.txt"), bin = Path("w.bin");
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // command reads it.
  std::ofstream(text) << "one\ntwo\n";
  // The length is given because the first byte is zero; without it the string would end there and
  // the file would be empty.
  std::ofstream(bin) << std::string("\x00\x01", 2);
  // Opens, fills and closes one diff, the three messages tied together by the handle d1. The
  // result has no outer brackets, so the caller adds them. The data is pasted into JSON unescaped
  // and must already be escaped. The server's data is the left side: "TWO" against "two" on disk
  // gives "< TWO" and "> two".
  auto diff = [](const std::string& path, const std::string& type, const std::string& data) {
    return R"(["send",{"func":"client-OpenDiff","vars":[["path",")" + path +
           R"("],["handle","d1"])" + (type.empty() ? "" : R"(,["type",")" + type + R"("])") +
           R"(]}],["send",{"func":"client-WriteDiff","vars":[["handle","d1"],["data",")" + data +
           R"("]]}],["send",{"func":"client-CloseDiff","vars":[["handle","d1"]]}])";
  };
  const struct {
    const char* name;
    std::string steps;
    const char* want;
  } rows[] = {
      {"text files that differ", "[" + diff(text, "", "one\\nTWO\\n") + "]",
       "{2c2,< TWO,---,> two}|{}"},
      {"equal text files", "[" + diff(text, "", "one\\ntwo\\n") + "]", "{}|{}"},
      {"binary files that differ", "[" + diff(bin, "1", "\\u0000\\u0002") + "]",
       "{(... files differ ...)}|{}"},
  };
  Lua("z = open(0)");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Lua("local r = z:run('script', " + Long(row.steps) +
                  ") out = show(r) .. '|' .. show(z.errors)"),
              row.want);
  }
  EXPECT_EQ(Finish(), 0) << Dump(60);
}

TEST_F(Z7ResultsTest, ServerPropertiesRunInfoOncePerConnection) {
  // Two connections, one for each connect in the chunk. The nocase variable is empty on purpose:
  // its presence alone makes the server case-insensitive, whereas unicode needs a value other than
  // 0.
  ASSERT_TRUE(Serve({"--scenario", "release", "--server-var", "server2=57", "--server-var",
                     "nocase=", "--unicode"},
                    2));
  // The first read happens unconnected and raises even at exception level 0, since these
  // properties do not consult the level.
  EXPECT_EQ(Lua(R"(
    local z = Z7.Z7.new()
    z.exception_level = 0
    local before = try(function() return z.server_level end)
    z.port = PORT z:connect()
    local a, b = z.server_level, z.server_unicode
    local c = z.server_case_sensitive
    z:disconnect() z:connect()
    local d = z.server_case_sensitive
    out = before .. '|' .. table.concat({a, tostring(b), tostring(c), tostring(d)}, ' '))"),
            "Z7.server_level - Not connected to a Quorvale Server.|57 true false false");
  EXPECT_EQ(Finish(), 0) << Dump(60);
  // Three reads on the first connection cost one info command, and the read after reconnecting
  // costs the second.
  EXPECT_EQ(Sent("user-info").size(), 2u);
}

TEST_F(Z7ResultsTest, FormConversionsWithoutAConnection) {
  // The order of the rows matters, as an exception level set by one stays for those after it. The
  // last row keeps 16 characters, just the "Z7#parse_spec - " prefix, so it does not depend on the
  // wording of the parse error.
  const struct {
    const char* name;
    const char* chunk;
    const char* want;
  } rows[] = {
      {"every built-in kind formats and parses back",
       "local n = 0 for _, k in ipairs(KINDS) do local t = z:parse_spec(k, z:format_spec(k, {})) "
       "if type(t) == 'table' then n = n + 1 end end out = n",
       "17"},
      {"a client form round trip",
       "local t = z:parse_spec('client', 'Client:\\tws\\n\\nRoot:\\t/r\\n\\nView:\\n\\t//d/... "
       "//ws/...\\n\\t//e/... //ws/e/...\\n') out = show(t) .. '|' .. "
       "show(z:parse_spec('client', z:format_spec('client', t)))",
       "{Client=ws,Root=/r,View={//d/... //ws/...,//e/... //ws/e/...}}|"
       "{Client=ws,Root=/r,View={//d/... //ws/...,//e/... //ws/e/...}}"},
      {"a view line of three words",
       "out = show(z:parse_spec('client', "
       "'Client:\\tws\\n\\nRoot:\\t/r\\n\\nView:\\n\\t//d/... //ws/... extra\\n').View)",
       "{//d/... //ws/... extra}"},
      {"a view of numbers writes no view lines",
       "out = tostring(z:format_spec('client', {Client = 'ws', Root = '/r', View = {1, 2}}):find("
       "'View:', 1, true))",
       "nil"},
      {"an unknown kind at level 0",
       "z.exception_level = 0 out = tostring(z:parse_spec('x', '')) "
       ".. tostring(z:format_spec('x', {}))",
       "falsefalse"},
      {"an unknown kind at level 1",
       "z.exception_level = 1 out = try(z.parse_spec, z, 'x', '') .. '|' .. "
       "try(z.format_spec, z, 'x', {})",
       "Z7#parse_spec - No spec definition for x objects.|"
       "Z7#format_spec - No spec definition for x objects."},
      {"form text that does not parse",
       "z.exception_level = 1 out = try(z.parse_spec, z, 'client', 'Nonsense:\\tx\\n'):sub(1, 16)",
       "Z7#parse_spec - "},
  };
  // These are 17 names, the count the first row expects; a kind added here changes that number
  // too.
  Lua("z = Z7.Z7.new() KINDS = {'branch', 'change', 'client', 'depot', 'group', 'job', 'label', "
      "'ldap', 'protect', 'remote', 'repo', 'server', 'spec', 'stream', 'triggers', 'typemap', "
      "'user'}");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Lua(row.chunk), row.want);
  }
}

// The second connection is the one the transfer opens for itself. Three groups of two files are
// offered, yet one transmit is reported and only the files of group t0 are written.
TEST_F(Z7ResultsTest, AParallelReceiveRunsInlineOnOneExtraConnection) {
  ASSERT_TRUE(Serve({"--scenario", "transfer"}, 2));
  const std::string ws = Path("ws");
  std::string files = "[";
  for (int t = 0; t < 3; ++t) {
    files += t ? ",[" : "[";
    for (int f = 0; f < 2; ++f) {
      const std::string name = "t" + std::to_string(t) + "f" + std::to_string(f);
      // The std::string makes the plus signs join text; two bare literals could not be added.
      files += (f ? "," : "") + std::string(R"({"path":")") + ws + "/" + name + R"(","data":")" +
               name + R"( content\n"})";
    }
    files += "]";
  }
  files += "]";
  const std::string steps =
      R"([{"vars":[["token","T1"],["peer","3"],["app","myapp"]],"files":)" + files + "}]";
  // The expected line shows where the transmit's settings come from: user and client from the
  // script's object, the token and app from the step's vars. The password set here is not among
  // them.
  EXPECT_EQ(Lua("local z = Z7.Z7.new() z.port = PORT z.user = 'bob' z.client = 'ws1' "
                "z.password = 'secret' z.exception_level = 0 z:connect() "
                "local r = z:run('parallel', " +
                Long(steps) + ") out = show(r)"),
            "{transmit args=-tT1 user=bob client=ws1 password=- app=myapp proxyload=- "
            "proxyverbose=- api=99999 enableStreams= tag=,wrote t0f0 ok,wrote t0f1 ok,"
            "receive: no reply transmits=1}");
  EXPECT_EQ(Finish(), 0) << Dump(60);
  const std::vector<Record> openings = Sent("protocol");
  // Must stop the test when it fails, because openings[1] is read next.
  ASSERT_EQ(openings.size(), 2u);
  // The extra connection has to announce these too. An empty value passes; only a variable that
  // was not sent reads as "<absent>".
  for (const char* name : {"enableGraph", "expandAndmaps", "tag", "app"}) {
    EXPECT_NE(openings[1].Get(name), "<absent>") << name;
  }
  // Reads the file back, so the check rests on the disk and not only on the "wrote" lines.
  std::ifstream in(ws + "/t0f0");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "t0f0 content\n");
}

}  // namespace
