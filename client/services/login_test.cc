// Tests of the login dialogue against the scripted test server, whose "login" scenario recomputes
// every digest with hashlib and says "oracle ok" when the client's answer is the one it expects:
// prompts, the challenge answer, new passwords and tickets, single sign-on and the connection test.
#include "client/services/login.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "client/api/ssohandler.h"
#include "client/client.h"
#include "client/testing/engine_test_util.h"
#include "client/testing/login_server_test.h"
#include "client/testing/recording_user.h"
#include "client/testing/scripted_server_test.h"
#include "platform/testing/test_paths.h"
#include "support/charset.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/keepalive.h"
#include "support/mangle.h"
#include "support/strdict.h"
#include "support/testing/settings_test_util.h"
#include "support/ticketfile.h"

namespace {

using client::testing::FixedSso;
using client::testing::Record;
using client::testing::RecordingClientUser;
using client::testing::Vars;

class LoginTest : public client::testing::LoginServerTest {};

// The text a mangled answer hides, block by block, under the key.
std::string Unmangle(const std::string& data, const std::string& key) {
  std::string out;
  for (size_t i = 0; i + 32 <= data.size(); i += 32) {
    PasswordMangler mangler;
    StrBuf block;
    Error e;
    mangler.Transform(StrPtr(data.substr(i, 32).c_str()), StrPtr(key.c_str()), &block, true, false,
                      &e);
    if (e.Test()) return "<mangler failed>";
    out += block.Text();
  }
  return out;
}

// --- client-Prompt

struct PromptStep {
  Vars vars;
  const char* typed;  // what the user types; null: no answer is asked for
};

struct PromptCase {
  const char* name;
  int level;
  std::vector<PromptStep> steps;
  // Per step: "ok", or "mangled:<text>" when the answer must unmangle to the text.
  std::vector<std::string> want;
};

TEST_F(LoginTest, PromptAnswers) {
  const std::string longPw = "0123456789abcdefTAIL";
  const std::vector<PromptCase> cases = {
      {"noecho lower case digests",
       60,
       {{{{"c-data", "Enter it:"}, {"c-noecho", ""}, {"x-answer", "hunter2"}}, "hunter2"}},
       {"ok"}},
      {"pass in the text in any case digests",
       60,
       {{{{"c-data", "Your PaSsWoRd:"}, {"x-answer", "s3cret"}}, "s3cret"}},
       {"ok"}},
      {"a plain question is answered as typed",
       60,
       {{{{"c-data", "Your name:"}, {"x-answer", "Bob Smith"}}, "Bob Smith"}},
       {"ok"}},
      {"an empty password is sent empty",
       60,
       {{{{"c-data", "Password:"}, {"c-noecho", ""}, {"x-answer", ""}}, ""}},
       {"ok"}},
      {"noprompt reuses the last answer",
       60,
       {{{{"c-data", "Name:"}, {"x-answer", "first"}}, "first"},
        {{{"c-data", "Password:"}, {"c-noprompt", ""}, {"x-answer", "first"}}, nullptr}},
       {"ok", "ok"}},
      {"a message prompt is formatted and digested",
       60,
       {{{{"c-fmt0", "Pass phrase for %who%:"},
          {"c-code0", "285218817"},
          {"c-who", "bob"},
          {"x-answer", "phrase"}},
         "phrase"}},
       {"ok"}},
      {"digest with truncate digests the first 16 bytes",
       28,
       {{{{"c-data", "Password:"}, {"c-digest", ""}, {"c-truncate", ""}, {"x-answer", longPw}},
         longPw.c_str()}},
       {"ok"}},
      {"digest with a value at level 28 leaves the address out",
       28,
       {{{{"c-data", "Password:"}, {"c-digest", "seed"}, {"x-answer", "pw"}}, "pw"}},
       {"ok"}},
      {"digest with a value above 28 mixes in the address",
       29,
       {{{{"c-data", "Password:"}, {"c-digest", "seed"}, {"x-answer", "pw"}}, "pw"}},
       {"ok"}},
      {"mangle with truncate",
       60,
       {{{{"c-data", "Password:"},
          {"c-mangle", "m1"},
          {"c-user", "bob"},
          {"c-truncate", ""},
          {"x-answer", longPw}},
         longPw.c_str()}},
       {"mangled:0123456789abcdef"}},
      {"level 20 remembers the digest for the next mangle",
       20,
       {{{{"c-data", "Old password:"}, {"c-digest", ""}, {"x-answer", "old-pw"}}, "old-pw"},
        {{{"c-data", "New password:"},
          {"c-mangle", "m2"},
          {"x-last", "old-pw"},
          {"x-answer", "new-pw"}},
         "new-pw"}},
       {"ok", "mangled:new-pw"}},
      {"below level 20 nothing is remembered",
       19,
       {{{{"c-data", "Old password:"}, {"c-digest", ""}, {"x-answer", "old-pw"}}, "old-pw"},
        {{{"c-data", "New password:"},
          {"c-mangle", "m2"},
          {"x-last", "old-pw"},
          {"x-answer", "new-pw"}},
         "new-pw"}},
       {"ok", "mangled:new-pw"}},
      {"data2 forgets the digest after using it",
       60,
       {{{{"c-data", "Old password:"}, {"c-digest", ""}, {"x-answer", "old-pw"}}, "old-pw"},
        {{{"c-data", "New:"},
          {"c-mangle", "m3"},
          {"c-data2", ""},
          {"x-last", "old-pw"},
          {"x-answer", "n1"}},
         "n1"},
        {{{"c-data", "Again:"}, {"c-mangle", "m3"}, {"x-answer", "n2"}}, "n2"}},
       {"ok", "mangled:n1", "mangled:n2"}},
  };
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.name);
    Connect(c.level);
    RecordingClientUser user;
    for (const PromptStep& s : c.steps)
      if (s.typed) user.AddAnswer(s.typed);
    for (const PromptStep& s : c.steps) Command("prompt", s.vars, &user);
    std::vector<std::string> verdicts = Verdicts(user);
    ASSERT_EQ(verdicts.size(), c.want.size()) << Dump();
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.want[i] == "ok") {
        EXPECT_EQ(verdicts[i], "oracle ok") << Dump();
        continue;
      }
      // "mangle-key KEY DATA": the answer unmangles under the key the server derived.
      std::istringstream words(verdicts[i]);
      std::string label, key, data;
      words >> label >> key >> data;
      ASSERT_EQ(key.size(), 32u) << verdicts[i];
      EXPECT_EQ(data.size() % 32, 0u);
      EXPECT_EQ("mangled:" + Unmangle(data, key), c.want[i]) << Dump();
    }
    EXPECT_EQ(user.Errors().size(), 0u);
    EXPECT_EQ(Finish(), 0) << Dump();
  }
}

