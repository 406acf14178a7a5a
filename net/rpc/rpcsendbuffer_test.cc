// Tests of RpcSendBuffer: the wire form of variables (checked against bodies built by hand), open
// variables, the echo copy, appending another body, and the variable trace.
#include "net/rpc/rpcsendbuffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "net/rpc/rpcrecvbuffer.h"
#include "net/rpc/testing/rpctestutil.h"
#include "support/error.h"

namespace {

using net::testing::Body;
using net::testing::ToString;
using net::testing::Var;

// The wire form adds up as 4 name bytes, their NUL, 4 length bytes, 1 value byte and the closing
// NUL, which is 11. Length() agrees because it leaves out the five bytes of header room that sit
// before the body in the same text.
TEST(RpcSendBufferTest, WorkedExampleIsElevenBytes) {
  RpcSendBuffer b;
  b.AddVar("func", "x");
  // The explicit 11 is needed: without it the string would end at the NUL after the name.
  EXPECT_EQ(ToString(b.Body()), std::string("\x66\x75\x6E\x63\x00\x01\x00\x00\x00\x78\x00", 11));
  EXPECT_EQ(b.Length(), 11u);
}

TEST(RpcSendBufferTest, VariablesFollowEachOtherInOrderWithPositionalOnes) {
  RpcSendBuffer b;
  // The length 4 keeps the NUL in the string, and AddVar must carry it through, since on the wire
  // the length field and not a NUL ends a value.
  std::string binary("a\0b\xff", 4);
  b.AddVar("", "first");
  b.AddVar("name", "value");
  b.AddVar("bin", StrPtr(binary.data(), 4));
  // A repeated name is appended as a second variable; the buffer neither looks for nor replaces
  // the first.
  b.AddVar("name", "");
  b.AddVar("", "second");
  EXPECT_EQ(
      ToString(b.Body()),
      Body({{"", "first"}, {"name", "value"}, {"bin", binary}, {"name", ""}, {"", "second"}}));
}

TEST(RpcSendBufferTest, NameIsCutAtItsFirstNul) {
  RpcSendBuffer b;
  // The view is 5 bytes long but 2 reach the wire. Were the rest written, a reader would end the
  // name at "ab" and take "cd" for part of the value's length.
  b.AddVar(StrPtr("ab\0cd", 5), "v");
  EXPECT_EQ(ToString(b.Body()), Var("ab", "v"));
  b.Clear();
  // MakeVar writes its name by its own code, not through AddVar, so the cut is checked there as
  // well.
  b.MakeVar(StrPtr("xy\0z", 4))->Append("w");
  b.EndVar();
  EXPECT_EQ(ToString(b.Body()), Var("xy", "w"));
}

TEST(RpcSendBufferTest, MakeVarStaysOpenUntilEndVarOrTheNextVariable) {
  RpcSendBuffer b;
  b.AddVar("a", "1");
  // The pointer is to the buffer's whole text, header room and "a" included, so the appends below
  // land right behind the four placeholder length bytes.
  StrBuf* text = b.MakeVar("data");
  EXPECT_TRUE(b.HasOpenVar());
  text->Append("block one,");
  // These 4 bytes include the leading NUL, so the closed value is 10 + 4 = 14 bytes long. EndVar
  // gets that number from the text's length less the value's start and never searches for a NUL.
  text->Append(StrPtr("\0two", 4));
  // The next variable closes the open one first.
  b.AddVar("b", "2");
  EXPECT_FALSE(b.HasOpenVar());
  b.MakeVar("")->Append("pos");
  b.EndVar();
  b.EndVar();  // nothing open: nothing happens
  EXPECT_EQ(
      ToString(b.Body()),
      Body({{"a", "1"}, {"data", std::string("block one,\0two", 14)}, {"b", "2"}, {"", "pos"}}));
  // An empty open value is closed to length 0.
  b.Clear();
  // Even an empty value starts at a non-zero offset (5 of header room, 1 name byte and 5 for NUL
  // and length make 11), so the variable counts as open and EndVar writes its end.
  b.MakeVar("e");
  b.EndVar();
  EXPECT_EQ(ToString(b.Body()), Var("e", ""));
}

TEST(RpcSendBufferTest, ViewIntoTheOwnBodySurvivesGrowth) {
  RpcSendBuffer b;
  b.AddVar("first", std::string(100, 'q').c_str());
  // A view of the buffer's own bytes, then enough appends to force reallocation.
  StrPtr own(b.Body().Text() + 10, 50);
  // Taken before the add, because the view may point to freed memory once the text has grown.
  std::string expected = ToString(own);
  // Name and value both lie inside the buffer, so AddVar first copies them and then calls itself
  // with the copies.
  b.AddVar(own, own);
  EXPECT_EQ(ToString(b.Body()),
            Body({{"first", std::string(100, 'q')}, {expected.substr(0, 50), expected}}));
}

// The two "a" variables must both arrive, in their received order: the copy drops by name but does
// not merge duplicates.
TEST(RpcSendBufferTest, CopyVarsSkipsFuncDataAndPositionalArguments) {
  RpcRecvBuffer from;
  std::string body =
      Body({{"func", "f"}, {"data", "d"}, {"a", "1"}, {"", "arg"}, {"b", "2"}, {"a", "3"}});
  from.Text()->Set(body.data(), static_cast<uint32_t>(body.size()));
  Error e;
  ASSERT_TRUE(from.Parse(&e));
  RpcSendBuffer b;
  b.AddVar("mine", "x");
  b.CopyVars(&from);
  EXPECT_EQ(ToString(b.Body()), Body({{"mine", "x"}, {"a", "1"}, {"b", "2"}, {"a", "3"}}));
}

// CopyVars copies runs of wire bytes at once; it must leave exactly what adding each kept variable
// in turn leaves: the body, the hidden values' offsets and the trace lines, whatever the buffer
// held before, and wherever "func", "data", positional arguments and dropped variables break the
// runs.
TEST(RpcSendBufferTest, CopyVarsEqualsAddingEachKeptVariable) {
  // The value ends in a NUL of its own, directly before the one that closes the variable, so a
  // copy that measured values by NULs would come out short.
  const std::string nulValue("a\0b\0", 4);
  const std::string name254(254, 'n'), name255(255, 'n'), name256(256, 'n');
  const std::string name300 = std::string(299, 'm') + "x";
  // The text in what labels a failure, body is the message as received, and drops are names
  // removed after parsing and before the copy.
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> body;
    std::vector<std::string> drops;
  } rows[] = {
      {"a reconcile request",
       {{"path", "/w/a.c"},
        {"digest", "0A1B"},
        {"time", "16"},
        {"confirm", "dm-Edit"},
        {"func", "client-ReconcileEdit"}},
       {}},
      {"func and data between kept variables",
       {{"a", "1"}, {"func", "f"}, {"b", "2"}, {"data", "d"}, {"c", "3"}, {"func", "again"}},
       {}},
      {"positional arguments between kept variables",
       {{"", "p0"}, {"a", "1"}, {"", "p1"}, {"b", ""}, {"a", "dup"}, {"", ""}},
       {}},
      {"secrets of the request answered",
       {{"token", "challenge"},
        {"token2", "t2"},
        {"daddr", "1.2.3.4"},
        {"func", "client-Crypto"},
        {"token", "second"}},
       {}},
      {"a prompt's answer is not echoed",
       {{"func", "client-Prompt"}, {"data", "typed"}, {"confirm", "dm-Login"}},
       {}},
      {"single sign-on", {{"sso", "credential"}, {"func", "client-SSO"}, {"status", "ok"}}, {}},
      {"long names, NULs, empty and big values",
       {{name254, "v254"},
        {name255, nulValue},
        {name256, ""},
        {name300, std::string(200, 'z')},
        {"funcs", "not func"},
        {"dat", "not data"}},
       {}},
      {"nothing kept", {{"func", "f"}, {"data", "d"}}, {}},
      {"no variables at all", {}, {}},
      {"dropped variables reorder the rest",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"func", "client-Crypto"}, {"token", "t"}, {"e", "5"}},
       {"a", "c"}},
      {"a dropped long name", {{name255, "1"}, {name256, "2"}, {"x", "3"}}, {name255}},
  };
  // The starting states are an empty buffer without header room, one holding a closed variable,
  // and one with a variable still open.
  const std::function<void(RpcSendBuffer*)> befores[] = {
      [](RpcSendBuffer*) {},
      [](RpcSendBuffer* b) { b->AddVar("mine", "x"); },
      [](RpcSendBuffer* b) { b->MakeVar("open")->Append("partial"); },
  };
  for (const Row& row : rows) {
    for (size_t k = 0; k < std::size(befores); ++k) {
      // At level 0 CopyVars skips its trace calls; 3 and 9 both trace but shorten a long value
      // differently, which the 200-byte value brings out.
      for (int level : {0, 3, 9}) {
        SCOPED_TRACE(std::string(row.what) + ", start " + std::to_string(k) + ", level " +
                     std::to_string(level));
        RpcRecvBuffer from;
        const std::string body = Body(row.body);
        from.Text()->Set(body.data(), static_cast<uint32_t>(body.size()));
        Error e;
        ASSERT_TRUE(from.Parse(&e));
        for (const std::string& d : row.drops)
          from.Drop(StrPtr(d.data(), static_cast<uint32_t>(d.size())));

        RpcSendBuffer oneByOne, copied;
        befores[k](&oneByOne);
        befores[k](&copied);
        // Created after both buffers are prepared, so the lines of that preparation stay out of
        // the comparison.
        net::testing::RpcTraceRecorder trace(level);
        StrPtr name, value;
        // The reference result: one AddVar for each kept entry, with the same message as the one
        // answered, so that both ways decide alike which values are secret.
        for (int i = 0; from.EntryAt(i, &name, &value); ++i)
          if (name != "func" && name != "data") oneByOne.AddVar(name, value, &from);
        const std::string expectedTrace = trace.Text();
        trace.Clear();
        copied.CopyVars(&from);
        EXPECT_EQ(trace.Text(), expectedTrace);
        // With nothing kept, neither way adds a variable, so one open at the start must still be
        // open; otherwise the first kept variable has closed it.
        EXPECT_EQ(copied.HasOpenVar(), oneByOne.HasOpenVar());
        EXPECT_EQ(copied.Length(), oneByOne.Length());
        EXPECT_EQ(ToString(copied.Body()), ToString(oneByOne.Body()));
        // Must stop the test on a mismatch, as the loop below indexes both lists by one count.
        ASSERT_EQ(copied.HiddenValues().size(), oneByOne.HiddenValues().size());
        for (size_t h = 0; h < copied.HiddenValues().size(); ++h) {
          // CopyVars works out an offset before the run's bytes are appended, from text length,
          // run length and place in the variable. For a hidden "token" copied first into an empty
          // buffer, both ways must give 5 + 5 + 5 = 15.
          EXPECT_EQ(copied.HiddenValues()[h].start, oneByOne.HiddenValues()[h].start);
          EXPECT_EQ(copied.HiddenValues()[h].length, oneByOne.HiddenValues()[h].length);
        }
        // What follows the copy lands after it.
        copied.AddVar("func", "dm-Reply");
        oneByOne.AddVar("func", "dm-Reply");
        EXPECT_EQ(ToString(copied.Body()), ToString(oneByOne.Body()));
      }
    }
  }
}

