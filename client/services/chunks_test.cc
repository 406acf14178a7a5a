// Tests of receiving files in chunks ("client-ChunkMap", "client-WriteFileChunks") against the
// scripted test server's "transfer" scenario, which builds the new content's map with its own
// chunker and sends exactly the chunks the client asks for. The disk is the oracle: the assembled
// file must equal the new content byte for byte, and no temporary file may remain.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/services/chunkstate.h"
#include "client/testing/transfer_fixture.h"
#include "platform/testing/faultinject.h"
#include "platform/testing/scoped_env.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/testing/scoped_tunable.h"

namespace {

namespace fs = std::filesystem;
using client::testing::Leftovers;
using client::testing::Options;
using client::testing::RandomBytes;
using client::testing::ReadFile;
using client::testing::RecordingUser;
using client::testing::TransferTest;
using client::testing::WriteFile;
using support::testing::ScopedTunable;

// Collects the debug output of the calling thread.
class CollectingSink : public DebugSink {
 public:
  void Emit() override { text += Buffer().ToString(); }
  std::string text;
};

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The files below dir that this process still holds open after they were deleted or replaced,
// waiting up to five seconds for them to be let go (the replaced file is closed in the
// background).
std::vector<std::string> ReplacedFilesHeld(const fs::path& dir) {
  const std::string prefix = dir.string() + "/";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<std::string> held;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code readError;
      const std::string to = fs::read_symlink(fd.path(), readError).string();
      if (!readError && to.rfind(prefix, 0) == 0 && to.find(" (deleted)") != std::string::npos)
        held.push_back(to);
    }
    if (held.empty() || std::chrono::steady_clock::now() > deadline) return held;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class DeltaReceiveTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    old_ = RandomBytes(2500000, 11);
  }
  // Writes the old file (unless absent) and the new content, runs one delta step with the extra
  // JSON members and returns the lines.
  std::vector<std::string> Delta(const std::string& fresh, const std::string& extra = "",
                                 bool haveOld = true, const Options& options = Options(),
                                 RecordingUser* user = nullptr) {
    fs::remove_all(Path("ws"));
    fs::create_directories(Path("ws"));
    if (haveOld) WriteFile(Path("ws/f.bin"), old_, 0644, 1600000000);
    WriteFile(Path("new.bin"), fresh, 0644, 1600000000);
    if (settleOld_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RecordingUser own;
    return RunTransfer("delta",
                       R"([{"path":"$WS/f.bin","new":{"file":"$DIR/new.bin"})" + extra + "}]",
                       user ? user : &own, options);
  }
  // Options that hold the connection's chunks kept ahead to limit bytes, its budget kept in
  // budget_ for the test to read after the run.
  Options AheadLimit(int64_t limit, std::vector<std::string> serverArgs = {}) {
    Options options;
    options.serverArgs = std::move(serverArgs);
    options.setup = [this, limit](ClientApi* api) {
      budget_ = api->GetClientObject()->KeptAhead();
      budget_->SetLimit(limit);
    };
    return options;
  }
  std::string old_;
  // Whether Delta waits for the old file's change time to settle, so the map made for the answer
  // is certain to serve the first chunk and the old file is not read again after the answer.
  bool settleOld_ = false;
  std::shared_ptr<KeptAheadBudget> budget_;
};

// Records, and once the server reports the answer to its chunk map (so before the file is opened),
// makes the first read below root fail: with old and new content apart and the old file's map
// kept from the answer, that is the in-order hash's first read-back of the new file.
class FailFirstReadAfterTheMap : public RecordingUser {
 public:
  explicit FailFirstReadAfterTheMap(std::string root) : root_(std::move(root)) {}
  void OutputInfo(char level, const char* text) override {
    RecordingUser::OutputInfo(level, text);
    if (!fault && std::string(text).rfind("status=exists", 0) == 0)
      fault = std::make_unique<platform::testing::FaultInjection>(root_,
                                                                  platform::testing::kFaultRead, 1);
  }
  std::unique_ptr<platform::testing::FaultInjection> fault;

 private:
  std::string root_;
};

