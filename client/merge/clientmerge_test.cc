// The merge engine without a server: the selector routing of the three-way merge (files, markers,
// counts, digests), the automatic choice of each class, the console dialogues answered by a
// scripted user, and putting the chosen file in place. It stays one file over 800 lines: every
// group drives the same MergeFixture (one merge of a file in a fresh directory, opened, fed its
// pieces and closed), which has no user outside this file.
#include "client/api/clientmerge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/merge/clientmerge3.h"
#include "client/testing/merge_user.h"
#include "files/digest.h"
#include "files/filesys.h"
#include "platform/testing/scoped_env.h"
#include "support/error.h"

namespace {

namespace fs = std::filesystem;
using client::testing::MergeUser;
using platform::testing::TempDir;

// A file that can't be opened reads as an empty string, just like an empty file, so comparing with
// "" does not show that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole content. The stream is closed when the function returns, so the bytes are on
// disk before the next step reads them.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Gives the digest in the text form the merge reports, so that a test can state the expected bytes
// and compare strings.
std::string Md5(const std::string& text) {
  MD5 md5;
  md5.Update(StrPtr(text.c_str(), static_cast<uint32_t>(text.size())));
  StrBuf out;
  md5.Final(&out);
  return out.ToString();
}

// Turns an absent digest into "<null>", which is no MD5 text, so one string comparison covers both
// a present and a missing digest.
std::string Str(const StrPtr* p) { return p ? p->ToString() : "<null>"; }

// Temporary files left in a directory.
std::vector<std::string> TempFiles(const std::string& dir) {
  // Looks only at the directory itself, in an unspecified order, so callers compare the number of
  // entries or check that there are none.
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".tmp") out.push_back(entry.path().string());
  return out;
}

// The bits add up MergeSelector values: 15 is base, theirs, yours and result; 10 is theirs and
// result (2 + 8); 12 is yours and result (4 + 8). With the conflict bit 16, 17 is base in a
// conflict, 26 theirs (16 + 8 + 2) and 28 yours (16 + 8 + 4).
struct Piece {
  int bits;  // -1: no bits sent
  std::string data;
};

// One merge of "file" in a fresh directory, opened, fed and closed.
class MergeFixture {
 public:
  // Writes yours first and creates the merge without opening it, so a test can still set names,
  // show-all, diff flags or their time. Members are destroyed in reverse order: user outlives the
  // merge that was given its address, but dir_ goes before merge. A test that looks for leftover
  // files must therefore reset merge itself.
  MergeFixture(int mode, const std::string& yours, uint32_t type = TYPE_TEXT) {
    path_ = dir_ / "file";
    WriteFile(path_, yours);
    merge.reset(ClientMerge::Create(&user, type, type, type, type, mode));
  }

  // Names, show-all, the base digest: what the services set before the open.
  void Open(const char* baseDigest = nullptr) {
    // A null digest leaves the merge without a base digest. The two-way merge then has only the
    // contents of the two sides to compare, which the "2 contents" rows of the automatic choice
    // rely on.
    if (baseDigest) {
      const StrBuf d(baseDigest);
      Error e;
      merge->SetExpectedDigest(&d, &e);
    }
    const StrBuf p(path_.c_str());
    Error e;
    merge->Open(&p, &e, nullptr, 0);
    // A fatal assertion in a helper leaves only the helper. The calling test goes on after a
    // failed open, and later failures may just follow from this one.
    ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
  }

  // Sends the pieces in order, closes the merge and then labels its files. The text goes through
  // c_str(), so a piece must not contain a NUL byte. Because of the labelling at the end, a test
  // that checks what stays in memory cannot use this method.
  void Feed(const std::vector<Piece>& pieces) {
    for (const Piece& p : pieces) {
      const StrBuf data(p.data.c_str());
      const StrBuf bits(std::to_string(p.bits).c_str());
      Error e;
      // The selector travels as decimal text, "26" for instance. For -1 a null pointer is passed
      // instead of the text "-1", which is how the whole content of a two-way merge arrives.
      merge->Write(&data, p.bits < 0 ? nullptr : &bits, &e);
      ASSERT_FALSE(e.Test());
    }
    Error e;
    merge->Close(&e);
    ASSERT_FALSE(e.Test()) << e.FmtText().ToString();
    // Asking for the files after the close puts base and result on disk.
    user.names = {{path_, "yours"}};
    // The labels let expected calls read "diff base theirs" in place of temporary paths that
    // change from run to run. A two-way merge has neither base nor result and returns null for
    // both, hence the checks.
    if (merge->BaseFile()) user.names.push_back({merge->BaseFile()->Path()->ToString(), "base"});
    user.names.push_back({merge->TheirFile()->Path()->ToString(), "theirs"});
    if (merge->ResultFile())
      user.names.push_back({merge->ResultFile()->Path()->ToString(), "result"});
  }

  // The names end the marker lines: "t" for theirs gives "==== THEIRS t".
  void SetNames(const char* base, const char* their, const char* your) {
    const StrBuf b(base), t(their), y(your);
    merge->SetNames(&b, &t, &y);
  }

  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }

  MergeUser user;
  std::unique_ptr<ClientMerge> merge;

 private:
  TempDir dir_;
  std::string path_;
};

// The conflict of the examples: common text, then base, theirs and yours inside a conflict.
const std::vector<Piece> kConflict = {
    {15, "common\n"}, {17, "base\n"}, {26, "theirs\n"}, {28, "yours\n"}, {15, "end\n"}};
