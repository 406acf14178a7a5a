// Reading ahead: frames walked in place in the receive buffer.
#include "net/rpc/rpcpeek.h"

#include <cstdint>

#include "net/rpc/rpc.h"
#include "net/rpc/rpctransport.h"

namespace rpc::peek {

void ForEachBufferedBody(Rpc& rpc, const std::function<bool(const StrPtr& body)>& each) {
  // Held for the whole walk, not per frame: a batch is walked at once, and the interrupt callback
  // only skips its flush meanwhile.
  rpc.WithStreamHeld([&](const RpcTransport* transport) {
    if (transport) ForEachBufferedBody(*transport, each);
  });
}

void ForEachBufferedBody(const RpcTransport& transport,
                         const std::function<bool(const StrPtr& body)>& each) {
  const StrPtr input = transport.UnreadInput();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(input.Text());
  uint64_t left = input.Length();
  while (left >= RpcTransport::kHeaderSize) {
    uint32_t length = 0;
    if (!RpcTransport::CheckHeader(p, &length)) return;
    if (left - RpcTransport::kHeaderSize < length) return;
    const StrPtr body(reinterpret_cast<const char*>(p + RpcTransport::kHeaderSize), length);
    if (!each(body)) return;
    p += RpcTransport::kHeaderSize + length;
    left -= RpcTransport::kHeaderSize + uint64_t{length};
  }
}

}  // namespace rpc::peek
