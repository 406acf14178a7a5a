// Tests of RpcSendBuffer: the wire form of variables (checked against bodies built by hand), open
// variables, the echo copy, appending another body, and the variable trace.
#include "net/rpc/rpcsendbuffer.h"

#include <gtest/gtest.h>

#include <string>

#include "net/rpc/rpcrecvbuffer.h"
#include "net/rpc/testing/rpctestutil.h"
#include "support/error.h"

namespace {

using net::testing::Body;
using net::testing::ToString;
using net::testing::Var;

TEST(RpcSendBufferTest, WorkedExampleIsElevenBytes) {
  RpcSendBuffer b;
  b.AddVar("func", "x");
  EXPECT_EQ(ToString(b.Body()), std::string("\x66\x75\x6E\x63\x00\x01\x00\x00\x00\x78\x00", 11));
  EXPECT_EQ(b.Length(), 11u);
}

TEST(RpcSendBufferTest, VariablesFollowEachOtherInOrderWithPositionalOnes) {
  RpcSendBuffer b;
  std::string binary("a\0b\xff", 4);
  b.AddVar("", "first");
  b.AddVar("name", "value");
  b.AddVar("bin", StrPtr(binary.data(), 4));
  b.AddVar("name", "");
  b.AddVar("", "second");
  EXPECT_EQ(
      ToString(b.Body()),
      Body({{"", "first"}, {"name", "value"}, {"bin", binary}, {"name", ""}, {"", "second"}}));
}

TEST(RpcSendBufferTest, NameIsCutAtItsFirstNul) {
  RpcSendBuffer b;
  b.AddVar(StrPtr("ab\0cd", 5), "v");
  EXPECT_EQ(ToString(b.Body()), Var("ab", "v"));
  b.Clear();
  b.MakeVar(StrPtr("xy\0z", 4))->Append("w");
  b.EndVar();
  EXPECT_EQ(ToString(b.Body()), Var("xy", "w"));
}

TEST(RpcSendBufferTest, MakeVarStaysOpenUntilEndVarOrTheNextVariable) {
  RpcSendBuffer b;
  b.AddVar("a", "1");
  StrBuf* text = b.MakeVar("data");
  EXPECT_TRUE(b.HasOpenVar());
  text->Append("block one,");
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
  b.MakeVar("e");
  b.EndVar();
  EXPECT_EQ(ToString(b.Body()), Var("e", ""));
}

TEST(RpcSendBufferTest, ViewIntoTheOwnBodySurvivesGrowth) {
  RpcSendBuffer b;
  b.AddVar("first", std::string(100, 'q').c_str());
  // A view of the buffer's own bytes, then enough appends to force reallocation.
  StrPtr own(b.Body().Text() + 10, 50);
  std::string expected = ToString(own);
  b.AddVar(own, own);
  EXPECT_EQ(ToString(b.Body()),
            Body({{"first", std::string(100, 'q')}, {expected.substr(0, 50), expected}}));
}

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

TEST(RpcSendBufferTest, AppendBodyCopiesOnlyClosedVariables) {
  RpcSendBuffer service;
  service.AddVar("cmpfile", "");
  service.AddVar("client", "100");
  RpcSendBuffer b;
  b.AppendBody(service);
  b.AddVar("func", "protocol");
  EXPECT_EQ(ToString(b.Body()), Body({{"cmpfile", ""}, {"client", "100"}, {"func", "protocol"}}));

  service.MakeVar("open")->Append("partial");
  RpcSendBuffer c;
  c.AppendBody(service);
  EXPECT_EQ(ToString(c.Body()), Body({{"cmpfile", ""}, {"client", "100"}}));
  service.MakeVar("")->Append("p");
  RpcSendBuffer d;
  d.AppendBody(service);
  EXPECT_EQ(ToString(d.Body()), Body({{"cmpfile", ""}, {"client", "100"}, {"open", "partial"}}));
}

TEST(RpcSendBufferTest, ClearKeepsNothingAndReleaseStartsAfresh) {
  RpcSendBuffer b;
  b.MakeVar("x")->Append("abc");
  b.Clear();
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_FALSE(b.HasOpenVar());
  b.AddVar("y", "1");
  b.ClearAndRelease();
  EXPECT_EQ(b.Length(), 0u);
  b.AddVar("func", "x");
  EXPECT_EQ(ToString(b.Body()), Var("func", "x"));
}

// The trace forms by level and value length; a NUL inside a value ends what the trace shows.
TEST(RpcSendBufferTest, TraceShortensLongValuesByLevel) {
  std::string v200(200, 'v');
  v200[3] = '\n';
  std::string v110(110, 'w');
  std::string v109(109, 'y');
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
    b.AddVar("n", StrPtr(row.value.data(), static_cast<uint32_t>(row.value.size())));
    EXPECT_EQ(trace.Text(), row.expected);
  }
}

}  // namespace
