// The console user's tools against recording stand-ins (testserver/faketools, first on PATH): the
// command lines they receive, the built-in diff, the pager pipeline, the browser rule and Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/api/clientuser.h"
#include "client/testing/console_capture.h"
#include "files/filesys.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_paths.h"
#include "support/charset.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/messages/msgclientuser.h"
#include "support/strbufdict.h"

namespace {

using client::testing::ConsoleCapture;
using platform::testing::ScopedEnv;
using Args = std::vector<std::string>;

// Tool settings the environment of the test run could hold; each test starts without them.
const char* const kToolVars[] = {
    "Z7EDITOR",     "EDITOR",        "Z7DIFF",        "DIFF",  "Z7PAGER",
    "PAGER",        "Z7DIFFUNICODE", "Z7MERGE",       "MERGE", "Z7MERGEUNICODE",
    "Z7USEBROWSER", "FAKETOOL_EDIT", "FAKETOOL_MERGE"};

// Fixture that puts the recording tools in front of the real ones and gives each test its own
// directory, log and settings. A test sets tool settings, calls a method of user_, then compares
// what the tools logged with what it expects. The members' order matters: they are destroyed last
// to first, so user_ goes before the settings it was given, and the directory goes last.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    const std::string tools = platform::testing::SourceDir() + "/testserver/faketools";
    const char* path = std::getenv("PATH");
    env_.emplace_back(std::make_unique<ScopedEnv>("PATH", tools + ":" + (path ? path : "")));
    // The tools run as child processes, so the log's path reaches them through the environment
    // they inherit.
    env_.emplace_back(std::make_unique<ScopedEnv>("FAKETOOL_LOG", Log()));
    for (const char* name : kToolVars)
      env_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    settings_ = std::make_unique<EnvSettings>();
    // Without this, ToolSettings in the client code would build its own EnvSettings, and values
    // given to Set() would not be seen.
    user_.SetEnviro(settings_.get());
  }

  std::string Log() const { return dir_ / "tools.log"; }
  // Changes the settings object only for as long as that object lives: a test that replaces
  // settings_ starts again without earlier overrides. Use SetProcessEnv for what the tools
  // themselves must read.
  void Set(const char* name, const std::string& value) { settings_->Override(name, value.c_str()); }
  // Stays in force until the fixture is destroyed, so it also covers the later rows and blocks of
  // the same test.
  void SetProcessEnv(const char* name, const std::string& value) {
    env_.emplace_back(std::make_unique<ScopedEnv>(name, value));
  }

  // One JSON record per tool run, in order. The log is removed only once it holds whole lines: a
  // detached tool may have opened it and not yet written, and removing it then loses its record.
  std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> out;
    std::ifstream in(Log(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unfinished log yields no records and is left in place, so a caller can ask again later;
    // the browser test polls this way.
    if (text.empty() || text.back() != '\n') return out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    // Each successful call empties the log, so a row of a table sees just the runs since the last
    // call.
    std::remove(Log().c_str());
    return out;
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned. An existing file of that name is replaced, which tests with several
    // rows use.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Builds the object only; nothing is created on disk, so a test may name a file that does not
  // exist.
  std::unique_ptr<FileSys> MakeFile(uint32_t type, const std::string& path) {
    std::unique_ptr<FileSys> f(FileSys::MakeForType(type));
    f->SetPath(StrPtr(path.c_str()));
    return f;
  }

  platform::testing::TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<EnvSettings> settings_;
  ClientUser user_;
};

// A file that cannot be opened also gives an empty string, so compare with a non-empty text to
// prove that the file was written.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command lines of the external diff: settings, flags, names and paths against the arguments
// the program receives.
TEST_F(ToolsTest, DiffCommandLines) {
  // A program path with blanks, and a server name meant to break out of its argument.
  const std::string spaced = dir_ / "my tools";
  ASSERT_EQ(mkdir(spaced.c_str(), 0755), 0);
  // The link is named z7diff although it points to faketool.py, and the records are expected to
  // carry that name as the tool.
  ASSERT_EQ(symlink((platform::testing::SourceDir() + "/testserver/faketools/faketool.py").c_str(),
                    (spaced + "/z7diff").c_str()),
            0);
  // Holds quotes, blanks, a command substitution and a trailing backslash with a quote. A shell
  // that read it would run touch and leave a file named pwned, which the end of the test looks
  // for.
  const std::string evil = "\"x\" $(touch pwned) 'y' \\\"";
  const std::string left = WriteFile("l \"q\" $(id).txt", "a\n");
  const std::string right = WriteFile("r.txt", "b\n");
  // One call of Diff. The left type alone decides whether Unicode programs are considered, and
  // null or empty flags add no flag argument. The expected list leaves out the program itself.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string left, right;
    uint32_t leftType;
    const char* flags;
    Args expected;
  };
  // The extension is cut at the last '.' of the whole path, so dir.v1/f gives ".v1/f" and the
  // setting Z7DIFF.v1/f is found. The directory is never made: the path is only handed to the
  // recording program.
  const std::string dotDir = dir_ / "dir.v1";
  // With flags "c3", diffFlag becomes "-c3" and the bracketed section gives two words, --flag and
  // -c3. With flags "" the variable is left out and the section vanishes, while the two %quote%
  // keep "a b" one word. In "50%" the percent sign has no partner, and in "%a b%" the name holds a
  // blank, so both values are plain: their words pass unchanged and the two paths are added at the
  // end.
  const Row rows[] = {
      {"a path with blanks stays one word, options split off",
       {{"Z7DIFF", spaced + "/z7diff -q +x"}},
       left,
       right,
       TYPE_TEXT,
       "u",
       {"-q", "+x", "-u", left, right}},
      {"a plain value without options is one word",
       {{"Z7DIFF", "z7diff"}},
       left,
       right,
       TYPE_TEXT,
       nullptr,
       {left, right}},
      {"template with a bracket section, flags given",
       {{"Z7DIFF", "z7diff [--flag %diffFlag%] %leftName% %leftPath% %rightPath%"}},
       left,
       right,
       TYPE_TEXT,
       "c3",
       {"--flag", "-c3", evil, left, right}},
      {"template with a bracket section, no flags",
       {{"Z7DIFF", "z7diff [--flag %diffFlag%]%quote%a b%quote% %rightPath%"}},
       left,
       right,
       TYPE_TEXT,
       "",
       {"a b", right}},
      {"a lone percent sign makes the value plain",
       {{"Z7DIFF", "z7diff -w 50%"}},
       left,
       right,
       TYPE_TEXT,
       nullptr,
       {"-w", "50%", left, right}},
      {"a blank inside percent signs makes the value plain",
       {{"Z7DIFF", "z7diff -w %a b% %leftPath%"}},
       left,
       right,
       TYPE_TEXT,
       nullptr,
       {"-w", "%a", "b%", "%leftPath%", left, right}},
      {"per-extension program first",
       {{"Z7DIFF.txt", "z7diff -ext"}, {"Z7DIFF", "z7diff -plain"}},
       left,
       right,
       TYPE_TEXT,
       nullptr,
       {"-ext", left, right}},
      {"DIFF plus extension before Z7DIFF",
       {{"DIFF.txt", "z7diff -ext"}, {"Z7DIFF", "z7diff -plain"}},
       left,
       right,
       TYPE_TEXT,
       nullptr,
       {"-ext", left, right}},
      {"a leading dot is no extension",
       {{"Z7DIFF.profile", "z7diff -ext"}, {"Z7DIFF", "z7diff -plain"}},
       left,
       ".profile",
       TYPE_TEXT,
       nullptr,
       {"-plain", left, ".profile"}},
      {"a dot only in a directory name starts the extension there",
       {{"Z7DIFF.v1/f", "z7diff -ext"}, {"Z7DIFF", "z7diff -plain"}},
       left,
       dotDir + "/f",
       TYPE_TEXT,
       nullptr,
       {"-ext", left, dotDir + "/f"}},
      {"Unicode program per extension gets the charset",
       {{"Z7DIFFUNICODE.txt", "z7diff -u8"}, {"Z7DIFFUNICODE", "z7diff -any"}},
       left,
       right,
       TYPE_UNICODE,
       nullptr,
       {"-u8", "utf8", left, right}},
      {"Unicode program replaces the plain one",
       {{"Z7DIFF", "z7diff -plain"}, {"Z7DIFFUNICODE", "z7diff -any"}},
       left,
       right,
       TYPE_UTF8,
       nullptr,
       {"-any", "utf8", left, right}},
      {"plain program for text files",
       {{"Z7DIFF", "z7diff -plain"}, {"Z7DIFFUNICODE", "z7diff -any"}},
       left,
       right,
       TYPE_TEXT,
       nullptr,
       {"-plain", left, right}},
  };
  StrBufDict received;
  received.StoreView(StrPtr("leftName"), StrPtr(evil.c_str()));
  // Stands for variables received from the server. Diff looks up leftName and rightName here for
  // templates only; rightName is not stored, so it stays undefined.
  user_.SetVarList(&received);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The assignment frees the settings of the row before, so user_ must be given the new object
    // before it is used again.
    settings_ = std::make_unique<EnvSettings>();
    user_.SetEnviro(settings_.get());
    for (const auto& [name, value] : row.settings) Set(name.c_str(), value);
    auto l = MakeFile(row.leftType, row.left);
    // Set for text rows too, where it has no effect: Diff reads the charset only when the left
    // type is a Unicode kind, and then passes its name, here "utf8", before the paths.
    l->contentCharset_ = CharSetApi::UTF_8;
    auto r = MakeFile(TYPE_TEXT, row.right);
    Error e;
    ConsoleCapture cap;
    user_.Diff(l.get(), r.get(), 0, row.flags, &e);
    cap.Finish();
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    std::vector<nlohmann::json> got = Records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["tool"], "z7diff");
    EXPECT_EQ(got[0]["args"].get<Args>(), row.expected);
    // The tool could be interrupted although the client ignored Ctrl-C meanwhile.
    EXPECT_EQ(got[0]["sigint"], "default");
  }
  // A shell would have run the touch in the current directory, so that is checked as well as the
  // test's own directory.
  EXPECT_FALSE(std::ifstream("pwned").good());
  EXPECT_FALSE(std::ifstream(dir_ / "pwned").good());
  struct sigaction now = {};
  // A null new action only reads the current one. RunTools ignores the signal while it waits and
  // installs the handler again afterwards, so finding SIG_IGN here means the second step was lost.
  sigaction(SIGINT, nullptr, &now);
  EXPECT_NE(now.sa_handler, SIG_IGN) << "the interrupt handler came back after the tool";
}

