// Tests of new files created through the directories a command holds open and of files a worker
// finishes by their paths: a directory removed and made again, or moved away by someone else, is
// never written through its old self nor answers for its path; a stream leaves what the same files
// one at a time leave when a later open changes a link above a queued file. Against the scripted
// test server's "files" and "inspect" scenarios.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/testing/file_services_fixture.h"
#include "files/helddirs.h"
#include "platform/testing/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using client::testing::Case;
using client::testing::Expect;
using client::testing::FileServicesTest;
using client::testing::RecordingUser;
using client::testing::WriteFile;

// Calls change once, when the first file's acknowledgement is shown: between two opens of the
// same command.
class ChangingUser : public RecordingUser {
 public:
  explicit ChangingUser(std::function<void()> change) : change_(std::move(change)) {}
  void OutputInfo(char level, const char* text) override {
    RecordingUser::OutputInfo(level, text);
    if (change_) {
      change_();
      change_ = nullptr;
    }
  }

 private:
  std::function<void()> change_;
};

// A file goes where its path leads when it is opened, even after the directory it names was removed
// and made again since the command's previous file there.
TEST_F(FileServicesTest, NewFilesGoWhereTheirPathLeadsNow) {
  struct Row {
    const char* name;
    std::function<void(const std::string& dir)> before;
    std::function<void(const std::string& dir)> between;
    std::string steps;
    std::vector<std::string> lines;
    std::vector<Expect> disk;
  } rows[] = {
      {"a directory removed and made again",
       nullptr,
       [](const std::string& d) {
         fs::remove_all(d + "/ws/d");
         fs::create_directories(d + "/ws/d");
       },
       R"([{"op":"write","path":"$WS/d/a.txt","data":"a\n"},
           {"op":"write","path":"$WS/d/b.txt","data":"b\n"}])",
       {"info: ack f ok syncTime=*", "info: ack f ok syncTime=*"},
       {{"ws/d/a.txt", std::nullopt}, {"ws/d/b.txt", "b\n"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(Path("ws"));
    fs::create_directories(Path("ws"));
    if (r.before) r.before(dir_.path());
    const std::string dir = dir_.path();
    ChangingUser user(r.between ? std::function<void()>([&] { r.between(dir); }) : nullptr);
    Run(r.steps, &user);
    const std::vector<std::string> got = client::testing::Outcome(user);
    ASSERT_EQ(got.size(), r.lines.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(client::testing::LineMatches(got[i], r.lines[i]))
          << got[i] << " / " << r.lines[i];
    CheckDisk(r.disk);
  }
}

// A directory the command wrote into, moved away by someone else (out of the client path) before
// the command's next file there or its question about a file there: the file is made at its path,
// never in the moved directory, and the answer is the path's. Also a directory above it moved, and
// another directory put in its place.
TEST_F(FileServicesTest, ADirectoryMovedAwayTakesNoMoreFiles) {
  scenario_ = "inspect";
  const auto move = [](const char* from, const char* to, bool remake) {
    return [=](const std::string& d) {
      fs::create_directories(fs::path(d + "/" + to).parent_path());
      fs::rename(d + "/" + from, d + "/" + to);
      if (remake) fs::create_directories(d + "/" + from);
    };
  };
  const std::string write = R"({"op":"write","type":"1","time":1700000000,)";
  const std::string a = write + R"("path":"$WS/top/d/a.txt","data":"a\n"})";
  const std::string b = write + R"("path":"$WS/top/d/b.txt","data":"b\n"})";
  const std::string edit =
      R"({"op":"call","func":"client-ReconcileEdit","show":["status"],"vars":{"confirm":"dm-Edit",)"
      R"("path":"$WS/top/d/a.txt","time":"1700000000","digest":")" +
      client::testing::Md5("a\n") + R"("}})";
  const std::string ack = "info: ack f ok syncTime=1700000000";
  struct Row {
    const char* name;
    std::function<void(const std::string& dir)> between;
    std::string steps;
    std::vector<std::string> lines;
    std::vector<Expect> disk;
  } rows[] = {
      {"the next file after the directory moved out",
       move("ws/top/d", "outside/d", false),
       "[" + a + "," + b + "]",
       {ack, ack},
       {{"ws/top/d/b.txt", "b\n"}, {"outside/d/a.txt", "a\n"}, {"outside/d/b.txt", std::nullopt}}},
      {"the next file after a directory above moved out",
       move("ws/top", "outside/top", false),
       "[" + a + "," + b + "]",
       {ack, ack},
       {{"ws/top/d/b.txt", "b\n"}, {"outside/top/d/b.txt", std::nullopt}}},
      {"the next file after another directory took its place",
       move("ws/top/d", "outside/d", true),
       "[" + a + "," + b + "]",
       {ack, ack},
       {{"ws/top/d/b.txt", "b\n"},
        {"ws/top/d/a.txt", std::nullopt},
        {"outside/d/b.txt", std::nullopt}}},
      {"a reconcile-edit after the directory moved out",
       move("ws/top/d", "outside/d", false),
       "[" + a + "," + edit + "]",
       {ack, "info: reply dm-Edit status=missing"},
       {{"outside/d/a.txt", "a\n"}, {"ws/top/d", std::nullopt}}},
  };
  platform::testing::ScopedEnv permitted("Z7CLIENTPATH", Path("ws").c_str());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(Path("ws"));
    fs::remove_all(Path("outside"));
    fs::create_directories(Path("ws/top/d"));
    const std::string dir = dir_.path();
    ChangingUser user([&] { r.between(dir); });
    Run(r.steps, &user);
    const std::vector<std::string> got = client::testing::Outcome(user);
    EXPECT_EQ(got.size(), r.lines.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size() && i < r.lines.size(); ++i)
      EXPECT_TRUE(client::testing::LineMatches(got[i], r.lines[i]))
          << got[i] << " / " << r.lines[i];
    CheckDisk(r.disk);
  }
}

