// The socket error numbering the network layer speaks: errno values and address-lookup (EAI_*)
// codes are mapped once, here, to the Windows Sockets numbers that the socket error messages, their
// name table and the retry rules are written in.
#pragma once

#include <string>

namespace platform {

// The numbers the mappings below produce. Names as Windows Sockets defines them.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
inline constexpr int WSAECANCELLED = 10103;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// The socket number for an errno value. 0 stays 0. EAGAIN (= EWOULDBLOCK) is WSAEWOULDBLOCK, the
// soft failure of a non-blocking socket; EPIPE, which a send on a connection the peer has dropped
// reports here, is WSAECONNRESET as it would be there; ENFILE joins EMFILE, ENOMEM joins ENOBUFS,
// EPERM joins EACCES. An errno with no socket meaning is returned unchanged: it stays below the
// socket range, so the caller reports it as an ordinary system error with its own text.
int ErrnoToWsa(int err);

// The socket number for a getaddrinfo/getnameinfo result. 0 stays 0. EAI_NONAME, EAI_NODATA and
// EAI_ADDRFAMILY are all WSAHOST_NOT_FOUND (the lookup's "no such host", which the address look-up
// retries on); EAI_BADFLAGS is WSAEINVAL (retried without the extra flags); EAI_AGAIN WSATRY_AGAIN;
// EAI_FAIL WSANO_RECOVERY; EAI_SERVICE WSATYPE_NOT_FOUND; EAI_FAMILY WSAEAFNOSUPPORT; EAI_SOCKTYPE
// WSAESOCKTNOSUPPORT; EAI_MEMORY WSAENOBUFS; EAI_OVERFLOW WSAEFAULT; EAI_SYSTEM the mapping of
// savedErrno (the errno read right after the call). Anything else is WSANO_RECOVERY.
int GaiErrorToWsa(int gaiCode, int savedErrno);

// The errno a socket number stands for, the inverse of ErrnoToWsa on the numbers it produces (so
// WSAECONNRESET gives ECONNRESET). A number below the socket range is taken to be an errno already
// and returned as is; 0 for a socket number with no errno (the lookup numbers among them).
int WsaToErrno(int wsa);

// The system's text for a socket number: strerror of its errno, gai_strerror for the lookup numbers
// (WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA, WSATYPE_NOT_FOUND), and the empty
// text for a number the system has no text for. A number below the socket range is treated as an
// errno.
std::string WsaErrorText(int code);

}  // namespace platform
