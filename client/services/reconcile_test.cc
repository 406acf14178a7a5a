// Tests of the reconcile services against the test server's "inspect" scenario: file statuses,
// the files found in a tree (checked against a walk of the tree with its own digests), batching,
// map lines, ignore rules, the summary scan, and the case mode other threads see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/inspect_fixture.h"
#include "files/digest.h"
#include "files/fileiobinary.h"
#include "files/filesys.h"
#include "files/map/mappattern.h"
#include "platform/testing/faultinject.h"
#include "platform/testing/scoped_env.h"
#include "support/strbuf.h"

namespace {

namespace fs = std::filesystem;
using client::testing::Call;
using client::testing::InspectTest;
using client::testing::Md5;
using client::testing::ReadTranscript;
using client::testing::Record;
using client::testing::Row;
using client::testing::Steps;
using client::testing::WriteFile;

// The "time" shown is the first in the reply: the handler's own when it sets one, else the echo of
// the request's.
std::string Edit(const std::string& vars) {
  return Call("client-ReconcileEdit", R"({"confirm":"dm-Edit")" + vars + "}",
              R"(["status","time"])");
}

TEST_F(InspectTest, ReconcileEditStatuses) {
  const auto file = [](const char* data, int64_t mtime) {
    return [=](const std::string& d) { WriteFile(d + "/ws/f", data, 0644, mtime); };
  };
  const std::string right = Md5("x\n"), wrong = Md5("other\n");
  std::vector<Row> rows = {
      {"missing",
       nullptr,
       Steps({Edit(R"(,"path":"$WS/f","digest":")" + right + "\"")}),
       {"info: reply dm-Edit status=missing time=<absent>"},
       nullptr},
      {"present without a digest",
       file("x\n", 1600000000),
       Steps({Edit(R"(,"path":"$WS/f")")}),
       {"info: reply dm-Edit status=exists time=<absent>"},
       nullptr},
      {"the same time says same without reading the content",
       file("x\n", 1600000000),
       Steps({Edit(R"(,"path":"$WS/f","time":"1600000000","digest":")" + wrong + "\"")}),
       {"info: reply dm-Edit status=same time=1600000000"},
       nullptr},
      {"a time after 2038 compares in 64 bits",
       file("x\n", 4102444800),
       Steps({Edit(R"(,"path":"$WS/f","time":"4102444800","digest":")" + wrong + "\"")}),
       {"info: reply dm-Edit status=same time=4102444800"},
       nullptr},
      {"another time reads the content and sends the file's time",
       file("x\n", 1600000000),
       Steps({Edit(R"(,"path":"$WS/f","time":"1","digest":")" + right + "\"")}),
       {"info: reply dm-Edit status=same time=1600000000"},
       nullptr},
      {"changed content",
       file("y\n", 1600000000),
       Steps({Edit(R"(,"path":"$WS/f","digest":")" + right + "\"")}),
       {"info: reply dm-Edit status=exists time=<absent>"},
       nullptr},
      {"a wrong fileSize says exists without reading",
       file("x\n", 1600000000),
       Steps({Edit(R"(,"path":"$WS/f","fileSize":"3","digest":")" + right + "\"")}),
       {"info: reply dm-Edit status=exists time=<absent>"},
       nullptr},
      {"digestType",
       file("x\n", 1600000000),
       Steps({Edit(R"(,"path":"$WS/f","digestType":"md5","digest":")" + right + "\"")}),
       {"info: reply dm-Edit status=same time=<absent>"},
       nullptr},
      {"a link against a text type exists",
       [](const std::string& d) {
         WriteFile(d + "/ws/t", "x\n", 0644, 1);
         fs::create_symlink("t", d + "/ws/f");
       },
       Steps({Edit(R"(,"path":"$WS/f","digest":")" + right + "\"")}),
       {"info: reply dm-Edit status=exists time=<absent>"},
       nullptr},
      {"a link against a link type compares its target",
       [](const std::string& d) { fs::create_symlink("t", d + "/ws/f"); },
       Steps({Edit(R"(,"path":"$WS/f","type":"4","digestType":"md5","digest":")" + Md5("t\n") +
                   "\"")}),
       {"info: reply dm-Edit status=same time=<absent>"},
       nullptr},
  };
  RunRows(rows);
}

