// Tests of the tunable table: its shape and built-in rows, the list parser's units, limits and
// granularity, text tunables, the debug-level shortcut, per-thread overrides and the list checker.
#include "support/tunables.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/error.h"

namespace {

// The 47 debug areas in index order, written out apart from support/tunables.def so that a row
// moved, added or renamed there fails here.
const char* const kAreaNames[] = {
    "db",       "diff",    "dm",        "dmc",    "ftp",     "handle", "lbr",      "map",
    "net",      "options", "peek",      "rcs",    "records", "rpc",    "server",   "spec",
    "track",    "ob",      "viewgen",   "rpl",    "ssl",     "time",   "cluster",  "zk",
    "ldap",     "dvcs",    "graph",     "zolen",  "fovr",    "script", "stg",      "thread",
    "exts",     "protect", "heartbeat", "shelve", "sqw",     "stm",    "pcheck",   "topology",
    "resource", "s3",      "suptool",   "elog",   "dltxfer", "perf",   "webserver"};

// The header's static_assert pins the same counts, but only this test ties names to positions.
// Literal indexes are compared with both the enumerators and Lookup, so a row that moves together
// with its enumerator still fails here.
TEST(TunableTableShapeTest, CountsAndIndexesMatchTheDocumentedLayout) {
  EXPECT_EQ(kNumericTunableCount, 444);
  EXPECT_EQ(kStringTunableFirst, 445);
  EXPECT_EQ(kStringTunableCount, 10);
  EXPECT_EQ(sizeof kTunableDefs / sizeof kTunableDefs[0], 444u);
  EXPECT_EQ(sizeof kStringTunableDefs / sizeof kStringTunableDefs[0], 10u);
  // The loop below reads kAreaNames[0] to [46], so a list of another length has to stop the test
  // before it indexes past the end.
  ASSERT_EQ(sizeof kAreaNames / sizeof kAreaNames[0], 47u);
  EXPECT_EQ(kDebugAreaCount, 47);

  TunableStore store;
  for (int i = 0; i < 47; ++i) {
    SCOPED_TRACE(kAreaNames[i]);
    EXPECT_EQ(store.Lookup(kAreaNames[i]), i);
  }
  EXPECT_EQ(store.Lookup("perf"), 45);
  EXPECT_EQ(kDebugPerf, 45);
  EXPECT_EQ(store.Lookup("security.digest"), 446);
  EXPECT_EQ(kTuneSecurityDigest, 446);
  // The last text row: ten text tunables start at 445, so the highest index is 445 + 9 = 454.
  EXPECT_EQ(store.Lookup("s3.credentialerror.retry"), 454);
  EXPECT_EQ(store.Lookup("lbr.scan.ignore_pattern"), 445);
  EXPECT_EQ(store.Lookup("net.maxwait"), kTuneNetMaxwait);
  EXPECT_EQ(store.Lookup("zlib.disable.optim"), kTuneZlibDisableOptim);
}

// One set of names serves both loops, so a text tunable that repeats a numeric name fails too.
// Lookup's map is filled with emplace, which keeps the first entry of a duplicate; the later row
// could then no longer be reached by name, and its index check would fail as well.
TEST(TunableTableShapeTest, NamesAreUniqueAndEveryNamedRowIsFoundAtItsIndex) {
  TunableStore store;
  std::set<std::string> seen;
  int named = 0;
  for (int i = 0; i < kNumericTunableCount; ++i) {
    // A reserved slot has a null name, which can neither be looked up nor turned into a
    // std::string.
    if (!kTunableDefs[i].name) continue;
    // Counting the named rows shows how many slots are reserved: 444 named out of 444 leaves none.
    ++named;
    SCOPED_TRACE(kTunableDefs[i].name);
    EXPECT_TRUE(seen.insert(kTunableDefs[i].name).second);
    EXPECT_EQ(store.Lookup(kTunableDefs[i].name), i);
    EXPECT_EQ(store.IsKnown(kTunableDefs[i].name), 1);
  }
  // 47 debug areas, 394 further names, then the two receive limits and the parallel-transfer cap
  // that follow them.
  EXPECT_EQ(named, 444);
  EXPECT_EQ(store.Lookup("rpc.recv.maxbody"), 441);
  EXPECT_EQ(store.Lookup("rpc.recv.maxvars"), 442);
  EXPECT_EQ(store.Lookup("net.parallel.peers.max"), 443);
  EXPECT_EQ(store.Value(kTuneNetParallelPeersMax), 100);
  for (int i = 0; i < kStringTunableCount; ++i) {
    SCOPED_TRACE(kStringTunableDefs[i].name);
    EXPECT_TRUE(seen.insert(kStringTunableDefs[i].name).second);
    EXPECT_EQ(store.Lookup(kStringTunableDefs[i].name), kStringTunableFirst + i);
    EXPECT_EQ(store.IsKnown(kStringTunableDefs[i].name), 2);
  }
}

// ParseValue and the constructor rely on these properties without checking them. The constructor
// copies defaults unclamped, so a default outside its range would be served as it is, and the
// rounding mask works only for a power of two.
TEST(TunableTableShapeTest, EveryRowIsConsistent) {
  for (int i = 0; i < kNumericTunableCount; ++i) {
    const TunableDef& d = kTunableDefs[i];
    SCOPED_TRACE(d.name ? d.name : "(reserved)");
    EXPECT_LE(d.minimum, d.value);
    EXPECT_LE(d.value, d.maximum);
    // Checked apart from the power-of-two test below, because 0 & -1 is also 0 and a zero
    // granularity would pass that one.
    EXPECT_GT(d.granularity, 0);
    // A power of two has a single bit set, so subtracting 1 clears it and the two share no bits:
    // 1024 & 1023 is 0, while 1000 & 999 is 992.
    EXPECT_EQ(d.granularity & (d.granularity - 1), 0) << "granularity must be a power of two";
    EXPECT_TRUE(d.unit == 1 || d.unit == 1000 || d.unit == 1024);
  }
}

// Expected numbers of one built-in row, in the field order of TunableDef so that the two read side
// by side.
struct Row {
  const char* name;
  int32_t value, minimum, maximum, granularity, unit;
};

TEST(TunableTableShapeTest, SampleRowsHoldTheDocumentedBuiltInValues) {
  // Built-in default, range, granularity and unit of a sample of rows (the debug areas whose
  // defaults or ranges stand out, and knobs this client reads), written out apart from the table.
  const Row rows[] = {
      {"db", 0, 0, 10, 1, 1},
      {"rpc", 0, 0, 10, 1, 1},
      {"track", -1, -1, 10, 1, 1},
      {"protect", 1, 0, 10, 1, 1},
      {"stg", 0, 0, 30, 1, 1},
      {"elog", 1, 0, 5, 1, 1},
      {"webserver", 0, 0, 10, 1, 1},
      {"diff.slimit1", 10000000, 10000, 2147483647, 1, 1000},
      {"filesys.bufsize", 65536, 4096, 10485760, 1, 1024},
      {"filesys.extendlowmark", 32768, 0, 2147483647, 1024, 1024},
      {"filesys.restrictsymlinks", 1, 0, 1, 1, 1},
      {"map.joinmax1", 10000, 1, 200000, 1, 1000},
      {"net.keepalive.disable", 0, 0, 1, 1, 1000},
      {"net.maxwait", 0, 0, 2147483647, 1, 1024},
      {"net.parallel.shelve.threads", 0, 0, 100, 1, 1024},
      {"net.rcvbufmaxsize", 104857600, 1, 1073741824, 1, 1024},
      {"net.tcpsize", 524288, 1024, 268435456, 1024, 1024},
      {"net.backlog", 128, 1, 65536, 1, 1024},
      {"rpc.himark", 2000, 2000, 2147483647, 1, 1024},
      {"rpc.lowmark", 700, 700, 2147483647, 1, 1024},
      {"sys.rename.wait", 1000, 50, 2147483647, 1, 1000},
      {"ssl.tls.version.max", 12, 10, 13, 1, 1},
      {"ssl.client.tls.version.max", 13, 10, 13, 1, 1},
      {"zlib.compression.level", -1, -1, 9, 1, 1},
      {"rpc.recv.maxbody", 268435456, 1024, 0x1FFFFFFE, 1, 1024},
      {"rpc.recv.maxvars", 10000000, 1000, 2147483647, 1, 1000},
  };
  TunableStore store;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int i = store.Lookup(r.name);
    // A misspelt or removed name gives -1, which must not go on to index kTunableDefs.
    ASSERT_GE(i, 0);
    const TunableDef& d = kTunableDefs[i];
    EXPECT_EQ(d.value, r.value);
    EXPECT_EQ(d.minimum, r.minimum);
    EXPECT_EQ(d.maximum, r.maximum);
    EXPECT_EQ(d.granularity, r.granularity);
    EXPECT_EQ(d.unit, r.unit);
    // Value would report a higher per-thread override for a debug area, so this holds only while
    // the test thread has none. Tests that set overrides put them back to -1 for that reason.
    EXPECT_EQ(store.Value(i), r.value);
    EXPECT_EQ(store.RawValue(i), 0);
  }
  // Text indexes continue after the numeric ones, so the first text index is subtracted to get the
  // row: 446 - 445 = 1.
  EXPECT_STREQ(
      kStringTunableDefs[kTuneSecurityDigest - kStringTunableFirst].allowed,
      "sha256,sha224,sha384,sha512,sha512_224,sha512_256,sha3_224,sha3_256,sha3_384,sha3_512,"
      "blake3,md5,sha1");
}

