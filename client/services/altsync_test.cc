// Tests of the alternate-sync agent against the test server's "inspect" scenario and the scripted
// agent (testserver/altsync_agent.py), run over its standard streams or listening on a Unix-domain
// socket: the request lines byte for byte, the replies, "client-AltSync", the services that
// consult the agent, the command template, and the bounds on every wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/inspect_fixture.h"
#include "platform/testing/test_paths.h"

namespace {

namespace fs = std::filesystem;
using client::testing::Call;
using client::testing::InspectTest;
using client::testing::ReadFile;
using client::testing::Row;
using client::testing::Steps;
using client::testing::WriteFile;

// Text after the last line feed is dropped: "a\nb" gives only "a", so an unfinished record line is
// not counted.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

// Each test writes the scripted agent's answers, runs rows of server steps with that agent
// configured, and compares the printed lines; some also read back the request lines the agent
// recorded.
class AltSyncTest : public InspectTest {
 protected:
  // The agent's command line: the scripted agent with its record, answers and extra options.
  std::string Agent(const std::string& extra = "") {
    // Used as the command template, so extra may hold %name% variables for the client to expand.
    return platform::testing::Python() + " " + platform::testing::SourceDir() +
           "/testserver/altsync_agent.py --record " + Path("rec") + " --answers " +
           Path("answers.json") + (extra.empty() ? "" : " " + extra);
  }
  void Answers(const std::string& json) {
    // The old record goes with the old answers, so Recorded shows only the run that follows.
    WriteFile(Path("answers.json"), json, 0644, 1);
    fs::remove(Path("rec"));
  }
  std::vector<std::string> Recorded() { return Lines(ReadFile(Path("rec"))); }
  // A row with Z7ALTSYNC set to the agent and the client and user named.
  Row AgentRow(const char* name, std::string steps, std::vector<std::string> lines,
               const std::string& agent) {
    Row row{name, nullptr, std::move(steps), std::move(lines), nullptr};
    // The row keeps a bare pointer to this text, so it lives in the fixture. Another AgentRow call
    // replaces it: run a row before making the next.
    agent_ = agent;
    row.env = {{"Z7ALTSYNC", agent_.c_str()}, {"Z7CLIENT", "ws1"}, {"Z7USER", "bob"}};
    return row;
  }
  std::string agent_;
};

// vars is raw JSON placed before the closing brace, so it starts with a comma. show lists the
// reply variables to print, and replies is 0 where no answer is expected.
std::string AltSync(const std::string& vars, const std::string& show = R"(["status"])",
                    int replies = 1) {
  return Call("client-AltSync", R"({"altSync":"sync","confirm":"dm-Alt")" + vars + "}", show,
              replies);
}

// Each variable probes one rule of BuildRequest or TypedValue: "0755" must stay text and "755"
// become a number, while handle, func2, statsRec, message, decline and state must be missing from
// the line.
TEST_F(AltSyncTest, RequestLinesAreCompactSortedJsonTypedByText) {
  // With no prepared answers the scripted agent still reports success, as the expected status=pass
  // shows.
  Answers("[]");
  std::vector<std::string> lines = RunRow(AgentRow(
      "request", Steps({AltSync(R"(,"mode":"0755","perm":"755","neg":"-3","zero":"0","flag":"true",
                       "off":"false","big":"99999999999999999999","text":"caf\u00e9","bad":"a\udcffb",
                       "handle":"h","func2":"x","statsRec":"y","message":"m","decline":"d",
                       "state":"s","space":" 12")")}),
      {"info: reply dm-Alt status=pass"}, Agent()));
  std::vector<std::string> rec = Recorded();
  // One line for the request and one for the quit that Stop writes when the connection ends.
  ASSERT_EQ(rec.size(), 2u) << ::testing::PrintToString(rec);
  EXPECT_EQ(rec[1], R"({"altSync":"quit"})");
  // The port is the test server's; the rest is written as Python writes it.
  const nlohmann::json got = nlohmann::json::parse(rec[0], nullptr, false);
  ASSERT_TRUE(got.is_object()) << rec[0];
  const std::string port = got.value("port", "");
  // Python writes the expected line with sorted keys and no blanks. "big" exceeds 64 bits and
  // stays text, and the stray byte in "bad" becomes U+FFFD.
  const std::string script =
      "import json,sys\n"
      "o={'altSync':'sync','mode':'0755','perm':755,'neg':-3,'zero':0,'flag':True,'off':False,"
      "'big':'99999999999999999999','text':'caf\\u00e9','bad':'a\\ufffdb','space':12,"
      "'port':sys.argv[1],'client':'ws1','user':'bob','server':60}\n"
      "sys.stdout.buffer.write(json.dumps(o,sort_keys=True,separators=(',',':'),"
      "ensure_ascii=False).encode())\n";
  WriteFile(Path("expect.py"), script, 0644, 1);
  FILE* p =
      ::popen((platform::testing::Python() + " " + Path("expect.py") + " " + port).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string want;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) want.append(buf, n);
  ::pclose(p);
  // Comparing the raw text also catches a change in key order, spacing or escaping, which
  // comparing parsed objects would miss.
  EXPECT_EQ(rec[0], want);
}

// The answers are used in order, one for each AltSync step below, so both lists must stay in step
// when a case is added.
TEST_F(AltSyncTest, Replies) {
  Answers(R"([{"result":"success","x":"1","n":7,"b":false,"arr":[1],"obj":{},"f":1.5,"nul":null},
              {"result":"pass"},
              {"result":"error","error":"boom"},
              {"result":"error"},
              {"result":"error","error":5},
              {"result":true},
              {"result":false},
              {"result":0},
              {"result":1},
              {"result":1.5},
              "not json",
              ["result"],
              {"result":"maybe"},
              {"result":0,"sync":"pass"},
              {"result":"success","X0":"a","X1":"b","X3":"d"}])");
  // Asks for more than can come back: the array, object, fraction and null are skipped by
  // JsonObjectToDict and must print as absent.
  const std::string all = R"(["status","x","n","b","arr","obj","f","nul"])";
  const std::string results = R"(,"altSyncResults":"x,n,b,arr,obj,f,nul")";
  // The third to fifth answers all fail, but only "boom" yields a message: a missing error text,
  // or one that is a number, leaves just "no reply". The last step shows the series ending at the
  // missing X2.
  RunRows({AgentRow(
      "replies",
      Steps({AltSync(results, all), AltSync(""), AltSync("", "[]", 0), AltSync("", "[]", 0),
             AltSync("", "[]", 0), AltSync(""), AltSync("", "[]", 0), AltSync(""),
             AltSync("", "[]", 0), AltSync("", "[]", 0), AltSync("", "[]", 0), AltSync("", "[]", 0),
             AltSync("", "[]", 0), AltSync(""),
             AltSync(R"(,"altSyncResults":"X*")", R"(["status","X0","X1","X2","X3"])")}),
      {"info: reply dm-Alt status=pass x=1 n=7 b=false arr=<absent> obj=<absent> f=<absent> "
       "nul=<absent>",
       "error: AltSync Error: Cannot passthrough AltSync command: sync",
       "info: reply dm-Alt status=fail",
       "message: AltSync Error: boom",
       "info: no reply",
       "info: no reply",
       "info: no reply",
       "info: reply dm-Alt status=pass",
       "info: no reply",
       "info: reply dm-Alt status=pass",
       "info: no reply",
       R"(message: AltSync Error: JSON response missing 'result' key: {"result":1.5})",
       "info: no reply",
       "message: AltSync Error: Invalid JSON response: not json",
       "info: no reply",
       R"(message: AltSync Error: JSON response missing 'result' key: ["result"])",
       "info: no reply",
       R"(message: AltSync Error: JSON response contains invalid 'result' value: {"result":"maybe"})",
       "info: no reply",
       "error: AltSync Error: Cannot passthrough AltSync command: sync",
       "info: reply dm-Alt status=fail",
       "info: reply dm-Alt status=pass X0=a X1=b X2=<absent> X3=<absent>"},
      Agent())});
}

// The agent passes, so client-OpenFile runs on the client-AltSync message and opens handle "f"
// from its variables. The write, close and ack that follow work only if that happened.
TEST_F(AltSyncTest, PassFuncRunsTheServiceOnTheSameMessage) {
  Answers(R"([{"result":"pass"}])");
  RunRows({AgentRow(
      "passFunc",
      Steps(
          {Call("client-AltSync",
                R"({"altSync":"sync","passFunc":"client-OpenFile","path":"$WS/p.txt",
                                    "handle":"f","perms":"rw"})",
                "[]", 0),
           R"({"op":"send","func":"client-WriteFile","vars":[["handle","f"],["data","via the agent\n"]]})",
           R"({"op":"send","func":"client-CloseFile","vars":[["handle","f"],["commit",""]]})",
           R"({"op":"ack","handle":"f"})"}),
      {"info: no reply", "info: ack f ok syncTime=*"}, Agent())});
  // The content proves that the file was opened at the path given in the passed message.
  EXPECT_EQ(ReadFile(Path("ws/p.txt")), "via the agent\n");
}

