// Tests of "client-SendFile" against the scripted test server's "transfer" scenario: the server
// reassembles what the client sent and checks it against the file's bytes with hashlib (and, for
// chunked sends, against its own chunker), then reports one line per send.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/transfer_fixture.h"
#include "files/digest.h"
#include "platform/testing/scoped_env.h"
#include "support/testing/scoped_tunable.h"

namespace {

namespace fs = std::filesystem;
using client::testing::Md5;
using client::testing::RandomBytes;
using client::testing::ReadFile;
using client::testing::RecordingUser;
using client::testing::TransferTest;
using client::testing::WriteFile;

std::string Sha256Hex(const std::string& data) {
  SHA256 sha;
  sha.Update(StrPtr(data.data(), static_cast<uint32_t>(data.size())));
  SHA256Digest d{};
  sha.Final(&d);
  StrBuf hex;
  SHA256::ToHex(d, &hex);
  return hex.ToString();
}

struct SendCase {
  const char* name;
  std::string content;  // written to ws/f.bin (mode 0644, time 1600000000) unless "-"
  std::string step;     // one step object; $MD5 and $SHA become the content's digests
  std::string line;     // the server's report
  std::vector<std::string> serverArgs = {};
  std::vector<std::pair<const char*, int>> tunables = {};
};

std::string Replace(std::string s, const std::string& key, const std::string& value) {
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
    s.replace(at, key.size(), value);
  return s;
}

TEST_F(TransferTest, SendingFilesTable) {
  const std::string big = RandomBytes(200000, 1);
  const std::string kShow = R"("show":["status","digest","fileSize","time","chunking"])";
  const std::vector<SendCase> cases = {
      {"several blocks", big, R"({"path":"$WS/f.bin","vars":[["type","1"]],)" + kShow + "}",
       "info: OpenFile WriteFile*4 SubmitFile | bytes=ok md5=ok data=no | status=- digest=$MD5 "
       "fileSize=200000 time=1600000000 chunking=-"},
      {"exactly one block", big.substr(0, 65536),
       R"({"path":"$WS/f.bin","vars":[["type","1"]],)" + kShow + "}",
       "info: OpenFile WriteFile SubmitFile | bytes=ok md5=ok data=no | status=- digest=$MD5 "
       "fileSize=65536 time=1600000000 chunking=-"},
      {"exactly two blocks", big.substr(0, 131072),
       R"({"path":"$WS/f.bin","vars":[["type","1"]],)" + kShow + "}",
       "info: OpenFile WriteFile*2 SubmitFile | bytes=ok md5=ok data=no | status=- digest=$MD5 "
       "fileSize=131072 time=1600000000 chunking=-"},
      {"changed against serverDigest: read for the digest, then sent", big,
       R"({"path":"$WS/f.bin","vars":[["type","1"],["serverDigest","00"]],)" + kShow + "}",
       "info: OpenFile WriteFile*4 SubmitFile | bytes=ok md5=ok data=no | status=- digest=$MD5 "
       "fileSize=200000 time=1600000000 chunking=-"},
      {"unchanged by serverDigest", big,
       R"({"path":"$WS/f.bin","vars":[["type","1"],["serverDigest","$MD5"]],)" + kShow + "}",
       "info: SubmitFile | status=same digest=$MD5 fileSize=- time=- chunking=-"},
      {"unchanged by pendingDigest only", big,
       R"({"path":"$WS/f.bin","vars":[["type","1"],["serverDigest","00"],["pendingDigest","$MD5"]],)" +
           kShow + "}",
       "info: SubmitFile | status=same digest=$MD5 fileSize=- time=- chunking=-"},
      {"skipDigestCheck does not read the file", "-",
       R"({"path":"$WS/f.bin","vars":[["skipDigestCheck","ABC"]],)" + kShow + "}",
       "info: SubmitFile | status=same digest=ABC fileSize=- time=- chunking=-"},
      {"sha256 digest type answers sha", big,
       R"({"path":"$WS/f.bin","vars":[["type","1"],["digestType","sha256"],["serverDigest","$SHA"]],"show":["status","sha","digest"]})",
       "info: SubmitFile | status=same sha=$SHA digest=-"},
      {"zero length", "", R"({"path":"$WS/f.bin","vars":[["type","1"]],)" + kShow + "}",
       "info: OpenFile SubmitFile | bytes=ok md5=ok data=no | status=- digest=$MD5 fileSize=0 "
       "time=1600000000 chunking=-"},
      {"level 16: time before open, nothing at the end",
       "abc",
       R"({"path":"$WS/f.bin","vars":[["type","1"]],"show":["open.time","open.fileSize","digest","fileSize","time"]})",
       "info: OpenFile WriteFile SubmitFile | bytes=ok data=no | open.time=1600000000 "
       "open.fileSize=3 digest=- fileSize=- time=-",
       {"--server-var", "server2=16"}},
      {"level 17: digest and time, no size",
       "abc",
       R"({"path":"$WS/f.bin","vars":[["type","1"]],"show":["open.time","digest","fileSize","time"]})",
       "info: OpenFile WriteFile SubmitFile | bytes=ok md5=ok data=no | open.time=- digest=$MD5 "
       "fileSize=- time=1600000000",
       {"--server-var", "server2=17"}},
      {"level 19: size sent",
       "abc",
       R"({"path":"$WS/f.bin","vars":[["type","1"]],"show":["fileSize"]})",
       "info: OpenFile WriteFile SubmitFile | bytes=ok md5=ok data=no | fileSize=3",
       {"--server-var", "server2=19"}},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("ws"));
    fs::create_directories(Path("ws"));
    if (c.content != "-") WriteFile(Path("ws/f.bin"), c.content, 0644, 1600000000);
    std::vector<std::unique_ptr<support::testing::ScopedTunable>> tunables;
    for (const auto& [name, value] : c.tunables)
      tunables.push_back(std::make_unique<support::testing::ScopedTunable>(name, value));
    std::string step = Replace(c.step, "$MD5", Md5(c.content));
    step = Replace(step, "$SHA", Sha256Hex(c.content));
    RecordingUser user;
    const auto lines = RunTransfer("send", "[" + step + "]", &user, {c.serverArgs, nullptr});
    std::string want = Replace(c.line, "$MD5", Md5(c.content));
    want = Replace(want, "$SHA", Sha256Hex(c.content));
    EXPECT_EQ(lines, std::vector<std::string>{want}) << Dump(80);
  }
}

