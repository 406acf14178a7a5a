// Tests of server address parsing: one table of addresses (prefixes, hosts, ports, bad forms and
// their messages), the family questions under both settings of net.rfc3484, prefix look-up, copies,
// and a MAC-address host resolved through the machine's own adapter.
#include "net/netportparser.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "net/netutils.h"
#include "net/testing/nettestutil.h"
#include "support/error.h"
#include "support/messages/msgnet.h"
#include "support/testing/scoped_tunable.h"
#include "support/tunables.h"

namespace {

using support::testing::ScopedTunable;

// Keeps NUL bytes inside a field, which EmbeddedNulsStayInsideTheirFields relies on when it
// compares whole strings.
std::string S(const StrPtr& s) { return s.ToString(); }

// Each row is parsed once, then every text, both prefix entries, the host-given flag and the
// outcome of CheckValid are compared with it. The transport and written columns differ only where
// a numeric host chose the family.
TEST(NetPortParserTest, AddressTable) {
  struct Row {
    const char* address;
    const char* transport;  // effective prefix name
    const char* written;    // written prefix name
    const char* host;
    const char* port;
    const char* hostPort;
    bool hostGiven;
    const char* invalid;  // the message CheckValid sets, or null when valid
  };
  // "::1:1666" is cut at its last colon, which leaves host "::1" with two colons, enough to be
  // tried as IPv6 and become tcp6. "1.2.3.4.5" has five parts, is no IPv4 literal and keeps an
  // empty transport. "xyz" has a permitted length but no table entry, so it stays in front of the
  // host.
  const Row rows[] = {
      {"1666", "", "", "", "1666", "1666", false, nullptr},
      {"server:1666", "", "", "server", "1666", "server:1666", true, nullptr},
      {"ssl:server:1666", "ssl", "ssl", "server", "1666", "server:1666", true, nullptr},
      {"SSL:server:1666", "ssl", "ssl", "server", "1666", "server:1666", true, nullptr},
      {"tcp:server:1666", "tcp", "tcp", "server", "1666", "server:1666", true, nullptr},
      {"tcp:1666", "tcp", "tcp", "", "1666", "1666", false, nullptr},
      {"tcp4:server:1666", "tcp4", "tcp4", "server", "1666", "server:1666", true, nullptr},
      {"tcp6:server:1666", "tcp6", "tcp6", "server", "1666", "server:1666", true, nullptr},
      {"Tcp46:server:1666", "tcp46", "tcp46", "server", "1666", "server:1666", true, nullptr},
      {"tcp64:server:1666", "tcp64", "tcp64", "server", "1666", "server:1666", true, nullptr},
      {"ssl4:h:1", "ssl4", "ssl4", "h", "1", "h:1", true, nullptr},
      {"ssl6:h:1", "ssl6", "ssl6", "h", "1", "h:1", true, nullptr},
      {"ssl46:h:1", "ssl46", "ssl46", "h", "1", "h:1", true, nullptr},
      {"SSL64:h:1", "ssl64", "ssl64", "h", "1", "h:1", true, nullptr},
      // Numeric hosts choose the family of an address that names none.
      {"tcp:10.0.0.5:1666", "tcp4", "tcp", "10.0.0.5", "1666", "10.0.0.5:1666", true, nullptr},
      {"10.0.0.5:1666", "tcp4", "", "10.0.0.5", "1666", "10.0.0.5:1666", true, nullptr},
      {"ssl:10.0.0.5:1666", "ssl4", "ssl", "10.0.0.5", "1666", "10.0.0.5:1666", true, nullptr},
      {"[10.0.0.5]:1666", "tcp4", "", "10.0.0.5", "1666", "[10.0.0.5]:1666", true, nullptr},
      {"1.2.3.4.5:1666", "", "", "1.2.3.4.5", "1666", "1.2.3.4.5:1666", true, nullptr},
      {"[::1]:1666", "tcp6", "", "::1", "1666", "[::1]:1666", true, nullptr},
      {"tcp:[::1]:1666", "tcp6", "tcp", "::1", "1666", "[::1]:1666", true, nullptr},
      {"ssl:[::1]:1666", "ssl6", "ssl", "::1", "1666", "[::1]:1666", true, nullptr},
      {"::1:1666", "tcp6", "", "::1", "1666", "::1:1666", true, nullptr},
      {"[fe80::1%12]:1666", "tcp6", "", "fe80::1%12", "1666", "[fe80::1%12]:1666", true, nullptr},
      {"tcp46:[::1]:1666", "tcp46", "tcp46", "::1", "1666", "[::1]:1666", true, nullptr},
      {"tcp4:[::1]:1666", "tcp4", "tcp4", "::1", "1666", "[::1]:1666", true, nullptr},
      {"[server]:1666", "", "", "server", "1666", "[server]:1666", true, nullptr},
      // Standard-streams transports keep the whole command, colons included.
      {"rsh:server -i", "rsh", "rsh", "server -i", "", "server -i", false, nullptr},
      {"rsh:cmd -p a:b", "rsh", "rsh", "cmd -p a:b", "", "cmd -p a:b", false, nullptr},
      {"jsh:run,it", "jsh", "jsh", "run,it", "", "run,it", false, nullptr},
      {"rsh:", "rsh", "rsh", "", "", "", false, nullptr},
      {"jsh", "jsh", "jsh", "jsh", "", "jsh", false, nullptr},
      {"rsh", "rsh", "rsh", "rsh", "", "rsh", false, nullptr},
      // Only the exact word is a command address; anything else is a port.
      {"JSH", "", "", "", "JSH", "JSH", false, nullptr},
      // An unknown prefix stays part of the host.
      {"xyz:host:1666", "", "", "xyz:host", "1666", "xyz:host:1666", true, nullptr},
      {"tcpx:server:1666", "", "", "tcpx:server", "1666", "tcpx:server:1666", true, nullptr},
      {"tc:server:1666", "", "", "tc:server", "1666", "tc:server:1666", true, nullptr},
      {"server:", "", "", "server", "", "server:", true, nullptr},
      // Text after the closing bracket without a colon is the port.
      {"[::1]x:1", "tcp6", "", "::1", "x:1", "[::1]x:1", false, nullptr},
      {"[::1", "", "", "[:", "1", "[::1", true, nullptr},
      // Bad forms.
      {"[::1]", "tcp6", "", "::1", "", "[::1]", false,
       "This network address '[::1]' does not include a port name or number."},
      {"", "", "", "", "", "", false,
       "This network address '' does not include a port name or number."},
      {"ssl:", "ssl", "ssl", "", "", "", false,
       "This network address 'ssl:' does not include a port name or number."},
      {"a,b:1666", "", "", "a,b", "1666", "a,b:1666", true,
       "Z7PORT for this server is not valid: a,b:1666."},
      {"tcp:[a,b]:1", "tcp", "tcp", "a,b", "1", "[a,b]:1", true,
       "Z7PORT for this server is not valid: tcp:[a,b]:1."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    NetPortParser p{StrPtr(r.address)};
    EXPECT_EQ(S(p.Address()), r.address);
    EXPECT_EQ(S(p.Transport()), r.transport);
    EXPECT_STREQ(p.EffectivePrefix().name, r.transport);
    EXPECT_STREQ(p.WrittenPrefix().name, r.written);
    EXPECT_EQ(S(p.Host()), r.host);
    EXPECT_EQ(S(p.Port()), r.port);
    EXPECT_EQ(S(p.HostPort()), r.hostPort);
    EXPECT_EQ(p.HostGiven(), r.hostGiven);
    Error e;
    bool valid = p.CheckValid(&e);
    EXPECT_EQ(valid, r.invalid == nullptr);
    // The return value and the Error have to agree: a refusal without a message, or a message on
    // an accepted address, fails here.
    EXPECT_EQ(e.Test(), r.invalid != nullptr);
    if (r.invalid) {
      EXPECT_EQ(e.FmtText().ToString(), r.invalid);
    }
  }
}

// The two refusals differ in severity: a comma in the host is fatal, a lacking port is an error
// but not fatal. Matching by message id keeps this independent of the wording, which AddressTable
// checks.
TEST(NetPortParserTest, BadFormsCarryTheirRecords) {
  Error comma;
  EXPECT_FALSE(NetPortParser(StrPtr("a,b:1")).CheckValid(&comma));
  EXPECT_TRUE(comma.CheckId(MsgNet::BadZ7Port));
  EXPECT_TRUE(comma.IsFatal());
  Error noPort;
  EXPECT_FALSE(NetPortParser(StrPtr("[::1]")).CheckValid(&noPort));
  EXPECT_TRUE(noPort.CheckId(MsgNet::NoPortInAddress));
  EXPECT_FALSE(noPort.IsFatal());
}

TEST(NetPortParserTest, EmbeddedNulsStayInsideTheirFields) {
  // The literal is split after "\0" because "\066" in one piece would be a single octal escape for
  // "6", and the NUL would be lost.
  const char bytes[] =
      "tcp:ho\0st:16\0"
      "66";
  // Passes the length, 15 bytes without the literal's own terminator. A plain C string would end
  // at the first NUL, as "tcp:ho".
  NetPortParser p{StrPtr(bytes, sizeof bytes - 1)};
  EXPECT_EQ(S(p.Transport()), "tcp");
  EXPECT_EQ(S(p.Host()), std::string("ho\0st", 5));
  EXPECT_EQ(S(p.Port()), std::string("16\0"
                                     "66",
                                     5));
  // Reading stops at the NUL, which is no digit, so the "66" behind it does not make 1666.
  EXPECT_EQ(p.PortNumber(), 16);
}

// Some addresses appear with rfc3484 at 0 and at 1 to show what the tunable changes: for
// "server:1666", AllowsIPv6 and the unqualified question turn true and PrefersIPv4 turns false. A
// prefix that names a family ignores it, so tcp4 still refuses IPv6 with the tunable at 1.
TEST(NetPortParserTest, FamilyQuestions) {
  struct Row {
    const char* address;
    int rfc3484;
    bool allows4, allows6, prefers4, prefers6, requires6, explicit6, unqualified, ssl;
  };
  // tcp46 allows both families yet answers false to both preference questions; tcp64 differs from
  // it only in preferring IPv6. A command such as "rsh:cmd" is false throughout.
  const Row rows[] = {
      {"server:1666", 0, true, false, true, false, false, false, false, false},
      {"server:1666", 1, true, true, false, false, false, false, true, false},
      {"tcp:server:1666", 0, true, false, true, false, false, false, false, false},
      {"tcp:server:1666", 1, true, true, false, false, false, false, true, false},
      {"ssl:server:1666", 1, true, true, false, false, false, false, true, true},
      {"tcp4:server:1666", 1, true, false, true, false, false, false, false, false},
      {"tcp6:server:1666", 0, false, true, false, true, true, true, false, false},
      {"tcp46:server:1666", 0, true, true, false, false, false, true, false, false},
      {"tcp64:server:1666", 0, true, true, false, true, false, true, false, false},
      {"ssl4:server:1666", 0, true, false, true, false, false, false, false, true},
      {"ssl6:server:1666", 1, false, true, false, true, true, true, false, true},
      {"ssl46:server:1666", 0, true, true, false, false, false, true, false, true},
      {"ssl64:server:1666", 0, true, true, false, true, false, true, false, true},
      // A numeric IPv6 host turns the address into tcp6, which settles every question.
      {"[::1]:1666", 1, false, true, false, true, true, true, false, false},
      {"rsh:cmd", 1, false, false, false, false, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.address) + " rfc3484=" + std::to_string(r.rfc3484));
    // Has to stay in force through the checks below, because the parser reads the tunable at each
    // question and not while parsing.
    ScopedTunable rfc("net.rfc3484", r.rfc3484);
    NetPortParser p{StrPtr(r.address)};
    EXPECT_EQ(p.AllowsIPv4(), r.allows4);
    EXPECT_EQ(p.AllowsIPv6(), r.allows6);
    EXPECT_EQ(p.PrefersIPv4(), r.prefers4);
    EXPECT_EQ(p.PrefersIPv6(), r.prefers6);
    EXPECT_EQ(p.RequiresIPv6(), r.requires6);
    EXPECT_EQ(p.ExplicitIPv6(), r.explicit6);
    EXPECT_EQ(p.UnqualifiedFollowsRfc3484(), r.unqualified);
    EXPECT_EQ(p.IsSsl(), r.ssl);
  }
  EXPECT_TRUE(NetPortParser(StrPtr("rsh:x")).IsRsh());
  EXPECT_FALSE(NetPortParser(StrPtr("rsh:x")).IsJsh());
  EXPECT_TRUE(NetPortParser(StrPtr("jsh")).IsJsh());
}

TEST(NetPortParserTest, PortNumber) {
  struct Row {
    const char* address;
    int number;
  };
  // "16x" stops at the "x"; "h:x" and "h:" have no leading digit and give 0. "070000" is read as
  // decimal, not octal, and comes back as 70000 although that is beyond the TCP port range.
  // "99999999999" passes the largest signed 32-bit value and is held there.
  const Row rows[] = {
      {"server:1666", 1666},         {"1666", 1666},     {"h:16x", 16}, {"h:x", 0}, {"h:", 0},
      {"h:99999999999", 0x7FFFFFFF}, {"h:070000", 70000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    EXPECT_EQ(NetPortParser(StrPtr(r.address)).PortNumber(), r.number);
  }
}

TEST(NetPortParserTest, FindPrefix) {
  struct Row {
    const char* text;
    int length;
    const char* name;
  };
  // "tcp4:x" finds "tcp" with length 3 and "tcp4" with length 4, so the length decides and not the
  // colon. For "tc" with length 3 the third byte is the literal's NUL, which differs from "p".
  // Lengths -1, 0, 2 and 6 fall outside 3 to 5 and get the end entry.
  const Row rows[] = {
      {"tcp", 3, "tcp"}, {"TcP46", 5, "tcp46"}, {"tcp4:x", 3, "tcp"}, {"tcp4:x", 4, "tcp4"},
      {"ss", 2, ""},     {"tcp466", 6, ""},     {"abc", 3, ""},       {"ssl", 3, "ssl"},
      {"jsh", 3, "jsh"}, {"tcp", 0, ""},        {"tcp", -1, ""},      {"tc", 3, ""},
  };
  NetPortParser p;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text) + "/" + std::to_string(r.length));
    EXPECT_STREQ(p.FindPrefix(r.text, r.length).name, r.name);
  }
}