// With the setting "unset" GetAltSyncHandler returns null without an error, so client-AltSync
// answers "unset" and client-CheckFile falls back to its own check.
TEST_F(AltSyncTest, WithoutAnAgent) {
  // The last row shows the order in ClientAltSync: the unknown passFunc is found before the
  // missing agent is noticed, so no "unset" reply is sent.
  std::vector<Row> rows = {
      {"decline when given",
       nullptr,
       Steps({AltSync(R"(,"decline":"dm-Decl")")}),
       {"info: reply dm-Decl status=unset"},
       nullptr},
      {"else confirm", nullptr, Steps({AltSync("")}), {"info: reply dm-Alt status=unset"}, nullptr},
      {"check ignores altSync",
       [](const std::string& d) { WriteFile(d + "/ws/f", "x", 0644, 1); },
       Steps({Call("client-CheckFile", R"({"path":"$WS/f","confirm":"dm-Check","altSync":"check"})",
                   R"(["status"])")}),
       {"info: reply dm-Check status=exists"},
       nullptr},
      {"an unknown passFunc is fatal",
       nullptr,
       Steps({AltSync(R"(,"passFunc":"client-Nothing")", "[]", 0)}),
       {"error: Internal function 'client-Nothing' unregistered!"},
       nullptr},
  };
  for (Row& row : rows) row.env = {{"Z7ALTSYNC", "unset"}};
  // The fatal error ends the command before the server can report "no reply".
  RunRows(rows);
}