TEST_F(DeltaReceiveTest, AnswersTheChunkMap) {
  struct Row {
    const char* name;
    std::string fresh;
    bool haveOld;
    const char* tunable;
    int value;
    const char* start;  // the first line must begin with this
  };
  std::string oneChanged = old_;
  oneChanged[1300000] = static_cast<char>(oneChanged[1300000] ^ 1);
  const std::vector<Row> rows = {
      {"delta off", oneChanged, true, "net.delta.transfer.threshold", 0,
       "info: status=Delta Transfer disabled index=5"},
      {"minimum 0 is off too", oneChanged, true, "net.delta.transfer.minsize", 0,
       "info: status=Delta Transfer disabled index=5"},
      {"no local file", oneChanged, false, nullptr, 0, "info: status=missing index=5"},
      {"identical", old_, true, nullptr, 0, "info: status=same index=5"},
      {"not worth it", oneChanged, true, "net.delta.transfer.threshold", 5,
       "info: status=net.delta.transfer.threshold set/actual 5/"},
      {"one chunk missing", oneChanged, true, nullptr, 0,
       "info: status=exists index=5 total=1 batches=1 digest=ok asked=subset"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<ScopedTunable> tunable;
    if (r.tunable) tunable = std::make_unique<ScopedTunable>(r.tunable, r.value);
    const auto lines = Delta(r.fresh, "", r.haveOld);
    ASSERT_FALSE(lines.empty()) << Dump(80);
    EXPECT_EQ(lines[0].rfind(r.start, 0), 0u) << lines[0];
    // The kept map of an answered path is gone with the command.
    EXPECT_EQ(Leftovers(dir_.path()), std::vector<std::string>{});
  }
}

TEST_F(DeltaReceiveTest, ListsMissingDigestsInBatchesOfTheBufferSize) {
  // About 70 chunks, none of which the old file has; 4096-byte batches hold 64 digests.
  ScopedTunable bufsize("filesys.bufsize", 4096);
  ScopedTunable threshold("net.delta.transfer.threshold", 100);
  const std::string fresh = RandomBytes(18000000, 12);
  const auto lines = Delta(fresh);
  ASSERT_EQ(lines.size(), 2u) << Dump(80);
  EXPECT_TRUE(lines[0].rfind("info: status=exists index=5 total=", 0) == 0) << lines[0];
  EXPECT_NE(lines[0].find(" batches=64,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" digest=ok asked=subset"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "info: ack ok");
  EXPECT_TRUE(ReadFile(Path("ws/f.bin")) == fresh);
}

TEST_F(DeltaReceiveTest, AssemblesTheNewContentExactly) {
  auto edited = [&](size_t at, const std::string& bytes) {
    std::string s = old_;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  std::string repeated = old_;
  // A changed chunk's bytes appear three times in the new file: they cross once.
  const std::string block = RandomBytes(300000, 13);
  repeated.replace(0, block.size(), block);
  repeated.replace(1000000, block.size(), block);
  repeated.replace(2000000, block.size(), block);
  std::string spread = old_;
  for (size_t at = 50000; at < spread.size(); at += 600000)
    spread[at] = static_cast<char>(~spread[at]);
  struct Row {
    const char* name;
    std::string fresh;
  };
  const std::vector<Row> rows = {
      {"edit at the start", edited(10, "start")},
      {"edit in the middle", edited(1250000, "middle")},
      {"edit at the end", edited(old_.size() - 3, "end")},
      {"inserted bytes shift the rest", old_.substr(0, 700000) + "inserted" + old_.substr(700000)},
      {"shorter", old_.substr(0, 1800000)},
      {"a chunk repeated at several offsets", repeated},
      {"edits all through", spread},
  };
  // The digest the open names is checked against what was assembled, whatever order the chunks
  // come in: the last first makes every held piece after the first gap wait for it.
  for (const char* delivery : {"", R"(,"reverse":true)"}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + delivery);
      const auto lines = Delta(r.fresh, delivery);
      ASSERT_EQ(lines.size(), 2u) << Dump(80);
      EXPECT_NE(lines[0].find("status=exists"), std::string::npos) << lines[0];
      EXPECT_EQ(lines[1], "info: ack ok");
      EXPECT_TRUE(ReadFile(Path("ws/f.bin")) == r.fresh);
      EXPECT_EQ(Leftovers(dir_.path()), std::vector<std::string>{});
      EXPECT_EQ(ReplacedFilesHeld(dir_.path()), std::vector<std::string>{});
    }
  }
}

// Past the limit of chunks kept ahead of their turn the in-order hash reads chunks back from the
// new file, and when a read-back fails the finished file is hashed instead. A text file's object
// still holds its last write in memory: neither may read the file before that write is in it.
TEST_F(DeltaReceiveTest, ChunksPastTheAheadLimitAreReadBackWhateverTheType) {
  ScopedTunable threshold("net.delta.transfer.threshold", 100);
  // 20 chunks of 200,000 bytes sent last first: 5 of them fit in 1 MiB, the rest are read back.
  const std::string fresh = RandomBytes(4000000, 15);
  struct Row {
    const char* name;
    const char* type;
    bool failReadBack;
  };
  const std::vector<Row> rows = {
      {"binary", "1", false},
      {"text", "0", false},
      {"binary, the read-back failing", "1", true},
      {"text, the read-back failing", "0", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    settleOld_ = r.failReadBack;
    FailFirstReadAfterTheMap user(Path("ws"));
    const auto lines =
        Delta(fresh, std::string(R"(,"reverse":true,"chunk_size":200000,"type":")") + r.type + "\"",
              true, AheadLimit(int64_t{1} << 20), r.failReadBack ? &user : nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "info: status=exists index=5 total=20 batches=20 digest=ok asked=subset",
                         "info: ack ok"}));
    EXPECT_TRUE(ReadFile(Path("ws/f.bin")) == fresh);
    EXPECT_EQ(budget_->Peak(), 1000000);
    EXPECT_EQ(budget_->Held(), 0);
    if (r.failReadBack) {
      EXPECT_TRUE(user.fault && user.fault->Fired());
    }
  }
}

// One budget for every chunk a command keeps ahead of its turn: three files whose first chunks
// are held back keep no more than one file does, and neither do three extra connections of a
// parallel transfer, one file each.
TEST_F(DeltaReceiveTest, ChunksKeptAheadShareOneBudget) {
  ScopedTunable threshold("net.delta.transfer.threshold", 100);
  auto held = [](const std::vector<std::string>& names) {
    std::string files;
    for (const std::string& n : names)
      files += std::string(files.empty() ? "" : ",") + R"({"path":"$WS/)" + n +
               R"(","new":{"file":"$DIR/)" + n + R"(.new"}})";
    return R"({"files":[)" + files + R"(],"chunk_size":200000})";
  };
  struct Row {
    const char* name;
    std::vector<std::string> files;
    bool parallel;
    const char* ack;  // the line each held step ends with
  };
  const std::vector<Row> rows = {
      {"one file", {"a"}, false, "info: held ack ok"},
      {"three files", {"a", "b", "c"}, false, "info: held ack ok ok ok"},
      {"three connections", {"a", "b", "c"}, true, "info: held ack ok"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(Path("ws"));
    fs::create_directories(Path("ws"));
    std::vector<std::string> contents;
    for (size_t i = 0; i < r.files.size(); ++i) {
      // 12 chunks of 200,000 bytes: 11 wait for the first, 5 of them fit in 1 MiB.
      contents.push_back(RandomBytes(2400000, 20 + static_cast<unsigned>(i)));
      WriteFile(Path("ws/" + r.files[i]), old_, 0644, 1600000000);
      WriteFile(Path(r.files[i] + ".new"), contents.back(), 0644, 1600000000);
    }
    RecordingUser user;
    std::vector<std::string> lines;
    if (r.parallel) {
      std::string shares;
      for (const std::string& n : r.files)
        shares += std::string(shares.empty() ? "" : ",") + R"([{"held":)" + held({n}) + "}]";
      lines = RunTransfer("parallel",
                          R"([{"vars":[["token","K1"],["peer","3"]],"files":[)" + shares + "]}]",
                          &user, AheadLimit(int64_t{1} << 20, {"--sessions", "4"}));
      EXPECT_EQ(lines.back(), "info: receive: no reply transmits=3") << Dump(80);
    } else {
      lines =
          RunTransfer("deltaheld", "[" + held(r.files) + "]", &user, AheadLimit(int64_t{1} << 20));
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(r.ack)), r.parallel ? 3 : 1)
        << Dump(80);
    for (size_t i = 0; i < r.files.size(); ++i)
      EXPECT_TRUE(ReadFile(Path("ws/" + r.files[i])) == contents[i]) << r.files[i];
    EXPECT_EQ(budget_->Peak(), 1000000);
    EXPECT_EQ(budget_->Held(), 0);
  }
}

