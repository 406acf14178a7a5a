// Tests of the local "trust" command against a TLS test server: every option and the refused
// combinations, with the trust file's content checked afterwards and nothing sent to the server.
#include "client/trustcommand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/testing/connected_api.h"
#include "client/testing/engine_test_util.h"
#include "net/rpc/testing/testserverprocess.h"
#include "net/tls/netssltransport.h"
#include "net/tls/testing/tlstestutil.h"
#include "support/error.h"
#include "support/messages/msgclientuser.h"
#include "support/strbuf.h"
#include "support/testing/scoped_tunable.h"
#include "support/testing/settings_test_util.h"
#include "support/tunables.h"

namespace {

using client::testing::ClientMessages;
using client::testing::Funcs;
using client::testing::ReadTranscript;

// Records messages, output text and prompts in order; answers every prompt with answer.
class TrustUser : public client::testing::RecordingUser {
 public:
  void OutputText(const char* data, int length) override {
    // The length bounds the copy, so data need not end in a null. The "text: " tag tells output
    // text apart from prompts and messages when a row compares the lines in order.
    lines.push_back("text: " + std::string(data, static_cast<size_t>(length)));
  }
  // The answer "<eof>" fails the prompt as a closed terminal does.
  void Prompt(const StrPtr& text, StrBuf* out, int, int, Error* e) override {
    // Recorded before the answer is decided, so a prompt that fails still leaves its line; the
    // "<eof>" row expects the prompt first and the error message after it.
    lines.push_back("prompt: " + text.ToString());
    if (answer == "<eof>") {
      // out stays untouched here. RunTrustCommand tests the prompt's error before it looks at the
      // answer, counts one error and shows this message to the user.
      e->Set(MsgClientUser::EofReadingTerminal);
      return;
    }
    // Handed over unchanged, because the command compares it exactly with "y" and "yes"; the row
    // answering "Yes" relies on that to be refused.
    out->Set(answer.c_str());
  }
  // Left empty by rows that expect no prompt. Should the command ask anyway, the extra "prompt: "
  // line breaks the line count.
  std::string answer;
};

// Gives each test its own settings, temporary directory and TLS contexts. gtest builds a new
// fixture object for each test, so nothing kept in the members passes from one test to the next.
class TrustCommandTest : public support::testing::IsolatedSettingsTest {
 protected:
  void SetUp() override {
    IsolatedSettingsTest::SetUp();
    SetEnv("Z7CHARSET", "none");
    mkdir(Path("tmp").c_str(), 0700);
    // The directory is made just before TMPDIR names it, so temporary files have an existing place
    // inside the test's own directory.
    SetEnv("TMPDIR", Path("tmp"));
    NetSslTransport::ResetContextsForTest();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the TLS contexts are reset while the test's settings
    // still stand, then the base fixture cleans up.
    NetSslTransport::ResetContextsForTest();
    IsolatedSettingsTest::TearDown();
  }
  // As a member it is in force from before SetUp until after TearDown, so it covers every
  // connection a test opens.
  support::testing::ScopedTunable maxWait_{"net.maxwait", 20};
};

// Lines ending in "..." match by prefix: the identity messages carry texts checked elsewhere.
void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // The loop below indexes got by want's positions, so the sizes must agree first. A failed ASSERT
  // leaves only this helper; the calling test goes on to its remaining checks.
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string& w = want[i];
    // The size test comes first because w.size() - 3 is unsigned and would wrap for a shorter
    // line. A line that is just "..." is compared literally.
    if (w.size() > 3 && w.compare(w.size() - 3, 3, "...") == 0) {
      // rfind with position 0 can match only at the start, so 0 means "begins with" and anything
      // else gives npos.
      EXPECT_EQ(got[i].rfind(w.substr(0, w.size() - 3), 0), 0u) << got[i];
    } else {
      EXPECT_EQ(got[i], w);
    }
  }
}

