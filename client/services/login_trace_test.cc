// The secrets of a whole login dialogue never reach the debug output, even with every trace at its
// highest level: passwords typed, given or set by the server, tickets, the digests of typed
// passwords, the challenge and its answers, masked values and single sign-on credentials. The test
// keeps every secret out of its own command messages (the scenario's hex-written variables), so
// any copy of one in the output is the client's doing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/testing/login_server_test.h"
#include "files/digest.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/mangle.h"
#include "support/testing/oracle_test_util.h"
#include "support/ticketfile.h"
#include "support/tunables.h"

namespace {

using client::testing::FixedSso;
using client::testing::Record;
using client::testing::RecordingClientUser;

class LoginTraceTest : public client::testing::LoginServerTest {};

// Collects the calling thread's debug output with every area at level 10, the highest of the rpc
// and net areas, while installed.
class FullTrace : public DebugSink {
 public:
  FullTrace() : savedSink_(DebugOut::SetThreadSink(this)) {
    for (int area = 0; area < kDebugAreaCount; ++area) {
      saved_.push_back(TunableTable::ThreadOverride(area));
      TunableTable::SetThreadOverride(area, 10);
    }
  }
  ~FullTrace() override {
    for (int area = 0; area < kDebugAreaCount; ++area)
      TunableTable::SetThreadOverride(area, saved_[static_cast<size_t>(area)]);
    DebugOut::SetThreadSink(savedSink_);
  }
  FullTrace(const FullTrace&) = delete;
  FullTrace& operator=(const FullTrace&) = delete;

  void Emit() override { text_.append(Buffer().Text(), Buffer().Length()); }
  const std::string& Text() const { return text_; }

