// The system's texts for error codes, the socket error name table, and the Error operations that
// report operating-system and socket failures.
#include "support/oserror.h"

#include <locale.h>

#include <cerrno>
#include <string>

#include "platform/wsaerror.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/messages/msgos.h"

namespace {

// The range of codes the socket numbering gives names or numbers to.
constexpr int kSocketBase = 10000;
// Bounds of the codes that have a name, both ends included. kSocketBase itself lies outside: 10000
// passes the test in SetSocketErrorCode, but SocketErrorName gives null for it.
constexpr int kSocketFirst = 10001;
constexpr int kSocketLast = 11033;

// The names are string literals, so a pointer taken from the table stays valid for the life of the
// process and nobody frees it.
struct SocketName {
  int code;
  const char* name;
};

// The names Windows Sockets gives its error codes, by code.
constexpr SocketName kSocketNames[] = {
    {10004, "WSAEINTR"},
    {10009, "WSAEBADF"},
    {10013, "WSAEACCES"},
    {10014, "WSAEFAULT"},
    {10022, "WSAEINVAL"},
    {10024, "WSAEMFILE"},
    {10035, "WSAEWOULDBLOCK"},
    {10036, "WSAEINPROGRESS"},
    {10037, "WSAEALREADY"},
    {10038, "WSAENOTSOCK"},
    {10039, "WSAEDESTADDRREQ"},
    {10040, "WSAEMSGSIZE"},
    {10041, "WSAEPROTOTYPE"},
    {10042, "WSAENOPROTOOPT"},
    {10043, "WSAEPROTONOSUPPORT"},
    {10044, "WSAESOCKTNOSUPPORT"},
    {10045, "WSAEOPNOTSUPP"},
    {10046, "WSAEPFNOSUPPORT"},
    {10047, "WSAEAFNOSUPPORT"},
    {10048, "WSAEADDRINUSE"},
    {10049, "WSAEADDRNOTAVAIL"},
    {10050, "WSAENETDOWN"},
    {10051, "WSAENETUNREACH"},
    {10052, "WSAENETRESET"},
    {10053, "WSAECONNABORTED"},
    {10054, "WSAECONNRESET"},
    {10055, "WSAENOBUFS"},
    {10056, "WSAEISCONN"},
    {10057, "WSAENOTCONN"},
    {10058, "WSAESHUTDOWN"},
    {10059, "WSAETOOMANYREFS"},
    {10060, "WSAETIMEDOUT"},
    {10061, "WSAECONNREFUSED"},
    {10062, "WSAELOOP"},
    {10063, "WSAENAMETOOLONG"},
    {10064, "WSAEHOSTDOWN"},
    {10065, "WSAEHOSTUNREACH"},
    {10066, "WSAENOTEMPTY"},
    {10067, "WSAEPROCLIM"},
    {10068, "WSAEUSERS"},
    {10069, "WSAEDQUOT"},
    {10070, "WSAESTALE"},
    {10071, "WSAEREMOTE"},
    {10091, "WSASYSNOTREADY"},
    {10092, "WSAVERNOTSUPPORTED"},
    {10093, "WSANOTINITIALISED"},
    {10101, "WSAEDISCON"},
    {10102, "WSAENOMORE"},
    {10103, "WSAECANCELLED"},
    {10104, "WSAEINVALIDPROCTABLE"},
    {10105, "WSAEINVALIDPROVIDER"},
    {10106, "WSAEPROVIDERFAILEDINIT"},
    {10107, "WSASYSCALLFAILURE"},
    {10108, "WSASERVICE_NOT_FOUND"},
    {10109, "WSATYPE_NOT_FOUND"},
    {10110, "WSA_E_NO_MORE"},
    {10111, "WSA_E_CANCELLED"},
    {10112, "WSAEREFUSED"},
    {11001, "WSAHOST_NOT_FOUND"},
    {11002, "WSATRY_AGAIN"},
    {11003, "WSANO_RECOVERY"},
    {11004, "WSANO_DATA"},
    {11005, "WSA_QOS_RECEIVERS"},
    {11006, "WSA_QOS_SENDERS"},
    {11007, "WSA_QOS_NO_SENDERS"},
    {11008, "WSA_QOS_NO_RECEIVERS"},
    {11009, "WSA_QOS_REQUEST_CONFIRMED"},
    {11010, "WSA_QOS_ADMISSION_FAILURE"},
    {11011, "WSA_QOS_POLICY_FAILURE"},
    {11012, "WSA_QOS_BAD_STYLE"},
    {11013, "WSA_QOS_BAD_OBJECT"},
    {11014, "WSA_QOS_TRAFFIC_CTRL_ERROR"},
    {11015, "WSA_QOS_GENERIC_ERROR"},
    {11016, "WSA_QOS_ESERVICETYPE"},
    {11017, "WSA_QOS_EFLOWSPEC"},
    {11018, "WSA_QOS_EPROVSPECBUF"},
    {11019, "WSA_QOS_EFILTERSTYLE"},
    {11020, "WSA_QOS_EFILTERTYPE"},
    {11021, "WSA_QOS_EFILTERCOUNT"},
    {11022, "WSA_QOS_EOBJLENGTH"},
    {11023, "WSA_QOS_EFLOWCOUNT"},
    {11024, "WSA_QOS_EUNKOWNPSOBJ"},
    {11025, "WSA_QOS_EPOLICYOBJ"},
    {11026, "WSA_QOS_EFLOWDESC"},
    {11027, "WSA_QOS_EPSFLOWSPEC"},
    {11028, "WSA_QOS_EPSFILTERSPEC"},
    {11029, "WSA_QOS_ESDMODEOBJ"},
    {11030, "WSA_QOS_ESHAPERATEOBJ"},
    {11031, "WSA_QOS_RESERVED_PETYPE"},
    {11032, "WSA_SECURE_HOST_NOT_FOUND"},
    {11033, "WSA_IPSEC_NAME_POLICY_ERROR"},
};

// A locale whose messages follow the environment and whose encoding is UTF-8, made once and kept
// for the life of the process; null when the system cannot make one (the thread's locale is used
// then).
locale_t Utf8MessageLocale() {
  // A function-local static is initialised once even when several threads arrive together. The
  // object is never freed, so a thread may keep using it without counting references.
  static const locale_t loc = [] {
    locale_t messages = newlocale(LC_MESSAGES_MASK, "", static_cast<locale_t>(0));
    // newlocale fails when the environment names a locale that is not installed. Untranslated
    // messages are then used, so the UTF-8 encoding is still available.
    if (!messages) messages = newlocale(LC_MESSAGES_MASK, "C", static_cast<locale_t>(0));
    if (!messages) return static_cast<locale_t>(0);
    // On success newlocale takes over its base, so messages must not be freed or used again. On
    // failure the base is left untouched and still belongs to this function, hence the freelocale
    // below.
    locale_t both = newlocale(LC_CTYPE_MASK, "C.UTF-8", messages);
    if (!both) freelocale(messages);
    return both;
  }();
  return loc;
}

// Puts errno back on every path out of the Error operations.
class ErrnoKeeper {
 public:
  // Declare the keeper as the first local. Locals are destroyed in reverse order, so errno is
  // restored after the others have run their destructors.
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;
  int Saved() const { return saved_; }

