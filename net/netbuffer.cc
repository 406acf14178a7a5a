// The buffered byte stream over a transport: batching of small writes, refills of the receive
// buffer through the duplex step, autotuned growth, and raw-deflate compression per direction.
#include "net/netbuffer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgnet.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// Raw deflate: no header, no checksum; both sides know the framing.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;

// A request at least this large (or as large as the receive buffer) with nothing buffered is
// received straight into the caller's memory.
constexpr int kDirectReceiveMin = 64 * 1024;

// Every this many receives served from the buffer, the inner transport may ask its break callback
// (when a poll period is due): the clock is read a little less often than once a message.
constexpr int kReceivesPerQuestionCheck = 8;

// Sizes live in 32-bit ints; the tunables' own limits keep them far below the edge.
int ByteCount(const char* from, const char* to) { return static_cast<int>(to - from); }

}  // namespace

NetBuffer::NetBuffer(NetTransport* inner) : inner_(inner) {
  sendBuf_.SetLength(static_cast<uint32_t>(TunableTable::Value(kTuneNetBufsize)));
  sendBuf_.RegrowExact(0);
  recvBuf_.SetLength(static_cast<uint32_t>(TunableTable::Value(kTuneNetRcvbufsize)));
  recvBuf_.RegrowExact(0);
  window_.sendStart = window_.sendEnd = SendBufStart();
  recvPos_ = window_.recvEnd = RecvBufStart();
  window_.recvLimit = RecvBufEnd();
}

NetBuffer::~NetBuffer() {
  if (inflate_) {
    inflateEnd(inflate_);
    delete inflate_;
  }
  if (deflate_) {
    deflateEnd(deflate_);
    delete deflate_;
  }
  delete inner_;
}

int NetBuffer::Step(Error* recvError, Error* sendError) {
  return inner_ ? inner_->SendOrReceive(window_, sendError, recvError) : 0;
}

void NetBuffer::CompactSend() {
  if (window_.sendStart == window_.sendEnd) {
    window_.sendStart = window_.sendEnd = SendBufStart();
  } else if (window_.sendEnd == SendBufEnd() && window_.sendStart != SendBufStart()) {
    int pending = ByteCount(window_.sendStart, window_.sendEnd);
    std::memmove(SendBufStart(), window_.sendStart, static_cast<size_t>(pending));
    window_.sendStart = SendBufStart();
    window_.sendEnd = SendBufStart() + pending;
  }
}

bool NetBuffer::CompactRecv(bool whenWorthwhile) {
  if (recvPos_ == RecvBufStart()) return false;
  if (recvPos_ == window_.recvEnd) {
    recvPos_ = window_.recvEnd = RecvBufStart();
  } else if (window_.recvEnd == window_.recvLimit) {
    int unread = ByteCount(recvPos_, window_.recvEnd);
    // A full buffer read one small message at a time would otherwise move nearly all of itself
    // for every message; between messages the room is only a convenience (Receive starts over at
    // the front once all is read), so the move waits until it frees as much as it costs or a
    // good share of the buffer.
    if (whenWorthwhile && !Worthwhile()) return true;
    std::memmove(RecvBufStart(), recvPos_, static_cast<size_t>(unread));
    recvPos_ = RecvBufStart();
    window_.recvEnd = RecvBufStart() + unread;
  }
  return true;
}

void NetBuffer::CompactOrGrowRecv() { MakeRecvRoom(false); }

void NetBuffer::TidyRecvAfterMessage() { MakeRecvRoom(true); }

void NetBuffer::RoomBeforeSendStep(bool grow) {
  // Input must be able to arrive while a send waits, or a peer that writes before it reads would
  // wait for us as we wait for it. But a full buffer of unread input moved forward before every
  // send costs its whole length each time; while the send can go at once nobody waits, so the move
  // is left until it is worth its cost or the send would have to wait.
  if (recvPos_ != RecvBufStart() && recvPos_ != window_.recvEnd &&
      window_.recvEnd == window_.recvLimit && !Worthwhile() && inner_ &&
      inner_->CanSendWithoutWaiting())
    return;
  if (grow)
    MakeRecvRoom(false);
  else
    CompactRecv(false);
}

bool NetBuffer::Worthwhile() const {
  const int gained = static_cast<int>(recvPos_ - recvBuf_.Text());
  const int unread = static_cast<int>(window_.recvEnd - recvPos_);
  return gained >= unread || gained >= static_cast<int>(recvBuf_.Length()) / 4;
}

