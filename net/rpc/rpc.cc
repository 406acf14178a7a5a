// Rpc: connecting, invoking with the opening "protocol" message, the dispatch loop with its flow
// control, the handler call with the "errorHandler" route, and the built-in functions.
#include "net/rpc/rpc.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "net/netendpoint.h"
#include "net/nettransport.h"
#include "support/debug.h"
#include "support/interrupts.h"
#include "support/messagelog.h"
#include "support/messages/msgclient.h"
#include "support/messages/msgrpc.h"
#include "support/outofmemory.h"
#include "support/tunables.h"

namespace {

constexpr const char* kTracePrefixes[] = {
    "",     "rmt: ", "px: ",    "",      "bgd: ", "pxc: ", "rpl: ",
    "bs: ", "bc: ",  "rauth: ", "sbx: ", "x3: ",  "ukn: ", "dmrpc: ",
};
constexpr int kTracePrefixCount = sizeof kTracePrefixes / sizeof kTracePrefixes[0];

// A flow-control count from the peer: decimal digits only, at most 2^31 - 1. Anything else is
// ignored rather than read as far as it goes, so a forged value cannot wrap a counter.
bool ParseCount(const StrPtr* value, int32_t* out) {
  if (!value || value->Length() == 0 || value->Length() > 10) return false;
  int64_t n = 0;
  for (uint32_t i = 0; i < value->Length(); ++i) {
    char c = (*value)[i];
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > std::numeric_limits<int32_t>::max()) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

int32_t DecimalLevel(const StrPtr& value) {
  int64_t n = value.ToInt64();
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(n);
}

}  // namespace

const char* RpcTracePrefix(int index) {
  return index >= 0 && index < kTracePrefixCount ? kTracePrefixes[index] : "";
}

// The built-in handlers, friends of Rpc.
struct RpcBuiltins {
  static void Compress1(Rpc* rpc, Error* e) {
    RpcTransport* t = rpc->transport_;
    if (!t) return;
    {
      std::lock_guard<std::mutex> hold(rpc->ioMu_);
      t->StartRecvCompression(e);
    }
    rpc->Invoke("compress2");
    // compress2 is only queued; bytes queued before the switch keep their form, so it goes out
    // plain and the peer starts inflating after it.
    std::lock_guard<std::mutex> hold(rpc->ioMu_);
    if (rpc->transport_) rpc->transport_->StartSendCompression(e);
  }

  static void Compress2(Rpc* rpc, Error* e) {
    if (!rpc->transport_) return;
    std::lock_guard<std::mutex> hold(rpc->ioMu_);
    rpc->transport_->StartRecvCompression(e);
  }

  static void Echo(Rpc* rpc, Error*) {
    const StrPtr* arg = rpc->Find("arg");
    StrPtr text = arg ? *arg : StrPtr();
    std::printf("%.*s\n", static_cast<int>(strnlen(text.Text(), text.Length())), text.Text());
  }

  static void Flush1(Rpc* rpc, Error*) {
    rpc->CopyReceivedVars();
    rpc->InvokeWithFlowControl("flush2");
  }

  // Only an answer to a "flush1" of ours counts: an unsolicited one would otherwise drive the
  // counters below what was sent, and a negative outstanding count never drains in mode 2.
  static void Flush2(Rpc* rpc, Error*) {
    if (rpc->flushesPending_ <= 0) {
      if (DebugOn(kDebugRpc, 3))
        DebugOut::Printf("%sRpc flush2 without a flush1 ignored\n",
                         RpcTracePrefix(rpc->TracePrefixIndex()));
      return;
    }
    --rpc->flushesPending_;
    int32_t n = 0;
    if (ParseCount(rpc->Find("fseq"), &n))
      rpc->outstanding_ = n < rpc->outstanding_ ? rpc->outstanding_ - n : 0;
    if (ParseCount(rpc->Find("rseq"), &n))
      rpc->reverseOutstanding_ = n < rpc->reverseOutstanding_ ? rpc->reverseOutstanding_ - n : 0;
  }

  static void Protocol(Rpc* rpc, Error*) {
    const StrPtr* level = rpc->Find("server2");
    if (!level) level = rpc->Find("server");
    if (level) rpc->serverLevel_ = DecimalLevel(*level);
  }