 private:
  int saved_;
};

}  // namespace

// Code 0 is replaced only when errno is EMFILE, and errno is read before any call that could
// change it. The text replaces whatever out held, and an empty text leaves out empty.
void FormatOsError(StrBuf* out, int code) {
  if (code == 0 && errno == EMFILE) code = EMFILE;
  std::string text;
  // A null locale, from either another character set or a failed newlocale, leads to the plain
  // branch, which leaves the thread's locale as it is.
  locale_t utf8 = GetCurrentCharSet() == CharSetApi::UTF_8 ? Utf8MessageLocale() : nullptr;
  if (utf8) {
    // strerror and gai_strerror translate under the thread's locale and encode in its codeset.
    locale_t old = uselocale(utf8);
    text = platform::WsaErrorText(code);
    // uselocale changes the calling thread only. The old locale goes back at once, so later
    // formatting in this thread does not pick up the UTF-8 one.
    uselocale(old);
  } else {
    text = platform::WsaErrorText(code);
  }
  out->Set(StrPtr(text.data(), static_cast<uint32_t>(text.size())));
}

void FormatLastOsError(StrBuf* out) { FormatOsError(out, errno); }

void FormatSocketError(StrBuf* out) { FormatOsError(out, GetSocketError()); }

// The mapping can join several errno values: EPIPE and ECONNRESET both read as 10054, so the
// socket number does not always lead back to the errno that was set.
int GetSocketError() { return platform::ErrnoToWsa(errno); }

