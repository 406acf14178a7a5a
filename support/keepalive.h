// KeepAlive: the break callback a long wait asks whether to go on, so that it can be stopped from
// outside (a user interrupt, a cancelled command). Connections and the waits for child processes
// ask it alike.
#pragma once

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