TEST_F(ToolsTest, BinaryFilesWithoutProgramOnlySayTheyDiffer) {
  // The length is given because the first byte is zero: built from the bare literal, the string
  // would end there and be empty.
  const std::string a = WriteFile("a.bin", std::string("\0\1\2", 3));
  const std::string b = WriteFile("b.bin", std::string("\0\1\3", 3));
  const std::string c = WriteFile("c.bin", std::string("\0\1\2", 3));
  struct Row {
    std::string right;
    bool toFile;
    std::string expected;
  };
  // With no program for the extension, Diff compares the contents: a.bin and b.bin differ in the
  // last byte and give the one-line notice, while c.bin equals a.bin and gives no output at all.
  const Row rows[] = {
      {b, false, "(... files differ ...)\n"},
      {c, false, ""},
      {b, true, "(... files differ ...)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.right + (row.toFile ? " to a file" : ""));
    auto l = MakeFile(TYPE_BINARY, a);
    auto r = MakeFile(TYPE_BINARY, row.right);
    auto out = MakeFile(TYPE_BINARY, dir_ / "out");
    Error e;
    ConsoleCapture cap;
    user_.Diff(l.get(), r.get(), row.toFile ? out.get() : nullptr, 1, nullptr, &e);
    cap.Finish();
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(row.toFile ? ReadAll(dir_ / "out") : cap.Out(), row.expected);
    EXPECT_TRUE(Records().empty());
  }
}

// With a pager the external diff's output reaches it through a pipe (no "|" word, no shell); the
// built-in diff's output reaches it as a temporary file that is gone afterwards.
TEST_F(ToolsTest, DiffThroughThePager) {
  const std::string left = WriteFile("l.txt", "one\ntwo\n");
  const std::string right = WriteFile("r.txt", "one\n2\n");
  Set("Z7PAGER", "z7pager");
  {
    Set("Z7DIFF", "z7diff");
    auto l = MakeFile(TYPE_TEXT, left);
    auto r = MakeFile(TYPE_TEXT, right);
    Error e;
    ConsoleCapture cap;
    user_.Diff(l.get(), r.get(), 1, "u", &e);
    cap.Finish();
    std::vector<nlohmann::json> got = Records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["tool"], "z7diff");
    EXPECT_EQ(got[0]["args"].get<Args>(), (Args{"-u", left, right}));
    EXPECT_EQ(got[1]["tool"], "z7pager");
    // The pager gets no path here, because its input arrives on standard input.
    EXPECT_EQ(got[1]["args"].get<Args>(), Args{});
    EXPECT_EQ(got[1]["stdin"], "fake diff\n-u\n" + left + "\n" + right + "\n");
    EXPECT_EQ(got[1]["sigint"], "default");
    EXPECT_EQ(cap.Out(), got[1]["stdin"].get<std::string>());
  }
  {
    settings_ = std::make_unique<EnvSettings>();
    user_.SetEnviro(settings_.get());
    // The new settings object has neither Z7DIFF nor Z7PAGER, so the built-in diff runs and the
    // pager is found under its second name, in the process environment. The variable is set after
    // the object was made, so the lookup must still see it.
    SetProcessEnv("PAGER", "z7pager");
    auto l = MakeFile(TYPE_TEXT, left);
    auto r = MakeFile(TYPE_TEXT, right);
    Error e;
    ConsoleCapture cap;
    user_.Diff(l.get(), r.get(), 1, nullptr, &e);
    cap.Finish();
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    std::vector<nlohmann::json> got = Records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["tool"], "z7pager");
    ASSERT_EQ(got[0]["args"].size(), 1u);
    EXPECT_EQ(cap.Out(), "2c2\n< two\n---\n> 2\n");
    // Diff waits for the pager and then cleans up its temporary file, so the path must no longer
    // open once the call has returned.
    EXPECT_FALSE(std::ifstream(got[0]["args"][0].get<std::string>()).good())
        << "the pager's temporary file was left behind";
  }
}