// A valid text has 20 * 3 - 1 = 59 characters. The rows with 19 and 21 pairs (56 and 62) fail on
// length alone; the others keep 59 and fail on a character. The line break sits at index 58, where
// 58 % 3 = 1 demands a hexadecimal digit, and "A:BCD" fails at index 1 for the same reason.
TEST(TrustFingerprintTest, OnlyTwentyColonSeparatedHexPairsAreKeyFingerprints) {
  const std::string good = "AB:CD:EF:01:23:45:67:89:ab:cd:ef:00:11:22:33:44:55:66:77:88";
  struct Row {
    std::string text;
    bool valid;
  } rows[] = {
      {good, true},
      {"", false},
      {good.substr(0, good.size() - 3), false},  // 19 pairs
      {good + ":99", false},                     // 21 pairs
      {"AB-CD" + good.substr(5), false},         // wrong separator
      {"GB" + good.substr(2), false},            // not hexadecimal
      {good.substr(0, 58) + "\n", false},        // a line break would end the record
      {"A:BCD" + good.substr(5), false},         // separator out of place
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(IsKeyFingerprint(StrPtr(r.text.c_str())), r.valid);
  }
}

// Runs each row as one session against a single self-signed server, with its own client, user and
// trust file, then compares the recorded lines, the error count and the file. The transcript is
// checked once, after the last row.
TEST_F(TrustCommandTest, OptionsAgainstATlsServer) {
  const std::string other = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
  // The same bytes as other in lower case. The -i row passes this form and expects {other} in the
  // file, which proves the conversion to upper case.
  const std::string otherLower = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33";
  // RunTrustCommand sets TooManyOptions first and TrustUsage second, yet the rows expect the usage
  // text on top: the error set last is printed first.
  const std::string usage =
      "z7 [ -p port ] trust [ -y -n -d -l -f -r -i <fingerprint> ]\n\tOnly one of -y -n -d -l -i "
      "is allowed.\n\tUse z7 trust -h for detailed help.\n";

  // One run of the command. An empty before means that no trust file exists at the start, and an
  // empty after accepts either a missing or an empty file.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    // "{fp}" is the server's fingerprint, "{other}" a different one, "{addr}" the address key.
    std::string before;
    std::string answer;
    // Value of ssl.client.trust.name for the row. With 2 a self-signed key is refused before the
    // identity is checked, so the last row expects neither notice nor prompt.
    int trustName;
    std::vector<std::string> lines;  // "{label}", "{fp}", "{notice}" are filled in
    std::string after;               // "=" + "before" when unchanged
    // Only a declined or unreadable answer, -n, and a mismatch without -f count an error here.
    // Misused options and a bad fingerprint are reported as messages and leave the count at 0.
    int errors;
  };
  // In the records, "**++**" is the user of a primary fingerprint and "++++++" that of a
  // replacement, chosen by -r. Both can stand for one address, as the "-r -i" row shows.
  const std::vector<Row> rows = {
      {"unknown key, answered yes",
       {},
       "",
       "yes",
       1,
       {"{notice}", "prompt: Are you sure you want to establish trust (yes/no)? ",
        "text: Added trust for Z7PORT {label}\n"},
       "{addr}=**++**:{fp}\n",
       0},
      {"unknown key, answered y",
       {},
       "",
       "y",
       1,
       {"{notice}", "prompt: Are you sure you want to establish trust (yes/no)? ",
        "text: Added trust for Z7PORT {label}\n"},
       "{addr}=**++**:{fp}\n",
       0},
      {"unknown key, answered Yes (not exact)",
       {},
       "",
       "Yes",
       1,
       {"{notice}", "prompt: Are you sure you want to establish trust (yes/no)? "},
       "",
       1},
      {"unknown key, no answer to read",
       {},
       "",
       "<eof>",
       1,
       {"{notice}", "prompt: Are you sure you want to establish trust (yes/no)? ",
        "message: EOF reading terminal."},
       "",
       1},
      {"unknown key, -y",
       {"-y"},
       "",
       "",
       1,
       {"{notice}", "text: Added trust for Z7PORT {label}\n"},
       "{addr}=**++**:{fp}\n",
       0},
      {"unknown key, --yes",
       {"--yes"},
       "",
       "",
       1,
       {"{notice}", "text: Added trust for Z7PORT {label}\n"},
       "{addr}=**++**:{fp}\n",
       0},
      {"unknown key, -n", {"-n"}, "", "", 1, {"{notice}"}, "", 1},
      {"unknown key, -r -y records a replacement",
       {"-r", "-y"},
       "",
       "",
       1,
       {"{notice}", "text: Added trust for Z7PORT {label}\n"},
       "{addr}=++++++:{fp}\n",
       0},
      {"known key",
       {},
       "{addr}=**++**:{fp}\n",
       "",
       1,
       {"text: Trust already established.\n"},
       "={addr}=**++**:{fp}\n",
       0},
      {"known key, -d",
       {"-d"},
       "x:1=**++**:{other}\n{addr}=**++**:{fp}\n",
       "",
       1,
       {"text: Removed trust for Z7PORT {label}\n"},
       "x:1=**++**:{other}\n",
       0},
      {"mismatched key without -f",
       {"-y"},
       "{addr}=**++**:{other}\n",
       "",
       1,
       {"message: ******* WARNING Z7PORT IDENTIFICATION HAS CHANGED! *******...",
        "text: Can't trust mismatched Z7PORT key without the '-f' force option.\n"},
       "={addr}=**++**:{other}\n",
       1},
      {"mismatched key, -f -y replaces it",
       {"-f", "-y"},
       "{addr}=**++**:{other}\n",
       "",
       1,
       {"message: ******* WARNING Z7PORT IDENTIFICATION HAS CHANGED! *******...",
        "text: Added trust for Z7PORT {label}\n"},
       "{addr}=**++**:{fp}\n",
       0},
      {"mismatched key, -d removes it",
       {"-d"},
       "{addr}=**++**:{other}\n",
       "",
       1,
       {"message: ******* WARNING Z7PORT IDENTIFICATION HAS CHANGED! *******...",
        "text: Removed trust for Z7PORT {label}\n"},
       "",
       0},
      {"-l lists primary fingerprints only",
       {"-l"},
       "a:1=**++**:{fp}\nb:2=++++++:{other}\nc:3=**++**:{other}\n",
       "",
       1,
       {"text: a:1 {fp}\nc:3 {other}\n"},
       "=a:1=**++**:{fp}\nb:2=++++++:{other}\nc:3=**++**:{other}\n",
       0},
      {"-r -l lists replacements only",
       {"-r", "-l"},
       "a:1=**++**:{fp}\nb:2=++++++:{other}\n",
       "",
       1,
       {"text: b:2 {other}\n"},
       "=a:1=**++**:{fp}\nb:2=++++++:{other}\n",
       0},
      {"-i installs the given fingerprint in upper case",
       {"-i", otherLower},
       "",
       "",
       1,
       {"{notice}", "text: Added trust for Z7PORT {label}\n"},
       "{addr}=**++**:{other}\n",
       0},
      {"-r -i installs a replacement beside the primary",
       {"-r", "--value=" + other},
       "{addr}=**++**:{fp}\n",
       "",
       1,
       {"text: Added trust for Z7PORT {label}\n"},
       "{addr}=**++**:{fp}\n{addr}=++++++:{other}\n",
       0},
      {"-i refuses what is not a fingerprint",
       {"-i", "not-a-key"},
       "{addr}=**++**:{other}\n",
       "",
       1,
       {"message: Fingerprint 'not-a-key' is not valid: expected 20 hexadecimal byte pairs "
        "separated by ':'."},
       "={addr}=**++**:{other}\n",
       0},
      {"-y -n",
       {"-y", "-n"},
       "",
       "",
       1,
       {"message: " + usage + "\nToo many options on command!"},
       "",
       0},
      {"-i with -l",
       {"-i", other, "-l"},
       "",
       "",
       1,
       {"message: " + usage + "\nToo many options on command!"},
       "",
       0},
      {"-h with -d",
       {"-h", "-d"},
       "",
       "",
       1,
       {"message: " + usage + "\nToo many options on command!"},
       "",
       0},
      {"an argument after the options",
       {"-y", "extra"},
       "",
       "",
       1,
       {"message: " + usage + "..."},
       "",
       0},
      {"-h",
       {"-h"},
       "",
       "",
       1,
       {"message: \n\ttrust -- Establish trust of an SSL connection\n\n\tz7 trust [ -l -y -n -d -f "
        "-r -i <fingerprint> ]\n\n\tEstablish trust of an SSL connection.  This client command "
        "manages..."},
       "",
       0},
      {"trust by host name only refuses a self-signed key",
       {"-y"},
       "",
       "",
       2,
       {"message: Cannot trust self-signed certificate by hostname!"},
       "",
       0},
  };

  const std::string transcript = Path("t.jsonl");
  net::testing::TestServerProcess server;
  // The number of sessions follows the table, since each row connects exactly once; a new row
  // needs no change here.
  ASSERT_TRUE(
      server.Start(transcript, {"--scenario", "engine", "--sessions", std::to_string(rows.size()),
                                "--timeout", "20", "--max-seconds", "120", "--tls-make",
                                "self-signed", "--tls-dir", dir_.path(), "--tls-name", "srv"}));
  // srv.pem comes from the --tls-dir and --tls-name given to the server, so it can be read only
  // after Start has succeeded.
  const std::string fp = net::testing::CommandLineFingerprint(Path("srv.pem"));
  ASSERT_FALSE(fp.empty());
  const std::string addr = "127.0.0.1:" + server.Port();
  const std::string label = "'ssl:" + addr + "' (" + addr + ")";
  auto fill = [&](std::string s) {
    // The order matters: {notice} expands to text that holds {label} and {fp}, so it must be
    // replaced before them.
    const std::pair<std::string, std::string> subs[] = {
        {"{notice}",
         "text: The fingerprint of the server of your Z7PORT setting\n{label} is not "
         "known.\nThat fingerprint is {fp}\n"},
        {"{label}", label},
        {"{addr}", addr},
        {"{fp}", fp},
        {"{other}", other}};
    for (const auto& [from, to] : subs) {
      // The search resumes behind the inserted text, so a replacement is never scanned again for
      // the same placeholder and the loop ends.
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    }
    return s;
  };

  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A separate file for each row (trust1.txt, trust2.txt and so on) keeps the records one row
    // writes out of the next row's identity check.
    const std::string trust = Path("trust" + std::to_string(++n) + ".txt");
    SetEnv("Z7TRUST", trust);
    // The file is left out rather than written empty, so these rows also cover a first use in
    // which the command has to create it.
    if (!r.before.empty()) support::testing::WriteText(trust, fill(r.before));
    support::testing::ScopedTunable byName("ssl.client.trust.name", r.trustName);

    ClientApi api;
    ASSERT_TRUE(client::testing::Connect(&api, "ssl:" + addr));
    TrustUser user;
    user.answer = r.answer;
    // The pointers refer to the strings in r.args, which outlive the run because rows is not
    // changed.
    std::vector<const char*> argv;
    for (const std::string& a : r.args) argv.push_back(a.c_str());
    api.SetArguments(static_cast<int>(argv.size()), argv.data());
    api.Run("trust", &user);
    std::vector<std::string> want;
    for (const std::string& l : r.lines) want.push_back(fill(l));
    ExpectLines(user.lines, want);
    EXPECT_EQ(api.GetErrors(), r.errors);
    Error fe;
    api.Final(&fe);

    // Drops only the leading marker: "={addr}=**++**:{fp}" becomes "{addr}=**++**:{fp}", and the
    // "=" inside the record stays.
    const std::string after = r.after.rfind('=', 0) == 0 ? r.after.substr(1) : r.after;
    struct stat st;
    const bool exists = stat(trust.c_str(), &st) == 0;
    // A missing file reads as empty, so a refused key that created no file and a removal of the
    // last record meet the same expectation.
    EXPECT_EQ(exists ? support::testing::ReadText(trust) : std::string(), fill(after));
    // A file the command wrote is readable by its owner alone.
    if (exists && r.before != r.after && r.after.rfind('=', 0) != 0) {
      // 077 selects the group and other bits: mode 0600 gives 0 and passes, while 0644 gives 044
      // and fails.
      EXPECT_EQ(st.st_mode & 077, 0u);
    }
  }
  // The transcript is read only after the server has ended, so that it covers all sessions.
  server.Wait();
  std::vector<std::string> funcs = Funcs(ClientMessages(ReadTranscript(transcript)));
  // No "user-trust" in any session shows that each row was handled locally, including those that
  // ended in an error.
  EXPECT_EQ(std::count(funcs.begin(), funcs.end(), std::string("user-trust")), 0)
      << ::testing::PrintToString(funcs);
}

