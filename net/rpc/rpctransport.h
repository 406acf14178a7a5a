// RpcTransport: whole framed messages over the buffered byte stream.
#pragma once

#include <cstdint>

#include "net/netbuffer.h"
#include "support/strbuf.h"

class Error;
class RpcSendBuffer;

// A frame is a 5-byte header and the body: byte 0 is the exclusive-or of bytes 1 to 4, which hold
// the body length as unsigned 32-bit little-endian. A reader accepts lengths from kMinBody to
// kMaxBody; a writer refuses a body longer than kMaxBody.
//
// Ownership and threads as NetBuffer: owns its inner transport; one thread at a time.
class RpcTransport : public NetBuffer {
 public:
  static constexpr uint32_t kHeaderSize = 5;
  // The smallest useful body: a one-letter "func" variable.
  static constexpr uint32_t kMinBody = 11;
  static constexpr uint32_t kMaxBody = 0x1FFFFFFE;

  // The byte dump at net level 5 is of whole frames, with the secrets of the login dialogue masked
  // (rpctrace.h): the stream's own dump of each piece cannot tell a secret value from the rest.
  explicit RpcTransport(NetTransport* inner) : NetBuffer(inner) { SetByteDumps(false); }

  // Frames and queues one body (an open variable is closed first). A body longer than kMaxBody sets
  // MsgRpc::BufferTooBig into sendError and nothing of it is sent. Nothing here flushes: the bytes
  // go out when the stream's buffer fills, on Flush, or during the next receive.
  void WriteMessage(RpcSendBuffer* body, Error* recvError, Error* sendError);

  // Reads one message and appends its body to body: 1 when a whole message was read; 0 when the
  // stream ended (or failed) before a whole header arrived; -1 with recvError set for a bad header
  // (MsgRpc::NotClientServer), a body longer than rpc.recv.maxbody (MsgRpc::MessageTooBig, refused
  // on its header before any of the body is read or inflated) or a cut body
  // (MsgRpc::PartialMessage). The body is read in pieces of at most net.rcvbufsize bytes, the text
  // lengthened before each (its allocation doubling up to the message's size and never past it),
  // so memory follows the data that actually arrives.
  int ReadMessage(StrBuf* body, Error* recvError, Error* sendError);

  // The header for a body length.
  static void MakeHeader(uint32_t length, unsigned char header[kHeaderSize]);
  // Whether a received header is acceptable; its length in *length either way.
  static bool CheckHeader(const unsigned char header[kHeaderSize], uint32_t* length);
};
