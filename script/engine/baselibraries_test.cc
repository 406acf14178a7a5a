// What scripts find in a new state: the changed os functions, cjson, the compiled-in texts, the
// Tavro tables; and what a state is without the installed library set-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/scoped_env.h"
#include "script/engine/z7script.h"
#include "script/testing/run_chunk.h"

namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// Runs the chunk and answers its global "out" (or the failure text).
std::string RunChunk(const std::string& chunk) {
  Error e;
  // A new engine for each call keeps the rows apart: a global such as "planted" or "out" set by
  // one chunk is gone before the next one runs.
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  return script::testing::RunForOut(s, chunk);
}

// A command that ran to its end gives true, "exit" and 0 whatever its exit status, so 'exit 3'
// yields "trueexit0". A blank command still counts as given and returns three values, while no
// argument at all returns the single value false. The count of five searchers is Lua 5.3's own
// four plus InternalModuleSearcher. That one answers an unknown module with its bare name, which
// require appends to its message, so the last ten characters are the quote closing the previous
// searcher's text and then nosuchmod.
TEST(ScriptLibrariesTest, WhatScriptsSee) {
  struct Row {
    const char* name;
    const char* chunk;
    const char* want;
  };
  const Row rows[] = {
      {"os.execute with a command",
       "local a, b, c = os.execute('exit 3') out = tostring(a) .. b .. c", "trueexit0"},
      {"os.execute of an empty text counts as a command",
       "out = select('#', os.execute('  ')) .. tostring(os.execute(''))", "3true"},
      {"os.execute without a command", "out = tostring(os.execute()) .. select('#', os.execute())",
       "false1"},
      {"os.execute does not wait for input", "out = tostring(os.execute('cat > /dev/null'))",
       "true"},
      {"os.setlocale", "local ok, e = pcall(os.setlocale, 'C') out = tostring(ok) .. '|' .. e",
       "false|The os_setlocale() function is unavailable."},
      {"os.exit is caught like an error",
       "local ok, e = pcall(os.exit, 0) out = tostring(ok) .. '|' .. e",
       "false|The os_exit() function is unavailable."},
      {"cjson is a global", "out = cjson.encode({a = '/'})", "{\"a\":\"\\/\"}"},
      {"cjson.safe is the loaded module",
       "out = tostring(require 'cjson.safe' == _G['cjson.safe'])", "true"},
      {"require cjson gives the global", "out = tostring(require 'cjson' == cjson)", "true"},
      {"cjson error through its C frames",
       "local ok, e = pcall(cjson.decode, '{bad') out = tostring(ok) .. '|' .. e",
       "false|Expected object key string but found invalid token at character 2"},
      {"cjson.safe answers nil and the message",
       "local v, e = _G['cjson.safe'].decode('{bad') out = tostring(v) .. '|' .. e",
       "nil|Expected object key string but found invalid token at character 2"},
      {"argparse from the program",
       "package.path = '' local p = require('argparse')('prog') p:argument('x') p:option('-n', '', "
       "'1') "
       "local ok, a = p:pparse({'v', '-n', '5'}) out = tostring(ok) .. a.x .. a.n",
       "truev5"},
      {"argparse's chunk name",
       "local f, name = package.searchers[#package.searchers]('argparse') "
       "out = type(f) .. '|' .. name",
       "function|@Internal/argparse"},
      {"InternalModuleSearcher comes after the standard ones", "out = #package.searchers", "5"},
      {"a missing module ends with its bare name",
       "local ok, e = pcall(require, 'nosuchmod') "
       "out = tostring(ok) .. '|' .. tostring(e:find('no field package.preload', 1, true) ~= nil) "
       ".. '|' .. e:sub(-10)",
       "false|true|'nosuchmod"},
      {"Tavro tables", "out = type(Tavro.Core.Z7API.ClientApi) .. type(Quorvale)", "tablenil"},
  };
  for (const Row& row : rows) {
    // A failed EXPECT_EQ lets the loop go on, so the row's name has to be attached to the failure
    // message.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RunChunk(row.chunk), row.want);
  }
}

