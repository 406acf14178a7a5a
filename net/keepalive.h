// KeepAlive: the break callback a connection asks while it waits, so that a long receive can be
// stopped from outside (a user interrupt, a cancelled command), and the base of every transport;
// KeepAliveClock, the time since a transport last asked it.
#pragma once

#include <time.h>

#include <cstdint>

// The class itself lives in support/, where the waits for child processes ask it too.
//
// The client engine hands one to a connection; while their duplex step wants input the transports
// ask it after every wait, and also, when input keeps arriving without a wait (a peer that sends
// faster than its bytes are handled), at the first step once a poll period of real time has passed
// since the last question. So a callback may count its questions as elapsed poll periods, and a
// stop is seen within about one period on any stream. A step that answers 0 ends with "TCP receive
// interrupted by client.". The RPC layer and the transports never own it. A period below 1 leaves
// the asking transport on its own step (500 ms, or net.maxwait when that is shorter).
#include "support/keepalive.h"

// When a transport last asked its break callback (or was given one), on the system's coarse
// monotonic clock: a reading costs a few nanoseconds, so every step of a transfer may take one,
// and moves in ticks of a few milliseconds, well below any poll period. Belongs to one thread.
class KeepAliveClock {
 public:
  KeepAliveClock() { Restart(); }

  // The period starts over: a question was just answered, or a callback set.
  void Restart() { last_ = NowMs(); }
  // Whether periodMs have passed since the last Restart.
  bool Due(int periodMs) const { return NowMs() - last_ >= periodMs; }

 private:
  static int64_t NowMs() {
    timespec t{};
#ifdef CLOCK_MONOTONIC_COARSE
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
#else
    clock_gettime(CLOCK_MONOTONIC, &t);
#endif
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
  }

  int64_t last_ = 0;
};
