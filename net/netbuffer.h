// NetBuffer: a connected transport turned into a buffered byte stream with one send and one receive
// buffer, each direction optionally compressed with raw deflate.
#pragma once

#include "net/nettransport.h"
#include "support/strbuf.h"

struct z_stream_s;

// Small writes collect in the send buffer (net.bufsize bytes) and go out once net.sendlimit bytes
// are pending, on Flush, or during any receive; reads are served from the receive buffer
// (net.rcvbufsize bytes), which grows with net.autotune in net.rcvbufsize steps up to
// net.rcvbufmaxsize when it is full. Every push and refill goes through the inner transport's
// duplex step, so output is sent and input taken in the same wait. Large sends with an empty buffer
// and no compression go straight from the caller's memory (one that does not fit behind pending
// bytes waits for them to go out first); receives of 64 KB or more (or of the receive buffer's
// size) with nothing buffered and no compression straight into it, to the request's end.
//
// Compression: after StartSendCompression everything written later is raw deflate (window bits
// -15, memory level 8, level zlib.compression.level), ended by a full flush at every Flush; bytes
// buffered before the switch go out as they were. After StartRecvCompression the unread input and
// everything after it is inflated. A compressed input stream that ends or is corrupt is a receive
// failure ("Inflate failed!"); bytes inflated before the end are still delivered, the next receive
// fails.
//
// NetBuffer is itself a NetTransport: Send and Receive are the buffered forms (one Error for both
// directions), SendOrReceive pushes the window through them; every other operation is passed to
// the inner transport, which NetBuffer owns. Receives served from the buffer let the inner
// transport ask its break callback once a poll period is due (AskWhenDue, checked every few
// receives), as its duplex step would; a stop fails the receive with "TCP receive interrupted by
// client." and leaves the buffered input in place.
//
// Threads: one thread at a time, like the connection that owns it.
class NetBuffer : public NetTransport {
 public:
  // Takes ownership of inner (which may be null only for a buffer that is never used to transfer).
  explicit NetBuffer(NetTransport* inner);
  ~NetBuffer() override;

  // Queues n bytes; may send and receive on the way. A failure of the inner duplex step leaves its
  // error in the errors given and returns with the unsent bytes still pending.
  void Send(const char* data, int n, Error* recvError, Error* sendError);
  // Delivers exactly n bytes into dst and returns n, or returns 0 when the stream ended or failed
  // first (what was delivered before is in dst; the failure is in recvError or sendError).
  int Receive(char* dst, int n, Error* recvError, Error* sendError);
  // Pushes every pending byte, compressed output included, to the inner transport.
  void Flush(Error* recvError, Error* sendError);

  // Switch one direction to raw deflate; a second call does nothing.
  void StartRecvCompression(Error* e);
  void StartSendCompression(Error* e);
  bool RecvCompressed() const { return inflate_ != nullptr; }
  bool SendCompressed() const { return deflate_ != nullptr; }

  // Grows a buffer smaller than the given size to exactly that size; never shrinks.
  void SetBufferSizes(int recvMin, int sendMin);
  // Makes room in the receive buffer: moves unread input to the front when it reaches the end, or,
  // with net.autotune, grows a full buffer.
  void CompactOrGrowRecv();
  // CompactOrGrowRecv between messages, where room is not yet needed: unread input is moved only
  // when that frees a worthwhile part of the buffer.
  void TidyRecvAfterMessage();
  // Whether unread input lies in the receive buffer.
  bool HasBufferedInput() const { return recvPos_ < window_.recvEnd; }
  // The unread input as it lies in the receive buffer, valid until the next receive, tidy or flush
  // (which may make room by moving it); empty while input is compressed (the buffer then holds
  // deflated bytes).
  StrPtr UnreadInput() const {
    if (inflate_ || !recvPos_ || recvPos_ >= window_.recvEnd) return StrPtr();
    return StrPtr(recvPos_, static_cast<uint32_t>(window_.recvEnd - recvPos_));
  }

