// KeepAlive: the break callback a connection asks while it waits, so that a long receive can be
// stopped from outside (a user interrupt, a cancelled command), and the base of every transport.
#pragma once

// The client engine hands one to a connection; the transports ask it after every wait of their
// duplex step while they want input, and end the step with "TCP receive interrupted by client."
// when it answers 0. The RPC layer and the transports never own it.
//
// Threads: called on the thread that owns the connection. ShouldContinue is called every poll
// period of a wait, so it must answer quickly and never block.
class KeepAlive {
 public:
  // The wait step when no one chooses another.
  static constexpr int kDefaultPollPeriod = 500;

  virtual ~KeepAlive() = default;

  // 1 to go on, 0 to stop.
  virtual int ShouldContinue() = 0;
  // Milliseconds between two questions. An answer below 1 leaves the asking transport on its own
  // step (500 ms, or net.maxwait when that is shorter).
  virtual int PollPeriod() { return kDefaultPollPeriod; }
};