// The question reaches the user with echo off only for "noecho", and the answer goes out digested
// even when the echo was on.
TEST_F(LoginTest, PromptEchoFollowsNoecho) {
  Connect(60);
  RecordingClientUser user;
  user.AddAnswer("a");
  user.AddAnswer("b");
  Command("prompt", {{"c-data", "Password:"}, {"x-answer", "a"}}, &user);
  Command("prompt", {{"c-data", "Code:"}, {"c-noecho", ""}, {"x-answer", "b"}}, &user);
  std::vector<std::string> prompts;
  for (const std::string& ev : user.Events())
    if (ev.rfind("prompt", 0) == 0) prompts.push_back(ev);
  EXPECT_EQ(prompts, (std::vector<std::string>{"prompt Password:", "prompt-noecho Code:"}));
  EXPECT_EQ(Verdicts(user), (std::vector<std::string>{"oracle ok", "oracle ok"})) << Dump();
  EXPECT_EQ(Finish(), 0) << Dump();
}

// A mangler failure in a new password sends nothing and drops the connection; the error also
// forgets the answer a later "noprompt" would have reused.
TEST_F(LoginTest, ManglerFailureDropsAndForgets) {
  Connect(60);
  RecordingClientUser user;
  user.AddAnswer("remembered");
  Command("prompt", {{"c-data", "Name:"}, {"x-answer", "remembered"}}, &user);
  // The masked value is one hex digit short: the mangler refuses it.
  Command("setpw",
          {{"c-data", "0123456789ABCDEF0123456789ABCDE"},
           {"c-digest", "salt"},
           {"c-data2", "login"},
           {"x-expect", "close"}},
          &user);
  // The dropped connection may be reported after it.
  ASSERT_GE(user.Errors().size(), 1u);
  const std::string text = user.Errors()[0]->FmtText().ToString();
  EXPECT_NE(text.find("Bad parameters passed to mangler!"), std::string::npos) << text;
  EXPECT_NE(text.find("Fatal client error; disconnecting!"), std::string::npos) << text;
  EXPECT_EQ(TicketFor(server_->Address(), "tester"), "<none>");
  EXPECT_EQ(Finish(true), 0) << Dump();

  Connect(60);
  RecordingClientUser again;
  Command("prompt", {{"c-data", "Name:"}, {"c-noprompt", ""}, {"x-answer", ""}}, &again);
  EXPECT_EQ(Verdicts(again), (std::vector<std::string>{"oracle ok"})) << Dump();
  EXPECT_EQ(Finish(), 0) << Dump();
}

