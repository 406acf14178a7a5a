// NetTcpTransport: a connected TCP socket driven in non-blocking mode, whose duplex step sends and
// receives in the same wait, asks the break callback after each wait, and gives up after
// net.maxwait.
#pragma once

#include <sys/socket.h>

#include "net/netportparser.h"
#include "net/nettransport.h"
#include "support/strbuf.h"

class SocketSelector;

// Made by the endpoints from a connected (accepted = false) or accepted (accepted = true) socket,
// which it owns from then on and closes when destroyed. The endpoint copies its parsed address in
// right after construction (SetAddress).
//
// Waits are poll calls on the one socket, or, when a step only receives, the receive itself on the
// socket made blocking with a receive time-out (every other transfer passes MSG_DONTWAIT). Either
// is never longer than 500 ms (or the break callback's poll period) while a callback or a maximum
// wait is set, so an interrupt is seen within one step. While a step wants input the break callback
// is asked after every wait, also when the wait found data; a step that moves bytes without waiting
// asks only once a poll period of real time has passed since the last question (before it moves
// anything), so a peer that streams faster than we take its bytes is asked about once a period.
// Sends never raise SIGPIPE. Trace lines (debug area "net") begin "->" on the accepting side and
// "<-" on the connecting side.
//
// Threads: used by the thread that owns its connection; nothing is locked.
class NetTcpTransport : public NetTransport {
 public:
  NetTcpTransport(int socket, bool accepted);
  ~NetTcpTransport() override;

  // The server address as parsed by the endpoint; PeerAddressText with kAddrAsWritten reads it.
  void SetAddress(const NetPortParser& address) { address_ = address; }
  const NetPortParser& Address() const { return address_; }

  // NetTransport.
  int ShouldContinue() override;
  int PollPeriod() override { return kDefaultPollPeriod; }
  void SetupSocket() override;
  void MoreSetupSocket() override;
  int CheckAcceptHandshake(Error* e) override;
  void SetTimeout(int ms) override { timeout_ = ms; }
  bool IsSocket() override { return true; }
  StrBuf* LocalAddressText(int flags) override;
  StrBuf* PeerAddressText(int flags) override;
  int LocalPort() override;
  bool IsIPv6() override;
  bool IsAccepted() override { return accepted_; }
  void Send(const char* data, int n, Error* e) override;
  int Receive(char* dst, int n, Error* e) override;
  int Close() override;
  void SetKeepAlive(KeepAlive* keepAlive) override { keepAlive_.Set(keepAlive); }
  int SendBufferSize() override;
  int ReceiveBufferSize() override;
  void Shutdown() override;
  int SendOrReceive(NetIoWindow& window, Error* sendError, Error* recvError) override;
  bool ReceiveMayBlock() override;
  int SocketDescriptor() override { return socket_; }
  bool CanSendWithoutWaiting() override;
  int AskWhenDue() override;
  int Peek(int socket, char* buf, int n) override;

  // Further operations, for the TLS transport to keep or replace.
  virtual void SetSockBlocking(int socket, bool blocking);
  virtual void SetTcpKeepAlive(int socket);
  virtual void SetNagle(int mode);
  // Called after every receive that did not fail.
  virtual void AfterReceive();
  virtual void ReapplyQuickAck(int socket);
  virtual void SetQuickAck(int socket, bool enable);

  // Sends whatever the system holds back for Nagle's algorithm now, leaving the socket's option
  // as it was. Nothing when the algorithm is off.
  void PushHeldOutput();

  // Whether the last transfer on the connection was a receive (Close then waits for the FIN).
  bool LastRead() const { return lastRead_; }
  // The time-out in effect: -1 until SetTimeout or the first duplex step.
  int Timeout() const { return timeout_; }

 protected:
  // "->" accepting side, "<-" connecting side.
  const char* Mark() const { return accepted_ ? "->" : "<-"; }
  // A one-byte MSG_PEEK receive: 1 a byte waits, 0 the peer closed, -1 nothing or a failure.
  int PeekOne();
  // Puts the socket in blocking mode with a receive time-out of ms (< 0: none); false when the
  // system refuses, and the caller waits with a poll instead.
  bool PrepareReceiveWait(int ms);
  // getsockname of the socket; false, traced, when the system cannot tell.
  bool OwnAddress(sockaddr_storage* addr);
  // The transport's own step, which a break callback answering a poll period below 1 leaves the
  // waits on: 500 ms, or a shorter maximum wait.
  static int OwnStep(int maxwait);
  // The time between two questions to the break callback, which is the length of a wait: the
  // callback's poll period, or when it answers less than 1 the transport's own step.
  int QuestionPeriod(int maxwait) const { return keepAlive_.Period(OwnStep(maxwait)); }
  // Whether a step that wants input asks the break callback before it moves anything: one is set
  // and a period has passed since its last question.
  bool QuestionDue(int maxwait) const { return keepAlive_.Due(OwnStep(maxwait)); }

  int socket_;
  // The break callback and when it was last asked (or set).
  KeepAliveAsker keepAlive_;
  bool lastRead_ = false;
  SocketSelector* selector_;
  bool accepted_;
  bool shutdownCalled_ = false;
  StrBuf localText_;
  StrBuf peerText_;
  NetPortParser address_;
  int timeout_ = -1;
  bool quickAck_ = false;
  bool reload_ = false;
  // A step that only receives waits inside a blocking recv (with SO_RCVTIMEO as the wait's limit)
  // instead of a poll and a second recv: on a busy connection the poll's wake-up costs as much as
  // the transfer. The TLS transport waits in its own reads (through its socket BIO), so it turns
  // this off.
  bool waitInReceive_ = true;
  // Whether the socket is in blocking mode now (only after a wait inside a receive; every transfer
  // that must not wait passes MSG_DONTWAIT) and the receive time-out set on it (-2: not set yet).
  bool socketBlocking_ = false;
  int receiveTimeoutMs_ = -2;
  // Bytes were sent since the last wait for input. With Nagle's algorithm on, the system may
  // hold a short last segment until the peer acknowledges the one before, and a peer that answers
  // only once it has everything acknowledges late (its delayed acknowledgement, 40 ms and more):
  // a wait for its answer would wait for our own bytes. Such a wait first pushes them out.
  bool sentSinceWait_ = false;
  // Whether Nagle's algorithm is on for the socket: -1 not known yet (asked once, when needed).
  int nagleOn_ = -1;
  // Passes since a receive tried without waiting found nothing (0: the last one found input). While
  // a bulk send runs, the first pass of a step tries the receive only every kReceiveRetry passes.
  int idleReceives_ = 0;
};
