// FileDiff against the system's diff and patch programs: exact texts where the shortest edit is
// unique, patch results where several are equally short, and the styles the other program lacks.
#include "files/diff/filediff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "files/diff/testing/diff_apply.h"
#include "files/diff/testing/diff_test_util.h"
#include "files/testing/file_test_util.h"
#include "support/error.h"
#include "support/testing/scoped_tunable.h"

namespace {

using files::testing::ReadFile;
using files::testing::WriteFile;
using files::testing::diff::Diff;

// Runs FileDiff over small tables, generated files and failing inputs, and judges the output
// against literal text, against the system diff, or by rebuilding the second file from it. Tests
// that need only the text write a pair into a TempDir and call Diff; those about streams,
// ownership and errors drive a FileDiff by hand in its calling order. Generated pairs come from
// fixed seeds, so a failing round can be run again.
struct Pair {
  const char* name;
  std::string a, b;
};

// Pairs whose shortest edit is unique, so both programs must print the same text.
const std::vector<Pair>& UniquePairs() {
  static const std::vector<Pair> pairs = {
      {"identical", "a\nb\nc\n", "a\nb\nc\n"},
      {"one line changed", "a\nb\n", "a\nc\n"},
      {"insert at start", "b\nc\n", "a\nb\nc\n"},
      {"insert in middle", "a\nc\n", "a\nb\nc\n"},
      {"insert at end", "a\nb\n", "a\nb\nc\n"},
      {"delete at start", "a\nb\nc\n", "b\nc\n"},
      {"delete in middle", "a\nb\nc\n", "a\nc\n"},
      {"delete at end", "a\nb\nc\n", "a\nb\n"},
      {"empty to lines", "", "a\nb\n"},
      {"lines to empty", "a\nb\n", ""},
      {"both lasts lack newline", "a\nb", "a\nc"},
      {"newline added at end", "a\nb", "a\nb\n"},
      {"newline removed at end", "a\nb\n", "a\nb"},
      {"first lacks newline, change before", "x\ny\nz", "X\ny\nz"},
      {"copy of a line appended", "x\nx\nx\n", "x\nx\nx\nx\n"},
      {"crlf lines", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"},
      {"changes 6 apart", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n",
       "1\n2\nX\n4\n5\n6\n7\n8\n9\nY\n11\n12\n13\n14\n15\n"},
      {"changes 7 apart", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n",
       "1\n2\nX\n4\n5\n6\n7\n8\n9\n10\nY\n12\n13\n14\n15\n16\n"},
      {"delete and insert in one hunk", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
       "1\n3\n4\n5\nnew\n6\n7\n8\n9\n"},
      {"block replaced by more lines", "a\nb\nc\nd\ne\nf\ng\n", "a\nb\nX\nY\nZ\nW\nf\ng\n"},
      {"one line file changed", "only\n", "other\n"},
      {"empty lines", "\n\n\n", "\n\nx\n\n"},
  };
  return pairs;
}

// Our option letters beside the system diff's options.
struct Style {
  const char* ours;
  const char* system;
};
// Widths 0, 1 and 10 sit beside the default of 3. Width 10 is wider than many of the pairs are
// long, so the context has to stop at both ends of the file.
const Style kStyles[] = {{"", ""},      {"c", "-c"},   {"u", "-u"},   {"n", "-n"},    {"u1", "-U1"},
                         {"c1", "-C1"}, {"u0", "-U0"}, {"c0", "-C0"}, {"U10", "-U10"}};

TEST(FileDiffTest, MatchesTheSystemDiffWhereTheEditIsUnique) {
  files::testing::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", out = dir.path() + "/out";
  for (const Pair& p : UniquePairs()) {
    WriteFile(a, p.a);
    WriteFile(b, p.b);
    for (const Style& s : kStyles) {
      SCOPED_TRACE(std::string(p.name) + " with '" + s.ours + "'");
      const std::string ours = Diff(a, b, s.ours, out);
      // Our headers spell out a count of one, as in "+3,1", where the system writes "+3", so ours
      // are converted before the comparison.
      EXPECT_EQ(files::testing::diff::ToSystemHeaders(ours),
                files::testing::diff::SystemDiff(s.system, a, b));
    }
  }
}

// Outputs past the first buffer and past the largest one, made of many short lines (every third
// line changed) or one hunk of long lines: complete and byte for byte what the system's diff says.
TEST(FileDiffTest, OutputsLargerThanTheBufferAreWrittenWhole) {
  files::testing::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", out = dir.path() + "/out";
  struct Row {
    const char* name;
    int lines;
    size_t lineLength;
    int changeEvery;
  } rows[] = {
      {"a thousand short lines", 1200, 20, 3},
      {"sixty thousand short lines", 60000, 20, 3},
      {"long lines, all changed", 40, 60000, 1},
  };
  for (const Row& r : rows) {
    std::string ta, tb;
    for (int i = 0; i < r.lines; ++i) {
      std::string line = "line " + std::to_string(i) + " ";
      // The prefix is at most 11 characters here and the shortest row asks for 19, so the resize
      // only pads and the line number survives. That number keeps the lines of the first file
      // distinct.
      line.resize(r.lineLength - 1, static_cast<char>('a' + i % 26));
      ta += line + "\n";
      // No line of the first file holds a '#', so a changed line matches nothing there and the
      // shortest edit stays unique.
      if (i % r.changeEvery == 0) line[line.size() / 2] = '#';
      tb += line + "\n";
    }
    WriteFile(a, ta);
    WriteFile(b, tb);
    for (const Style& s : {Style{"", ""}, Style{"u", "-u"}, Style{"c", "-c"}}) {
      SCOPED_TRACE(std::string(r.name) + " with '" + s.ours + "'");
      const std::string ours = files::testing::diff::ToSystemHeaders(Diff(a, b, s.ours, out));
      const std::string system = files::testing::diff::SystemDiff(s.system, a, b);
      // Guards the test itself: a row that became too short would no longer outgrow the buffer.
      // The smallest has 400 changes of at least 52 bytes in normal style (a 4-byte header, two
      // lines of 22 and the 4-byte separator), about 20800 bytes against the 16384 asked for.
      ASSERT_GT(system.size(), size_t{16} << 10);
      // A text of a megabyte is no help in a failure message: the sizes and the first difference.
      EXPECT_EQ(ours.size(), system.size());
      EXPECT_TRUE(ours == system)
          << "first difference at byte "
          << std::mismatch(ours.begin(), ours.end(), system.begin(), system.end()).first -
                 ours.begin();
    }
  }
}

// A stream handed over is written as an output opened by path (line ends as they are in the file)
// and is closed by CloseOutput.
TEST(FileDiffTest, HandedOverStreamIsWrittenAsAnOpenedPathAndClosed) {
  files::testing::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b";
  WriteFile(a, "x\r\ny\r\n");
  WriteFile(b, "x\r\nz\r\n");
  auto fa = files::testing::diff::Binary(a), fb = files::testing::diff::Binary(b);
  bool closed = false;
  std::string written;
  // The hooks are plain function pointers and cannot capture, so they reach the locals through
  // this cookie. The locals are declared before the FileDiff and so outlive it, which matters
  // because its destructor may still call the close hook.
  struct Sink {
    bool* closed;
    std::string* written;
  } sink{&closed, &written};
  cookie_io_functions_t hooks{};
  hooks.write = [](void* c, const char* p, size_t n) -> ssize_t {
    static_cast<Sink*>(c)->written->append(p, n);
    // Returning the full count tells the stream that everything was taken; less would count as a
    // write error.
    return static_cast<ssize_t>(n);
  };
  hooks.close = [](void* c) {
    *static_cast<Sink*>(c)->closed = true;
    return 0;
  };
  DiffFlags flags("");
  Error e;
  FileDiff diff;
  diff.SetInputs(fa.get(), fb.get(), flags, &e);
  ASSERT_FALSE(e.Test());
  diff.SetOwnedOutput(fopencookie(&sink, "w", hooks));
  diff.WriteDiff(flags);
  diff.CloseOutput(&e);
  EXPECT_FALSE(e.Test());
  EXPECT_TRUE(closed);
  EXPECT_EQ(written, "2c2\n< y\r\n---\n> z\r\n");
}

TEST(FileDiffTest, WritesThePartsExactHeaders) {
  files::testing::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", out = dir.path() + "/out";
  struct Row {
    std::string a, b;
    const char* flags;
    std::string want;
  } rows[] = {
      {"a\nb\n", "a\nc\n", "", "2c2\n< b\n---\n> c\n"},
      {"a\nb\n", "a\nc\n", "u", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
      {"a\nb\n", "a\nb\nc\n", "u0", "@@ -2,0 +3,1 @@\n+c\n"},
      {"a\nb\nc\n", "a\nc\n", "u0", "@@ -2,1 +1,0 @@\n-b\n"},
      {"", "x\n", "u", "@@ -0,0 +1,1 @@\n+x\n"},
      {"a\nb\n", "a\nx\nb\n", "c0", "***************\n*** 2,1 ****\n--- 2,2 ----\n+ x\n"},
      {"a\nb\n", "a\nc\n", "c",
       "***************\n*** 1,2 ****\n  a\n! b\n--- 1,2 ----\n  a\n! c\n"},
      // Only additions: the A part is empty and the B header follows at once.
      {"a\nb\n", "a\nx\nb\n", "c", "***************\n*** 1,2 ****\n--- 1,3 ----\n  a\n+ x\n  b\n"},
      {"a\nb", "a\nc", "u",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
      {"a\nb\nc\n", "a\nB\nc\nd\n", "n", "d2 1\na2 1\nB\na3 1\nd\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flags + std::string(" on ") + r.a);
    WriteFile(a, r.a);
    WriteFile(b, r.b);
    EXPECT_EQ(Diff(a, b, r.flags, out), r.want);
  }
}

// A text of n lines drawn from a small vocabulary (so lines repeat and edits are ambiguous), and an
// edited copy: each line kept, dropped, changed or followed by new lines at random.
void MakePair(std::mt19937* rng, int n, int vocabulary, int editPercent, std::string* a,
              std::string* b) {
  a->clear();
  b->clear();
  auto word = [&] { return "w" + std::to_string((*rng)() % vocabulary) + "\n"; };
  for (int i = 0; i < n; ++i) {
    const std::string line = word();
    *a += line;
    // The roll is 0 to 99, so an editPercent of 2 edits on rolls 0 and 1 and keeps the line on the
    // other 98.
    const unsigned roll = (*rng)() % 100;
    if (roll >= static_cast<unsigned>(editPercent)) {
      *b += line;
      continue;
    }
    switch ((*rng)() % 3) {
      case 0:
        break;  // dropped
      case 1:
        *b += word();
        break;
      default:
        *b += line + word() + word();
        break;
    }
  }
  // One time in four the final newline goes, so last lines without one are covered on either side.
  // The draw comes before the test for empty, so the number of draws does not depend on whether
  // the text is empty.
  if ((*rng)() % 4 == 0 && !a->empty()) a->pop_back();
  if ((*rng)() % 4 == 0 && !b->empty()) b->pop_back();
}

// Deleted plus inserted lines of a normal diff.
long ChangedLines(const std::string& normal) {
  long n = 0;
  for (const std::string& line : files::testing::Lines(normal)) {
    if (line.compare(0, 2, "< ") == 0 || line.compare(0, 2, "> ") == 0) ++n;
  }
  return n;
}

TEST(FileDiffTest, GeneratedPairsPatchBackAndAreAsShortAsTheMinimalDiff) {
  files::testing::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", out = dir.path() + "/out";
  std::mt19937 rng(20261216);
  for (int round = 0; round < 24; ++round) {
    std::string ta, tb;
    const int n = 20 + static_cast<int>(rng() % 1500);
    // Odd rounds draw from 8 words, so lines repeat and many edits are equally short; even rounds
    // draw from 500. The edit rate runs from 2 to 21 percent and starts again at round 20.
    MakePair(&rng, n, round % 2 ? 8 : 500, 2 + round % 20, &ta, &tb);
    WriteFile(a, ta);
    WriteFile(b, tb);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n) + " lines");
    const std::string normal = Diff(a, b, "", out);
    // Only the number of changed lines is compared, because two shortest edits may pick different
    // lines.
    EXPECT_EQ(ChangedLines(normal),
              ChangedLines(files::testing::diff::SystemDiff("--minimal", a, b)));
    EXPECT_EQ(files::testing::diff::Patch(a, normal, dir.path()), tb);
    for (const char* flags : {"u", "c", "u0", "c2", "u7"}) {
      SCOPED_TRACE(flags);
      EXPECT_EQ(files::testing::diff::Patch(a, Diff(a, b, flags, out), dir.path()), tb);
    }
    for (const char* flags : {"", "u", "u0", "c", "c0", "n"}) {
      SCOPED_TRACE(std::string("own reading of '") + flags + "'");
      const std::string text = Diff(a, b, flags, out);
      std::optional<std::string> back;
      // The empty flag string has its terminator at index 0, so it matches none of the letters and
      // falls through to the normal style.
      if (flags[0] == 'u')
        back = files::testing::ApplyUnified(ta, text);
      else if (flags[0] == 'c')
        back = files::testing::ApplyContext(ta, text);
      else if (flags[0] == 'n')
        back = files::testing::ApplyRcs(ta, text);
      else
        back = files::testing::ApplyNormal(ta, text);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, tb);
    }
  }
}

// Past the search budget boxes are split at their middle: the changes may grow, but the output must
// still turn one file into the other. A small budget makes a few thousand lines take that path.
TEST(FileDiffTest, BudgetSplitsStillProduceAValidDiff) {
  files::testing::TempDir dir;
  // Both values have to be in place before the first Diff, since that call runs the search they
  // limit.
  support::testing::ScopedTunable threshold("diff.sthresh", 1000);
  support::testing::ScopedTunable limit("diff.slimit1", 10000);
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", out = dir.path() + "/out";
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    std::string ta, tb;
    MakePair(&rng, 4000 + round * 1000, round % 2 ? 30 : 100000, 1 + round * 3, &ta, &tb);
    if (round == 5) {
      // A block moved far: nothing lines up along the box's diagonal.
      const size_t cut = ta.size() / 10, len = ta.size() / 5;
      // Both cuts are moved to just after a newline, so whole lines move: the stretch from about
      // 10 to 30 percent of the text goes to the end. If the text lacks its final newline, the
      // block's first line joins the last one, which the round trip must survive too.
      const size_t from = ta.rfind('\n', cut) + 1, to = ta.rfind('\n', cut + len) + 1;
      tb = ta.substr(0, from) + ta.substr(to) + ta.substr(from, to - from);
    }
    WriteFile(a, ta);
    WriteFile(b, tb);
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string unified = Diff(a, b, "u", out);
    EXPECT_EQ(files::testing::diff::Patch(a, unified, dir.path()), tb);
    auto back = files::testing::ApplyNormal(ta, Diff(a, b, "", out));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, tb);
  }
}

