// Tests of StrPtr, StrBuf and ByteBlock: the exact growth sizes, appends whose source lies inside
// the buffer, the decimal conversions at their limits and the comparisons under every case mode.
#include "support/strbuf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

// Keeps only the direction of a three-way result, so a test can check that swapping the operands
// reverses the order without depending on the size of the byte difference.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(StrBufGrowthTest, EmptyBufferSharesTheEmptyTextAndAllocatesNothing) {
  StrBuf b;
  EXPECT_EQ(b.Text(), SharedEmptyText());
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_STREQ(b.Text(), "");
  // Clear only zeroes the length. With nothing allocated, the pointer therefore stays on the
  // shared text.
  b.Clear();
  EXPECT_EQ(b.Text(), SharedEmptyText());

  StrBuf t;
  // The shared NUL must not be written, so a buffer of size 0 needs a block of its own first.
  // PutTerminator raises the length to 1 for Regrow to read, then puts it back to 0.
  t.PutTerminator();
  EXPECT_NE(t.Text(), SharedEmptyText());
  EXPECT_EQ(t.Size(), 2u);  // L = 1, first allocation L + 1
  EXPECT_EQ(t.Length(), 0u);
  EXPECT_EQ(t.Text()[0], '\0');
}

TEST(StrBufGrowthTest, SizesFollowTheGrowthRule) {
  StrBuf b;
  b.AppendCString("abc");
  EXPECT_EQ(b.Length(), 3u);
  EXPECT_EQ(b.Size(), 5u);  // L = 4 counts the NUL; first allocation L + 1
  EXPECT_EQ(b.Text()[3], '\0');

  b.AppendCString("def");  // L = 7 > 5: (7 + 30) * 3 / 2
  // The division truncates: 37 * 3 = 111, and half of that is stored as 55.
  EXPECT_EQ(b.Size(), 55u);
  EXPECT_STREQ(b.Text(), "abcdef");

  // Appends that fit move nothing.
  const char* before = b.Text();
  // The length is 6 and the size 55, so 49 bytes are left. Three letters and a NUL fit, and the
  // inline path copies without reaching Regrow.
  b.AppendCString("ghi");
  EXPECT_EQ(b.Text(), before);
  EXPECT_EQ(b.Size(), 55u);
}

TEST(StrBufGrowthTest, FirstAllocationIsExactFrom4096Up) {
  struct Row {
    uint32_t bytes;  // appended to an empty buffer; L = bytes + 1
    uint32_t size;
  };
  // The rows sit on both sides of the switch. 4094 bytes need L = 4095, still below 4096, so one
  // spare byte is added; 4095 bytes need L = 4096, which is allocated as it is. Both end at 4096.
  // Appending 0 bytes still allocates, because the NUL needs a place.
  const Row rows[] = {{0, 2}, {4094, 4096}, {4095, 4096}, {5000, 5001}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bytes);
    std::string src(r.bytes, 'x');
    StrBuf b;
    b.AppendBytes(src.data(), r.bytes);
    EXPECT_EQ(b.Size(), r.size);
    EXPECT_EQ(b.Length(), r.bytes);
    // In the 4095 row this is the last byte of the block, so a size one too small would put the
    // NUL outside it.
    EXPECT_EQ(b.Text()[r.bytes], '\0');
  }
}

TEST(StrBufGrowthTest, AddSpaceWritesNoTerminatorAndKeepsOldBytes) {
  StrBuf b;
  char* p = b.AddSpace(3);
  EXPECT_EQ(b.Length(), 3u);
  EXPECT_EQ(b.Size(), 4u);  // L = 3, first allocation L + 1
  std::memcpy(p, "xyz", 3);
  p = b.AddSpace(2);  // L = 5 > 4: (5 + 30) * 3 / 2 = 52, keeping "xyz"
  EXPECT_EQ(b.Size(), 52u);
  // Growth replaced the block, so a pointer from an earlier AddSpace is stale. The returned one is
  // computed from the new block plus the old length.
  EXPECT_EQ(p, b.Text() + 3);
  std::memcpy(p, "12", 2);
  b.PutTerminator();
  EXPECT_STREQ(b.Text(), "xyz12");
  EXPECT_EQ(b.Size(), 52u);
}