void NetBuffer::MakeRecvRoom(bool whenWorthwhile) {
  if (CompactRecv(whenWorthwhile)) return;
  if (TunableTable::Value(kTuneNetAutotune) == 0) return;
  if (ByteCount(window_.recvEnd, window_.recvLimit) > TunableTable::Value(kTuneNetRcvbuflowmark))
    return;
  int64_t size = recvBuf_.Length();
  int64_t grow = TunableTable::Value(kTuneNetRcvbufsize);
  int64_t most = TunableTable::Value(kTuneNetRcvbufmaxsize);
  if (size + grow > most) grow = most - size;
  if (grow < 1) return;
  int unread_end = ByteCount(RecvBufStart(), window_.recvEnd);
  recvBuf_.SetLength(static_cast<uint32_t>(size + grow));
  recvBuf_.RegrowExact(static_cast<uint32_t>(unread_end));
  recvPos_ = RecvBufStart();
  window_.recvEnd = RecvBufStart() + unread_end;
  // The new room is the point of growing, so the limit goes to the new end.
  window_.recvLimit = RecvBufEnd();
  if (DebugOn(kDebugNet, 2)) DebugOut::Printf("NetBuffer grow to %d\n", RecvBufferSize());
}

void NetBuffer::SetBufferSizes(int recvMin, int sendMin) {
  if (recvMin > RecvBufferSize()) {
    int pos = ByteCount(RecvBufStart(), recvPos_);
    int end = ByteCount(RecvBufStart(), window_.recvEnd);
    int limit = ByteCount(RecvBufStart(), window_.recvLimit);
    bool limit_at_end = window_.recvLimit == RecvBufEnd();
    recvBuf_.SetLength(static_cast<uint32_t>(recvMin));
    recvBuf_.RegrowExact(static_cast<uint32_t>(end));
    recvPos_ = RecvBufStart() + pos;
    window_.recvEnd = RecvBufStart() + end;
    window_.recvLimit = limit_at_end ? RecvBufEnd() : RecvBufStart() + limit;
  }
  if (sendMin > SendBufferCapacity()) {
    int start = ByteCount(SendBufStart(), window_.sendStart);
    int end = ByteCount(SendBufStart(), window_.sendEnd);
    sendBuf_.SetLength(static_cast<uint32_t>(sendMin));
    sendBuf_.RegrowExact(static_cast<uint32_t>(end));
    window_.sendStart = SendBufStart() + start;
    window_.sendEnd = SendBufStart() + end;
  }
}

void NetBuffer::Send(const char* data, int n, Error* recvError, Error* sendError) {
  if (byteDumps_ && DebugOn(kDebugNet, 5)) {
    DebugOut::Printf("NetBuffer snd %d: ", n);
    DumpToDebug(StrPtr(data, static_cast<uint32_t>(std::max(n, 0))));
  }
  const int limit = holdOutput_
                        ? SendBufferCapacity()
                        : std::min(SendBufferCapacity(), TunableTable::Value(kTuneNetSendlimit));
  while (n > 0) {
    // Nothing can leave once the send direction failed; waiting on would only fill the receive
    // buffer.
    if (sendError->Test()) return;
    int pending = PendingOutput();
    if (pending == 0 && n >= limit && !deflate_) {
      // Large and uncompressed: straight from the caller's memory, no copy.
      window_.sendStart = const_cast<char*>(data);
      window_.sendEnd = const_cast<char*>(data) + n;
      RoomBeforeSendStep(true);
      int moved = Step(recvError, sendError);
      int sent = ByteCount(data, window_.sendStart);
      window_.sendStart = window_.sendEnd = SendBufStart();
      if (!moved) return;
      data += sent;
      n -= sent;
      continue;
    }
    if (pending >= limit) {
      RoomBeforeSendStep(true);
      if (!Step(recvError, sendError)) return;
      continue;
    }
    CompactSend();
    if (deflate_) {
      int used = DeflateInto(data, n, Z_NO_FLUSH, sendError);
      if (used < 0) return;
      data += used;
      n -= used;
      deflatePending_ = true;
    } else {
      int room = ByteCount(window_.sendEnd, SendBufEnd());
      if (pending > 0 && n >= limit && n > room) {
        // A large write that does not fit behind the pending bytes waits until they are out, then
        // goes straight from the caller's memory. Copying what fits would leave its tail pending,
        // and the next large write would be copied in turn, and so on.
        RoomBeforeSendStep(true);
        if (!Step(recvError, sendError)) return;
        continue;
      }
      int k = std::min(n, room);
      std::memcpy(window_.sendEnd, data, static_cast<size_t>(k));
      window_.sendEnd += k;
      data += k;
      n -= k;
    }
  }
}

