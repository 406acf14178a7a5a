// Tests of what a server must not be able to do with the file services, and of what a file must be
// once written: no write, digest, rename or delete reaching out of the client path through a link;
// a file that ends with its content whatever size the server announced; no special file that
// makes the client wait for ever; no empty directories left by a failed open; write failures that
// name the workspace file. Against the scripted test server's "files" scenario.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/file_services_fixture.h"
#include "files/filesys.h"

namespace {

namespace fs = std::filesystem;
using client::testing::Case;
using client::testing::FileServicesTest;
using client::testing::FileSizeLimit;
using client::testing::LineMatches;
using client::testing::Md5;
using client::testing::Outcome;
using client::testing::RecordingUser;
using client::testing::WriteFile;

// A link at link (below dir) with the target text, "$WS" and "$DIR" expanded by the caller.
void Link(const std::string& dir, const std::string& target, const std::string& link) {
  fs::create_directories(fs::path(dir + "/" + link).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/" + link).c_str()), 0) << link;
}

constexpr const char* kRefused = "error: is not inside permitted filesystem path";

// Every way a path can lead out of the client path through a link: a directory link, a chain,
// a link the server itself made earlier in the same command, and a link at the path that a digest
// would read through. The outside files keep their content, the links stay links, and a digest
// guessed right is refused exactly as one guessed wrong, so the answer tells the server nothing.
// Links that stay inside (relative or absolute), a client path reached through a link, and a file
// link that is replaced rather than written through keep working.
TEST_F(FileServicesTest, PathsThroughLinksStayInsideTheClientPath) {
  const std::string secret = "secret\n";
  auto dlink = [](const std::string& d) { Link(d, "../outside", "ws/dlink"); };
  auto secretFile = [&](const std::string& d) {
    WriteFile(d + "/outside/secret.txt", secret, 0644, 1600000000);
    Link(d, "../outside/secret.txt", "ws/flink");
  };
  const std::vector<std::pair<const char*, const char*>> inWs = {{"Z7CLIENTPATH", "$WS"}};
  const std::vector<Case> cases = {
      {"a write through a directory link",
       dlink,
       R"([{"op":"write","path":"$WS/dlink/thru.txt","data":"x\n"}])",
       {kRefused, "info: ack f decline"},
       {{"outside/thru.txt", std::nullopt}, {"ws/dlink", std::nullopt, -1, 0, "../outside"}},
       inWs},
      {"a replacement renamed through a directory link",
       [&](const std::string& d) {
         dlink(d);
         WriteFile(d + "/outside/f.txt", "old\n", 0644, 1600000000);
       },
       R"([{"op":"write","path":"$WS/dlink/f.txt","data":"new\n"}])",
       {kRefused, "info: ack f decline"},
       {{"outside/f.txt", "old\n", 1, 1600000000}},
       inWs},
      {"a link deleted through a directory link",
       [&](const std::string& d) {
         dlink(d);
         Link(d, ".", "outside/l");
       },
       R"([{"op":"write","path":"$WS/dlink/l","data":"x\n"}])",
       {kRefused, "info: ack f decline"},
       {{"outside/l", std::nullopt, -1, 0, "."}},
       inWs},
      {"a write through a chain of links",
       [](const std::string& d) {
         Link(d, "c2", "ws/c1");
         Link(d, "../outside", "ws/c2");
       },
       R"([{"op":"write","path":"$WS/c1/x.txt","data":"x\n"}])",
       {kRefused, "info: ack f decline"},
       {{"outside/x.txt", std::nullopt}},
       inWs},
      {"a link the command made, then a write through it",
       nullptr,
       R"([{"op":"write","path":"$WS/made","data":"../outside\n","type":"4","handle":"l"},
           {"op":"write","path":"$WS/made/x.txt","data":"x\n"}])",
       {"info: ack l ok syncTime=*", kRefused, "info: ack f decline"},
       {{"ws/made", std::nullopt, -1, 0, "../outside"}, {"outside/x.txt", std::nullopt}},
       inWs,
       {{"filesys.restrictsymlinks", 0}}},
      {"a link made to a link that leads out",
       [](const std::string& d) { Link(d, "../outside", "ws/out"); },
       R"([{"op":"write","path":"$WS/l","data":"out\n","type":"4"},
           {"op":"write","path":"$WS/m","data":"out/x\n","type":"4","handle":"g"}])",
       {kRefused, "info: ack f decline", kRefused, "info: ack g decline"},
       {{"ws/l", std::nullopt}, {"ws/m", std::nullopt}},
       inWs},
      {"a digest guessed right through a file link",
       secretFile,
       R"([{"op":"write","path":"$WS/flink","data":"new\n","digestType":"md5","digest":")" +
           Md5(secret) + R"("}])",
       {kRefused, "info: ack f decline"},
       {{"outside/secret.txt", secret}, {"ws/flink", std::nullopt, -1, 0, "../outside/secret.txt"}},
       inWs},
      {"a digest guessed wrong through a file link",
       secretFile,
       R"([{"op":"write","path":"$WS/flink","data":"new\n","digestType":"md5","digest":")" +
           Md5("guess\n") + R"("}])",
       {kRefused, "info: ack f decline"},
       {{"outside/secret.txt", secret}, {"ws/flink", std::nullopt, -1, 0, "../outside/secret.txt"}},
       inWs},
      {"a digest through a directory link",
       [&](const std::string& d) {
         dlink(d);
         WriteFile(d + "/outside/secret.txt", secret, 0644, 1600000000);
       },
       R"([{"op":"write","path":"$WS/dlink/secret.txt","data":"new\n","digestType":"md5",
            "digest":")" +
           Md5(secret) + R"("}])",
       {kRefused, "info: ack f decline"},
       {{"outside/secret.txt", secret}},
       inWs},
      {"a file link is replaced, never written through",
       secretFile,
       R"([{"op":"write","path":"$WS/flink","data":"new\n","time":1700000000}])",
       {"info: ack f ok syncTime=1700000000"},
       {{"outside/secret.txt", secret}, {"ws/flink", "new\n"}},
       inWs},
      {"links that stay inside are followed, relative or absolute",
       [](const std::string& d) {
         fs::create_directories(d + "/ws/sub");
         Link(d, "sub", "ws/in");
         Link(d, d + "/ws/sub", "ws/abs");
         WriteFile(d + "/ws/sub/old.txt", "old\n", 0444, 1600000000);
         Link(d, "sub/old.txt", "ws/oldlink");
       },
       R"([{"op":"write","path":"$WS/in/a.txt","data":"a\n","time":1700000000},
           {"op":"write","path":"$WS/abs/b.txt","data":"b\n","time":1700000000},
           {"op":"write","path":"$WS/oldlink","data":"c\n","time":1700000000,
            "digestType":"md5","digest":")" +
           Md5("old\n") + R"("}])",
       {"info: ack f ok syncTime=1700000000", "info: ack f ok syncTime=1700000000",
        "info: ack f ok syncTime=1700000000"},
       {{"ws/sub/a.txt", "a\n"}, {"ws/sub/b.txt", "b\n"}, {"ws/oldlink", "c\n"}},
       inWs},
      {"a client path reached through a link",
       [&](const std::string& d) {
         Link(d, "ws", "wslink");
         dlink(d);
       },
       R"([{"op":"write","path":"$DIR/wslink/a.txt","data":"a\n","time":1700000000},
           {"op":"write","path":"$DIR/wslink/dlink/x.txt","data":"x\n"}])",
       {"info: ack f ok syncTime=1700000000", kRefused, "info: ack f decline"},
       {{"ws/a.txt", "a\n"}, {"outside/x.txt", std::nullopt}},
       {{"Z7CLIENTPATH", "$DIR/wslink"}}},
  };
  RunCases(cases);
}