// Lookup hashes the whole view and neither trims nor folds case, so a blank on either side, a
// capital letter, or one character too few or too many all miss.
TEST(TunableLookupTest, IsExactAndCaseSensitive) {
  TunableStore store;
  const char* const unknown[] = {"NET", "Net",        "net ",      " net",       "net.",
                                 "",    "nosuchname", "rpc.himar", "rpc.himarkx"};
  for (const char* name : unknown) {
    SCOPED_TRACE(name);
    EXPECT_EQ(store.Lookup(name), -1);
    EXPECT_EQ(store.IsKnown(name), 0);
  }
  // A name given by length stops there even if the text goes on.
  EXPECT_EQ(store.Lookup(StrPtr("netxyz", 3)), kDebugNet);
  // An embedded NUL is part of the name and matches nothing.
  EXPECT_EQ(store.Lookup(StrPtr("net\0x", 5)), -1);
}

// A list to apply to a new table, the tunable to read afterwards, and the value it must then hold.
struct SetCase {
  const char* list;
  int index;
  int32_t expected;
};

// The order is sign, digits, one optional K, one optional M, clamp, then rounding up. With
// net.tcpsize=1500 and granularity 1024, (1500 + 1023) & -1024 gives 2048. In 3KK the second K is
// left unread, giving 3072. A plus sign is not read in a list, so rpc=+5 has no digits and gives
// 0. A missing or empty value also reads as 0, which net.bufsize clamps up to 1.
TEST(TunableSetListTest, ReadsUnitsClampsAndRoundsNumbers) {
  const SetCase cases[] = {
      {"net=3", kDebugNet, 3},
      {"filesys.bufsize=16K", kTuneFilesysBufsize, 16384},
      {"filesys.bufsize=16k", kTuneFilesysBufsize, 16384},
      {"map.joinmax1=20K", kTuneMapJoinmax1, 20000},
      {"map.joinmax1=300K", kTuneMapJoinmax1, 200000},
      {"filesys.bufsize=1", kTuneFilesysBufsize, 4096},
      {"filesys.bufsize=2M", kTuneFilesysBufsize, 2097152},
      {"net.tcpsize=1500", kTuneNetTcpsize, 2048},
      {"net.tcpsize=1", kTuneNetTcpsize, 1024},
      {"net.tcpsize=2048", kTuneNetTcpsize, 2048},
      {"zlib.compression.level=-1", kTuneZlibCompressionLevel, -1},
      {"zlib.compression.level=-5", kTuneZlibCompressionLevel, -1},
      {"zlib.compression.level=12", kTuneZlibCompressionLevel, 9},
      {"zlib.compression.level=6", kTuneZlibCompressionLevel, 6},
      {"net.rcvbufsize=1KM", kTuneNetRcvbufsize, 1073741824},
      {"net.rcvbufsize=1km", kTuneNetRcvbufsize, 1073741824},
      {"net.bufsize=10x", kTuneNetBufsize, 10},
      {"net.bufsize=", kTuneNetBufsize, 1},
      {"net.bufsize", kTuneNetBufsize, 1},
      {"net.bufsize=-", kTuneNetBufsize, 1},
      {"net.bufsize=3KK", kTuneNetBufsize, 3072},
      {"net.bufsize=007", kTuneNetBufsize, 7},
      {"net.keepalive.idle=2K", kTuneNetKeepaliveIdle, 2000},
      {"rpc.himark=3000", kTuneRpcHimark, 3000},
      {"rpc.himark=1", kTuneRpcHimark, 2000},
      {"stg=25", kDebugStg, 25},
      {"rpc=25", kDebugRpc, 10},
      {"track=-7", kDebugTrack, -1},
      {"rpc=+5", kDebugRpc, 0},
      // A later item for the same name wins.
      {"net.maxwait=5,net.maxwait=9", kTuneNetMaxwait, 9},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.list);
    TunableStore store;
    store.SetList(c.list);
    EXPECT_EQ(store.Value(c.index), c.expected);
    // The flag records that an item was applied, not that its text was a good number: clamped and
    // unreadable values set it too.
    EXPECT_EQ(store.RawValue(c.index), 1);
    // ParseValue must agree with what SetList stored. Searching for the last '=' picks the value
    // of the last item, so the list with net.maxwait twice compares against 9, the one that wins.
    // An item without '=' is parsed as empty text.
    EXPECT_EQ(TunableStore::ParseValue(
                  c.index, StrPtr(std::strchr(c.list, '=') ? std::strrchr(c.list, '=') + 1 : "")),
              c.expected);
  }
}

