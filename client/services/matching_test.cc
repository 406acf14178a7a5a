// Tests of content matching against the test server's "inspect" scenario: the best-match search
// (serial and threaded give the same answer, ties go to the first candidate, the size window),
// the digest search, the set of candidates already taken, and the caches that read a workspace
// file once per command.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/testing/inspect_fixture.h"
#include "client/testing/worker_faults.h"
#include "support/debug.h"
#include "support/testing/scoped_tunable.h"

namespace {

using client::testing::Call;
using client::testing::InspectTest;
using client::testing::Md5;
using client::testing::Row;
using client::testing::ScopedWorkerFaults;
using client::testing::Steps;
using client::testing::WriteFile;

std::string Lines(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i < to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// Escapes newlines, quotes and backslashes only. Any other control character would go into the
// JSON raw, so data must not hold one.
std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out + "\"";
}

// One file offered to a search: its name under the workspace root, and the index by which the
// reply identifies it.
struct Candidate {
  int index;
  std::string name;
};

// Builds one "match" step. The text in more is pasted unchanged after the candidate array, so it
// must be empty or start with its own comma, as in ,"threads":"8".
std::string Match(const std::string& data, const std::vector<Candidate>& candidates,
                  const std::string& more = "") {
  std::string list = "[";
  for (const Candidate& c : candidates) {
    // The list starts as "[", so a size above 1 means a candidate is already there and a comma is
    // due.
    if (list.size() > 1) list += ",";
    list += "[" + std::to_string(c.index) + ",\"$WS/" + c.name + "\"]";
  }
  list += "]";
  return R"({"op":"match","path":"$WS/depot","data":)" + JsonText(data) + R"(,"candidates":)" +
         list + more + "}";
}

// Candidate k shares the depot's first 10 + 3k lines and has its own lines after them; the last
// one repeats the best, so the two tie.
void WriteCandidates(const std::string& d) {
  // Each file has 100 lines whatever k is, so only the shared part sets the score: c0 shares 10
  // lines, c19 shares 10 + 57 = 67 and adds 33 of its own.
  for (int k = 0; k < 20; ++k)
    WriteFile(d + "/ws/c" + std::to_string(k),
              Lines(0, 10 + 3 * k) + Lines(0, 90 - 3 * k, "own " + std::to_string(k) + " "), 0644,
              1);
  // The same bytes as c19, including the "own 19 " lines; the two can differ in place and index
  // only.
  WriteFile(d + "/ws/tie", Lines(0, 67) + Lines(0, 33, "own 19 "), 0644, 1);
}

// The order matters: tie comes last, so a search that let a later equal score win would answer
// index 200 instead of 119.
std::vector<Candidate> TwentyAndATie() {
  std::vector<Candidate> out;
  for (int k = 0; k < 20; ++k) out.push_back({100 + k, "c" + std::to_string(k)});
  out.push_back({200, "tie"});
  return out;
}

TEST_F(InspectTest, ThreadedSearchGivesTheSerialAnswer) {
  const std::string depot = Lines(0, 100);
  // lower is the 67 lines c19 shares with the depot, upper the depot's 100 lines.
  const std::string want = "info: reply dm-Match toFile=$WS/c19 index=119 lower=67 upper=100";
  // The empty string leaves threads out of the request. 32 and 64 are more than the 21 candidates,
  // and -5 is no usable count; the answer must not change for any of them.
  for (const char* threads : {"", R"(,"threads":"1")", R"(,"threads":"2")", R"(,"threads":"8")",
                              R"(,"threads":"32")", R"(,"threads":"64")", R"(,"threads":"-5")"}) {
    // Every pass uses the same row name, so the trace is what tells a failure's thread setting.
    SCOPED_TRACE(threads);
    RunRows({{"search",
              WriteCandidates,
              Steps({Match(depot, TwentyAndATie(), threads)}),
              {want},
              nullptr}});
  }
}

// A threaded search where the system grants one thread, or none (the calling thread then compares
// each candidate in turn), gives the serial answer. A comparison that runs out of memory on a
// thread ends the search as it would on the calling thread: the command's fatal error, the process
// alive.
TEST_F(InspectTest, AThreadedSearchWithoutItsThreads) {
  const std::string depot = Lines(0, 100);
  const std::string steps = Steps({Match(depot, TwentyAndATie(), R"(,"threads":"8")")});
  // starts is how many threads may start and works when a comparison fails; -1 leaves that fault
  // out.
  const struct {
    const char* name;
    int starts, works;
    std::vector<std::string> lines;
  } rows[] = {
      {"no thread starts",
       0,
       -1,
       {"info: reply dm-Match toFile=$WS/c19 index=119 lower=67 upper=100"}},
      {"one thread starts",
       1,
       -1,
       {"info: reply dm-Match toFile=$WS/c19 index=119 lower=67 upper=100"}},
      {"a comparison runs out of memory",
       -1,
       3,
       {"error: Fatal client error; disconnecting!\nOperation 'client-CloseMatch' failed.\n"
        "Client out of memory."}},
  };
  for (const auto& r : rows) {
    // Made anew for each row and alive throughout RunRows, so one row's faults do not reach the
    // next.
    ScopedWorkerFaults faults(r.starts, r.works);
    RunRows({{r.name, WriteCandidates, steps, r.lines, nullptr}});
  }
}

TEST_F(InspectTest, BestMatchScores) {
  const std::string depot = Lines(0, 40);
  // Against the 40-line depot, none shares nothing, half shares 20 lines, and huge holds the whole
  // depot followed by 400 lines of its own.
  const auto files = [&](const std::string& d) {
    WriteFile(d + "/ws/same", depot, 0644, 1);
    WriteFile(d + "/ws/none", Lines(0, 40, "other "), 0644, 1);
    WriteFile(d + "/ws/half", Lines(0, 20) + Lines(0, 20, "x "), 0644, 1);
    WriteFile(d + "/ws/huge", depot + Lines(0, 400, "pad "), 0644, 1);
  };
  std::vector<Row> rows;
  // Each case is added twice, without threads and with four, under the same expected reply.
  for (const char* threads : {"", R"(,"threads":"4")"}) {
    const std::string t = threads;
    // The file with no common line is listed first, so same can win by its score alone.
    rows.push_back({"identical content scores its line count",
                    files,
                    Steps({Match(depot, {{1, "none"}, {2, "same"}}, t)}),
                    {"info: reply dm-Match toFile=$WS/same index=2 lower=40 upper=40"},
                    nullptr});
    // A best score of zero is no match: the reply still comes, but without its four values.
    rows.push_back({"disjoint content gives no result",
                    files,
                    Steps({Match(depot, {{1, "none"}}, t)}),
                    {"info: reply dm-Match toFile=<absent> index=<absent> lower=<absent> "
                     "upper=<absent>"},
                    nullptr});
    rows.push_back({"without a window the larger file wins",
                    files,
                    Steps({Match(depot, {{1, "half"}, {2, "huge"}}, t)}),
                    {"info: reply dm-Match toFile=$WS/huge index=2 lower=40 upper=40"},
                    nullptr});
    // huge would score 40 but has 440 lines; with it left out, half wins with 20.
    rows.push_back({"the window leaves a file of too many lines out",
                    files,
                    Steps({Match(depot, {{1, "half"}, {2, "huge"}}, t + R"(,"matchlines":"50")")}),
                    {"info: reply dm-Match toFile=$WS/half index=1 lower=20 upper=40"},
                    nullptr});
    // gone is never written. Index 2 in the reply shows that the first mention of half is the one
    // kept.
    rows.push_back({"the same toFile twice is compared once and a missing one is skipped",
                    files,
                    Steps({Match(depot, {{1, "gone"}, {2, "half"}, {3, "half"}}, t)}),
                    {"info: reply dm-Match toFile=$WS/half index=2 lower=20 upper=40"},
                    nullptr});
  }
  RunRows(rows);
}

// Unlike Match, this sends each candidate as a numbered pair, toFile0 with index0 and so on, and
// the index as a string. An empty digest leaves the variable out altogether.
std::string Exact(const std::string& digest, const std::vector<Candidate>& candidates) {
  std::string vars = R"({"confirm":"dm-Exact")";
  if (!digest.empty()) vars += R"(,"digest":")" + digest + "\"";
  for (size_t i = 0; i < candidates.size(); ++i)
    vars += ",\"toFile" + std::to_string(i) + "\":\"$WS/" + candidates[i].name + "\",\"index" +
            std::to_string(i) + "\":\"" + std::to_string(candidates[i].index) + "\"";
  return Call("client-ExactMatch", vars + "}", R"(["toFile","index"])");
}