// Runs a change once, the first time a held directory is checked again after a file exists: then
// the check is of a file opened since, whose create was put off to its close.
struct ChangeAtCheck {
  static inline std::string after;
  static inline std::function<void()> change;
  static void Hook(const char*) {
    if (change && fs::exists(after)) {
      change();
      change = nullptr;
    }
  }
  ChangeAtCheck(std::string file, std::function<void()> c) {
    after = std::move(file);
    change = std::move(c);
    HeldDir::SetBeforeCheckForTest(&Hook);
  }
  ~ChangeAtCheck() {
    HeldDir::SetBeforeCheckForTest(nullptr);
    change = nullptr;
  }
};

// A directory (or one above it) moved by someone else between the open of a file in it and the
// close that makes the file, with a link at the old place: one that leads out of the client path
// refuses the file as its open would refuse the path now, and nothing is made outside; one that
// leads back inside takes the file by its path.
TEST_F(FileServicesTest, ADirectoryMovedBeforeAPutOffCreateIsJudgedByItsPath) {
  const auto moveAndLink = [this](const char* from, const char* to) {
    return [this, from, to] {
      fs::create_directories(fs::path(Path(to)).parent_path());
      fs::rename(Path(from), Path(to));
      fs::create_symlink(Path(to), Path(from));
    };
  };
  const std::string write = R"({"op":"write","type":"1","time":1700000000,)";
  const std::string steps = "[" + write + R"("path":"$WS/top/e/g1","data":"1\n"},)" + write +
                            R"("path":"$WS/top/e/g2","data":"2\n"}])";
  const std::string ack = "info: ack f ok syncTime=1700000000";
  const std::string refused = "error: is not inside permitted filesystem path";
  struct Row {
    const char* name;
    const char* from;
    const char* to;
    std::vector<std::string> lines;
    std::vector<Expect> disk;
  } rows[] = {
      {"the directory, linked from outside",
       "ws/top/e",
       "outside/e",
       {ack, refused, "info: ack f decline"},
       {{"outside/e/g1", "1\n"}, {"outside/e/g2", std::nullopt}}},
      {"a directory above, linked from outside",
       "ws/top",
       "outside/top",
       {ack, refused, "info: ack f decline"},
       {{"outside/top/e/g1", "1\n"}, {"outside/top/e/g2", std::nullopt}}},
      {"the directory, linked from inside",
       "ws/top/e",
       "ws/in/e",
       {ack, ack},
       {{"ws/in/e/g1", "1\n"}, {"ws/in/e/g2", "2\n"}}},
  };
  platform::testing::ScopedEnv permitted("Z7CLIENTPATH", Path("ws").c_str());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(Path("ws"));
    fs::remove_all(Path("outside"));
    fs::create_directories(Path("ws/top/e"));
    ChangeAtCheck at(Path("ws/top/e/g1"), moveAndLink(r.from, r.to));
    RecordingUser user;
    Run(steps, &user);
    EXPECT_FALSE(ChangeAtCheck::change) << "no held directory was checked again";
    const std::vector<std::string> got = client::testing::Outcome(user);
    EXPECT_EQ(got.size(), r.lines.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size() && i < r.lines.size(); ++i)
      EXPECT_TRUE(client::testing::LineMatches(got[i], r.lines[i]))
          << got[i] << " / " << r.lines[i];
    CheckDisk(r.disk);
  }
}