TEST(StrBufGrowthTest, RegrowExactAllocatesTheLengthExactly) {
  StrBuf b;
  b.AppendCString("abc");
  // RegrowExact takes its target from the length, so the length is raised past the size of 5
  // first. Until the regrow has run, the length covers bytes the block does not have.
  b.SetLength(9);
  b.RegrowExact(3);
  EXPECT_EQ(b.Size(), 9u);
  // Only the three kept bytes are defined. The other six are uninitialised, and there is no NUL to
  // stop a C-string comparison.
  EXPECT_EQ(std::string(b.Text(), 3), "abc");

  StrBuf e;
  e.SetLength(6);
  // With no earlier block there is nothing to copy, and the shared text must not be freed.
  e.RegrowExact(0);
  EXPECT_EQ(e.Size(), 6u);
  EXPECT_NE(e.Text(), SharedEmptyText());
}

TEST(StrBufGrowthTest, ClearKeepsTheAllocation) {
  StrBuf b;
  b.AppendCString("hello world");
  const char* block = b.Text();
  uint32_t size = b.Size();
  b.Clear();
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(b.Size(), size);
  // "hello world" was allocated with L = 12, so the size is 13 and "hi" fits at the start of the
  // same block.
  b.AppendCString("hi");
  EXPECT_EQ(b.Text(), block);
  EXPECT_STREQ(b.Text(), "hi");
}

TEST(StrBufGrowthTest, TextsBeyond32BitsAreRefusedBeforeWriting) {
  StrBuf b;
  b.AppendCString("abc");
  // With length 3 the largest possible growth is 0xFFFFFFFC. Grow compares against that before it
  // changes the length, which is why the text and length checked below are intact.
  EXPECT_THROW(b.AddSpace(0xFFFFFFFDu), std::bad_alloc);
  EXPECT_STREQ(b.Text(), "abc");
  EXPECT_EQ(b.Length(), 3u);
  // A NUL no longer fits after 0xFFFFFFFF bytes.
  StrBuf c;
  // The count is rejected before 1 is added for the NUL, since the sum would wrap to 0 and pass as
  // a tiny request. The throw also comes before the one-byte source is read.
  EXPECT_THROW(c.AppendBytes("x", 0xFFFFFFFFu), std::bad_alloc);
  EXPECT_THROW(c.AppendDisjointBytes("x", 0xFFFFFFFFu), std::bad_alloc);
  EXPECT_EQ(c.Length(), 0u);
}

TEST(StrBufAppendTest, SourceInsideTheBufferSurvivesGrowth) {
  // Each append forces a new block while the source still points into the old one.
  StrBuf b;
  b.AppendCString("hello");
  // Doubling "hello" needs 10 bytes and a NUL. If the first block already held 11, the append
  // below would not grow and the test would miss its case.
  ASSERT_LT(b.Size(), 11u);
  // The source address is turned into an offset before growth frees the old block, and the bytes
  // are then read from the new block at that offset.
  b.AppendView(b);
  EXPECT_STREQ(b.Text(), "hellohello");

  StrBuf c;
  c.AppendCString("abcd");
  // The source starts one byte into the block, so this fails if the offset is lost and the copy
  // starts from the beginning.
  c.AppendCString(c.Text() + 1);
  EXPECT_STREQ(c.Text(), "abcdbcd");
  EXPECT_EQ(c.Length(), 7u);

  StrBuf d;
  d.AppendCString("xyz");
  d.AppendBytes(d.Text(), 3);
  d.AppendBytes(d.Text() + 2, 4);  // no growth this time, overlapping the destination's start
  EXPECT_STREQ(d.Text(), "xyzxyzzxyz");

  StrBuf e;
  e.AppendCString("q");
  // Twelve doublings of one byte give 2^12 = 4096. The rounds mix both paths: the first fits in
  // size 3, while the second needs L = 5 and grows to (5 + 30) * 3 / 2 = 52.
  for (int i = 0; i < 12; ++i) e.Append(e);
  EXPECT_EQ(e.Length(), 4096u);
  EXPECT_EQ(std::string(e.Text()), std::string(4096, 'q'));
}