TEST(RpcSendBufferTest, AppendBodyCopiesOnlyClosedVariables) {
  RpcSendBuffer service;
  service.AddVar("cmpfile", "");
  service.AddVar("client", "100");
  RpcSendBuffer b;
  b.AppendBody(service);
  b.AddVar("func", "protocol");
  EXPECT_EQ(ToString(b.Body()), Body({{"cmpfile", ""}, {"client", "100"}, {"func", "protocol"}}));

  // The closed part is 13 + 15 = 28 bytes. AppendBody starts from the open value at 37, steps back
  // 5 to the end of the name, then over "open" to the NUL before it, and so copies 28.
  service.MakeVar("open")->Append("partial");
  RpcSendBuffer c;
  c.AppendBody(service);
  EXPECT_EQ(ToString(c.Body()), Body({{"cmpfile", ""}, {"client", "100"}}));
  // Opening this one closes "open", which therefore belongs to the copy now. With an empty name
  // the walk back ends at once, on the NUL that closed "partial".
  service.MakeVar("")->Append("p");
  RpcSendBuffer d;
  d.AppendBody(service);
  EXPECT_EQ(ToString(d.Body()), Body({{"cmpfile", ""}, {"client", "100"}, {"open", "partial"}}));
}

TEST(RpcSendBufferTest, ClearKeepsNothingAndReleaseStartsAfresh) {
  RpcSendBuffer b;
  // Left open on purpose: if Clear kept the old value offset, the next AddVar would try to close a
  // variable that is gone.
  b.MakeVar("x")->Append("abc");
  b.Clear();
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_FALSE(b.HasOpenVar());
  b.AddVar("y", "1");
  b.ClearAndRelease();
  EXPECT_EQ(b.Length(), 0u);
  // The release took the header room along with the text, so this add has to reserve it again.
  b.AddVar("func", "x");
  EXPECT_EQ(ToString(b.Body()), Var("func", "x"));
}

