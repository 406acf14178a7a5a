// Tests of the socket error numbering: the table both ways, the lookup codes, and real failures of
// the socket and lookup calls arriving as the numbers the retry rules look for.
#include "platform/wsaerror.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

TEST(WsaErrorTest, ErrnoBothWays) {
  struct Case {
    int err, wsa, back;
  } cases[] = {
      {0, 0, 0},
      {EINTR, WSAEINTR, EINTR},
      {EAGAIN, WSAEWOULDBLOCK, EAGAIN},
      {EWOULDBLOCK, WSAEWOULDBLOCK, EAGAIN},
      {EINPROGRESS, WSAEINPROGRESS, EINPROGRESS},
      {ECONNREFUSED, 10061, ECONNREFUSED},
      {ECONNRESET, 10054, ECONNRESET},
      {EPIPE, WSAECONNRESET, ECONNRESET},
      {ETIMEDOUT, 10060, ETIMEDOUT},
      {EADDRINUSE, 10048, EADDRINUSE},
      {EHOSTUNREACH, 10065, EHOSTUNREACH},
      {ENETUNREACH, 10051, ENETUNREACH},
      {ENOTCONN, 10057, ENOTCONN},
      {ESHUTDOWN, 10058, ESHUTDOWN},
      {EAFNOSUPPORT, 10047, EAFNOSUPPORT},
      {EOPNOTSUPP, 10045, EOPNOTSUPP},
      {EBADF, 10009, EBADF},
      {EINVAL, 10022, EINVAL},
      {EMFILE, 10024, EMFILE},
      {ENFILE, WSAEMFILE, EMFILE},
      {EACCES, 10013, EACCES},
      {EPERM, WSAEACCES, EACCES},
      {ENOMEM, WSAENOBUFS, ENOBUFS},
      {ECANCELED, 10103, ECANCELED},
      // No socket meaning: the code stays below the socket range and keeps its own text.
      {ENOENT, ENOENT, ENOENT},
      {EIO, EIO, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrnoToWsa(c.err), c.wsa);
    EXPECT_EQ(WsaToErrno(c.wsa), c.back);
  }
  // Every errno the system knows lands either in the socket range or on itself.
  for (int e = 1; e < 200; ++e) {
    int w = ErrnoToWsa(e);
    EXPECT_TRUE(w == e || (w > 10000 && w < 11034)) << e;
    if (w != e) {
      EXPECT_EQ(ErrnoToWsa(WsaToErrno(w)), w) << e;
    }
  }
  EXPECT_EQ(WsaToErrno(10091), 0) << "a socket number with no errno";
}

TEST(WsaErrorTest, LookupCodes) {
  struct Case {
    int gai, saved, wsa;
  } cases[] = {
      {0, 0, 0},
      {EAI_NONAME, 0, WSAHOST_NOT_FOUND},
      {EAI_NODATA, 0, WSAHOST_NOT_FOUND},
      {EAI_ADDRFAMILY, 0, WSAHOST_NOT_FOUND},
      {EAI_AGAIN, 0, WSATRY_AGAIN},
      {EAI_FAIL, 0, WSANO_RECOVERY},
      {EAI_BADFLAGS, 0, WSAEINVAL},
      {EAI_SERVICE, 0, WSATYPE_NOT_FOUND},
      {EAI_FAMILY, 0, WSAEAFNOSUPPORT},
      {EAI_SOCKTYPE, 0, WSAESOCKTNOSUPPORT},
      {EAI_MEMORY, 0, WSAENOBUFS},
      {EAI_OVERFLOW, 0, WSAEFAULT},
      {EAI_SYSTEM, ECONNREFUSED, WSAECONNREFUSED},
      {EAI_SYSTEM, EIO, EIO},
      {EAI_SYSTEM, 0, WSANO_RECOVERY},
      {-12345, 0, WSANO_RECOVERY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gai);
    EXPECT_EQ(GaiErrorToWsa(c.gai, c.saved), c.wsa);
  }
}

TEST(WsaErrorTest, Texts) {
  EXPECT_EQ(WsaErrorText(WSAECONNREFUSED), strerror(ECONNREFUSED));
  EXPECT_EQ(WsaErrorText(WSAEWOULDBLOCK), strerror(EAGAIN));
  EXPECT_EQ(WsaErrorText(WSAHOST_NOT_FOUND), gai_strerror(EAI_NONAME));
  EXPECT_EQ(WsaErrorText(WSATRY_AGAIN), gai_strerror(EAI_AGAIN));
  EXPECT_EQ(WsaErrorText(ENOENT), strerror(ENOENT));
  EXPECT_EQ(WsaErrorText(10091), "");
  EXPECT_EQ(WsaErrorText(10500), "");
  EXPECT_EQ(WsaErrorText(0), "");
}

TEST(WsaErrorTest, RealFailuresArriveAsSocketNumbers) {
  // A port nobody listens on: bind one, note its number, close it, connect.
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(probe);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  ASSERT_NE(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(ErrnoToWsa(errno), WSAECONNREFUSED);
  close(s);

  // Lookups that fail without asking any name server.
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = getaddrinfo("not-a-number", "1666", &hints, &res);
  EXPECT_EQ(GaiErrorToWsa(rc, errno), WSAHOST_NOT_FOUND);
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  rc = getaddrinfo("127.0.0.1", "no-such-service-z7", &hints, &res);
  EXPECT_EQ(GaiErrorToWsa(rc, errno), WSATYPE_NOT_FOUND);
  hints.ai_family = 12345;
  rc = getaddrinfo("127.0.0.1", "1666", &hints, &res);
  EXPECT_EQ(GaiErrorToWsa(rc, errno), WSAEAFNOSUPPORT);
}

}  // namespace
}  // namespace platform