// Every appender, on the growing path and on the path that fits: the bytes, then a NUL, the length
// raised by exactly what was appended. The C-string forms stop at the source's NUL; the others take
// the length.
TEST(StrBufAppendTest, EveryAppenderAddsItsBytesAndANul) {
  // Static storage lets the lambdas below use the array without capturing it. A lambda with a
  // capture would not convert to the plain function pointer in Row.
  static const char kSource[] = "xy\0z";  // four bytes with a NUL inside
  using Append = void (*)(StrBuf*);
  struct Row {
    const char* name;
    Append append;
    std::string added;
  };
  const Row rows[] = {
      {"AppendBytes", [](StrBuf* b) { b->AppendBytes(kSource, 4); }, std::string("xy\0z", 4)},
      {"AppendCString", [](StrBuf* b) { b->AppendCString(kSource); }, "xy"},
      {"AppendView", [](StrBuf* b) { b->AppendView(StrPtr(kSource, 4)); }, std::string("xy\0z", 4)},
      {"AppendDisjointBytes", [](StrBuf* b) { b->AppendDisjointBytes(kSource, 4); },
       std::string("xy\0z", 4)},
      {"AppendDisjointCString", [](StrBuf* b) { b->AppendDisjointCString(kSource); }, "xy"},
      {"AppendDisjointView", [](StrBuf* b) { b->AppendDisjointView(StrPtr(kSource, 4)); },
       std::string("xy\0z", 4)},
  };
  for (const Row& r : rows) {
    for (bool roomy : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (roomy ? " (fits)" : " (grows)"));
      StrBuf b;
      b.AppendCString("ab");  // size 4: any further byte grows it
      if (roomy) {
        // This grows the block to (13 + 30) * 3 / 2 = 64. Truncate then shortens the text but
        // keeps that block, which puts the next append on the path that fits.
        b.AppendCString("0123456789");
        b.Truncate(2);  // "ab" again, with room to spare
      }
      const uint32_t size_before = b.Size();
      r.append(&b);
      // ToString goes by length, so the byte after the embedded NUL is compared too.
      EXPECT_EQ(b.ToString(), "ab" + r.added);
      EXPECT_EQ(b.Text()[b.Length()], '\0');
      if (roomy) {
        EXPECT_EQ(b.Size(), size_before);
      } else {
        // L counts the NUL: (2 + added + 1 + 30) * 3 / 2.
        EXPECT_EQ(b.Size(), (2 + r.added.size() + 1 + 30) * 3 / 2);
      }
    }
  }
}

TEST(StrBufAssignTest, SetWithOwnPointerChangesNothing) {
  StrBuf b;
  b.AppendCString("hello");
  // Set returns on the equal pointer before it looks at the length, so the 2 does not shorten the
  // text. Truncate is the call that does.
  b.Set(StrPtr(b.Text(), 2));
  EXPECT_STREQ(b.Text(), "hello");
  EXPECT_EQ(b.Length(), 5u);
  // The cast selects the assignment from a StrPtr instead of the copy assignment; both end in Set.
  b = static_cast<const StrPtr&>(b);
  EXPECT_STREQ(b.Text(), "hello");
}

TEST(StrBufAssignTest, SetFromPartOfOwnText) {
  StrBuf b;
  b.AppendCString("abcdef");
  // Set clears the length but leaves the bytes and the block in place. The append then moves bytes
  // 1 to 5 down to 0 to 4, which only an overlap-safe move may do.
  b.Set(StrPtr(b.Text() + 1, 5));  // overlaps the destination
  EXPECT_STREQ(b.Text(), "bcdef");
  b.Set(StrPtr(b.Text() + 3, 2));
  EXPECT_STREQ(b.Text(), "ef");
  EXPECT_EQ(b.Length(), 2u);

  StrBuf c;
  c.AppendCString("one two");
  // The source is measured after the length has been cleared. That works because clearing writes
  // nothing, so "two" and its NUL are still in the block.
  c.AssignCString(c.Text() + 4);
  EXPECT_STREQ(c.Text(), "two");
}

TEST(StrBufAssignTest, AssignOwnCStringRemeasures) {
  StrBuf b;
  b.AppendCString("abcdef");
  // Writing through Text leaves the stored length at 6. Assigning the buffer its own pointer is
  // what brings it back in line with the bytes.
  b.Text()[2] = '\0';
  b.AssignCString(b.Text());
  EXPECT_EQ(b.Length(), 2u);
  EXPECT_STREQ(b.Text(), "ab");

  StrBuf e;
  e.AssignCString(e.Text());
  EXPECT_EQ(e.Length(), 0u);
  EXPECT_EQ(e.Text(), SharedEmptyText());
}

