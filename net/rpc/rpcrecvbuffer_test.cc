// Tests of RpcRecvBuffer::Parse: variables and arguments as views in body order, and the bounded,
// stop-at-the-fault handling of malformed bodies.
#include "net/rpc/rpcrecvbuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "net/rpc/testing/rpctestutil.h"
#include "support/error.h"
#include "support/messages/msgrpc.h"
#include "support/testing/heap_counter.h"
#include "support/testing/scoped_tunable.h"

namespace {

using net::testing::Body;
using net::testing::Le32;
using net::testing::ToString;
using net::testing::Var;
using support::testing::HeapInUse;

void Load(RpcRecvBuffer* b, const std::string& body) {
  b->Clear();
  b->Text()->Set(body.data(), static_cast<uint32_t>(body.size()));
}

std::vector<std::string> Names(RpcRecvBuffer* b) {
  std::vector<std::string> out;
  StrPtr name, value;
  for (int i = 0; b->EntryAt(i, &name, &value); ++i)
    out.push_back(ToString(name) + "=" + ToString(value));
  return out;
}

TEST(RpcRecvBufferTest, NamedAndPositionalVariablesAreViewsInOrder) {
  std::string nulValue("x\0y\0", 4);
  RpcRecvBuffer b;
  Load(&b, Body({{"", "arg0"},
                 {"a", "1"},
                 {"bin", nulValue},
                 {"a", "2"},
                 {"", ""},
                 {"func", "client-X"},
                 {"empty", ""}}));
  Error e;
  ASSERT_TRUE(b.Parse(&e));
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(Names(&b),
            (std::vector<std::string>{"a=1", "bin=" + nulValue, "a=2", "func=client-X", "empty="}));
  ASSERT_EQ(b.ArgCount(), 2);
  EXPECT_EQ(ToString(*b.Arg(0)), "arg0");
  EXPECT_EQ(ToString(*b.Arg(1)), "");
  EXPECT_EQ(b.Arg(2), nullptr);
  EXPECT_EQ(b.Arg(-1), nullptr);
  // Lookups answer the first occurrence, in place inside the body text.
  const StrPtr* a = b.Lookup("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ToString(*a), "1");
  EXPECT_GE(a->Text(), b.Text()->Text());
  EXPECT_LT(a->Text(), b.Text()->Text() + b.Text()->Length());
  EXPECT_EQ(ToString(*b.Lookup("bin")), nulValue);
  EXPECT_EQ(b.Lookup("A"), nullptr) << "names compare exactly";
  // A drop removes the first occurrence; the last variable takes its place.
  b.Drop("a");
  EXPECT_EQ(ToString(*b.Lookup("a")), "2");
  EXPECT_EQ(Names(&b),
            (std::vector<std::string>{"empty=", "bin=" + nulValue, "a=2", "func=client-X"}));
  b.Drop("nothing");
  EXPECT_EQ(b.EntryCount(), 4);
  EXPECT_EQ(ToString(*b.Lookup(StrPtr("func\0junk", 9))), "client-X") << "up to the NUL";
  // Parsing again rebuilds from scratch.
  ASSERT_TRUE(b.Parse(&e));
  EXPECT_EQ(b.EntryCount(), 5);
  EXPECT_EQ(b.ArgCount(), 2);
}

// Names sharing their first bytes, prefixes and extensions of each other: only the whole name
// answers.
TEST(RpcRecvBufferTest, LookupMatchesWholeNamesOnly) {
  RpcRecvBuffer b;
  Load(&b, Body({{"f", "1"}, {"func", "2"}, {"fx", "3"}, {"", "arg"}, {"g", ""}}));
  Error e;
  ASSERT_TRUE(b.Parse(&e));
  const struct {
    std::string name;
    const char* value;  // null: not found
  } rows[] = {{"f", "1"},
              {"func", "2"},
              {"fx", "3"},
              {"g", ""},
              {"fu", nullptr},
              {"funcs", nullptr},
              {"", nullptr},
              {"x", nullptr},
              {"ff", nullptr},
              {"gunc", nullptr},
              {std::string("fx\0y", 4), "3"}};
  for (const auto& row : rows) {
    const StrPtr* v = b.Lookup(StrPtr(row.name.data(), static_cast<int>(row.name.size())));
    StrPtr plain;
    const bool found =
        b.ValueOf(StrPtr(row.name.data(), static_cast<int>(row.name.size())), &plain);
    if (!row.value) {
      EXPECT_EQ(v, nullptr) << row.name;
      EXPECT_FALSE(found) << row.name;
    } else {
      ASSERT_NE(v, nullptr) << row.name;
      EXPECT_EQ(ToString(*v), row.value) << row.name;
      ASSERT_TRUE(found) << row.name;
      EXPECT_EQ(ToString(plain), row.value) << row.name;
    }
  }
}

// Names are measured and compared a word at a time up to 16 bytes and a long name's length is
// read back from the body: names of every length around those edges, each beside its own
// prefixes and beside names that differ from it in one byte only (its middle or its last), answer
// only for themselves, before and after drops; an asked name counts up to its first NUL.
TEST(RpcRecvBufferTest, NamesOfEveryLengthAnswerOnlyForThemselves) {
  std::string pattern;
  while (pattern.size() < 400) pattern += "abcdefghijklmnopqrstuvwxyz0123456789";
  const size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 254, 255, 256, 300};
  struct Named {
    std::string name;
    std::string value;
  };
  std::vector<Named> vars;
  for (size_t n : lengths) {
    const std::string name = pattern.substr(0, n);
    std::string middle = name, last = name;
    middle[n / 2] = '_';
    last[n - 1] = '~';
    vars.push_back({name, "v" + std::to_string(n)});
    vars.push_back({middle, "m" + std::to_string(n)});
    vars.push_back({last, "l" + std::to_string(n)});
  }
  std::vector<std::pair<std::string, std::string>> body;
  for (size_t i = 0; i < vars.size(); ++i) {
    body.emplace_back(vars[i].name, vars[i].value);
    if (i % 5 == 0) body.emplace_back("", "arg");
  }
  RpcRecvBuffer b;
  Load(&b, Body(body));
  Error e;
  ASSERT_TRUE(b.Parse(&e));

  std::vector<std::string> dropped;
  for (const char* stage : {"as parsed", "after drops"}) {
    SCOPED_TRACE(stage);
    for (const Named& v : vars) {
      SCOPED_TRACE(v.name.size());
      const bool gone = std::find(dropped.begin(), dropped.end(), v.name) != dropped.end();
      const StrPtr* found = b.Lookup(StrPtr(v.name.data(), static_cast<uint32_t>(v.name.size())));
      if (gone) {
        EXPECT_EQ(found, nullptr);
        continue;
      }
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(ToString(*found), v.value);
      for (const char* tail : {"", "t", "tail", "tail of more than sixteen bytes"}) {
        const std::string withTail = v.name + std::string(1, '\0') + tail;
        const StrPtr* cut =
            b.Lookup(StrPtr(withTail.data(), static_cast<uint32_t>(withTail.size())));
        ASSERT_NE(cut, nullptr) << tail;
        EXPECT_EQ(ToString(*cut), v.value) << tail;
      }
    }
    EXPECT_EQ(b.Lookup(StrPtr(pattern.data(), 301)), nullptr);
    EXPECT_EQ(b.Lookup(StrPtr(pattern.data(), 6)), nullptr);
    // Every entry's name and value, and its wire bytes as a send buffer would write them.
    EXPECT_EQ(b.EntryCount(), static_cast<int>(vars.size() - dropped.size()));
    StrPtr name, value, wire;
    uint32_t nameLength = 0;
    for (int i = 0; b.EntryAt(i, &name, &value); ++i) {
      ASSERT_TRUE(b.WireAt(i, &wire, &nameLength));
      EXPECT_EQ(nameLength, name.Length());
      EXPECT_EQ(ToString(wire), Var(ToString(name), ToString(value)));
    }
    EXPECT_FALSE(b.WireAt(b.EntryCount(), &wire, &nameLength));
    EXPECT_FALSE(b.WireAt(-1, &wire, &nameLength));
    // Drops move the last entry into the dropped one's place, name length and all.
    for (size_t n : {size_t{255}, size_t{1}, size_t{16}, size_t{300}}) {
      dropped.push_back(pattern.substr(0, n));
      b.Drop(StrPtr(dropped.back().data(), static_cast<uint32_t>(n)));
    }
  }
}

TEST(RpcRecvBufferTest, EmptyBodyHasNoVariables) {
  RpcRecvBuffer b;
  Error e;
  EXPECT_TRUE(b.Parse(&e));
  EXPECT_EQ(b.EntryCount(), 0);
  EXPECT_EQ(b.ArgCount(), 0);
}

// Each malformed tail follows two good variables, which stay readable.
TEST(RpcRecvBufferTest, MalformedBodyStopsAtTheFaultWithTheFramingError) {
  const std::string good = Body({{"a", "1"}, {"", "p"}});
  struct Row {
    const char* what;
    std::string tail;
  } rows[] = {
      {"name without NUL at the end", "abc"},
      {"length cut by the end", std::string("name\0\x01\x00", 7)},
      {"NUL but no length", std::string("n\0", 2)},
      {"value runs past the end", std::string("v\0", 2) + Le32(40) + "x" + std::string(1, '\0')},
      {"value not followed by NUL", std::string("v\0", 2) + Le32(1) + "xZ"},
      {"value without its NUL at the end", std::string("v\0", 2) + Le32(1) + "x"},
      {"length of 2^31", std::string("v\0", 2) + Le32(0x80000000u) + "x" + std::string(1, '\0')},
      {"length of 2^32 - 1",
       std::string("v\0", 2) + Le32(0xFFFFFFFFu) + "x" + std::string(1, '\0')},
      {"positional with a bad length", std::string(1, '\0') + Le32(9) + "x" + std::string(1, '\0')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RpcRecvBuffer b;
    Load(&b, good + row.tail);
    Error e;
    EXPECT_FALSE(b.Parse(&e));
    EXPECT_TRUE(e.CheckId(MsgRpc::NotClientServer));
    EXPECT_EQ(e.FmtText().ToString(), "RpcTransport: partner is not a Quorvale client/server.");
    EXPECT_EQ(Names(&b), (std::vector<std::string>{"a=1"}));
    ASSERT_EQ(b.ArgCount(), 1);
    EXPECT_EQ(ToString(*b.Arg(0)), "p");
  }
}

// The body's own length bounds the scan: bytes after it (here a NUL and a whole variable that
// would parse) are never read, even though the text's storage holds them.
TEST(RpcRecvBufferTest, ParseNeverReadsPastTheBodyLength) {
  std::string stored = "name" + Var("", "hidden");
  RpcRecvBuffer b;
  Load(&b, stored);
  b.Text()->SetLength(4);  // the body is "name": a name without its NUL
  Error e;
  EXPECT_FALSE(b.Parse(&e));
  EXPECT_TRUE(e.CheckId(MsgRpc::NotClientServer));
  EXPECT_EQ(b.EntryCount(), 0);
  EXPECT_EQ(b.ArgCount(), 0);

  // A value whose length field points exactly at the stored bytes past the body's end.
  stored = Var("a", "1") + std::string("v\0", 2) + Le32(3) + std::string("xy\0\0", 4);
  Load(&b, stored);
  b.Text()->SetLength(static_cast<uint32_t>(stored.size() - 2));
  EXPECT_FALSE(b.Parse(&e));
  EXPECT_EQ(Names(&b), (std::vector<std::string>{"a=1"}));
}

TEST(RpcRecvBufferTest, ParseTraceNamesTheFault) {
  net::testing::RpcTraceRecorder trace(3);
  RpcRecvBuffer b;
  Load(&b, Var("ok", "1") + std::string("v\0", 2) + Le32(40) + "x" + std::string(1, '\0'));
  Error e;
  b.Parse(&e);
  EXPECT_TRUE(trace.Has("RpcRecvBuffer ok = 1\n")) << trace.Text();
  EXPECT_TRUE(trace.Has("Rpc Buffer parse failure v 39!\n")) << trace.Text();
}

TEST(RpcRecvBufferTest, ReceivedTraceOfLongValuesHasNoEqualsSign) {
  net::testing::RpcTraceRecorder trace(9);
  RpcRecvBuffer b;
  Load(&b, Var("func", "client-OutputText") + Var("data", std::string(150, 'd')));
  Error e;
  ASSERT_TRUE(b.Parse(&e));
  EXPECT_EQ(trace.Text(),
            "RpcRecvBuffer func = client-OutputText\nRpcRecvBuffer data <truncated> " +
                std::string(40, 'd') + "\n");
}

// A body of more variables than rpc.recv.maxvars is refused at the first one past the limit; up
// to it, named and positional variables alike count and parse.
TEST(RpcRecvBufferTest, VariablesBeyondTheLimitAreRefused) {
  support::testing::ScopedTunable limit("rpc.recv.maxvars", 1000);
  struct Row {
    const char* what;
    int named;
    int positional;
    bool accepted;
  } rows[] = {
      {"named at the limit", 1000, 0, true},    {"named one past it", 1001, 0, false},
      {"mixed at the limit", 600, 400, true},   {"positional one past it", 0, 1001, false},
      {"mixed far past it", 5000, 5000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Positional and named variables alternate while both remain.
    std::string body;
    for (int n = 0, p = 0; n < row.named || p < row.positional;) {
      if (p < row.positional && (p <= n || n == row.named)) {
        body += Var("", "p");
        ++p;
      } else {
        body += Var("v", "1");
        ++n;
      }
    }
    RpcRecvBuffer b;
    Load(&b, body);
    Error e;
    EXPECT_EQ(b.Parse(&e), row.accepted);
    if (row.accepted) {
      EXPECT_FALSE(e.Test());
      EXPECT_EQ(b.EntryCount(), row.named);
      EXPECT_EQ(b.ArgCount(), row.positional);
    } else {
      EXPECT_TRUE(e.CheckId(MsgRpc::TooManyVariables));
      EXPECT_EQ(e.FmtText().ToString(),
                "RpcTransport: message has more than rpc.recv.maxvars (1000) variables.");
      EXPECT_EQ(b.EntryCount() + b.ArgCount(), 1000);
    }
  }
}

// The index of a parsed body costs far less than the body itself, even for a body of nothing but
// the smallest variables: a hostile peer's message must not multiply in memory. Lookups and
// entries still read the right variables afterwards.
TEST(RpcRecvBufferTest, IndexOfTinyVariablesStaysSmallerThanTheBody) {
  if (!support::testing::HeapCountersWork()) GTEST_SKIP() << "heap counters unavailable";

  constexpr int kCount = 300000;
  struct Row {
    const char* what;
    std::string one;
  } rows[] = {
      {"named, one-letter names, empty values", Var("v", "")},
      {"positional, empty values", Var("", "")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string body;
    body.reserve(row.one.size() * kCount + 32);
    for (int i = 0; i < kCount; ++i) body += row.one;
    body += Var("func", "last");
    RpcRecvBuffer b;
    Load(&b, body);
    body = std::string();
    size_t before = HeapInUse();
    Error e;
    ASSERT_TRUE(b.Parse(&e)) << e.FmtText().Text();
    size_t index = HeapInUse() - before;
    EXPECT_LT(index, b.Text()->Length()) << "index bytes for a body of " << b.Text()->Length();
    EXPECT_EQ(b.EntryCount() + b.ArgCount(), kCount + 1);
    ASSERT_NE(b.Lookup("func"), nullptr);
    EXPECT_EQ(ToString(*b.Lookup("func")), "last");
    StrPtr name, value;
    ASSERT_TRUE(b.EntryAt(b.EntryCount() - 1, &name, &value));
    EXPECT_EQ(ToString(name), "func");
  }
}

// Views handed out by lookups stay valid together, however many lookups follow them.
TEST(RpcRecvBufferTest, LookupViewsStayValidUntilTheNextParse) {
  RpcRecvBuffer b;
  Load(&b, Body({{"a", "1"}, {"", "p0"}, {"b", "22"}, {"", "p1"}, {"c", "333"}}));
  Error e;
  ASSERT_TRUE(b.Parse(&e));
  const StrPtr* a = b.Lookup("a");
  const StrPtr* c = b.Lookup("c");
  const StrPtr* bb = b.Lookup("b");
  for (int i = 0; i < 1000; ++i) b.Lookup(i % 2 ? "a" : "c");
  ASSERT_TRUE(a && bb && c);
  EXPECT_EQ(ToString(*a), "1");
  EXPECT_EQ(ToString(*bb), "22");
  EXPECT_EQ(ToString(*c), "333");
  EXPECT_EQ(ToString(*b.Lookup("b")), "22");
  EXPECT_EQ(ToString(*bb), "22");
  EXPECT_EQ(ToString(*b.Arg(1)), "p1");
  EXPECT_EQ(b.Args().Count(), 2);
  // A name that is a prefix of a variable's, or one that runs past the body, is not found.
  EXPECT_EQ(b.Lookup(""), nullptr);
  EXPECT_EQ(b.Lookup("cc"), nullptr);
  EXPECT_EQ(b.Lookup(std::string(200, 'c').c_str()), nullptr);
  // A new body replaces every view.
  Load(&b, Body({{"", "q"}, {"a", "x"}}));
  ASSERT_TRUE(b.Parse(&e));
  EXPECT_EQ(ToString(*b.Lookup("a")), "x");
  EXPECT_EQ(b.ArgCount(), 1);
  EXPECT_EQ(ToString(*b.Arg(0)), "q");
  EXPECT_EQ(b.Lookup("c"), nullptr);
}

}  // namespace