// Values are computed in 64 bits and held within 2^40 either way, so the clamp still sees how
// large they were. For example, 4294967297 is 2^32 + 1 and would wrap to 1. With
// filesys.extendlowmark=3KM, 3 * 2^30 is clamped to 2147483647; rounding that up to a multiple of
// 1024 gives 2^31, past the maximum, so it is rounded down to 2147482624 instead.
TEST(TunableSetListTest, OverflowSaturatesInsteadOfWrapping) {
  // A 32-bit word would wrap each of these into a small or negative number.
  const SetCase cases[] = {
      {"net.bufsize=99999999999", kTuneNetBufsize, 2147483647},
      {"net.bufsize=4294967297", kTuneNetBufsize, 2147483647},
      {"filesys.maxmap=4096M", kTuneFilesysMaxmap, 2147483647},
      {"filesys.maxmap=4KMM", kTuneFilesysMaxmap, 2147483647},
      {"zlib.compression.level=-99999999999", kTuneZlibCompressionLevel, -1},
      {"net.maxwait=-4294967296", kTuneNetMaxwait, 0},
      // Rounding up past a maximum that is no multiple of the granularity keeps within the range.
      {"net.x3.minsize=2147483647", kTuneNetX3Minsize, 2147482624},
      {"filesys.extendlowmark=3KM", kTuneFilesysExtendlowmark, 2147482624},
      {"filesys.extendlowmark=1000", kTuneFilesysExtendlowmark, 1024},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.list);
    TunableStore store;
    store.SetList(c.list);
    EXPECT_EQ(store.Value(c.index), c.expected);
  }
}

