// "client-SendFile" when reading the file fails part way, in each way of sending (whole in blocks,
// the chunk map first, only the chunks the server lacks): the send must end in "decline" with the
// reason told to the user and counted, and the final reply must carry no digest or size of the
// part that was read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/testing/transfer_fixture.h"
#include "client/testing/worker_faults.h"
#include "platform/testing/faultinject.h"

namespace {

using client::testing::RandomBytes;
using client::testing::RecordingUser;
using client::testing::ScopedWorkerFaults;
using client::testing::TransferTest;
using client::testing::WriteFile;
namespace fs = std::filesystem;
using platform::testing::FaultInjection;
using platform::testing::kFaultAll;

// The chunk variables a chunk-map send needs, offered without "chunkWrite": the map goes, then the
// whole file.
constexpr char kMapOnlyVars[] =
    R"([["type","1"],["chunkMapWrite","dm-ChunkMapWrite"],["depotFile","//d/f"],["depotRev","3"],)"
    R"(["depotChange","12"],["lbrChange","11"],["chunkToken","tok"],["index","7"]])";

class SendFailureTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    content_ = RandomBytes(2500000, 7);
    std::string server = content_;
    // Three chunks differ, so the chunked send reads three of them.
    for (size_t at : {300000u, 1200000u, 2200000u})
      for (size_t i = at; i < at + 10; ++i) server[i] = static_cast<char>(server[i] ^ 0x5A);
    WriteFile(Path("server.bin"), server, 0644, 1600000000);
  }

  std::string Step(const std::string& mode) {
    const std::string show = R"("show":["digest","fileSize"])";
    if (mode == "plain") return R"([{"path":"$WS/f.bin","vars":[["type","1"]],)" + show + "}]";
    if (mode == "map")
      return R"([{"path":"$WS/f.bin","vars":)" + std::string(kMapOnlyVars) + "," + show + "}]";
    return R"([{"path":"$WS/f.bin","chunked":true,"server":{"file":"$DIR/server.bin"},)"
           R"("vars":[["type","1"]],)" +
           show + "}]";
  }

  // One send with the failAt-th file operation below the workspace failing (0: none).
  std::vector<std::string> Send(const std::string& mode, int failAt, int* errors,
                                std::vector<std::string>* seen, int* openLeft) {
    WriteFile(Path("ws/f.bin"), content_, 0644, 1600000000);
    RecordingUser user;
    std::vector<std::string> lines;
    {
      FaultInjection inject(Path("ws"), kFaultAll, failAt);
      lines = RunTransfer("send", Step(mode), &user, {{}, nullptr, errors});
      if (seen) *seen = inject.Seen();
      if (openLeft) *openLeft = inject.OpenDescriptors();
    }
    return lines;
  }

  // Three files to send in a row, ws/a, ws/b and ws/c: the middle one is content_, larger than what
  // a worker reads ahead.
  void WriteThreeSendFiles() {
    WriteFile(Path("ws/a/f.bin"), RandomBytes(3000, 1), 0644, 1600000000);
    WriteFile(Path("ws/b/f.bin"), content_, 0644, 1600000000);
    WriteFile(Path("ws/c/f.bin"), RandomBytes(70000, 2), 0644, 1600000000);
  }
  // The step that sends dir/f.bin.
  static std::string StepIn(const char* dir) {
    return R"({"path":"$WS/)" + std::string(dir) +
           R"(/f.bin","vars":[["type","1"]],"show":["digest","fileSize","time"]})";
  }

  std::string content_;
};

// The reads of the phase that a mode's failure is meant to hit, as 1-based positions among all the
// operations: plain, the reads of the only opening; map, the reads of the second opening (the
// map's); chunked, the reads after the map's file was closed again.
std::vector<int> PhaseReads(const std::vector<std::string>& seen, const std::string& mode) {
  std::vector<int> out;
  int opens = 0;
  bool mapClosed = false;
  for (size_t i = 0; i < seen.size(); ++i) {
    const std::string& op = seen[i];
    if (op.rfind("open ", 0) == 0) ++opens;
    if (op.rfind("close ", 0) == 0 && opens == 2) mapClosed = true;
    if (op.rfind("read ", 0) != 0) continue;
    const bool want = mode == "plain" ? opens == 1
                      : mode == "map" ? opens == 2 && !mapClosed
                                      : mapClosed;
    if (want) out.push_back(static_cast<int>(i + 1));
  }
  return out;
}