// Without TLS there is no peer fingerprint, so RunTrustCommand returns after its message and
// before it touches the trust file. -y, -d and -l must therefore all give the same single line.
TEST_F(TrustCommandTest, APlainConnectionNeedsNoTrust) {
  const std::string transcript = Path("t.jsonl");
  net::testing::TestServerProcess server;
  ASSERT_TRUE(server.Start(transcript, {"--scenario", "engine", "--sessions", "1", "--timeout",
                                        "20", "--max-seconds", "60"}));
  const std::string trust = Path("z7trust.txt");
  // "AB" need not be a full fingerprint: the content is only compared at the end to show that
  // nothing was added, removed or rewritten.
  support::testing::WriteText(trust, "x:1=**++**:AB\n");
  ClientApi api;
  ASSERT_TRUE(client::testing::Connect(&api, "127.0.0.1:" + server.Port()));
  for (const char* arg : {"-y", "-d", "-l"}) {
    SCOPED_TRACE(arg);
    // A new user for each option, so lines holds the output of this run alone, while the
    // connection is shared by all three.
    TrustUser user;
    // The address of the single pointer serves as an argument array of length 1.
    api.SetArguments(1, &arg);
    api.Run("trust", &user);
    EXPECT_EQ(user.lines, std::vector<std::string>{"message: Only SSL connections require trust"});
  }
  Error fe;
  api.Final(&fe);
  server.Wait();
  EXPECT_EQ(support::testing::ReadText(trust), "x:1=**++**:AB\n");
  std::vector<std::string> funcs = Funcs(ClientMessages(ReadTranscript(transcript)));
  EXPECT_EQ(std::count(funcs.begin(), funcs.end(), std::string("user-trust")), 0);
}