void NetBuffer::Flush(Error* recvError, Error* sendError) {
  if (DebugOn(kDebugNet, 1)) DebugOut::Printf("NetBuffer flush\n");
  while (deflatePending_ || window_.HasOutput()) {
    if (sendError->Test()) return;
    CompactSend();
    if (deflatePending_ && window_.sendEnd < SendBufEnd()) {
      if (DeflateInto(nullptr, 0, Z_FULL_FLUSH, sendError) < 0) return;
      // Output that filled the room may not be all of it; zlib takes a repeated flush as going on.
      deflatePending_ = deflate_->avail_out == 0;
    }
    if (!window_.HasOutput()) continue;
    RoomBeforeSendStep(false);
    if (!Step(recvError, sendError)) return;
  }
}

int NetBuffer::DeflateInto(const char* data, int n, int flush, Error* sendError) {
  deflate_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  deflate_->avail_in = static_cast<uInt>(n);
  deflate_->next_out = reinterpret_cast<Bytef*>(window_.sendEnd);
  deflate_->avail_out = static_cast<uInt>(ByteCount(window_.sendEnd, SendBufEnd()));
  if (deflate(deflate_, flush) != Z_OK) {
    sendError->Set(MsgNet::DeflateFailed);
    return -1;
  }
  window_.sendEnd = reinterpret_cast<char*>(deflate_->next_out);
  return n - static_cast<int>(deflate_->avail_in);
}

bool NetBuffer::InflateInto(char** dst, int* n, Error* recvError) {
  inflate_->next_in = reinterpret_cast<Bytef*>(recvPos_);
  inflate_->avail_in = static_cast<uInt>(ByteCount(recvPos_, window_.recvEnd));
  inflate_->next_out = reinterpret_cast<Bytef*>(*dst);
  inflate_->avail_out = static_cast<uInt>(*n);
  int r = inflate(inflate_, Z_NO_FLUSH);
  recvPos_ = reinterpret_cast<char*>(inflate_->next_in);
  int produced = *n - static_cast<int>(inflate_->avail_out);
  *dst += produced;
  *n -= produced;
  if (r == Z_OK) return true;
  if (r == Z_STREAM_END) {
    // The peer finished its stream, which it never should: nothing can follow. What it delivered
    // is good; a request it cannot fill fails now, any later one fails too.
    inflateEnded_ = true;
    if (*n == 0) return true;
  }
  recvError->Set(MsgNet::InflateFailed);
  return false;
}

int NetBuffer::Receive(char* dst, int n, Error* recvError, Error* sendError) {
  char* const first = dst;
  const int asked = n;
  // Decided once for the whole request: a direct receive that comes back short goes on into the
  // caller's memory, where a refill of the buffer would copy the rest and every byte read past it.
  const bool direct = !inflate_ && n >= std::min(RecvBufferSize(), kDirectReceiveMin);
  // Input served from the buffer goes through no step of the inner transport, where the break
  // callback is asked: a buffer full of small messages, each handled slowly, would hide a stop
  // until it runs dry.
  if (HasBufferedInput() && inner_ && ++bufferedReceives_ >= kReceivesPerQuestionCheck) {
    bufferedReceives_ = 0;
    if (!inner_->AskWhenDue()) {
      recvError->Set(MsgNet::TcpRecvInterrupted);
      return 0;
    }
  }
  while (n > 0) {
    if (inflateEnded_) {
      recvError->Set(MsgNet::InflateFailed);
      return 0;
    }
    int available = ByteCount(recvPos_, window_.recvEnd);
    if (available > 0) {
      if (inflate_) {
        if (!InflateInto(&dst, &n, recvError)) return 0;
      } else {
        int k = std::min(available, n);
        std::memcpy(dst, recvPos_, static_cast<size_t>(k));
        recvPos_ += k;
        dst += k;
        n -= k;
      }
      continue;
    }
    if (direct) {
      // Large and uncompressed: straight into the caller's memory, which saves copying every byte
      // out of the buffer; reading no further than the request costs little at this size.
      window_.recvEnd = dst;
      window_.recvLimit = dst + std::min(n, RecvBufferSize());
      int moved = Step(recvError, sendError);
      int got = ByteCount(dst, window_.recvEnd);
      recvPos_ = window_.recvEnd = RecvBufStart();
      window_.recvLimit = RecvBufEnd();
      if (!moved) return 0;
      dst += got;
      n -= got;
      continue;
    }
    if (deflate_) {
      // The peer may be waiting for what is still inside the deflate stream.
      Flush(recvError, sendError);
      if (HasBufferedInput()) continue;
    }
    recvPos_ = window_.recvEnd = RecvBufStart();
    window_.recvLimit = RecvBufEnd();
    if (!Step(recvError, sendError)) return 0;
  }
  if (byteDumps_ && DebugOn(kDebugNet, 5)) {
    DebugOut::Printf("NetBuffer rcv %d: ", asked);
    DumpToDebug(StrPtr(first, static_cast<uint32_t>(std::max(asked, 0))));
  }
  return asked;
}