// Without the error the answer is reused on the next connection of the same Client: the case
// above is not passing by accident.
TEST_F(LoginTest, LastAnswerOutlivesAConnection) {
  Connect(60);
  RecordingClientUser user;
  user.AddAnswer("remembered");
  Command("prompt", {{"c-data", "Name:"}, {"x-answer", "remembered"}}, &user);
  EXPECT_EQ(Finish(true), 0) << Dump();
  Connect(60);
  Command("prompt", {{"c-data", "Name:"}, {"c-noprompt", ""}, {"x-answer", "remembered"}}, &user);
  EXPECT_EQ(Verdicts(user), (std::vector<std::string>{"oracle ok", "oracle ok"})) << Dump();
  EXPECT_EQ(Finish(), 0) << Dump();
}

// With translation on, a password typed in the user's character set is digested as UTF-8, and
// "truncate" no longer cuts the challenge answer's password.
TEST_F(LoginTest, TranslatedPasswordsAreDigestedAsUtf8) {
  const std::string latin1 = "p\xe4ssw\xf6rd-longer-than-16";
  const std::string utf8 = "p\xc3\xa4ssw\xc3\xb6rd-longer-than-16";
  Connect(60);
  client_->SetTrans(CharSetApi::ISO8859_1);
  RecordingClientUser user;
  user.AddAnswer(latin1);
  Command("prompt", {{"c-data", "Password:"}, {"c-digest", "seed"}, {"x-answer", utf8}}, &user);
  client_->SetPassword(StrPtr(latin1.c_str()));
  Command("crypto",
          {{"c-token", "t"}, {"c-truncate", ""}, {"x-password", utf8}, {"x-translated", ""}},
          &user);
  EXPECT_EQ(Verdicts(user), (std::vector<std::string>{"oracle ok", "oracle ok"})) << Dump();
  EXPECT_EQ(Finish(), 0) << Dump();
}

// A prompt with neither a question nor a message is refused and ends the connection.
TEST_F(LoginTest, PromptWithoutQuestionIsRefused) {
  Connect(60);
  RecordingClientUser user;
  Command("prompt", {{"c-other", "1"}, {"x-expect", "close"}}, &user);
  ASSERT_GE(user.Errors().size(), 1u);
  const std::string text = user.Errors()[0]->FmtText().ToString();
  EXPECT_NE(text.find("Required parameter 'data' not set!"), std::string::npos) << text;
  EXPECT_TRUE(user.Prompts().empty());
  EXPECT_EQ(Finish(), 0) << Dump();
}

// --- client-Crypto

struct CryptoCase {
  const char* name;
  int level;
  const char* password;  // set on the Client; null: none
  const char* ticket;    // in the ticket file for "srv:1666" and ticketUser; null: none
  const char* ticketUser;
  Vars vars;
};

