// Initialising and cloning a personal server, run once cleanly and then once for every file
// operation of this process the clean run performed, with that one failing (the stand-in server
// program's own file work is in another process and not touched). A failure is either absorbed
// (nothing reported, and the tree is the clean run's) or reported; a reported failure before the
// server exists leaves the user's settings file and the directory tree byte for byte as before,
// the way the module's calls undo it; no temporary file and no open descriptor stay behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "client/personal/testing/personal_fixture.h"
#include "client/testing/tree_snapshot.h"
#include "platform/testing/faultinject.h"

namespace client::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::FaultInjection;
using platform::testing::kFaultAll;

// The files the test and its stand-ins write for themselves, not the helper's.
bool Bookkeeping(const std::string& rel) {
  // (The registry holds only what the remote connection records when the settings file fails.)
  return rel == "z7d.log" || rel.rfind("registry", 0) == 0 || rel.rfind("local", 0) == 0 ||
         rel.rfind("remote", 0) == 0 || rel.rfind("bin", 0) == 0;
}

std::map<std::string, std::string> Snapshot(const std::string& root) {
  auto out = TreeSnapshot(root, Bookkeeping);
  // The character set the remote server's connection discovered is that connection's to record,
  // whatever becomes of the clone, and a failure to record it is no failure of the clone.
  auto& env = out["z7enviro.txt"];
  for (size_t p; (p = env.find("Z7_127.0.0.1:")) != std::string::npos;)
    env.erase(p, env.find('\n', p) + 1 - p);
  if (env.empty()) out.erase("z7enviro.txt");
  return out;
}

// Names of temporary files: anything the writers make beside the file they replace.
std::vector<std::string> Temporaries(const std::map<std::string, std::string>& tree) {
  std::vector<std::string> out;
  for (const auto& [rel, content] : tree) {
    const std::string name = fs::path(rel).filename().string();
    if (name.find(".tmp") != std::string::npos || name.rfind(".z7tmp", 0) == 0 ||
        name.find('~') != std::string::npos)
      out.push_back(rel);
  }
  return out;
}

class InjectedPersonalTest : public PersonalTest {
 public:
  // For the rows' set-up, which lives outside the class.
  using PersonalTest::Path;

  struct Outcome {
    bool failed = false;  // the call reported a failure
    bool serverMade = false;
    std::string error;
    std::vector<std::string> seen;
    std::string failedOp;
    int openLeft = -1;
  };

  struct Row {
    const char* name;
    void (*before)(InjectedPersonalTest*);  // sets up the settings file and directory
    bool clone;
  };

  // Runs the row's call as the module does (a failure before the server exists is abandoned),
  // with the failAt-th file operation below the test's directory failing.
  Outcome RunOnce(const Row& row, const std::string& dir, const std::string& remoteAddress,
                  int failAt) {
    Outcome out;
    client::testing::RecordingUser ui;
    FaultInjection inject(dir_.path(), kFaultAll, failAt);
    {
      Error e;
      auto api = std::make_unique<ServerHelperApi>(&e);
      if (!e.Test()) api->SetDirectory(dir.c_str(), &e);
      api->SetUser("bob");
      api->SetClient("ws");
      if (!e.Test() && api->Exists(&ui, &e) == 0 && !e.Test()) {
        if (row.clone) {
          Error re;
          ServerHelperApi remote(&re);
          remote.SetPort(remoteAddress.c_str(), &re);
          api->PrepareToCloneRemote(&remote, "good", &ui, &e);
          if (!e.Test()) api->InitLocalServer(&ui, &e);
          out.serverMade = api->Helper()->State() & ServerHelper::kInitDone;
          if (!e.Test()) api->CloneFromRemote(0, 0, nullptr, &ui, &e);
        } else {
          api->SetCaseFlag("0", &e);
          api->SetUnicode(0);
          if (!e.Test()) api->InitLocalServer(&ui, &e);
          out.serverMade = api->Helper()->State() & ServerHelper::kInitDone;
        }
      }
      out.failed = e.Test();
      out.error = e.FmtText().ToString();
      if (out.failed) api->Abandon();
    }
    out.seen = inject.Seen();
    out.failedOp = inject.FailedOp();
    out.openLeft = inject.OpenDescriptors();
    return out;
  }