void NetBuffer::StartRecvCompression(Error* e) {
  if (inflate_) return;
  if (DebugOn(kDebugNet, 4)) DebugOut::Printf("NetBuffer recv compressing\n");
  auto* z = new z_stream();
  if (inflateInit2(z, kRawWindowBits) != Z_OK) {
    delete z;
    e->Set(MsgNet::InflateInitFailed);
    return;
  }
  inflate_ = z;
}

void NetBuffer::StartSendCompression(Error* e) {
  if (deflate_) return;
  if (DebugOn(kDebugNet, 4)) DebugOut::Printf("NetBuffer send compressing\n");
  auto* z = new z_stream();
  int level = TunableTable::Value(kTuneZlibCompressionLevel);
  if (deflateInit2(z, level, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete z;
    e->Set(MsgNet::DeflateInitFailed);
    return;
  }
  deflate_ = z;
}

int NetBuffer::ShouldContinue() {
  int alive = inner_ ? inner_->ShouldContinue() : 0;
  if (!alive) {
    recvPos_ = window_.recvEnd = RecvBufStart();
    window_.recvLimit = RecvBufEnd();
  }
  return alive;
}

int NetBuffer::SendOrReceive(NetIoWindow& window, Error* sendError, Error* recvError) {
  return SendThenReceive(window, sendError, recvError);
}

bool NetBuffer::ReceiveMayBlock() {
  if (HasBufferedInput()) return true;
  return inner_ && inner_->ReceiveMayBlock();
}

void NetBuffer::SetupSocket() {
  if (inner_) inner_->SetupSocket();
}

int NetBuffer::CheckAcceptHandshake(Error* e) {
  return inner_ ? inner_->CheckAcceptHandshake(e) : 0;
}

void NetBuffer::SetTimeout(int ms) {
  if (inner_) inner_->SetTimeout(ms);
}

void NetBuffer::DoHandshake(Error* e) {
  if (inner_) inner_->DoHandshake(e);
}

bool NetBuffer::IsSocket() { return inner_ && inner_->IsSocket(); }

StrBuf* NetBuffer::LocalAddressText(int flags) {
  return inner_ ? inner_->LocalAddressText(flags) : nullptr;
}

StrBuf* NetBuffer::PeerAddressText(int flags) {
  return inner_ ? inner_->PeerAddressText(flags) : nullptr;
}

int NetBuffer::LocalPort() { return inner_ ? inner_->LocalPort() : -1; }

bool NetBuffer::IsIPv6() { return inner_ && inner_->IsIPv6(); }

bool NetBuffer::IsAccepted() { return inner_ && inner_->IsAccepted(); }

int NetBuffer::Close() { return inner_ ? inner_->Close() : 0; }

void NetBuffer::SetKeepAlive(KeepAlive* keepAlive) {
  if (inner_) inner_->SetKeepAlive(keepAlive);
}

int NetBuffer::SendBufferSize() { return inner_ ? inner_->SendBufferSize() : 0; }

int NetBuffer::ReceiveBufferSize() { return inner_ ? inner_->ReceiveBufferSize() : 0; }

void NetBuffer::Shutdown() {
  if (inner_) inner_->Shutdown();
}

void NetBuffer::EncryptionText(StrBuf* out) {
  if (inner_) {
    inner_->EncryptionText(out);
  } else {
    out->Clear();
  }
}

void NetBuffer::PeerFingerprint(StrBuf* out) {
  if (inner_) {
    inner_->PeerFingerprint(out);
  } else {
    out->Clear();
  }
}

NetSslCredentials* NetBuffer::SslCredentials() {
  return inner_ ? inner_->SslCredentials() : nullptr;
}

bool NetBuffer::InfoText(StrBuf* out) { return inner_ && inner_->InfoText(out); }

int NetBuffer::SocketDescriptor() { return inner_ ? inner_->SocketDescriptor() : -1; }