TEST(FileDiffTest, SummaryCountsChunksAndLines) {
  files::testing::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", out = dir.path() + "/out";
  struct Row {
    std::string a, b, want;
  } rows[] = {
      {"a\nb\n", "a\nb\n",
       "add 0 chunks 0 lines\ndeleted 0 chunks 0 lines\nchanged 0 chunks 0 / 0 lines\n"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n", "0\n1\n3\n4\nX\nY\n6\n7\n8\n9\n10\n",
       "add 2 chunks 3 lines\ndeleted 1 chunks 1 lines\nchanged 1 chunks 1 / 2 lines\n"},
  };
  for (const Row& r : rows) {
    WriteFile(a, r.a);
    WriteFile(b, r.b);
    EXPECT_EQ(Diff(a, b, "s", out), r.want);
  }
}

TEST(FileDiffTest, HtmlWritesEveryUnitOfTheFirstFileAndTheChangedUnitsOfBoth) {
  files::testing::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", out = dir.path() + "/out";
  // Common units are written once, deleted ones in red and inserted ones in blue. A word carries
  // the blank that ends it, so "quick " sits inside the tag with its space. The third row shows
  // that a pure insertion still writes an empty red pair.
  struct Row {
    const char* flags;
    std::string a, b, want;
  } rows[] = {
      {"h", "the quick fox", "the slow fox",
       "the <font color=red>quick </font><font color=blue>slow </font>fox"},
      {"v", "a+b=c;", "a-b=c;", "a<font color=red>+</font><font color=blue>-</font>b=c;"},
      {"v", "x y\n", "x y\nz\n", "x y\n<font color=red></font><font color=blue>z\n</font>"},
      {"h", "same", "same", "same"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.a);
    WriteFile(a, r.a);
    WriteFile(b, r.b);
    EXPECT_EQ(Diff(a, b, r.flags, out), r.want);
  }
}