// A size hint is no content. An empty file announced with a size is installed empty (also over an
// existing file) and matches the digest of no bytes; content shorter than the hint ends where it
// ends, in every form the file is stored in (translated line ends, decompressed on the way).
TEST_F(FileServicesTest, AFileEndsWithItsContentWhateverSizeWasAnnounced) {
  const std::string empty = Md5("");
  const std::string gzipOfHello = "1f8b0800000000000203cb48cdc9c9e7020020303a3606000000";
  const std::vector<Case> cases = {
      {"an empty new file",
       nullptr,
       R"([{"op":"write","path":"$WS/e.bin","type":"1","data":"","fileSize":"100",
            "digest":")" +
           empty + R"(","time":1700000000}])",
       {"info: ack f ok syncTime=1700000000"},
       {{"ws/e.bin", ""}}},
      {"an empty file over an existing one",
       [](const std::string& d) { WriteFile(d + "/ws/f.txt", "old\n", 0444, 1600000000); },
       R"([{"op":"write","path":"$WS/f.txt","type":"1","data":"","fileSize":"100",
            "digest":")" +
           empty + R"(","time":1700000000}])",
       {"info: ack f ok syncTime=1700000000"},
       {{"ws/f.txt", "", 0, 1700000000}}},
      {"an empty file with a large hint",
       nullptr,
       R"([{"op":"write","path":"$WS/big.bin","type":"1","data":"","fileSize":"5000000",
            "digest":")" +
           empty + R"(","time":1700000000}])",
       {"info: ack f ok syncTime=1700000000"},
       {{"ws/big.bin", ""}}},
      {"content shorter than the hint",
       nullptr,
       R"([{"op":"write","path":"$WS/s.bin","type":"1","data":"abc","fileSize":"5000000",
            "digest":true,"time":1700000000}])",
       {"info: ack f ok syncTime=1700000000"},
       {{"ws/s.bin", "abc"}}},
      {"text written with CRLF line ends",
       nullptr,
       R"([{"op":"write","path":"$WS/t.txt","type":"03","data":"a\nb\n","fileSize":"100",
            "digest":true,"time":1700000000}])",
       {"info: ack f ok syncTime=1700000000"},
       {{"ws/t.txt", "a\r\nb\r\n"}}},
      {"gzip data stored plain",
       nullptr,
       R"([{"op":"write","path":"$WS/z.bin","type":"101","hex":")" + gzipOfHello +
           R"(","fileSize":"100","time":1700000000}])",
       {"info: ack f ok syncTime=1700000000"},
       {{"ws/z.bin", "hello\n"}}},
  };
  RunCases(cases);
}