// A workspace's files come from other people: a module beside the working directory is never
// loaded.
TEST(ScriptLibrariesTest, ModulesAreNotTakenFromTheWorkingDirectory) {
  TempDir dir;
  std::ofstream(dir / "planted.lua") << "planted = true return {}\n";
  // This one shares its name with a compiled-in text. The file searchers are asked before
  // InternalModuleSearcher, so a "./?.lua" template left in package.path would load this copy and
  // set "planted".
  std::ofstream(dir / "argparse.lua") << "planted = true return {}\n";
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The ';' put in front lets one pattern find a relative template in first place too: "./?.lua"
  // becomes ";./?.lua".
  const std::string out = RunChunk(
      "local ok = pcall(require, 'planted') require 'argparse' "
      "out = tostring(ok) .. '|' .. tostring(planted) .. '|' .. "
      "tostring((';' .. package.path):find(';./', 1, true)) .. '|' .. "
      "tostring((';' .. package.cpath):find(';./', 1, true))");
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(out, "false|nil|nil|nil");
}

// The shell comes from "ComSpec" when it is set; without a command it still runs, with an empty
// command text after "-c".
TEST(ScriptLibrariesTest, OsExecuteRunsTheConfiguredShell) {
  TempDir dir;
  const std::string shell = dir / "record.sh";
  const std::string log = dir / "args.txt";
  // The script writes each argument it receives in brackets, and its '>' empties the log first, so
  // a row sees only its own run. The temporary stream closes at the end of the statement, which
  // completes the script before anything starts it.
  std::ofstream(shell) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" << log
                       << "'\n";
  chmod(shell.c_str(), 0755);
  ScopedEnv comspec("ComSpec", shell);
  struct Row {
    const char* chunk;
    const char* want;
    // "$@" leaves out the shell's own name. The outer blanks are trimmed and the inner one stays
    // within a single argument: [echo hi], not [echo][hi].
    const char* args;
  };
  const Row rows[] = {
      {"out = tostring(os.execute())", "false", "[-c][]"},
      {"out = tostring(os.execute('  echo hi  '))", "true", "[-c][echo hi]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.chunk);
    EXPECT_EQ(RunChunk(row.chunk), row.want);
    // The log is complete by now, because os.execute waits for its child before it returns.
    std::stringstream got;
    got << std::ifstream(log).rdbuf();
    EXPECT_EQ(got.str(), row.args);
  }
}

TEST(ScriptLibrariesTest, OsExecuteStartFailureIsAScriptError) {
  ScopedEnv comspec("ComSpec", "/nonexistent/shell");
  const std::string out =
      RunChunk("local ok, e = pcall(os.execute, 'true') out = tostring(ok) .. '|' .. e");
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(out.rfind("false|z7/os_execute: ", 0), 0u) << out;
  EXPECT_NE(out.find("/nonexistent/shell"), std::string::npos) << out;
}

TEST(ScriptLibrariesTest, OsExecuteStopsAChildPastTheTimeLimit) {
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  // The limit is 0.3 seconds in nanoseconds, which the message shows as 00:00:00.
  s.SetLimitsForTest(0, 300000000);
  // The count hook cannot fire while Lua is inside a C function, so the polling loop of OsExecute
  // has to notice the limit itself. It records the breach as the real error, and RunChunk reports
  // that in place of the raised text "z7/os_execute".
  EXPECT_FALSE(s.RunString("os.execute('sleep 30') after = true", &e));
  EXPECT_EQ(e.FmtText().ToString(), "Script ran over time limit of 00:00:00.");
  // Ten seconds is far below the child's thirty, so passing shows that the child was ended and not
  // waited out.
  EXPECT_LT(s.Elapsed(), 10000000000);
}

// Without an installed set-up the engine says which call is missing instead of handing out a
// state that silently lacks the Tavro tables and the Z7 object; its own libraries are there.
TEST(ScriptLibrariesTest, MissingLibrarySetUpIsReported) {
  // The set-up is shared by all engines of the process. The destructor puts it back even when an
  // ASSERT leaves the test early, and the old value must be read before the nullptr goes in.
  struct Restore {
    z7script::LibrarySetUp saved = z7script::InstalledLibrarySetUp();
    ~Restore() { z7script::SetLibrarySetUp(saved); }
  } restore;
  ASSERT_NE(restore.saved, nullptr);
  z7script::SetLibrarySetUp(nullptr);
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  const std::string error = e.FmtText().ToString();
  EXPECT_EQ(error.rfind("Lua runtime error:  no library set-up installed "
                        "(z7script::SetLibrarySetUp)",
                        0),
            0u)
      << error;
  // The failed set-up leaves the state open and usable. cjson was registered before the set-up was
  // looked up, so it is a table while the other two are nil.
  EXPECT_EQ(script::testing::RunForOut(s, "out = type(cjson) .. type(Tavro) .. type(Z7)"),
            "tablenilnil");
}

}  // namespace