  static void Release(Rpc* rpc, Error*) { rpc->SetEndFlag(); }
};

const RpcDispatch* RpcBuiltinDispatch() {
  static const RpcDispatch kTable[] = {
      {"compress1", &RpcBuiltins::Compress1},
      {"compress2", &RpcBuiltins::Compress2},
      {"echo", &RpcBuiltins::Echo},
      {"flush1", &RpcBuiltins::Flush1},
      {"flush2", &RpcBuiltins::Flush2},
      {"protocol", &RpcBuiltins::Protocol},
      {"release", &RpcBuiltins::Release},
      {"release2", &RpcBuiltins::Release},
      {nullptr, nullptr},
  };
  return kTable;
}

Rpc::Rpc(RpcService* service)
    : service_(service),
      ownRecv_(new RpcRecvBuffer),
      lowMark_(TunableTable::Value(kTuneRpcLowmark)),
      highMark1_(TunableTable::Value(kTuneRpcHimark)),
      highMark2_(TunableTable::Value(kTuneRpcHimark)) {
  recv_ = ownRecv_.get();
}

Rpc::~Rpc() {
  if (interruptRegistered_) InterruptDispatcher::Remove(this);
  Disconnect();
}

void Rpc::AddCount(int32_t* counter, int64_t n) {
  int64_t sum = static_cast<int64_t>(*counter) + n;
  if (sum > std::numeric_limits<int32_t>::max()) sum = std::numeric_limits<int32_t>::max();
  if (sum < 0) sum = 0;
  *counter = static_cast<int32_t>(sum);
}

void Rpc::SetSocket(int fd) {
  std::lock_guard<std::mutex> hold(socketMu_);
  socket_ = fd;
}

void Rpc::Connect(Error* e) {
  if (transport_) {
    e->Set(MsgRpc::Reconnect);
    return;
  }
  send_.Clear();
  forwardCount_ = outstanding_ = reverseCount_ = reverseOutstanding_ = flushesPending_ = 0;
  dispatchDepth_ = endFlag_ = protocolSent_ = 0;
  recvBroken_ = false;
  recvError_.Clear();
  sendError_.Clear();

  NetEndPoint* endpoint = service_->Endpoint();
  NetTransport* t = nullptr;
  if (!endpoint) {
    e->Set(MsgRpc::Unopened);
  } else if (service_->Type() == RpcService::kAccept) {
    if (!endpoint->IsListening()) endpoint->Listen(e);
    if (!e->Test()) t = endpoint->Accept(keepAlive_, e);
  } else if (service_->Type() == RpcService::kConnect) {
    t = endpoint->Connect(keepAlive_, e);
  } else {
    e->Set(MsgRpc::Unopened);
  }
  if (!e->Test() && !t) e->Set(MsgRpc::PartnerExited);
  if (e->Test()) {
    delete t;
    recvError_.CopyFrom(*e);
    sendError_.CopyFrom(*e);
    return;
  }

  auto* rt = new RpcTransport(t);
  if (keepAlive_) rt->SetKeepAlive(keepAlive_);
  rt->SetBufferSizes(highMark1_, highMark2_);
  {
    std::lock_guard<std::mutex> hold(ioMu_);
    transport_ = rt;
    transport_->HoldOutput(holdOutput_);
  }
  SetSocket(rt->SocketDescriptor());
  if (service_->Type() == RpcService::kConnect && !interruptRegistered_) {
    InterruptDispatcher::Add(&Rpc::OnInterrupt, this);
    interruptRegistered_ = true;
  }
}

void Rpc::Disconnect() {
  std::lock_guard<std::mutex> hold(ioMu_);
  if (!transport_) return;
  transport_->Flush(&sendError_, &sendError_);
  {
    // The callback must not shut down a descriptor that close hands back to the system.
    std::lock_guard<std::mutex> socketHold(socketMu_);
    socket_ = -1;
    transport_->Close();
  }
  delete transport_;
  transport_ = nullptr;
}

void Rpc::OnInterrupt(void* self) {
  auto* rpc = static_cast<Rpc*>(self);
  // The owning thread may be inside the stream (most likely waiting for input); a flush then would
  // race with it, so only the shutdown is done, which ends its wait.
  std::unique_lock<std::mutex> io(rpc->ioMu_, std::try_to_lock);
  if (io.owns_lock() && rpc->transport_) {
    Error ignored;
    rpc->transport_->Flush(&ignored, &ignored);
  }
  std::lock_guard<std::mutex> hold(rpc->socketMu_);
  if (rpc->socket_ >= 0) {
    ::shutdown(rpc->socket_, SHUT_RDWR);
  } else if (io.owns_lock() && rpc->transport_) {
    rpc->transport_->Shutdown();
  }
}

void Rpc::DoHandshake(Error* e) {
  if (transport_) transport_->DoHandshake(e);
}

void Rpc::Delay(const char* what) {
  int ms = TunableTable::Value(kTuneRpcDelay);
  if (ms == 0) return;
  DebugOut::PrintPrefix();
  DebugOut::Printf("Delaying RPC %s by %dms configured with 'rpc.delay'\n", what, ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int Rpc::Invoke(const char* function) {
  if (sendError_.Test() || recvError_.Test() || !transport_) {
    send_.Clear();
    return 0;
  }
  StrPtr func(function);
  if (!protocolSent_ && func != "protocol") {
    RpcSendBuffer opening;
    opening.AppendBody(service_->ProtocolVars());
    StrPtr name, value;
    for (int i = 0; protocol_.EntryAt(i, &name, &value); ++i) opening.AddVar(name, value);
    StrBuf n;
    n << transport_->SendBufferSize();
    opening.AddVar("sndbuf", n);
    n.Clear();
    n << transport_->ReceiveBufferSize();
    opening.AddVar("rcvbuf", n);
    if (TunableTable::Value(kTuneNetAutotune) != 0) opening.AddVar("autoTune", "1");
    opening.AddVar("func", "protocol");
    if (DebugOn(kDebugRpc, 2))
      DebugOut::Printf("%sRpc invoking protocol\n", RpcTracePrefix(TracePrefixIndex()));
    Delay("send");
    std::lock_guard<std::mutex> hold(ioMu_);
    transport_->WriteMessage(&opening, &recvError_, &sendError_);
  }
  protocolSent_ = 1;
  send_.AddVar("func", func);
  if (DebugOn(kDebugRpc, 2))
    DebugOut::Printf("%sRpc invoking %s\n", RpcTracePrefix(TracePrefixIndex()), function);
  Delay("send");
  {
    std::lock_guard<std::mutex> hold(ioMu_);
    transport_->WriteMessage(&send_, &recvError_, &sendError_);
  }
  if (sendError_.CheckId(MsgRpc::BufferTooBig)) {
    // The peer gets the refusal as a message of its own instead of a body it never sees.
    MessageLog::Report(&sendError_, MessageLog::kHeader | MessageLog::kHook);
    send_.Clear();
    StrBufDict vars;
    sendError_.WriteToDict(&vars, true);
    sendError_.Clear();
    StrPtr name, value;
    for (int i = 0; vars.EntryAt(i, &name, &value); ++i) send_.AddVar(name, value);
    send_.AddVar("func", "client-Message");
    std::lock_guard<std::mutex> hold(ioMu_);
    transport_->WriteMessage(&send_, &recvError_, &sendError_);
  }
  if (sendError_.Test()) return 0;
  int n = static_cast<int>(send_.Length() + RpcTransport::kHeaderSize);
  send_.Clear();
  return n;
}

int Rpc::InvokeWithFlowControl(const char* function) {
  if (reverseOutstanding_ == 0) return Invoke(function);
  int n = Invoke(function);
  AddCount(&outstanding_, n);
  AddCount(&forwardCount_, n);
  Dispatch(kDispatchFlowControl, service_->Dispatchers());
  return n;
}

RpcRecvBuffer* Rpc::TakeRecvBuffer() {
  if (spareRecv_.empty()) return new RpcRecvBuffer;
  RpcRecvBuffer* b = spareRecv_.back().release();
  spareRecv_.pop_back();
  return b;
}

void Rpc::GiveRecvBuffer(RpcRecvBuffer* buffer) {
  buffer->Clear();
  // A spare that cannot be kept is only a spare.
  if (CatchOutOfMemory([&] { spareRecv_.emplace_back(buffer); })) delete buffer;
}

void Rpc::SendFlushRequest(int mode, int32_t threshold, int32_t limit) {
  if (DebugOn(kDebugRpc, 5))
    DebugOut::Printf("%sRpc flush %d bytes\n", RpcTracePrefix(TracePrefixIndex()), forwardCount_);
  SetInt("himark", threshold != 0 ? limit : 0);
  if (mode == kDispatchFlushHard) StoreValue("flushHard", StrPtr());
  AddCount(&outstanding_, kFlushAllowance);
  AddCount(&forwardCount_, kFlushAllowance);
  SetInt("fseq", forwardCount_);
  if (reverseCount_ != 0) SetInt("rseq", reverseCount_);
  forwardCount_ = 0;
  reverseCount_ = 0;
  if (Invoke("flush1") > 0) ++flushesPending_;
}

void Rpc::DispatchLoop(int mode, RpcDispatcherList* list, bool nested, int32_t threshold,
                       int32_t limit) {
  while (!endFlag_) {
    if (recvBroken_) break;
    if (recvError_.Test() && !InputWaiting(false)) break;
    if (forwardCount_ > threshold && !sendError_.Test()) {
      SendFlushRequest(mode, threshold, limit);
      continue;
    }
    bool receive = false;
    switch (mode) {
      case kDispatchToRelease:
        receive = true;
        break;
      case kDispatchFlowControl:
        receive = outstanding_ > limit && InputWaiting(true);
        break;
      case kDispatchFlushHard:
        receive = outstanding_ != 0;
        break;
      case kDispatchNested:
        receive = !lastHandlerError_.Test();
        break;
      default:
        break;
    }
    if (!receive && !sendError_.Test()) break;
    ReceiveOne(list, nested);
  }
}

void Rpc::Dispatch(int mode, RpcDispatcherList* list) {
  if (dispatchDepth_ > 1) return;
  bool nested = mode == kDispatchNested;
  if (!nested) ++dispatchDepth_;
  const char* prefix = RpcTracePrefix(TracePrefixIndex());
  if (DebugOn(kDebugRpc, 5))
    DebugOut::Printf("%s>>> Dispatch(%d%s) %d/%d %d/%d %d\n", prefix, dispatchDepth_,
                     nested ? "+" : "", forwardCount_, outstanding_, reverseCount_,
                     reverseOutstanding_, mode);
  int32_t high = reverseOutstanding_ != 0 ? highMark2_ : highMark1_;
  int32_t threshold = mode == kDispatchFlowControl ? lowMark_ : 0;
  int32_t limit = mode == kDispatchFlushHard ? 0 : high;

  // The buffer of the dispatch this one nests in is put back however the loop ends: a thread
  // ended under a handler unwinds through here too, and its buffer must not be lost.
  struct RestoreRecv {
    Rpc* rpc;
    RpcRecvBuffer* saved;
    ~RestoreRecv() {
      if (rpc->recv_ != saved) rpc->GiveRecvBuffer(rpc->recv_);
      rpc->recv_ = saved;
    }
  };
  bool outOfMemory;
  {
    RestoreRecv restore{this, recv_};
    // A handler's own allocation failure is its error (CallHandler); one while receiving, parsing
    // or asking for a flush leaves the stream at an unknown point, so nothing more is read from it.
    outOfMemory = CatchOutOfMemory([&] {
      recv_ = TakeRecvBuffer();
      DispatchLoop(mode, list, nested, threshold, limit);
    });
  }
  if (outOfMemory) {
    recvError_.Set(MsgClient::OutOfMemory);
    recvBroken_ = true;
  }
  if (DebugOn(kDebugRpc, 5))
    DebugOut::Printf("%s<<< Dispatch(%d%s) %d/%d %d/%d %d\n", prefix, dispatchDepth_,
                     nested ? "+" : "", forwardCount_, outstanding_, reverseCount_,
                     reverseOutstanding_, mode);
  if (!nested) {
    --dispatchDepth_;
    if (dispatchDepth_ != 0) return;
  }
  endFlag_ = 0;
}

void Rpc::ReceiveOne(RpcDispatcherList* list, bool nested) {
  BeforeReceive();
  Delay("receive");
  recv_->Clear();
  int r = 0;
  // Whether the next message is here already, looked at while the lock keeps the interrupt
  // callback's flush from moving the unread input.
  bool more = false;
  if (transport_) {
    std::lock_guard<std::mutex> hold(ioMu_);
    r = transport_->ReadMessage(recv_->Text(), &recvError_, &sendError_);
    // The body is a copy out of the stream's buffer, so making room there now (rather than after
    // the handler) changes nothing the handler sees.
    if (TunableTable::Value(kTuneNetAutotune) != 0) transport_->TidyRecvAfterMessage();
    more = transport_->HasBufferedInput();
  }
  if (r != 1) {
    if (!recvError_.Test()) recvError_.Set(MsgRpc::PartnerExited);
    recvBroken_ = true;
    return;
  }
  Error local;
  recv_->Parse(&local);
  const StrPtr* func = local.Test() ? nullptr : FindRequired("func", &local);
  if (local.Test()) {
    recvError_.MergeFrom(local);
    recvBroken_ = true;
    return;
  }
  if (DebugOn(kDebugRpc, 2))
    DebugOut::Printf("%sRpc dispatch %.*s\n", RpcTracePrefix(TracePrefixIndex()),
                     static_cast<int>(strnlen(func->Text(), func->Length())), func->Text());
  BeforeHandler(*func);
  dispatchError_.Clear();
  // With the next message here already, the replies need not leave one small send at a time: they
  // go when the stream's buffer fills, or at the latest when a receive has to wait.
  const bool held = HoldOutput(holdOutput_ || more);
  CallHandler(list, *func, nested);
  HoldOutput(held);
}

bool Rpc::InputWaiting(bool orReceiveMayBlock) {
  std::lock_guard<std::mutex> hold(ioMu_);
  if (!transport_) return false;
  return transport_->HasBufferedInput() || (orReceiveMayBlock && transport_->ReceiveMayBlock());
}

void Rpc::CallHandler(RpcDispatcherList* list, const StrPtr& function, bool nested) {
  const RpcDispatch* row = list->Find(function);
  if (!row) row = list->Find("funcHandler");
  if (!row) {
    dispatchError_.Set(MsgRpc::Unregistered).AddArg(function);
  } else {
    // Nothing a handler allocates for the peer may end the process: running out of memory is a
    // fatal error of the handler, which ends the command on the error route.
    if (CatchOutOfMemory([&] { row->handler(this, &dispatchError_); }))
      dispatchError_.Set(MsgClient::OutOfMemory);
    lastHandlerError_.CopyFrom(dispatchError_);
    if (InterruptDispatcher::InterruptPending() && function == "client-Ack") {
      endFlag_ = 1;
      return;
    }
    if (!dispatchError_.Test()) return;
    if (dispatchError_.IsFatal()) dispatchError_.Set(MsgRpc::OperationFailed).AddTextArg(row->name);
  }
  if (nested) return;
  if (const RpcDispatch* handler = list->Find("errorHandler")) {
    handler->handler(this, &dispatchError_);
  } else {
    MessageLog::Report(&dispatchError_, MessageLog::kHeader | MessageLog::kHook);
  }
}

void Rpc::SetProtocol(const StrPtr& name, const StrPtr& value) {
  protocol_.DropValue(name);
  protocol_.StoreValue(name, value);
}

void Rpc::LoopbackVars(Error* e) {
  send_.EndVar();
  recv_->Clear();
  recv_->Text()->Set(send_.Body());
  recv_->Parse(e);
  send_.Clear();
}

void Rpc::SetKeepAlive(KeepAlive* keepAlive) {
  keepAlive_ = keepAlive;
  if (transport_) transport_->SetKeepAlive(keepAlive);
}

void Rpc::GetPeerFingerprint(StrBuf* out) {
  if (transport_) transport_->PeerFingerprint(out);
}

NetSslCredentials* Rpc::GetSslCredentials() {
  return transport_ ? transport_->SslCredentials() : nullptr;
}

StrBuf* Rpc::LocalAddressText(int flags) {
  return transport_ ? transport_->LocalAddressText(flags) : nullptr;
}

StrBuf* Rpc::PeerAddressText(int flags) {
  return transport_ ? transport_->PeerAddressText(flags) : nullptr;
}

bool Rpc::InfoText(StrBuf* out) { return transport_ && transport_->InfoText(out); }

void Rpc::SetupSocket() {
  if (transport_) transport_->SetupSocket();
}