TEST_F(AltSyncTest, AnAgentThatCannotStart) {
  // The failed start makes SendRequest return -1 with the error still set, so ClientAltSync
  // reports it and sends nothing back.
  Row row{"no such program",
          nullptr,
          Steps({AltSync("", "[]", 0)}),
          {"error: AltSync Error: Failed to start AltSync agent.", "info: no reply"},
          nullptr};
  // The program does not exist, which is the failure wanted here.
  row.env = {{"Z7ALTSYNC", "$DIR/no-such-agent --x"}};
  RunRows({row});
}

// The value holds blanks, quotes and a %client% of its own. It must reach the agent as a single
// argument, with the inner name left alone.
TEST_F(AltSyncTest, TemplateValuesAreOneArgumentEach) {
  Answers("[]");
  RunRows({AgentRow("template", Steps({AltSync(R"(,"value":"a b \"c\" %client%")")}),
                    {"info: reply dm-Alt status=pass"},
                    Agent("--args-out " + Path("args.json") +
                          " --t %Z7PORT% --t %client% --t %nosuch% --t %value% --t 100%%"))});
  // The agent writes the arguments it received to this file, so the check covers the whole way
  // through quoting and launching.
  const nlohmann::json args = nlohmann::json::parse(ReadFile(Path("args.json")), nullptr, false);
  ASSERT_TRUE(args.is_array());
  std::vector<std::string> tags;
  // Each --t is followed by one expanded value; the bound keeps i + 1 inside the array.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--t") tags.push_back(args[i + 1].get<std::string>());
  // A value split at its blanks would still give five tags, so the comparison of the fourth tag
  // below is what catches it.
  ASSERT_EQ(tags.size(), 5u) << args.dump();
  // Only the start is compared, since the port number is not known in advance.
  EXPECT_EQ(tags[0].rfind("127.0.0.1:", 0), 0u) << tags[0];
  EXPECT_EQ(tags[1], "ws1");
  // No variable has this name, so the text stays as written.
  EXPECT_EQ(tags[2], "%nosuch%");
  EXPECT_EQ(tags[3], "a b \"c\" %client%");
  EXPECT_EQ(tags[4], "100%");
}

TEST_F(AltSyncTest, ServicesConsultTheAgent) {
  // The first four answers cover the outcomes of AskAgentCheckFile: "virtual" and "same" are
  // passed on, "exists" makes the client look for itself and find the file missing, and "odd" is
  // reported as "exists".
  Answers(R"([{"result":"success","checkFile":"virtual"},
              {"result":"success","checkFile":"exists"},
              {"result":"success","checkFile":"odd"},
              {"result":"success","checkFile":"same"},
              {"result":"success"},
              {"result":"success"}])");
  // The fifth step is a "check" with a clientRoot, which SendRequest remembers on success. It must
  // come before the delete, whose removal of emptied directories is to stop at that root.
  Row row = AgentRow(
      "consulted",
      Steps(
          {Call("client-CheckFile",
                R"({"path":"$WS/none","confirm":"dm-Check","altSync":"check","type":"0"})",
                R"(["type","status"])"),
           Call("client-CheckFile",
                R"({"path":"$WS/none","confirm":"dm-Check","altSync":"check","type":"0"})",
                R"(["type","status"])"),
           Call("client-CheckFile", R"({"path":"$WS/none","confirm":"dm-Check","altSync":"check"})",
                R"(["type","status"])"),
           Call("client-ReconcileEdit",
                R"({"path":"$WS/none","confirm":"dm-Edit","altSync":"check"})", R"(["status"])"),
           Call("client-AltSync", R"({"altSync":"check","clientRoot":"$WS/a","confirm":"dm-Alt"})",
                R"(["status"])"),
           Call("client-DeleteFile",
                R"({"path":"$WS/a/b/c/f","confirm":"dm-Del","altSync":"del","rmdir":"1"})")}),
      {"info: reply dm-Check type=0 status=virtual", "info: reply dm-Check type=0 status=missing",
       "info: reply dm-Check type=text status=exists", "info: reply dm-Edit status=same",
       "info: reply dm-Alt status=pass", "info: reply dm-Del"},
      Agent());
  // The file lies three levels below the root, so b and c become empty once it is deleted.
  row.before = [](const std::string& d) { WriteFile(d + "/ws/a/b/c/f", "f", 0644, 1); };
  RunRows({row});
  // The agent's client root stops the removal of emptied directories.
  EXPECT_FALSE(fs::exists(Path("ws/a/b")));
  EXPECT_FALSE(fs::exists(Path("ws/a/b/c/f")));
  // This directory is empty as well, and stays only because it is the remembered root.
  EXPECT_TRUE(fs::is_directory(Path("ws/a")));
}

// The agent moves a directory the command wrote into out of the client path during its step: the
// command's next file there is made at its path, never in the moved directory.
TEST_F(AltSyncTest, ADirectoryTheAgentMovedAwayTakesNoMoreFiles) {
  // The agent renames ws/d to outside/d while it handles the request, between the two writes.
  Answers(R"([{"result":"success","#rename":[")" + Path("ws/d") + R"(",")" + Path("outside/d") +
          R"("]}])");
  // An unfinished step: each use adds the file name, the data and the closing brace.
  const std::string write = R"({"op":"write","type":"1","path":"$WS/d/)";
  Row row = AgentRow(
      "moved by the agent",
      Steps({write + R"(a.txt","data":"a\n"})", AltSync(""), write + R"(b.txt","data":"b\n"})"}),
      {"info: ack f ok syncTime=*", "info: reply dm-Alt status=pass", "info: ack f ok syncTime=*"},
      Agent());
  // The client path is the workspace alone, so the directory's new place lies outside it.
  row.env.push_back({"Z7CLIENTPATH", "$WS"});
  row.before = [](const std::string& d) { fs::create_directories(d + "/ws/d"); };
  row.after = [](const std::string& d) {
    // The second write had to create ws/d anew; a directory kept open from the first write would
    // have put b.txt into the moved one. SendRequest clears the held directories when it returns
    // to prevent that.
    EXPECT_EQ(ReadFile(d + "/ws/d/b.txt"), "b\n");
    // The first file moved along with its directory, which shows that the rename did take place.
    EXPECT_EQ(ReadFile(d + "/outside/d/a.txt"), "a\n");
    EXPECT_FALSE(fs::exists(d + "/outside/d/b.txt"));
  };
  RunRows({row});
}