TEST(NetPortParserTest, ExtraPrefixTableIsSearchedAfterTheBuiltInOne) {
  // Static, so the table outlives the parser that points to it. Its "tcp" entry repeats a built-in
  // name under type 77, so a search in the wrong order would return 77 instead of kTcp.
  static const NetPortPrefix kExtra[] = {{"tcp", 77}, {"zz9", 99}, {"", 0}};
  NetPortParser p(StrPtr("zz9:host:1"), kExtra);
  EXPECT_EQ(p.WrittenPrefix().type, 99);
  EXPECT_EQ(S(p.Transport()), "zz9");
  EXPECT_EQ(S(p.Host()), "host");
  EXPECT_EQ(p.FindPrefix("tcp", 3).type, NetPortParser::kTcp);
  // Without the extra table "zz9" is no prefix and the host becomes "zz9:host"; the table pointers
  // are compared as well.
  EXPECT_NE(p, NetPortParser(StrPtr("zz9:host:1")));
}

TEST(NetPortParserTest, CopiesAndEquality) {
  // This address has the written type kSsl and, through its numeric host, the effective type
  // kSsl6, so a copy has to carry both entries to compare equal.
  NetPortParser a{StrPtr("ssl:[::1]:1666")};
  NetPortParser b(a);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a != b);
  NetPortParser c;
  EXPECT_NE(a, c);
  EXPECT_EQ(c.Type(), NetPortParser::kNone);
  EXPECT_STREQ(c.EffectivePrefix().name, "");
  c = a;
  EXPECT_EQ(c, a);
  EXPECT_EQ(S(c.Host()), "::1");
  EXPECT_EQ(c.Type(), NetPortParser::kSsl6);
  // The same host and port reached by another prefix is another address.
  EXPECT_NE(NetPortParser(StrPtr("tcp:h:1")), NetPortParser(StrPtr("tcp4:h:1")));
  EXPECT_NE(NetPortParser(StrPtr("h:1")), NetPortParser(StrPtr("h:2")));
  EXPECT_EQ(NetPortParser(StrPtr("h:1")), NetPortParser(StrPtr("h:1")));
}

