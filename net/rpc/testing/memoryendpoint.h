// MemoryEndPoint: an endpoint whose Connect hands out a transport prepared beforehand (most often a
// MemoryTransport), so that a whole Rpc runs over bytes in memory in the fuzz targets.
#pragma once

#include <memory>

#include "net/netendpoint.h"
#include "net/nettransport.h"
#include "support/error.h"
#include "support/messages/msgrpc.h"
#include "support/strbuf.h"

namespace net::testing {

class MemoryEndPoint : public NetEndPoint {
 public:
  // The transport the next Connect returns; owned until then.
  void SetNext(NetTransport* transport) { next_.reset(transport); }

  StrBuf* AddressText(int) override { return &address_; }
  StrBuf* Host() override { return &address_; }
  void Listen(Error*) override {}
  int CheckListen(Error*) override { return 0; }
  bool PortDiffers(const StrPtr&) override { return false; }
  int Unlisten() override { return -1; }
  using NetEndPoint::Connect;
  // No transport prepared: the partner is gone.
  NetTransport* Connect(KeepAlive*, Error* e) override {
    if (!next_) e->Set(MsgRpc::PartnerExited);
    return next_.release();
  }
  NetTransport* Accept(KeepAlive*, Error* e) override { return Connect(e); }
  bool IsStdio() override { return false; }

 private:
  std::unique_ptr<NetTransport> next_;
  StrBuf address_{"memory"};
};

}  // namespace net::testing
