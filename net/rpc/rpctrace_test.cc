// Tests of the secrets in the RPC traces: which variables are hidden in which message and
// direction, the variable trace of both buffers, and the byte dump of whole frames at net level 5,
// none of which may show a password, ticket, digest or credential of the login dialogue.
#include "net/rpc/rpctrace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/rpc/rpcrecvbuffer.h"
#include "net/rpc/rpcsendbuffer.h"
#include "net/rpc/rpctransport.h"
#include "net/rpc/testing/memorytransport.h"
#include "net/rpc/testing/rpctestutil.h"
#include "net/testing/nettestutil.h"
#include "support/error.h"

namespace {

using net::testing::Body;
using net::testing::Frame;
using net::testing::MemoryTransport;
using net::testing::Var;
using rpc::internal::IsHiddenVar;
using rpc::internal::TraceDirection;

constexpr TraceDirection kSent = TraceDirection::kSent;
constexpr TraceDirection kReceived = TraceDirection::kReceived;

// 32 upper-case hex digits, the form of every digest the login dialogue sends.
const std::string kDigest = "0123456789ABCDEF0123456789ABCDEF";

void Load(RpcRecvBuffer* b, const std::string& body) {
  b->Text()->Set(StrPtr(body.data(), static_cast<uint32_t>(body.size())));
}

StrPtr View(const std::string& s) { return StrPtr(s.data(), static_cast<uint32_t>(s.size())); }

// The bytes as the net level 5 dump writes them, built here independently of the dump.
std::string Dumped(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += '<';
      out += kHex[c >> 4];
      out += kHex[c & 15];
      out += '>';
    }
  }
  return out;
}

// The wire form of a variable up to its value, and the value's NUL after it.
std::string VarHead(const std::string& name, uint32_t length) {
  return name + std::string(1, '\0') + net::testing::Le32(length);
}

TEST(RpcTraceTest, HiddenVariablesByMessageAndDirection) {
  const StrPtr crypto("client-Crypto"), prompt("client-Prompt"), setpw("client-SetPassword"),
      sso("client-SSO"), ping("client-Ping"), output("client-OutputText"), none("");
  struct Row {
    TraceDirection direction;
    const StrPtr* service;
    const char* name;
    bool hidden;
  } rows[] = {
      // The challenge and both answers to it.
      {kReceived, &crypto, "token", true},
      {kSent, &crypto, "token", true},
      {kSent, &crypto, "token2", true},
      {kSent, &crypto, "daddr", false},
      {kReceived, &crypto, "serverAddress", false},
      // The answer to a prompt is secret, the question is not.
      {kSent, &prompt, "data", true},
      {kReceived, &prompt, "data", false},
      {kReceived, &prompt, "digest", false},
      // A new ticket or password and what its mask is made from; the action stays readable.
      {kReceived, &setpw, "data", true},
      {kReceived, &setpw, "digest", true},
      {kReceived, &setpw, "data2", false},
      {kReceived, &setpw, "user", false},
      // The single sign-on credential, not the data the server hands the handler.
      {kSent, &sso, "sso", true},
      {kSent, &sso, "status", false},
      {kReceived, &sso, "data", false},
      // The same names elsewhere are ordinary values.
      {kSent, &ping, "token", false},
      {kReceived, &ping, "token", false},
      {kReceived, &output, "data", false},
      {kSent, &none, "token", false},
      {kSent, &none, "data", false},
      // Names and functions compare exactly.
      {kSent, &crypto, "Token", false},
      {kSent, &crypto, "token22", false},
      {kSent, &crypto, "toke", false},
      // A context not known hides every name secret somewhere in that direction.
      {kReceived, nullptr, "data", true},
      {kReceived, nullptr, "token", true},
      {kReceived, nullptr, "digest", true},
      {kReceived, nullptr, "sso", false},
      {kReceived, nullptr, "data2", false},
      {kSent, nullptr, "sso", true},
      {kSent, nullptr, "token2", true},
      {kSent, nullptr, "digest", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.direction == kSent ? "sent " : "received ") +
                 (row.service ? row.service->Text() : "<unknown>") + " " + row.name);
    EXPECT_EQ(IsHiddenVar(row.direction, row.service, StrPtr(row.name)), row.hidden);
  }
  const std::string lower = "client-crypto";
  StrPtr wrongCase = View(lower);
  EXPECT_FALSE(IsHiddenVar(kSent, &wrongCase, StrPtr("token")));
}