TEST_F(ToolsTest, BuiltInDiffWritesToStandardOutputOrTheFile) {
  const std::string left = WriteFile("l.txt", "one\ntwo\n");
  const std::string right = WriteFile("r.txt", "one\n2\n");
  auto l = MakeFile(TYPE_TEXT, left);
  auto r = MakeFile(TYPE_TEXT, right);
  auto out = MakeFile(TYPE_TEXT, dir_ / "out.txt");
  Error e;
  ConsoleCapture cap;
  user_.Diff(l.get(), r.get(), 0, "s", &e);
  // Given an output file, Diff writes there and not to the console, so the captured text comes
  // from the call before.
  user_.Diff(l.get(), r.get(), out.get(), 0, nullptr, &e);
  cap.Finish();
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_NE(cap.Out(), "");
  EXPECT_EQ(ReadAll(dir_ / "out.txt"), "2c2\n< two\n---\n> 2\n");
  // A left file that cannot be read in the unified style is written as wholly deleted... of
  // nothing, and the failure stays in the Error.
  auto missing = MakeFile(TYPE_TEXT, dir_ / "missing.txt");
  // The input failure is expected to remain in this Error: once the inputs have failed, Diff keeps
  // later output errors from replacing or joining it.
  Error failed;
  ConsoleCapture cap2;
  user_.Diff(missing.get(), r.get(), 0, "u", &failed);
  cap2.Finish();
  EXPECT_TRUE(failed.Test());
}