TEST(TunableSetListTest, SkipsUnknownAndEmptyItemsAndAppliesTheRest) {
  TunableStore store;
  store.SetList("net=3,rpc=5");
  EXPECT_EQ(store.Value(kDebugNet), 3);
  EXPECT_EQ(store.Value(kDebugRpc), 5);

  TunableStore other;
  // One list with each kind of item that must be passed over: empty at the start, in the middle
  // and after the last comma, an unknown name, a known name in the wrong case, and a value with an
  // empty name. The good items stand between and after them, so stopping at a bad one would lose
  // map=2.
  other.SetList(",rpc=5,nosuchname=1,NET=4,=7,,map=2,");
  EXPECT_EQ(other.Value(kDebugRpc), 5);
  EXPECT_EQ(other.Value(kDebugMap), 2);
  EXPECT_EQ(other.Value(kDebugNet), 0);
  EXPECT_EQ(other.RawValue(kDebugNet), 0);
  // Looks at each other numeric row, since an item applied to the wrong index would not show in
  // the three checks above.
  for (int i = 0; i < kNumericTunableCount; ++i) {
    if (i == kDebugRpc || i == kDebugMap) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(other.RawValue(i), 0);
    EXPECT_EQ(other.Value(i), kTunableDefs[i].value);
  }

  TunableStore empty;
  empty.SetList("");
  // Three commas give three items with empty names. Lookup answers -1 for them, so nothing is set.
  empty.SetList(",,,");
  for (int i = 0; i < kNumericTunableCount; ++i) EXPECT_EQ(empty.RawValue(i), 0);
}