// A certificate that names the host as written adds an entry for that name beside the numeric
// address, and labels the connection with it; one that names another host does not.
TEST_F(TrustCommandTest, TrustByHostName) {
  // With 1 a matching subject keeps the host name, and UpdateEntries writes both entries; with 2
  // it skips the address entry; with 0 the name is not considered. A subject that does not match
  // leaves the host empty, so the label and the only entry fall back to the address.
  struct Row {
    const char* name;
    const char* kind;
    int trustName;
    std::string label;  // "{n}" numeric address, "{w}" address as written
    std::string after;
  } rows[] = {
      {"name and address", "ca-signed", 1, "{w}", "{n}=**++**:{fp}\n{w}=**++**:{fp}\n"},
      {"name only", "ca-signed", 2, "{w}", "{w}=**++**:{fp}\n"},
      {"address only", "ca-signed", 0, "{n}", "{n}=**++**:{fp}\n"},
      {"subject names another host", "wrong-subject", 1, "{n}", "{n}=**++**:{fp}\n"},
  };
  // Chain checks off, so the identity check asks instead of accepting the valid chain. The test CA
  // is trusted so that the chain is seen as signed by it rather than as self-signed.
  support::testing::ScopedTunable validate("ssl.client.cert.validate", 0);
  const int caPath = TunableTable::Lookup(StrPtr("ssl.client.ca.path"));
  ASSERT_GT(caPath, 0);
  struct RestoreCaPath {
    std::string value;
    // Runs on every way out of the test, including a failed ASSERT, so the changed CA path does
    // not reach later tests. The old value was taken before the path is set below.
    ~RestoreCaPath() { TunableTable::SetList(StrBuf(("ssl.client.ca.path=" + value).c_str())); }
  } restore{TunableTable::Process().GetString(caPath).ToString()};
  TunableTable::SetList(StrBuf(("ssl.client.ca.path=" + Path("ca.pem")).c_str()));
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The name ties together the row's certificate, transcript and trust file (srv1, srv2 and so
    // on), since each row starts a server with its own certificate.
    const std::string name = "srv" + std::to_string(++n);
    const std::string transcript = Path(name + ".jsonl");
    net::testing::TestServerProcess server;
    ASSERT_TRUE(server.Start(
        transcript, {"--scenario", "engine", "--sessions", "1", "--timeout", "20", "--max-seconds",
                     "60", "--tls-make", r.kind, "--tls-dir", dir_.path(), "--tls-name", name}));
    const std::string fp = net::testing::CommandLineFingerprint(Path(name + ".pem"));
    ASSERT_FALSE(fp.empty());
    auto fill = [&](std::string s) {
      // Both forms name the same server and port and differ only in the host, so the expected file
      // shows which name each record was kept under.
      const std::pair<std::string, std::string> subs[] = {{"{n}", "127.0.0.1:" + server.Port()},
                                                          {"{w}", "localhost:" + server.Port()},
                                                          {"{fp}", fp}};
      for (const auto& [from, to] : subs) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
          s.replace(at, from.size(), to);
      }
      return s;
    };
    const std::string trust = Path(name + ".trust");
    SetEnv("Z7TRUST", trust);
    support::testing::ScopedTunable byName("ssl.client.trust.name", r.trustName);
    // SetUp's reset came before the CA path was changed, and each row brings a new certificate, so
    // the contexts are reset again before connecting.
    NetSslTransport::ResetContextsForTest();
    {
      // The block ends the client before the server is waited for.
      ClientApi api;
      // Connecting by name is what makes the host as written differ from the numeric address;
      // RunTrustCommand considers trust by name only when they differ.
      ASSERT_TRUE(client::testing::Connect(&api, "ssl:localhost:" + server.Port()));
      TrustUser user;
      const char* arg = "-y";
      api.SetArguments(1, &arg);
      api.Run("trust", &user);
      // The quoted part is the port setting and always says localhost; only the part in
      // parentheses changes between name and address.
      const std::string label = "'ssl:localhost:" + server.Port() + "' (" + fill(r.label) + ")";
      // -y skips the question, so the notice and the announcement are the only lines. The count is
      // asserted because both are indexed next.
      ASSERT_EQ(user.lines.size(), 2u) << ::testing::PrintToString(user.lines);
      EXPECT_EQ(user.lines[0], "text: The fingerprint of the server of your Z7PORT setting\n" +
                                   label + " is not known.\nThat fingerprint is " + fp + "\n");
      EXPECT_EQ(user.lines[1], "text: Added trust for Z7PORT " + label + "\n");
      Error fe;
      api.Final(&fe);
    }
    server.Wait();
    EXPECT_EQ(support::testing::ReadText(trust), fill(r.after));
  }
}