TEST_F(SendFailureTest, AReadFailingAtAnyBlockDeclinesWithTheReason) {
  for (const std::string mode : {"plain", "map", "chunked"}) {
    SCOPED_TRACE(mode);
    int errors = -1;
    std::vector<std::string> seen;
    const auto clean = Send(mode, 0, &errors, &seen, nullptr);
    ASSERT_EQ(clean.size(), 1u) << Dump(80);
    ASSERT_EQ(clean[0].find("DeclineFile"), std::string::npos) << clean[0];
    ASSERT_EQ(errors, 0);
    const std::vector<int> reads = PhaseReads(seen, mode);
    ASSERT_GE(reads.size(), 3u) << ::testing::PrintToString(seen);
    const std::pair<const char*, int> rows[] = {
        {"first", reads.front()}, {"middle", reads[reads.size() / 2]}, {"last", reads.back()}};
    for (const auto& [where, at] : rows) {
      SCOPED_TRACE(where);
      int openLeft = -1;
      const auto lines = Send(mode, at, &errors, nullptr, &openLeft);
      ASSERT_EQ(lines.size(), 2u) << Dump(80);
      EXPECT_EQ(lines[0].rfind("error: ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find("Input/output error"), std::string::npos) << lines[0];
      EXPECT_NE(lines[1].find(" DeclineFile | digest=- fileSize=-"), std::string::npos) << lines[1];
      EXPECT_EQ(errors, 1);
      EXPECT_EQ(openLeft, 0);
    }
  }
}

// The threads of the process.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Counts the threads when an error is reported: the file workers are running only while the sends
// of a command are read ahead.
class ThreadNotingUser : public RecordingUser {
 public:
  void HandleError(Error* e) override {
    threadsAtError = ThreadCount();
    RecordingUser::HandleError(e);
  }
  int threadsAtError = 0;
};

// The second and later plain sends of a command are read ahead by the file workers. A failure of
// any operation on such a file must give exactly the lines and the error count the same send gives
// alone (the first send of a command, done on the dispatching thread), leave the sends around it
// as they were and no descriptor open. The file is larger than what a worker reads ahead, so its
// last reads and its close happen when its replies go out.
TEST_F(SendFailureTest, AFailureOfASendReadAheadAnswersAsTheSendAlone) {
  WriteThreeSendFiles();
  auto step = StepIn;
  const std::string alone = "[" + step("b") + "]";
  const std::string three = "[" + step("a") + "," + step("b") + "," + step("c") + "]";
  struct Run {
    std::vector<std::string> lines;
    int errors = -1;
    int openLeft = -1;
    int threadsAtError = 0;
    std::vector<std::string> seen;
  };
  auto send = [&](const std::string& steps, int failAt) {
    Run run;
    ThreadNotingUser user;
    FaultInjection inject(Path("ws/b"), kFaultAll, failAt);
    run.lines = RunTransfer("send", steps, &user, {{}, nullptr, &run.errors});
    run.seen = inject.Seen();
    run.openLeft = inject.OpenDescriptors();
    run.threadsAtError = user.threadsAtError;
    return run;
  };

  const Run clean = send(three, 0);
  ASSERT_EQ(clean.lines.size(), 3u) << Dump(80);
  for (const std::string& line : clean.lines)
    ASSERT_NE(line.find(" SubmitFile | bytes=ok md5=ok"), std::string::npos) << line;
  ASSERT_EQ(clean.seen, send(alone, 0).seen);
  const std::vector<std::string>& ops = clean.seen;
  ASSERT_GE(ops.size(), 24u) << ::testing::PrintToString(ops);
  // The open, the status of the open file, reads within the read-ahead, the first read after it,
  // the last read and the close.
  const int size = static_cast<int>(ops.size());
  for (const int at : {1, 2, 3, 10, 19, size - 1, size}) {
    SCOPED_TRACE(ops[static_cast<size_t>(at - 1)] + " (" + std::to_string(at) + ")");
    const Run want = send(alone, at);
    const Run got = send(three, at);
    std::vector<std::string> expected = {clean.lines[0]};
    expected.insert(expected.end(), want.lines.begin(), want.lines.end());
    expected.push_back(clean.lines[2]);
    EXPECT_EQ(got.lines, expected) << Dump(80);
    EXPECT_EQ(got.errors, want.errors);
    EXPECT_EQ(got.openLeft, 0);
    EXPECT_EQ(want.openLeft, 0);
    // The failure reached the user while the workers ran, so the file was theirs.
    if (want.errors > 0) {
      EXPECT_GT(got.threadsAtError, want.threadsAtError);
    }
  }
}

// The sends read ahead when no worker thread can start, when only one can, and when the work on
// one file runs out of memory (on a worker, or on the dispatching thread that does the work when
// no worker starts): the files around it go as they do without the fault, that one is declined
// with the reason and counted, and nothing is left open.
TEST_F(SendFailureTest, SendsReadAheadSurviveRefusedWorkersAndOneOutOfMemory) {
  WriteThreeSendFiles();
  auto step = StepIn;
  const std::string three = "[" + step("a") + "," + step("b") + "," + step("c") + "]";
  auto send = [&](int starts, int works, int* errors, int* openLeft) {
    ScopedWorkerFaults faults(starts, works);
    RecordingUser user;
    FaultInjection inject(Path("ws"), kFaultAll, 0);
    std::vector<std::string> lines = RunTransfer("send", three, &user, {{}, nullptr, errors});
    *openLeft = inject.OpenDescriptors();
    return lines;
  };
  int errors = -1, openLeft = -1;
  const std::vector<std::string> clean = send(-1, -1, &errors, &openLeft);
  ASSERT_EQ(clean.size(), 3u) << Dump(80);
  for (const std::string& line : clean)
    ASSERT_NE(line.find(" SubmitFile | bytes=ok md5=ok"), std::string::npos) << line;
  const struct {
    const char* name;
    int starts, works;
  } rows[] = {
      {"no worker starts", 0, -1},
      {"one worker starts", 1, -1},
      {"a worker runs out of memory", -1, 0},
      {"out of memory without a worker", 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<std::string> lines = send(r.starts, r.works, &errors, &openLeft);
    EXPECT_EQ(openLeft, 0);
    if (r.works < 0) {
      EXPECT_EQ(lines, clean) << Dump(80);
      EXPECT_EQ(errors, 0);
      continue;
    }
    ASSERT_EQ(lines.size(), 4u) << Dump(80);
    EXPECT_EQ(lines[0], clean[0]);
    EXPECT_EQ(lines[1], "error: Client out of memory.");
    EXPECT_NE(lines[2].find(" DeclineFile | digest=- fileSize=-"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], clean[2]);
    EXPECT_EQ(errors, 1);
  }
}

}  // namespace