// The machine's first up Ethernet adapter with an IPv4 address, if it has one.
const NetAdapter* FindEthernet(const std::vector<NetAdapter>& list) {
  // The result points into list, so the caller has to keep the list for as long as it uses the
  // adapter.
  for (const NetAdapter& a : list) {
    if (!a.ethernet || !a.up || a.hwAddress.size() != 6) continue;
    for (const auto& addr : a.addresses)
      if (addr.first == AF_INET) return &a;
  }
  return nullptr;
}

TEST(NetPortParserTest, MacAddressHostBecomesTheAdaptersAddress) {
  std::vector<NetAdapter> list = NetUtils::ListAdapters();
  const NetAdapter* eth = FindEthernet(list);
  // The outcome depends on the machine's own adapters, so one without a suitable adapter skips the
  // test and does not fail it.
  if (!eth) GTEST_SKIP() << "no Ethernet adapter that is up with an IPv4 address";
  StrBuf mac;
  NetUtils::MacText(eth->hwAddress.data(), &mac);
  std::string lower = mac.ToString();
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string ipv4;
  std::string ipv6;
  // The conditional picks the string to assign to: AF_INET goes to ipv4, any other family to ipv6.
  // A later address of the same kind replaces an earlier one.
  for (const auto& addr : eth->addresses) (addr.first == AF_INET ? ipv4 : ipv6) = addr.second;

  struct Row {
    std::string address;
    std::string host;
  };
  // The rows without a prefix and with tcp, tcp4 or tcp46 expect the IPv4 address even when the
  // adapter has both kinds. ipv4 cannot be missing, as FindEthernet asked for an AF_INET address.
  // The port stays 1666 because host and port are split before the MAC address is replaced.
  std::vector<Row> rows = {
      {lower + ":1666", ipv4},
      {"tcp:[" + mac.ToString() + "]:1666", ipv4},
      {"tcp4:" + lower + ":1666", ipv4},
      // A prefix that prefers IPv6 takes the adapter's IPv6 address when it has one.
      {"tcp6:" + lower + ":1666", ipv6.empty() ? ipv4 : ipv6},
      {"ssl64:" + lower + ":1666", ipv6.empty() ? ipv4 : ipv6},
      {"tcp46:" + lower + ":1666", ipv4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    NetPortParser p{StrPtr(r.address.c_str())};
    EXPECT_EQ(S(p.Host()), r.host);
    EXPECT_EQ(S(p.Port()), "1666");
  }

  // A MAC address no adapter has stays as written.
  std::string other = "0a:0b:0c:0d:0e:0f";
  for (const NetAdapter& a : list) {
    StrBuf t;
    // t stays empty for an adapter whose hardware address is not six bytes long, and so cannot
    // equal the test address.
    if (a.hwAddress.size() == 6) NetUtils::MacText(a.hwAddress.data(), &t);
    // Letter case is ignored so that MacText's spelling does not matter. The skip leaves the whole
    // test, not just the loop.
    if (t.CompareFolded(StrPtr(other.c_str())) == 0)
      GTEST_SKIP() << "the test MAC address exists here";
  }
  // The joined string is a temporary that ends with this statement; the parser can still be asked
  // afterwards because it holds its own copy.
  NetPortParser p{StrPtr((other + ":1666").c_str())};
  // The text is cut at the last of its six colons, and with no adapter to match, all six bytes
  // remain as the host.
  EXPECT_EQ(S(p.Host()), other);
}

}  // namespace
