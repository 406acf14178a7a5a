// The alternate-sync agent's reply lines as the handler reads them from its socket: the input is
// what the agent writes before it closes its end. Every line the handler hands out is checked
// against a second reading of the bytes (split at line feeds, one carriage return before each
// dropped, a last line without a line feed still a line): the same lines in the same order, then
// the end. A line longer than rpc.recv.maxbody may instead end the reading with "too long" (where
// the bytes happen to be cut decides), and an unterminated last line that long always does. Each
// line is then parsed as a reply, whose contract altsyncreply_fuzz checks.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/services/altsynchandler.h"
#include "platform/testing/fuzz_check.h"
#include "platform/testing/fuzz_tempdir.h"
#include "support/error.h"
#include "support/messages/msgclientinspect.h"
#include "support/pipeendpoint.h"
#include "support/strbuf.h"
#include "support/strbuftree.h"
#include "support/tunables.h"

namespace {

using platform::testing::Check;

constexpr size_t kMaxLine = 1024;  // rpc.recv.maxbody at its least

}  // namespace

class AltSyncReaderFuzz {
 public:
  static void Attach(ClientAltSyncHandler* h, PipeEndpoint* pipe) {
    h->pipe_.reset(pipe);
    h->started_ = 1;
  }
  static int Read(ClientAltSyncHandler* h, StrBuf* line, Error* e) {
    return h->ReadReplyLine(line, e);
  }
};

namespace {

int Listener(std::string* path) {
  static std::string where;
  static int fd = [] {
    where = platform::testing::FuzzTempDir("z7-altsyncreader-fuzz") + "/agent.sock";
    unlink(where.c_str());
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(s >= 0, "socket");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    Check(where.size() < sizeof a.sun_path, "socket path too long");
    where.copy(a.sun_path, where.size());
    Check(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
    Check(listen(s, 4) == 0, "listen");
    return s;
  }();
  *path = where;
  return fd;
}

// The second reading: every line, and whether the bytes end without a line feed.
std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t nl = bytes.find('\n', at);
    const bool last = nl == std::string::npos;
    if (last) nl = bytes.size();
    out.push_back(bytes.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

std::string Stripped(const std::string& line) {
  return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TunableTable::SetList(StrPtr(("rpc.recv.maxbody=" + std::to_string(kMaxLine)).c_str()));
  return 0;
}

// Input: the agent's bytes (at most 64 KiB, less than a socket holds, so they are written whole
// before the handler reads).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  static Client* client = new Client;
  std::string path;
  const int listener = Listener(&path);

  ClientAltSyncHandler handler(client);
  auto* pipe = new PipeEndpoint(StrPtr(path.c_str()));
  Error oe;
  pipe->Open(&oe);
  Check(!oe.Test(), "the handler did not connect");
  AltSyncReaderFuzz::Attach(&handler, pipe);
  const int agent = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  Check(agent >= 0, "accept");
  const int buffer = 256 << 10;
  setsockopt(agent, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(agent, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    Check(n > 0, "the agent's bytes did not fit the socket");
    sent += static_cast<size_t>(n);
  }
  shutdown(agent, SHUT_WR);

  const std::vector<std::string> lines = Lines(bytes);
  const bool unterminated = !bytes.empty() && bytes.back() != '\n';
  size_t i = 0;
  for (;; ++i) {
    StrBuf line;
    Error e;
    const int got = AltSyncReaderFuzz::Read(&handler, &line, &e);
    if (got == 0) {
      Check(!e.Test(), "the end came with an error");
      Check(i == lines.size(), "the reading ended before the last line");
      break;
    }
    Check(i < lines.size(), "a line was read that the bytes do not hold");
    if (got < 0) {
      Check(e.CheckId(MsgClientInspect::AltSyncTooLong), "the reading failed, not for length");
      Check(lines[i].size() > kMaxLine, "a line within the limit was refused as too long");
      break;
    }
    Check(got == 1 && !e.Test(), "a line came with an error");
    Check(line.ToString() == Stripped(lines[i]), "a line differs from the second reading");
    Check(!(unterminated && i + 1 == lines.size() && lines[i].size() > kMaxLine),
          "an unterminated line past the limit was handed out");
    StrBufTree answer;
    Error pe;
    const int result =
        ClientAltSyncHandler::ParseReply(line, StrPtr("sync"), &answer, nullptr, &pe);
    Check(result == 0 || result == 1, "a reply parsed to neither outcome");
  }
  close(agent);
  return 0;
}
