// RpcTransport: framing and unframing of message bodies on the buffered stream.
#include "net/rpc/rpctransport.h"

#include <algorithm>
#include <vector>

#include "net/rpc/rpcsendbuffer.h"
#include "net/rpc/rpctrace.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgrpc.h"
#include "support/tunables.h"

void RpcTransport::MakeHeader(uint32_t length, unsigned char header[kHeaderSize]) {
  header[1] = static_cast<unsigned char>(length & 0xFF);
  header[2] = static_cast<unsigned char>((length >> 8) & 0xFF);
  header[3] = static_cast<unsigned char>((length >> 16) & 0xFF);
  header[4] = static_cast<unsigned char>((length >> 24) & 0xFF);
  header[0] = header[1] ^ header[2] ^ header[3] ^ header[4];
}

bool RpcTransport::CheckHeader(const unsigned char header[kHeaderSize], uint32_t* length) {
  *length = static_cast<uint32_t>(header[1]) | (static_cast<uint32_t>(header[2]) << 8) |
            (static_cast<uint32_t>(header[3]) << 16) | (static_cast<uint32_t>(header[4]) << 24);
  return header[0] == (header[1] ^ header[2] ^ header[3] ^ header[4]) && *length >= kMinBody &&
         *length <= kMaxBody;
}

void RpcTransport::WriteMessage(RpcSendBuffer* body, Error* recvError, Error* sendError) {
  body->EndVar();
  uint32_t length = body->Length();
  if (length > kMaxBody) {
    sendError->Set(MsgRpc::BufferTooBig);
    return;
  }
  // The send buffer keeps room for the header in front of the body, so header and body leave in
  // one send: a large body then goes out straight from the buffer instead of being copied.
  char* frame = body->FrameStart();
  MakeHeader(length, reinterpret_cast<unsigned char*>(frame));
  if (DebugOn(kDebugNet, 5))
    rpc::internal::DumpMasked("NetBuffer snd", StrPtr(frame, kHeaderSize + length),
                              body->HiddenValues());
  Send(frame, static_cast<int>(kHeaderSize + length), recvError, sendError);
}

namespace {

// Makes room for need bytes in the body: the allocation doubles so a long body is not copied over
// and over, but never past the whole message (final), so the last copy is the only big one and no
// slack is left behind.
void GrowBody(StrBuf* body, uint32_t need, uint32_t final) {
  if (need <= body->Size()) return;
  uint32_t doubled = body->Size() > final / 2 ? final : body->Size() * 2;
  uint32_t keep = body->Length();
  body->SetLength(std::min(final, std::max(need, doubled)));
  body->RegrowExact(keep);
  body->SetLength(keep);
}

}  // namespace

int RpcTransport::ReadMessage(StrBuf* body, Error* recvError, Error* sendError) {
  unsigned char header[kHeaderSize];
  if (Receive(reinterpret_cast<char*>(header), kHeaderSize, recvError, sendError) !=
      static_cast<int>(kHeaderSize))
    return 0;
  // The header holds no secret; the body is dumped once it is whole and can be read for them.
  if (DebugOn(kDebugNet, 5))
    rpc::internal::DumpMasked("NetBuffer rcv", StrPtr(reinterpret_cast<char*>(header), kHeaderSize),
                              {});
  uint32_t length = 0;
  if (!CheckHeader(header, &length)) {
    recvError->Set(MsgRpc::NotClientServer);
    return -1;
  }
  // Refused on the header, before a byte of the body is read or inflated: a compressed stream can
  // announce far more than it costs to send.
  uint32_t limit = static_cast<uint32_t>(std::max(1, TunableTable::Value(kTuneRpcRecvMaxbody)));
  if (length > limit) {
    StrBuf size, max;
    size << length;
    max << limit;
    recvError->Set(MsgRpc::MessageTooBig).AddArg(size).AddArg(max);
    return -1;
  }
  uint32_t pieceMax = static_cast<uint32_t>(std::max(1, TunableTable::Value(kTuneNetRcvbufsize)));
  const uint32_t first = body->Length();
  uint32_t final = first + length + 1;
  uint32_t left = length;
  while (left > 0) {
    uint32_t piece = std::min(left, pieceMax);
    uint32_t at = body->Length();
    GrowBody(body, at + piece + 1, final);
    char* room = body->AddSpace(piece);
    if (Receive(room, static_cast<int>(piece), recvError, sendError) != static_cast<int>(piece)) {
      body->SetLength(at);
      body->PutTerminator();
      recvError->Set(MsgRpc::PartialMessage);
      return -1;
    }
    left -= piece;
  }
  body->PutTerminator();
  if (DebugOn(kDebugNet, 5)) {
    StrPtr received(body->Text() + first, length);
    std::vector<rpc::internal::HiddenRange> hidden;
    rpc::internal::FindHiddenValues(received, &hidden);
    rpc::internal::DumpMasked("NetBuffer rcv", received, hidden);
  }
  return 1;
}
