// KeepAlive: the break callback a long wait asks whether to go on, so that it can be stopped from
// outside (a user interrupt, a cancelled command). Connections and the waits for child processes
// ask it alike. KeepAliveClock, the time since a wait last asked it, and KeepAliveAsker, the one
// way every wait asks: a callback and its clock.
#pragma once

#include <time.h>

#include <cstdint>

// The one who waits never owns it and asks it on its own thread, at most a period apart while the
// wait lasts.
//
// Threads: called on the thread that waits. ShouldContinue is called every poll period of a wait,
// so it must answer quickly and never block.
class KeepAlive {
 public:
  // The wait step when no one chooses another.
  static constexpr int kDefaultPollPeriod = 500;

  virtual ~KeepAlive() = default;

  // 1 to go on, 0 to stop.
  virtual int ShouldContinue() = 0;
  // Milliseconds between two questions. An answer below 1 leaves the one who asks on its own step
  // (kDefaultPollPeriod, or for a connection net.maxwait when that is shorter).
  virtual int PollPeriod() { return kDefaultPollPeriod; }
};

// When a wait last asked its break callback (or was given one), on the system's coarse monotonic
// clock: a reading costs a few nanoseconds, so every step of a transfer may take one, and moves in
// ticks of a few milliseconds, well below any poll period. Belongs to one thread.
class KeepAliveClock {
 public:
  KeepAliveClock() { Restart(); }

  // The period starts over: a question was just answered, or a callback set.
  void Restart() { last_ = NowMs(); }
  // Whether periodMs have passed since the last Restart.
  bool Due(int periodMs) const { return NowMs() - last_ >= periodMs; }
  // Milliseconds until periodMs have passed since the last Restart; 0 once they have.
  int MsUntilDue(int periodMs) const {
    const int64_t left = last_ + periodMs - NowMs();
    return left > 0 ? static_cast<int>(left) : 0;
  }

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

// How every wait asks its break callback: the transports' receive steps, a connect, a TLS
// handshake, the waits for a child process and the parallel transfer's wait for its tasks. A wait
// that wants to be stoppable asks at least once a poll period of real time (the callback's period,
// or the asker's own step when it answers below 1); where a wait of a whole period ends with
// nothing, it asks after it, and where bytes keep arriving without a wait, it asks when the clock
// says a period has passed since the last question. So a callback may count its questions as
// elapsed poll periods, and a stop is seen within about one period.
//
// The callback is not owned. Belongs to the one thread that waits.
class KeepAliveAsker {
 public:
  KeepAliveAsker() = default;
  explicit KeepAliveAsker(KeepAlive* keepAlive) : keepAlive_(keepAlive) {}

  // The callback to ask from now on (null: none); its period starts now.
  void Set(KeepAlive* keepAlive) {
    keepAlive_ = keepAlive;
    clock_.Restart();
  }
  KeepAlive* Get() const { return keepAlive_; }
  // The period starts over without a question (a new wait begins).
  void Restart() { clock_.Restart(); }
  bool IsSet() const { return keepAlive_ != nullptr; }

  // The callback's poll period, or ownStep when it answers below 1 or none is set.
  int Period(int ownStep = KeepAlive::kDefaultPollPeriod) const {
    const int period = keepAlive_ ? keepAlive_->PollPeriod() : 0;
    return period >= 1 ? period : ownStep;
  }
  // Asks the callback, which must be set: true to go on. The period starts over.
  bool Ask() {
    const bool goOn = keepAlive_->ShouldContinue() != 0;
    clock_.Restart();
    return goOn;
  }
  // Whether a callback is set and a period has passed since it was last asked.
  bool Due(int ownStep = KeepAlive::kDefaultPollPeriod) const {
    return keepAlive_ && clock_.Due(Period(ownStep));
  }
  // Asks when a question is due: false only when it was asked and said stop.
  bool GoOnWhenDue(int ownStep = KeepAlive::kDefaultPollPeriod) { return !Due(ownStep) || Ask(); }
  // Milliseconds until the next question is due (0: now); -1 without a callback.
  int MsUntilDue(int ownStep = KeepAlive::kDefaultPollPeriod) const {
    return keepAlive_ ? clock_.MsUntilDue(Period(ownStep)) : -1;
  }

 private:
  KeepAlive* keepAlive_ = nullptr;
  KeepAliveClock clock_;
};
