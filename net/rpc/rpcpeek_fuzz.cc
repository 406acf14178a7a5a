// Fuzzes reading ahead in a connection's receive buffer: the bodies of the whole messages found
// waiting must be the very bodies the connection then reads, in order, and a body's variables
// walked in place must agree with the receive buffer's parse of it (a whole body walks whole, and
// every name's first value is the one a lookup answers).
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "net/rpc/rpcpeek.h"
#include "net/rpc/rpcrecvbuffer.h"
#include "net/rpc/rpctransport.h"
#include "net/rpc/testing/memorytransport.h"
#include "support/error.h"
#include "support/tunables.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kSetUp = [] {
    TunableTable::SetList(
        "net.rcvbufsize=4096,net.bufsize=4096,rpc.recv.maxbody=65536,rpc.recv.maxvars=1000");
    return true;
  }();
  (void)kSetUp;
  if (size < 1) return 0;
  // The first byte picks the size of the pieces the input arrives in.
  const size_t piece = (data[0] & 0x3F) + 1;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  RpcTransport transport(new net::testing::MemoryTransport(input, piece));
  Error recvError, sendError;
  RpcRecvBuffer buffer;
  // Bodies seen waiting and not yet read, in order.
  std::deque<std::string> ahead;
  for (int i = 0; i < 64; ++i) {
    buffer.Clear();
    const int r = transport.ReadMessage(buffer.Text(), &recvError, &sendError);
    if (r != 1) break;
    const std::string body(buffer.Text()->Text(), buffer.Text()->Length());
    if (!ahead.empty()) {
      Check(ahead.front() == body);
      ahead.pop_front();
    }
    size_t seen = 0;
    rpc_peek::ForEachBufferedBody(transport, [&](const StrPtr& waiting) {
      if (seen++ >= ahead.size()) ahead.emplace_back(waiting.Text(), waiting.Length());
      return true;
    });

    Error parseError;
    const bool whole = buffer.Parse(&parseError);
    int vars = 0;
    const bool walked = rpc_peek::ForEachVar(*buffer.Text(), [&](const StrPtr& n, const StrPtr&) {
      if (n.Length()) ++vars;
      return true;
    });
    // A parse can also stop at the limit on variables, where the walk goes on.
    if (whole) Check(walked && vars == buffer.EntryCount());
    if (!walked) Check(!whole);
    StrPtr name, value, peeked;
    for (int k = 0; whole && buffer.EntryAt(k, &name, &value); ++k) {
      Check(rpc_peek::BodyValue(*buffer.Text(), name, &peeked));
      StrPtr first;
      Check(buffer.ValueOf(name, &first));
      Check(peeked.Text() == first.Text() && peeked.Length() == first.Length());
    }
  }
  return 0;
}
