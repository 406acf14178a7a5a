// The wire as the benchmarks' own peers speak it: framing messages the way the client reads them
// and reading the client's replies, written here so no peer depends on the library under
// measurement.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// Reads exactly n bytes; false on a close or an error first.
inline bool RecvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Writes all n bytes; false when the other side went away.
inline bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

inline void AddVar(std::string* body, const std::string& name, const std::string& value) {
  body->append(name);
  body->push_back('\0');
  const uint32_t n = static_cast<uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) body->push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  body->append(value);
  body->push_back('\0');
}

inline std::string Body(std::initializer_list<std::pair<std::string, std::string>> vars) {
  std::string body;
  for (const auto& [n, v] : vars) AddVar(&body, n, v);
  return body;
}

// One message: the five-byte header (a check byte over the little-endian length) and the body.
inline std::string Frame(const std::string& body) {
  std::string out(5, '\0');
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out[0] = static_cast<char>(out[1] ^ out[2] ^ out[3] ^ out[4]);
  return out + body;
}

// Every variable of a body as (name, (value offset, value length)); false for a malformed body.
using Vars = std::vector<std::pair<std::string, std::pair<size_t, uint32_t>>>;
inline bool ParseBody(const char* body, size_t n, Vars* vars) {
  vars->clear();
  size_t at = 0;
  while (at < n) {
    const void* nul = std::memchr(body + at, 0, n - at);
    if (!nul) return false;
    const size_t end = static_cast<size_t>(static_cast<const char*>(nul) - body);
    if (end + 5 > n) return false;
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i)
      len |= static_cast<uint32_t>(static_cast<unsigned char>(body[end + 1 + i])) << (8 * i);
    const size_t value = end + 5;
    if (value + len + 1 > n) return false;
    vars->emplace_back(std::string(body + at, end - at), std::make_pair(value, len));
    at = value + len + 1;
  }
  return true;
}
inline bool ParseBody(const std::vector<char>& body, size_t n, Vars* vars) {
  return ParseBody(body.data(), n, vars);
}

// The client's messages on one connection, one at a time. Reads as a server's buffered reader
// does, as much as the socket holds at once, so a stream of small messages costs the peer a few
// large receives rather than two per message, and the peer takes no more of the machine than a
// server would. Nothing else may read the socket while a reader is in use.
class MessageReader {
 public:
  explicit MessageReader(int fd, size_t bufferSize = size_t{1} << 20) : fd_(fd), in_(bufferSize) {}

  // The next message; false on a close, an error or a malformed message.
  bool Next() {
    start_ += length_;
    length_ = 0;
    if (!Fill(5)) return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<uint32_t>(static_cast<unsigned char>(in_[start_ + 1 + i])) << (8 * i);
    if (!Fill(size_t{5} + n)) return false;
    start_ += 5;
    length_ = n;
    return ParseBody(in_.data() + start_, n, &vars_);
  }

  // The first value of name in the current message, or "" without one.
  std::string Value(const char* name) const {
    for (const auto& [k, v] : vars_)
      if (k == name) return std::string(Body() + v.first, v.second);
    return std::string();
  }

  // f(name, value) for every variable of the current message, in order: one pass, for a reply of
  // thousands of variables, where looking each one up by name would cost the peer their square.
  template <typename F>
  void ForEachVar(F f) const {
    for (const auto& [k, v] : vars_) f(k, std::string_view(Body() + v.first, v.second));
  }

  // The bytes of every value of name in the current message.
  int64_t ValueBytes(const char* name) const {
    int64_t n = 0;
    for (const auto& [k, v] : vars_)
      if (k == name) n += v.second;
    return n;
  }

  // "flush2" with the current message's variables, as the server answers "flush1".
  std::string FlushReply() const {
    std::string reply;
    for (const auto& [k, v] : vars_)
      if (k != "func") AddVar(&reply, k, std::string(Body() + v.first, v.second));
    AddVar(&reply, "func", "flush2");
    return Frame(reply);
  }