TEST_F(LoginTest, CryptoAnswersMatchTheOracle) {
  const char* hex = "0123456789ABCDEF0123456789abcdef";
  const std::vector<CryptoCase> cases = {
      {"plain password at level 28",
       28,
       "plainpw",
       nullptr,
       nullptr,
       {{"c-token", "T0K3N"}, {"x-password", "plainpw"}}},
      {"plain password at level 29 mixes in the address",
       29,
       "plainpw",
       nullptr,
       nullptr,
       {{"c-token", "T0K3N"}, {"x-password", "plainpw"}}},
      {"a 32-hex password is not digested again",
       60,
       hex,
       nullptr,
       nullptr,
       {{"c-token", "abc"}, {"x-password", hex}}},
      {"no password and no ticket give an empty token",
       60,
       nullptr,
       nullptr,
       nullptr,
       {{"c-token", "abc"}}},
      {"a ticket differing from the typed password adds token2",
       60,
       "typed",
       "TICKETVALUE1",
       "tester",
       {{"c-token", "abc"},
        {"c-serverAddress", "srv:1666"},
        {"x-password", "TICKETVALUE1"},
        {"x-given", "typed"}}},
      {"a ticket alone gives token only",
       60,
       nullptr,
       "TICKETVALUE1",
       "tester",
       {{"c-token", "abc"}, {"c-serverAddress", "srv:1666"}, {"x-password", "TICKETVALUE1"}}},
      {"truncate digests the first 16 bytes",
       60,
       "a-very-long-password-here",
       nullptr,
       nullptr,
       {{"c-token", "t"}, {"c-truncate", ""}, {"x-password", "a-very-long-password-here"}}},
      {"the server's user picks the ticket",
       60,
       nullptr,
       "OTHERSTICKET",
       "other",
       {{"c-token", "t"},
        {"c-user", "other"},
        {"c-serverAddress", "srv:1666"},
        {"x-password", "OTHERSTICKET"}}},
  };
  for (const CryptoCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(Path("z7tickets.txt").c_str());
    if (c.ticket) {
      TicketFile tickets(StrPtr(Path("z7tickets.txt").c_str()));
      Error e;
      tickets.UpdateTicket(StrPtr("srv:1666"), StrPtr(c.ticketUser), StrPtr(c.ticket), 0, &e);
      ASSERT_FALSE(e.Test());
    }
    Connect(c.level);
    if (c.password) client_->SetPassword(StrPtr(c.password));
    RecordingClientUser user;
    Command("crypto", c.vars, &user);
    EXPECT_EQ(Verdicts(user), (std::vector<std::string>{"oracle ok"})) << Dump();
    EXPECT_EQ(Finish(), 0) << Dump();
  }
}

// --- client-SetPassword

TEST_F(LoginTest, SetPasswordLoginAndLogoutUseTheTicketFile) {
  Connect(60);
  const std::string port = server_->Address();
  RecordingClientUser user;
  Command("setpw", {{"c-data", "TICKET-A"}, {"c-data2", "login"}, {"c-user", "alice"}}, &user);
  Command("setpw",
          {{"c-data", "TICKET-B"}, {"c-data2", "login"}, {"c-serverAddress", "other:1666"}}, &user);
  EXPECT_EQ(TicketFor(port, "alice"), "TICKET-A");
  // Without "user" the ticket is every user's.
  EXPECT_EQ(TicketFor("other:1666", "anyone"), "TICKET-B");
  // The ticket just stored is what the next challenge is answered with.
  Command("crypto",
          {{"c-token", "t"}, {"c-serverAddress", "other:1666"}, {"x-password", "TICKET-B"}}, &user);
  EXPECT_EQ(Verdicts(user), (std::vector<std::string>{"oracle ok"})) << Dump();

  Command("setpw", {{"c-data", "x"}, {"c-data2", "logout"}, {"c-user", "alice"}}, &user);
  EXPECT_EQ(TicketFor(port, "alice"), "<none>");
  EXPECT_EQ(TicketFor("other:1666", "anyone"), "TICKET-B");
  Command("setpw", {{"c-data", "x"}, {"c-data2", "logout"}, {"c-serverAddress", "other:1666"}},
          &user);
  EXPECT_EQ(TicketFor("other:1666", "anyone"), "<none>");
  EXPECT_EQ(user.Errors().size(), 0u);
  EXPECT_EQ(Finish(), 0) << Dump();
}

