// Helpers for the network tests: connected loopback socket pairs made with plain system calls (so a
// fault in the endpoint cannot hide a fault in the transport), a recording
// debug sink and break callbacks that count their calls.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/nettransport.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/keepalive.h"
#include "support/messages/msgnet.h"
#include "support/strbuf.h"
#include "support/tunables.h"

namespace net::testing {

// A connected TCP pair on the loopback address of family: the connecting end and the accepted
// end, both blocking and close-on-exec. False (and both -1) when the family cannot be bound here.
inline bool MakeTcpPair(int family, int* connecting, int* accepted) {
  *connecting = *accepted = -1;
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) < 0 || listen(listener, 1) < 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    close(listener);
    return false;
  }
  int c = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), len) < 0) {
    if (c >= 0) close(c);
    close(listener);
    return false;
  }
  int a = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (a < 0) {
    close(c);
    return false;
  }
  *connecting = c;
  *accepted = a;
  return true;
}

// Whether bytes (or the end of the stream) wait on fd right now.
// A TCP socket listening on 127.0.0.1 at a port the system picks, with the given queue of
// connections waiting to be accepted; -1 when any step fails. *address receives the address it
// listens on (its port in network order), for a test that connects to it itself.
inline int ListenSocketOnLoopback(int backlog, sockaddr_in* address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *address = a;
  return fd;
}

inline bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Writes all of data; false on failure.
inline bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads exactly n bytes; false on end of stream or failure.
inline bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Collects the calling thread's trace lines while installed, at the given net and ssl levels.
class TraceRecorder : public DebugSink {
 public:
  explicit TraceRecorder(int netLevel, int sslLevel = 0)
      : savedSink_(DebugOut::SetThreadSink(this)),
        savedNet_(TunableTable::ThreadOverride(kDebugNet)),
        savedSsl_(TunableTable::ThreadOverride(kDebugSsl)) {
    TunableTable::SetThreadOverride(kDebugNet, netLevel);
    TunableTable::SetThreadOverride(kDebugSsl, sslLevel);
  }
  ~TraceRecorder() override {
    TunableTable::SetThreadOverride(kDebugNet, savedNet_);
    TunableTable::SetThreadOverride(kDebugSsl, savedSsl_);
    DebugOut::SetThreadSink(savedSink_);
  }
  void Emit() override { text_.append(Buffer().Text(), Buffer().Length()); }
  const std::string& Text() const { return text_; }
  bool Has(const std::string& line) const { return text_.find(line) != std::string::npos; }

 private:
  DebugSink* savedSink_;
  int savedNet_;
  int savedSsl_;
  std::string text_;
};

// Answers "go on" a given number of times, then "stop"; counts every question.
class CountingKeepAlive : public KeepAlive {
 public:
  CountingKeepAlive(int goOnFor, int pollPeriod) : goOnFor_(goOnFor), pollPeriod_(pollPeriod) {}
  int ShouldContinue() override { return calls_.fetch_add(1) < goOnFor_ ? 1 : 0; }
  int PollPeriod() override { return pollPeriod_; }
  int Calls() const { return calls_.load(); }

 private:
  int goOnFor_;
  int pollPeriod_;
  std::atomic<int> calls_{0};
};

// A peer that floods: writes blocks to fd as fast as they are taken, until a write fails (the
// reader closed its end).
inline void FloodSocket(int fd) {
  const std::vector<char> block(64 * 1024, 'f');
  while (WriteAll(fd, block.data(), block.size())) {
  }
}

// What a reader of a flood saw: how long it read, and whether a receive ended the reading (its
// error, if any, in the Error given to ReadFlood) before the time limit.
struct FloodReading {
  int64_t ms = 0;
  bool ended = false;
};

// Gives t the break callback keepAlive, then receives from it in pieces of at most piece bytes (up
// to 4 KiB) with a pause of pauseMs after each, as a client that writes what it receives to a slow
// disk, until a receive returns 0 or less or limitMs have passed. A peer that sends faster than
// that never makes a receive wait. The reading is timed from just before the callback is set, where
// the transport's periods start, so the time it reports is never shorter than what the transport
// counted.
inline FloodReading ReadFlood(NetTransport* t, KeepAlive* keepAlive, int pauseMs, int limitMs,
                              Error* e, int piece = 4096) {
  const auto start = std::chrono::steady_clock::now();
  t->SetKeepAlive(keepAlive);
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  FloodReading r;
  char buffer[4096];
  if (piece < 1 || piece > static_cast<int>(sizeof buffer)) piece = sizeof buffer;
  while (elapsed() < limitMs) {
    if (t->Receive(buffer, piece, e) <= 0) {
      r.ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  r.ms = elapsed();
  return r;
}

// The readings of a flood every transport's test makes: a break callback asked every kFloodPeriodMs
// that says "stop" at its fifth question, and one that never does, read for 600 ms.
constexpr int kFloodPeriodMs = 50;
struct FloodCase {
  const char* name;
  int goOnFor;  // the callback's "go on" answers before "stop"; -1: never stops
  int limitMs;  // the reading's own end
  // The goOnFor of a CountingKeepAlive for the row.
  int GoOnAnswers() const { return goOnFor < 0 ? 1 << 30 : goOnFor; }
};
inline constexpr FloodCase kFloodCases[] = {
    {"stopped at the fifth question", 4, 3000},
    {"never stopped, read for 600 ms", -1, 600},
};

// What must hold after a flood read under row k, whose callback was asked questions times (its
// error in e): the questions count the periods that passed, never the reads, and a "stop" ended
// the reading within about a period of the question.
inline void ExpectFloodQuestions(const FloodCase& k, const FloodReading& r, const Error& e,
                                 int questions) {
  SCOPED_TRACE(std::to_string(questions) + " questions in " + std::to_string(r.ms) + " ms");
  EXPECT_GE(questions, r.ms * 7 / 10 / kFloodPeriodMs);
  EXPECT_LE(questions, r.ms / kFloodPeriodMs + 2);
  if (k.goOnFor >= 0) {
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(e.CheckId(MsgNet::TcpRecvInterrupted)) << e.FmtText().Text();
    EXPECT_EQ(questions, k.goOnFor + 1);
    EXPECT_LT(r.ms, (k.goOnFor + 2) * kFloodPeriodMs + 300);
  } else {
    EXPECT_FALSE(r.ended) << e.FmtText().Text();
  }
}

// Bytes that are neither trivial to compress nor random: runs and noise, so both the copy and the
// match paths of deflate are used.
inline std::vector<char> TestBytes(size_t n, uint32_t seed) {
  std::vector<char> out(n);
  uint32_t x = seed * 2654435761u + 1;
  size_t i = 0;
  while (i < n) {
    x = x * 1103515245u + 12345u;
    size_t run = (x >> 16) % 64 + 1;
    bool noise = (x >> 8) & 1;
    for (size_t k = 0; k < run && i < n; ++k, ++i) {
      if (noise) x = x * 1103515245u + 12345u;
      out[i] = static_cast<char>(noise ? (x >> 16) : ('a' + (run % 26)));
    }
  }
  return out;
}

}  // namespace net::testing