TEST(TunableSetListTest, ReadsOnlyInsideTheGivenLength) {
  TunableStore store;
  // The view ends after "net=1"; the bytes after it must not be read as part of the value.
  const char text[] = "net=12,rpc=3";
  // Five bytes cover just "net=1". Reading on to the next comma would give 12, which clamps to 10,
  // and reading further would also set rpc.
  store.SetList(StrPtr(text, 5));
  EXPECT_EQ(store.Value(kDebugNet), 1);
  EXPECT_EQ(store.RawValue(kDebugRpc), 0);
}

// SetNumeric saves the old value only while the set flag is 0. After 4000 and then 8000 the saved
// value is therefore still the built-in 2000, not 4000.
TEST(TunableSetListTest, FirstSetKeepsTheEarlierValue) {
  TunableStore store;
  EXPECT_EQ(store.ValueBeforeFirstSet(kTuneRpcHimark), 2000);
  store.SetList("rpc.himark=4000");
  EXPECT_EQ(store.ValueBeforeFirstSet(kTuneRpcHimark), 2000);
  store.SetList("rpc.himark=8000");
  EXPECT_EQ(store.ValueBeforeFirstSet(kTuneRpcHimark), 2000);
  EXPECT_EQ(store.Value(kTuneRpcHimark), 8000);

  // A debug level raised by Set before the first list set is what the list set saves.
  store.Set("4");
  // Set with a plain number writes the level but leaves the flag at 0, so the list that follows
  // still counts as the first set and saves 4.
  EXPECT_EQ(store.RawValue(kDebugNet), 0);
  store.SetList("net=1");
  EXPECT_EQ(store.ValueBeforeFirstSet(kDebugNet), 4);
  EXPECT_EQ(store.Value(kDebugNet), 1);
}

TEST(TunableStringsTest, SetReplaceAndDefaults) {
  TunableStore store;
  EXPECT_EQ(store.GetString(kTuneSecurityDigest), StrPtr("sha256"));
  EXPECT_EQ(store.GetString(kTuneSslKeylogFile), StrPtr(""));
  EXPECT_EQ(store.RawValue(kTuneSslKeylogFile), 0);

  // Setting an empty text differs from leaving the tunable unset: the table then owns a
  // zero-length copy, the flag becomes 1, and GetString no longer falls back to the default.
  store.SetList("ssl.keylog.file=");
  EXPECT_EQ(store.RawValue(kTuneSslKeylogFile), 1);
  EXPECT_EQ(store.GetString(kTuneSslKeylogFile), StrPtr(""));

  // Taken literally, up to the comma; a second '=' belongs to the value.
  store.SetList("ssl.keylog.file= /tmp/k=v ,security.digest=md5");
  EXPECT_EQ(store.GetString(kTuneSslKeylogFile), StrPtr(" /tmp/k=v "));
  EXPECT_EQ(store.GetString(kTuneSecurityDigest), StrPtr("md5"));

  // A name without '=' is applied as an empty value, so it replaces md5 with nothing rather than
  // bringing back the default sha256. CheckList refuses such an item.
  store.SetList("security.digest");
  EXPECT_EQ(store.GetString(kTuneSecurityDigest), StrPtr(""));
  EXPECT_EQ(store.RawValue(kTuneSecurityDigest), 1);

  store.SetList("ssl.cipher.list=a\0b");  // a literal ends at its NUL
  EXPECT_EQ(store.GetString(kTuneSslCipherList), StrPtr("a"));
  const char with_nul[] = "ssl.cipher.list=a\0b";
  // Subtracting 1 drops the array's closing NUL but keeps the one inside the value. Texts are
  // copied and returned by length, so all three bytes come back.
  store.SetList(StrPtr(with_nul, sizeof with_nul - 1));
  EXPECT_EQ(store.GetString(kTuneSslCipherList), StrPtr("a\0b", 3));
}

