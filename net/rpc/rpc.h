// Rpc: one connection to a peer and the dictionary through which its messages are built and read;
// invoking functions on the peer, dispatching the peer's invocations, flow control and the
// built-in functions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "net/rpc/rpcrecvbuffer.h"
#include "net/rpc/rpcsendbuffer.h"
#include "net/rpc/rpcservice.h"
#include "net/rpc/rpctransport.h"
#include "support/error.h"
#include "support/strbufdict.h"
#include "support/strdict.h"

class KeepAlive;
class NetSslCredentials;

// Storing a value adds a variable to the next outgoing message; looking a value up reads the last
// received one (the first occurrence of the name). Invoke sends the stored variables with "func" =
// the function; before the first invocation of a connection it sends the opening "protocol"
// message. Dispatch receives messages and calls the handler that the service's dispatch tables name
// for their "func" until a handler ends the dispatch ("release", "release2", or the client's
// "errorHandler"), the receive side fails, or the mode's own end condition holds.
//
// Errors: the connection keeps a send error and a receive error. Once either holds a warning or
// worse, Invoke sends nothing; once the receive side has failed (a cut or malformed frame, a body
// that does not parse, a message without "func", the peer gone), nothing more is read: the bytes
// already taken from the stream are gone, so the stream can no longer be trusted. Receive errors
// the transport reports while sending leave already buffered messages to be dispatched first.
//
// Threads: one thread at a time uses a connection. The only other entry is the interrupt callback
// that a connecting Rpc registers with the InterruptDispatcher: when Ctrl-C ends the process it
// flushes pending output when the owning thread is not inside the stream at that moment (nor
// looking at its buffered input through WithStreamHeld), and shuts the socket down in both
// directions, which ends any wait of the owning thread.
class Rpc : public StrDict {
 public:
  // Dispatch modes.
  static constexpr int kDispatchToRelease = 0;    // until a handler ends the dispatch
  static constexpr int kDispatchFlowControl = 1;  // until no more than the high mark is outstanding
  static constexpr int kDispatchFlushHard = 2;    // until every sent byte is acknowledged
  static constexpr int kDispatchNested = 4;       // nested, until a handler leaves an error

  // What each "flush1" adds to the outstanding count for the request itself.
  static constexpr int32_t kFlushAllowance = 60;

  // The service must outlive the connection.
  explicit Rpc(RpcService* service);
  ~Rpc() override;
  Rpc(const Rpc&) = delete;
  Rpc& operator=(const Rpc&) = delete;

  // StrDict: stores go to the send buffer, lookups read the received message. A store answers the
  // message being handled, whose function decides which stored values the traces hide.
  const StrPtr* LookupValue(const StrPtr& name) override { return recv_->Lookup(name); }
  void StoreValue(const StrPtr& name, const StrPtr& value) override {
    send_.AddVar(name, value, recv_);
  }
  void DropValue(const StrPtr& name) override { recv_->Drop(name); }
  bool EntryAt(int i, StrPtr* name, StrPtr* value) override {
    return recv_->EntryAt(i, name, value);
  }
  void RemoveAll() override { send_.Clear(); }
  void ClearAndRelease() override { send_.ClearAndRelease(); }
  int EntryCount() override { return recv_->EntryCount(); }

  // Opens the connection: connects to the service's endpoint (type kConnect) or waits for and
  // accepts one peer on it (type kAccept; the endpoint is made to listen first when it does not
  // yet). Both waits ask the break callback set before, and so does the TLS handshake that
  // follows. Failures go to e and into both connection errors. A connection that is already open
  // sets "Can't connect an existing connection!".
  void Connect(Error* e);
  // Flushes (failures into the send error), closes and deletes the transport. Nothing without one.
  virtual void Disconnect();
  // The TLS handshake on "ssl" addresses; nothing for other transports or without one.
  void DoHandshake(Error* e);

  // Sends the stored variables and "func" = function. Returns the bytes sent (body + 5), or 0 when
  // nothing was sent: no transport, an error already set, or a failed send (the stored variables
  // then stay until the next Invoke). A body too big to send is not sent; the error goes to the
  // MessageLog and the peer gets it as a "client-Message" instead.
  virtual int Invoke(const char* function);
  // While held, the messages invoked collect in the stream's send buffer up to its capacity before
  // they go out (NetBuffer::HoldOutput): for a run of replies that are all ready at once. Returns
  // whether output was held before, for the caller to put back.
  bool HoldOutput(bool hold) {
    const bool was = holdOutput_;
    holdOutput_ = hold;
    if (transport_) transport_->HoldOutput(hold);
    return was;
  }
  // Invoke under flow control. While the reverse outstanding count is 0 (always, unless the peer
  // set one up), exactly Invoke.
  virtual int InvokeWithFlowControl(const char* function);
  int InvokeRelease2() { return InvokeWithFlowControl("release2"); }

