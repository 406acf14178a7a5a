// One table between errno values and the socket error numbers, read in both directions, and the
// address-lookup codes folded into the same numbering.
#include "platform/wsaerror.h"

#include <netdb.h>
#include <string.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

struct Pair {
  int err;
  int wsa;
};

// The first row for a socket number is the errno it maps back to.
constexpr Pair kPairs[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
    {ECANCELED, WSAECANCELLED},
};

// The lowest socket number; everything below is an ordinary system error code.
constexpr int kWsaBase = 10000;

}  // namespace

int ErrnoToWsa(int err) {
  if (err == EWOULDBLOCK) err = EAGAIN;
  for (const Pair& p : kPairs)
    if (p.err == err) return p.wsa;
  return err;
}

int GaiErrorToWsa(int gaiCode, int savedErrno) {
  switch (gaiCode) {
    case 0:
      return 0;
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_OVERFLOW:
      return WSAEFAULT;
    case EAI_INTR:
      return WSAEINTR;
    case EAI_CANCELED:
      return WSAECANCELLED;
    case EAI_SYSTEM: {
      int wsa = ErrnoToWsa(savedErrno);
      // A system failure without an errno is still a failure.
      return wsa ? wsa : WSANO_RECOVERY;
    }
    default:
      return WSANO_RECOVERY;
  }
}

int WsaToErrno(int wsa) {
  if (wsa < kWsaBase) return wsa;
  for (const Pair& p : kPairs)
    if (p.wsa == wsa) return p.err;
  return 0;
}

std::string WsaErrorText(int code) {
  int gai = 0;
  switch (code) {
    case WSAHOST_NOT_FOUND:
      gai = EAI_NONAME;
      break;
    case WSATRY_AGAIN:
      gai = EAI_AGAIN;
      break;
    case WSANO_RECOVERY:
      gai = EAI_FAIL;
      break;
    case WSANO_DATA:
      gai = EAI_NODATA;
      break;
    case WSATYPE_NOT_FOUND:
      gai = EAI_SERVICE;
      break;
    default:
      break;
  }
  if (gai) return gai_strerror(gai);
  int err = WsaToErrno(code);
  if (err <= 0) return std::string();
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace platform