// A diff file that cannot be written whole (the device is full) is reported, not left cut short.
TEST_F(ToolsTest, BuiltInDiffReportsAnOutputFileItCouldNotWrite) {
  const std::string left = WriteFile("l.txt", "one\ntwo\n");
  const std::string right = WriteFile("r.txt", "one\n2\n");
  auto l = MakeFile(TYPE_TEXT, left);
  auto r = MakeFile(TYPE_TEXT, right);
  // On Linux this device opens normally and refuses every write for lack of space, so the failure
  // comes from writing and not from opening. Diff collects it when it closes the output.
  auto full = MakeFile(TYPE_TEXT, "/dev/full");
  Error e;
  user_.Diff(l.get(), r.get(), full.get(), 0, nullptr, &e);
  EXPECT_TRUE(e.Test());
}

// The built-in diff of Unicode files: a left file in neither UTF-8 nor the terminal's charset is
// diffed as UTF-8 copies; a result in UTF-8 is converted for a terminal of another charset (with a
// long line, so a character is cut between two read blocks).
TEST_F(ToolsTest, BuiltInDiffOfUnicodeFilesFollowsTheTerminal) {
  const std::string longLine(2047, 'x');
  struct Row {
    const char* name;
    int fileCharset;
    int terminal;
    std::string left, right, expected;
    bool withPager;
  };
  // In the first row the terminal differs from latin-1, so both files are copied to UTF-8 and \xe9
  // becomes \xc3\xa9; the terminal is UTF-8, so the result is printed as it is. In the next two
  // the files are compared directly and the result is converted, \xc3\xa9 back to \xe9. In the
  // last, terminal charset 0 takes the files' common charset, so neither step happens.
  const Row rows[] = {
      {"latin-1 files on a UTF-8 terminal", CharSetApi::ISO8859_1, CharSetApi::UTF_8, "caf\xe9\n",
       "cafe\n", "1c1\n< caf\xc3\xa9\n---\n> cafe\n", false},
      {"UTF-8 files on a latin-1 terminal", CharSetApi::UTF_8, CharSetApi::ISO8859_1,
       longLine + "\xc3\xa9\n", "cafe\n", "1c1\n< " + longLine + "\xe9\n---\n> cafe\n", false},
      {"the same through the pager", CharSetApi::UTF_8, CharSetApi::ISO8859_1,
       longLine + "\xc3\xa9\n", "cafe\n", "1c1\n< " + longLine + "\xe9\n---\n> cafe\n", true},
      {"same charset and no terminal charset: no conversion", CharSetApi::ISO8859_1, 0, "caf\xe9\n",
       "cafe\n", "1c1\n< caf\xe9\n---\n> cafe\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings_ = std::make_unique<EnvSettings>();
    user_.SetEnviro(settings_.get());
    if (row.withPager) Set("Z7PAGER", "z7pager");
    user_.SetTerminalCharSet(row.terminal);
    auto l = MakeFile(TYPE_UNICODE, WriteFile("l.txt", row.left));
    auto r = MakeFile(TYPE_UNICODE, WriteFile("r.txt", row.right));
    // Both files need the same charset for the last row: Diff replaces an unset terminal charset
    // only when the two agree.
    l->contentCharset_ = r->contentCharset_ = row.fileCharset;
    Error e;
    ConsoleCapture cap;
    user_.Diff(l.get(), r.get(), row.withPager, nullptr, &e);
    cap.Finish();
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(cap.Out(), row.expected);
    EXPECT_EQ(Records().size(), row.withPager ? 1u : 0u);
  }
  user_.SetTerminalCharSet(0);
}

TEST_F(ToolsTest, EditRunsTheEditorOnTextOnly) {
  const std::string text = WriteFile("spec.txt", "form\n");
  const std::string binary = WriteFile("pic.bin", "xx");
  struct Row {
    const char* name;
    const char* z7editor;
    const char* editor;
    uint32_t type;
    std::string path;
    const char* tool;  // null: nothing runs
  };
  const Row rows[] = {
      {"Z7EDITOR first", "z7editor -w", "vi", TYPE_TEXT, text, "z7editor"},
      {"then EDITOR", nullptr, "z7editor", TYPE_UTF8, text, "z7editor"},
      {"the default editor", nullptr, nullptr, TYPE_UNICODE, text, "vi"},
      {"a binary file cannot be edited", "z7editor", nullptr, TYPE_BINARY, binary, nullptr},
  };
  SetProcessEnv("FAKETOOL_EDIT", "edited\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings_ = std::make_unique<EnvSettings>();
    user_.SetEnviro(settings_.get());
    if (row.z7editor) Set("Z7EDITOR", row.z7editor);
    if (row.editor) Set("EDITOR", row.editor);
    auto f = MakeFile(row.type, row.path);
    // Set so that the check below can see Edit clear it; otherwise the file the user has just
    // edited would be deleted on close.
    f->SetDeleteOnClose();
    Error e;
    ConsoleCapture cap;
    user_.Edit(f.get(), &e);
    cap.Finish();
    // Edit records the path and clears the delete flag after either branch, so both checks also
    // hold for the binary file it refuses.
    EXPECT_EQ(user_.EditFile().ToString(), row.path);
    EXPECT_EQ(f->deleteOnClose_, 0);
    std::vector<nlohmann::json> got = Records();
    if (!row.tool) {
      EXPECT_TRUE(e.CheckId(MsgClientUser::CantEditType));
      EXPECT_EQ(e.FmtText().ToString(), row.path + " - can't edit this type of file!");
      EXPECT_TRUE(got.empty());
      continue;
    }
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["tool"], row.tool);
    // Just the last argument is compared, because options from the setting, such as -w in the
    // first row, come before the path.
    EXPECT_EQ(got[0]["args"].back(), row.path);
    EXPECT_EQ(got[0]["sigint"], "default");
  }
  // Three rows ran an editor on this same file and each added one line; the binary row ran none.
  EXPECT_EQ(ReadAll(text), "form\nedited\nedited\nedited\n");
}

