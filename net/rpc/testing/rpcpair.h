// A connecting Rpc and an accepting Rpc joined over loopback TCP, with handlers that record what
// they receive and run per-function actions: for the connection tests and the benchmark.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/rpc/rpc.h"
#include "net/rpc/rpcservice.h"
#include "support/error.h"

namespace net::testing {

// One received invocation: function, named variables and positional arguments in order.
struct Call {
  std::string func;
  std::vector<std::pair<std::string, std::string>> vars;
  std::vector<std::string> args;

  std::string Get(const std::string& name) const {
    for (const auto& [n, v] : vars)
      if (n == name) return v;
    return "<absent>";
  }
};

// An Rpc whose recording handler keeps every call and runs the action registered for its function.
// The flow counters are open to the tests.
class TestRpc : public Rpc {
 public:
  using Action = std::function<void(TestRpc* rpc, Error* e)>;
  using Rpc::flushesPending_;
  using Rpc::forwardCount_;
  using Rpc::outstanding_;
  using Rpc::reverseCount_;
  using Rpc::reverseOutstanding_;
  using Rpc::Rpc;

  std::vector<Call> calls_;
  std::map<std::string, Action> actions_;
  // Runs for each received message after it is parsed and before its handler (Rpc::BeforeHandler),
  // with its function.
  std::function<void(TestRpc* rpc, const std::string& function)> beforeHandler_;

  void BeforeHandler(const StrPtr& function) override {
    if (beforeHandler_) beforeHandler_(this, function.ToString());
  }

  // The handler every test table names.
  static void Record(Rpc* rpc, Error* e) { RecordAs(rpc, e, nullptr); }
  // The handler for "errorHandler" rows: the call is recorded under that name, with the variables
  // of the message that failed.
  static void RecordErrorHandler(Rpc* rpc, Error* e) { RecordAs(rpc, e, "errorHandler"); }

  static void RecordAs(Rpc* rpc, Error* e, const char* as) {
    auto* self = static_cast<TestRpc*>(rpc);
    Call call;
    StrPtr name, value;
    for (int i = 0; rpc->EntryAt(i, &name, &value); ++i)
      call.vars.emplace_back(name.ToString(), value.ToString());
    for (int i = 0; i < rpc->ArgCount(); ++i) call.args.push_back(rpc->Arg(i)->ToString());
    const StrPtr* func = rpc->Find("func");
    call.func = as ? as : func ? func->ToString() : "<none>";
    self->calls_.push_back(call);
    auto it = self->actions_.find(call.func);
    if (it != self->actions_.end()) it->second(self, e);
  }

  // The calls without the peer's opening "protocol" message.
  std::vector<Call> Received() const {
    std::vector<Call> out;
    for (const Call& c : calls_)
      if (c.func != "protocol") out.push_back(c);
    return out;
  }

  // The functions called, without the peer's opening "protocol" message.
  std::vector<std::string> Funcs() const {
    std::vector<std::string> out;
    for (const Call& c : calls_)
      if (c.func != "protocol") out.push_back(c.func);
    return out;
  }
};

// A server body for RpcPair::Start: invokes each function in turn, with no variables, then
// dispatches until the client releases it.
inline std::function<void(TestRpc* server)> InvokeThenServe(std::vector<std::string> funcs) {
  return [funcs = std::move(funcs)](TestRpc* s) {
    for (const std::string& f : funcs) s->Invoke(f.c_str());
    s->DispatchToEnd();
  };
}

// Makes the service listen on an ephemeral loopback port and returns the address to connect to.
inline std::string ListenOnLoopback(RpcService* service, Error* e) {
  service->SetEndpoint("127.0.0.1:0", e);
  if (e->Test()) return std::string();
  service->Listen(e);
  if (e->Test()) return std::string();
  StrBuf* text = service->GetAddressText(2);
  return text ? text->ToString() : std::string();
}

// Both ends: Start listens, runs serverBody on a thread of its own once the accepting Rpc is
// connected, and connects the client on the calling thread. Join waits for the server thread.
class RpcPair {
 public:
  RpcPair(const RpcDispatch* serverTable, const RpcDispatch* clientTable) {
    if (serverTable) serverService_.AddDispatchTable(serverTable);
    if (clientTable) clientService_.AddDispatchTable(clientTable);
  }
  ~RpcPair() { Join(); }

  bool Start(std::function<void(TestRpc* server)> serverBody) {
    Error e;
    address_ = ListenOnLoopback(&serverService_, &e);
    if (e.Test()) {
      error_ = e.FmtText().ToString();
      return false;
    }
    // Started bare: a test with no thread for its server cannot run, and failing it is the answer.
    thread_ = std::thread([this, serverBody] {
      Error acceptError;
      server_.Connect(&acceptError);
      if (!acceptError.Test()) serverBody(&server_);
    });
    Error ce;
    clientService_.SetEndpoint(address_.c_str(), &ce);
    if (!ce.Test()) client_.Connect(&ce);
    if (ce.Test()) error_ = ce.FmtText().ToString();
    return !ce.Test();
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // The client releases the connection and closes it (which flushes), then the server is waited
  // for.
  void Finish() {
    client_.InvokeRelease2();
    client_.Disconnect();
    Join();
  }

  RpcService serverService_;
  RpcService clientService_;
  TestRpc server_{&serverService_};
  TestRpc client_{&clientService_};
  std::string address_;
  std::string error_;

 private:
  std::thread thread_;
};

}  // namespace net::testing