// A file large enough that the one it replaces is freed in the background: the new content is in
// place, and the replaced file is let go all the same.
TEST_F(DeltaReceiveTest, ALargeReplacedFileIsLetGo) {
  old_ = RandomBytes(24000000, 14);
  std::string fresh = old_;
  fresh[12000000] = static_cast<char>(~fresh[12000000]);
  const auto lines = Delta(fresh);
  ASSERT_EQ(lines.size(), 2u) << Dump(80);
  EXPECT_NE(lines[0].find("status=exists"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "info: ack ok");
  EXPECT_TRUE(ReadFile(Path("ws/f.bin")) == fresh);
  EXPECT_EQ(ReplacedFilesHeld(dir_.path()), std::vector<std::string>{});
}

// A chunk whose bytes are not the ones its digest names, its length right: only the whole file's
// digest can tell, and the old file must stay.
TEST_F(DeltaReceiveTest, ACorruptedChunkFailsTheDigest) {
  std::string fresh = old_;
  for (size_t at = 100000; at < fresh.size(); at += 400000)
    fresh[at] = static_cast<char>(~fresh[at]);
  for (const char* delivery : {R"(,"corrupt":true)", R"(,"corrupt":true,"reverse":true)"}) {
    SCOPED_TRACE(delivery);
    const auto lines = Delta(fresh, delivery);
    ASSERT_GE(lines.size(), 2u) << Dump(80);
    EXPECT_EQ(lines.back(), "info: ack decline") << Dump(80);
    EXPECT_TRUE(ReadFile(Path("ws/f.bin")) == old_);
    EXPECT_EQ(Leftovers(dir_.path()), std::vector<std::string>{});
  }
}

TEST_F(DeltaReceiveTest, WithoutChunkDataTheTargetIsCopied) {
  const auto lines = Delta(old_, R"(,"force":true,"nodata":true)");
  ASSERT_EQ(lines.size(), 2u) << Dump(80);
  EXPECT_EQ(lines[0], "info: status=same index=5");
  EXPECT_EQ(lines[1], "info: ack ok");
  EXPECT_TRUE(ReadFile(Path("ws/f.bin")) == old_);
}

TEST_F(DeltaReceiveTest, RefusesChunksThatCannotBeTheServers) {
  std::string fresh = old_;
  fresh[1300000] = static_cast<char>(fresh[1300000] ^ 1);
  {
    SCOPED_TRACE("a chunk one byte short");
    const auto lines = Delta(fresh, R"(,"bad_length":true)");
    ASSERT_EQ(lines.size(), 3u) << Dump(80);
    EXPECT_NE(lines[1].find("the server's chunk map gives"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "info: ack decline");
    EXPECT_TRUE(ReadFile(Path("ws/f.bin")) == old_);
    EXPECT_EQ(Leftovers(dir_.path()), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a map declared in four pieces, sent in three");
    const auto lines = Delta(fresh, R"(,"partial":true,"declared_pieces":4,"drops":true)");
    EXPECT_TRUE(AnyLineHas(lines, "arrived incomplete: 3 of 4 pieces")) << Dump(80);
    EXPECT_TRUE(ReadFile(Path("ws/f.bin")) == old_);
  }
  {
    SCOPED_TRACE("the map in pieces, all there");
    const auto lines = Delta(fresh, R"(,"partial":true)");
    ASSERT_EQ(lines.size(), 2u) << Dump(80);
    EXPECT_EQ(lines[1], "info: ack ok");
    EXPECT_TRUE(ReadFile(Path("ws/f.bin")) == fresh);
  }
}

TEST_F(DeltaReceiveTest, StatisticsSayWhetherFewerBytesCrossed) {
  std::string oneChanged = old_;
  oneChanged[1300000] = static_cast<char>(oneChanged[1300000] ^ 1);
  struct Row {
    const char* name;
    std::string fresh;
    const char* word;
  };
  const std::vector<Row> rows = {
      {"one chunk of many", oneChanged, " fewer bytes transferred\n"},
      {"every chunk new", RandomBytes(2500000, 14), " more bytes transferred\n"},
  };
  ScopedTunable level("dltxfer", 3);
  ScopedTunable threshold("net.delta.transfer.threshold", 100);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CollectingSink sink;
    DebugSink* before = DebugOut::SetThreadSink(&sink);
    const auto lines = Delta(r.fresh);
    DebugOut::SetThreadSink(before);
    EXPECT_EQ(lines.back(), "info: ack ok");
    EXPECT_EQ(sink.text.rfind(
                  "Delta Transfer stats:\nfiles/chunkmaps/chunks count+bytes:\n1+2500000 1+", 0),
              0u)
        << sink.text;
    EXPECT_NE(sink.text.find(r.word), std::string::npos) << sink.text;
    EXPECT_NE(sink.text.find("Processing time: "), std::string::npos) << sink.text;
  }
}

TEST_F(DeltaReceiveTest, ChunkMapRefusesPathsOutsideTheClientPath) {
  fs::create_directories(Path("outside"));
  WriteFile(Path("outside/secret"), old_, 0644, 1600000000);
  platform::testing::ScopedEnv clientPath("Z7CLIENTPATH", Path("ws").c_str());
  for (const char* path : {"$WS/../outside/secret", "$DIR/outside/secret", "$WS/link"}) {
    SCOPED_TRACE(path);
    fs::remove_all(Path("ws"));
    fs::create_directories(Path("ws"));
    fs::create_symlink(Path("outside/secret"), Path("ws/link"));
    WriteFile(Path("new.bin"), old_, 0644, 1600000000);
    RecordingUser user;
    const auto lines = RunTransfer(
        "delta",
        std::string(R"([{"path":")") + path + R"(","new":{"file":"$DIR/new.bin"},"drops":true}])",
        &user);
    // Neither "same" nor a digest list (the server checks): nothing about the outside file is told.
    EXPECT_TRUE(AnyLineHas(lines, "is not inside permitted filesystem path")) << Dump(80);
  }
}

}  // namespace

// The map built while answering "client-ChunkMap" is reused for the first chunk only while the
// workspace file is the one it was built from: a file rewritten with the same size and time, or
// replaced by another, must be mapped afresh, or chunks would be copied from the wrong places.
TEST_F(DeltaReceiveTest, KeptLocalMapServesOnlyTheUnchangedFile) {
  const std::string path = Path("ws/kept.bin");
  const std::string other = Path("ws/other.bin");
  std::string flipped = old_;
  flipped[100] = static_cast<char>(flipped[100] ^ 1);
  struct Row {
    const char* name;
    std::function<void()> change;
    bool reused;
  };
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  const std::vector<Row> rows = {
      {"unchanged", [] {}, true},
      {"rewritten, same size and time",
       [&] { settle(), WriteFile(path, flipped, 0644, 1600000000); }, false},
      {"replaced by another file",
       [&] {
         settle();
         WriteFile(other, flipped, 0644, 1600000000);
         fs::rename(other, path);
       },
       false},
      {"removed", [&] { fs::remove(path); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WriteFile(path, old_, 0644, 1600000000);
    LocalFileStamp stamp;
    ASSERT_TRUE(LocalFileStamp::Of(path.c_str(), &stamp));
    auto map = std::make_unique<ChunkMap>();
    Error e;
    map->CreateFromPath(path.c_str(), &e);
    ASSERT_FALSE(e.Test());
    ChunkMap* built = map.get();
    ClientTempFiles temps;
    temps.KeepLocalMap(StrPtr("//ws/kept.bin"), std::move(map), stamp);
    r.change();
    std::unique_ptr<ChunkMap> got = temps.TakeLocalMap(StrPtr("//ws/kept.bin"), path.c_str());
    EXPECT_EQ(got.get(), r.reused ? built : nullptr);
    // Taken once: a second chunk never finds it again.
    EXPECT_EQ(temps.TakeLocalMap(StrPtr("//ws/kept.bin"), path.c_str()), nullptr);
  }
}
