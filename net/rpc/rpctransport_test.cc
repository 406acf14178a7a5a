// Tests of RpcTransport over an in-memory transport: the frame header, the reader's length and
// check-byte limits, cut streams, the writer's size limit, and compressed input that ends or is
// corrupt.
#include "net/rpc/rpctransport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "net/rpc/rpcrecvbuffer.h"
#include "net/rpc/rpcsendbuffer.h"
#include "net/rpc/testing/memorytransport.h"
#include "net/rpc/testing/rpctestutil.h"
#include "net/testing/nettestutil.h"
#include "support/error.h"
#include "support/messages/msgnet.h"
#include "support/messages/msgrpc.h"
#include "support/testing/scoped_tunable.h"

namespace {

using net::testing::Body;
using net::testing::Frame;
using net::testing::MemoryTransport;
using net::testing::ToString;
using net::testing::Var;

TEST(RpcTransportTest, WorkedExampleFramesByteForByte) {
  auto* memory = new MemoryTransport();
  RpcTransport t(memory);
  RpcSendBuffer b;
  b.AddVar("func", "x");
  Error re, se;
  t.WriteMessage(&b, &re, &se);
  t.Flush(&re, &se);
  EXPECT_FALSE(se.Test());
  EXPECT_EQ(memory->Output(), std::string("\x0B\x0B\x00\x00\x00"
                                          "func\x00\x01\x00\x00\x00x\x00",
                                          16));
}

TEST(RpcTransportTest, WriteClosesAnOpenVariableAndLeavesTheBodyInPlace) {
  auto* memory = new MemoryTransport();
  RpcTransport t(memory);
  RpcSendBuffer b;
  b.AddVar("a", "1");
  b.MakeVar("func")->Append("open");
  Error re, se;
  t.WriteMessage(&b, &re, &se);
  t.Flush(&re, &se);
  std::string body = Body({{"a", "1"}, {"func", "open"}});
  EXPECT_EQ(memory->Output(), Frame(body));
  EXPECT_EQ(ToString(b.Body()), body);
}

TEST(RpcTransportTest, HeaderLimitsAndCheckByte) {
  struct Row {
    uint32_t length;
    bool badCheck;
    bool accepted;
  } rows[] = {
      {11, false, true}, {0x1FFFFFFE, false, true},  {10, false, false},
      {0, false, false}, {0x1FFFFFFF, false, false}, {0xFFFFFFFF, false, false},
      {11, true, false}, {4096, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    unsigned char h[RpcTransport::kHeaderSize];
    RpcTransport::MakeHeader(row.length, h);
    if (row.badCheck) h[0] ^= 0x40;
    uint32_t length = 0;
    EXPECT_EQ(RpcTransport::CheckHeader(h, &length), row.accepted);
    EXPECT_EQ(length, row.length);
  }
}

// What a reader makes of each stream: the result, the receive error, and the body.
TEST(RpcTransportTest, ReadMessageResultsByStream) {
  std::string one = Var("func", "x");
  struct Row {
    const char* what;
    std::string stream;
    int result;
    const ErrorId* error;  // null: no error
  } rows[] = {
      {"whole message", Frame(one), 1, nullptr},
      {"nothing at all", "", 0, nullptr},
      {"ended inside the header", Frame(one).substr(0, 3), 0, nullptr},
      {"wrong check byte", Frame(one, -1, 0x0B ^ 0xFF), -1, &MsgRpc::NotClientServer},
      {"length 10", Frame(one.substr(0, 10)), -1, &MsgRpc::NotClientServer},
      {"length 0", Frame(""), -1, &MsgRpc::NotClientServer},
      {"length 0x1FFFFFFF", Frame(one, 0x1FFFFFFF), -1, &MsgRpc::NotClientServer},
      {"cut body", Frame(one, 31), -1, &MsgRpc::PartialMessage},
      {"body ends one byte short", Frame(one).substr(0, 15), -1, &MsgRpc::PartialMessage},
  };
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1 << 20}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + " in pieces of " + std::to_string(piece));
      RpcTransport t(new MemoryTransport(row.stream, piece));
      StrBuf body;
      Error re, se;
      EXPECT_EQ(t.ReadMessage(&body, &re, &se), row.result);
      if (row.error) {
        EXPECT_TRUE(re.CheckId(*row.error)) << re.FmtText().Text();
      } else {
        EXPECT_FALSE(re.Test()) << re.FmtText().Text();
      }
      if (row.result == 1) {
        EXPECT_EQ(ToString(body), one);
      }
      EXPECT_FALSE(se.Test());
    }
  }
}