TEST_F(LoginTest, SetPasswordOtherwiseStoresProtectedPassword) {
  Connect(60);
  RecordingClientUser user;
  Command("setpw", {{"c-data", "N3wPassw0rd"}}, &user);
  EXPECT_EQ(client_->GetPasswordAsGiven(), "N3wPassw0rd");
  EXPECT_EQ(Finish(), 0) << Dump();

  // Stored, readable by a fresh reader, and nowhere in the clear.
  EnvSettings fresh;
  const char* stored = fresh.Get("Z7PASSWD");
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored, "N3wPassw0rd");
  std::string all;
  for (const char* f : {"registry", "config", "z7enviro.txt"}) {
    std::string cmd = "grep -r N3wPassw0rd " + Path(f) + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) all += buf;
    if (p) pclose(p);
  }
  EXPECT_EQ(all, "");
  EXPECT_EQ(TicketFor("anything", "anyone"), "<none>");
}

TEST_F(LoginTest, SetPasswordOutputShowsTheValueOnly) {
  Connect(60);
  RecordingClientUser user;
  Command("setpw", {{"c-data", "SHOWN-TICKET"}, {"c-data2", "login"}, {"c-output", ""}}, &user);
  std::vector<std::string> info;
  for (const std::string& ev : user.Events())
    if (ev.rfind("info", 0) == 0) info.push_back(ev);
  EXPECT_EQ(info, (std::vector<std::string>{"info 0 SHOWN-TICKET"}));
  EXPECT_EQ(TicketFor(server_->Address(), "tester"), "<none>");
  EXPECT_EQ(Finish(), 0) << Dump();
}

// "digest": the value arrives masked with the digest scrambled under a key, and is stored unmasked.
// The key is the digest of the password typed at the last "digest" prompt when the request is for
// the same user (or says "userChanged"), else the current password's MD5 (hashlib's), or the
// password itself when it already is 32 hex digits.
struct MaskCase {
  const char* name;
  int level;
  const char* password;  // set on the Client
  const char* typed;     // typed at a "digest" prompt first; null: none
  Vars extra;            // more variables for the request
  const char* keyFrom;   // hashed by the server to give the key; null: the password is the key
  const char* digest;
  const char* ticketUser;
};

TEST_F(LoginTest, SetPasswordUnmasksADigestedValue) {
  const char* hexPassword = "ABCDEF0123456789ABCDEF0123456789";
  const std::vector<MaskCase> cases = {
      // clang-format off
      {"the password's digest", 60, "current-pw", nullptr, {},
       "current-pw", "salt-16-bytes!!!", "tester"},
      {"a digest value of 32 hex digits", 60, "current-pw", nullptr, {},
       "current-pw", "FEDCBA9876543210FEDCBA9876543210", "tester"},
      {"a 32-hex password is the key itself", 60, hexPassword, nullptr, {},
       nullptr, "salt", "tester"},
      {"the last typed password for the same user", 60, "current-pw", "typed-old",
       {{"c-user", "tester"}}, "typed-old", "salt", "tester"},
      {"another user's request uses the password", 60, "current-pw", "typed-old",
       {{"c-user", "someone"}}, "current-pw", "salt", "someone"},
      {"userChanged uses the last typed password", 60, "current-pw", "typed-old",
       {{"c-user", "someone"}, {"c-userChanged", ""}}, "typed-old", "salt", "someone"},
      {"below level 20 the typed password is not remembered", 19, "current-pw", "typed-old",
       {{"c-user", "tester"}}, "current-pw", "salt", "tester"},
      // clang-format on
  };
  const std::string secret = "00112233445566778899AABBCCDDEEFF";
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(Path("z7tickets.txt").c_str());
    Connect(c.level);
    client_->SetPassword(StrPtr(c.password));
    RecordingClientUser user;
    if (c.typed) {
      user.AddAnswer(c.typed);
      Command("prompt", {{"c-data", "Password:"}, {"c-digest", ""}, {"x-answer", c.typed}}, &user);
    }
    const std::string key = c.keyFrom ? ServerMd5(c.keyFrom) : c.password;
    ASSERT_EQ(key.size(), 32u);
    PasswordMangler mangler;
    StrBuf mask, data(secret.c_str(), 32);
    Error e;
    mangler.Transform(StrPtr(c.digest), StrPtr(key.c_str()), &mask, false,
                      std::string(c.digest).size() == 32, &e);
    mangler.XorHex(&data, mask, &e);
    ASSERT_FALSE(e.Test());
    Vars vars = {{"c-data", data.Text()}, {"c-digest", c.digest}, {"c-data2", "login"}};
    vars.insert(vars.end(), c.extra.begin(), c.extra.end());
    Command("setpw", vars, &user);
    EXPECT_EQ(TicketFor(server_->Address(), c.ticketUser), secret);
    EXPECT_EQ(user.Errors().size(), 0u);
    EXPECT_EQ(Finish(), 0) << Dump();
  }
}

