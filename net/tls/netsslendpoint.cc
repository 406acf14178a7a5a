// The TLS endpoint: credentials for listening, TLS transports for connect and accept.
#include "net/tls/netsslendpoint.h"

#include <unistd.h>

#include "net/netutils.h"
#include "net/tls/netsslcredentials.h"
#include "net/tls/netssltransport.h"
#include "platform/wsaerror.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgssl.h"
#include "support/oserror.h"
#include "support/tunables.h"

// Puts TLS on top of the TCP endpoint, which does the socket work. Listen loads the server's
// credentials into credentials_ before it lets the base class bind, and Accept lends that same
// object to each transport it makes, while Connect makes transports that bring their own. The
// destructor deletes the credentials, so the endpoint must outlive the transports it accepted.
NetSslEndPoint::~NetSslEndPoint() { delete credentials_; }

void NetSslEndPoint::GetExpiration(StrBuf* out) {
  out->Clear();
  if (credentials_) credentials_->GetExpiration(out);
}

void NetSslEndPoint::GetFingerprint(StrBuf* out) {
  out->Clear();
  if (credentials_) out->Set(credentials_->GetFingerprint());
}

void NetSslEndPoint::ReloadCredentials() {
  if (credentials_) {
    credentials_->SetOwnsKey(true);
    credentials_->SetOwnsCertificate(true);
  }
  NetSslTransport::RequestServerReload();
}

void NetSslEndPoint::Listen(Error* e) {
  listening_ = false;
  // Credentials are kept between calls, so a second Listen skips both the reading and the chain
  // check. A failed read sets the pointer back to null, so the next Listen reads again.
  if (!credentials_) {
    credentials_ = new NetSslCredentials(false);
    credentials_->ReadCredentials(e);
    if (e->Test()) {
      delete credentials_;
      credentials_ = nullptr;
      return;
    }
    if (credentials_->CheckCertChainOrder(credentials_->GetCertificate(), true, e))
      DebugOut::Printf("NetSslEndPoint::Listen() - invalid certificate chain\n");
  }
  NetTcpEndPoint::Listen(e);
}

int NetSslEndPoint::CheckListen(Error* e) {
  e->Set(MsgSsl::InvalidOperation).AddArg(address_.Address());
  return -1;
}

NetTransport* NetSslEndPoint::Connect(KeepAlive* breakCallback, Error* e) {
  int s = CreateSocket(kConnect, breakCallback, e);
  if (s < 0) {
    if (DebugOn(kDebugSsl, 1))
      DebugOut::Printf("%s NetSslEndpoint::Connect In fail error code.\n", Mark());
    return nullptr;
  }
  if (DebugOn(kDebugSsl, 4))
    DebugOut::Printf("%s NetSslEndpoint setup connect socket on %d\n", Mark(), s);
  auto* transport = new NetSslTransport(s, false);
  transport->SetAddress(address_);
  // SslClientInit is static, so it prepares nothing that belongs to this one transport. The
  // transport is returned even when the call sets e: the caller has to test e and dispose of the
  // object.
  NetSslTransport::SslClientInit(e);
  return transport;
}

NetTransport* NetSslEndPoint::Accept(KeepAlive* breakCallback, Error* e) {
  if (DebugOn(kDebugSsl, 4)) DebugOut::Printf("%s NetSslEndpoint accept on %d\n", Mark(), socket_);
  int code = 0;
  int s = AcceptSocket(breakCallback, &code, e);
  if (s < 0) {
    // A failed accept itself (not an interrupt or a failed wait) names the address too, unless the
    // listening socket is already closed.
    if (code && platform::ErrnoToWsa(code) != platform::WSAEBADF) {
      StrBuf text;
      FormatOsError(&text, platform::ErrnoToWsa(code));
      if (DebugOn(kDebugSsl, 1))
        DebugOut::Printf("NetSslEndpoint::Accept(): In fail error code: error=%d (\"%s\")\n",
                         platform::ErrnoToWsa(code), text.Text());
      StrBuf what(address_.Address());
      what << " : " << text;
      e->Set(MsgSsl::AcceptFailedPrefix).AddArg(what);
    }
    return nullptr;
  }
  auto* transport = new NetSslTransport(s, true, credentials_);
  transport->SetAddress(address_);
  transport->SslServerInit(e);
  return transport;
}

void NetSslEndPoint::SetNagleDefault(int socket) {
  SetNagle(socket, TunableTable::Value(kTuneNetNagle));
}

void NetSslEndPoint::SetNagle(int socket, int mode) {
  // A tunable of 2 is traced and applied as mode 0, while 0 and 1 go through as they are.
  if (mode == 2) mode = 0;
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("%s NetSslEndPoint::SetNagle(fd=%d, mode=%d)\n", Mark(), socket, mode);
  NetUtils::SetNagle(socket, mode);
}

void NetSslEndPoint::MoreSocketSetup(int socket, int kind, Error* e) {
  if (DebugOn(kDebugNet, 1))
    DebugOut::Printf("%s NetSslEndPoint::MoreSocketSetup(%d)\n", Mark(), kind);
  // The base set-up runs first and the Nagle choice last, so the TLS mapping of mode 2 stands
  // whatever the base applied.
  NetTcpEndPoint::MoreSocketSetup(socket, kind, e);
  SetNagleDefault(socket);
}