std::string Add(const std::string& vars, int replies) {
  return Call("client-ReconcileAdd", R"({"confirm":"dm-Add","dir":"$WS")" + vars + "}",
              R"(["file#"])", replies);
}

// The files of every "dm-Add" batch of the last run, in order.
std::vector<std::string> FoundFiles(const std::string& transcript, const std::string& ws) {
  std::vector<std::string> out;
  for (const Record& r : ReadTranscript(transcript)) {
    if (r.dir != "C" || r.func != "dm-Add") continue;
    for (int j = 0;; ++j) {
      const std::string v = r.Get("file" + std::to_string(j));
      if (v == "<absent>") break;
      out.push_back(v.rfind(ws, 0) == 0 ? v.substr(ws.size() + 1) : v);
    }
  }
  return out;
}

TEST_F(InspectTest, ReconcileAddBatchesOfAThousand) {
  struct Case {
    int files;
    std::vector<std::string> lines;
  } cases[] = {
      {2500,
       {"info: reply dm-Add file#=1000", "info: reply dm-Add file#=1000",
        "info: reply dm-Add file#=500"}},
      {2000,
       {"info: reply dm-Add file#=1000", "info: reply dm-Add file#=1000",
        "info: reply dm-Add file#=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    Row row{"batches",
            [&](const std::string& d) {
              for (int i = 0; i < c.files; ++i)
                WriteFile(d + "/ws/f" + std::to_string(i), "x", 0644, 1);
            },
            Steps({Add(R"(,"mapTable0":"$WS/...")", 3)}), c.lines, nullptr};
    RunRows({row});
  }
}

// The tree's files as the client must report them, found by a walk of our own: path, size, MD5 of
// the content, type name and time.
struct Found {
  std::string size, digest, type, time;
  bool operator==(const Found&) const = default;
};

void PrintTo(const Found& f, std::ostream* os) {
  *os << f.type << " " << f.size << " " << f.digest << " " << f.time;
}

// Every file the client reported in its "dm-Add" replies, by path.
std::map<std::string, Found> FoundFiles(const std::string& transcript) {
  std::map<std::string, Found> got;
  for (const Record& r : ReadTranscript(transcript)) {
    if (r.dir != "C" || r.func != "dm-Add") continue;
    for (int j = 0;; ++j) {
      const std::string n = std::to_string(j);
      const std::string file = r.Get("file" + n);
      if (file == "<absent>") break;
      got[file] = {r.Get("fileSize" + n), r.Get("digest" + n), r.Get("type" + n),
                   r.Get("time" + n)};
    }
  }
  return got;
}

TEST_F(InspectTest, ReconcileAddReportsWhatAWalkOfTheTreeFinds) {
  const auto tree = [](const std::string& d) {
    WriteFile(d + "/ws/a.txt", "alpha\nbeta\n", 0644, 1600000000);
    WriteFile(d + "/ws/b.bin", std::string("\0\1\2\3binary", 10), 0644, 1600000100);
    WriteFile(d + "/ws/sub/c.txt", "gamma\n", 0444, 1600000200);
    WriteFile(d + "/ws/sub/deeper/d.txt", "delta\n", 0644, 1600000300);
    WriteFile(d + "/elsewhere/e.txt", "e\n", 0644, 1);
    fs::create_directory_symlink(d + "/elsewhere", d + "/ws/linked");
  };
  std::vector<Row> rows = {{"traverse",
                            tree,
                            Steps({Add(R"(,"mapTable0":"$WS/...","traverse":"","sendDigest":"",
                                        "sendType":"","sendFileSize":"","sendTime":"")",
                                       1)}),
                            {"info: reply dm-Add file#=5"},
                            nullptr}};
  RunRows(rows);

  // The oracle: every regular file below ws, not entering the linked directory, which is itself
  // reported as a file.
  std::map<std::string, Found> expected;
  const std::string ws = Path("ws");
  for (auto it = fs::recursive_directory_iterator(ws); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string p = it->path().string();
    const std::string rel = p.substr(ws.size() + 1);
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    if (it->is_symlink()) {
      const std::string target = fs::read_symlink(p).string() + "\n";
      expected[rel] = {std::to_string(target.size()), Md5(target), "symlink",
                       std::to_string(st.st_mtime)};
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string data = client::testing::ReadFile(p);
    const bool binary = data.find('\0') != std::string::npos;
    expected[rel] = {std::to_string(data.size()), Md5(data), binary ? "binary" : "text",
                     std::to_string(st.st_mtime)};
  }
  std::map<std::string, Found> got;
  for (const auto& [file, found] : FoundFiles(transcript_)) {
    ASSERT_EQ(file.rfind(ws + "/", 0), 0u) << file;
    got[file.substr(ws.size() + 1)] = found;
  }
  ASSERT_EQ(got.size(), expected.size());
  for (auto& [path, want] : expected) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(got.count(path));
    EXPECT_EQ(got[path], want) << got[path].size << " " << got[path].digest << " " << got[path].type
                               << " " << got[path].time;
  }
}

TEST_F(InspectTest, ReconcileAddSelects) {
  const auto tree = [](const std::string& d) {
    WriteFile(d + "/ws/keep.c", "k", 0644, 1);
    WriteFile(d + "/ws/skip.o", "s", 0644, 1);
    WriteFile(d + "/ws/sub/in.c", "i", 0644, 1);
    WriteFile(d + "/ws/gen/out.c", "o", 0644, 1);
    WriteFile(d + "/ws/gen/keep/back.c", "b", 0644, 1);
    WriteFile(d + "/ws/.z7ignore", "*.o\n", 0644, 1);
    WriteFile(d + "/ws/known.c", "n", 0644, 1);
  };
  struct Case {
    const char* name;
    std::string vars;
    std::vector<std::string> files;
    const char* scenario;
    std::string before;
  } cases[] = {
      {"without traverse, no subdirectories",
       R"(,"mapTable0":"$WS/...")",
       {".z7ignore", "keep.c", "known.c"},
       nullptr,
       ""},
      {"traverse with an exclusion line",
       R"(,"mapTable0":"$WS/...","mapTable1":"-$WS/gen/...","traverse":"")",
       {".z7ignore", "keep.c", "known.c", "sub/in.c"},
       nullptr,
       ""},
      {"an & line is an inclusion",
       R"(,"mapTable0":"&$WS/sub/...","traverse":"")",
       {"sub/in.c"},
       nullptr,
       ""},
      {"a + line is an overlay",
       R"(,"mapTable0":"$WS/sub/...","mapTable1":"+$WS/gen/...","traverse":"")",
       {"gen/keep/back.c", "gen/out.c", "sub/in.c"},
       nullptr,
       ""},
      // A directory the map leaves out whole is not read; one a later line reaches into is.
      {"a later line maps names below an excluded directory again",
       R"(,"mapTable0":"$WS/...","mapTable1":"-$WS/gen/...","mapTable2":"$WS/gen/keep/...",)"
       R"("traverse":"")",
       {".z7ignore", "gen/keep/back.c", "keep.c", "known.c", "sub/in.c"},
       nullptr,
       ""},
      {"an exclusion with a wildcard leaves the rest of the directory",
       R"(,"mapTable0":"$WS/...","mapTable1":"-$WS/gen/*.c","traverse":"")",
       {".z7ignore", "gen/keep/back.c", "keep.c", "known.c", "sub/in.c"},
       nullptr,
       ""},
      {"an exclusion of a name's start covers the directories it begins",
       R"(,"mapTable0":"$WS/...","mapTable1":"-$WS/ge...","traverse":"")",
       {".z7ignore", "keep.c", "known.c", "sub/in.c"},
       nullptr,
       ""},
      {"a case-insensitive server reaches into an excluded directory in another case",
       R"(,"mapTable0":"$WS/...","mapTable1":"-$WS/GEN/...","mapTable2":"$WS/Gen/KEEP/...",)"
       R"("traverse":"")",
       {".z7ignore", "gen/keep/back.c", "keep.c", "known.c", "sub/in.c"},
       "inspect-nocase",
       ""},
      {"a case-insensitive server excludes a directory named in another case",
       R"(,"mapTable0":"$WS/...","mapTable1":"-$WS/GEN/...","traverse":"")",
       {".z7ignore", "keep.c", "known.c", "sub/in.c"},
       "inspect-nocase",
       ""},
      {"no map line maps nothing", R"(,"traverse":"")", {}, nullptr, ""},
      {"skipIgnore reports ignored files",
       R"(,"mapTable0":"$WS/...","skipIgnore":"")",
       {".z7ignore", "keep.c", "known.c", "skip.o"},
       nullptr,
       ""},
      {"a known file is left out",
       R"(,"mapTable0":"$WS/...")",
       {".z7ignore", "keep.c"},
       nullptr,
       Edit(R"(,"path":"$WS/known.c","digest":"00")") + ","},
      {"a case-insensitive server maps names of another case",
       R"(,"mapTable0":"$WS/SUB/...","traverse":"")",
       {"sub/in.c"},
       "inspect-nocase",
       ""},
      {"a case-sensitive server does not",
       R"(,"mapTable0":"$WS/SUB/...","traverse":"")",
       {},
       nullptr,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row row{c.name, tree,    "[" + c.before + Add(c.vars, 1) + "]",
            {},     nullptr, {{"Z7IGNORE", ".z7ignore"}}};
    row.scenario = c.scenario;
    std::vector<std::string> got = RunRow(row);
    EXPECT_EQ(FoundFiles(transcript_, Path("ws")), c.files) << ::testing::PrintToString(got);
  }
}

TEST_F(InspectTest, ReconcileAddSummary) {
  const auto tree = [](const std::string& d) {
    WriteFile(d + "/ws/top.c", "t", 0644, 1);
    WriteFile(d + "/ws/old/known.c", "k", 0644, 1);
    WriteFile(d + "/ws/old/new.c", "n", 0644, 1);
    WriteFile(d + "/ws/fresh/a/x.c", "x", 0644, 1);
    WriteFile(d + "/ws/fresh/b.c", "b", 0644, 1);
    WriteFile(d + "/ws/done/known2.c", "k", 0644, 1);
  };
  struct Case {
    const char* name;
    std::string vars;
    std::vector<std::string> files;
  } cases[] = {
      {"new content collapses to its top-level directory, known files stay out",
       R"(,"summary":"","traverse":"","mapTable0":"$WS/...","depotFiles0":"$WS/old/known.c",
          "depotFiles1":"$WS/done/known2.c","depotDirs0":"old","depotDirs1":"done")",
       {"fresh/...", "old/...", "top.c"}},
      {"skipCurrent reports the top directory once",
       R"(,"summary":"","traverse":"","skipCurrent":"","mapTable0":"$WS/...",
          "depotFiles0":"$WS/old/known.c","depotFiles1":"$WS/done/known2.c","depotDirs0":"old",
          "depotDirs1":"done")",
       {"..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row row{c.name, tree, "[" + Add(c.vars, 1) + "]", {}, nullptr};
    RunRow(row);
    EXPECT_EQ(FoundFiles(transcript_, Path("ws")), c.files);
  }
}

// The map test compares under the server's case handling on the scanning thread only: another
// thread keeps seeing the process-wide mode, which is the same afterwards.
TEST_F(InspectTest, ReconcileAddLeavesTheCaseModeOfOtherThreads) {
  ScopedCaseMode mode(2);
  std::atomic<bool> stop{false};
  std::atomic<int> seenOther{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      if (GetCaseMode() != 2 || MapCaseMode() != 2) seenOther.fetch_add(1);
    }
  });
  Row row{"nocase scan",
          [](const std::string& d) {
            for (int i = 0; i < 300; ++i) WriteFile(d + "/ws/f" + std::to_string(i), "x", 0644, 1);
          },
          "[" + Add(R"(,"mapTable0":"$WS/...")", 1) + "]",
          {"info: reply dm-Add file#=300"},
          nullptr};
  row.scenario = "inspect-nocase";
  RunRows({row});
  stop = true;
  watcher.join();
  EXPECT_EQ(seenOther.load(), 0);
  EXPECT_EQ(GetCaseMode(), 2);
  EXPECT_EQ(MapCaseMode(), 2);
}

TEST_F(InspectTest, ReconcileFlushWithoutAReconcileDoesNothing) {
  Row row{"flush",
          nullptr,
          Steps({R"({"op":"send","func":"client-ReconcileFlush","vars":[]})",
                 Edit(R"(,"path":"$WS/none")")}),
          {"info: reply dm-Edit status=missing time=<absent>"},
          nullptr};
  RunRows({row});
}

// A user whose files carry a digest fed by every read: no typed object then reads the stored bytes
// alone, so every file takes the separate stat, sample and digest passes.
class SeparatePassUser : public client::testing::RecordingUser {
 public:
  FileSys* File(uint32_t type) override {
    FileSys* f = FileSys::MakeForType(type);
    if (f) f->AttachDigest(&sink_);
    return f;
  }

 private:
  MD5 sink_;
};

// Every kind of new file, under several content charsets: what the one read reports (time, type
// name, size, digest) is what the separate passes report.
TEST_F(InspectTest, ReconcileAddReadingOnceAnswersAsSeparatePasses) {
  std::string big;
  while (big.size() < 3 * 1024 * 1024) big += "a line of text\n";
  const auto tree = [&](const std::string& d) {
    const std::string ws = d + "/ws/";
    WriteFile(ws + "binary", std::string("\0\1\2\3binary", 10), 0644, 1600000000);
    WriteFile(ws + "lf.txt", "alpha\nbeta\n", 0644, 1600000001);
    WriteFile(ws + "crlf.txt", "alpha\r\nbeta\r\n", 0644, 1600000002);
    WriteFile(ws + "utf8bom.txt",
              "\xEF\xBB\xBF"
              "caf\xC3\xA9\n",
              0644, 1600000003);
    WriteFile(ws + "utf8.txt", "caf\xC3\xA9 cr\xC3\xA8me\n", 0644, 1600000004);
    WriteFile(ws + "latin1.txt", "caf\xE9 cr\xE8me\n", 0644, 1600000005);
    WriteFile(ws + "utf16.txt", std::string("\xFF\xFEh\0i\0 \0t\0h\0e\0r\0e\0\n\0", 20), 0644,
              1600000006);
    WriteFile(ws + "empty", "", 0644, 1600000007);
    WriteFile(ws + "run.sh", "#!/bin/sh\necho hi\n", 0755, 1600000008);
    WriteFile(ws + "run.bin",
              std::string("\x7F"
                          "ELF\x02\0\0",
                          8),
              0755, 1600000009);
    WriteFile(ws + "a.gz", std::string("\x1F\x8B\x08\0\0\0\0\0", 8), 0644, 1600000010);
    WriteFile(ws + "big.txt", big, 0644, 1600000011);
    fs::create_symlink("lf.txt", ws + "link");
  };
  const std::string steps = Steps({Add(
      R"(,"mapTable0":"$WS/...","traverse":"","sendDigest":"","sendType":"","sendFileSize":"",
         "sendTime":"")",
      1)});
  const auto run = [&](client::testing::RecordingUser* user) {
    fs::remove_all(Path("ws"));
    fs::create_directories(Path("ws"));
    tree(dir_.path());
    Run(steps, user);
    return FoundFiles(transcript_);
  };
  for (const char* charset : {"none", "utf8", "iso8859-1"}) {
    SCOPED_TRACE(charset);
    platform::testing::ScopedEnv env("Z7CHARSET", charset);
    client::testing::RecordingUser once;
    const std::map<std::string, Found> fast = run(&once);
    SeparatePassUser separate;
    const std::map<std::string, Found> slow = run(&separate);
    EXPECT_EQ(once.lines, separate.lines);
    ASSERT_EQ(fast.size(), 13u);
    ASSERT_EQ(slow.size(), fast.size());
    for (const auto& [path, want] : slow) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(fast.count(path));
      const Found& have = fast.at(path);
      EXPECT_EQ(have, want) << have.size << " " << have.digest << " " << have.type << " "
                            << have.time << " against " << want.size << " " << want.digest << " "
                            << want.type << " " << want.time;
    }
  }
}

// A file's type and digest are its own: scanning a UTF-16 file with a byte-order mark first, in the
// same directory, changes nothing of the files after it.
TEST_F(InspectTest, ReconcileAddTypesEachFileAsIfItWereAlone) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"latin1.txt", "caf\xE9 cr\xE8me\n"},
      {"utf8.txt", "caf\xC3\xA9 cr\xC3\xA8me\n"},
      {"ascii.txt", "plain words\n"},
      {"binary", std::string("\0\1\2\3binary", 10)},
  };
  const std::string steps = Steps({Add(
      R"(,"mapTable0":"$WS/...","traverse":"","sendDigest":"","sendType":"","sendFileSize":"",
         "sendTime":"")",
      1)});
  for (const char* charset : {"none", "utf8", "iso8859-1"}) {
    SCOPED_TRACE(charset);
    platform::testing::ScopedEnv env("Z7CHARSET", charset);
    fs::remove_all(Path("ws"));
    const std::string ws = Path("ws") + "/";
    for (const auto& [name, data] : files) {
      // "after": the same directory as a UTF-16 file whose name sorts first; "alone": by itself.
      WriteFile(ws + "after/" + name, data, 0644, 1600000000);
      WriteFile(ws + "alone/" + name + "/" + name, data, 0644, 1600000000);
    }
    WriteFile(ws + "after/0-utf16.txt", std::string("\xFF\xFEh\0i\0\n\0", 8), 0644, 1600000000);
    client::testing::RecordingUser user;
    Run(steps, &user);
    const std::map<std::string, Found> got = FoundFiles(transcript_);
    ASSERT_EQ(got.size(), 2 * files.size() + 1);
    EXPECT_EQ(got.at(ws + "after/0-utf16.txt").type, "utf16");
    for (const auto& [name, data] : files) {
      SCOPED_TRACE(name);
      const Found& after = got.at(ws + "after/" + name);
      const Found& alone = got.at(ws + "alone/" + name + "/" + name);
      EXPECT_EQ(after, alone) << after.type << " " << after.digest << " against " << alone.type
                              << " " << alone.digest;
    }
  }
}

// A user whose plain (binary) files are objects of its own class F, a subclass of the system's.
template <class F>
class OwnBinaryFileUser : public client::testing::RecordingUser {
 public:
  FileSys* File(uint32_t type) override {
    if (type != TYPE_BINARY) return FileSys::MakeForType(type);
    auto* f = new F;
    f->type_ = type;
    return f;
  }
};

// Plain files that answer their status their own way: the scan takes their answer, not the
// system's.
class OwnTime : public FileIOBinary {
 public:
  int64_t StatModeTime() override { return 1234567; }
};
using OwnTimeUser = OwnBinaryFileUser<OwnTime>;

TEST_F(InspectTest, ReconcileAddAsksTheUsersFileForItsTime) {
  fs::remove_all(Path("ws"));
  fs::create_directories(Path("ws"));
  WriteFile(Path("ws") + "/a.txt", "alpha\n", 0644, 1600000000);
  OwnTimeUser user;
  Run(Steps({Add(R"(,"mapTable0":"$WS/...","sendTime":"","sendType":"")", 1)}), &user);
  std::vector<std::string> times;
  for (const Record& r : ReadTranscript(transcript_))
    if (r.dir == "C" && r.func == "dm-Add") times.push_back(r.Get("time0") + " " + r.Get("type0"));
  EXPECT_EQ(times, std::vector<std::string>{"1234567 text"});
}

// How often each kind of operation met a path, from the operations seen below the workspace
// ("stat /path", "open /path").
std::map<std::string, int> CountOps(const std::vector<std::string>& seen) {
  std::map<std::string, int> out;
  for (const std::string& op : seen) ++out[op];
  return out;
}

// Requests that arrive together are answered as when they arrive one by one, each file still
// looked at once (its status taken ahead or by the handler), with the run broken by a path the
// client does not permit, which is never looked at, and "flush1" requests in between.
TEST_F(InspectTest, ReconcileEditAnswersARunOfRequestsAsOneByOne) {
  fs::remove_all(Path("ws"));
  fs::remove_all(Path("outside"));
  const std::string ws = Path("ws");
  const std::string outside = Path("outside");
  const int64_t t = 1600000000;
  struct File {
    std::string name;  // below the workspace, or "/outside/..." below the test directory
    std::string digest, time;
    const char* status;  // the answer; null: refused, no answer
  };
  std::vector<File> files;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "d1/f" + std::to_string(i);
    WriteFile(ws + "/" + name, name, 0644, t);
    files.push_back({name, Md5(name), std::to_string(t), "same"});
  }
  fs::create_symlink("f0", ws + "/d1/link");
  files.push_back({"d1/link", Md5("d1/f0"), std::to_string(t), "exists"});
  WriteFile(outside + "/o1", "o", 0644, t);
  files.push_back({"/outside/o1", Md5("o"), std::to_string(t), nullptr});
  for (int i = 0; i < 8; ++i) {
    const std::string name = "d2/g" + std::to_string(i);
    WriteFile(ws + "/" + name, name, 0644, t);
    files.push_back({name, Md5(name), std::to_string(t), "same"});
  }
  // Enough for the worker to start before the run is answered.
  for (int i = 0; i < 400; ++i) {
    const std::string name = "d2/h" + std::to_string(i);
    WriteFile(ws + "/" + name, name, 0644, t);
    files.push_back({name, Md5(name), std::to_string(t), "same"});
  }
  files.push_back({"d2/gone", Md5("x"), std::to_string(t), "missing"});
  WriteFile(ws + "/d2/changed", "new", 0644, t + 5);
  files.push_back({"d2/changed", Md5("old"), std::to_string(t), "exists"});
  // The time differs but the content is the one known: the digest decides.
  WriteFile(ws + "/d2/touched", "kept", 0644, t + 5);
  files.push_back({"d2/touched", Md5("kept"), std::to_string(t), "same"});

  std::string each = "[";
  std::vector<std::string> want;
  for (const File& f : files) {
    const std::string path = f.name[0] == '/' ? "$DIR" + f.name : "$WS/" + f.name;
    if (each.size() > 1) each += ",";
    each += R"({"confirm":"dm-Edit","path":")" + path + R"(","time":")" + f.time +
            R"(","digest":")" + f.digest + "\"}";
    if (f.status) want.push_back(std::string("info: reply dm-Edit status=") + f.status);
  }
  each += "]";
  const std::string step = R"({"op":"calls","func":"client-ReconcileEdit","each":)" + each +
                           R"(,"show":["status"],"flush1":5,"replies":)" +
                           std::to_string(want.size()) + "}";
  platform::testing::ScopedEnv permitted("Z7CLIENTPATH", ws.c_str());
  client::testing::RecordingUser user;
  std::vector<std::string> seen;
  {
    platform::testing::FaultInjection watch(dir_.path(), platform::testing::kFaultStat, 0);
    Run(Steps({step}), &user);
    seen = watch.Seen();
  }
  ASSERT_GE(user.lines.size(), 2u);
  EXPECT_EQ(user.lines[0].rfind("error: ", 0), 0u) << user.lines[0];
  EXPECT_NE(user.lines[0].find(outside + "/o1"), std::string::npos) << user.lines[0];
  want.insert(want.begin(), user.lines[0]);
  want.push_back("done");
  EXPECT_EQ(user.lines, want);
  const std::map<std::string, int> ops = CountOps(seen);
  EXPECT_EQ(ops.count("stat " + outside + "/o1"), 0u);
  for (const File& f : files) {
    if (!f.status) continue;
    SCOPED_TRACE(f.name);
    const auto it = ops.find("stat " + ws + "/" + f.name);
    EXPECT_EQ(it == ops.end() ? 0 : it->second, f.name == "d1/link" ? 2 : 1);
  }
}

// An unchanged file is known from one look at it: reconcile-edit takes one status of a file (two of
// a link, whose target is looked at too) by its path and opens nothing when the time agrees;
// reconcile-add opens each new regular file once and takes its status from the open file only.
TEST_F(InspectTest, ReconcileLooksAtEachFileOnce) {
  fs::remove_all(Path("ws"));
  const std::string ws = Path("ws");
  WriteFile(ws + "/a.txt", "alpha\n", 0644, 1600000000);
  WriteFile(ws + "/sub/b.txt", "beta\n", 0644, 1600000000);
  fs::create_symlink("a.txt", ws + "/link");
  const auto edit = [](const char* name, const std::string& data) {
    return Edit(std::string(R"(,"path":"$WS/)") + name + R"(","time":"1600000000","digest":")" +
                Md5(data) + "\"");
  };
  {
    SCOPED_TRACE("edit");
    client::testing::RecordingUser user;
    std::vector<std::string> seen;
    {
      platform::testing::FaultInjection watch(ws, platform::testing::kFaultAll, 0);
      Run(Steps({edit("a.txt", "alpha\n"), edit("sub/b.txt", "beta\n"), edit("link", "alpha\n")}),
          &user);
      seen = watch.Seen();
    }
    EXPECT_EQ(CountOps(seen), (std::map<std::string, int>{{"stat " + ws + "/a.txt", 1},
                                                          {"stat " + ws + "/sub/b.txt", 1},
                                                          {"stat " + ws + "/link", 2}}));
    EXPECT_EQ(user.lines, (std::vector<std::string>{
                              "info: reply dm-Edit status=same time=1600000000",
                              "info: reply dm-Edit status=same time=1600000000",
                              "info: reply dm-Edit status=exists time=1600000000", "done"}));
  }
  {
    SCOPED_TRACE("add");
    client::testing::RecordingUser user;
    std::vector<std::string> seen;
    {
      platform::testing::FaultInjection watch(
          ws, platform::testing::kFaultStat | platform::testing::kFaultOpen, 0);
      Run(Steps({Add(R"(,"mapTable0":"$WS/...","traverse":"","sendDigest":"","sendType":"",
                       "sendFileSize":"","sendTime":"")",
                     1)}),
          &user);
      seen = watch.Seen();
    }
    const std::map<std::string, int> ops = CountOps(seen);
    for (const char* file : {"/a.txt", "/sub/b.txt"}) {
      SCOPED_TRACE(file);
      const auto count = [&](const char* op) {
        const auto it = ops.find(op + (" " + ws) + file);
        return it == ops.end() ? 0 : it->second;
      };
      EXPECT_EQ(count("open"), 1);
      // The status of the open file (fstat counts here as the file's).
      EXPECT_EQ(count("stat"), 1);
    }
    const std::map<std::string, Found> got = FoundFiles(transcript_);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.at(ws + "/a.txt"), (Found{"6", Md5("alpha\n"), "text", "1600000000"}));
    EXPECT_EQ(got.at(ws + "/sub/b.txt"), (Found{"5", Md5("beta\n"), "text", "1600000000"}));
  }
}

// A user whose binary files are a subclass of the plain one: neither its status calls nor its
// listing are the system's as far as the scan can tell, so every name is looked at by status and
// every file read in separate passes.
class PlainSubclass : public FileIOBinary {};
using SubclassUser = OwnBinaryFileUser<PlainSubclass>;

// The listing's word on what a name is stands in for a status call only where the status would say
// the same: every kind of name a workspace holds is reported as a scan by status reports it.
TEST_F(InspectTest, ReconcileAddTakesTheListingsWordAsAStatus) {
  const auto tree = [](const std::string& d) {
    const std::string ws = d + "/ws/";
    WriteFile(ws + "file.txt", "alpha\n", 0644, 1600000000);
    WriteFile(ws + "empty", "", 0644, 1600000001);
    WriteFile(ws + "run.sh", "#!/bin/sh\n", 0755, 1600000002);
    WriteFile(ws + "sub/inner.bin", std::string("\0\1binary", 8), 0644, 1600000003);
    WriteFile(ws + "skipped/never.txt", "never\n", 0644, 1600000004);
    WriteFile(ws + "sub/x.ignored", "ignored\n", 0644, 1600000005);
    WriteFile(ws + ".z7ignore", "*.ignored\n", 0644, 1600000006);
    WriteFile(d + "/elsewhere/e.txt", "e\n", 0644, 1600000007);
    fs::create_symlink("file.txt", ws + "to-file");
    fs::create_directory_symlink(d + "/elsewhere", ws + "to-dir");
    fs::create_symlink("nowhere", ws + "dangling");
    // The link to a directory reports that directory's time: fixed, or the two runs may fall on
    // either side of a second.
    const struct timespec t[2] = {{1600000008, 0}, {1600000008, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (d + "/elsewhere").c_str(), t, 0), 0);
  };
  const std::string steps = Steps({Add(
      R"(,"mapTable0":"$WS/...","mapTable1":"-$WS/skipped/...","traverse":"","sendDigest":"",
         "sendType":"","sendFileSize":"","sendTime":"")",
      1)});
  platform::testing::ScopedEnv ignore("Z7IGNORE", ".z7ignore");
  const auto run = [&](client::testing::RecordingUser* user) {
    fs::remove_all(Path("ws"));
    fs::remove_all(Path("elsewhere"));
    tree(dir_.path());
    Run(steps, user);
    return FoundFiles(transcript_);
  };
  client::testing::RecordingUser listed;
  const std::map<std::string, Found> byListing = run(&listed);
  SubclassUser statused;
  const std::map<std::string, Found> byStatus = run(&statused);
  EXPECT_EQ(listed.lines, statused.lines);
  std::vector<std::string> names;
  for (const auto& [path, found] : byListing) names.push_back(path.substr(Path("ws").size() + 1));
  EXPECT_EQ(names, (std::vector<std::string>{".z7ignore", "dangling", "empty", "file.txt", "run.sh",
                                             "sub/inner.bin", "to-dir", "to-file"}));
  EXPECT_EQ(byListing, byStatus);
}

}  // namespace
