// The stream parser and collector on their own: entries reach the right handler whatever the piece
// sizes, malformed streams are refused (most before any entry reaches a handler), a failure
// survives to the end of the stream, and the collector writes back the stream it was given.
#include "files/applefork.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "files/testing/apple_stream.h"
#include "files/testing/file_test_util.h"
#include "support/error.h"
#include "support/messages/msgfiles.h"

namespace {

using files::testing::Entry;
using files::testing::kDouble;
using files::testing::kSingle;
using files::testing::Raw;
using files::testing::Stream;

// Writes down every call as text: "B<id>" for a begin, the data of each write, "E" for an end.
class Recorder : public AppleFork {
 public:
  explicit Recorder(std::vector<uint32_t> ids = {}) : ids_(std::move(ids)) {}

  bool WantsEntry(uint32_t id) override {
    if (ids_.empty()) return true;
    for (uint32_t want : ids_)
      if (want == id) return true;
    return false;
  }
  void BeginEntry(uint32_t id, Error*) override { log_ += "B" + std::to_string(id) + "["; }
  void WriteEntry(const char* data, int length, Error*) override { log_.append(data, length); }
  void EndEntry(Error*) override { log_ += "]"; }

  std::string log_;

 private:
  std::vector<uint32_t> ids_;
};

// Feeds the stream in pieces of the given size, each with a fresh Error as a caller that does not
// stop at the first failure would, and gives the first failure seen (the one at Finish included).
void FeedAll(AppleForkSplit* split, const std::string& stream, size_t piece, Error* first) {
  for (size_t at = 0; at < stream.size(); at += piece) {
    Error e;
    const size_t n = stream.size() - at < piece ? stream.size() - at : piece;
    split->Feed(stream.data() + at, static_cast<int>(n), &e);
    if (e.Test() && !first->Test()) first->CopyFrom(e);
  }
  Error e;
  split->Finish(&e);
  if (e.Test() && !first->Test()) first->CopyFrom(e);
}

TEST(AppleForkSplitTest, HandsEachEntryToTheFirstHandlerThatWantsIt) {
  const std::string fi = files::testing::FinderInfo();
  const std::string stream = Stream(kSingle, {{9, fi}, {2, "rsrc"}, {7, ""}, {1, "the data fork"}});
  for (size_t piece : {size_t{1}, size_t{5}, size_t{12}, size_t{26}, stream.size()}) {
    SCOPED_TRACE(testing::Message() << "pieces of " << piece);
    AppleForkSplit split;
    Recorder data({1});
    Recorder rest;
    split.AddHandler(&data);
    split.AddHandler(&rest);
    Error e;
    FeedAll(&split, stream, piece, &e);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(data.log_, "B1[the data fork]");
    EXPECT_EQ(rest.log_, "B9[" + fi + "]B2[rsrc]B7[]");
  }
}

TEST(AppleForkSplitTest, AcceptsAnEmptyEntryWhateverItsOffset) {
  // An entry without data lies nowhere; writers leave its offset at 0 or anywhere else.
  const std::string stream =
      Raw(kDouble, 0x00020000, 3, {{2, 62, 3}, {4, 0, 0}, {9, 65, 2}}, "abcxy");
  AppleForkSplit split;
  Recorder all;
  split.AddHandler(&all);
  Error e;
  FeedAll(&split, stream, 7, &e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(all.log_, "B2[abc]B4[]B9[xy]");
}

TEST(AppleForkSplitTest, RefusesMalformedStreams) {
  for (const files::testing::Malformed& row : files::testing::MalformedStreams()) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << row.name << ", pieces of " << piece);
      AppleForkSplit split;
      Recorder all;
      split.AddHandler(&all);
      Error e;
      FeedAll(&split, row.stream, piece, &e);
      ASSERT_TRUE(e.Test());
      EXPECT_TRUE(files::testing::Says(e, *row.error)) << e.FmtText().Text();
      if (row.refusedUpFront) {
        EXPECT_EQ(all.log_, "") << "an entry reached a handler";
      }
    }
  }
}

TEST(AppleForkSplitTest, SaysWhereAMisplacedEntryShouldBe) {
  const std::string stream = Raw(kDouble, 0x00020000, 2, {{9, 50, 4}, {2, 60, 2}}, "abcdef");
  AppleForkSplit split;
  Recorder all;
  split.AddHandler(&all);
  Error e;
  FeedAll(&split, stream, stream.size(), &e);
  EXPECT_EQ(e.FmtText(), StrBuf("AppleSingle/Double entry 2 starts at offset 60, not at 54 where "
                                "the entries before it end."));
}

TEST(AppleForkSplitTest, AnEntryNoHandlerWantsIsFatal) {
  AppleForkSplit split;
  Recorder data({1});
  split.AddHandler(&data);
  Error e;
  FeedAll(&split, Stream(kSingle, {{2, "rsrc"}, {1, "data"}}), 3, &e);
  EXPECT_TRUE(files::testing::Says(e, MsgFiles::AppleMissingHandler));
  EXPECT_TRUE(e.IsFatal());
  EXPECT_EQ(data.log_, "");
}