TEST_F(TransferTest, PermissionsAfterSending) {
  struct Row {
    const char* name;
    const char* vars;
    const char* level;
    bool writable;
    int64_t mtime;
  };
  const std::string md5 = Md5("abc");
  const Row rows[] = {
      {"perms rw leaves it writable", R"([["perms","rw"]])", "60", true, 1600000000},
      {"other perms make it read-only", R"([["perms","ro"]])", "60", false, 1600000000},
      {"reopen at 42 makes it writable", R"([["reopen",""]])", "42", true, 1600000000},
      {"unchanged with revertUnchanged gets the depot time", nullptr, "60", false, 1500000000},
  };
  // Alone, and behind another send, so a worker reads it ahead where it may.
  for (const bool second : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (second ? ", second send" : ""));
      WriteFile(Path("ws/f.bin"), "abc", r.mtime == 1500000000 ? 0644 : 0444, 1600000000);
      WriteFile(Path("ws/first.bin"), "first", 0644, 1600000000);
      const std::string vars =
          r.vars
              ? std::string(r.vars)
              : R"([["perms","ro"],["revertUnchanged",""],["depotTime","1500000000"],["serverDigest",")" +
                    md5 + "\"]]";
      const std::string first = second ? R"({"path":"$WS/first.bin","vars":[["type","1"]]},)" : "";
      RecordingUser user;
      RunTransfer("send", "[" + first + R"({"path":"$WS/f.bin","vars":)" + vars + "}]", &user,
                  {{"--server-var", std::string("server2=") + r.level}, nullptr});
      struct stat st;
      ASSERT_EQ(::stat(Path("ws/f.bin").c_str(), &st), 0);
      EXPECT_EQ((st.st_mode & 0200) != 0, r.writable) << std::oct << st.st_mode;
      EXPECT_EQ(static_cast<int64_t>(st.st_mtime), r.mtime);
    }
  }
}

TEST_F(TransferTest, TextIsSentInUtf8WithTheDigestOfWhatWasSent) {
  WriteFile(Path("ws/t.txt"), "caf\xe9\n", 0644, 1600000000);
  RecordingUser user;
  const auto lines = RunTransfer(
      "send",
      R"([{"path":"$WS/t.txt","content":"caf\u00e9\n","vars":[["type","8"]],"show":["digest"]}])",
      &user, {{"--unicode"}, [](ClientApi* api) { api->SetCharset("iso8859-1"); }});
  EXPECT_EQ(lines, std::vector<std::string>{"info: OpenFile WriteFile SubmitFile | bytes=ok md5=ok "
                                            "data=no | digest=" +
                                            Md5("caf\xc3\xa9\n")})
      << Dump(80);
}

