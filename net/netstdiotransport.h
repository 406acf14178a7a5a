// The standard-streams transport: a connection whose bytes travel through a child process's
// standard input and output ("rsh:" and "jsh:" addresses name a command, not a server), or, on the
// accepting side, through this process's own standard input and output.
#pragma once

#include "net/netendpoint.h"
#include "net/netportparser.h"
#include "net/nettransport.h"
#include "support/strbuf.h"

class CommandRunner;

// The transport over a read and a write descriptor (they may be the same one), both owned and
// closed by it. Sends never raise SIGPIPE. With a break callback, a receive waits for input in
// steps of the callback's poll period (500 ms when it answers less than 1) and asks the callback
// after each step; a receive that finds input waiting asks only once a period of real time has
// passed since the last question, so a command that writes faster than we read is asked about once
// a period, never at every read. A writer that has gone ends the wait at once and the receive reads
// the end of input. Buffered input is read before the end is seen.
//
// Threads: used by the thread that owns its connection; nothing is locked.
class NetStdioTransport : public NetTransport {
 public:
  NetStdioTransport(int readFd, int writeFd, bool accepted);
  ~NetStdioTransport() override;

  // The server address as parsed by the endpoint.
  void SetAddress(const NetPortParser& address) { address_ = address; }
  const NetPortParser& Address() const { return address_; }

  // NetTransport.
  // 0 once the writer has gone and no input waits; else 1.
  int ShouldContinue() override;
  int PollPeriod() override { return kDefaultPollPeriod; }
  StrBuf* LocalAddressText(int) override { return &addressText_; }
  StrBuf* PeerAddressText(int) override { return &addressText_; }
  bool IsAccepted() override { return accepted_; }
  // Writes all n bytes; a short write adds "write" / "socket stdio" and "TCP send failed.".
  void Send(const char* data, int n, Error* e) override;
  // Up to n bytes: the count, 0 at the end of input (or when the break callback said stop, with
  // "TCP receive interrupted by client."), -1 after "read" / "socket stdio" and "TCP receive
  // failed.".
  int Receive(char* dst, int n, Error* e) override;
  // Closes the read descriptor, then the write descriptor when it is another one. A standard
  // descriptor (0 to 2) is pointed at /dev/null instead of being closed, so a file the process
  // opens later cannot take its number and receive what was meant for the stream. Returns the last
  // close result; closing twice does nothing.
  int Close() override;
  void SetKeepAlive(KeepAlive* keepAlive) override { keepAlive_.Set(keepAlive); }
  int SendBufferSize() override { return kBufferSize; }
  int ReceiveBufferSize() override { return kBufferSize; }
  void Shutdown() override {}
  int SendOrReceive(NetIoWindow& window, Error* sendError, Error* recvError) override {
    return SendThenReceive(window, sendError, recvError);
  }
  bool ReceiveMayBlock() override { return true; }
  int AskWhenDue() override;

 private:
  static constexpr int kBufferSize = 2048;

  // Waits up to ms for input: 1 bytes wait, 0 none came, 2 the writer has gone (or the descriptor
  // is no longer valid), -1 the wait failed (reported in e).
  int LookForInput(int ms, Error* e);
  int readFd_;
  int writeFd_;
  bool accepted_;
  // The break callback and when it was last asked (or set).
  KeepAliveAsker keepAlive_;
  StrBuf addressText_;
  NetPortParser address_;
};

// The endpoint of "rsh:" and "jsh:" addresses, whose host is the command to run. Connect starts the
// command with pipes to its standard input and from its standard output (its errors go to this
// process's standard error) in a process group of its own; Accept speaks over this process's own
// standard input and output.
//
// The endpoint owns the child: destroying it waits for the child to end, so the transport a Connect
// made must be closed (or destroyed) first, or the child would never see the end of its input. A
// caller that must be able to give up that wait calls WaitForChild first.
class NetStdioEndPoint : public NetEndPoint {
 public:
  // commandFlag is passed on to the start as its flag 1, which changes nothing.
  NetStdioEndPoint(bool commandFlag, Error* e);
  ~NetStdioEndPoint() override;

  StrBuf* AddressText(int) override { return &addressText_; }
  StrBuf* Host() override { return nullptr; }
  void HostText(StrBuf* out) override { out->Clear(); }
  // Marks the endpoint listening and makes the whole process ignore SIGINT from then on: a server
  // started through its standard streams is ended by its client, not by the terminal.
  void Listen(Error* e) override;
  int CheckListen(Error*) override { return 0; }
  bool PortDiffers(const StrPtr&) override { return false; }
  int Unlisten() override { return 0; }
  using NetEndPoint::Connect;
  // Starts the command (nothing to wait for, so the break callback is not asked); a transport over
  // its pipes, or null with the start's error in e.
  NetTransport* Connect(KeepAlive* breakCallback, Error* e) override;
  // A transport over descriptors 0 and 1.
  NetTransport* Accept(KeepAlive* breakCallback, Error* e) override;
  bool IsStdio() override { return true; }

  // The runner of the child Connect started; null before.
  CommandRunner* Runner() { return runner_; }
  // Waits for the child Connect started to end (its transport closed already), asking keepAlive
  // (not owned; null: none) once its period: when it says stop, the child and its process group
  // are ended as a stopped CommandRunner ends them. The child's exit code; 0 when there is none
  // (or it was waited for already); -1 when the wait was stopped or failed. The destructor then
  // has nothing left to wait for.
  int WaitForChild(KeepAlive* keepAlive);

 private:
  bool commandFlag_;
  CommandRunner* runner_ = nullptr;
  StrBuf addressText_;
};