// Opens a FIFO at path for reading and writing at once (which never waits), keeps it a moment and
// closes it: whoever waits at the other end goes on.
void ReleaseFifo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::close(fd);
}

// A FIFO, a socket, or a link to a FIFO where the server writes: the special file is refused with
// a clear message (a digest through the link finds no file to compare), left as it was, and the
// client never waits for a FIFO's other end. A link to a FIFO is itself replaced like any link.
// Should the client wait anyway, a watchdog releases the FIFO after a few seconds so that the run
// ends and fails instead of hanging.
TEST_F(FileServicesTest, SpecialFilesAreRefusedWithoutWaiting) {
  // Modes no write would leave: a special file that is written or made writable shows it.
  auto fifo = [](const std::string& d) {
    ASSERT_EQ(::mkfifo((d + "/ws/p").c_str(), 0400), 0);
    ASSERT_EQ(::chmod((d + "/ws/p").c_str(), 0400), 0);
  };
  auto linkToFifo = [&](const std::string& d) {
    fifo(d);
    Link(d, "p", "ws/lp");
  };
  const std::string notRegular = "error: it is neither a regular file, a link nor a directory";
  const std::vector<Case> cases = {
      {"a FIFO",
       fifo,
       R"([{"op":"write","path":"$WS/p","data":"x\n"}])",
       {notRegular, "info: ack f decline"},
       {}},
      {"a FIFO with a digest to check",
       fifo,
       R"([{"op":"write","path":"$WS/p","data":"x\n","digestType":"md5","digest":")" + Md5("") +
           R"("}])",
       {notRegular, "info: ack f decline"},
       {}},
      {"a socket",
       [](const std::string& d) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(s, 0);
         sockaddr_un addr = {};
         addr.sun_family = AF_UNIX;
         const std::string path = d + "/ws/s";
         ASSERT_LT(path.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, path.c_str(), path.size());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
         ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
       },
       R"([{"op":"write","path":"$WS/s","data":"x\n"}])",
       {notRegular, "info: ack f decline"},
       {}},
      {"a link to a FIFO with a digest to check",
       linkToFifo,
       R"([{"op":"write","path":"$WS/lp","data":"x\n","digestType":"md5","digest":")" + Md5("") +
           R"("}])",
       {"error: Can't update modified file", "info: ack f decline"},
       {{"ws/lp", std::nullopt, -1, 0, "p"}}},
      {"a link to a FIFO is replaced",
       linkToFifo,
       R"([{"op":"write","path":"$WS/lp","data":"x\n"}])",
       {"info: ack f ok syncTime=*"},
       {{"ws/lp", "x\n"}}},
  };
  RunCases(cases, [&](const Case& c, const std::function<void()>& run) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // A client that opens a FIFO waits for ever, so the bound only has to end such a wait: it is
    // far above the whole case's time on a loaded machine (starting the test server included),
    // which the case's own speed must not decide.
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(m);
      if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) return;
      lock.unlock();
      ADD_FAILURE() << c.name << ": the client waited for a FIFO";
      for (int i = 0; i < 3; ++i) ReleaseFifo(Path("ws/p"));
    });
    run();
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_one();
    watchdog.join();
    struct stat st;
    for (const char* special : {"ws/p", "ws/s"}) {
      if (::lstat(Path(special).c_str(), &st) == 0) {
        EXPECT_FALSE(S_ISREG(st.st_mode)) << special << " was replaced";
        EXPECT_EQ(st.st_mode & 07777, 0400u) << special << " was changed";
      }
    }
  });
}