// --- client-SSO

struct SsoCase {
  int level;
  int code;
  const char* status;  // "<absent>" for none
  const char* sso;
};

TEST_F(LoginTest, SsoHandlerCodes) {
  const std::vector<SsoCase> cases = {
      {60, 0, "pass", "handler-answer"},
      {60, 1, "fail", "handler-answer"},
      {60, 2, "unset", ""},
      {60, 3, "exit", ""},
      {45, 3, "fail", "Client aborted SSO"},
      // Not handled: on to Z7LOGINSSO, which is unset.
      {60, 4, "unset", ""},
      // A code the handler has no name for: no status, its text all the same.
      {60, 7, "<absent>", "handler-answer"},
  };
  for (const SsoCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.code));
    Connect(c.level);
    RecordingClientUser user;
    std::vector<std::string> seen;
    user.AttachSsoHandler(new FixedSso(c.code, "handler-answer", &seen));
    Command("sso", {{"c-state", "s"}, {"c-authUser", "bob"}}, &user);
    std::vector<Record> replies = Replies("peer-confirm");
    ASSERT_EQ(replies.size(), 1u) << Dump();
    EXPECT_EQ(replies[0].Get("status"), c.status);
    EXPECT_EQ(replies[0].Get("sso"), c.sso);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "authUser=bob", "peerSeq=" + replies[0].Get("peerSeq"),
                        "Z7PORT=" + server_->Address(), "ssoArgs=", "data=", "max=131072"}));
    EXPECT_EQ(Finish(), 0) << Dump();
  }
}

struct SsoCommandCase {
  const char* name;
  std::string setting;  // after the recorder's program, record file, size and code
  int size;
  int exitCode;
  Vars vars;
  std::vector<std::string> wantArgs;
  std::string wantStdin;
  std::string status;
  std::string sso;
};

TEST_F(LoginTest, SsoCommandForm) {
  const std::string tricky = "two words \"quoted\" back\\slash\\\" end\\";
  const std::string leadingQuote = "\"x\" --evil";
  const std::vector<SsoCommandCase> cases = {
      {"a value with blanks and quotes is one argument",
       "%ssoArgs% %authUser%",
       0,
       0,
       {{"c-ssoArgs", tricky}, {"c-authUser", "bob"}, {"c-data", "on-stdin"}},
       {tricky, "bob"},
       "on-stdin",
       "pass",
       "signed-on"},
      {"a value that begins with a quote is one argument",
       "%ssoArgs%",
       0,
       0,
       {{"c-ssoArgs", leadingQuote}},
       {leadingQuote},
       "",
       "pass",
       "signed-on"},
      {"data named in the setting is an argument, not input",
       "%data% %Z7PORT%",
       0,
       0,
       {{"c-data", "d a t a"}},
       {"d a t a", "<port>"},
       "",
       "pass",
       "signed-on"},
      {"a failing command reports fail with its output",
       "",
       10,
       3,
       {},
       {},
       "",
       "fail",
       "0123456789"},
      {"output is cut at exactly 131072 bytes", "", 200000, 0, {}, {}, "", "pass", "len:131072"},
  };
  const std::string child = platform::testing::SourceDir() + "/client/testdata/sso_child.py";
  for (const SsoCommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = Path("sso-record.json");
    std::remove(record.c_str());
    Connect(60);
    const std::string setting = platform::testing::Python() + " " + child + " " + record + " " +
                                std::to_string(c.size) + " " + std::to_string(c.exitCode) + " " +
                                c.setting;
    client_->SetLoginSso(StrPtr(setting.c_str()));
    RecordingClientUser user;
    Command("sso", c.vars, &user);
    std::vector<Record> replies = Replies("peer-confirm");
    ASSERT_EQ(replies.size(), 1u) << Dump();
    EXPECT_EQ(replies[0].Get("status"), c.status);
    EXPECT_EQ(replies[0].Get("sso"), c.sso);

    std::ifstream in(record);
    nlohmann::json got = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << "the command left no record";
    std::vector<std::string> want = c.wantArgs;
    for (std::string& w : want)
      if (w == "<port>") w = server_->Address();
    EXPECT_EQ(got["args"].get<std::vector<std::string>>(), want);
    EXPECT_EQ(got["stdin"].get<std::string>(), c.wantStdin);
    EXPECT_EQ(Finish(), 0) << Dump();
  }
}