TEST(AppleForkSplitTest, AFailureIsKeptUntilFinishAndForgottenAfter) {
  AppleForkSplit split;
  Recorder all;
  split.AddHandler(&all);
  Error e;
  split.Feed("\x00\x05\x16\x00\x00\x01\x00\x00", 8, &e);  // version 1: not yet known
  EXPECT_FALSE(e.Test());
  split.Feed(std::string(18, '\0').data(), 18, &e);
  EXPECT_TRUE(files::testing::Says(e, MsgFiles::AppleBadHeader));
  // Whatever follows is ignored, even with an Error that holds nothing.
  const std::string good = Stream(kDouble, {{2, "x"}});
  Error later;
  split.Feed(good.data(), static_cast<int>(good.size()), &later);
  EXPECT_FALSE(later.Test());
  EXPECT_EQ(all.log_, "");
  Error atEnd;
  split.Finish(&atEnd);
  EXPECT_TRUE(files::testing::Says(atEnd, MsgFiles::AppleBadHeader)) << atEnd.FmtText().Text();
  // Finish starts the splitter afresh: a new stream with a new handler goes through.
  split.AddHandler(&all);
  Error again;
  FeedAll(&split, good, good.size(), &again);
  EXPECT_FALSE(again.Test()) << again.FmtText().Text();
  EXPECT_EQ(all.log_, "B2[x]");
}

TEST(AppleForkSplitTest, AnErrorHeldBeforeTheFeedLosesThePieceAndFailsTheStream) {
  AppleForkSplit split;
  Recorder all;
  split.AddHandler(&all);
  const std::string good = Stream(kDouble, {{2, "x"}});
  Error held;
  held.Set(MsgFiles::UnexpectedEof);
  split.Feed(good.data(), 10, &held);
  Error rest;
  split.Feed(good.data() + 10, static_cast<int>(good.size() - 10), &rest);
  split.Finish(&rest);
  EXPECT_TRUE(rest.Test()) << "a stream that lost a piece must not finish clean";
  EXPECT_EQ(all.log_, "");
}

// --- The collector

// Splits the stream into a collector and reads it back in pieces.
std::string Recombine(AppleForkCombine* combine, const std::string& stream, size_t inPiece,
                      int outPiece, Error* e) {
  AppleForkSplit split;
  split.AddHandler(combine);
  FeedAll(&split, stream, inPiece, e);
  std::string out;
  std::string buf(static_cast<size_t>(outPiece), '\0');
  for (;;) {
    const int n = combine->ReadOut(buf.data(), outPiece, e);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

TEST(AppleForkCombineTest, GivesBackTheStreamItWasGiven) {
  struct Row {
    const char* name;
    std::string stream;
  };
  const std::string fi = files::testing::FinderInfo();
  const Row rows[] = {
      {"AppleSingle", Stream(kSingle, {{9, fi}, {2, "resource"}, {1, "data"}})},
      {"AppleDouble", Stream(kDouble, {{9, fi}, {2, "resource"}})},
      {"data fork first", Stream(kSingle, {{1, "data"}, {2, "resource"}})},
      {"no entries", Stream(kDouble, {})},
      {"empty entries", Stream(kSingle, {{2, ""}, {1, ""}})},
  };
  for (const Row& row : rows) {
    for (int outPiece : {1, 13, 4096}) {
      SCOPED_TRACE(testing::Message() << row.name << ", read in pieces of " << outPiece);
      AppleForkCombine combine;
      Error e;
      const std::string out = Recombine(&combine, row.stream, 5, outPiece, &e);
      EXPECT_FALSE(e.Test()) << e.FmtText().Text();
      EXPECT_EQ(out, row.stream);
      EXPECT_EQ(combine.StreamSize(), row.stream.size());
    }
  }
}

TEST(AppleForkCombineTest, TheMagicFollowsTheDataFork) {
  // A stream sent as AppleSingle without a data fork comes back as what it is: AppleDouble.
  AppleForkCombine combine;
  Error e;
  const std::string out = Recombine(&combine, Stream(kSingle, {{2, "resource"}}), 64, 64, &e);
  EXPECT_EQ(out, Stream(kDouble, {{2, "resource"}}));
  EXPECT_FALSE(combine.HasDataFork());
}

TEST(AppleForkCombineTest, SpillsLargeEntriesToATemporaryFileAndRemovesIt) {
  const std::string tmp = std::getenv("TMPDIR");
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  const std::string stream =
      Stream(kSingle, {{9, files::testing::FinderInfo()}, {2, big}, {1, "d"}});
  AppleForkCombine combine;
  AppleForkSplit split;
  split.AddHandler(&combine);
  Error e;
  FeedAll(&split, stream, 4096, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  ASSERT_NE(combine.SpillPath(), nullptr);
  const std::string spill = combine.SpillPath();
  EXPECT_EQ(spill.compare(0, tmp.size(), tmp), 0) << spill << " is not in " << tmp;
  EXPECT_TRUE(files::testing::Exists(spill));
  std::string out;
  char buf[5000];
  for (int n; (n = combine.ReadOut(buf, sizeof buf, &e)) > 0;) out.append(buf, n);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_TRUE(out == stream) << "the stream read back differs";
  combine.Reset();
  EXPECT_FALSE(files::testing::Exists(spill));
}

TEST(AppleForkCombineTest, SmallEntriesStayInMemory) {
  AppleForkCombine combine;
  Error e;
  combine.BeginEntry(2, &e);
  const std::string chunk(AppleForkCombine::kSpillAbove, 'r');
  combine.WriteEntry(chunk.data(), static_cast<int>(chunk.size()), &e);
  combine.EndEntry(&e);
  EXPECT_EQ(combine.SpillPath(), nullptr);
  // Only once more than the limit is held does the next write move everything out.
  combine.BeginEntry(9, &e);
  combine.WriteEntry("x", 1, &e);
  EXPECT_EQ(combine.SpillPath(), nullptr);
  combine.WriteEntry("y", 1, &e);
  EXPECT_NE(combine.SpillPath(), nullptr);
  combine.EndEntry(&e);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(combine.StreamSize(), 26u + 24u + chunk.size() + 2u);
}

}  // namespace