TEST(StrBufAssignTest, CopyAndMove) {
  // The 16 bytes are 9 of visible text, the NUL and 6 more. A copy that measured up to the NUL
  // would stop at 9.
  StrBuf a("text with\0hidden", 16);
  StrBuf copy(a);
  EXPECT_NE(copy.Text(), a.Text());
  EXPECT_EQ(copy, a);
  EXPECT_EQ(copy.Length(), 16u);

  StrBuf moved(std::move(copy));
  EXPECT_EQ(moved, a);
  // The moved-from buffer gives up its block and returns to the never-allocated state, so only the
  // new owner frees the block.
  EXPECT_EQ(copy.Text(), SharedEmptyText());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(copy.Size(), 0u);

  StrBuf target("old");
  // The target already owns a block, which the move assignment frees before taking over the other
  // one.
  target = std::move(moved);
  EXPECT_EQ(target, a);
  target = "fresh";
  EXPECT_EQ(target, "fresh");
  target = StrPtr("view");
  EXPECT_EQ(target, "view");
  target.Set("bytes", 3);
  EXPECT_EQ(target, "byt");
}

TEST(StrBufAppendTest, ShorthandsFormatNumbers) {
  StrBuf b;
  // The operand's static type picks the formatter. The largest unsigned 64-bit value must take the
  // unsigned one, as the signed path would print -1, and ' ' must take the char overload to avoid
  // being printed as 32.
  b << "x=" << -5 << ' ' << 18446744073709551615ull << ',' << std::numeric_limits<int64_t>::min()
    << StrPtr("|") << std::string("s") << std::string_view("v") << 7u;
  EXPECT_STREQ(b.Text(), "x=-5 18446744073709551615,-9223372036854775808|sv7");
  b.Truncate(1);
  EXPECT_STREQ(b.Text(), "x");
  // Truncate never lengthens: 5 is above the current length of 1, so the text stays as it is.
  b.Truncate(5);
  EXPECT_STREQ(b.Text(), "x");
}

TEST(StrPtrNumbersTest, ToInt64) {
  struct Row {
    StrPtr text;
    int64_t value;
  };
  // Scanning takes one sign and then digits, so the second '-' in "--5" ends it at 0, and "0x10"
  // stops at the 'x'. 9223372036854775808 is 2^63, which fits the unsigned accumulator and becomes
  // the minimum when converted to signed.
  const Row rows[] = {
      {"  -42xyz", -42},
      {"+", 0},
      {"", 0},
      {"\t\n 7", 7},
      {"--5", 0},
      {"12 34", 12},
      {"0x10", 0},
      {"\2405", 0},  // 0xA0 is not white space here
      {"+17", 17},
      {"99999999999999999999", 7766279631452241919},  // 10^20 - 1 modulo 2^64
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::numeric_limits<int64_t>::min()},
      {StrPtr("123456", 3), 123},  // stops at the view's end even without a NUL there
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text.ToString());
    EXPECT_EQ(r.text.ToInt64(), r.value);
  }
}

TEST(StrPtrNumbersTest, IsDecimalNumber) {
  struct Row {
    const char* text;
    bool fraction;
    bool number;
  };
  // The test is whether anything was consumed after the sign, not whether a digit was seen. With
  // fractions allowed, "." therefore passes, while "+" does not. Leading white space is skipped,
  // but a trailing blank fails because the scan must finish at the end of the text.
  const Row rows[] = {
      {"12", false, true},    {" -7", false, true}, {"3.25", true, true},  {"3.25", false, false},
      {"5.", true, true},     {".", true, true},    {".", false, false},   {"", true, false},
      {"+", false, false},    {"-", true, false},   {"1e5", true, false},  {"12 ", false, false},
      {"1.2.3", true, false}, {"+.5", true, true},  {"\xb9", true, false}, {"007", false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text) + (r.fraction ? " (fraction)" : ""));
    EXPECT_EQ(StrPtr(r.text).IsDecimalNumber(r.fraction), r.number);
  }
  // Past the view's length the scan reads a NUL, so the 'x' that follows in memory is not seen.
  EXPECT_TRUE(StrPtr("12x", 2).IsDecimalNumber(false));
}