TEST(TunableStringsTest, UnknownIndexesReadAsNothing) {
  TunableStore store;
  store.SetList("net=1,security.digest=sha1");
  // The values just outside each range: 444 is the gap between the numeric rows (0-443) and the
  // text rows (445-454), and 455 is one past the last text row.
  const int indexes[] = {-1, 444, 455, 10000};
  for (int i : indexes) {
    SCOPED_TRACE(i);
    EXPECT_EQ(store.RawValue(i), 0);
    EXPECT_TRUE(store.GetString(i).Empty());
  }
  // Each getter serves its own kind of index. A numeric index reads as empty text here, and a text
  // index reads as 0 from Value below, even though both tunables have been set.
  EXPECT_TRUE(store.GetString(kDebugNet).Empty());
  EXPECT_EQ(store.Value(444), 0);
  EXPECT_EQ(store.Value(-3), 0);
  EXPECT_EQ(store.Value(kTuneSecurityDigest), 0);
}

// Without an '=' the text is read as one integer and stored in each debug area, skipping the clamp
// that a list applies. That is how -3 can stand in an area whose minimum is 0.
TEST(TunableSetTest, PlainNumberSetsEveryDebugLevelUnclamped) {
  TunableStore store;
  store.Set("2");
  for (int i = 0; i < kDebugAreaCount; ++i) {
    SCOPED_TRACE(kAreaNames[i]);
    EXPECT_EQ(store.Value(i), 2);
    EXPECT_EQ(store.RawValue(i), 0);
  }
  // The loop in Set stops at kDebugAreaCount, so the tunables after the debug areas keep their
  // values.
  EXPECT_EQ(store.Value(kTuneClusterJournalShared), kTunableDefs[kTuneClusterJournalShared].value);

  // Leading white space is skipped here, unlike in a list value, and reading stops at the first
  // character that is no digit.
  store.Set("  12xyz");
  EXPECT_EQ(store.Value(kDebugRpc), 12);
  store.Set("-3");
  EXPECT_EQ(store.Value(kDebugRpc), -3);
  // Text without digits counts as 0 and is still applied, so it turns the levels down instead of
  // leaving them alone.
  store.Set("junk");
  EXPECT_EQ(store.Value(kDebugRpc), 0);

  // The '=' sends the text to SetList, which changes only the named area and does set its flag.
  // The 0 expected for net below is what "junk" left behind.
  store.Set("rpc=2");
  EXPECT_EQ(store.Value(kDebugRpc), 2);
  EXPECT_EQ(store.RawValue(kDebugRpc), 1);
  EXPECT_EQ(store.Value(kDebugNet), 0);
  EXPECT_EQ(store.RawValue(kDebugNet), 0);
}

TEST(TunableOverridesTest, EveryThreadStartsWithNone) {
  std::vector<int32_t> seen;
  // The overrides are thread_local, so a new thread shows their initial state whatever this thread
  // did before. join makes the vector safe to read here afterwards.
  std::thread fresh([&] {
    for (int i = 0; i < kDebugAreaCount; ++i) seen.push_back(TunableTable::ThreadOverride(i));
  });
  fresh.join();
  EXPECT_EQ(seen, std::vector<int32_t>(kDebugAreaCount, -1));
}

// Overrides belong to the thread, not to a table, so those set through TunableTable also act on
// this local store. Value returns the higher of the two levels: rpc has 4 stored against 2 and
// stays 4, net has 1 stored against 7 and reads 7. StoredValue leaves the override out.
TEST(TunableOverridesTest, OnlyRaiseTheCallingThreadsLevel) {
  TunableStore store;
  store.SetList("rpc=4,net=1");
  // The overrides outlive a test, so one left behind by an earlier test on this thread would
  // falsify the results below.
  ASSERT_EQ(TunableTable::ThreadOverride(kDebugRpc), -1);

  TunableTable::SetThreadOverride(kDebugRpc, 2);  // below the stored level: no effect
  TunableTable::SetThreadOverride(kDebugNet, 7);
  EXPECT_EQ(store.Value(kDebugRpc), 4);
  EXPECT_EQ(store.Value(kDebugNet), 7);
  EXPECT_EQ(store.StoredValue(kDebugNet), 1);

  int32_t seen_elsewhere = -100;
  std::thread other([&] { seen_elsewhere = store.Value(kDebugNet); });
  other.join();
  EXPECT_EQ(seen_elsewhere, 1);

  // Overrides exist only for debug areas.
  TunableTable::SetThreadOverride(kTuneNetMaxwait, 50);
  // Both calls must return before writing, because the override array has only 47 entries and
  // these indexes lie outside it.
  TunableTable::SetThreadOverride(-1, 50);
  EXPECT_EQ(TunableTable::ThreadOverride(kTuneNetMaxwait), -1);
  EXPECT_EQ(store.Value(kTuneNetMaxwait), 0);

  // Clears the overrides for the tests that run on this thread later; otherwise they would read
  // net as at least 7.
  TunableTable::SetThreadOverride(kDebugRpc, -1);
  TunableTable::SetThreadOverride(kDebugNet, -1);
  EXPECT_EQ(store.Value(kDebugNet), 1);
}