// A trust file that cannot be written is reported and nothing is announced as added.
TEST_F(TrustCommandTest, AnUnwritableTrustFileIsReported) {
  const std::string transcript = Path("t.jsonl");
  net::testing::TestServerProcess server;
  ASSERT_TRUE(server.Start(transcript, {"--scenario", "engine", "--sessions", "1", "--timeout",
                                        "20", "--max-seconds", "60", "--tls-make", "self-signed",
                                        "--tls-dir", dir_.path(), "--tls-name", "srv"}));
  // The directory "missing" is not created, so the file can be neither found nor written. The key
  // still counts as unknown, and the failure comes only when the entry is added.
  SetEnv("Z7TRUST", Path("missing/z7trust.txt"));
  ClientApi api;
  ASSERT_TRUE(client::testing::Connect(&api, "ssl:127.0.0.1:" + server.Port()));
  TrustUser user;
  const char* arg = "-y";
  api.SetArguments(1, &arg);
  api.Run("trust", &user);
  // Exactly two lines, the notice and the failure. UpdateEntries leaves its error in e, which
  // keeps the "Added" announcement from being printed.
  ASSERT_EQ(user.lines.size(), 2u) << ::testing::PrintToString(user.lines);
  EXPECT_EQ(user.lines[0].rfind("text: The fingerprint of the server", 0), 0u) << user.lines[0];
  EXPECT_EQ(user.lines[1].rfind("message: ", 0), 0u) << user.lines[1];
  // The message must name the path, so the user can tell which file failed; "missing" is the
  // directory part of it.
  EXPECT_NE(user.lines[1].find("missing"), std::string::npos) << user.lines[1];
  Error fe;
  api.Final(&fe);
  server.Wait();
}

}  // namespace
