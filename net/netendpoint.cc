// The endpoint factory and the parts every endpoint shares.
#include "net/netendpoint.h"

#include "net/nettcpendpoint.h"
#include "support/error.h"
#include "support/messages/msgnet.h"

NetEndPoint* NetEndPoint::Create(const StrPtr& address, Error* e) {
  NetPortParser parsed(address);
  auto* endpoint = new NetTcpEndPoint(e);
  endpoint->SetAddress(parsed);
  // The standard-streams and TLS endpoints are not part of this library yet; refusing their
  // addresses keeps a command text or a TLS server from being dialled as plain TCP.
  if (parsed.IsRsh() || parsed.IsJsh() || parsed.IsSsl())
    e->Set(MsgNet::BadZ7Port).AddArg(parsed.Address());
  return endpoint;
}

void NetEndPoint::HostText(StrBuf* out) {
  StrBuf* host = Host();
  if (host) {
    out->Set(*host);
  } else {
    out->Clear();
  }
}
