// Tests of the operating-system and socket error texts: codes in and around the socket ranges
// turned into messages, the texts compared with the C library's own, and real socket failures on
// loopback.
#include "support/oserror.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/wsaerror.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/messages/msgos.h"
#include "support/strdict.h"

namespace {

std::string Var(const Error& e, const char* name) {
  StrDict* d = e.VarDict();
  const StrPtr* v = d ? d->Find(name) : nullptr;
  return v ? v->ToString() : "<absent>";
}

std::string StrError(int err) { return strerror(err); }

// Restores the current character set a test changes.
class ScopedCharSet {
 public:
  explicit ScopedCharSet(int cs) : saved_(GetCurrentCharSet()) { SetCurrentCharSet(cs); }
  ~ScopedCharSet() { SetCurrentCharSet(saved_); }

 private:
  int saved_;
};

TEST(OsErrorTest, SocketErrorMessagesByCode) {
  struct Row {
    const char* what;
    int err;       // stored as errno when setCode is false
    bool setCode;  // store err with SetSocketErrorCode instead
    const ErrorId* id;
    const char* errmsg;  // expected name (named codes), or the text for the other forms
    std::string errstr;  // expected system text (named codes)
  };
  const Row rows[] = {
      {"refused, from errno", ECONNREFUSED, false, &MsgOs::SocketError, "WSAECONNREFUSED",
       StrError(ECONNREFUSED)},
      {"refused, from the number", 10061, true, &MsgOs::SocketError, "WSAECONNREFUSED",
       StrError(ECONNREFUSED)},
      {"would block", EAGAIN, false, &MsgOs::SocketError, "WSAEWOULDBLOCK", StrError(EAGAIN)},
      {"interrupted", EINTR, false, &MsgOs::SocketError, "WSAEINTR", StrError(EINTR)},
      // A send to a dropped peer says EPIPE here; it reads as a reset connection.
      {"broken pipe", EPIPE, false, &MsgOs::SocketError, "WSAECONNRESET", StrError(ECONNRESET)},
      {"no name, no text", 10002, true, &MsgOs::SocketError, "NO_ERROR", ""},
      {"last numbered code", 10112, true, &MsgOs::SocketError, "WSAEREFUSED", ""},
      {"host not found", 11001, true, &MsgOs::SocketError, "WSAHOST_NOT_FOUND",
       gai_strerror(EAI_NONAME)},
      {"lookup try again", platform::GaiErrorToWsa(EAI_AGAIN, 0), true, &MsgOs::SocketError,
       "WSATRY_AGAIN", gai_strerror(EAI_AGAIN)},
      {"last lookup code", 11033, true, &MsgOs::SocketError, "WSA_IPSEC_NAME_POLICY_ERROR", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.setCode)
      SetSocketErrorCode(r.err);
    else
      errno = r.err;
    int before = errno;
    Error e;
    e.SetSocketError("connect", "127.0.0.1:1666");
    EXPECT_EQ(errno, before) << "the code must survive the report";
    ASSERT_TRUE(e.CheckId(*r.id));
    EXPECT_TRUE(e.IsError());
    EXPECT_EQ(Var(e, "operation"), "connect");
    EXPECT_EQ(Var(e, "arg"), "127.0.0.1:1666");
    EXPECT_EQ(Var(e, "errmsg"), r.errmsg);
    EXPECT_EQ(Var(e, "errstr"), r.errstr);
    EXPECT_EQ(e.FmtText().ToString(),
              std::string("connect: 127.0.0.1:1666: ") + r.errmsg + ", " + r.errstr);
  }
}

TEST(OsErrorTest, CodesInTheGapAndOutsideTheRange) {
  struct Row {
    int code;
    const ErrorId* id;
    const char* text;
  };
  const Row rows[] = {
      {10113, &MsgOs::UnknownSocketError, "read: socket: unknown network error 113"},
      {10500, &MsgOs::UnknownSocketError, "read: socket: unknown network error 500"},
      {11000, &MsgOs::UnknownSocketError, "read: socket: unknown network error 1000"},
      // Outside the socket range the report is the plain system error, with whatever text the
      // system has for the number.
      {10000, &MsgOs::OsError, "read: socket: "},
      {11034, &MsgOs::OsError, "read: socket: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    SetSocketErrorCode(r.code);
    EXPECT_EQ(GetSocketError(), r.code);
    Error e;
    e.SetSocketError("read", "socket");
    ASSERT_TRUE(e.CheckId(*r.id));
    EXPECT_EQ(e.FmtText().ToString(), r.text);
  }
}

TEST(OsErrorTest, AnOrdinarySystemErrorFallsBackToTheOsMessage) {
  errno = ENOENT;
  Error e;
  e.SetSocketError("open", "/no/such");
  ASSERT_TRUE(e.CheckId(MsgOs::OsError));
  EXPECT_EQ(Var(e, "errmsg"), StrError(ENOENT));
  EXPECT_EQ(e.FmtText().ToString(), "open: /no/such: " + StrError(ENOENT));
  EXPECT_EQ(errno, ENOENT);

  errno = EACCES;
  Error os;
  os.SetOsError("rename", "a");
  ASSERT_TRUE(os.CheckId(MsgOs::OsError));
  EXPECT_EQ(os.FmtText().ToString(), "rename: a: " + StrError(EACCES));
}

TEST(OsErrorTest, TwoFailuresInOneErrorKeepTheirOwnVariables) {
  Error e;
  SetSocketErrorCode(11001);
  e.SetSocketError2("connect (IPv6)", "[::1]:1666");
  errno = ECONNREFUSED;
  e.SetSocketError("connect", "127.0.0.1:1666");
  ASSERT_EQ(e.GetErrorCount(), 2);
  EXPECT_TRUE(e.CheckId(MsgOs::OsError2));
  EXPECT_TRUE(e.CheckIds(MsgOs::SocketError));
  EXPECT_EQ(e.FmtText().ToString(),
            "connect: 127.0.0.1:1666: WSAECONNREFUSED, " + StrError(ECONNREFUSED) +
                "\nconnect (IPv6): [::1]:1666: " + gai_strerror(EAI_NONAME));
}

TEST(OsErrorTest, FormatOsErrorTexts) {
  struct Row {
    const char* what;
    int code;
    int errnoBefore;
    int charset;
    std::string text;
  };
  const Row rows[] = {
      {"errno", ENOENT, 0, CharSetApi::NOCONV, StrError(ENOENT)},
      {"socket number", 10054, 0, CharSetApi::NOCONV, StrError(ECONNRESET)},
      {"lookup number", 11002, 0, CharSetApi::NOCONV, gai_strerror(EAI_AGAIN)},
      {"zero while errno says too many files", 0, EMFILE, CharSetApi::NOCONV, StrError(EMFILE)},
      {"zero", 0, 0, CharSetApi::NOCONV, ""},
      {"no text", 10002, 0, CharSetApi::NOCONV, ""},
      // The test runs in an untranslated locale, so the UTF-8 path must give the same text.
      {"utf-8 character set", ETIMEDOUT, 0, CharSetApi::UTF_8, StrError(ETIMEDOUT)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScopedCharSet cs(r.charset);
    StrBuf out("stale");
    errno = r.errnoBefore;
    FormatOsError(&out, r.code);
    EXPECT_EQ(out.ToString(), r.text);
  }
}

TEST(OsErrorTest, LastErrorAccessors) {
  errno = 0;
  EXPECT_FALSE(SocketErrorPending());
  EXPECT_EQ(GetSocketError(), 0);
  SetSocketErrorCode(10035);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(SocketErrorPending());
  EXPECT_EQ(GetSocketError(), 10035);
  StrBuf out;
  FormatSocketError(&out);
  EXPECT_EQ(out.ToString(), StrError(EAGAIN));
  errno = ENOTSOCK;
  FormatLastOsError(&out);
  EXPECT_EQ(out.ToString(), StrError(ENOTSOCK));
  SetSocketErrorCode(0);
  EXPECT_FALSE(SocketErrorPending());
}

TEST(OsErrorTest, SocketErrorNames) {
  struct Row {
    int code;
    const char* name;
  };
  const Row rows[] = {
      {10000, nullptr},      {10001, "NO_ERROR"},       {10004, "WSAEINTR"},
      {10005, "NO_ERROR"},   {10035, "WSAEWOULDBLOCK"}, {10071, "WSAEREMOTE"},
      {10072, "NO_ERROR"},   {10091, "WSASYSNOTREADY"}, {10109, "WSATYPE_NOT_FOUND"},
      {11004, "WSANO_DATA"}, {11034, nullptr},          {2, nullptr}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    const char* got = SocketErrorName(r.code);
    if (!r.name)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, r.name);
  }
}

// A real refused connection: a loopback socket bound but not listening refuses at once.
TEST(OsErrorTest, RefusedLoopbackConnection) {
  int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bound, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(bound, reinterpret_cast<sockaddr*>(&a), &len), 0);

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  ASSERT_NE(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(GetSocketError(), platform::WSAECONNREFUSED);
  Error e;
  e.SetSocketError("connect", "127.0.0.1");
  close(s);
  close(bound);
  EXPECT_EQ(e.FmtText().ToString(),
            "connect: 127.0.0.1: WSAECONNREFUSED, " + StrError(ECONNREFUSED));
}

// An unknown host, without asking any name server: a numeric-only lookup of a name.
TEST(OsErrorTest, UnknownHostFromTheLookup) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo("no-such-host", "1666", &hints, &res);
  ASSERT_NE(rc, 0);
  SetSocketErrorCode(platform::GaiErrorToWsa(rc, errno));
  Error e;
  e.SetSocketError("getaddrinfo", "no-such-host");
  EXPECT_EQ(Var(e, "errmsg"), "WSAHOST_NOT_FOUND");
  EXPECT_EQ(Var(e, "errstr"), gai_strerror(rc));
}

}  // namespace