TEST(TunableTableTest, ProcessTableStartsAtTheBuiltInValues) {
  // Other tests may have set some; a row nobody touches shows the built-in values are in place
  // before any code runs.
  EXPECT_EQ(TunableTable::Value(kDebugElog), 1);
  EXPECT_EQ(TunableTable::Value(kDebugTrack), -1);
  EXPECT_EQ(TunableTable::Value(kTuneDiffSlimit2), 100000000);
  // The other tests in this program's table suite change this text only in stores of their own,
  // which leave the process-wide one at its default.
  EXPECT_EQ(TunableTable::GetString(kTuneSecurityDigest), StrPtr("sha256"));
  EXPECT_EQ(TunableTable::Lookup("ssl.keylog.file"), kTuneSslKeylogFile);
  EXPECT_EQ(&TunableTable::Process(), &TunableTable::Process());
}

// Runs body in a child whose standard output is a new stream on a pipe, set to full buffering, ends
// the child with _exit (which flushes nothing) and returns what reached the pipe.
template <typename Body>
std::string ChildOutput(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // The child only writes. Its standard output becomes the pipe, so the parent reads exactly
    // what left the child's stream.
    close(fds[0]);
    dup2(fds[1], 1);
    // A fresh stream on descriptor 1, so nothing the parent's writes left in the old stream's
    // state decides when text goes out.
    std::FILE* fresh = fdopen(1, "w");
    // Static because the stream keeps using the buffer after this block's locals would be gone. It
    // is far larger than the texts printed here, so they cannot go out merely because it filled
    // up.
    static char buffer[4096];
    if (!fresh || std::setvbuf(fresh, buffer, _IOFBF, sizeof buffer) != 0) _exit(1);
    // printf and the table's switch to unbuffered mode both go through stdout, so both must reach
    // the fresh stream. This needs a C library where stdout can be assigned, such as glibc.
    stdout = fresh;
    body();
    _exit(0);
  }
  // The parent has to drop its own write end. While any write end is open, read waits for more
  // instead of reporting the end, and the loop below would not finish.
  close(fds[1]);
  std::string out;
  char chunk[256];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaps the child only after the pipe has been drained, so a child with more output than the
  // pipe holds could not block while the parent waits for it.
  waitpid(pid, &status, 0);
  return out;
}

