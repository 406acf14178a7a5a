// Ticket and trust files: reading records, matching addresses and users, updates under the lock
// file with stale-lock handling, and concurrent writers that keep each other's records.
#include "support/ticketfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/messages/msgfiles.h"
#include "support/messages/msgos.h"
#include "support/testing/settings_test_util.h"
#include "support/tunables.h"

namespace {

using support::testing::Exists;
using support::testing::ReadText;
using support::testing::RunInChild;
using support::testing::WriteText;
using namespace std::string_literals;

class TicketFileTest : public support::testing::IsolatedSettingsTest {
 protected:
  void SetUp() override {
    support::testing::IsolatedSettingsTest::SetUp();
    path_.Set(Path("z7tickets.txt").c_str());
  }

  // One update through a fresh object; the Error's text when it failed, else "".
  std::string Update(const char* address, const char* user, const char* value, int remove = 0) {
    TicketFile file(path_);
    Error e;
    file.UpdateTicket(StrPtr(address), StrPtr(user), StrPtr(value), remove, &e);
    return e.Test() ? e.FmtText().ToString() : std::string();
  }
  std::string Get(const char* address, const char* user) {
    TicketFile file(path_);
    const char* v = file.GetTicket(StrPtr(address), StrPtr(user));
    return v ? v : "(none)";
  }

