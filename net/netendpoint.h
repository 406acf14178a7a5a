// NetEndPoint: the place a connection is made from (a parsed server address and what is needed to
// connect to it, or to listen on it and accept), and the factory that picks the kind by prefix.
#pragma once

#include "net/netportparser.h"
#include "support/strbuf.h"

class Error;
class KeepAlive;
class NetTransport;

// A successful Connect or Accept yields a connected transport, owned by the caller, that carries a
// copy of the parsed address. Errors go to the Error given; the endpoint stays usable after a
// failed connect, and a failed listen leaves no socket open.
//
// Threads: used by the thread that owns its connection.
class NetEndPoint {
 public:
  // Parses the address and makes the endpoint for its prefix: the standard-streams endpoint for
  // "rsh" and "jsh" (whose host is the command to run), TLS for the "ssl" family, TCP for every
  // other prefix. The parsed address is copied into the endpoint. Constructor failures are left in
  // e; the endpoint is returned in any case and is owned by the caller.
  static NetEndPoint* Create(const StrPtr& address, Error* e);

  NetEndPoint() = default;
  virtual ~NetEndPoint() = default;
  NetEndPoint(const NetEndPoint&) = delete;
  NetEndPoint& operator=(const NetEndPoint&) = delete;

  // The credential's expiration text; empty without credentials.
  virtual void GetExpiration(StrBuf* out) { out->Clear(); }
  // The text of the endpoint's own (listening) address; owned by the endpoint.
  virtual StrBuf* AddressText(int flags) = 0;
  // The parsed host; owned by the endpoint, null when the endpoint has none.
  virtual StrBuf* Host() = 0;
  // The host for display.
  virtual void HostText(StrBuf* out);
  // The credential's fingerprint text; empty without credentials.
  virtual void GetFingerprint(StrBuf* out) { out->Clear(); }
  virtual bool IsListening() { return listening_; }
  virtual void ReloadCredentials() {}
  virtual void Listen(Error* e) = 0;
  // Whether the address can be bound here: 0 yes, below 0 no (with the reason in e).
  virtual int CheckListen(Error* e) = 0;
  // Whether other names a different port than this endpoint's address.
  virtual bool PortDiffers(const StrPtr& other) = 0;
  // Stops listening: the close result, or the negative socket when there was none.
  virtual int Unlisten() = 0;
  // A connected transport, or null with e set. With a break callback a connect that waits for the
  // peer asks it once a poll period (as a receive step asks it) and fails with "TCP receive
  // interrupted by client." when it says stop. The transport is not handed the callback.
  virtual NetTransport* Connect(KeepAlive* breakCallback, Error* e) = 0;
  NetTransport* Connect(Error* e) { return Connect(nullptr, e); }
  // Waits for and accepts one connection. With a break callback the wait asks it every 500 ms and
  // ends with "TCP receive interrupted by client." when it says stop. Null with e set on failure.
  virtual NetTransport* Accept(KeepAlive* breakCallback, Error* e) = 0;
  virtual bool IsStdio() = 0;
  virtual bool IsSsl() { return false; }
  virtual int SocketDescriptor() { return -1; }

  const NetPortParser& Address() const { return address_; }
  void SetAddress(const NetPortParser& address) { address_ = address; }

 protected:
  // Starts the socket library for an endpoint's lifetime; a failure sets the socket error
  // "Network initialization failure" with the code as its argument. StopNetwork undoes one start.
  static void StartNetwork(Error* e);
  static void StopNetwork();

  NetPortParser address_;
  bool listening_ = false;
};
