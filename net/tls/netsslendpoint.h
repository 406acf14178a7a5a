// NetSslEndPoint: the endpoint of "ssl" addresses: a TCP endpoint that makes TLS transports and, on
// the listening side, holds the server's credentials.
#pragma once

#include "net/nettcpendpoint.h"

class NetSslCredentials;

// Connect returns a transport whose handshake runs on its first duplex step (or Rpc::DoHandshake).
// Listen reads and checks the credentials from Z7SSLDIR first; without them nothing is bound.
class NetSslEndPoint : public NetTcpEndPoint {
 public:
  explicit NetSslEndPoint(Error* e) : NetTcpEndPoint(e) {}
  ~NetSslEndPoint() override;

  // NetEndPoint.
  void GetExpiration(StrBuf* out) override;
  void GetFingerprint(StrBuf* out) override;
  void ReloadCredentials() override;
  void Listen(Error* e) override;
  // "Invalid operation for SSL on %service%.": a TLS address is never bound for a test.
  int CheckListen(Error* e) override;
  using NetEndPoint::Connect;
  NetTransport* Connect(KeepAlive* breakCallback, Error* e) override;
  NetTransport* Accept(KeepAlive* breakCallback, Error* e) override;
  bool IsSsl() override { return true; }

  // NetTcpEndPoint: TLS sockets run with TCP_NODELAY under the default net.nagle (2).
  void SetNagleDefault(int socket) override;
  void SetNagle(int socket, int mode) override;
  void MoreSocketSetup(int socket, int kind, Error* e) override;

  NetSslCredentials* Credentials() { return credentials_; }

 private:
  NetSslCredentials* credentials_ = nullptr;
};