// The trace forms by level and value length; a NUL inside a value ends what the trace shows.
TEST(RpcSendBufferTest, TraceShortensLongValuesByLevel) {
  std::string v200(200, 'v');
  v200[3] = '\n';
  std::string v110(110, 'w');
  std::string v109(109, 'y');
  // Stands for the first 40 bytes of v200: three letters, the newline written as %0A, and 36 more
  // letters.
  std::string escaped = std::string("vvv%0A") + std::string(36, 'v');
  struct Row {
    int level;
    std::string value;
    std::string expected;
  } rows[] = {
      {9, v200, "RpcSendBuffer n = <truncated> " + escaped + "\n"},
      {9, v109, "RpcSendBuffer n = " + v109 + "\n"},
      {8, v200, "RpcSendBuffer n = <big>\n"},
      {3, v110, "RpcSendBuffer n = <big>\n"},
      {3, v109, "RpcSendBuffer n = " + v109 + "\n"},
      {3, std::string("ab\0cd", 5), "RpcSendBuffer n = ab\n"},
      {2, "short", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    net::testing::RpcTraceRecorder trace(row.level);
    RpcSendBuffer b;
    // The size is passed explicitly so that the value with a NUL reaches the buffer whole and the
    // trace alone cuts it.
    b.AddVar("n", StrPtr(row.value.data(), static_cast<uint32_t>(row.value.size())));
    EXPECT_EQ(trace.Text(), row.expected);
  }
}

}  // namespace