  StrBuf path_;
};

TEST(TicketFileParseTest, RecordLines) {
  struct Row {
    const char* line;
    bool ok;
    const char* address;
    const char* user;
    const char* value;
  };
  const Row rows[] = {
      {"host:1666=ann:ABCDEF", true, "host:1666", "ann", "ABCDEF"},
      {"ssl:host:1666=**++**:AB:CD:EF", true, "ssl:host:1666", "**++**", "AB:CD:EF"},
      {"host:1666=++++++:01:02", true, "host:1666", "++++++", "01:02"},
      {"host:1666=******:T1", true, "host:1666", "******", "T1"},
      {"host:1666=joe:bloggs:T2", true, "host:1666", "joe:bloggs", "T2"},
      {"host:1666=ann:", true, "host:1666", "ann", ""},
      {"a=b=c:d", true, "a", "b=c", "d"},
      {"=:", true, "", "", ""},
      {"no equals sign", false, "", "", ""},
      {"host:1666=nocolon", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    TicketEntry entry;
    ASSERT_EQ(TicketFile::ParseLine(StrPtr(r.line), &entry), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(entry.address.ToString(), r.address);
    EXPECT_EQ(entry.user.ToString(), r.user);
    EXPECT_EQ(entry.value.ToString(), r.value);
  }
}

TEST_F(TicketFileTest, ReadingAndMatching) {
  WriteText(Path("z7tickets.txt"),
            "garbage line\r\n"
            "host:1666=ann:T-ANN\r\n"
            "ssl:host:1666=**++**:AB:CD:EF\n"
            "localhost:1666=******:T-ANY\n"
            "dup:1=bob:FIRST\n"
            "dup:1=bob:SECOND\n"
            "colon:1=joe:bloggs:T-JOE\n"
            // A NUL ends a field: this record is any user's, for "nul:1".
            "nul:1\0x=******\0y:T-NUL\n"s);
  struct Row {
    const char* address;
    const char* user;
    int caseMode;
    const char* want;
  };
  const Row rows[] = {
      {"host:1666", "ann", 0, "T-ANN"},    {"HOST:1666", "ann", 0, "T-ANN"},
      {"host:1666", "ANN", 0, "(none)"},   {"host:1666", "ANN", 1, "T-ANN"},
      {"host:1666", "******", 0, "T-ANN"}, {"ssl:host:1666", "**++**", 0, "AB:CD:EF"},
      {"1666", "zed", 0, "T-ANY"},         {"localhost:1666", "ann", 0, "T-ANY"},
      {"dup:1", "bob", 0, "FIRST"},        {"colon:1", "joe:bloggs", 0, "T-JOE"},
      {"other:1", "ann", 0, "(none)"},     {"nul:1", "ann", 0, "T-NUL"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.address) + " " + r.user);
    ScopedCaseMode mode(r.caseMode);
    EXPECT_EQ(Get(r.address, r.user), r.want);
  }
  TicketFile list(path_);
  StrBuf out("kept\n");
  list.ListUser(StrPtr("bob"), &out);
  EXPECT_EQ(out.ToString(), "kept\ndup:1 FIRST\ndup:1 SECOND\n");
}

TEST_F(TicketFileTest, Updates) {
  ASSERT_EQ(Update("1666", "ann", "T1"), "");
  EXPECT_EQ(ReadText(Path("z7tickets.txt")), "localhost:1666=ann:T1\n");
  EXPECT_EQ(Get("1666", "ann"), "T1");
  EXPECT_EQ(Get("localhost:1666", "ann"), "T1");

  // The first match gets the value and the caller's user: a different case, or the any-user entry.
  ASSERT_EQ(Update("host:1", "******", "T-ANY"), "");
  {
    ScopedCaseMode mode(1);
    ASSERT_EQ(Update("LOCALHOST:1666", "ANN", "T2"), "");
  }
  ASSERT_EQ(Update("host:1", "bob", "T-BOB"), "");
  EXPECT_EQ(ReadText(Path("z7tickets.txt")), "localhost:1666=ANN:T2\nhost:1=bob:T-BOB\n");

  // Removing what is not there rewrites the file unchanged; removing the first of two leaves the
  // second.
  ASSERT_EQ(Update("nothere:1", "ann", "", 1), "");
  EXPECT_EQ(ReadText(Path("z7tickets.txt")), "localhost:1666=ANN:T2\nhost:1=bob:T-BOB\n");
  ASSERT_EQ(Update("host:1", "eve", "T-EVE"), "");
  ASSERT_EQ(Update("host:1", "eve", "T-EVE2"), "");
  ASSERT_EQ(chmod(Path("z7tickets.txt").c_str(), 0600), 0);
  WriteText(Path("z7tickets.txt"), ReadText(Path("z7tickets.txt")) + "host:1=bob:T-BOB-2\n");
  ASSERT_EQ(Update("host:1", "bob", "", 1), "");
  EXPECT_EQ(ReadText(Path("z7tickets.txt")),
            "localhost:1666=ANN:T2\nhost:1=eve:T-EVE2\nhost:1=bob:T-BOB-2\n");

  // The file ends readable by its owner only, and nothing is left beside it.
  struct stat st;
  ASSERT_EQ(stat(Path("z7tickets.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, TicketFile::kFileMode);
  EXPECT_FALSE(Exists(Path("z7tickets.txt.lck")));
  int entries = 0;
  for (const auto& ent : std::filesystem::directory_iterator(dir_.path()))
    entries += ent.path().filename().string().find(".tmp") != std::string::npos;
  EXPECT_EQ(entries, 0);
}

TEST_F(TicketFileTest, EachObjectServesOneOperation) {
  ASSERT_EQ(Update("h:1", "ann", "T1"), "");
  TicketFile file(path_);
  EXPECT_STREQ(file.GetTicket(StrPtr("h:1"), StrPtr("ann")), "T1");
  EXPECT_EQ(file.GetTicket(StrPtr("h:1"), StrPtr("ann")), nullptr);
  Error e;
  file.UpdateTicket(StrPtr("h:2"), StrPtr("ann"), StrPtr("T2"), 0, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(ReadText(Path("z7tickets.txt")), "h:1=ann:T1\n");
}

TEST_F(TicketFileTest, UnusablePathsDoNothing) {
  for (const std::string& p : {std::string(), dir_.path()}) {
    SCOPED_TRACE("path '" + p + "'");
    StrBuf path(p.c_str());
    TicketFile update(path);
    Error e;
    update.UpdateTicket(StrPtr("h:1"), StrPtr("ann"), StrPtr("T"), 0, &e);
    EXPECT_FALSE(e.Test());
    TicketFile get(path);
    EXPECT_EQ(get.GetTicket(StrPtr("h:1"), StrPtr("ann")), nullptr);
    TicketFile list(path);
    StrBuf out;
    list.ListUser(StrPtr("ann"), &out);
    EXPECT_EQ(out.Length(), 0u);
  }
  EXPECT_FALSE(Exists(dir_.path() + ".lck"));
}

// A value from a server must not be able to add records of its own, such as a trust entry, nor
// write a record that reads back with its text in another field.
TEST_F(TicketFileTest, RecordsThatWouldNotReadBackAreRefused) {
  ASSERT_EQ(Update("h:1", "ann", "T1"), "");
  struct Row {
    const char* address;
    const char* user;
    const char* value;
    bool stored;
  };
  const Row rows[] = {
      {"h:1", "ann", "T\nevil:1=**++**:AA", false},
      {"h:1", "ann", "T\revil", false},
      {"h:1", "a\nnn", "T", false},
      {"h:1\n", "ann", "T", false},
      {"h=1", "ann", "T", false},
      // Read back, the user would end at the ticket's colon.
      {"h:2", "ann", "AB:CD", false},
      // Read back, the user would end at its own first colon.
      {"h:2", "**++**:x", "AB", false},
      {"h:2", "******:", "AB", false},
      // A pseudo-user's value may hold colons, an ordinary user's name may.
      {"h:2", "**++**", "AB:CD:EF", true},
      {"h:3", "joe:bloggs", "T2", true},
      {"h:4", "", "T3", true},
  };
  std::string want = "h:1=ann:T1\n";
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.address) + "|" + r.user + "|" + r.value);
    const std::string err = Update(r.address, r.user, r.value);
    if (!r.stored) {
      EXPECT_EQ(err, std::string("write: ") + path_.Text() + ": " + strerror(EINVAL));
      continue;
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(Get(r.address, r.user), r.value);
    want += std::string(r.address) + "=" + r.user + ":" + r.value + "\n";
  }
  EXPECT_EQ(ReadText(Path("z7tickets.txt")), want);
  // A removal writes none of its fields, so none is refused.
  EXPECT_EQ(Update("h:3", "joe:bloggs", "any:value", 1), "");
  EXPECT_EQ(Get("h:3", "joe:bloggs"), "(none)");
}

TEST_F(TicketFileTest, AFileThatCannotBeReadIsNotRewritten) {
  // Too large to read: rewriting it from what was read would drop every record.
  int fd = open(Path("z7tickets.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 17 << 20), 0);
  close(fd);
  const std::string err = Update("h:1", "ann", "T1");
  EXPECT_NE(err.find("open for read"), std::string::npos) << err;
  struct stat st;
  ASSERT_EQ(stat(Path("z7tickets.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 17 << 20);
  EXPECT_FALSE(Exists(Path("z7tickets.txt.lck")));
}

TEST_F(TicketFileTest, LockFiles) {
  const std::string lock = Path("z7tickets.txt.lck");
  ASSERT_EQ(Update("h:1", "ann", "T1"), "");
  EXPECT_EQ(RunInChild([&] {
              // With one try there is no attempt at all.
              TunableTable::SetList(StrPtr("filesys.locktry=1"));
              WriteText(lock, "");
              TicketFile file(path_);
              Error e;
              file.UpdateTicket(StrPtr("h:2"), StrPtr("ann"), StrPtr("T2"), 0, &e);
              EXPECT_TRUE(e.IsFatal());
              EXPECT_TRUE(e.CheckId(MsgFiles::LockTooManyTries));
              EXPECT_EQ(ReadText(Path("z7tickets.txt")), "h:1=ann:T1\n");
            }),
            0);
  unlink(lock.c_str());

  // A lock file older than filesys.lockdelay that nobody holds was left behind: it is removed.
  WriteText(lock, "");
  struct timespec old[2] = {{time(nullptr) - 200, 0}, {time(nullptr) - 200, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
  ASSERT_EQ(Update("h:3", "ann", "T3"), "");
  EXPECT_EQ(ReadText(Path("z7tickets.txt")), "h:1=ann:T1\nh:3=ann:T3\n");
  EXPECT_FALSE(Exists(lock));

  // Just as old, but a live holder still has it: it is waited for, never taken.
  WriteText(lock, "");
  int holder = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &fl), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
  EXPECT_EQ(RunInChild([&] {
              TunableTable::SetList(StrPtr("filesys.locktry=2"));
              TicketFile file(path_);
              Error e;
              file.UpdateTicket(StrPtr("h:4"), StrPtr("ann"), StrPtr("T4"), 0, &e);
              EXPECT_TRUE(e.CheckId(MsgFiles::LockTooManyTries)) << e.FmtText().Text();
            }),
            0);
  EXPECT_TRUE(Exists(lock));
  EXPECT_EQ(ReadText(Path("z7tickets.txt")), "h:1=ann:T1\nh:3=ann:T3\n");
  close(holder);
  unlink(lock.c_str());

  // A lock file that cannot be made at all is not waited for.
  StrBuf nowhere((Path("missing-dir") + "/z7tickets.txt").c_str());
  TicketFile file(nowhere);
  Error e;
  file.UpdateTicket(StrPtr("h:5"), StrPtr("ann"), StrPtr("T5"), 0, &e);
  EXPECT_TRUE(e.CheckId(MsgFiles::LockUnrecoverable)) << e.FmtText().Text();
}

// Two processes updating different records at the same moment, many times over: every record of
// every round is in the file at the end, so no update was made from a stale read.
TEST_F(TicketFileTest, ConcurrentUpdatesLoseNoRecord) {
  constexpr int kRounds = 300;
  support::testing::RaceChildren(kRounds, {"ann", "bob"}, [&](int i, const std::string& who) {
    TicketFile file(path_);
    Error e;
    const std::string address = "host" + std::to_string(i) + ":1666";
    file.UpdateTicket(StrPtr(address.c_str()), StrPtr(who.c_str()), StrPtr("T"), 0, &e);
    return !e.Test();
  });
  const std::string text = ReadText(Path("z7tickets.txt"));
  for (int i = 0; i < kRounds; ++i) {
    for (const char* who : {"ann", "bob"}) {
      SCOPED_TRACE(std::string(who) + " " + std::to_string(i));
      const std::string record = "host" + std::to_string(i) + ":1666=" + who + ":T\n";
      EXPECT_NE(text.find(record), std::string::npos);
      EXPECT_EQ(Get(("host" + std::to_string(i) + ":1666").c_str(), who), "T");
    }
  }
}

}  // namespace