TEST(FileDiffTest, LooseUnitsHideTheDifferencesTheyIgnore) {
  files::testing::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", out = dir.path() + "/out";
  const std::string ta = "one\r\ntwo  words\nthree\n", tb = "one\ntwo\twords \nth ree\n";
  WriteFile(a, ta);
  WriteFile(b, tb);
  EXPECT_EQ(Diff(a, b, "l", out), "2,3c2,3\n< two  words\n< three\n---\n> two\twords \n> th ree\n");
  EXPECT_EQ(Diff(a, b, "b", out), "3c3\n< three\n---\n> th ree\n");
  EXPECT_EQ(Diff(a, b, "w", out), "");
}

TEST(FileDiffTest, DeletedFileMatchesTheSystemDiffAgainstNothing) {
  files::testing::TempDir dir;
  const std::string a = dir.path() + "/a", out = dir.path() + "/out";
  // Lines of 200000 bytes make the hunk's text far longer than one small buffer, and the last text
  // also ends without a newline, so the marker has to follow such a line.
  const std::string longLine(200000, 'x');
  for (const std::string& text :
       {std::string("a\nb\r\nc\n"), std::string("one\nlast"), longLine + "\n" + longLine}) {
    WriteFile(a, text);
    auto f = files::testing::diff::Binary(a);
    FileDiff diff;
    Error e;
    diff.SetOutputPath(out.c_str(), &e);
    diff.WriteDeletedUnified(f.get(), &e);
    diff.CloseOutput(&e);
    ASSERT_FALSE(e.Test());
    const std::string ours = ReadFile(out);
    EXPECT_EQ(files::testing::diff::ToSystemHeaders(ours),
              files::testing::diff::SystemDiff("-u", a, "/dev/null"));
    EXPECT_EQ(files::testing::diff::Patch(a, ours, dir.path()), "");
  }
}

