// NetTransport: one connected byte channel to the peer (a TCP socket, a TLS session, a child's
// standard streams, or the buffered stream wrapped around one of them), and NetIoWindow, the four
// pointers its duplex step moves.
#pragma once

#include "support/keepalive.h"
#include "support/strbuf.h"

class Error;
class NetSslCredentials;

// The duplex window: pending output lies in [sendStart, sendEnd), room for input in
// [recvEnd, recvLimit). A duplex step moves sendStart forward over what it sent and recvEnd
// forward over what it received; it never touches the bytes outside those ranges.
struct NetIoWindow {
  char* sendStart = nullptr;
  char* sendEnd = nullptr;
  char* recvEnd = nullptr;
  char* recvLimit = nullptr;

  bool HasOutput() const { return sendStart < sendEnd; }
  bool HasRoom() const { return recvEnd < recvLimit; }
};

// The interface every transport implements. It is a KeepAlive: asked whether to go on, a transport
// answers whether its peer is still connected.
//
// Ownership: a transport owns its descriptor(s) and closes them when destroyed; it never owns the
// break callback given to SetKeepAlive. Errors: operations with an Error* add their catalog
// messages there and return a neutral value; nothing throws.
//
// Threads: a transport is used by the thread that owns its connection; nothing is locked.
class NetTransport : public KeepAlive {
 public:
  // Address-text flags (the flags of NetUtils::AddressText, plus 4 for PeerAddressText).
  static constexpr int kAddrHostName = 1;   // try a host name
  static constexpr int kAddrWithPort = 2;   // append ":" and the port
  static constexpr int kAddrAsWritten = 4;  // the server address as written, not the socket's

  NetTransport() = default;
  ~NetTransport() override = default;
  NetTransport(const NetTransport&) = delete;
  NetTransport& operator=(const NetTransport&) = delete;

  int PollPeriod() override { return kDefaultPollPeriod; }

  // Applies the connection's socket options again (a reload after the tunables changed).
  virtual void SetupSocket() {}
  // The part of the set-up a subclass adds (TLS settings).
  virtual void MoreSetupSocket() {}
  // Accepting side, before anything is read: 0 nothing could be peeked, 1 the peer opened a TLS
  // handshake, 2 it did not. A plain transport refuses a TLS peer and closes the socket.
  virtual int CheckAcceptHandshake(Error*) { return 0; }
  // The maximum wait without progress, in milliseconds; 0 waits without limit.
  virtual void SetTimeout(int) {}
  // Runs the TLS handshake; nothing for other transports.
  virtual void DoHandshake(Error*) {}
  virtual bool IsSocket() { return false; }
  // Texts owned by the transport, refilled by each call; valid until the next call or destruction.
  virtual StrBuf* LocalAddressText(int flags) = 0;
  virtual StrBuf* PeerAddressText(int flags) = 0;
  // The own port, -1 when unknown.
  virtual int LocalPort() { return -1; }
  virtual bool IsIPv6() { return false; }
  // True on the accepting (server) side, false on the connecting side.
  virtual bool IsAccepted() = 0;

  // Sends all n bytes (or as many as could go before an error, which is then in e).
  virtual void Send(const char* data, int n, Error* e) = 0;
  // Up to n bytes into dst: the number received, 0 at the end of the stream, -1 with e set.
  virtual int Receive(char* dst, int n, Error* e) = 0;
  // Closes the channel; closing twice does nothing. 0, or the failed close's result.
  virtual int Close() = 0;

  // The break callback asked while waiting for input; null for none. Not owned.
  virtual void SetKeepAlive(KeepAlive* keepAlive) = 0;
  // The sizes announced to the peer.
  virtual int SendBufferSize() = 0;
  virtual int ReceiveBufferSize() = 0;
  // Half-closes the sending direction where the transport does that (once).
  virtual void Shutdown() = 0;
  // "encrypted" for TLS, else empty.
  virtual void EncryptionText(StrBuf* out) { out->Clear(); }
  // The TLS server key's fingerprint text, else empty.
  virtual void PeerFingerprint(StrBuf* out) { out->Clear(); }
  virtual NetSslCredentials* SslCredentials() { return nullptr; }

  // The duplex step: sends pending output and takes arriving input in the same wait. Returns 1 when
  // bytes moved in either direction, 0 when nothing moved: the peer closed, a wait timed out, the
  // break callback said stop, or a failure (in sendError or recvError). Once sendError holds an
  // error nothing more is sent; once recvError does, only input already waiting is taken.
  virtual int SendOrReceive(NetIoWindow& window, Error* sendError, Error* recvError) = 0;
  // Whether a receive may block waiting for the peer.
  virtual bool ReceiveMayBlock() = 0;
  // A diagnostic text about the connection; false when there is none.
  virtual bool InfoText(StrBuf*) { return false; }
  // The socket, -1 when the transport has none.
  virtual int SocketDescriptor() { return -1; }
  // Whether a send would take at least one byte now, without waiting for the peer or for input of
  // its own; false when the transport cannot tell.
  virtual bool CanSendWithoutWaiting() { return false; }
  // For a layer above that serves input it already holds, without a duplex step: asks the break
  // callback whether to go on when a poll period of real time has passed since the transport last
  // asked it, as a step that wants input would. 1 to go on (also without a callback, or before the
  // period is over), 0 to stop.
  virtual int AskWhenDue() { return 1; }
  // Looks at up to n bytes the peer sent without consuming them, waiting until something arrives.
  // The recv result; -1 when the transport cannot peek.
  virtual int Peek(int, char*, int) { return -1; }

  // Peeks at the peer's first 3 bytes on socket: 0 fewer than 3 arrived, 1 they open a TLS
  // handshake record (16 03 01..04), 2 anything else.
  int CheckForHandshake(int socket);

 protected:
  // The duplex step built from Send and Receive, for transports that have no wait of their own
  // (the buffered stream, the standard streams): all pending output through Send, else one Receive
  // into the room.
  int SendThenReceive(NetIoWindow& window, Error* sendError, Error* recvError);
};