// The second and later plain sends of a command are read ahead and hashed by the file workers;
// what the server gets must be exactly what a send done from start to end on the dispatching thread
// gives, which the first send of a command still is. Each file goes twice in one command, then all
// of them together, at the server levels that change the replies; one file is larger than what a
// worker reads ahead, so its rest is read when its replies go out.
TEST_F(TransferTest, SendsReadAheadByWorkersAnswerAsTheFirstSend) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""},
      {"small", "abc"},
      {"one block", RandomBytes(65536, 2)},
      {"several blocks", RandomBytes(200000, 3)},
      {"beyond the read-ahead", RandomBytes(1500000, 4)},
  };
  auto step = [](const std::string& name) {
    return R"({"path":"$WS/)" + name +
           R"(","vars":[["type","1"]],"show":["open.fileSize","open.time","digest","fileSize","time"]})";
  };
  for (const char* level : {"16", "17", "19", "60"}) {
    SCOPED_TRACE(std::string("level ") + level);
    fs::remove_all(Path("ws"));
    fs::create_directories(Path("ws"));
    std::string all;
    std::vector<std::string> expected;
    for (const auto& [name, content] : files) {
      SCOPED_TRACE(name);
      WriteFile(Path("ws/" + name), content, 0644, 1600000000);
      RecordingUser user;
      const auto lines = RunTransfer("send", "[" + step(name) + "," + step(name) + "]", &user,
                                     {{"--server-var", std::string("server2=") + level}, nullptr});
      ASSERT_EQ(lines.size(), 2u) << Dump(80);
      EXPECT_NE(lines[0].find(" SubmitFile | bytes=ok"), std::string::npos) << lines[0];
      EXPECT_EQ(lines[1], lines[0]);
      expected.push_back(lines[0]);
      all += (all.empty() ? "" : ",") + step(name);
    }
    RecordingUser user;
    const auto lines = RunTransfer("send", "[" + all + "]", &user,
                                   {{"--server-var", std::string("server2=") + level}, nullptr});
    EXPECT_EQ(lines, expected) << Dump(80);
  }
}

// A file whose reads come back short before its end (here a pipe, whose size is 0 when opened) is
// read on to its real end: only a short read that reaches the size the file had when opened ends
// the send early.
TEST_F(TransferTest, ShortReadsBeforeTheOpenedSizeReadOn) {
  fs::remove_all(Path("ws"));
  fs::create_directories(Path("ws"));
  const std::string fifo = Path("ws/f.bin");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::thread writer([&] {
    // Non-blocking until the client has opened its end, so a client that never opens it cannot
    // hang the test. The count starts before the test server does, which a busy machine may take
    // seconds to start: a minute at least.
    int fd = -1;
    for (int i = 0; i < 6000 && fd < 0; ++i) {
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return;
    // A reader that stopped early makes a write fail (EPIPE) instead of ending the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (const char* piece : {"abc", "def", "ghi"}) {
      EXPECT_EQ(write(fd, piece, 3), 3) << "the client stopped reading after a short read";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(fd);
  });
  RecordingUser user;
  const auto lines = RunTransfer(
      "send",
      R"([{"path":"$WS/f.bin","vars":[["type","1"]],"content":"abcdefghi","show":["fileSize"]}])",
      &user);
  writer.join();
  ASSERT_EQ(lines.size(), 1u) << Dump(80);
  // How many pieces the reads found depends on timing; what arrived must be all of it.
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(info: OpenFile (WriteFile(\*[23])? )+SubmitFile )"
                                            R"(\| bytes=ok md5=ok data=no \| fileSize=9)")))
      << lines[0];
}

