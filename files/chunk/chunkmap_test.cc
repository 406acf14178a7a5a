// Chunk maps: boundaries against a separately written chooser, the byte format and its checks,
// comparing maps, the delta decision, and storing maps on disk.
#include "files/chunk/chunkmap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "files/chunk/testing/chunk_oracle.h"
#include "files/digest.h"
#include "files/filesys.h"
#include "files/testing/file_test_util.h"
#include "support/error.h"
#include "support/messages/msgfiles.h"
#include "support/strops.h"
#include "support/testing/scoped_tunable.h"

namespace {

using Bytes = std::vector<uint8_t>;
using files::testing::HexOfBlake3;
using files::testing::OracleLengths;

// Pinned from the chooser (testing/chunk_oracle.h) on MixedContent(50 MB).
constexpr size_t kPinnedCount = 152;
constexpr uint64_t kPinnedChecksum = 2962508492321083208ULL;

// A fixed pseudo-random byte source (splitmix64), so the pinned boundaries never depend on the
// standard library's generators.
class Splitmix {
 public:
  explicit Splitmix(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

void AppendRandom(Bytes* out, size_t n, uint64_t seed) {
  Splitmix r(seed);
  for (size_t i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(r.Next() >> 56));
}

// The test input: random stretches where the threshold decides, a long run of zeros whose hash has
// its top bit set (the empty-mask case), and a short repeating pattern whose hashes never reach
// the threshold so the shortest-hash rule decides.
Bytes MixedContent(size_t total) {
  Bytes out;
  out.reserve(total);
  uint64_t seed = 1;
  while (out.size() < total) {
    AppendRandom(&out, 7'000'000, seed++);
    out.insert(out.end(), 3'500'000, 0);
    for (int i = 0; i < 2'000'000; ++i) out.push_back(static_cast<uint8_t>("chunky!"[i % 7]));
  }
  out.resize(total);
  return out;
}

// --- The chunk chooser (testing/chunk_oracle.h) and the window formula it rolls

uint64_t WindowHash(const Bytes& d, size_t start, size_t p) {
  // The hash at position p of a chunk starting at start: the 64 bytes before p, the oldest shifted
  // furthest; bits of the all-ones start value are all shifted out by then.
  uint64_t h = 0;
  for (int i = 0; i < 64; ++i) h += ChunkerTmpl::kGear64[d[start + p - 1 - i]] << i;
  return h;
}

struct MemoryFile {
  files::testing::TempDir dir;
  std::string path;
  explicit MemoryFile(const Bytes& content, const char* name = "content") {
    path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
  }
};

std::vector<ChunkRecord> Records(ChunkMap* map) {
  std::vector<ChunkRecord> out;
  map->ResetIterator();
  ChunkRecord r;
  while (map->Next(&r)) out.push_back(r);
  map->ResetIterator();
  return out;
}

StrBuf ValidMap(int chunks) {
  StrBuf b;
  b.AppendChar(0);
  for (int i = 0; i < chunks; ++i) {
    uint8_t rec[36] = {static_cast<uint8_t>(10 + i), 0, 0, 0};
    for (int j = 4; j < 36; ++j) rec[j] = static_cast<uint8_t>(i * 7 + j);
    b.Append(reinterpret_cast<const char*>(rec), 36);
  }
  uint8_t d[32];
  Blake3::Digest(b.Text(), b.Length(), d);
  b.Append(reinterpret_cast<const char*>(d), 32);
  return b;
}

TEST(ChunkMapTest, ConstantsAreTheFixedOnes) {
  EXPECT_EQ(ChunkerTmpl::kThreshold,
            ~uint64_t{0} / (ChunkerTmpl::kAverageSize - ChunkerTmpl::kMinSize + 1));
  EXPECT_EQ(ChunkerTmpl::kGear64[0], 0x651748f5a15f8222ULL);
  EXPECT_EQ(ChunkerTmpl::kGear64[128], 0x2e2c2d7a9cb68385ULL);
  EXPECT_EQ(ChunkerTmpl::kGear64[255], 0xd31b4b03145f02faULL);
}

// 50 MB through Create: every boundary equals the chooser's, every digest is the chunk's, and the
// count and a checksum of the lengths are pinned so a change to the table or the rule shows.
TEST(ChunkMapTest, BoundariesOfAFiftyMegabyteInputMatchTheChooser) {
  const Bytes content = MixedContent(50u << 20);
  const std::vector<size_t> expected = OracleLengths(content);

  // The rolling hash the chooser uses agrees with the window formula at sampled positions.
  for (size_t p : {size_t{128000}, size_t{200000}, size_t{900000}})
    ASSERT_EQ(WindowHash(content, 0, p), [&] {
      uint64_t h = ~uint64_t{0};
      for (size_t i = p - 64; i < p; ++i) h = (h << 1) + ChunkerTmpl::kGear64[content[i]];
      return h;
    }());

  MemoryFile f(content);
  ChunkMap map;
  Error e;
  MD5 md5;
  {
    std::unique_ptr<FileSys> file(FileSys::MakeForType(TYPE_BINARY));
    file->SetPath(StrPtr(f.path.c_str()));
    file->Open(FOM_READ, &e);
    ASSERT_FALSE(e.Test());
    char skip[100];
    ASSERT_EQ(file->Read(skip, 100, &e), 100);
    map.Create(file.get(), &e, &md5);
    ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
    EXPECT_EQ(file->Tell(), 100) << "Create keeps the file's position";
    file->Close(&e);
  }

  const std::vector<ChunkRecord> got = Records(&map);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(map.ChunkCount(), static_cast<int64_t>(expected.size()));
  size_t offset = 0;
  uint64_t checksum = 0;
  bool sawMax = false, sawShort = false;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(static_cast<size_t>(got[i].length), expected[i]);
    ASSERT_EQ(static_cast<size_t>(got[i].offset), offset);
    if (i + 1 < got.size()) {
      EXPECT_GE(expected[i], ChunkerTmpl::kMinSize);
    }
    EXPECT_LE(expected[i], ChunkerTmpl::kMaxSize);
    sawMax |= expected[i] == ChunkerTmpl::kMaxSize;
    sawShort |= expected[i] < 300000;
    EXPECT_EQ(got[i].digest.ToString(), HexOfBlake3(content.data() + offset, expected[i]));
    offset += expected[i];
    checksum = checksum * 1000003 + expected[i];
  }
  EXPECT_TRUE(sawMax && sawShort) << "the input exercises both rules";
  EXPECT_EQ(offset, content.size());
  EXPECT_EQ(map.TotalSize(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(got.size(), kPinnedCount);
  EXPECT_EQ(checksum, kPinnedChecksum);

  StrBuf whole;
  md5.Final(&whole);
  MD5 reference;
  reference.UpdateBytes(content.data(), content.size());
  StrBuf want;
  reference.Final(&want);
  EXPECT_EQ(whole.ToString(), want.ToString()) << "every chunk's bytes reach the MD5";
}

// The chunker resumes its search and its digest wherever a block ends: fed in blocks of any sizes,
// the same input gives the chooser's boundaries and each chunk's own digest. The input has random
// stretches, zeros, a pattern, and sparse blobs whose cuts fall at a candidate far before the
// window's end, so bytes already hashed into the next chunk must be taken back. Each chunker takes
// the input twice, so Finish readies it for a new stream.
TEST(ChunkMapTest, BlocksOfAnySizeGiveTheSameChunks) {
  Bytes content = MixedContent(13u << 20);
  // Zeros with a random 64-byte blob every 300 KB: no hash reaches the threshold, and the blobs'
  // hashes are the only ones without the top bit, so cuts fall at a blob well before the window's
  // end.
  for (int blob = 0; blob < 10; ++blob) {
    content.insert(content.end(), 300000 - 64, 0);
    AppendRandom(&content, 64, 100 + blob);
  }
  const std::vector<size_t> lengths = OracleLengths(content);
  std::vector<std::string> digests;
  size_t at = 0;
  for (size_t n : lengths) {
    digests.push_back(HexOfBlake3(content.data() + at, n));
    at += n;
  }

  struct Recorder : ChunkHandler {
    std::vector<size_t> lengths;
    std::vector<std::string> digests;
    void Chunk(size_t length, const uint8_t digest[32]) override {
      lengths.push_back(length);
      StrBuf hex;
      AppendHexUpper(digest, 32, &hex);
      digests.push_back(hex.ToString());
    }
  };
  const std::vector<std::vector<size_t>> rows = {
      {1, 2, 3, 5, 7, 11, 13},
      {4093},
      {65536},
      {ChunkerTmpl::kPieceSize + 1},
      {3, 70000, 1, 200001, ChunkerTmpl::kMaxSize + 17},
      {content.size()},
  };
  for (const std::vector<size_t>& sizes : rows) {
    SCOPED_TRACE(sizes.front());
    Recorder r;
    ChunkerTmpl chunker(&r);
    for (int pass = 0; pass < 2; ++pass) {
      size_t k = 0;
      for (size_t from = 0; from < content.size(); ++k) {
        const size_t n = std::min(sizes[k % sizes.size()], content.size() - from);
        chunker.Add(content.data() + from, n);
        from += n;
      }
      chunker.Finish();
    }
    ASSERT_EQ(r.lengths.size(), 2 * lengths.size());
    for (size_t i = 0; i < r.lengths.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(r.lengths[i], lengths[i % lengths.size()]);
      ASSERT_EQ(r.digests[i], digests[i % lengths.size()]);
    }
  }
}

// A run of zeros keeps a hash with its top bit set: the mask above it is empty, so every later
// position ties and the window's end wins. Treating the full-width shift as "no shift" would cut
// at the minimum instead.
TEST(ChunkMapTest, TopBitHashesCutAtTheWindowEnd) {
  const Bytes zeros(3 * ChunkerTmpl::kMaxSize, 0);
  EXPECT_EQ(ChunkerTmpl::CutLength(zeros.data(), zeros.size()), ChunkerTmpl::kMaxSize);
  EXPECT_EQ(OracleLengths(zeros), (std::vector<size_t>{ChunkerTmpl::kMaxSize, ChunkerTmpl::kMaxSize,
                                                       ChunkerTmpl::kMaxSize}));
}

TEST(ChunkMapTest, SmallFilesAndTheEmptyFile) {
  struct Row {
    size_t size;
    size_t chunks;
  };
  for (Row r : {Row{0, 0}, Row{1, 1}, Row{ChunkerTmpl::kMinSize, 1}}) {
    SCOPED_TRACE(r.size);
    Bytes content;
    AppendRandom(&content, r.size, 42);
    MemoryFile f(content);
    ChunkMap map;
    Error e;
    map.CreateFromPath(f.path.c_str(), &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(map.ChunkCount(), static_cast<int64_t>(r.chunks));
    EXPECT_EQ(map.Bytes().Length(), 33 + 36 * r.chunks);
    EXPECT_EQ(map.TotalSize(), static_cast<int64_t>(r.size));
    if (r.size == 0) {
      const uint8_t zero = 0;
      StrBuf hex;
      map.DigestHex(&hex);
      EXPECT_EQ(hex.ToString(), HexOfBlake3(&zero, 1));
      ChunkRecord rec;
      EXPECT_FALSE(map.Next(&rec));
    }
  }
}

TEST(ChunkMapTest, MalformedMapsFailWithTheirReason) {
  const StrBuf good = ValidMap(3);
  struct Row {
    const char* what;
    StrBuf bytes;
    const char* reason;
  };
  std::vector<Row> rows;
  rows.push_back({"32 bytes", StrBuf(good.Text(), 32), "minimum size"});
  {
    StrBuf b(good);
    b.AppendChar('x');
    rows.push_back({"one byte too many", b, "bad chunk space"});
  }
  {
    StrBuf b(good);
    b.Text()[0] = 1;
    rows.push_back({"version 1", b, "unsupported version!"});
  }
  for (uint32_t at : {1u, 40u, good.Length() - 33, good.Length() - 32, good.Length() - 1}) {
    StrBuf b(good);
    b.Text()[at] ^= 0x01;
    rows.push_back({"a changed byte", b, "digest mismatch!"});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Error e;
    ChunkMap map(r.bytes, &e);
    ASSERT_TRUE(e.Test());
    EXPECT_TRUE(e.CheckId(MsgFiles::ChunkMapFormat));
    EXPECT_EQ(e.FmtText().ToString(),
              std::string("Chunk map format error: 'CopyBuf', '', '") + r.reason + "'");
    EXPECT_EQ(map.ChunkCount(), 0);
  }
  Error e;
  ChunkMap map(good, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(map.ChunkCount(), 3);
  const std::vector<ChunkRecord> recs = Records(&map);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].length, 12);
  EXPECT_EQ(recs[2].offset, 10 + 11);
}

TEST(ChunkMapTest, MissingChunksListsWhatTheOtherLacksOnceInOrder) {
  Bytes original;
  AppendRandom(&original, 5u << 20, 7);
  Bytes edited = original;
  edited.insert(edited.begin() + 1000, {'n', 'e', 'w'});

  MemoryFile a(original, "a"), b(edited, "b");
  ChunkMap mapA, mapB;
  Error e;
  mapA.CreateFromPath(a.path.c_str(), &e);
  mapB.CreateFromPath(b.path.c_str(), &e);
  ASSERT_FALSE(e.Test());

  std::unique_ptr<ChunkVArray> none(mapA.MissingChunks(&mapA, &e));
  EXPECT_EQ(none->Count(), 0);

  // An edit near the start changes only the chunk around it; the later boundaries resynchronise.
  std::unique_ptr<ChunkVArray> missing(mapB.MissingChunks(&mapA, &e));
  ASSERT_FALSE(e.Test());
  ASSERT_EQ(missing->Count(), 1);
  EXPECT_EQ(missing->At(0)->offset, 0);
  const std::vector<ChunkRecord> ra = Records(&mapA), rb = Records(&mapB);
  ASSERT_EQ(ra.size(), rb.size());
  EXPECT_EQ(rb[0].length, ra[0].length + 3);
  for (size_t i = 1; i < ra.size(); ++i)
    EXPECT_EQ(ra[i].digest.ToString(), rb[i].digest.ToString());

  // A map of repeated chunks names a missing digest once.
  Bytes block;
  AppendRandom(&block, ChunkerTmpl::kMinSize, 9);
  Bytes repeated;
  for (int i = 0; i < 4; ++i) repeated.insert(repeated.end(), block.begin(), block.end());
  MemoryFile c(repeated, "c");
  ChunkMap mapC;
  mapC.CreateFromPath(c.path.c_str(), &e);
  ASSERT_FALSE(e.Test());
  std::unique_ptr<ChunkVArray> once(mapC.MissingChunks(&mapA, &e));
  std::vector<std::string> digests;
  for (int i = 0; i < once->Count(); ++i) digests.push_back(once->At(i)->digest.ToString());
  std::vector<std::string> unique = digests;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  EXPECT_EQ(unique.size(), digests.size());
  EXPECT_GE(digests.size(), 1u);
}

TEST(ChunkMapTest, DeltaWorthwhileAgainstTheThresholds) {
  Error e;
  ChunkMap map(ValidMap(10), &e);
  ASSERT_EQ(map.ChunkCount(), 10);
  struct Row {
    int transferThreshold;
    int rplThreshold;
    bool transfer;
    int missing;
    bool worth;
    const char* note;
  };
  const Row rows[] = {
      {90, 50, true, 9, true, ""},
      {90, 50, true, 10, false, "net.delta.transfer.threshold set/actual 90/100"},
      {0, 50, true, 1, false, "net.delta.transfer.threshold=0"},
      {90, 50, false, 6, false, "net.delta.transfer.threshold set/actual 50/60"},
      {90, 50, false, 5, true, ""},
      {90, 0, false, 0, false, "net.delta.transfer.threshold=0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.missing);
    support::testing::ScopedTunable t("net.delta.transfer.threshold", r.transferThreshold);
    support::testing::ScopedTunable p("net.delta.rpl.threshold", r.rplThreshold);
    StrBuf note;
    EXPECT_EQ(map.DeltaWorthwhile(r.missing, &note, r.transfer), r.worth);
    EXPECT_EQ(note.ToString(), r.note);
    EXPECT_EQ(map.DeltaWorthwhile(r.missing, nullptr, r.transfer), r.worth);
  }
}

TEST(ChunkMapTest, WriteAndReadBackThroughTheDisk) {
  files::testing::TempDir dir;
  Bytes content;
  AppendRandom(&content, 700000, 3);
  MemoryFile f(content);
  ChunkMap map;
  Error e;
  map.CreateFromPath(f.path.c_str(), &e);
  ASSERT_FALSE(e.Test());

  const std::string path = dir / "map";
  map.Write(path.c_str(), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "a stored map is read-only";

  ChunkMap back;
  back.Read(path.c_str(), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
  EXPECT_EQ(back.Bytes().ToString(), map.Bytes().ToString());
  EXPECT_EQ(back.ChunkCount(), map.ChunkCount());

  // A damaged stored map fails with the path named.
  chmod(path.c_str(), 0644);
  {
    std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(5);
    io.put('\x55');
  }
  ChunkMap damaged;
  Error bad;
  damaged.Read(path.c_str(), &bad);
  EXPECT_EQ(bad.FmtText().ToString(),
            "Chunk map format error: 'disk', '" + path + "', 'digest mismatch!'");

  // A target that cannot be replaced (a non-empty directory) is an error the caller sees, and the
  // temporary file is gone (the directory's check fails the test otherwise).
  const std::string blocked = dir / "blocked";
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  std::ofstream(blocked + "/keep") << "x";
  Error renameError;
  {
    files::testing::QuickRetries quick;
    map.Write(blocked.c_str(), &renameError);
  }
  EXPECT_TRUE(renameError.Test());
  struct stat keep;
  EXPECT_EQ(stat((blocked + "/keep").c_str(), &keep), 0);

  Error missing;
  ChunkMap none;
  none.Read((dir / "absent").c_str(), &missing);
  EXPECT_TRUE(missing.Test());
}

// --- Several threads

// The map Create makes of the file at path on the calling thread, the reference for the threaded
// one.
StrBuf SerialMap(const std::string& path) {
  std::unique_ptr<FileSys> file(FileSys::MakeForType(TYPE_BINARY));
  file->SetPath(StrPtr(path.c_str()));
  Error e;
  file->Open(FOM_READ, &e);
  ChunkMap map;
  map.Create(file.get(), &e, nullptr);
  file->Close(&e);
  EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
  return map.Bytes();
}

// The map through CreateFromPath with plan is the one Create makes, byte for byte, and its records
// are the chooser's chunks with their digests; it was made on several threads when threaded.
void ExpectSameMap(const Bytes& content, ChunkMapPlan plan, bool threaded = true) {
  MemoryFile f(content);
  ChunkMap map;
  Error e;
  bool wasThreaded = !threaded;
  plan.threaded = &wasThreaded;
  map.CreateFromPath(f.path.c_str(), &e, plan);
  ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
  EXPECT_EQ(wasThreaded, threaded);
  const StrBuf serial = SerialMap(f.path);
  ASSERT_EQ(map.Bytes().Length(), serial.Length());
  EXPECT_EQ(std::memcmp(map.Bytes().Text(), serial.Text(), serial.Length()), 0);

  const std::vector<size_t> lengths = OracleLengths(content);
  const std::vector<ChunkRecord> got = Records(&map);
  ASSERT_EQ(got.size(), lengths.size());
  EXPECT_EQ(map.ChunkCount(), static_cast<int64_t>(lengths.size()));
  size_t offset = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(static_cast<size_t>(got[i].offset), offset);
    ASSERT_EQ(static_cast<size_t>(got[i].length), lengths[i]);
    ASSERT_EQ(got[i].digest.ToString(), HexOfBlake3(content.data() + offset, lengths[i]));
    offset += lengths[i];
  }
}

ChunkMapPlan SmallPlan(int threads, size_t segment) {
  ChunkMapPlan plan;
  plan.parallelFrom = 0;
  plan.threads = threads;
  plan.segmentSize = segment;
  return plan;
}

Bytes Random(size_t n, uint64_t seed) {
  Bytes out;
  AppendRandom(&out, n, seed);
  return out;
}

// Zeros (every chunk a largest one), a random 64-byte blob, then random data: the blob ends with
// a position whose hash is at most the threshold, so a chunk ends right after it.
Bytes ZerosThenCutAt(size_t cut) {
  Bytes blob;
  Splitmix r(7);
  uint64_t h = ~uint64_t{0};
  for (size_t p = 0;; ++p) {
    blob.push_back(static_cast<uint8_t>(r.Next() >> 56));
    h = (h << 1) + ChunkerTmpl::kGear64[blob.back()];
    if (p >= 64 && h <= ChunkerTmpl::kThreshold) break;
  }
  Bytes out(cut - 64, 0);
  out.insert(out.end(), blob.end() - 64, blob.end());
  AppendRandom(&out, 3'000'000, 8);
  return out;
}

// Files of every kind through plans whose segments put their borders everywhere: inside chunks,
// on cuts, shorter than the least chunk (segments without a chunk start), a run of zeros whose
// chunks the guesses never meet (every chunk then cut on the way) or always meet, files around a
// segment's size, and files too small for the threads at all.
TEST(ChunkMapParallelTest, EveryPlanGivesTheSerialMap) {
  const size_t kMax = ChunkerTmpl::kMaxSize;
  const Bytes random = Random(6'000'000, 3);
  const std::vector<size_t> cuts = OracleLengths(random);
  const size_t thirdCut = cuts[0] + cuts[1] + cuts[2];
  const Bytes zeros(7 * kMax + 777, 0);
  // One cut exactly at 5 * 245760, the plan's segment border; checked against the chooser below.
  const Bytes planted = ZerosThenCutAt(5 * 245760);
  Bytes mixed = MixedContent(9'000'000);
  mixed.insert(mixed.begin(), 333, 0xA5);

  struct Row {
    const char* what;
    const Bytes* content;
    size_t size;  // a prefix of content
    ChunkMapPlan plan;
    bool threaded = true;
  };
  const Bytes empty;
  const std::vector<Row> rows = {
      {"empty", &empty, 0, SmallPlan(4, 300000)},
      {"one byte", &random, 1, SmallPlan(4, 300000)},
      {"the least chunk", &random, ChunkerTmpl::kMinSize, SmallPlan(3, 65536)},
      {"one past the least chunk", &random, ChunkerTmpl::kMinSize + 1, SmallPlan(3, 65536)},
      {"random, segments inside chunks", &random, random.size(), SmallPlan(4, 65536)},
      {"random, segments of 300000", &random, random.size(), SmallPlan(3, 300000)},
      {"random, a segment ending at a cut", &random, random.size(), SmallPlan(2, thirdCut)},
      {"random, a segment less one", &random, 4 * 500000 - 1, SmallPlan(4, 500000)},
      {"random, whole segments", &random, 4 * 500000, SmallPlan(4, 500000)},
      {"random, a segment and one", &random, 4 * 500000 + 1, SmallPlan(4, 500000)},
      {"random, one segment", &random, random.size(), SmallPlan(8, random.size())},
      {"zeros, guesses never meet", &zeros, zeros.size(), SmallPlan(4, 700000)},
      {"zeros, cuts on segment borders", &zeros, zeros.size(), SmallPlan(3, kMax)},
      {"zeros ending at a segment border", &zeros, 6 * kMax, SmallPlan(3, 2 * kMax)},
      {"a cut on a segment border", &planted, planted.size(), SmallPlan(3, 245760)},
      {"random, zeros, a pattern", &mixed, mixed.size(), SmallPlan(5, 1 << 20)},
      {"below the threshold", &random, random.size(),
       [] {
         ChunkMapPlan p = SmallPlan(4, 65536);
         p.parallelFrom = 6'000'001;
         return p;
       }(),
       false},
      {"one thread", &random, random.size(), SmallPlan(1, 65536), false},
  };
  const std::vector<size_t> plantedCuts = OracleLengths(planted);
  size_t at = 0;
  bool plantedOnBorder = false;
  for (size_t n : plantedCuts) plantedOnBorder |= (at += n) == 5 * 245760;
  ASSERT_TRUE(plantedOnBorder) << "the fixture puts a cut on the border";
  ASSERT_EQ(OracleLengths(zeros)[0], kMax) << "zeros cut at the largest chunk";

  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ExpectSameMap(Bytes(r.content->begin(), r.content->begin() + r.size), r.plan, r.threaded);
  }
}

// The default plan on a file past the default threshold, several segments per thread.
TEST(ChunkMapParallelTest, DefaultPlanOnALargeFile) {
  Bytes content = MixedContent(20u << 20);
  AppendRandom(&content, 1'234'567, 9);
  ExpectSameMap(content, ChunkMapPlan());
}

// Reads the threads make that fail, end early or find the file longer than its size: the map is
// then made again the serial way, from the file as it is, rather than from what the threads got.
std::atomic<int> g_reads{0};
std::atomic<int> g_failAt{0};
std::string g_growPath;

ssize_t FailingRead(int fd, void* buffer, size_t size, off_t offset) {
  if (++g_reads == g_failAt) {
    errno = EIO;
    return -1;
  }
  return pread(fd, buffer, size, offset);
}

ssize_t ShrunkRead(int fd, void* buffer, size_t size, off_t offset) {
  return offset >= 2'000'000 ? 0 : pread(fd, buffer, size, offset);
}

ssize_t GrowingRead(int fd, void* buffer, size_t size, off_t offset) {
  struct stat st;
  if (fstat(fd, &st) == 0 && offset >= st.st_size && g_reads++ == 0)
    std::ofstream(g_growPath, std::ios::binary | std::ios::app).write("more bytes", 10);
  return pread(fd, buffer, size, offset);
}

TEST(ChunkMapParallelTest, FailedOrShortReadsMapTheFileAgainSerially) {
  Bytes content = Random(5'000'000, 11);
  MemoryFile f(content);
  const StrBuf serial = SerialMap(f.path);
  // Maps the file with the threads reading through readAt; whether threads made the map.
  auto mapWith = [&](ChunkMapPlan::ReadAt readAt, ChunkMap* map) {
    ChunkMapPlan plan = SmallPlan(4, 400000);
    plan.readAt = readAt;
    bool threaded = true;
    plan.threaded = &threaded;
    Error e;
    map->CreateFromPath(f.path.c_str(), &e, plan);
    EXPECT_FALSE(e.Test());
    return threaded;
  };
  for (int failAt : {1, 5, 30}) {
    SCOPED_TRACE(failAt);
    g_reads = 0;
    g_failAt = failAt;
    ChunkMap map;
    EXPECT_FALSE(mapWith(FailingRead, &map));
    EXPECT_GE(g_reads.load(), failAt) << "the threads' reads were used";
    EXPECT_EQ(map.Bytes().ToString(), serial.ToString());
  }
  {
    SCOPED_TRACE("the file ends early");
    ChunkMap map;
    EXPECT_FALSE(mapWith(ShrunkRead, &map));
    EXPECT_EQ(map.Bytes().ToString(), serial.ToString());
  }
  {
    SCOPED_TRACE("the file grows");
    g_reads = 0;
    g_growPath = f.path;
    ChunkMap map;
    mapWith(GrowingRead, &map);
    EXPECT_EQ(map.TotalSize(), static_cast<int64_t>(content.size()) + 10);
    EXPECT_EQ(map.Bytes().ToString(), SerialMap(f.path).ToString());
  }
}

// A read that throws on a thread (here anything but a memory failure; the calling thread reads
// slowly, so the threads take segments): the exception stays on that thread, and the map is made
// again the serial way.
std::thread::id g_caller;
std::atomic<int> g_thrown{0};

ssize_t ThrowingReadOffTheCaller(int fd, void* buffer, size_t size, off_t offset) {
  if (std::this_thread::get_id() != g_caller) {
    ++g_thrown;
    throw std::runtime_error("read refused");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return pread(fd, buffer, size, offset);
}

TEST(ChunkMapParallelTest, AThreadThatThrowsMapsTheFileAgainSerially) {
  const Bytes content = Random(5'000'000, 12);
  MemoryFile f(content);
  g_caller = std::this_thread::get_id();
  g_thrown = 0;
  ChunkMapPlan plan = SmallPlan(4, 400000);
  plan.readAt = ThrowingReadOffTheCaller;
  bool threaded = true;
  plan.threaded = &threaded;
  ChunkMap map;
  Error e;
  map.CreateFromPath(f.path.c_str(), &e, plan);
  EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
  EXPECT_FALSE(threaded);
  EXPECT_GT(g_thrown.load(), 0) << "a thread's read threw";
  EXPECT_EQ(map.Bytes().ToString(), SerialMap(f.path).ToString());
}

// A file that cannot be opened or read fails as it does on one thread.
TEST(ChunkMapParallelTest, UnreadableFilesFailAsOnOneThread) {
  files::testing::TempDir dir;
  const std::string directory = dir / "directory";
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  for (const std::string& path : {dir / "absent", directory}) {
    SCOPED_TRACE(path);
    ChunkMapPlan serialPlan;
    serialPlan.parallelFrom = std::numeric_limits<int64_t>::max();
    ChunkMap one, many;
    Error oneError, manyError;
    one.CreateFromPath(path.c_str(), &oneError, serialPlan);
    many.CreateFromPath(path.c_str(), &manyError, SmallPlan(4, 65536));
    ASSERT_TRUE(oneError.Test());
    EXPECT_EQ(manyError.FmtText().ToString(), oneError.FmtText().ToString());
    EXPECT_EQ(many.Bytes().ToString(), one.Bytes().ToString());
  }
}

}  // namespace