TEST(FileDiffTest, DeletedFileThatCannotBeReadWritesNothingAndSaysSo) {
  files::testing::TempDir dir;
  const std::string out = dir.path() + "/out";
  auto f = files::testing::diff::Binary(dir.path() + "/missing");
  FileDiff diff;
  Error e;
  diff.SetOutputPath(out.c_str(), &e);
  diff.WriteDeletedUnified(f.get(), &e);
  EXPECT_TRUE(e.Test());
  // Closing gets an Error of its own because e already holds the read failure.
  Error closeError;
  diff.CloseOutput(&closeError);
  EXPECT_EQ(ReadFile(out), "");
}

TEST(FileDiffTest, OutputStreamTranslatesCrLfAndEndsHeadersWithLf) {
  files::testing::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b";
  WriteFile(a, "x\r\ny\r\n");
  WriteFile(b, "x\r\nz\r\n");
  auto fa = files::testing::diff::Binary(a), fb = files::testing::diff::Binary(b);
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  {
    DiffFlags flags("");
    Error e;
    FileDiff diff;
    diff.SetInputs(fa.get(), fb.get(), flags, &e);
    ASSERT_FALSE(e.Test());
    diff.SetOutputFile(stream);
    diff.WriteDiff(flags);
    diff.CloseOutput(&e);
    EXPECT_FALSE(e.Test());
  }
  // The FileDiff does not own this stream, so it is closed here. The close also matters for the
  // check: open_memstream sets text and size only on a flush or close, and the buffer is the
  // caller's to free.
  std::fclose(stream);
  EXPECT_EQ(std::string(text, size), "2c2\n< y\n---\n> z\n");
  std::free(text);
}