// A reply's secrets are hidden at every level, big or not, by the request it answers; the same
// names stored with no request, or answering another one, trace as before.
TEST(RpcTraceTest, SendTraceHidesTheSecretsOfTheRequestAnswered) {
  RpcRecvBuffer crypto, ping;
  Load(&crypto,
       Body({{"token", "challenge"}, {"confirm", "dm-Crypto"}, {"func", "client-Crypto"}}));
  Load(&ping, Body({{"func", "client-Ping"}, {"token", "t"}}));
  Error e;
  ASSERT_TRUE(crypto.Parse(&e));
  ASSERT_TRUE(ping.Parse(&e));
  const std::string big(300, 'S');
  struct Row {
    int level;
    std::string value;
    const RpcRecvBuffer* answering;
    std::string expected;
  } rows[] = {
      {3, kDigest, &crypto, "RpcSendBuffer token = <hidden> (32 bytes)\n"},
      {9, kDigest, &crypto, "RpcSendBuffer token = <hidden> (32 bytes)\n"},
      {10, big, &crypto, "RpcSendBuffer token = <hidden> (300 bytes)\n"},
      {3, big, &crypto, "RpcSendBuffer token = <hidden> (300 bytes)\n"},
      {3, "", &crypto, "RpcSendBuffer token = <hidden> (0 bytes)\n"},
      {3, kDigest, &ping, "RpcSendBuffer token = " + kDigest + "\n"},
      {3, kDigest, nullptr, "RpcSendBuffer token = " + kDigest + "\n"},
      {2, kDigest, &crypto, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.level) + " " + row.expected);
    net::testing::RpcTraceRecorder trace(row.level);
    RpcSendBuffer b;
    b.AddVar(StrPtr("token"), View(row.value), row.answering);
    EXPECT_EQ(trace.Text(), row.expected);
    EXPECT_EQ(b.HiddenValues().size(), row.answering == &crypto ? 1u : 0u);
  }

  // Only the secret is hidden; the echo of a request carries its context along.
  net::testing::RpcTraceRecorder trace(3);
  RpcSendBuffer b;
  b.AddVar(StrPtr("token2"), View(kDigest), &crypto);
  b.AddVar(StrPtr("daddr"), StrPtr("10.0.0.1:1666"), &crypto);
  b.CopyVars(&crypto);
  EXPECT_EQ(trace.Text(),
            "RpcSendBuffer token2 = <hidden> (32 bytes)\n"
            "RpcSendBuffer daddr = 10.0.0.1:1666\n"
            "RpcSendBuffer token = <hidden> (9 bytes)\n"
            "RpcSendBuffer confirm = dm-Crypto\n");
}