  // Receives and dispatches by mode (kDispatch...) through the list. At most two dispatches nest;
  // a deeper call returns at once. During a dispatch the received variables are those of the
  // message being handled; afterwards the earlier message's variables are readable again.
  // Running out of memory never leaves a dispatch: in a handler it is the handler's fatal error
  // (MsgClient::OutOfMemory, then the error route); anywhere else it goes to the receive error and
  // ends the receiving for good.
  void Dispatch(int mode, RpcDispatcherList* list);
  virtual void DispatchToEnd() { Dispatch(kDispatchToRelease, service_->Dispatchers()); }

  // Sets a variable of the connection's own protocol dictionary, replacing one of that name; it is
  // sent in the opening "protocol" message after the service's variables.
  void SetProtocol(const StrPtr& name, const StrPtr& value);
  // Stores every received named variable except "func" and "data": the echo a reply carries.
  void CopyReceivedVars() { send_.CopyVars(recv_); }
  // Makes what was just stored readable as the received message, and empties the send buffer.
  void LoopbackVars(Error* e);
  // Opens a variable in the send buffer and returns the body text to append its value to (see
  // RpcSendBuffer::MakeVar).
  virtual StrBuf* MakeVar(const char* name) { return send_.MakeVar(StrPtr(name)); }
  // Takes the variable MakeVar opened out of the next message again.
  void DropMadeVar() { send_.DropOpenVar(); }

  // The received message's positional arguments.
  virtual int ArgCount() { return recv_->ArgCount(); }
  virtual const StrPtrArray& Args() { return recv_->Args(); }
  virtual const StrPtr* Arg(int i) { return recv_->Arg(i); }

  // The break callback polled by the connect, the handshake and the transport while they wait
  // (not owned; null for none).
  void SetKeepAlive(KeepAlive* keepAlive);
  KeepAlive* GetKeepAlive() const { return keepAlive_; }

  // The transport's views of the connection; empty or null without a transport.
  void GetPeerFingerprint(StrBuf* out);
  NetSslCredentials* GetSslCredentials();
  // The server identity check of a TLS connection, against the trust file at trustFile: accepts
  // the fingerprint recorded for the peer's numeric address (with port) or for its address as
  // written, promotes a matching replacement recorded in advance, and otherwise accepts a chain and
  // subject that validate (ssl.client.cert.validate 1 strict, 2 tolerant, 0 never). A refusal
  // leaves the identity-changed or the authenticity message in e; the trust file is written only
  // by a promotion. Nothing happens without a transport or a fingerprint (plain connections).
  void CheckHostIdentity(Error* e, const StrPtr& trustFile);
  virtual StrBuf* LocalAddressText(int flags);
  virtual StrBuf* PeerAddressText(int flags);
  virtual bool InfoText(StrBuf* out);
  virtual void SetupSocket();

  // Index into the role prefixes of the trace lines (RpcTracePrefix); a plain Rpc is 12 ("ukn: ").
  virtual int TracePrefixIndex() { return 12; }

  // Ends the dispatch that is running: the built-in "release" and "release2" call it, and so does
  // any handler that ends a command.
  void SetEndFlag() { endFlag_ = 1; }
  bool EndFlag() const { return endFlag_ != 0; }

  int ServerLevel() const { return serverLevel_; }
  Error* SendError() { return &sendError_; }
  Error* RecvError() { return &recvError_; }
  Error* LastHandlerError() { return &lastHandlerError_; }

  // Whether the connection counts as dropped: its receive error holds a warning or worse, or no
  // flow-control bytes are outstanding and its send error does. A send error with bytes still
  // outstanding leaves replies to read, so the connection is not given up on yet.
  bool Dropped() const { return recvError_.Test() || (outstanding_ == 0 && sendError_.Test()); }

  int32_t ForwardCount() const { return forwardCount_; }
  int32_t Outstanding() const { return outstanding_; }
  int32_t ReverseOutstanding() const { return reverseOutstanding_; }
  // "flush1" requests sent and not yet answered.
  int32_t FlushesPending() const { return flushesPending_; }
  int32_t LowMark() const { return lowMark_; }
  // 0: the high mark while the reverse outstanding count is 0; 1: while it is not.
  int32_t HighMark(int which) const { return which ? highMark2_ : highMark1_; }
  bool ProtocolSent() const { return protocolSent_ != 0; }