bool SocketErrorPending() { return GetSocketError() != 0; }

void SetSocketErrorCode(int code) {
  if (code >= kSocketBase) {
    // WsaToErrno gives 0 for a number without an errno, and the number is then stored as it is. So
    // 10035 is stored as EAGAIN, while 11001 and 10500 stay in errno unchanged and GetSocketError
    // returns them again.
    int err = platform::WsaToErrno(code);
    errno = err ? err : code;
  } else {
    errno = code;
  }
}

const char* SocketErrorName(int code) {
  // The range check comes first, so null means "not a socket code", while a hole such as 10005
  // falls through the scan to "NO_ERROR". SetSocketError relies on this to have a non-null name
  // for the codes it passes.
  if (code < kSocketFirst || code > kSocketLast) return nullptr;
  for (const SocketName& n : kSocketNames)
    if (n.code == code) return n.name;
  return "NO_ERROR";
}

Error& Error::SetOsError(const char* operation, const char* argument) {
  ErrnoKeeper keep;
  // The code is taken from the keeper, not from errno again, and the three-argument form then
  // guards errno with a keeper of its own.
  return SetOsError(operation, argument, keep.Saved());
}

Error& Error::SetOsError(const char* operation, const char* argument, int code) {
  ErrnoKeeper keep;
  StrBuf text;
  FormatOsError(&text, code);
  return Set(MsgOs::OsError).AddTextArg(operation).AddTextArg(argument).AddArg(text);
}

Error& Error::SetSocketError(const char* operation, const char* argument) {
  ErrnoKeeper keep;
  return SetSocketError(operation, argument, keep.Saved());
}

// Chooses among three messages by the mapped code: outside 10001 to 11033 the plain system error,
// between the two named blocks a bare number, otherwise name and text. For example, ENOENT gives
// OsError, 10500 gives "unknown network error 500" and 10061 gives WSAECONNREFUSED with its text.
Error& Error::SetSocketError(const char* operation, const char* argument, int errnoCode) {
  ErrnoKeeper keep;
  int code = platform::ErrnoToWsa(errnoCode);
  if (code < kSocketFirst || code > kSocketLast) return SetOsError(operation, argument, errnoCode);
  int n = code - kSocketBase;
  // 112 stands for 10112, the last code of the lower block, and 1001 for 11001, the first of the
  // upper one. Unnamed codes inside a block, such as 10002, do not stop here and are reported as
  // "NO_ERROR". Extending the table past 10112 means moving this bound too.
  if (n > 112 && n < 1001) {
    return Set(MsgOs::UnknownSocketError).AddTextArg(operation).AddTextArg(argument).AddIntArg(n);
  }
  StrBuf text;
  // The text is asked for by the mapped code, not by errnoCode, so that it agrees with the name:
  // EPIPE is reported as WSAECONNRESET with the text of ECONNRESET.
  FormatOsError(&text, code);
  return Set(MsgOs::SocketError)
      .AddTextArg(operation)
      .AddTextArg(argument)
      .AddTextArg(SocketErrorName(code))
      .AddArg(text);
}

Error& Error::SetSocketError2(const char* operation, const char* argument) {
  ErrnoKeeper keep;
  return SetSocketError2(operation, argument, keep.Saved());
}

// Has no range split and adds no constant name: whatever the code, the message is OsError2 with
// the system's text. Being a separate message with its own variables, it can share one Error with
// a SetSocketError report, as when an IPv6 attempt and then an IPv4 attempt fail.
Error& Error::SetSocketError2(const char* operation, const char* argument, int code) {
  ErrnoKeeper keep;
  StrBuf text;
  FormatOsError(&text, platform::ErrnoToWsa(code));
  return Set(MsgOs::OsError2).AddTextArg(operation).AddTextArg(argument).AddArg(text);
}
