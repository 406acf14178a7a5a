// Tests of new files created through the directories a command holds open: a directory removed and
// made again is never written through its old self. Against the scripted test server's "files"
// scenario.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/testing/file_services_fixture.h"

namespace {

namespace fs = std::filesystem;
using client::testing::Case;
using client::testing::Expect;
using client::testing::FileServicesTest;
using client::testing::RecordingUser;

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

}  // namespace