// A file queued for a worker is finished before a later open of the same stream changes what its
// path leads through: a stream written in one piece leaves what the same files sent one at a time
// leave. A new link in the place of a directory link above the queued file, also where the queued
// path reaches that link through another link, which its text does not show; and an update
// guarded by the content a queued update of the same file gives it.
TEST_F(FileServicesTest, AStreamLeavesWhatTheSameFilesOneByOneLeave) {
  const std::string plain = R"(,"type":"1")";
  const auto links = [](const std::string& d) {
    WriteFile(d + "/ws/real/x", "old", 0644, 1600000000);
    fs::create_directories(d + "/ws/other");
    ASSERT_EQ(::symlink("real", (d + "/ws/L").c_str()), 0);
    ASSERT_EQ(::symlink(".", (d + "/ws/K").c_str()), 0);
  };
  const std::string first = R"({"path":"$WS/a.bin","data":"a","time":1700000000)" + plain + "}";
  const std::string link = R"({"path":"$WS/L","data":"other\n","type":"4"})";
  const std::string ack0 = "info: ack f ok syncTime=1700000000";
  const std::string ack1 = "info: ack f ok syncTime=1700000001";
  const std::vector<Expect> linked = {{"ws/a.bin", "a", -1, 1700000000},
                                      {"ws/real/x", "new", -1, 1700000001},
                                      {"ws/L", std::nullopt, -1, 0, "other"},
                                      {"ws/other/x", std::nullopt}};
  struct Row {
    const char* name;
    std::function<void(const std::string& dir)> before;
    std::vector<std::string> files;  // JSON of write steps, without "op"
    std::vector<std::string> lines;
    std::vector<Expect> disk;
  } rows[] = {
      {"a new link in the place of the link the queued path names",
       links,
       {first, R"({"path":"$WS/L/x","data":"new","time":1700000001)" + plain + "}", link},
       {ack0, ack1, "info: ack f ok syncTime=*"},
       linked},
      {"a new link in the place of a link the queued path reaches through another",
       links,
       {first, R"({"path":"$WS/K/L/x","data":"new","time":1700000001)" + plain + "}", link},
       {ack0, ack1, "info: ack f ok syncTime=*"},
       linked},
      {"an update guarded by what a queued update wrote",
       [](const std::string& d) { WriteFile(d + "/ws/c.bin", "old", 0644, 1600000000); },
       {first,
        R"({"path":"$WS/c.bin","data":"one","time":1700000001,"digestType":"md5","digest":")" +
            client::testing::Md5("old") + "\"" + plain + "}",
        R"({"path":"$WS/c.bin","data":"two","time":1700000002,"digestType":"md5","digest":")" +
            client::testing::Md5("one") + "\"" + plain + "}"},
       {ack0, ack1, "info: ack f ok syncTime=1700000002"},
       {{"ws/a.bin", "a"}, {"ws/c.bin", "two", -1, 1700000002}}},
  };
  for (const Row& r : rows) {
    std::string oneByOne = "[", stream = R"([{"op":"stream","together":true,"files":[)";
    for (size_t i = 0; i < r.files.size(); ++i) {
      oneByOne += (i ? "," : "") + std::string(R"({"op":"write",)") + r.files[i].substr(1);
      stream += (i ? "," : "") + r.files[i];
    }
    oneByOne += "]";
    stream += "]}]";
    for (const auto& [how, steps] :
         {std::pair<const char*, std::string>{"one by one", oneByOne}, {"in one stream", stream}}) {
      // Repeated: whether a worker finished the queued file before the next open is a race.
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(std::string(r.name) + ", " + how + ", round " + std::to_string(round));
        fs::remove_all(Path("ws"));
        r.before(dir_.path());
        RecordingUser user;
        Run(steps, &user);
        const std::vector<std::string> got = client::testing::Outcome(user);
        EXPECT_EQ(got.size(), r.lines.size()) << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size() && i < r.lines.size(); ++i)
          EXPECT_TRUE(client::testing::LineMatches(got[i], r.lines[i]))
              << got[i] << " / " << r.lines[i];
        CheckDisk(r.disk);
      }
    }
  }
}

}  // namespace