TEST(StrPtrNumbersTest, ParseInt64Strict) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Row {
    const char* text;
    bool ok;
    int64_t value;
  };
  // The value is checked on failing rows as well: "12 " is refused for its trailing blank yet
  // stores 12. On overflow strtoll returns the limit, so the same value appears with both
  // outcomes, and only ERANGE tells the true maximum from 9223372036854775808.
  const Row rows[] = {
      {"0x10", true, 16},
      {"-0x10", true, -16},
      {" 010", true, 8},
      {"42", true, 42},
      {"12 ", false, 12},
      {"", false, 0},
      {"abc", false, 0},
      {"9223372036854775807", true, kMax},
      {"9223372036854775808", false, kMax},
      {"-9223372036854775808", true, kMin},
      {"-9223372036854775809", false, kMin},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    int64_t v = -1;
    // A marker that must survive the call. The parser clears errno to detect overflow, and the
    // last two rows would leave ERANGE behind if it were not restored.
    errno = 1234;
    EXPECT_EQ(ParseInt64Strict(r.text, &v), r.ok);
    EXPECT_EQ(v, r.value);
    EXPECT_EQ(errno, 1234);
  }
}

TEST(StrPtrNumbersTest, FormatInt64) {
  const int64_t values[] = {0,
                            -5,
                            7,
                            1234567890,
                            std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min(),
                            -1};
  for (int64_t v : values) {
    SCOPED_TRACE(v);
    char area[kInt64TextSize + 4];
    // The filler makes a missing NUL visible, since the text is written backwards from the end and
    // the area starts with no zero bytes.
    std::memset(area, '#', sizeof area);
    char* end = area + sizeof area;
    char* start = FormatInt64(v, end);
    EXPECT_EQ(end[-1], '\0');
    EXPECT_GE(start, area);
    EXPECT_EQ(std::string(start), std::to_string(v));
  }
  char exact[kInt64TextSize];
  // The longest text is the minimum: 19 digits, the sign and the NUL make 21 bytes. In an area of
  // 22 it starts at index 1.
  EXPECT_EQ(FormatInt64(std::numeric_limits<int64_t>::min(), exact + sizeof exact), exact + 1);
}

TEST(StrPtrTest, PrefixAndSuffixUseTheLength) {
  struct Row {
    StrPtr text;
    const char* bytes;
    int n;
    bool prefix;
    bool suffix;
  };
  // A count of -1 returns true before the bytes are looked at, so "zz" plays no part. A count
  // above the length returns false before any comparison, which keeps the suffix start from
  // falling before the text.
  const Row rows[] = {
      {"abc", "ab", 2, true, false},
      {"abc", "bc", 2, false, true},
      {"abc", "abc", 3, true, true},
      {"ab", "abc", 3, false, false},
      {"abc", "", 0, true, true},
      {"abc", "zz", -1, true, true},
      {StrPtr("a\0b", 3), "a\0b", 3, true, true},
      {StrPtr("a\0b", 3), "\0b", 2, false, true},
      {"", "", 0, true, true},
      {"", "a", 1, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text.Text(), r.text.Length()) + " / " + r.bytes);
    EXPECT_EQ(r.text.HasPrefix(r.bytes, r.n), r.prefix);
    EXPECT_EQ(r.text.HasSuffix(r.bytes, r.n), r.suffix);
  }
}