 private:
  DebugSink* savedSink_;
  std::vector<int32_t> saved_;
  std::string text_;
};

using support::testing::Hex;

std::string Md5(const std::string& s) {
  MD5 md5;
  md5.Update(StrPtr(s.c_str()));
  StrBuf out;
  md5.Final(&out);
  return out.Text();
}

// Whether a line that begins with prefix holds text.
bool LineHas(const std::string& trace, const std::string& prefix, const std::string& text) {
  size_t start = 0;
  while (start < trace.size()) {
    size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0 && line.find(text) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

TEST_F(LoginTraceTest, NoSecretOfALoginDialogueAppearsAtTheHighestTraceLevels) {
  const std::string challenge = "Challenge-4711-abc";
  const std::string fileTicket = "Ticket-In-The-File-0042";
  const std::string given = "Password-As-Given-7";
  const std::string typed = "Typed-At-Noecho-pw1";
  const std::string digestTyped = "Typed-At-Digest-pw2";
  const std::string maskSalt = "Mask-Salt-Val-16";
  const std::string maskedTicket = "00112233445566778899AABBCCDDEEFF";
  const std::string newTicket = "Server-Issued-Ticket-99";
  const std::string serverPassword = "Server-Set-Password-5";
  const std::string ssoAnswer = "Sso-Credential-31337";

  // The new ticket masked as the server masks it: under the digest of the password typed at the
  // last "digest" prompt of the same user.
  PasswordMangler mangler;
  StrBuf mask, masked(maskedTicket.c_str());
  Error me;
  mangler.Transform(StrPtr(maskSalt.c_str()), StrPtr(Md5(digestTyped).c_str()), &mask, false, false,
                    &me);
  mangler.XorHex(&masked, mask, &me);
  ASSERT_FALSE(me.Test());

  {
    TicketFile tickets(StrPtr(Path("z7tickets.txt").c_str()));
    Error e;
    tickets.UpdateTicket(StrPtr("srv:1666"), StrPtr("tester"), StrPtr(fileTicket.c_str()), 0, &e);
    ASSERT_FALSE(e.Test());
  }
  Connect(60);
  client_->SetPassword(StrPtr(given.c_str()));
  RecordingClientUser user;
  user.AddAnswer(typed);
  user.AddAnswer(digestTyped);
  std::vector<std::string> seen;
  user.AttachSsoHandler(new FixedSso(0, ssoAnswer, &seen));

  std::string trace;
  {
    FullTrace full;
    // The challenge, answered for the ticket and for the password as given.
    Command("crypto",
            {{"c-token.hex", Hex(challenge)},
             {"c-serverAddress", "srv:1666"},
             {"x-password.hex", Hex(fileTicket)},
             {"x-given.hex", Hex(given)}},
            &user);
    Command("prompt", {{"c-data", "Enter it:"}, {"c-noecho", ""}, {"x-answer.hex", Hex(typed)}},
            &user);
    Command("prompt",
            {{"c-data", "Password:"}, {"c-digest", "seed"}, {"x-answer.hex", Hex(digestTyped)}},
            &user);
    Command("setpw",
            {{"c-data.hex", Hex(masked.Text())},
             {"c-digest.hex", Hex(maskSalt)},
             {"c-data2", "login"},
             {"c-user", "tester"}},
            &user);
    Command("setpw",
            {{"c-data.hex", Hex(newTicket)}, {"c-data2", "login"}, {"c-serverAddress", "srv:2000"}},
            &user);
    Command("setpw", {{"c-data.hex", Hex(serverPassword)}}, &user);
    Command("sso", {{"c-authUser", "bob"}}, &user);
    trace = full.Text();
  }

  // The dialogue did what it should, so the secrets were really there to leak.
  EXPECT_EQ(Verdicts(user), (std::vector<std::string>{"oracle ok", "oracle ok", "oracle ok"}))
      << Dump();
  EXPECT_EQ(TicketFor(server_->Address(), "tester"), maskedTicket);
  EXPECT_EQ(TicketFor("srv:2000", "anyone"), newTicket);
  EXPECT_EQ(client_->GetPasswordAsGiven(), serverPassword.c_str());
  EXPECT_EQ(user.Errors().size(), 0u);

  // Every value that stands for a password, as sent and as received.
  std::vector<std::string> secrets = {
      challenge,  fileTicket,       given,    typed,         digestTyped,
      Md5(typed), Md5(digestTyped), maskSalt, masked.Text(), maskedTicket,
      newTicket,  serverPassword,   ssoAnswer};
  std::vector<Record> crypto = Replies("dm-Crypto");
  std::vector<Record> confirms = Replies("peer-confirm");
  ASSERT_EQ(crypto.size(), 1u) << Dump();
  ASSERT_EQ(confirms.size(), 3u) << Dump();
  secrets.push_back(crypto[0].Get("token"));
  secrets.push_back(crypto[0].Get("token2"));
  secrets.push_back(confirms[0].Get("data"));
  secrets.push_back(confirms[1].Get("data"));
  EXPECT_EQ(confirms[2].Get("sso"), ssoAnswer);
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    ASSERT_GE(secret.size(), 16u);
    EXPECT_EQ(trace.find(secret), std::string::npos);
  }

  // Each secret shows as hidden with its length, in the variable trace and in the byte dumps; the
  // dialogue around it stays readable.
  for (const char* line : {
           "RpcRecvBuffer token = <hidden> (18 bytes)\n",
           "RpcSendBuffer token = <hidden> (32 bytes)\n",
           "RpcSendBuffer token2 = <hidden> (32 bytes)\n",
           "RpcSendBuffer data = <hidden> (32 bytes)\n",
           "RpcRecvBuffer digest = <hidden> (16 bytes)\n",
           "RpcRecvBuffer data = <hidden> (32 bytes)\n",
           "RpcRecvBuffer data = <hidden> (23 bytes)\n",
           "RpcRecvBuffer data = <hidden> (21 bytes)\n",
           "RpcSendBuffer sso = <hidden> (20 bytes)\n",
           "RpcRecvBuffer data = Enter it:\n",
           "RpcRecvBuffer data2 = login\n",
           "RpcSendBuffer status = pass\n",
       }) {
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
  // The challenge arrives in a received frame, the credential leaves in a sent one.
  EXPECT_TRUE(LineHas(trace, "NetBuffer rcv ", "<hidden> (18 bytes)"));
  EXPECT_TRUE(LineHas(trace, "NetBuffer snd ", "<hidden> (20 bytes)"));
  EXPECT_EQ(Finish(), 0) << Dump();
}

}  // namespace
