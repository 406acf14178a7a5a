// The parts of the transport interface that every transport shares: the TLS-handshake test on a
// fresh connection and the duplex step made of a send and a receive.
#include "net/nettransport.h"

#include "support/debug.h"
#include "support/error.h"

int NetTransport::CheckForHandshake(int socket) {
  unsigned char head[3];
  int n = Peek(socket, reinterpret_cast<char*>(head), 3);
  if (n < 3) {
    if (DebugOn(kDebugSsl, 1)) DebugOut::Printf("Peek return %d bytes.\n", n);
    return 0;
  }
  // A TLS record of type handshake with a record-layer version from 3.1 to 3.4.
  if (head[0] == 0x16 && head[1] == 0x03 && head[2] >= 1 && head[2] <= 4) return 1;
  if (DebugOn(kDebugSsl, 1)) DebugOut::Printf("Peek signature not SSL.\n");
  return 2;
}

int NetTransport::SendThenReceive(NetIoWindow& window, Error* sendError, Error* recvError) {
  if (window.HasOutput() && !sendError->Test()) {
    Send(window.sendStart, static_cast<int>(window.sendEnd - window.sendStart), sendError);
    if (!sendError->Test()) {
      window.sendStart = window.sendEnd;
      return 1;
    }
  }
  if (window.HasRoom() && !recvError->Test()) {
    int k = Receive(window.recvEnd, static_cast<int>(window.recvLimit - window.recvEnd), recvError);
    if (k > 0) {
      window.recvEnd += k;
      return 1;
    }
  }
  return 0;
}