TEST(FileDiffTest, FailuresReportTheSystemError) {
  files::testing::TempDir dir;
  const std::string a = dir.path() + "/a";
  WriteFile(a, "x\n");
  {
    SCOPED_TRACE("missing input");
    auto fa = files::testing::diff::Binary(a),
         fb = files::testing::diff::Binary(dir.path() + "/missing");
    DiffFlags flags("u");
    Error e;
    FileDiff diff;
    diff.SetInputs(fa.get(), fb.get(), flags, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(diff.Analysis(), nullptr);
  }
  {
    SCOPED_TRACE("output cannot be opened");
    Error e;
    FileDiff diff;
    const std::string path = dir.path() + "/no/such/dir/out";
    diff.SetOutputPath(path.c_str(), &e);
    ASSERT_TRUE(e.Test());
    StrBuf text;
    e.Fmt(&text);
    EXPECT_NE(text.ToString().find("write: " + path), std::string::npos) << text.ToString();
  }
  {
    SCOPED_TRACE("write fails at close");
    auto fa = files::testing::diff::Binary(a), fb = files::testing::diff::Binary(a);
    DiffFlags flags("s");
    Error e;
    FileDiff diff;
    diff.SetInputs(fa.get(), fb.get(), flags, &e);
    // Opening /dev/full succeeds and writes to it fail for lack of space. The short summary waits
    // in the stream's buffer, so the failure appears only when CloseOutput flushes it. Summary
    // style is used because it prints its lines even for two equal files.
    diff.SetOutputPath("/dev/full", &e);
    ASSERT_FALSE(e.Test());
    diff.WriteDiff(flags);
    diff.CloseOutput(&e);
    ASSERT_TRUE(e.Test());
    StrBuf text;
    e.Fmt(&text);
    EXPECT_NE(text.ToString().find("write: diff"), std::string::npos) << text.ToString();
  }
}

}  // namespace
