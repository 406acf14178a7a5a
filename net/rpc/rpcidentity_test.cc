// The server identity check end to end against the test server speaking TLS: one table of trust
// records and server certificates, each row with its exact message, the trust file afterwards, and
// whether the command reached the server (its transcript).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/rpc/rpc.h"
#include "net/rpc/testing/rpcpair.h"
#include "net/rpc/testing/testserverprocess.h"
#include "net/testing/nettestutil.h"
#include "net/tls/netssltransport.h"
#include "net/tls/testing/tlstestutil.h"
#include "support/error.h"
#include "support/testing/scoped_tunable.h"
#include "support/tunables.h"

namespace {

using net::testing::TestRpc;

// Both functions go to the same recorder, so a row can check what the server sent back through
// Funcs() and Received(). The null row ends the table.
const RpcDispatch kClientTable[] = {
    {"client-Mirror", &TestRpc::Record},
    {"client-Message", &TestRpc::Record},
    {nullptr, nullptr},
};

// A file that cannot be opened reads as the empty string, so a trust file that was never written
// compares equal to an empty expectation.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Matches on the start of a line, so a transcript line may carry more after the prefix, such as
// arguments.
bool Contains(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

// The trust file's records before the check. "{fp}" stands for the server's fingerprint,
// "{numeric}" for 127.0.0.1:<port> and "{written}" for localhost:<port>.
struct Row {
  const char* name;
  const char* kind;  // the server's certificate (testserver --tls-make)
  // With 0 CheckHostIdentity skips chain and subject, with 1 it passes false to ValidateChain, and
  // with 2 it passes true. A self-signed certificate skips that step whatever the value, which is
  // why the first two rows expect the same refusal.
  int validate;      // ssl.client.cert.validate
  std::string trustBefore;
  // The refusal's exact text, "" when accepted, or "handshake" for a failed handshake.
  std::string message;
  std::string trustAfter;  // same placeholders; "same" = unchanged
};

// Has the shape of a real fingerprint, 20 hex pairs joined by colons, so a row using it fails on
// the value and not on the format.
const char kOtherFp[] = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";

std::string Fill(std::string text, const std::string& fp, const std::string& port) {
  auto replace = [&](const std::string& from, const std::string& to) {
    // Each search starts again from the beginning of the text, so the loop ends only while no
    // replacement contains its own placeholder.
    for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
  };
  replace("{fp}", fp);
  replace("{numeric}", "127.0.0.1:" + port);
  replace("{written}", "localhost:" + port);
  return text;
}

// The host may itself be a placeholder, and {fp} is left in the text; both are filled in per row,
// once the port and fingerprint are known.
std::string Authenticity(const char* host) {
  return std::string("The authenticity of '") + host +
         "' can't be established,\nthis may be your first attempt to connect to this "
         "Z7PORT.\nThe fingerprint for the key sent to your client is\n{fp}";
}

std::string Changed(const char* host) {
  return std::string(
             "******* WARNING Z7PORT IDENTIFICATION HAS CHANGED! *******\nIt is possible that "
             "someone is intercepting your connection\nto the Quorvale Z7PORT '") +
         host +
         "'\nIf this is not a scheduled key change, then you should contact\nyour Quorvale "
         "administrator.\nThe fingerprint for the mismatched key sent to your client is\n{fp}";
}

// Each row gets its own server process, certificate, trust file and client, and goes through
// connect, handshake, identity check and, if accepted, one command. The results are compared after
// the server has stopped, when the transcript is complete.
TEST(RpcIdentityTest, CheckHostIdentityTable) {
  const std::string changedNumeric = Changed("{numeric}");
  // The numeric address is looked up before the written one, so a record under {written} counts
  // only when {numeric} has none. In the promotion row the trusted record differs, but the
  // replacement is tried before the mismatch is refused: {fp} becomes the trusted value and the
  // ++++++ record is removed, leaving one line. In the wrong-subject row the subject error is
  // already set when the unknown-key message is added, so the text holds both, the unknown-key
  // part first.
  const Row rows[] = {
      {"no record, self-signed", "self-signed", 1, "", Authenticity("{numeric}"), "same"},
      {"no record, self-signed, tolerant chain check", "self-signed", 2, "",
       Authenticity("{numeric}"), "same"},
      {"matching record for the numeric address", "self-signed", 1, "{numeric}=**++**:{fp}\n", "",
       "same"},
      {"matching record for the address as written", "self-signed", 1, "{written}=**++**:{fp}\n",
       "", "same"},
      {"changed key", "self-signed", 1, std::string("{numeric}=**++**:") + kOtherFp + "\n",
       changedNumeric, "same"},
      {"changed key under the written address", "self-signed", 1,
       std::string("{written}=**++**:") + kOtherFp + "\n", Changed("{written}"), "same"},
      {"replacement accepted in advance is promoted", "self-signed", 1,
       std::string("{numeric}=**++**:") + kOtherFp + "\n{numeric}=++++++:{fp}\n", "",
       "{numeric}=**++**:{fp}\n"},
      {"valid chain with a matching subject", "ca-signed", 1, "", "", "same"},
      {"valid chain, but chain checks switched off", "ca-signed", 0, "", Authenticity("{numeric}"),
       "same"},
      {"valid chain with a wrong subject", "wrong-subject", 1, "",
       Authenticity("{numeric}") +
           "\nCertificate's subject (elsewhere.invalid) doesn't match Z7PORT (localhost).",
       "same"},
      {"expired certificate", "expired", 1, "", "handshake", "same"},
  };

  net::testing::TempDir dir;
  support::testing::ScopedTunable maxwait("net.maxwait", 20);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one directory, so the number keeps their transcripts, certificates and trust
    // files apart.
    std::string name = "server" + std::to_string(++n);
    std::string transcript = dir.File(name + ".jsonl");
    net::testing::TestServerProcess server;
    ASSERT_TRUE(server.Start(
        transcript, {"--scenario", "rpc", "--sessions", "1", "--timeout", "20", "--max-seconds",
                     "60", "--tls-make", row.kind, "--tls-dir", dir.Path(), "--tls-name", name}))
        << "the test server did not start";
    // The expected fingerprint comes from the certificate file, not from the connection being
    // checked.
    std::string fp = net::testing::CommandLineFingerprint(dir.File(name + ".pem"));
    // 20 pairs of hex digits and 19 colons make 59 characters.
    ASSERT_EQ(fp.size(), 59u);

    // The client trusts the test CA; its context is made anew for each row.
    NetSslTransport::ResetContextsForTest();
    TunableTable::SetList(StrBuf(("ssl.client.ca.path=" + dir.File("ca.pem")).c_str()));
    support::testing::ScopedTunable validate("ssl.client.cert.validate", row.validate);
    std::string trust = dir.File(name + ".trust");
    std::string before = Fill(row.trustBefore, fp, server.Port());
    // With no records the file is not created at all, so these rows also cover a trust path that
    // does not exist.
    if (!before.empty()) {
      ASSERT_TRUE(net::testing::WriteFile(trust, before));
    }

    RpcService service;
    service.AddDispatchTable(kClientTable);
    Error e;
    service.SetEndpoint(("ssl:localhost:" + server.Port()).c_str(), &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    TestRpc client(&service);
    client.Connect(&e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    // Run as a step of its own, so that a failed handshake can be told from a refusal by the
    // identity check, which also reports through e.
    client.DoHandshake(&e);
    bool handshakeFailed = e.Test();
    if (!handshakeFailed) client.CheckHostIdentity(&e, StrBuf(trust.c_str()));
    bool accepted = !e.Test();
    // The command goes out only after acceptance; the transcript checks below rely on a refused
    // client having sent nothing.
    if (accepted) {
      client.StoreValue("", "hello");
      client.Invoke("user-mirror");
      client.DispatchToEnd();
      client.InvokeRelease2();
      EXPECT_FALSE(client.SendError()->Test()) << client.SendError()->FmtText().Text();
      EXPECT_FALSE(client.RecvError()->Test()) << client.RecvError()->FmtText().Text();
    }
    std::string message = e.FmtText().ToString();
    client.Disconnect();
    if (!handshakeFailed) {
      EXPECT_EQ(server.Wait(), 0);
    }
    server.Stop();
    // Drops the context built with this row's CA path before that path is cleared, so neither
    // carries over to later tests.
    NetSslTransport::ResetContextsForTest();
    TunableTable::SetList(StrBuf("ssl.client.ca.path="));

    if (row.message == "handshake") {
      EXPECT_TRUE(handshakeFailed) << message;
      // Only this part of the handshake error is compared, whereas the identity messages below
      // must match in full.
      EXPECT_NE(message.find("Certificate date range invalid."), std::string::npos) << message;
    } else {
      EXPECT_FALSE(handshakeFailed) << message;
      EXPECT_EQ(message, Fill(row.message, fp, server.Port()));
    }
    std::string after = row.trustAfter == "same" ? before : Fill(row.trustAfter, fp, server.Port());
    EXPECT_EQ(ReadFile(trust), after) << "trust file afterwards";

    std::vector<std::string> lines = net::testing::TranscriptLines(transcript);
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    // Holds for the expired certificate too: there the client turns the connection down, while the
    // server has logged its handshake as done.
    EXPECT_TRUE(Contains(lines, "* tls handshake ok")) << all;
    // Compared with accepted in both directions: an accepted row must show the command and a
    // refused one must not.
    EXPECT_EQ(Contains(lines, "C user-mirror"), accepted) << all;
    EXPECT_EQ(Contains(lines, "C protocol"), accepted) << "nothing is sent before the check\n"
                                                       << all;
    if (accepted) {
      // Has to stop the test on a mismatch, because the next line indexes the first received
      // message.
      ASSERT_EQ(client.Funcs(), std::vector<std::string>{"client-Mirror"});
      EXPECT_EQ(client.Received()[0].args, std::vector<std::string>{"hello"});
    }
  }
}

// A plain TCP connection presents no fingerprint: the check passes without the trust file.
TEST(RpcIdentityTest, PlainConnectionsPassUnchecked) {
  RpcService service;
  Error e;
  std::string address = net::testing::ListenOnLoopback(&service, &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  RpcService clientService;
  clientService.SetEndpoint(address.c_str(), &e);
  Rpc client(&clientService);
  client.Connect(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  // The empty fingerprint ends the check before the trust file is opened, so a path in a missing
  // directory causes no error.
  client.CheckHostIdentity(&e, StrBuf("/nonexistent/dir/trust"));
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  // Without Connect there is no transport, and the check returns before asking for a fingerprint.
  Rpc unconnected(&clientService);
  unconnected.CheckHostIdentity(&e, StrBuf("/nonexistent/dir/trust"));
  EXPECT_FALSE(e.Test());
  client.Disconnect();
}

}  // namespace