TEST_F(ToolsTest, MergeToolCommandLines) {
  const std::string base = WriteFile("b.c", "base\n");
  const std::string theirs = WriteFile("t.c", "theirs\n");
  const std::string yours = WriteFile("y \"x\" $(id).c", "yours\n");
  const std::string result = WriteFile("r.c", "");
  const std::string evil = "\"them\" `id` $(id)";
  StrBufDict received;
  received.StoreView(StrPtr("theirName"), StrPtr(evil.c_str()));
  user_.SetVarList(&received);
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    uint32_t resultType;
    Args expected;  // empty: the missing-program error
  };
  // A plain program receives base, theirs, yours and result in that order. The extension comes
  // from yours, whose name ends in ".c" after quotes and a substitution. A template passes only
  // what it names, so base and yours are missing from that row. The Unicode program is considered
  // only when the result is a Unicode kind with a charset.
  const Row rows[] = {
      {"no program", {}, TYPE_TEXT, {}},
      {"plain", {{"MERGE", "z7merge -3"}}, TYPE_TEXT, {"-3", base, theirs, yours, result}},
      {"extension of yours first",
       {{"Z7MERGE.c", "z7merge -c"}, {"Z7MERGE", "z7merge -plain"}},
       TYPE_TEXT,
       {"-c", base, theirs, yours, result}},
      {"template with a server name",
       {{"Z7MERGE", "z7merge %theirName% %theirPath% [-o %resultPath%]"}},
       TYPE_TEXT,
       {evil, theirs, "-o", result}},
      {"Unicode program gets the charset first",
       {{"Z7MERGEUNICODE", "z7merge -u"}, {"Z7MERGE", "z7merge -plain"}},
       TYPE_UTF8,
       {"-u", "utf8", base, theirs, yours, result}},
      {"text result ignores the Unicode program",
       {{"Z7MERGEUNICODE", "z7merge -u"}, {"Z7MERGE", "z7merge -plain"}},
       TYPE_TEXT,
       {"-plain", base, theirs, yours, result}},
  };
  SetProcessEnv("FAKETOOL_MERGE", "text:merged\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings_ = std::make_unique<EnvSettings>();
    user_.SetEnviro(settings_.get());
    for (const auto& [name, value] : row.settings) Set(name.c_str(), value);
    auto b = MakeFile(TYPE_TEXT, base);
    auto t = MakeFile(TYPE_TEXT, theirs);
    auto y = MakeFile(TYPE_TEXT, yours);
    auto r = MakeFile(row.resultType, result);
    r->contentCharset_ = CharSetApi::UTF_8;
    // Removed before each run, so the merged text found below was written by this row's tool and
    // is not left from an earlier one.
    std::remove(result.c_str());
    Error e;
    ConsoleCapture cap;
    user_.RunMergeTool(b.get(), t.get(), y.get(), r.get(), &e);
    cap.Finish();
    std::vector<nlohmann::json> got = Records();
    if (row.expected.empty()) {
      EXPECT_TRUE(e.CheckId(MsgClientUser::NoMergeProgram));
      EXPECT_EQ(e.FmtText().ToString(), "No merge program specified with $Z7MERGE or $MERGE.");
      EXPECT_TRUE(got.empty());
      continue;
    }
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["args"].get<Args>(), row.expected);
    EXPECT_EQ(ReadAll(result), "merged\n");
  }
}

