// The endpoint factory and the parts every endpoint shares.
#include "net/netendpoint.h"

#include "net/netstdiotransport.h"
#include "net/nettcpendpoint.h"
#include "net/netutils.h"
#include "net/tls/netsslendpoint.h"
#include "platform/wsaerror.h"
#include "support/error.h"
#include "support/oserror.h"

NetEndPoint* NetEndPoint::Create(const StrPtr& address, Error* e) {
  NetPortParser parsed(address);
  NetEndPoint* endpoint;
  if (parsed.IsRsh() || parsed.IsJsh()) {
    endpoint = new NetStdioEndPoint(false, e);
  } else if (parsed.IsSsl()) {
    endpoint = new NetSslEndPoint(e);
  } else {
    endpoint = new NetTcpEndPoint(e);
  }
  endpoint->SetAddress(parsed);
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

void NetEndPoint::StartNetwork(Error* e) {
  int rc = NetUtils::Startup();
  if (rc == 0) return;
  StrBuf code;
  code << rc;
  // rc is in the socket numbering; the message is built from the errno value it stands for.
  SetSocketErrorCode(rc);
  const int mapped = platform::WsaToErrno(rc);
  e->SetSocketError("Network initialization failure", code.Text(), mapped ? mapped : rc);
}

void NetEndPoint::StopNetwork() { NetUtils::Cleanup(); }
