// Fuzzes what a connection does with the bytes a peer sends: frames read from the stream (plain or
// inflated), each body parsed into views. Checks that every view lies inside its body, that a body
// that parsed whole is rebuilt byte for byte from its variables, that every lookup answers the
// first variable of its name, and that the echo of a body (CopyVars, also after drops) equals
// adding each kept variable in turn. Reading ahead too: the bodies of the whole messages found
// waiting in the receive buffer must be the very bodies then read, in order, and a body's
// variables walked in place must agree with the parse (a whole body walks whole, and every name's
// first value is the one a lookup answers).
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "net/rpc/rpcpeek.h"
#include "net/rpc/rpcrecvbuffer.h"
#include "net/rpc/rpcsendbuffer.h"
#include "net/rpc/rpctransport.h"
#include "net/rpc/testing/memorytransport.h"
#include "net/rpc/testing/rpctestutil.h"
#include "platform/testing/fuzz_check.h"
#include "support/error.h"
#include "support/tunables.h"

namespace {

using platform::testing::Check;

bool Inside(const StrPtr& view, const StrBuf& body) {
  return view.Length() == 0 ||
         (view.Text() >= body.Text() && view.Text() + view.Length() <= body.Text() + body.Length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small buffers so long bodies are read in many pieces; small receive limits so the refusals of
  // an oversized body and of too many variables are reached.
  static const bool kSetUp = [] {
    TunableTable::SetList(
        "net.rcvbufsize=4096,net.bufsize=4096,rpc.recv.maxbody=65536,rpc.recv.maxvars=1000");
    return true;
  }();
  (void)kSetUp;
  if (size < 1) return 0;
  // The first byte picks how the input is delivered: piece size and whether it is inflated.
  uint8_t mode = data[0];
  size_t piece = (mode & 0x40) ? size_t{1} << 16 : (mode & 0x3F) + 1;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  RpcTransport transport(new net::testing::MemoryTransport(input, piece));
  Error recvError, sendError;
  if (mode & 0x80) transport.StartRecvCompression(&recvError);
  RpcRecvBuffer buffer;
  // Bodies seen waiting and not read yet, in order.
  std::deque<std::string> ahead;
  for (int i = 0; i < 64; ++i) {
    buffer.Clear();
    int r = transport.ReadMessage(buffer.Text(), &recvError, &sendError);
    if (r != 1) {
      Check(r == 0 || recvError.Test());
      break;
    }
    Check(buffer.Text()->Length() >= RpcTransport::kMinBody && buffer.Text()->Length() <= 65536);
    if (!ahead.empty()) {
      Check(ahead.front() == std::string(buffer.Text()->Text(), buffer.Text()->Length()));
      ahead.pop_front();
    }
    size_t waiting = 0;
    rpc::peek::ForEachBufferedBody(transport, [&](const StrPtr& next) {
      if (waiting++ >= ahead.size()) ahead.emplace_back(next.Text(), next.Length());
      return true;
    });
    Error parseError;
    bool whole = buffer.Parse(&parseError);
    Check(whole != parseError.Test());
    int walkedVars = 0;
    const bool walked = rpc::peek::ForEachVar(*buffer.Text(), [&](const StrPtr& n, const StrPtr&) {
      if (n.Length()) ++walkedVars;
      return true;
    });
    // A parse also stops at the limit on variables, where the walk goes on.
    if (whole) Check(walked && walkedVars == buffer.EntryCount());
    if (!walked) Check(!whole);
    StrPtr peeked, parsed;
    for (int k = 0; whole && k < 256; ++k) {
      StrPtr n, v;
      if (!buffer.EntryAt(k, &n, &v)) break;
      Check(net::testing::BodyValue(*buffer.Text(), n, &peeked) && buffer.ValueOf(n, &parsed) &&
            peeked.Text() == parsed.Text() && peeked.Length() == parsed.Length());
    }
    Check(buffer.EntryCount() + buffer.ArgCount() <= 1000);
    const StrBuf& body = *buffer.Text();
    StrPtr name, value;
    for (int k = 0; buffer.EntryAt(k, &name, &value); ++k)
      Check(Inside(name, body) && Inside(value, body) && name.Length() > 0);
    for (int k = 0; k < buffer.ArgCount(); ++k) Check(Inside(*buffer.Arg(k), body));
    buffer.Lookup("func");
    if (!whole) break;
    if (buffer.ArgCount() == 0) {
      RpcSendBuffer again;
      for (int k = 0; buffer.EntryAt(k, &name, &value); ++k) again.AddVar(name, value);
      Check(again.Body() == StrPtr(body.Text(), body.Length()));
    }
    // Each name answers its first entry; then the echo, before and after dropping two names (the
    // last entry moves into a dropped one's place, so the echo's runs are broken).
    for (int round = 0; round < 2; ++round) {
      for (int k = 0; k < 256 && buffer.EntryAt(k, &name, &value); ++k) {
        const StrPtr* found = buffer.Lookup(name);
        StrPtr firstName, firstValue;
        for (int j = 0; buffer.EntryAt(j, &firstName, &firstValue); ++j) {
          if (firstName == name) break;
        }
        Check(found && found->Text() == firstValue.Text() &&
              found->Length() == firstValue.Length());
      }
      RpcSendBuffer oneByOne, copied;
      for (int k = 0; buffer.EntryAt(k, &name, &value); ++k)
        if (name != "func" && name != "data") oneByOne.AddVar(name, value, &buffer);
      copied.CopyVars(&buffer);
      Check(copied.Body() == oneByOne.Body());
      Check(copied.HiddenValues().size() == oneByOne.HiddenValues().size());
      for (size_t h = 0; h < copied.HiddenValues().size(); ++h)
        Check(copied.HiddenValues()[h].start == oneByOne.HiddenValues()[h].start &&
              copied.HiddenValues()[h].length == oneByOne.HiddenValues()[h].length);
      for (int k : {0, buffer.EntryCount() / 2}) {
        if (!buffer.EntryAt(k, &name, &value)) break;
        StrBuf dropped(name);
        buffer.Drop(dropped);
      }
    }
  }
  return 0;
}
