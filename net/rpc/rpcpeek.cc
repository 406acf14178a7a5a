// rpc_peek: frames walked in place in the receive buffer.
#include "net/rpc/rpcpeek.h"

#include <cstdint>
#include <cstring>

#include "net/rpc/rpctransport.h"

namespace rpc_peek {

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

bool ForEachVar(const StrPtr& body,
                const std::function<bool(const StrPtr& name, const StrPtr& value)>& each) {
  const char* text = body.Text();
  const uint64_t n = body.Length();
  uint64_t at = 0;
  while (at < n) {
    const char* nul = static_cast<const char*>(std::memchr(text + at, 0, n - at));
    if (!nul) return false;
    const uint64_t nameLength = static_cast<uint64_t>(nul - (text + at));
    const uint64_t start = at + nameLength + 5;
    if (start > n) return false;
    const unsigned char* l = reinterpret_cast<const unsigned char*>(nul + 1);
    const uint64_t length =
        uint64_t{l[0]} | (uint64_t{l[1]} << 8) | (uint64_t{l[2]} << 16) | (uint64_t{l[3]} << 24);
    const uint64_t next = start + length + 1;
    if (length >= 0x80000000u || next > n || text[next - 1] != 0) return false;
    if (!each(StrPtr(text + at, static_cast<uint32_t>(nameLength)),
              StrPtr(text + start, static_cast<uint32_t>(length))))
      return true;
    at = next;
  }
  return true;
}

bool BodyValue(const StrPtr& body, const StrPtr& name, StrPtr* value) {
  bool found = false;
  ForEachVar(body, [&](const StrPtr& n, const StrPtr& v) {
    if (n.Length() > 0 && n == name) {
      *value = v;
      found = true;
    }
    return !found;
  });
  return found;
}

}  // namespace rpc_peek