  // Socket receives so far.
  int64_t Receives() const { return receives_; }

 private:
  const char* Body() const { return in_.data() + start_; }

  // At least want unread bytes from start_ on; false when the stream ends first.
  bool Fill(size_t want) {
    if (end_ - start_ >= want) return true;
    if (start_ > 0) {
      std::memmove(in_.data(), in_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (in_.size() < want) in_.resize(want);
    while (end_ < want) {
      const ssize_t r = recv(fd_, in_.data() + end_, in_.size() - end_, 0);
      if (r <= 0) return false;
      ++receives_;
      end_ += static_cast<size_t>(r);
    }
    return true;
  }

  int fd_;
  std::vector<char> in_;
  size_t start_ = 0, end_ = 0;  // unread bytes; the current body starts at start_
  uint32_t length_ = 0;         // the current body's length, consumed by the next Next
  int64_t receives_ = 0;
  Vars vars_;
};

// A loopback listener on a free port; its "127.0.0.1:PORT" goes to *port. -1 on failure.
inline int ListenLoopback(std::string* port, int backlog = 8) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, backlog) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listener);
    return -1;
  }
  *port = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return listener;
}

// CPU time (user and system) of the whole process (RUSAGE_SELF), of its waited-for children
// (RUSAGE_CHILDREN) or of the calling thread (RUSAGE_THREAD), in nanoseconds.
inline int64_t ProcessCpuNs(int who) {
  rusage u{};
  getrusage(who, &u);
  return (static_cast<int64_t>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000 +
         (static_cast<int64_t>(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000;
}

// What serving one connection cost the peer: the processor time of its threads and its socket
// receives.
struct PeerCost {
  int64_t cpuNs = 0;
  int64_t receives = 0;
};

// One connection of a peer that answers a command with prepared requests: "protocol" and "flush1"
// answered; "user-<command>" answered with the requests, written by a thread of their own so the
// client's replies are read meanwhile, and any other "user-" command (such as one the client runs
// on its own before the command) with "release"; every other message goes to onReply(reader),
// which answers true once the last reply expected is in, and "release" then ends the command;
// "release2" or a close ends the connection, which is closed on return.
template <typename OnReply>
PeerCost ServeRequests(int fd, const std::string& command, const std::string& requests,
                       OnReply onReply) {
  const int64_t cpu0 = ProcessCpuNs(RUSAGE_THREAD);
  const std::string start = "user-" + command;
  const std::string protocol = Frame(Body({{"server2", "60"}, {"func", "protocol"}}));
  const std::string release = Frame(Body({{"func", "release"}}));
  std::thread writer;
  std::atomic<int64_t> writerCpu{0};
  MessageReader r(fd);
  while (r.Next()) {
    const std::string func = r.Value("func");
    if (func == "protocol") {
      if (!SendAll(fd, protocol)) break;
    } else if (func == "flush1") {
      if (!SendAll(fd, r.FlushReply())) break;
    } else if (func == start && !writer.joinable()) {
      writer = std::thread([&] {
        const int64_t c0 = ProcessCpuNs(RUSAGE_THREAD);
        SendAll(fd, requests);
        writerCpu = ProcessCpuNs(RUSAGE_THREAD) - c0;
      });
    } else if (func.rfind("user-", 0) == 0) {
      if (!SendAll(fd, release)) break;
    } else if (func == "release2") {
      break;
    } else if (onReply(std::as_const(r))) {
      if (writer.joinable()) writer.join();
      if (!SendAll(fd, release)) break;
    }
  }
  if (writer.joinable()) {
    shutdown(fd, SHUT_RDWR);
    writer.join();
  }
  close(fd);
  return {ProcessCpuNs(RUSAGE_THREAD) - cpu0 + writerCpu.load(), r.Receives()};
}

}  // namespace bench