// A file of about ten chunks, and the server's revision of it with one chunk's bytes changed.
class ChunkedSendTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    content_ = RandomBytes(2500000, 7);
    server_ = content_;
    for (size_t i = 1200000; i < 1200010; ++i) server_[i] = static_cast<char>(server_[i] ^ 0x5A);
    WriteFile(Path("ws/f.bin"), content_, 0644, 1600000000);
    WriteFile(Path("server.bin"), server_, 0644, 1600000000);
  }
  std::vector<std::string> Send(const std::string& extra = "") {
    RecordingUser user;
    return RunTransfer("send",
                       R"([{"path":"$WS/f.bin","chunked":true,"server":{"file":"$DIR/server.bin"},)"
                       R"("vars":[["type","1"]],"show":["chunking","index","fileSize"])" +
                           extra + "}]",
                       &user);
  }
  std::string content_, server_;
};

TEST_F(ChunkedSendTest, SendsTheMapThenOnlyTheChunksTheServerLacks) {
  const auto lines = Send();
  ASSERT_EQ(lines.size(), 1u) << Dump(80);
  // The map equals the server's own chunker's, with its MD5 on the last block; only the changed
  // chunk crosses, at its offset and size; "fileSize" and "digest" are of the whole file.
  EXPECT_TRUE(lines[0].rfind("info: OpenFile ChunkMapWrite WriteChunk SubmitFile | map=ok "
                             "mapdigest=ok mapsize=2500000 chunks=ok/",
                             0) == 0)
      << lines[0];
  EXPECT_NE(lines[0].find(" md5=ok data=no | chunking= index=7 fileSize=2500000"),
            std::string::npos)
      << lines[0];
}

TEST_F(ChunkedSendTest, GoesPlainlyWhenDeltaIsOffOrNotWorthIt) {
  struct Row {
    const char* name;
    const char* tunable;
    int value;
    const char* start;  // the beginning of the report
  };
  const Row rows[] = {
      {"below the minimum size: no map", "net.delta.transfer.minsize", 3000000,
       "info: OpenFile WriteFile*39 SubmitFile | bytes=ok md5=ok data=no | chunking=- index=7"},
      {"threshold 0: no map", "net.delta.transfer.threshold", 0,
       "info: OpenFile WriteFile*39 SubmitFile | bytes=ok md5=ok data=no | chunking=- index=7"},
      {"too many chunks missing: the map, then the whole file", "net.delta.transfer.threshold", 5,
       "info: OpenFile ChunkMapWrite WriteFile*39 SubmitFile | map=ok mapdigest=ok "
       "mapsize=2500000 bytes=ok md5=ok data=no | chunking=- index=7"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    support::testing::ScopedTunable tunable(r.tunable, r.value);
    const auto lines = Send();
    ASSERT_EQ(lines.size(), 1u) << Dump(80);
    EXPECT_EQ(lines[0].rfind(r.start, 0), 0u) << lines[0];
  }
}

TEST_F(ChunkedSendTest, ServerMapInPiecesIsUsedOnlyWhenComplete) {
  auto lines = Send(R"(,"partial":true)");
  ASSERT_EQ(lines.size(), 1u) << Dump(80);
  EXPECT_NE(lines[0].find("WriteChunk SubmitFile"), std::string::npos) << lines[0];

  // Declared in four pieces, sent in three: the missing piece would read as zeros.
  RecordingUser user;
  lines = RunTransfer(
      "send",
      R"([{"path":"$WS/f.bin","chunked":true,"server":{"file":"$DIR/server.bin"},"partial":true,)"
      R"("declared_pieces":4,"vars":[["type","1"]]}])",
      &user);
  ASSERT_EQ(lines.size(), 2u) << Dump(80);
  EXPECT_NE(lines[0].find("arrived incomplete: 3 of 4 pieces"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("info: OpenFile ChunkMapWrite DeclineFile", 0), 0u) << lines[1];
}

TEST_F(TransferTest, SendRefusesPathsOutsideTheClientPath) {
  fs::create_directories(Path("outside"));
  WriteFile(Path("outside/secret"), "secret", 0644, 1600000000);
  fs::create_symlink(Path("outside/secret"), Path("ws/link"));
  platform::testing::ScopedEnv clientPath("Z7CLIENTPATH", Path("ws").c_str());
  for (const char* path : {"$WS/../outside/secret", "$DIR/outside/secret", "$WS/link"}) {
    SCOPED_TRACE(path);
    RecordingUser user;
    const auto lines = RunTransfer(
        "send", std::string(R"([{"path":")") + path + R"(","vars":[["type","1"]]}])", &user);
    ASSERT_EQ(lines.size(), 2u) << Dump(80);
    EXPECT_NE(lines[0].find("is not inside permitted filesystem path"), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "info: OpenFile DeclineFile");
  }
}

}  // namespace