// A body longer than one receive piece arrives whole, read in pieces of net.rcvbufsize.
TEST(RpcTransportTest, LongBodyIsReadInPiecesAndMessagesFollowEachOther) {
  support::testing::ScopedTunable smallPieces("net.rcvbufsize", 1000);
  std::vector<char> bytes = net::testing::TestBytes(25000, 7);
  std::string big = Var("data", std::string(bytes.begin(), bytes.end())) + Var("func", "y");
  std::string small = Var("func", "z");
  RpcTransport t(new MemoryTransport(Frame(big) + Frame(small), 333));
  StrBuf body;
  Error re, se;
  ASSERT_EQ(t.ReadMessage(&body, &re, &se), 1);
  EXPECT_EQ(ToString(body), big);
  body.Clear();
  ASSERT_EQ(t.ReadMessage(&body, &re, &se), 1);
  EXPECT_EQ(ToString(body), small);
  body.Clear();
  EXPECT_EQ(t.ReadMessage(&body, &re, &se), 0);
  EXPECT_FALSE(re.Test());
}

// The largest body is framed and handed on whole; one byte more is refused and nothing of it is
// sent, and the stream stays usable. The value's pages are never touched: the memory transport only
// counts what it is given.
TEST(RpcTransportTest, WriterRefusesBodiesFrom0x1FFFFFFFBytes) {
  for (uint32_t length : {uint32_t{0x1FFFFFFE}, uint32_t{0x1FFFFFFF}}) {
    SCOPED_TRACE(length);
    auto* memory = new MemoryTransport(std::string(), 1 << 20, false);
    RpcTransport t(memory);
    RpcSendBuffer b;
    StrBuf* text = b.MakeVar("d");
    // The variable's own overhead: name, NUL, length and the closing NUL.
    text->AddSpace(length - 7);
    Error re, se;
    t.WriteMessage(&b, &re, &se);
    t.Flush(&re, &se);
    ASSERT_EQ(b.Length(), length);
    if (length == 0x1FFFFFFE) {
      EXPECT_FALSE(se.Test());
      EXPECT_EQ(memory->SentCount(), size_t{length} + 5);
    } else {
      EXPECT_TRUE(se.CheckId(MsgRpc::BufferTooBig));
      EXPECT_EQ(memory->SentCount(), 0u);
      RpcSendBuffer small;
      small.AddVar("func", "x");
      Error se2;
      t.WriteMessage(&small, &re, &se2);
      t.Flush(&re, &se2);
      EXPECT_FALSE(se2.Test());
      EXPECT_EQ(memory->SentCount(), 16u);
    }
  }
}

std::string RawDeflate(const std::string& in, int flushMode) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(in.size() + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, flushMode);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Compressed input: a stream the peer ended, or corrupt data, is a receive failure; a message is
// never reported as read while part of it is missing. A stream that ends exactly at a message's end
// may also read as the end of the stream (zlib may hold the end marker until asked for more), which
// the connection reports as the partner gone.
TEST(RpcTransportTest, CompressedInputThatEndsOrIsCorruptFails) {
  std::string a = Frame(Var("func", "a"));
  std::string b = Frame(Body({{"data", std::string(3000, 'b')}, {"func", "b"}}));
  std::string corrupt = RawDeflate(a, Z_SYNC_FLUSH);
  corrupt[0] = static_cast<char>(0xFF);  // a reserved block type
  enum Ending { kClean, kEndedOrFailed, kInflateFailed };
  struct Row {
    const char* what;
    std::string stream;
    int messages;  // whole messages read before the end
    Ending ending;
  } rows[] = {
      {"flushed, not ended: both messages", RawDeflate(a + b, Z_SYNC_FLUSH), 2, kClean},
      {"ended after the first message", RawDeflate(a, Z_FINISH), 1, kEndedOrFailed},
      {"ended inside the second message", RawDeflate(a + b.substr(0, 100), Z_FINISH), 1,
       kEndedOrFailed},
      {"ended inside the header", RawDeflate(a + b.substr(0, 2), Z_FINISH), 1, kEndedOrFailed},
      {"bytes after the end", RawDeflate(a, Z_FINISH) + RawDeflate(b, Z_SYNC_FLUSH), 1,
       kInflateFailed},
      {"corrupt", corrupt, 0, kInflateFailed},
  };
  for (size_t piece : {size_t{5}, size_t{1 << 20}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + " in pieces of " + std::to_string(piece));
      RpcTransport t(new MemoryTransport(row.stream, piece));
      Error re, se;
      t.StartRecvCompression(&re);
      ASSERT_FALSE(re.Test());
      int read = 0;
      int r;
      StrBuf body;
      while ((r = t.ReadMessage(&body, &re, &se)) == 1) {
        ++read;
        body.Clear();
      }
      EXPECT_EQ(read, row.messages);
      switch (row.ending) {
        case kClean:
          EXPECT_EQ(r, 0);
          EXPECT_FALSE(re.Test()) << re.FmtText().Text();
          break;
        case kEndedOrFailed:
          EXPECT_TRUE(!re.Test() || re.CheckIds(MsgNet::InflateFailed) ||
                      re.CheckIds(MsgRpc::PartialMessage))
              << re.FmtText().Text();
          if (!re.Test()) {
            EXPECT_EQ(r, 0);
          }
          break;
        case kInflateFailed:
          EXPECT_TRUE(re.CheckIds(MsgNet::InflateFailed)) << re.FmtText().Text();
          break;
      }
    }
  }
}