  // The clean run, then the failing runs for every kParts-th operation from part on: the shares of
  // one row run side by side, each with its own stand-in servers.
  void RunRow(const Row& row, int n, int part, int parts) {
    SCOPED_TRACE(row.name);
    std::string address;
    if (row.clone) {
      SetEnv("Z7D_SCENARIO", "personal");
      address = StartRemote();
    }
    auto fresh = [&](int i) {
      const std::string dir = Path("srv" + std::to_string(n) + "_" + std::to_string(i));
      std::remove(Path("z7enviro.txt").c_str());
      std::remove(Path("z7config.txt").c_str());
      if (row.before) row.before(this);
      return dir;
    };
    std::string dir = fresh(0);
    const Outcome clean = RunOnce(row, dir, address, 0);
    ASSERT_FALSE(clean.failed) << clean.error;
    ASSERT_FALSE(clean.seen.empty());
    const auto cleanTree = Snapshot(dir_.path());
    fs::remove_all(dir);
    for (int at = 1 + part; at <= static_cast<int>(clean.seen.size()); at += parts) {
      dir = fresh(at);
      const auto before = Snapshot(dir_.path());
      const Outcome got = RunOnce(row, dir, address, at);
      SCOPED_TRACE(got.failedOp.empty() ? "op " + std::to_string(at) + " (not reached)"
                                        : "op " + std::to_string(at) + ": " + got.failedOp);
      const auto after = Snapshot(dir_.path());
      EXPECT_EQ(Temporaries(after), std::vector<std::string>{});
      EXPECT_EQ(got.openLeft, 0);
      if (!got.failed) {
        // Absorbed: the same files as the clean run, under this run's directory name.
        auto renamed = std::map<std::string, std::string>();
        const std::string cleanName =
            fs::path(Path("srv" + std::to_string(n) + "_0")).filename().string();
        const std::string name = fs::path(dir).filename().string();
        for (const auto& [rel, content] : cleanTree) {
          std::string r = rel;
          if (r.rfind(cleanName, 0) == 0) r = name + r.substr(cleanName.size());
          std::string c = content;
          for (size_t p; (p = c.find(cleanName)) != std::string::npos;)
            c.replace(p, cleanName.size(), name);
          renamed[r] = c;
        }
        EXPECT_EQ(after, renamed) << "a failure was absorbed into another tree";
      } else if (!got.serverMade) {
        EXPECT_EQ(after, before) << "a failed call left changes: " << got.error;
      }
      fs::remove_all(dir);
    }
  }
};

const InjectedPersonalTest::Row kRows[] = {
    {"init, no settings file, no configuration", nullptr, false},
    {"init, settings and configuration there",
     [](InjectedPersonalTest* t) {
       support::testing::WriteText(t->Path("z7enviro.txt"), "Z7EDITOR=vi\n");
       support::testing::WriteText(t->Path("z7config.txt"), "Z7HOST=h\n");
     },
     false},
    {"clone",
     [](InjectedPersonalTest* t) {
       support::testing::WriteText(t->Path("z7enviro.txt"), "Z7EDITOR=vi\n");
     },
     true},
};
constexpr int kParts = 6;

class InjectedPersonalShareTest : public InjectedPersonalTest,
                                  public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(InjectedPersonalShareTest, InitialisingAndCloning) {
  const auto [row, part] = GetParam();
  RunRow(kRows[row], row, part, kParts);
}

INSTANTIATE_TEST_SUITE_P(RowsAndShares, InjectedPersonalShareTest,
                         ::testing::Combine(::testing::Range(0, 3), ::testing::Range(0, kParts)));

}  // namespace
}  // namespace client::testing
