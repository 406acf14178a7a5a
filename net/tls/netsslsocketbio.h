// The socket BIO under every TLS connection: sends that never raise SIGPIPE, receives that read
// ahead so one system call serves several records, and a receive that may wait in the kernel.
#pragma once

#include <openssl/bio.h>

#include <cstddef>

namespace tls::internal {

// A BIO on the socket fd, which it never closes (the transport owns it). Null when OpenSSL cannot
// make one (its error queue says why).
//
// Sends go straight to the socket with MSG_NOSIGNAL, one system call per call.
// Receives fill a buffer of the BIO's own with whatever the socket holds (up to kReadAhead bytes)
// and serve the library's small reads (a record's header, then its body) from it; a read at least
// as large as the buffer goes straight into the caller's memory. Bytes so held are invisible to a
// poll of the socket: a caller that waits for input asks BufferedInput first.
//
// Transfers pass MSG_DONTWAIT unless SetWaits says otherwise, so the socket may be in either mode
// while nothing waits.
//
// Threads: a BIO is used by the one thread that drives its connection.
BIO* NewSocketBio(int fd);

constexpr size_t kReadAhead = 64 * 1024;

// Bytes received from the socket that the library has not taken yet.
size_t BufferedInput(BIO* bio);

enum class Waits {
  // Every transfer returns at once (the default).
  kNone,
  // The next receive that finds the buffer empty waits in the kernel; the wait is disarmed once a
  // receive brings bytes, so one library call waits at most until data arrives. The receive
  // time-out of the socket bounds the wait.
  kNextReceive,
  // Every transfer waits (a blocking handshake).
  kAll,
};
// The socket must be in blocking mode for any wait to happen.
void SetWaits(BIO* bio, Waits waits);

}  // namespace tls::internal