// A body longer than rpc.recv.maxbody is refused on its header: nothing of it is read, nor
// inflated when the stream is compressed, so a few kilobytes of compressed zeros cannot make the
// client hold the megabytes they announce. A body at the limit is read whole.
TEST(RpcTransportTest, BodyOverTheLimitIsRefusedBeforeItIsRead) {
  constexpr uint32_t kLimit = 1 << 20;
  support::testing::ScopedTunable limit("rpc.recv.maxbody", static_cast<int>(kLimit));
  auto bodyOf = [](uint32_t size) {
    // One variable "d" of zeros: name, NUL, length, value, NUL.
    return Var("d", std::string(size - 7, '\0'));
  };
  std::string after = Frame(Var("func", "next"));
  struct Row {
    const char* what;
    uint32_t size;
    bool compressed;
    bool accepted;
  } rows[] = {
      {"plain, at the limit", kLimit, false, true},
      {"plain, one byte over", kLimit + 1, false, false},
      {"compressed, at the limit", kLimit, true, true},
      {"compressed, one byte over", kLimit + 1, true, false},
      {"compressed, sixteen times the limit", 16 * kLimit, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string stream = Frame(bodyOf(row.size)) + after;
    if (row.compressed) {
      stream = RawDeflate(stream, Z_SYNC_FLUSH);
      ASSERT_LT(stream.size(), row.size / 100) << "the test needs a cheap stream";
    }
    RpcTransport t(new MemoryTransport(stream));
    Error re, se;
    if (row.compressed) t.StartRecvCompression(&re);
    StrBuf body;
    int r = t.ReadMessage(&body, &re, &se);
    if (row.accepted) {
      ASSERT_EQ(r, 1) << re.FmtText().Text();
      EXPECT_EQ(body.Length(), row.size);
      body.Clear();
      EXPECT_EQ(t.ReadMessage(&body, &re, &se), 1);
      EXPECT_EQ(ToString(body), Var("func", "next"));
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_TRUE(re.CheckId(MsgRpc::MessageTooBig));
      EXPECT_EQ(re.FmtText().ToString(), "RpcTransport: message of " + std::to_string(row.size) +
                                             " bytes is larger than rpc.recv.maxbody (1048576).");
      EXPECT_EQ(body.Length(), 0u);
      EXPECT_LT(body.Size(), 4096u) << "no room was made for the body";
    }
    EXPECT_FALSE(se.Test());
  }
}

// A long body's text ends with room for exactly the body and its NUL, however it grew: no slack
// of half again its size stays behind (or is held while it is copied).
TEST(RpcTransportTest, LongBodyGrowsToItsOwnSize) {
  support::testing::ScopedTunable smallPieces("net.rcvbufsize", 4096);
  for (uint32_t size : {uint32_t{5000}, uint32_t{300000}, uint32_t{3000000}}) {
    SCOPED_TRACE(size);
    std::string one = Var("d", std::string(size - 7, 'x'));
    RpcTransport t(new MemoryTransport(Frame(one), 4096));
    StrBuf body;
    Error re, se;
    ASSERT_EQ(t.ReadMessage(&body, &re, &se), 1);
    EXPECT_EQ(body.Length(), size);
    EXPECT_EQ(body.Size(), size + 1);
    EXPECT_EQ(ToString(body), one);
  }
}

}  // namespace
