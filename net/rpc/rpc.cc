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
#include "support/messages/msgrpc.h"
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
      std::lock_guard<std::mutex> hold(rpc->io_mu_);
      t->StartRecvCompression(e);
    }
    rpc->Invoke("compress2");
    // compress2 is only queued; bytes queued before the switch keep their form, so it goes out
    // plain and the peer starts inflating after it.
    std::lock_guard<std::mutex> hold(rpc->io_mu_);
    if (rpc->transport_) rpc->transport_->StartSendCompression(e);
  }

  static void Compress2(Rpc* rpc, Error* e) {
    if (!rpc->transport_) return;
    std::lock_guard<std::mutex> hold(rpc->io_mu_);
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
    if (rpc->flushes_pending_ <= 0) {
      if (DebugOn(kDebugRpc, 3))
        DebugOut::Printf("%sRpc flush2 without a flush1 ignored\n",
                         RpcTracePrefix(rpc->TracePrefixIndex()));
      return;
    }
    --rpc->flushes_pending_;
    int32_t n = 0;
    if (ParseCount(rpc->Find("fseq"), &n))
      rpc->outstanding_ = n < rpc->outstanding_ ? rpc->outstanding_ - n : 0;
    if (ParseCount(rpc->Find("rseq"), &n))
      rpc->reverse_outstanding_ = n < rpc->reverse_outstanding_ ? rpc->reverse_outstanding_ - n : 0;
  }

  static void Protocol(Rpc* rpc, Error*) {
    const StrPtr* level = rpc->Find("server2");
    if (!level) level = rpc->Find("server");
    if (level) rpc->server_level_ = DecimalLevel(*level);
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
      own_recv_(new RpcRecvBuffer),
      low_mark_(TunableTable::Value(kTuneRpcLowmark)),
      high_mark1_(TunableTable::Value(kTuneRpcHimark)),
      high_mark2_(TunableTable::Value(kTuneRpcHimark)) {
  recv_ = own_recv_.get();
}

Rpc::~Rpc() {
  if (interrupt_registered_) InterruptDispatcher::Remove(this);
  Disconnect();
}

void Rpc::AddCount(int32_t* counter, int64_t n) {
  int64_t sum = static_cast<int64_t>(*counter) + n;
  if (sum > std::numeric_limits<int32_t>::max()) sum = std::numeric_limits<int32_t>::max();
  if (sum < 0) sum = 0;
  *counter = static_cast<int32_t>(sum);
}

void Rpc::SetSocket(int fd) {
  std::lock_guard<std::mutex> hold(socket_mu_);
  socket_ = fd;
}

void Rpc::Connect(Error* e) {
  if (transport_) {
    e->Set(MsgRpc::Reconnect);
    return;
  }
  send_.Clear();
  forward_count_ = outstanding_ = reverse_count_ = reverse_outstanding_ = flushes_pending_ = 0;
  dispatch_depth_ = end_flag_ = protocol_sent_ = 0;
  recv_broken_ = false;
  recv_error_.Clear();
  send_error_.Clear();

  NetEndPoint* endpoint = service_->Endpoint();
  NetTransport* t = nullptr;
  if (!endpoint) {
    e->Set(MsgRpc::Unopened);
  } else if (service_->Type() == RpcService::kAccept) {
    if (!endpoint->IsListening()) endpoint->Listen(e);
    if (!e->Test()) t = endpoint->Accept(keep_alive_, e);
  } else if (service_->Type() == RpcService::kConnect) {
    t = endpoint->Connect(e);
  } else {
    e->Set(MsgRpc::Unopened);
  }
  if (!e->Test() && !t) e->Set(MsgRpc::PartnerExited);
  if (e->Test()) {
    delete t;
    recv_error_.CopyFrom(*e);
    send_error_.CopyFrom(*e);
    return;
  }

  auto* rt = new RpcTransport(t);
  if (keep_alive_) rt->SetKeepAlive(keep_alive_);
  rt->SetBufferSizes(high_mark1_, high_mark2_);
  {
    std::lock_guard<std::mutex> hold(io_mu_);
    transport_ = rt;
  }
  SetSocket(rt->SocketDescriptor());
  if (service_->Type() == RpcService::kConnect && !interrupt_registered_) {
    InterruptDispatcher::Add(&Rpc::OnInterrupt, this);
    interrupt_registered_ = true;
  }
}

void Rpc::Disconnect() {
  std::lock_guard<std::mutex> hold(io_mu_);
  if (!transport_) return;
  transport_->Flush(&send_error_, &send_error_);
  {
    // The callback must not shut down a descriptor that close hands back to the system.
    std::lock_guard<std::mutex> socket_hold(socket_mu_);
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
  std::unique_lock<std::mutex> io(rpc->io_mu_, std::try_to_lock);
  if (io.owns_lock() && rpc->transport_) {
    Error ignored;
    rpc->transport_->Flush(&ignored, &ignored);
  }
  std::lock_guard<std::mutex> hold(rpc->socket_mu_);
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
  if (send_error_.Test() || recv_error_.Test() || !transport_) {
    send_.Clear();
    return 0;
  }
  const char* prefix = RpcTracePrefix(TracePrefixIndex());
  StrPtr func(function);
  if (!protocol_sent_ && func != "protocol") {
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
    if (DebugOn(kDebugRpc, 2)) DebugOut::Printf("%sRpc invoking protocol\n", prefix);
    Delay("send");
    std::lock_guard<std::mutex> hold(io_mu_);
    transport_->WriteMessage(&opening, &recv_error_, &send_error_);
  }
  protocol_sent_ = 1;
  send_.AddVar("func", func);
  if (DebugOn(kDebugRpc, 2)) DebugOut::Printf("%sRpc invoking %s\n", prefix, function);
  Delay("send");
  {
    std::lock_guard<std::mutex> hold(io_mu_);
    transport_->WriteMessage(&send_, &recv_error_, &send_error_);
  }
  if (send_error_.CheckId(MsgRpc::BufferTooBig)) {
    // The peer gets the refusal as a message of its own instead of a body it never sees.
    MessageLog::Report(&send_error_, MessageLog::kHeader | MessageLog::kHook);
    send_.Clear();
    StrBufDict vars;
    send_error_.WriteToDict(&vars, true);
    send_error_.Clear();
    StrPtr name, value;
    for (int i = 0; vars.EntryAt(i, &name, &value); ++i) send_.AddVar(name, value);
    send_.AddVar("func", "client-Message");
    std::lock_guard<std::mutex> hold(io_mu_);
    transport_->WriteMessage(&send_, &recv_error_, &send_error_);
  }
  if (send_error_.Test()) return 0;
  int n = static_cast<int>(send_.Length() + RpcTransport::kHeaderSize);
  send_.Clear();
  return n;
}

int Rpc::InvokeWithFlowControl(const char* function) {
  if (reverse_outstanding_ == 0) return Invoke(function);
  int n = Invoke(function);
  AddCount(&outstanding_, n);
  AddCount(&forward_count_, n);
  Dispatch(kDispatchFlowControl, service_->Dispatchers());
  return n;
}

RpcRecvBuffer* Rpc::TakeRecvBuffer() {
  if (spare_recv_.empty()) return new RpcRecvBuffer;
  RpcRecvBuffer* b = spare_recv_.back().release();
  spare_recv_.pop_back();
  return b;
}

void Rpc::GiveRecvBuffer(RpcRecvBuffer* buffer) {
  buffer->Clear();
  spare_recv_.emplace_back(buffer);
}

void Rpc::SendFlushRequest(int mode, int32_t threshold, int32_t limit) {
  if (DebugOn(kDebugRpc, 5))
    DebugOut::Printf("%sRpc flush %d bytes\n", RpcTracePrefix(TracePrefixIndex()), forward_count_);
  SetInt("himark", threshold != 0 ? limit : 0);
  if (mode == kDispatchFlushHard) StoreValue("flushHard", StrPtr());
  AddCount(&outstanding_, kFlushAllowance);
  AddCount(&forward_count_, kFlushAllowance);
  SetInt("fseq", forward_count_);
  if (reverse_count_ != 0) SetInt("rseq", reverse_count_);
  forward_count_ = 0;
  reverse_count_ = 0;
  if (Invoke("flush1") > 0) ++flushes_pending_;
}

void Rpc::Dispatch(int mode, RpcDispatcherList* list) {
  if (dispatch_depth_ > 1) return;
  bool nested = mode == kDispatchNested;
  if (!nested) ++dispatch_depth_;
  const char* prefix = RpcTracePrefix(TracePrefixIndex());
  if (DebugOn(kDebugRpc, 5))
    DebugOut::Printf("%s>>> Dispatch(%d%s) %d/%d %d/%d %d\n", prefix, dispatch_depth_,
                     nested ? "+" : "", forward_count_, outstanding_, reverse_count_,
                     reverse_outstanding_, mode);
  int32_t high = reverse_outstanding_ != 0 ? high_mark2_ : high_mark1_;
  int32_t threshold = mode == kDispatchFlowControl ? low_mark_ : 0;
  int32_t limit = mode == kDispatchFlushHard ? 0 : high;

  RpcRecvBuffer* saved = recv_;
  recv_ = TakeRecvBuffer();
  while (!end_flag_) {
    if (recv_broken_) break;
    if (recv_error_.Test() && (!transport_ || !transport_->HasBufferedInput())) break;
    if (forward_count_ > threshold && !send_error_.Test()) {
      SendFlushRequest(mode, threshold, limit);
      continue;
    }
    bool receive = false;
    switch (mode) {
      case kDispatchToRelease:
        receive = true;
        break;
      case kDispatchFlowControl:
        receive = outstanding_ > limit && transport_ &&
                  (transport_->HasBufferedInput() || transport_->ReceiveMayBlock());
        break;
      case kDispatchFlushHard:
        receive = outstanding_ != 0;
        break;
      case kDispatchNested:
        receive = !last_handler_error_.Test();
        break;
      default:
        break;
    }
    if (!receive && !send_error_.Test()) break;
    ReceiveOne(list, nested);
  }
  GiveRecvBuffer(recv_);
  recv_ = saved;
  if (DebugOn(kDebugRpc, 5))
    DebugOut::Printf("%s<<< Dispatch(%d%s) %d/%d %d/%d %d\n", prefix, dispatch_depth_,
                     nested ? "+" : "", forward_count_, outstanding_, reverse_count_,
                     reverse_outstanding_, mode);
  if (!nested) {
    --dispatch_depth_;
    if (dispatch_depth_ != 0) return;
  }
  end_flag_ = 0;
}

void Rpc::ReceiveOne(RpcDispatcherList* list, bool nested) {
  Delay("receive");
  recv_->Clear();
  int r = 0;
  if (transport_) {
    std::lock_guard<std::mutex> hold(io_mu_);
    r = transport_->ReadMessage(recv_->Text(), &recv_error_, &send_error_);
    // The body is a copy out of the stream's buffer, so making room there now (rather than after
    // the handler) changes nothing the handler sees.
    if (TunableTable::Value(kTuneNetAutotune) != 0) transport_->CompactOrGrowRecv();
  }
  if (r != 1) {
    if (!recv_error_.Test()) recv_error_.Set(MsgRpc::PartnerExited);
    recv_broken_ = true;
    return;
  }
  Error local;
  recv_->Parse(&local);
  const StrPtr* func = local.Test() ? nullptr : FindRequired("func", &local);
  if (local.Test()) {
    recv_error_.MergeFrom(local);
    recv_broken_ = true;
    return;
  }
  if (DebugOn(kDebugRpc, 2))
    DebugOut::Printf("%sRpc dispatch %.*s\n", RpcTracePrefix(TracePrefixIndex()),
                     static_cast<int>(strnlen(func->Text(), func->Length())), func->Text());
  dispatch_error_.Clear();
  CallHandler(list, *func, nested);
}

void Rpc::CallHandler(RpcDispatcherList* list, const StrPtr& function, bool nested) {
  const RpcDispatch* row = list->Find(function);
  if (!row) row = list->Find("funcHandler");
  if (!row) {
    dispatch_error_.Set(MsgRpc::Unregistered).AddArg(function);
  } else {
    row->handler(this, &dispatch_error_);
    last_handler_error_.CopyFrom(dispatch_error_);
    if (InterruptDispatcher::InterruptPending() && function == "client-Ack") {
      end_flag_ = 1;
      return;
    }
    if (!dispatch_error_.Test()) return;
    if (dispatch_error_.IsFatal())
      dispatch_error_.Set(MsgRpc::OperationFailed).AddTextArg(row->name);
  }
  if (nested) return;
  if (const RpcDispatch* handler = list->Find("errorHandler")) {
    handler->handler(this, &dispatch_error_);
  } else {
    MessageLog::Report(&dispatch_error_, MessageLog::kHeader | MessageLog::kHook);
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
  keep_alive_ = keepAlive;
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
