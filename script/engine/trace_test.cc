// The line trace a host starts: its prefix, call, line and return lines with the nesting, skipped
// internal modules, the start and end lines, and a source file that has gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/scoped_env.h"
#include "script/engine/z7script.h"

namespace {

using platform::testing::TempDir;

// Loading this chunk leaves no trace lines, since TraceCB() passes over main chunks; they come
// only once outer is called. The numbers beside the lines are the ones the trace must show.
const char kScript[] =
    "function inner(x)\n"      // 1
    "  return x + 1\n"         // 2
    "end\n"                    // 3
    "function outer()\n"       // 4
    "  local y = inner(1)\n"   // 5
    "  require('argparse')\n"  // 6
    "  return y\n"             // 7
    "end\n"                    // 8
    "package.path = ''\n";     // 9: argparse from the program, not from a file

// getline() drops each newline, so a file ending in "End of script\n\n" yields that text and then
// one empty string.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(ScriptTraceTest, TracesTheScriptsOwnFunctions) {
  TempDir dir;
  const std::string script = dir / "corp.53.lua";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before the engine opens it.
  std::ofstream(script) << kScript;
  {
    // The engine lives in this inner block so that it is gone before the trace is read: Debug's
    // destructor calls End(), which writes the end line and closes the file.
    Error e;
    z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
    ASSERT_TRUE(s.Impl()->SupportsTraceLevel(1));
    EXPECT_FALSE(s.Impl()->SupportsTraceLevel(2));
    s.Impl()->StartTrace(1, "corp", dir.path().c_str(), &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
    ASSERT_TRUE(s.RunFile(script.c_str(), &e)) << e.FmtText().ToString();
    ASSERT_TRUE(s.RunFunction("outer", &e).has_value()) << e.FmtText().ToString();
  }
  std::vector<std::string> lines = Lines(dir / ".z7-debug-tracing.txt");
  const std::string thread = std::to_string(gettid());
  const std::regex prefix("^[0-9]+\\.[0-9]+ " + thread + " corp (.*)$");
  std::vector<std::string> bodies;
  // The last entry is the blank one, which has no prefix to match. Writing the bound as i + 1 also
  // keeps an empty vector from wrapping size() - 1 round to a huge count.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, prefix)) << lines[i];
    bodies.push_back(m[1]);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "");  // the end line is followed by an empty one
  const std::vector<std::string> want = {
      "Start of script",
      "@" + script,
      "    4 >>>  function outer()",
      "    5 >>>    local y = inner(1)",
      "    1 >>> >>>  function inner(x)",
      "    2 >>> >>>    return x + 1",
      "    3 >>> >>>  end",
      "    6 >>>    require('argparse')",
      "    7 >>>    return y",
      "    8 >>>  end",
      "End of script",
  };
  EXPECT_EQ(bodies, want);
}

TEST(ScriptTraceTest, DeletedSourceStopsTheScript) {
  TempDir dir;
  const std::string script = dir / "gone.53.lua";
  std::ofstream(script) << kScript;
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  s.Impl()->StartTrace(1, "gone", dir.path().c_str(), &e);
  ASSERT_TRUE(s.RunFile(script.c_str(), &e));
  // The file can vanish here unnoticed because the main chunk is skipped before any source is
  // read. The first call event, on entering outer, is what tries to open it.
  ASSERT_EQ(unlink(script.c_str()), 0);
  EXPECT_FALSE(s.RunFunction("outer", &e).has_value());
  EXPECT_EQ(e.FmtText().ToString(),
            "Script error:  z7script::impl53::Debug::TraceCB() could not open source file '" +
                script + "': No such file or directory.");
  EXPECT_TRUE(s.Cancelled());
}

TEST(ScriptTraceTest, TraceThatCannotOpenItsFileStaysOff) {
  TempDir dir;
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  s.Impl()->StartTrace(1, "corp", (dir / "missing").c_str(), &e);
  EXPECT_TRUE(e.Test());
  // A second Error is needed: e still holds the failed open, and RunString() refuses to run with
  // an Error already set.
  Error run;
  EXPECT_TRUE(s.RunString("function f() return 1 end f()", &run)) << run.FmtText().ToString();
  EXPECT_FALSE(s.Cancelled());
}

}  // namespace