// A code handed over explicitly gives the same text as the errno form and leaves errno alone, so a
// caller can report a code it kept across other calls.
TEST(OsErrorTest, AnExplicitCodeReadsLikeErrnoAndLeavesErrnoAlone) {
  struct Row {
    int code;
  };
  for (Row r : {Row{ENOENT}, Row{EACCES}, Row{ECONNREFUSED}, Row{ENOSPC}}) {
    SCOPED_TRACE(r.code);
    errno = r.code;
    Error fromErrno, fromErrnoSocket, fromErrnoSocket2;
    fromErrno.SetOsError("write", "f");
    fromErrnoSocket.SetSocketError("send", "s");
    fromErrnoSocket2.SetSocketError2("connect", "h");

    errno = EINTR;
    Error explicitOs, explicitSocket, explicitSocket2;
    explicitOs.SetOsError("write", "f", r.code);
    explicitSocket.SetSocketError("send", "s", r.code);
    explicitSocket2.SetSocketError2("connect", "h", r.code);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(explicitOs.FmtText().ToString(), fromErrno.FmtText().ToString());
    EXPECT_EQ(explicitSocket.FmtText().ToString(), fromErrnoSocket.FmtText().ToString());
    EXPECT_EQ(explicitSocket2.FmtText().ToString(), fromErrnoSocket2.FmtText().ToString());
  }
}