// Covers three ways an agent can hold up the client: no reply at all, a reply but no exit on
// request, and output closed early. Only the first prints a timeout, because the destructor
// ignores what Stop reports and a closed output sets no error.
TEST_F(AltSyncTest, WaitsOnTheAgentAreBounded) {
  struct Case {
    const char* name;
    const char* answers;
    const char* extra;
    std::string steps;
    std::vector<std::string> lines;
  } cases[] = {
      {"a silent agent is ended after the bound",
       R"([{"#silence":null}])",
       "",
       Steps({AltSync("", "[]", 0)}),
       {"message: AltSync Error: the agent did not answer within 1 seconds", "info: no reply"}},
      {"an agent that ignores the quit line is ended after the bound",
       "[]",
       "--ignore-quit",
       Steps({AltSync("")}),
       {"info: reply dm-Alt status=pass"}},
      {"an agent that closes its output fails the request",
       R"([{"#close":true}])",
       "",
       Steps({AltSync("", "[]", 0)}),
       {"info: no reply"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so the agent starts from the first answer of that case.
    Answers(c.answers);
    Row row = AgentRow(c.name, c.steps, c.lines, Agent(c.extra));
    // One second, so WaitBoundMs gives 1000 ms and the timeout message names 1 second.
    row.tunables = {{"net.maxwait", 1}};
    const auto started = std::chrono::steady_clock::now();
    RunRows({row});
    // Ten seconds leave room for starting processes on a busy machine, yet still catch a wait
    // without a bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

// The same exchange with an agent that was started beforehand and is reached through a socket.
TEST_F(AltSyncTest, APipeAgent) {
  Answers(R"([{"result":"success","x":"over the socket"}])");
  // The agent creates this path, so its appearance tells the test that it can connect; the loop
  // below waits at most 1200 times 50 ms, which is 60 seconds.
  const std::string sock = Path("agent.sock");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child becomes the agent. If that fails it leaves through _exit, so it never runs the rest
  // of the tests.
  if (pid == 0) {
    const std::string py = platform::testing::Python();
    const std::string script = platform::testing::SourceDir() + "/testserver/altsync_agent.py";
    const std::string rec = Path("rec"), answers = Path("answers.json");
    ::execlp(py.c_str(), py.c_str(), script.c_str(), "--record", rec.c_str(), "--answers",
             answers.c_str(), "--listen", sock.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The agent is an interpreter that a busy machine may take seconds to start.
  for (int i = 0; i < 1200 && !fs::exists(sock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The prefix makes Start open the socket instead of running the setting as a command.
  const std::string setting = "pipe:" + sock;
  RunRows({AgentRow("pipe", Steps({AltSync(R"(,"altSyncResults":"x")", R"(["status","x"])")}),
                    {"info: reply dm-Alt status=pass x=over the socket"}, setting)});
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Read after the agent has been ended and waited for, so nothing more can be added to the
  // record.
  const std::vector<std::string> rec = Recorded();
  ASSERT_EQ(rec.size(), 2u);
  // Stop writes the quit line to a pipe agent too, before it closes the connection.
  EXPECT_EQ(rec[1], R"({"altSync":"quit"})");
}

}  // namespace