TEST_F(InspectTest, CandidatesTakenAreSkippedByEverySearch) {
  const std::string depot = Lines(0, 30);
  const auto files = [&](const std::string& d) {
    for (const char* n : {"a", "b", "c", "d"}) WriteFile(d + "/ws/" + n, depot, 0644, 1);
    WriteFile(d + "/ws/other", "other\n", 0644, 1);
  };
  // All four files equal the depot, so only the candidates already taken can move the answer on
  // from a.
  const std::vector<Candidate> all = {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}};
  // In the first row the searches take a, b and c in turn; the last one sets no matchlines yet
  // still skips them and gives d. Nothing carries over between rows: the second row gets a again.
  std::vector<Row> rows = {
      {"matches at or above matchlines are taken, in every search",
       files,
       Steps({Match(depot, all, R"(,"matchlines":"50")"),
              Match(depot, all, R"(,"matchlines":"50","threads":"3")"), Exact(Md5(depot), all),
              Match(depot, all)}),
       {"info: reply dm-Match toFile=$WS/a index=1 lower=30 upper=30",
        "info: reply dm-Match toFile=$WS/b index=2 lower=30 upper=30",
        "info: reply dm-Exact toFile=$WS/c index=3",
        "info: reply dm-Match toFile=$WS/d index=4 lower=30 upper=30"},
       nullptr},
      {"without matchlines nothing is taken",
       files,
       Steps({Match(depot, all), Match(depot, all)}),
       {"info: reply dm-Match toFile=$WS/a index=1 lower=30 upper=30",
        "info: reply dm-Match toFile=$WS/a index=1 lower=30 upper=30"},
       nullptr},
      {"an exact match skips what it matched before",
       files,
       Steps({Exact(Md5(depot), {{5, "other"}, {1, "a"}, {2, "b"}}),
              Exact(Md5(depot), {{1, "a"}, {2, "b"}})}),
       {"info: reply dm-Exact toFile=$WS/a index=1", "info: reply dm-Exact toFile=$WS/b index=2"},
       nullptr},
      {"an exact match without digest matches nothing and still replies",
       files,
       Steps({Exact("", all)}),
       {"info: reply dm-Exact toFile=<absent> index=<absent>"},
       nullptr},
  };
  RunRows(rows);
}