TEST_F(ToolsTest, UseBrowserSettingKeepsTheBrowserClosed) {
  struct Row {
    const char* value;
    bool opens;
  };
  // The value is lowercased and compared with "false" and "no" only. So "NO" and "False" keep the
  // browser closed, while "0" matches neither and opens it, as does a missing setting.
  const Row rows[] = {{"NO", false}, {"False", false}, {"0", true}, {nullptr, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "unset");
    settings_ = std::make_unique<EnvSettings>();
    user_.SetEnviro(settings_.get());
    if (row.value) Set("Z7USEBROWSER", row.value);
    // The blank and the quotes must reach the opener as part of one argument.
    const std::string url = "https://example.invalid/a b?c=\"d\"";
    ConsoleCapture cap;
    user_.OpenUrl(StrPtr(url.c_str()));
    cap.Finish();
    // The address is shown before the setting is read, so this holds for the rows that open
    // nothing too.
    EXPECT_EQ(cap.Err(), "Navigate to URL: " + url + "\n");
    // The opener runs detached: wait a little for its record (never long when none is coming).
    std::vector<nlohmann::json> got;
    // A record that should come gets up to 20 seconds, though the loop ends as soon as it arrives.
    // Proving that none comes always costs the full second, so that wait is kept short.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(row.opens ? 20 : 1);
    while (got.empty() && std::chrono::steady_clock::now() < until) {
      got = Records();
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!row.opens) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["tool"], "xdg-open");
    EXPECT_EQ(got[0]["args"].get<Args>(), Args{url});
  }
}

}  // namespace