  // The transport, null while disconnected; for the built-in handlers and for diagnostics.
  RpcTransport* Transport() { return transport_; }
  // Runs f(const RpcTransport*) (null while disconnected) with the stream held against the
  // interrupt callback, whose flush may send, receive and move the unread input in the receive
  // buffer: for a look at that input from a handler, for the length of the look. f must not use
  // the connection.
  template <typename F>
  void WithStreamHeld(F&& f) {
    std::lock_guard<std::mutex> hold(ioMu_);
    f(static_cast<const RpcTransport*>(transport_));
  }
  RpcService* Service() { return service_; }

  // The interrupt callback: flush when possible and shut the socket down.
  static void OnInterrupt(void* self);

 protected:
  // Receives one message and calls its handler; the receive side's failures go to the receive
  // error and stop the receiving for good.
  void ReceiveOne(RpcDispatcherList* list, bool nested);
  void CallHandler(RpcDispatcherList* list, const StrPtr& function, bool nested);
  // The body of Dispatch: flush requests and messages until the mode's end condition holds.
  void DispatchLoop(int mode, RpcDispatcherList* list, bool nested, int32_t threshold,
                    int32_t limit);
  // Called before each message is read (may block waiting for the peer), and with the function
  // name of each message received, before its handler: a connection that defers work of its
  // handlers settles it here so the peer sees every reply in order.
  virtual void BeforeReceive() {}
  virtual void BeforeHandler(const StrPtr& function) { (void)function; }
  // Whether unread input lies in the receive buffer or, with orReceiveMayBlock, a receive may
  // wait for more; false without a transport. Looked at under ioMu_, since the interrupt
  // callback's flush may refill and move the receive buffer.
  bool InputWaiting(bool orReceiveMayBlock);
  // Applies rpc.delay before a send or receive.
  static void Delay(const char* what);
  // Adds n to a flow counter without passing 2^31 - 1.
  static void AddCount(int32_t* counter, int64_t n);

  // The flow counters. A connection that acts as a server (or a test) may drive the reverse counts
  // itself; nothing else in this layer raises them.
  int32_t forwardCount_ = 0;
  int32_t outstanding_ = 0;
  int32_t reverseCount_ = 0;
  int32_t reverseOutstanding_ = 0;
  int32_t flushesPending_ = 0;

 private:
  friend struct RpcBuiltins;

  // A fresh receive buffer for a dispatch, kept for reuse afterwards.
  RpcRecvBuffer* TakeRecvBuffer();
  void GiveRecvBuffer(RpcRecvBuffer* buffer);
  void SendFlushRequest(int mode, int32_t threshold, int32_t limit);
  void SetSocket(int fd);

  RpcService* service_;
  RpcTransport* transport_ = nullptr;
  RpcSendBuffer send_;
  // The buffer lookups read; replaced by a fresh one for the length of each Dispatch.
  RpcRecvBuffer* recv_;
  std::unique_ptr<RpcRecvBuffer> ownRecv_;
  std::vector<std::unique_ptr<RpcRecvBuffer>> spareRecv_;
  StrBufDict protocol_;

  Error sendError_;
  Error recvError_;
  Error dispatchError_;
  Error lastHandlerError_;

  int dispatchDepth_ = 0;
  int endFlag_ = 0;
  int serverLevel_ = 0;
  int protocolSent_ = 0;
  // The receive side failed; nothing more is read from this stream.
  bool recvBroken_ = false;
  bool holdOutput_ = false;

  int32_t lowMark_;
  int32_t highMark1_;
  int32_t highMark2_;

  KeepAlive* keepAlive_ = nullptr;

  // Held by the owning thread while it is inside the transport or looks at its receive buffer
  // (which a flush may refill and move), so the interrupt callback flushes only between operations
  // and never deletes or uses a transport that is being changed.
  std::mutex ioMu_;
  // The socket the interrupt callback shuts down; -1 without one. Guarded by socketMu_, which
  // Disconnect also holds while it closes, so the callback never touches a reused descriptor.
  std::mutex socketMu_;
  int socket_ = -1;
  bool interruptRegistered_ = false;
};

// The role prefix of trace lines by index (0 to 13); empty for indexes outside the table.
const char* RpcTracePrefix(int index);