// Collects debug output in text, appending on each Emit so that earlier output is kept.
class CapturingSink : public DebugSink {
 public:
  void Emit() override { text += Buffer().ToString(); }
  std::string text;
};

TEST_F(InspectTest, AWorkspaceFileIsReadOncePerCommand) {
  const std::string depot = Lines(0, 30);
  const auto files = [&](const std::string& d) {
    for (const char* n : {"a", "b", "c"}) WriteFile(d + "/ws/" + n, depot, 0644, 1);
  };
  const std::vector<Candidate> three = {{1, "a"}, {2, "b"}, {3, "c"}};
  support::testing::ScopedTunable perf("perf", 1);
  CapturingSink sink;
  // The sink is a local, so the old one must be put back before this test returns.
  DebugSink* old = DebugOut::SetThreadSink(&sink);
  // c is found twice because its index changes from 5 to 6: a candidate is taken by index, not by
  // file alone. Neither Match sets matchlines, so a stays free and both searches compare all three
  // files, 3 + 3 = 6.
  RunRows(
      {{"twice each",
        files,
        Steps({Match(depot, three), Match(depot, three, R"(,"threads":"2")"),
               Exact(Md5(depot), {{5, "c"}}), Exact(Md5(depot), {{6, "c"}})}),
        {"info: reply dm-Match toFile=$WS/a index=1 lower=30 upper=30",
         "info: reply dm-Match toFile=$WS/a index=1 lower=30 upper=30",
         "info: reply dm-Exact toFile=$WS/c index=5", "info: reply dm-Exact toFile=$WS/c index=6"},
        nullptr}});
  // Restored before the assertions, since a failing ASSERT returns from the test at once.
  DebugOut::SetThreadSink(old);
  // Two depot sequences and three candidates; one digest; six comparisons.
  const size_t at = sink.text.find("Digest/Sequence/Diff count+time(ms):\n");
  // Must come before the scan, which would otherwise start from an offset computed from npos.
  ASSERT_NE(at, std::string::npos) << sink.text;
  long digests = 0, dt = 0, sequences = 0, st = 0, diffs = 0, ft = 0;
  // 37 is the length of the heading searched for above, newline included; change the two together.
  // The times are parsed only to reach the next count, as they vary from run to run.
  ASSERT_EQ(std::sscanf(sink.text.c_str() + at + 37, "%ld+%ld %ld+%ld %ld+%ld", &digests, &dt,
                        &sequences, &st, &diffs, &ft),
            6)
      << sink.text;
  EXPECT_EQ(digests, 1);
  EXPECT_EQ(sequences, 5);
  EXPECT_EQ(diffs, 6);
}

}  // namespace