// The middle piece lacks the base and yours bits, so theirs reads a, t, z while base and yours
// read a, z. It counts as one chunk of theirs.
const std::vector<Piece> kTheirsOnly = {{15, "a\n"}, {10, "t\n"}, {15, "z\n"}};
// The mirror case: yours reads a, y, z while base and theirs read a, z, which counts as one chunk
// of yours.
const std::vector<Piece> kYoursOnly = {{15, "a\n"}, {12, "y\n"}, {15, "z\n"}};
// The common piece "m" separates the two changes, so they count as one chunk of each side and no
// conflict. Theirs is a, t, m; yours is a, m, y; the merged text is a, t, m, y.
const std::vector<Piece> kBothSides = {{15, "a\n"}, {10, "t\n"}, {15, "m\n"}, {12, "y\n"}};

// --- Selectors

TEST(ClientMerge3Test, SelectorsRouteTextMarkersCountsAndDigests) {
  // The merged field covers the pieces that carry the result bit. In the conflict, piece 17 lacks
  // that bit, so "base" appears in the result file between markers but not in the merged text. The
  // field is compared only when no marker was written and no conflict counted; otherwise the
  // digest must be absent.
  struct Row {
    const char* name;
    std::vector<Piece> pieces;
    bool showAll;
    std::string result;
    std::string base, theirs, yours, merged;  // the bytes each digest covers
    int markers;
    int yoursChunks, theirsChunks, bothChunks, conflicts;
  };
  // In the third row "common" has no newline, so the result gets one before the marker to keep the
  // marker on a line of its own. Base stays "commonbaseend\n", and the digests cover the pieces
  // without the added newline. In the show-all row, piece 3 is text that base and theirs have and
  // yours lacks: it is shown under the ORIGINAL marker and adds no chunk to any count. Three
  // markers result: THEIRS, ORIGINAL and the end line.
  const std::vector<Row> rows = {
      {"common text only",
       {{15, "a\n"}, {15, "b\n"}, {15, "c\n"}},
       false,
       "a\nb\nc\n",
       "a\nb\nc\n",
       "a\nb\nc\n",
       "a\nb\nc\n",
       "a\nb\nc\n",
       0,
       0,
       0,
       0,
       0},
      {"one conflict", kConflict, false,
       "common\n>>>> ORIGINAL b\nbase\n==== THEIRS t\ntheirs\n==== YOURS y\nyours\n<<<<\nend\n",
       "common\nbase\nend\n", "common\ntheirs\nend\n", "common\nyours\nend\n",
       "common\ntheirs\nyours\nend\n", 4, 0, 0, 0, 1},
      {"a newline before a marker after a piece without one",
       {{15, "common"}, {17, "base"}, {26, "theirs\n"}, {28, "yours"}, {15, "end\n"}},
       false,
       "common\n>>>> ORIGINAL b\nbase\n==== THEIRS t\ntheirs\n==== YOURS y\nyours\n<<<<\nend\n",
       "commonbaseend\n",
       "commontheirs\nend\n",
       "commonyoursend\n",
       "commontheirs\nyoursend\n",
       4,
       0,
       0,
       0,
       1},
      {"changes on each side, no markers",
       {{15, "a\n"}, {10, "t\n"}, {12, "y\n"}, {14, "b\n"}},
       false,
       "a\nt\ny\nb\n",
       "a\n",
       "a\nt\nb\n",
       "a\ny\nb\n",
       "a\nt\ny\nb\n",
       0,
       1,
       1,
       1,
       0},
      {"show-all writes every marker and every piece",
       {{15, "a\n"}, {10, "t\n"}, {3, "gone\n"}, {15, "z\n"}},
       true,
       "a\n==== THEIRS t\nt\n>>>> ORIGINAL b\ngone\n<<<<\nz\n",
       "a\ngone\nz\n",
       "a\nt\ngone\nz\n",
       "a\nz\n",
       "a\nt\nz\n",
       3,
       0,
       1,
       0,
       0},
      {"a piece without bits goes nowhere",
       {{15, "a\n"}, {-1, "lost\n"}, {15, "b\n"}},
       false,
       "a\nb\n",
       "a\nb\n",
       "a\nb\n",
       "a\nb\n",
       "a\nb\n",
       0,
       0,
       0,
       0,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MergeFixture f(ClientMerge::kThreeWay, "on disk\n");
    f.SetNames("b", "t", "y");
    if (row.showAll) f.merge->SetShowAll();
    f.Open();
    // Asking for the paths before the feed puts the still empty base and result on disk, so here
    // the pieces arrive after the files were made. The other order, with content waiting in memory
    // until the close, is what most fixture tests go through.
    const std::string basePath = f.merge->BaseFile()->Path()->ToString();
    const std::string theirsPath = f.merge->TheirFile()->Path()->ToString();
    const std::string resultPath = f.merge->ResultFile()->Path()->ToString();
    f.Feed(row.pieces);
    EXPECT_EQ(ReadFile(resultPath), row.result);
    EXPECT_EQ(ReadFile(basePath), row.base);
    EXPECT_EQ(ReadFile(theirsPath), row.theirs);
    // MarkersWritten is not part of the ClientMerge interface. The cast is unchecked and holds
    // only because a three-way mode was asked for.
    auto* m3 = static_cast<ClientMerge3*>(f.merge.get());
    EXPECT_EQ(m3->MarkersWritten(), row.markers);
    EXPECT_EQ(f.merge->YoursChunks(), row.yoursChunks);
    EXPECT_EQ(f.merge->TheirsChunks(), row.theirsChunks);
    EXPECT_EQ(f.merge->BothChunks(), row.bothChunks);
    EXPECT_EQ(f.merge->ConflictChunks(), row.conflicts);
    EXPECT_EQ(Str(f.merge->YoursDigest()), Md5(row.yours));
    EXPECT_EQ(Str(f.merge->TheirsDigest()), Md5(row.theirs));
    EXPECT_EQ(Str(f.merge->MergedDigest()),
              row.markers || row.conflicts ? "<null>" : Md5(row.merged));
    // The scan of the result must agree with the count: one marker or more gives 0, none gives 1.
    EXPECT_EQ(f.merge->ResultHasNoMarkers(), row.markers ? 0 : 1);
    // Yours is never touched by the merge itself.
    EXPECT_EQ(ReadFile(f.path()), "on disk\n");
    // Deleting the merge removes its temporary files. It has to happen here, while the directory
    // still exists to be listed.
    f.merge.reset();
    EXPECT_EQ(TempFiles(f.dir().path()), std::vector<std::string>{});
  }
}

// Without names the marker lines keep the space that precedes the name; only the end marker has
// none. The conflict does not call for the BOTH marker, so that line is read through MarkerLine.
TEST(ClientMerge3Test, MarkerLinesWithoutNames) {
  MergeFixture f(ClientMerge::kThreeWay, "x\n");
  f.Open();
  f.Feed(kConflict);
  EXPECT_EQ(ReadFile(f.merge->ResultFile()->Path()->ToString()),
            "common\n>>>> ORIGINAL \nbase\n==== THEIRS \ntheirs\n==== YOURS \nyours\n<<<<\nend\n");
  auto* m3 = static_cast<ClientMerge3*>(f.merge.get());
  EXPECT_EQ(m3->MarkerLine(ClientMerge3::kMarkBoth).ToString(), "==== BOTH  ");
}

// Base and result wait in memory until something asks for them: an automatic choice of theirs
// makes neither file, and a large text goes to disk as it grows.
TEST(ClientMerge3Test, BaseAndResultReachTheDiskOnlyWhenNeeded) {
  {
    // Works without the fixture, because Feed asks for base and result after the close and would
    // put both on disk.
    SCOPED_TRACE("theirs chosen without looking");
    TempDir dir;
    const std::string path = dir / "file";
    WriteFile(path, "a\nz\n");
    MergeUser user;
    std::unique_ptr<ClientMerge> m(
        ClientMerge::Create(&user, TYPE_TEXT, TYPE_TEXT, TYPE_TEXT, TYPE_TEXT, 1));
    auto* m3 = static_cast<ClientMerge3*>(m.get());
    const StrBuf p(path.c_str());
    Error e;
    m->Open(&p, &e, nullptr, 0);
    for (const Piece& piece : kTheirsOnly) {
      const StrBuf data(piece.data.c_str()), bits(std::to_string(piece.bits).c_str());
      m->Write(&data, &bits, &e);
    }
    m->Close(&e);
    // Base and result are closed but still held in memory at this point, so the one temporary file
    // is theirs.
    EXPECT_EQ(TempFiles(dir.path()).size(), 1u);  // theirs only
    ASSERT_EQ(m->AutoChoice(kMergeSafe), kMergeAcceptTheirs);
    m->Select(kMergeAcceptTheirs, &e);
    EXPECT_FALSE(e.Test());
    // Checked after Select, so that neither the automatic choice nor putting theirs in place may
    // have made one of the two files.
    EXPECT_FALSE(m3->BaseOnDisk());
    EXPECT_FALSE(m3->ResultOnDisk());
    m.reset();
    EXPECT_EQ(ReadFile(path), "a\nt\nz\n");
    EXPECT_EQ(TempFiles(dir.path()), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a result larger than what is held");
    MergeFixture f(ClientMerge::kThreeWay, "x\n");
    f.Open();
    auto* m3 = static_cast<ClientMerge3*>(f.merge.get());
    const std::string line(1000, 'l');
    std::string all;
    Error e;
    // Each write adds 1001 bytes. After 1047 writes the text has 1048047 bytes, still within the
    // limit of 1048576; the 1048th brings it to 1049048 and ends the loop. The bits 12 leave the
    // base out, so it has nothing that could push it to disk.
    while (all.size() <= ClientMerge3::kHoldLimit) {
      const StrBuf data((line + "\n").c_str()), bits("12");
      f.merge->Write(&data, &bits, &e);
      all += line + "\n";
    }
    // Asked before Close and without calling ResultFile, which would itself put the result on
    // disk. Only passing the limit can have done it here.
    EXPECT_TRUE(m3->ResultOnDisk());
    EXPECT_FALSE(m3->BaseOnDisk());
    f.merge->Close(&e);
    EXPECT_FALSE(e.Test());
    // The bytes held in memory and those written after the switch to disk must join without a gap,
    // a repeat or a change of order.
    EXPECT_EQ(ReadFile(f.merge->ResultFile()->Path()->ToString()), all);
    EXPECT_EQ(ReadFile(f.merge->BaseFile()->Path()->ToString()), "");
  }
}

// The digest of the merged text is gone for good once a marker was written: a result edited back
// to marker-free text is no clean merge.
TEST(ClientMerge3Test, EditedResultStatusAndMarkerScan) {
  MergeFixture f(ClientMerge::kThreeWay, "x\n");
  f.SetNames("b", "t", "y");
  f.Open();
  f.Feed(kConflict);
  const std::string result = f.merge->ResultFile()->Path()->ToString();
  // The status says which known text the result now equals; a text that is neither theirs, yours
  // nor merged counts as edited. The marker scan is separate from it: "fixed\n<<<<\n" and the
  // marker-like text are both edited, but only the first still holds a marker.
  struct Row {
    const char* name;
    std::string content;
    MergeStatus status;
    int noMarkers;
  };
  // A marker counts only as a whole line with its name. With theirs named "t" the marker is "====
  // THEIRS t", so "==== THEIRS x" is plain text, and so is "<<<< not". The merged text is still
  // recognised by EditedResultStatus although MergedDigest stays null for it.
  const std::vector<Row> rows = {
      {"as written", ReadFile(result), kMergeAcceptEdited, 0},
      {"theirs", "common\ntheirs\nend\n", kMergeAcceptTheirs, 1},
      {"yours", "common\nyours\nend\n", kMergeAcceptYours, 1},
      {"the merged text", "common\ntheirs\nyours\nend\n", kMergeAcceptMerged, 1},
      {"a marker-like line that is no marker", "<<<< not\n==== THEIRS x\n", kMergeAcceptEdited, 1},
      {"one marker left", "fixed\n<<<<\n", kMergeAcceptEdited, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Overwrites the file behind the merge's back, as an editor would. Both answers must come from
    // the file as it is now, not from what was written to it during the feed.
    WriteFile(result, row.content);
    EXPECT_EQ(f.merge->EditedResultStatus(), row.status);
    EXPECT_EQ(f.merge->ResultHasNoMarkers(), row.noMarkers);
    EXPECT_EQ(f.merge->MergedDigest(), nullptr);
  }
}

// --- Automatic choice

TEST(ClientMergeTest, AutoChoiceByClassAndMode) {
  // The index into want and message is the mode passed to AutoChoice: 0 auto, 1 safe, 2 force. An
  // empty message means the same text as at index 0, so a row spells out the others only where
  // they differ.
  struct Row {
    const char* name;
    int mode;  // merge mode
    std::vector<Piece> pieces;
    bool showAll;
    std::string yours;       // two-way: yours on disk
    std::string theirs;      // two-way: what the server sends
    const char* baseDigest;  // two-way: the base digest, or null
    MergeStatus want[3];     // for auto, safe, force
    std::string message[3];
  };
  const std::string kChunks = "Diff chunks: ";
  // Rows keep a bare pointer to this text as their base digest, so it must outlive them and stay
  // unchanged.
  const std::string same = Md5("same\n");
  const std::string other = Md5("other\n");
  // With a conflict, auto and safe skip and force takes the result with its markers as edited.
  // When both sides changed without a conflict, auto takes the merged text but safe still skips.
  // Show-all writes markers into that same merge, so it no longer counts as merged: auto skips and
  // force gives edited, although the count of conflicts is 0. In the two-way rows a side counts as
  // changed when its digest differs from the base digest; two sides changed alike lead to theirs.
  const std::vector<Row> rows = {
      {"3: a conflict",
       ClientMerge::kThreeWay,
       kConflict,
       false,
       "",
       "",
       nullptr,
       {kMergeSkip, kMergeSkip, kMergeAcceptEdited},
       {kChunks + "0 yours + 0 theirs + 0 both + 1 conflicting", "", ""}},
      {"3: only theirs changed",
       ClientMerge::kThreeWay,
       kTheirsOnly,
       false,
       "",
       "",
       nullptr,
       {kMergeAcceptTheirs, kMergeAcceptTheirs, kMergeAcceptTheirs},
       {kChunks + "0 yours + 1 theirs + 0 both + 0 conflicting", "", ""}},
      {"3: only yours changed",
       ClientMerge::kThreeWay,
       kYoursOnly,
       false,
       "",
       "",
       nullptr,
       {kMergeAcceptYours, kMergeAcceptYours, kMergeAcceptYours},
       {kChunks + "1 yours + 0 theirs + 0 both + 0 conflicting", "", ""}},
      {"3: both sides changed",
       ClientMerge::kThreeWay,
       kBothSides,
       false,
       "",
       "",
       nullptr,
       {kMergeAcceptMerged, kMergeSkip, kMergeAcceptMerged},
       {kChunks + "1 yours + 1 theirs + 0 both + 0 conflicting", "", ""}},
      {"3: both sides, shown all",
       ClientMerge::kThreeWay,
       kBothSides,
       true,
       "",
       "",
       nullptr,
       {kMergeSkip, kMergeSkip, kMergeAcceptEdited},
       {kChunks + "1 yours + 1 theirs + 0 both + 0 conflicting", "", ""}},
      {"32: no chunks",
       ClientMerge::kThreeWayNoBase,
       {{15, "a\n"}},
       false,
       "",
       "",
       nullptr,
       {kMergeAcceptTheirs, kMergeAcceptTheirs, kMergeAcceptTheirs},
       {kChunks + "0 between yours and theirs (no common base)", "", ""}},
      {"32: theirs differs",
       ClientMerge::kThreeWayNoBase,
       kTheirsOnly,
       false,
       "",
       "",
       nullptr,
       {kMergeSkip, kMergeSkip, kMergeAcceptTheirs},
       {kChunks + "1 between yours and theirs (no common base)", "", ""}},
      {"2 digests: theirs changed",
       ClientMerge::kTwoWay,
       {},
       false,
       "same\n",
       "other\n",
       same.c_str(),
       {kMergeAcceptTheirs, kMergeAcceptTheirs, kMergeAcceptTheirs},
       {"Non-text diff: 0 yours + 1 theirs + 0 both + 0 conflicting", "", ""}},
      {"2 digests: yours changed",
       ClientMerge::kTwoWay,
       {},
       false,
       "other\n",
       "same\n",
       same.c_str(),
       {kMergeAcceptYours, kMergeAcceptYours, kMergeAcceptYours},
       {"Non-text diff: 1 yours + 0 theirs + 0 both + 0 conflicting", "", ""}},
      {"2 digests: both alike",
       ClientMerge::kTwoWay,
       {},
       false,
       "other\n",
       "other\n",
       same.c_str(),
       {kMergeAcceptTheirs, kMergeAcceptTheirs, kMergeAcceptTheirs},
       {"Non-text diff: 0 yours + 0 theirs + 1 both + 0 conflicting", "", ""}},
      {"2 digests: conflicting",
       ClientMerge::kTwoWay,
       {},
       false,
       "other\n",
       "third\n",
       same.c_str(),
       {kMergeSkip, kMergeSkip, kMergeSkip},
       {"Non-text diff: 0 yours + 0 theirs + 0 both + 1 conflicting", "", ""}},
      {"2 contents: identical",
       ClientMerge::kTwoWay,
       {},
       false,
       "same\n",
       "same\n",
       nullptr,
       {kMergeAcceptTheirs, kMergeAcceptTheirs, kMergeAcceptTheirs},
       {"Non-text diff: 0 yours + 0 theirs + 1 both + 0 conflicting", "", ""}},
      {"2 contents: different",
       ClientMerge::kTwoWay,
       {},
       false,
       "same\n",
       "other\n",
       nullptr,
       {kMergeSkip, kMergeSkip, kMergeSkip},
       {"Must resolve manually.", "Must resolve manually.", "Non-text file merge."}},
  };
  (void)other;
  for (const Row& row : rows) {
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(std::string(row.name) + ", mode " + std::to_string(mode));
      // A new merge for each mode keeps the recorded calls apart, so the check below can demand
      // exactly one message.
      MergeFixture f(row.mode, row.yours);
      if (row.showAll) f.merge->SetShowAll();
      f.Open(row.baseDigest);
      // The two-way merge takes the content of theirs as one piece without bits. The three-way
      // merge would drop such a piece.
      if (row.mode == ClientMerge::kTwoWay)
        f.Feed({{-1, row.theirs}});
      else
        f.Feed(row.pieces);
      EXPECT_EQ(f.merge->AutoChoice(mode), row.want[mode]);
      const std::string& message = row.message[mode].empty() ? row.message[0] : row.message[mode];
      EXPECT_EQ(f.user.calls, std::vector<std::string>{"message " + message});
    }
  }
}

// Sides that cannot both be read are not known to be alike: theirs must not then replace yours.
TEST(ClientMerge2Test, AnUnreadableSideIsNoIdenticalFile) {
  MergeFixture f(ClientMerge::kTwoWay, "same\n");
  f.Open();
  f.Feed({{-1, "same\n"}});
  // Removed only after the close, so opening and feeding succeed and the comparison is the first
  // to find yours gone. With the file in place the same contents would give theirs.
  fs::remove(f.path());
  EXPECT_EQ(f.merge->AutoChoice(kMergeSafe), kMergeSkip);
  EXPECT_EQ(f.user.calls, std::vector<std::string>{"message Must resolve manually."});
}

// --- Dialogues

struct DialogueRow {
  // An empty prompts list means the prompts are not compared. Empty calls are compared only when
  // prompts is empty too, so a row with neither still demands that no call was made after the
  // first message.
  const char* name;
  int mode;
  std::vector<Piece> pieces;
  std::vector<std::string> answers;
  MergeStatus want;
  // Prompts asked, in order (only those listed are compared when partial).
  std::vector<std::string> prompts;
  // Calls on the user after the automatic choice's message, in order.
  std::vector<std::string> calls;
  // What the edit and merge tools write into the file they get ("" leaves it).
  std::string edit;
  // The default lets rows that use no merge tool leave the field out.
  std::string mergeTool = std::string();
};

// The common start of the prompt; the suggested answer and a colon follow it, as in "e: " or "at:
// ". An empty answer takes that suggestion.
const std::string kP3 = "Accept(a) Edit(e) Diff(d) Merge (m) Skip(s) Help(?) ";
const std::string kMarkersQ = "There are still change markers: confirm accept (y/n)? ";
const std::string kMergedQ = "Use 'ae' to indicate original edits: confirm accept merge (y/n)? ";
const std::string kOverrideQ = "This overrides your changes: confirm accept (y/n)? ";
const std::string kUnknown = "message Unknown flag.  Try ? for help.";

// Queues the answers of a row, runs the dialogue and compares its outcome. Yours on disk has the
// same text as the yours side of kConflict, so the file agrees with the pieces in those rows.
void RunDialogueRows(const std::vector<DialogueRow>& rows) {
  for (const DialogueRow& row : rows) {
    SCOPED_TRACE(row.name);
    MergeFixture f(row.mode, "common\nyours\nend\n");
    f.SetNames("b", "t", "y");
    // These flags must come back at the end of each recorded diff call, as in "diff base theirs 1
    // -dw".
    const StrBuf flags("-dw");
    f.merge->SetDiffFlags(&flags);
    f.Open();
    f.Feed(row.pieces);
    for (const std::string& a : row.answers) f.user.AddAnswer(a);
    // Stands in for an editor and writes the same text into whichever file it is given, be it
    // result, theirs or yours. Capturing row by reference works because the fixture dies before
    // the row does.
    f.user.onEdit = [&row](FileSys* file, Error*) {
      if (!row.edit.empty()) WriteFile(file->Path()->ToString(), row.edit);
    };
    f.user.onMerge = [&row](FileSys* result, Error*) {
      if (!row.mergeTool.empty()) WriteFile(result->Path()->ToString(), row.mergeTool);
    };
    Error e;
    EXPECT_EQ(f.merge->AskUser(&e), row.want);
    // Holds for the rows that end in kMergeQuit as well: a prompt that fails is reported through
    // the status and not through the error.
    EXPECT_FALSE(e.Test());
    if (!row.prompts.empty()) {
      EXPECT_EQ(f.user.Prompts(), row.prompts);
    }
    // The dialogue starts with an automatic choice, whose message is the first recorded call.
    // Skipping it this way needs at least one call to be there.
    std::vector<std::string> calls(f.user.calls.begin() + 1, f.user.calls.end());
    if (!row.calls.empty() || row.prompts.empty()) {
      EXPECT_EQ(calls, row.calls);
    }
  }
}

// Accepting asks for a confirmation in three cases: markers are left in the result, the merged
// text is taken while the result is not that text, or theirs would override changes of yours. A
// "no" leads back to the main prompt with its suggestion unchanged.
TEST(ClientMerge3Test, DialogueAnswersDefaultsAndConfirmations) {
  // In the first row the empty answer takes "e", the edit turns the result into theirs, and the
  // suggestion becomes "at"; the next empty answer takes that, and "y" confirms the loss of yours.
  // In the merge tool row the result ends up as the merged text, so "am" is accepted without the
  // question that "am" on an untouched conflict raises. In the failed confirmation row the answers
  // run out after "at": the question counts as a no, the main prompt comes back, fails too and
  // quits, which makes three prompts.
  const std::vector<DialogueRow> rows = {
      {"an empty answer edits a result with markers; an edit to theirs then suggests theirs",
       ClientMerge::kThreeWay,
       kConflict,
       {"", "", "y"},
       kMergeAcceptTheirs,
       {kP3 + "e: ", kP3 + "at: ", kOverrideQ},
       {"edit result"},
       "common\ntheirs\nend\n"},
      {"an edit that leaves the markers keeps 'e' and asks before accepting",
       ClientMerge::kThreeWay,
       kConflict,
       {"", "", "ae", "n", "ae", "y"},
       kMergeAcceptEdited,
       {kP3 + "e: ", kP3 + "e: ", kP3 + "e: ", kMarkersQ, kP3 + "e: ", kMarkersQ},
       {"edit result", "edit result"},
       ""},
      {"an edit that removes the markers accepts without asking",
       ClientMerge::kThreeWay,
       kConflict,
       {"e", "ae"},
       kMergeAcceptEdited,
       {kP3 + "e: ", kP3 + "ae: "},
       {"edit result"},
       "resolved by hand\n"},
      {"an edit back to yours suggests an edit",
       ClientMerge::kThreeWay,
       kConflict,
       {"e", "a"},
       kMergeAcceptEdited,
       {kP3 + "e: ", kP3 + "ae: "},
       {"edit result"},
       "common\nyours\nend\n"},
      {"'a' takes the suggestion",
       ClientMerge::kThreeWay,
       kBothSides,
       {"a"},
       kMergeAcceptMerged,
       {kP3 + "am: "},
       {},
       ""},
      {"'am' on a conflict asks first",
       ClientMerge::kThreeWay,
       kConflict,
       {"am", "Y"},
       kMergeAcceptMerged,
       {kP3 + "e: ", kMergedQ},
       {},
       ""},
      {"'at' without changes of yours asks nothing",
       ClientMerge::kThreeWay,
       kTheirsOnly,
       {"at"},
       kMergeAcceptTheirs,
       {kP3 + "at: "},
       {},
       ""},
      {"only two characters count",
       ClientMerge::kThreeWay,
       kTheirsOnly,
       {"ayes"},
       kMergeAcceptYours,
       {},
       {},
       ""},
      {"'s' with more is an unknown flag",
       ClientMerge::kThreeWay,
       kTheirsOnly,
       {"sx", "zz", "s"},
       kMergeSkip,
       {},
       {kUnknown, kUnknown},
       ""},
      {"the four diffs",
       ClientMerge::kThreeWay,
       kYoursOnly,
       {"d", "dm", "dt", "dy", ""},
       kMergeAcceptYours,
       {},
       {"diff yours result 1 -dw", "diff base result 1 -dw", "diff base theirs 1 -dw",
        "diff base yours 1 -dw"},
       ""},
      {"editing theirs or yours does not re-evaluate",
       ClientMerge::kThreeWay,
       kTheirsOnly,
       {"et", "ey", ""},
       kMergeAcceptTheirs,
       {kP3 + "at: ", kP3 + "at: ", kP3 + "at: "},
       {"edit theirs", "edit yours"},
       "changed\n"},
      {"the merge tool's result is evaluated again",
       ClientMerge::kThreeWay,
       kConflict,
       {"m", ""},
       kMergeAcceptMerged,
       {kP3 + "e: ", kP3 + "am: "},
       {"merge base theirs yours result"},
       "",
       "common\ntheirs\nyours\nend\n"},
      {"a failed prompt quits", ClientMerge::kThreeWay, kConflict, {}, kMergeQuit, {}, {}, ""},
      {"a failed confirmation is a no",
       ClientMerge::kThreeWay,
       kConflict,
       {"at"},
       kMergeQuit,
       {kP3 + "e: ", kOverrideQ, kP3 + "e: "},
       {},
       ""},
      {"no base: theirs differs, so forcing suggests theirs",
       ClientMerge::kThreeWayNoBase,
       kTheirsOnly,
       {""},
       kMergeAcceptTheirs,
       {kP3 + "at: "},
       {},
       ""},
  };
  RunDialogueRows(rows);
}

// Both "?" and "h" print the help and return to the prompt, so the 28 lines arrive twice before
// "s" ends the dialogue. The indexes below point into the first copy.
TEST(ClientMerge3Test, DialogueHelp) {
  MergeFixture f(ClientMerge::kThreeWay, "x\n");
  f.Open();
  f.Feed(kTheirsOnly);
  f.user.AddAnswer("?");
  f.user.AddAnswer("h");
  f.user.AddAnswer("s");
  Error e;
  EXPECT_EQ(f.merge->AskUser(&e), kMergeSkip);
  // Must stop the test on a mismatch, since the lines below index into the list without a check.
  ASSERT_EQ(f.user.helpLines.size(), 2 * 28u);
  const std::vector<std::string> some(f.user.helpLines.begin(), f.user.helpLines.begin() + 5);
  EXPECT_EQ(some, (std::vector<std::string>{"Three-way merge options:", "", "    Accept:",
                                            "            at              Keep only changes to "
                                            "their file.",
                                            "            ay              Keep only changes to "
                                            "your file."}));
  EXPECT_EQ(f.user.helpLines[21],
            "            m               Run '$Z7MERGE base theirs yours "
            "merged'.");
  EXPECT_EQ(f.user.helpLines[26],
            "The autoselected 'accept' option is shown in []'s on the prompt.");
  EXPECT_EQ(f.user.helpLines[27], "");
}

TEST(ClientMerge2Test, DialogueAnswersAndHelp) {
  // A binary file gets no edit choices in its prompt; diffs are answered in the dialogue although
  // the prompt does not list them.
  const std::string text = "Accept (at/ay) Edit (et/ey) Skip (s) Help (?) ";
  const std::string binary = "Accept (at/ay) Skip (s) Help (?) ";
  struct Row {
    const char* name;
    uint32_t type;
    std::string yours, theirs;
    std::vector<std::string> answers;
    MergeStatus want;
    std::vector<std::string> prompts;
    std::vector<std::string> calls;
  };
  const std::string base = Md5("base\n");
  // The base digest decides the default: the side that still equals "base\n" is the unchanged one,
  // and the other is suggested. In the third row both sides differ from it and from each other, so
  // there is no suggestion and the empty answer is reported as an unknown flag. No diff flags are
  // set in this test, so the recorded diff ends in a bare "-".
  const std::vector<Row> rows = {
      {"text: theirs changed, the default accepts theirs",
       TYPE_TEXT,
       "base\n",
       "new\n",
       {""},
       kMergeAcceptTheirs,
       {text + "at: "},
       {}},
      {"binary: yours changed, the default accepts yours",
       TYPE_BINARY,
       "mine\n",
       "base\n",
       {""},
       kMergeAcceptYours,
       {binary + "ay: "},
       {}},
      {"a conflict has no default; the tools and the help",
       TYPE_TEXT,
       "mine\n",
       "new\n",
       {"", "d", "et", "ey", "?", "s"},
       kMergeSkip,
       {},
       {kUnknown, "diff theirs yours 1 -", "edit theirs", "edit yours",
        "help Two-way merge options:"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MergeFixture f(ClientMerge::kTwoWay, row.yours, row.type);
    f.Open(base.c_str());
    f.Feed({{-1, row.theirs}});
    for (const std::string& a : row.answers) f.user.AddAnswer(a);
    Error e;
    EXPECT_EQ(f.merge->AskUser(&e), row.want);
    if (!row.prompts.empty()) {
      EXPECT_EQ(f.user.Prompts(), row.prompts);
    }
    std::vector<std::string> calls(f.user.calls.begin() + 1, f.user.calls.end());
    // Unlike in RunDialogueRows, the calls are compared in every row, so an empty list demands
    // that nothing was called.
    EXPECT_EQ(calls, row.calls);
    if (!f.user.helpLines.empty()) {
      EXPECT_EQ(f.user.helpLines.size(), 18u);
      EXPECT_EQ(f.user.helpLines[7], "            d               Diff their file against yours->");
      EXPECT_EQ(f.user.helpLines[16], "            ^C              Quit the resolve operation.");
    }
  }
}

// An answer source that never changes its answer (a script's input queue) must not keep a
// dialogue asking for ever.
TEST(ClientMergeTest, DialoguesGiveUpOnARepeatedAnswer) {
  struct Row {
    const char* name;
    int mode;
    std::vector<Piece> pieces;
    std::string answer;
    size_t prompts;
  };
  // In the confirmation row "at" answers the main prompt and then fails to answer the question
  // kMergeMaxSameAnswer times, which counts as a no. This repeats until the main prompt has had
  // the same answer kMergeMaxSameAnswer times. With a limit of n that makes n main prompts and n *
  // n questions, n * (n + 1) in total.
  const std::vector<Row> rows = {
      {"an unknown flag", ClientMerge::kThreeWay, kConflict, "x", kMergeMaxSameAnswer},
      {"an action that never ends the dialogue", ClientMerge::kThreeWay, kConflict, "d",
       kMergeMaxSameAnswer},
      {"a confirmation answered by neither y nor n", ClientMerge::kThreeWay, kConflict, "at",
       kMergeMaxSameAnswer * (kMergeMaxSameAnswer + 1)},
      {"two-way: an unknown flag", ClientMerge::kTwoWay, {{-1, "t\n"}}, "q", kMergeMaxSameAnswer},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MergeFixture f(row.mode, "y\n");
    f.Open();
    f.Feed(row.pieces);
    // The supply has to exceed the largest number of prompts expected; otherwise the dialogue
    // would quit because the answers ran out and not because of the limit. The prompt count
    // checked below tells the two apart.
    for (int i = 0; i < 1000; ++i) f.user.AddAnswer(row.answer);
    Error e;
    EXPECT_EQ(f.merge->AskUser(&e), kMergeQuit);
    EXPECT_EQ(f.user.Prompts().size(), row.prompts);
  }
  SCOPED_TRACE("alternating answers stop at the total bound");
  MergeFixture f(ClientMerge::kThreeWay, "y\n");
  f.Open();
  f.Feed(kConflict);
  // Switching between two valid diffs keeps the count of equal answers from building up, so only
  // the limit on the total number of prompts can end the dialogue.
  for (int i = 0; i < 1000; ++i) f.user.AddAnswer(i % 2 ? "d" : "dm");
  Error e;
  EXPECT_EQ(f.merge->AskUser(&e), kMergeQuit);
  EXPECT_EQ(f.user.Prompts().size(), static_cast<size_t>(kMergeMaxPrompts));
}

// --- Putting the choice in place

TEST(ClientMergeTest, SelectPutsTheChosenFileInPlace) {
  struct Row {
    const char* name;
    int mode;
    MergeStatus status;
    std::string want;
  };
  // The pieces have no conflict and write no markers, so merged and edited put the same bytes in
  // place. The two-way merge has no result file, so accepting a merged text leaves yours as it
  // was.
  const std::vector<Row> rows = {
      {"merged", ClientMerge::kThreeWay, kMergeAcceptMerged, "a\nt\nm\ny\n"},
      {"edited", ClientMerge::kThreeWay, kMergeAcceptEdited, "a\nt\nm\ny\n"},
      {"theirs", ClientMerge::kThreeWay, kMergeAcceptTheirs, "a\nt\nm\n"},
      {"yours", ClientMerge::kThreeWay, kMergeAcceptYours, "mine\n"},
      {"skip", ClientMerge::kThreeWay, kMergeSkip, "mine\n"},
      {"quit", ClientMerge::kThreeWay, kMergeQuit, "mine\n"},
      {"two-way theirs", ClientMerge::kTwoWay, kMergeAcceptTheirs, "a\nt\nm\ny\n"},
      {"two-way merged changes nothing", ClientMerge::kTwoWay, kMergeAcceptMerged, "mine\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Yours is made read-only before the open. Putting another file in its place has to work all
    // the same.
    MergeFixture f(row.mode, "mine\n");
    ::chmod(f.path().c_str(), 0444);
    f.Open();
    if (row.mode == ClientMerge::kTwoWay)
      f.Feed({{-1, "a\nt\nm\ny\n"}});
    else
      f.Feed(kBothSides);
    Error e;
    f.merge->Select(row.status, &e);
    EXPECT_FALSE(e.Test()) << e.FmtText().ToString();
    EXPECT_EQ(ReadFile(f.path()), row.want);
    // The chosen content moves to the path of yours; the file object of yours must go on naming
    // that path, because ChmodResult and later users of the merge work with it.
    EXPECT_EQ(f.merge->YourFile()->Path()->ToString(), f.path());
    f.merge->ChmodResult("rw", &e);
    struct stat st;
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    // For "rw" the owner's write bit is enough; "ro" below has to clear the write bits of owner,
    // group and others.
    EXPECT_NE(st.st_mode & 0200, 0u);
    f.merge->ChmodResult("ro", &e);
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    // Theirs and the result are marked delete-on-close. Once one of them has been put in place,
    // deleting the merge must remove only the files that remain under temporary names.
    f.merge.reset();
    EXPECT_EQ(ReadFile(f.path()), row.want);
    EXPECT_EQ(TempFiles(f.dir().path()), std::vector<std::string>{});
  }
}

// Theirs keeps the server's modification time, also once it is put in place of yours.
TEST(ClientMergeTest, TheirTime) {
  for (int mode : {ClientMerge::kTwoWay, ClientMerge::kThreeWay}) {
    SCOPED_TRACE(mode);
    MergeFixture f(mode, "mine\n");
    // The time is passed as decimal text in seconds, the unit of st_mtime, and is set before the
    // open.
    const StrBuf time("1700000123");
    f.merge->SetTheirTime(&time);
    f.Open();
    if (mode == ClientMerge::kTwoWay)
      f.Feed({{-1, "t\n"}});
    else
      f.Feed(kTheirsOnly);
    struct stat st;
    // Checked first on the closed temporary file: writing changes a file's modification time, so
    // the server's time must still stand after the last piece. The second check makes sure that
    // moving the file over yours keeps it.
    ASSERT_EQ(::stat(f.merge->TheirFile()->Path()->Text(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000123);
    Error e;
    f.merge->Select(kMergeAcceptTheirs, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000123);
  }
}

TEST(ClientMergeTest, CreateByMode) {
  MergeUser user;
  struct Row {
    int mode;
    bool base;
  };
  // Nothing is opened here: the file objects exist from creation on. Theirs alone gets the binary
  // type, which shows that the third type argument is the one for theirs.
  for (const Row& row : {Row{ClientMerge::kTwoWay, false}, Row{ClientMerge::kThreeWay, true},
                         Row{ClientMerge::kThreeWayNoBase, true}}) {
    SCOPED_TRACE(row.mode);
    std::unique_ptr<ClientMerge> m(
        ClientMerge::Create(&user, TYPE_TEXT, TYPE_TEXT, TYPE_BINARY, TYPE_TEXT, row.mode));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->BaseFile() != nullptr, row.base);
    EXPECT_EQ(m->ResultFile() != nullptr, row.base);
    EXPECT_EQ(m->TheirFile()->type_, static_cast<uint32_t>(TYPE_BINARY));
  }
  // An unknown mode gives null and no default class, so a caller that takes the mode from outside
  // has to check the pointer.
  EXPECT_EQ(ClientMerge::Create(&user, TYPE_TEXT, TYPE_TEXT, TYPE_TEXT, TYPE_TEXT, 3), nullptr);
}

}  // namespace