// A received message's secrets are hidden by its own "func", before or after them in the body; a
// body whose "func" cannot be read hides every name that is secret in some received message.
TEST(RpcTraceTest, ReceiveTraceHidesByTheMessagesOwnFunction) {
  const std::string ticket = "TICKET-0123456789";
  struct Row {
    const char* name;
    std::string body;
    std::vector<std::string> lines;
  } rows[] = {
      {"function first",
       Body({{"func", "client-SetPassword"}, {"data", ticket}, {"data2", "login"}}),
       {"RpcRecvBuffer func = client-SetPassword", "RpcRecvBuffer data = <hidden> (17 bytes)",
        "RpcRecvBuffer data2 = login"}},
      {"function last",
       Body({{"digest", "salt"}, {"data", ticket}, {"func", "client-SetPassword"}}),
       {"RpcRecvBuffer digest = <hidden> (4 bytes)", "RpcRecvBuffer data = <hidden> (17 bytes)",
        "RpcRecvBuffer func = client-SetPassword"}},
      {"another message shows its data",
       Body({{"data", ticket}, {"func", "client-OutputText"}}),
       {"RpcRecvBuffer data = " + ticket, "RpcRecvBuffer func = client-OutputText"}},
      {"no function",
       Body({{"data", ticket}, {"data2", "login"}}),
       {"RpcRecvBuffer data = <hidden> (17 bytes)", "RpcRecvBuffer data2 = login"}},
      {"function past a malformed variable",
       Var("data", ticket) + VarHead("x", 99) + "y" + std::string(1, '\0') +
           Var("func", "client-OutputText"),
       {"RpcRecvBuffer data = <hidden> (17 bytes)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    net::testing::RpcTraceRecorder trace(10);
    RpcRecvBuffer b;
    Load(&b, row.body);
    Error e;
    b.Parse(&e);
    std::string expected;
    for (const std::string& line : row.lines) expected += line + "\n";
    // A parse failure line may follow; the variables come first.
    EXPECT_EQ(trace.Text().substr(0, expected.size()), expected) << trace.Text();
  }
}

// The net level 5 dump shows whole frames with the secret values masked and every other byte as
// it is; the stream's own dump of the raw pieces is gone, so no secret byte is printed at all.
TEST(RpcTraceTest, FrameDumpsMaskTheSecrets) {
  RpcRecvBuffer prompt;
  Load(&prompt, Body({{"func", "client-Prompt"}, {"data", "Password:"}, {"confirm", "c"}}));
  Error pe;
  ASSERT_TRUE(prompt.Parse(&pe));

  // Sent: a prompt's answer, copied into the opening of another body as well.
  {
    net::testing::TraceRecorder trace(5);
    auto* memory = new MemoryTransport();
    RpcTransport t(memory);
    RpcSendBuffer answer;
    answer.AddVar(StrPtr("data"), View(kDigest), &prompt);
    answer.AddVar("func", "c");
    RpcSendBuffer b;
    b.AddVar("first", "1");
    b.AppendBody(answer);
    Error re, se;
    t.WriteMessage(&b, &re, &se);
    t.Flush(&re, &se);
    std::string body = Var("first", "1") + VarHead("data", 32);
    std::string tail = std::string(1, '\0') + Var("func", "c");
    uint32_t length = static_cast<uint32_t>(body.size() + 32 + tail.size());
    std::string header = Frame(std::string(length, 'x')).substr(0, 5);
    EXPECT_EQ(trace.Text(), "NetBuffer snd " + std::to_string(length + 5) + ": " +
                                Dumped(header + body) + "<hidden> (32 bytes)" + Dumped(tail) +
                                "\nNetBuffer flush\n");
    EXPECT_EQ(memory->Output().find(kDigest), header.size() + body.size());
  }

  // Received: the new ticket of a "client-SetPassword", whole, cut short, or in a damaged body.
  const std::string ticket = "NEW-TICKET-VALUE";
  struct Row {
    const char* name;
    std::string body;
    std::string dump;
  } rows[] = {
      {"whole", Var("data", ticket) + Var("data2", "login") + Var("func", "client-SetPassword"),
       Dumped(VarHead("data", 16)) + "<hidden> (16 bytes)" +
           Dumped(std::string(1, '\0') + Var("data2", "login") +
                  Var("func", "client-SetPassword"))},
      {"value longer than the body", VarHead("data", 40) + ticket + std::string(1, '\0'),
       Dumped(VarHead("data", 40)) + "<hidden> (17 bytes)"},
      {"value not followed by its NUL",
       Var("func", "client-SetPassword") + VarHead("digest", 4) + "salt!" + ticket,
       Dumped(Var("func", "client-SetPassword") + VarHead("digest", 4)) + "<hidden> (21 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    net::testing::TraceRecorder trace(5);
    std::string frame = Frame(row.body);
    RpcTransport t(new MemoryTransport(frame, 7));
    StrBuf received;
    Error re, se;
    ASSERT_EQ(t.ReadMessage(&received, &re, &se), 1);
    EXPECT_EQ(trace.Text(), "NetBuffer rcv 5: " + Dumped(frame.substr(0, 5)) + "\nNetBuffer rcv " +
                                std::to_string(row.body.size()) + ": " + row.dump + "\n");
    EXPECT_EQ(trace.Text().find(ticket), std::string::npos);
  }
}

}  // namespace