// The directories below dir.
std::vector<std::string> DirectoriesBelow(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_directory()) out.push_back(entry.path().string());
  return out;
}

// An open that fails after making directories takes them away again, and only those: a path too
// long for the system fails once the directories have made it too long to go on, and a name too
// long for the system fails at the open after all its directories were made. A directory that
// was there before stays.
TEST_F(FileServicesTest, AFailedOpenRemovesTheDirectoriesItMade) {
  std::string deep = "$WS/keep";
  for (int i = 0; i < 24; ++i) deep += "/" + std::string(200, static_cast<char>('a' + i));
  struct Row {
    const char* name;
    std::string path;
    const char* error;
  } rows[] = {
      {"a path too long", deep + "/f.txt", "error: can't create directory for"},
      {"a name too long", "$WS/keep/one/two/" + std::string(300, 'n'), "error: File name too long"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(Path("ws"));
    fs::create_directories(Path("ws/keep"));
    RecordingUser user;
    Run(R"([{"op":"write","path":")" + row.path + R"(","data":"x\n"}])", &user);
    const std::vector<std::string> got = Outcome(user);
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    EXPECT_TRUE(LineMatches(got[0], row.error)) << got[0];
    EXPECT_EQ(got[1], "info: ack f decline");
    EXPECT_EQ(DirectoriesBelow(Path("ws")), std::vector<std::string>{Path("ws/keep")});
  }
}

// A write that fails names the workspace file the temporary file stood for, not only the
// temporary file; a new file written under its own name is named once. The old file stays.
TEST_F(FileServicesTest, AFailedWriteNamesTheWorkspaceFile) {
  struct Row {
    const char* name;
    const char* steps;
    std::vector<std::string> errors;  // each must be in the error line
    const char* absent;               // must not be in the error line
    const char* ack;
  } rows[] = {
      {"a replacement",
       R"([{"op":"write","path":"$WS/f.txt","data":"x","repeat":300000}])",
       {"Can't receive file $WS/f.txt", "write: $WS/t", ".tmp: File too large"},
       nullptr,
       "info: ack f decline"},
      {"a new file",
       R"([{"op":"write","path":"$WS/n.txt","data":"x","repeat":300000}])",
       {"write: $WS/n.txt: File too large"},
       "Can't receive file",
       "info: ack f decline"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(Path("ws"));
    WriteFile(Path("ws/f.txt"), "old\n", 0444, 1600000000);
    RecordingUser user;
    {
      FileSizeLimit limit(100000);
      Run(row.steps, &user);
    }
    const std::vector<std::string> got = Outcome(user);
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0].rfind("error: ", 0), 0u) << got[0];
    for (const std::string& want : row.errors)
      EXPECT_NE(got[0].find(Expand(want)), std::string::npos) << got[0] << " lacks " << want;
    if (row.absent) {
      EXPECT_EQ(got[0].find(row.absent), std::string::npos) << got[0];
    }
    EXPECT_EQ(got[1], row.ack);
    CheckDisk({{"ws/f.txt", "old\n", 0, 1600000000}, {"ws/n.txt", std::nullopt}});
  }
}

}  // namespace