// One table for the three modes: the expected result in mode 0, 1 and 2.
TEST(StrPtrCompareTest, CompareByCaseModeInEveryMode) {
  struct Row {
    StrPtr a, b;
    int mode[3];
  };
  // In "a_" against "aB" folding reverses the order: '_' is 95, above 'B' at 66 but below 'b' at
  // 98. In "ABc" against "abD" mode 2 returns 'c' - 'd' although the exact bytes already differ at
  // the first letter, because an exact difference counts only when the folded texts are equal.
  const Row rows[] = {
      {"a", "A", {32, 0, 32}},
      {"abc", "ABC", {32, 0, 32}},
      {"a_", "aB", {'_' - 'B', '_' - 'b', '_' - 'b'}},
      {"abc", "abd", {-1, -1, -1}},
      {"ab", "abc", {-'c', -'c', -'c'}},
      {"ABc", "abD", {'A' - 'a', 'c' - 'd', 'c' - 'd'}},
      {"aB", "Ab", {32, 0, 32}},
      {"Ab", "aB", {-32, 0, -32}},
      {"\xe9",
       "\xc9",
       {0xe9 - 0xc9, 0xe9 - 0xc9, 0xe9 - 0xc9}},  // bytes from 0x80 up are not folded
      {"", "", {0, 0, 0}},
      {"", "x", {-'x', -'x', -'x'}},
      {"same", "same", {0, 0, 0}},
      {StrPtr("abcdef", 3), "abc", {0, 0, 0}},  // the view ends at its length
      {StrPtr("ab\0z", 4), StrPtr("AB\0y", 4), {'a' - 'A', 0, 'a' - 'A'}},  // and at a NUL
  };
  for (int m = 0; m < 3; ++m) {
    ScopedCaseMode mode(m);
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string("mode ") + std::to_string(m) + ": " + r.a.ToString() + " vs " +
                   r.b.ToString());
      EXPECT_EQ(r.a.CompareByCaseMode(r.b), r.mode[m]);
      EXPECT_EQ(Sign(r.b.CompareByCaseMode(r.a)), -Sign(r.mode[m]));
    }
  }
}

TEST(StrPtrCompareTest, CompareLeadingByCaseMode) {
  struct Row {
    StrPtr view, other;
    int sign[3];
  };
  // The other text is cut to the view's length before comparing. "AB" therefore meets "ab": equal
  // in mode 1, but still ordered by the exact bytes in mode 2. "abcd" is longer than "abc", so its
  // 'd' meets the end and sorts after it. An empty view matches everything.
  const Row rows[] = {
      {"ab", "abcdef", {0, 0, 0}},
      {"AB", "abc", {-1, 0, -1}},
      {"abcd", "abc", {1, 1, 1}},
      {"", "anything", {0, 0, 0}},
      {"b", "abc", {1, 1, 1}},
      {StrPtr("ab\0q", 4), "abx", {0, 0, 0}},  // the view's NUL ends it early
  };
  for (int m = 0; m < 3; ++m) {
    ScopedCaseMode mode(m);
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string("mode ") + std::to_string(m) + ": " + r.view.ToString() + " vs " +
                   r.other.ToString());
      EXPECT_EQ(Sign(r.view.CompareLeadingByCaseMode(r.other)), r.sign[m]);
    }
  }
}

TEST(StrPtrCompareTest, FoldedComparisonsIgnoreTheMode) {
  // In mode 0 a function that consulted the mode would tell 'A' from 'a', so the zero results
  // below show that it is not read.
  ScopedCaseMode mode(0);
  EXPECT_EQ(StrPtr("A_").CompareFolded("a_"), 0);
  EXPECT_LT(StrPtr("_").CompareFolded("a"), 0);  // '_' sorts before every letter when folded
  EXPECT_LT(StrPtr("_").CompareFolded("A"), 0);
  EXPECT_EQ(StrPtr("Zeta").CompareFolded("zetA"), 0);
  EXPECT_EQ(StrPtr("abc").CompareFolded("abd"), -1);
  // The two bytes are 32 apart, the same distance as between ASCII cases, yet they stay different
  // because folding covers only 'A' to 'Z'.
  EXPECT_EQ(StrPtr("\xc9").CompareFolded("\xe9"), 0xc9 - 0xe9);

  EXPECT_EQ(CompareFoldedBounded("ABCx", "abcy", 3), 0);
  EXPECT_EQ(CompareFoldedBounded("ABCx", "abcy", 4), 'x' - 'y');
  // The bound of 5 exceeds both texts. The loop ends at index 2, where the first text's NUL meets
  // 'c'.
  EXPECT_EQ(CompareFoldedBounded("ab", "abc", 5), -'c');
  EXPECT_EQ(CompareFoldedBounded("ab", "AB", 9), 0);  // stops at the common NUL
  EXPECT_EQ(CompareFoldedBounded("x", "y", 0), 0);
}