  NetTransport* Inner() { return inner_; }
  int RecvBufferSize() const { return static_cast<int>(recvBuf_.Length()); }
  int SendBufferCapacity() const { return static_cast<int>(sendBuf_.Length()); }
  // Bytes buffered for sending and not yet handed to the inner transport.
  int PendingOutput() const { return static_cast<int>(window_.sendEnd - window_.sendStart); }
  // While held, small writes collect up to the send buffer's capacity rather than net.sendlimit
  // bytes before they go out: a writer with many small messages ready at once sends them in fewer,
  // larger pieces. Nothing else changes (Flush, and every receive that waits for input, push what
  // is pending); a release sends nothing by itself.
  void HoldOutput(bool hold) { holdOutput_ = hold; }

  // NetTransport.
  int ShouldContinue() override;
  int PollPeriod() override { return kDefaultPollPeriod; }
  void SetupSocket() override;
  void MoreSetupSocket() override {}
  int CheckAcceptHandshake(Error* e) override;
  void SetTimeout(int ms) override;
  void DoHandshake(Error* e) override;
  bool IsSocket() override;
  StrBuf* LocalAddressText(int flags) override;
  StrBuf* PeerAddressText(int flags) override;
  int LocalPort() override;
  bool IsIPv6() override;
  bool IsAccepted() override;
  void Send(const char* data, int n, Error* e) override { Send(data, n, e, e); }
  int Receive(char* dst, int n, Error* e) override { return Receive(dst, n, e, e); }
  int Close() override;
  void SetKeepAlive(KeepAlive* keepAlive) override;
  int SendBufferSize() override;
  int ReceiveBufferSize() override;
  void Shutdown() override;
  void EncryptionText(StrBuf* out) override;
  void PeerFingerprint(StrBuf* out) override;
  NetSslCredentials* SslCredentials() override;
  int SendOrReceive(NetIoWindow& window, Error* sendError, Error* recvError) override;
  bool ReceiveMayBlock() override;
  bool InfoText(StrBuf* out) override;
  int SocketDescriptor() override;
  int Peek(int, char*, int) override { return -1; }
  int AskWhenDue() override { return inner_ ? inner_->AskWhenDue() : 1; }

 protected:
  // Whether Send and Receive dump the bytes they move at net level 5 (on by default). A framing
  // layer that dumps whole messages itself, with secret values masked, turns it off.
  void SetByteDumps(bool on) { byteDumps_ = on; }

 private:
  char* SendBufStart() { return sendBuf_.Text(); }
  char* SendBufEnd() { return sendBuf_.Text() + sendBuf_.Length(); }
  char* RecvBufStart() { return recvBuf_.Text(); }
  char* RecvBufEnd() { return recvBuf_.Text() + recvBuf_.Length(); }
  // Moves pending output to the front when it fills the buffer's tail.
  void CompactSend();
  // CompactOrGrowRecv without the growth; whenWorthwhile as TidyRecvAfterMessage.
  bool CompactRecv(bool whenWorthwhile);
  void MakeRecvRoom(bool whenWorthwhile);
  // Room for input before a duplex step that sends (with the growth of CompactOrGrowRecv when
  // grow), unless the send can go at once and moving the unread input is not worthwhile.
  void RoomBeforeSendStep(bool grow);
  // Whether moving the unread input to the front frees at least what the move costs, or a good
  // share of the buffer.
  bool Worthwhile() const;
  // The inner duplex step on the window.
  int Step(Error* recvError, Error* sendError);
  // One deflate call from data (n bytes, may be 0) into the room after the send end, which then
  // covers the output: the input bytes consumed, or -1 with "Deflate failed!" in sendError.
  int DeflateInto(const char* data, int n, int flush, Error* sendError);
  // One inflate pass from the unread input into dst; false (with recvError set) on failure.
  bool InflateInto(char** dst, int* n, Error* recvError);

  NetTransport* inner_;
  // Both buffers hold their size as their length; their bytes are the buffer.
  StrBuf sendBuf_;
  StrBuf recvBuf_;
  NetIoWindow window_;
  // The next unread input byte; unread input is [recvPos_, window_.recvEnd).
  char* recvPos_ = nullptr;
  // Compressed output may still be held inside the deflate stream.
  bool deflatePending_ = false;
  // The peer ended its compressed stream after the bytes already delivered; every later receive
  // fails.
  bool inflateEnded_ = false;
  z_stream_s* inflate_ = nullptr;
  z_stream_s* deflate_ = nullptr;
  bool byteDumps_ = true;
  bool holdOutput_ = false;
  // Receives served from the buffer since the inner transport last had the chance to ask its break
  // callback.
  int bufferedReceives_ = 0;
};