// The switch happens when an item is applied, not when a list is read, so an unknown name leaves
// buffering on. For an applied item, the flush writes "before" and unbuffered mode sends "after"
// straight out. The numeric and the text setter each do this on their own, hence a case for both.
TEST(TunableSetListTest, SwitchesStandardOutputToUnbuffered) {
  struct Case {
    const char* list;
    const char* expected;
  };
  // Without a set, buffered text dies with the child; after any set it has already been written.
  const Case cases[] = {
      {nullptr, ""},
      {"nosuchname=1", ""},
      {"net.maxwait=3", "beforeafter"},
      {"ssl.keylog.file=x", "beforeafter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list ? c.list : "(no set)");
    std::string out = ChildOutput([&] {
      TunableStore store;
      std::printf("before");
      if (c.list) store.SetList(c.list);
      std::printf("after");
    });
    EXPECT_EQ(out, c.expected);
  }
  // The plain-number form of Set does not pass through either setter and makes the switch itself,
  // so it needs its own check.
  EXPECT_EQ(ChildOutput([] {
              TunableStore store;
              store.Set("1");
              std::printf("x");
            }),
            "x");
}

// Each item is checked for a known name, then for '=', then for number syntax, then for range, and
// the first failure decides the message. K must come before M, so 1MK leaves a K over and is no
// number. 200k is 200000, exactly the maximum of map.joinmax1, and passes. The twenty-digit value
// saturates but is still above the maximum, and the message quotes it as typed.
TEST(TunableCheckListTest, AcceptsGoodListsAndNamesTheFirstBadItem) {
  struct Case {
    const char* list;
    bool good;
    const char* messages;  // Error text, newest first
  };
  const Case cases[] = {
      {"", true, ""},
      {"net.maxwait=20,rpc.himark=3000", true, ""},
      {"net.bufsize=1,filesys.bufsize=16K,net.rcvbufsize=1KM,map.joinmax1=200k", true, ""},
      {"rpc.himark=2000,net=10,net=0", true, ""},
      // The setter would clamp these silently; the check says so first.
      {"net.bufsize=-2", false,
       "Tunable 'net.bufsize' value '-2' is outside its range 1 to 2147483647."},
      {"map.joinmax1=2m", false,
       "Tunable 'map.joinmax1' value '2m' is outside its range 1 to 200000."},
      {"rpc.himark=1999", false,
       "Tunable 'rpc.himark' value '1999' is outside its range 2000 to 2147483647."},
      {"net=11", false, "Tunable 'net' value '11' is outside its range 0 to 10."},
      {"filesys.bufsize=99999999999999999999", false,
       "Tunable 'filesys.bufsize' value '99999999999999999999' is outside its range 4096 to "
       "10485760."},
      {",net=1,", true, ""},
      {"ssl.keylog.file=,security.digest=anything at all", true, ""},
      {"nosuchname=1", false, "Unknown tunable 'nosuchname'."},
      {"NET=1", false, "Unknown tunable 'NET'."},
      {"=5", false, "Unknown tunable ''."},
      {"net.maxwait", false, "Tunable 'net.maxwait' needs a value, as in name=value."},
      {"ssl.keylog.file", false, "Tunable 'ssl.keylog.file' needs a value, as in name=value."},
      {"net.bufsize=10x", false,
       "Tunable 'net.bufsize' takes a number (digits, an optional '-' and K or M suffix), not "
       "'10x'."},
      {"net.bufsize=", false,
       "Tunable 'net.bufsize' takes a number (digits, an optional '-' and K or M suffix), not ''."},
      {"net.bufsize=-", false,
       "Tunable 'net.bufsize' takes a number (digits, an optional '-' and K or M suffix), not "
       "'-'."},
      {"net.bufsize=K", false,
       "Tunable 'net.bufsize' takes a number (digits, an optional '-' and K or M suffix), not "
       "'K'."},
      {"net.bufsize=1MK", false,
       "Tunable 'net.bufsize' takes a number (digits, an optional '-' and K or M suffix), not "
       "'1MK'."},
      {"net.bufsize= 5", false,
       "Tunable 'net.bufsize' takes a number (digits, an optional '-' and K or M suffix), not ' "
       "5'."},
      {"net=1,bogus=2,rpc,x=1", false, "Unknown tunable 'bogus'."},
      {"net=1,rpc,bogus=2", false, "Tunable 'rpc' needs a value, as in name=value."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // A new Error for each case, so that a message from one case cannot show up in the next.
    Error e;
    EXPECT_EQ(TunableTable::CheckList(c.list, &e), c.good);
    // The return value and the Error must agree: a refused list has a message and a good one
    // leaves the Error unset.
    EXPECT_EQ(e.Test(), !c.good);
    EXPECT_EQ(e.FmtText().ToString(), c.messages);
  }
}

// A comma at the start gives an empty item, but after the last comma nothing remains to read, so
// there are four items and not five. Only the first '=' splits an item, which leaves x=y whole as
// a value.
TEST(TunableItemsTest, SplitAsTheSetterReadsThem) {
  std::vector<std::string> seen;
  ForEachTunableItem(",a=1,b,c=x=y,", [&](const TunableItem& item) {
    // The '=' is printed from hasValue and the brackets enclose the value, so that a name alone
    // ("b[]") and a name with an empty value ("b=[]") would look different.
    seen.push_back(item.name.ToString() + (item.hasValue ? "=" : "") + "[" + item.value.ToString() +
                   "]");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"[]", "a=[1]", "b[]", "c=[x=y]"}));
}

}  // namespace