TEST_F(LoginTest, SsoUnsetAndUnstartableCommand) {
  Connect(60, 1);
  RecordingClientUser user;
  Command("sso", {}, &user);
  client_->SetLoginSso(StrPtr("/nonexistent/sso-helper %ssoArgs%"));
  Command("sso", {}, &user);
  std::vector<Record> replies = Replies("peer-confirm");
  ASSERT_EQ(replies.size(), 2u) << Dump();
  EXPECT_EQ(replies[0].Get("status"), "unset");
  EXPECT_EQ(replies[0].Get("sso"), "");
  EXPECT_EQ(replies[1].Get("status"), "fail");
  // The user learns why; the connection goes on.
  EXPECT_EQ(user.Errors().size(), 1u);
  EXPECT_EQ(client_->GetErrors(), 1);
  EXPECT_EQ(Finish(), 0) << Dump();
}

// A helper that never answers: the command's keep-alive ends it, the server hears "fail", the user
// learns why, and the connection goes on.
TEST_F(LoginTest, SsoHelperThatNeverAnswersIsEndedByTheKeepAlive) {
  // Stops once, when asked after the helper has started, and then lets everything go on.
  class StopOnceStarted : public KeepAlive {
   public:
    explicit StopOnceStarted(std::string marker) : marker_(std::move(marker)) {}
    int ShouldContinue() override {
      if (stopped_ || access(marker_.c_str(), F_OK) != 0) return 1;
      stopped_ = true;
      stoppedAt = std::chrono::steady_clock::now();
      return 0;
    }
    int PollPeriod() override { return 20; }
    std::chrono::steady_clock::time_point stoppedAt;

   private:
    std::string marker_;
    bool stopped_ = false;
  };
  const std::string marker = Path("helper-started");
  StopOnceStarted keepAlive(marker);
  Connect(60);
  client_->SetKeepAlive(&keepAlive);
  client_->SetLoginSso(StrPtr(("sh -c \"touch '" + marker + "'; exec sleep 10\"").c_str()));
  RecordingClientUser user;
  Command("sso", {}, &user);
  // From the stop, however long the helper took to start; it would sleep for 10 s.
  EXPECT_LT(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - keepAlive.stoppedAt).count(),
      3.0);
  std::vector<Record> replies = Replies("peer-confirm");
  ASSERT_EQ(replies.size(), 1u) << Dump();
  EXPECT_EQ(replies[0].Get("status"), "fail");
  ASSERT_EQ(user.Errors().size(), 1u);
  EXPECT_EQ(user.Errors()[0]->FmtText().ToString(),
            std::string("wait: command: ") + strerror(EINTR));
  client_->SetKeepAlive(nullptr);
  EXPECT_EQ(Finish(), 0) << Dump();
}

// --- client-Ping

TEST_F(LoginTest, PingSizesAndEchoes) {
  const std::vector<Vars> cases = {
      {{"c-fileSize", "5000000"}, {"c-value", "v"}, {"c-tag", "t1"}, {"c-time", "1700000000123"}},
      {{"c-fileSize", "-5"}, {"c-token", "tok"}, {"c-blockCount", "3"}},
      {{"c-fileSize", "1500"}},
      {{"c-tag", "only"}},
  };
  Connect(60);
  RecordingClientUser user;
  for (const Vars& vars : cases) Command("ping", vars, &user);
  EXPECT_EQ(Verdicts(user), std::vector<std::string>(cases.size(), "oracle ok")) << Dump();
  EXPECT_EQ(Finish(), 0) << Dump();
}

}  // namespace