TEST(StrPtrCompareTest, SingleBytesByMode) {
  struct Row {
    char a, b;
    int compare[3];
    bool equal[3];
  };
  // In mode 2 the two functions disagree on 'a' and 'A': the comparison gives 0 while equality is
  // false. Code using that mode must not take a zero from CompareCharsByCaseMode to mean the same
  // byte.
  const Row rows[] = {
      {'a', 'A', {32, 0, 0}, {false, true, false}},
      {'x', 'x', {0, 0, 0}, {true, true, true}},
      {'_', 'B', {'_' - 'B', '_' - 'b', '_' - 'b'}, {false, false, false}},
      {'\xe9', '\xc9', {32, 32, 32}, {false, false, false}},
  };
  for (int m = 0; m < 3; ++m) {
    ScopedCaseMode mode(m);
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string("mode ") + std::to_string(m) + ": " + r.a + r.b);
      EXPECT_EQ(CompareCharsByCaseMode(r.a, r.b), r.compare[m]);
      EXPECT_EQ(CharsEqualByCaseMode(r.a, r.b), r.equal[m]);
    }
  }
}

TEST(StrPtrCompareTest, ScopedCaseModeRestores) {
  int before = GetCaseMode();
  {
    ScopedCaseMode mode(2);
    EXPECT_EQ(GetCaseMode(), 2);
  }
  EXPECT_EQ(GetCaseMode(), before);
}

TEST(StrBufEditTest, TrimSpaces) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Only 0x20 is removed, so a tab stops the trim from either side and " \t " keeps its tab.
  const Row rows[] = {
      {"  a b  ", "a b"}, {"\tx ", "\tx"}, {"   ", ""}, {"abc", "abc"},
      {"", ""},           {" a", "a"},     {"a ", "a"}, {" \t ", "\t"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("[") + r.in + "]");
    StrBuf b;
    b.AppendCString(r.in);
    b.TrimSpaces();
    EXPECT_STREQ(b.Text(), r.out);
    EXPECT_EQ(b.Length(), std::strlen(r.out));
  }
  // Only the text up to the first NUL counts.
  StrBuf n("ab \0 cd", 7);
  // The seven bytes hold "ab ", a NUL and " cd". The trim ends at the NUL, so the bytes after it
  // are dropped from the text along with the blank.
  n.TrimSpaces();
  EXPECT_EQ(n.Length(), 2u);
  EXPECT_STREQ(n.Text(), "ab");
}

TEST(StrBufEditTest, TrimTrailingSpaces) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {{"ab  ", "ab"}, {"  ", ""}, {" a", " a"}, {"a\t ", "a\t"}, {"", ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("[") + r.in + "]");
    StrBuf b;
    b.AppendCString(r.in);
    // This trim works back from the stored length and does not look for an earlier NUL, unlike
    // TrimSpaces.
    b.TrimTrailingSpaces();
    EXPECT_STREQ(b.Text(), r.out);
    EXPECT_EQ(b.Length(), std::strlen(r.out));
  }
}

TEST(StrBufEditTest, FillPrefixStopsAtTheLength) {
  StrBuf b("abcdef");
  b.FillPrefix('*', 3);
  EXPECT_STREQ(b.Text(), "***def");
  StrBuf s("ab");
  // The count is cut to the length of 2, which keeps the fill from running over the terminator.
  s.FillPrefix('x', 10);
  EXPECT_STREQ(s.Text(), "xx");
  EXPECT_EQ(s.Length(), 2u);
}

TEST(ByteBlockTest, ResizeReallocatesOnlyOnChange) {
  ByteBlock block;
  EXPECT_EQ(block.Size(), 0u);
  EXPECT_EQ(block.Data(), nullptr);
  block.Resize(10);
  EXPECT_EQ(block.Size(), 10u);
  ASSERT_NE(block.Data(), nullptr);
  std::memset(block.Data(), 'z', 10);
  const char* data = block.Data();
  // An equal size returns early, keeping both the block and its contents. Any other size discards
  // the bytes.
  block.Resize(10);
  EXPECT_EQ(block.Data(), data);
  EXPECT_EQ(block.Data()[9], 'z');
  block.Resize(0);
  EXPECT_EQ(block.Size(), 0u);

  ByteBlock moved(std::move(block));
  ByteBlock sized(64);
  EXPECT_EQ(sized.Size(), 64u);
  // The move assignment frees the target's own block, here a null pointer, and leaves the source
  // null so that the 64 bytes have a single owner.
  moved = std::move(sized);
  EXPECT_EQ(moved.Size(), 64u);
}

}  // namespace
