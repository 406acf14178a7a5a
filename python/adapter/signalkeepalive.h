// SignalKeepAlive: the keep-alive every wait of an adapter's connect or command runs under, so that
// Ctrl-C (or any Python signal handler that raises) stops the wait, and an output handler's cancel
// request still stops its command.
#pragma once

#include <atomic>

#include "support/keepalive.h"

class PythonClientUser;
class PythonKeepAlive;

// Installed on the adapter's client for the adapter's whole life. Each question takes the
// interpreter lock for a moment and runs the Python signal handlers that are due; one that raises
// stops the wait (the transport then fails with "TCP receive interrupted by client." and the
// connection is dropped), its exception is parked on the user and Signalled becomes true, and
// every question after it is answered 0 until Clear. Otherwise
// the answer is the user's keep-going flag (0 once an output handler asked to cancel), and then,
// while the keep-going flag says go on, the break callback's answer (0 stops the wait too).
// Once the interpreter is finalizing the answer is 0, unless the finalizing thread itself made the
// call (SetByFinalizingThread): then it is the keep-going flag alone.
//
// Threads: asked on the thread that waits (for a parallel transfer, the thread that waits for its
// tasks), while the adapter has released the interpreter lock; never runs Python once the
// interpreter is finalizing. Signalled, Clear and SetByFinalizingThread are used by the adapter
// with the lock held.
class SignalKeepAlive : public KeepAlive {
 public:
  // Short enough that Ctrl-C stops a wait well within half a second; the lock is taken once per
  // period only while a wait lasts.
  static constexpr int kPollPeriod = 100;

  // user is not owned and must outlive this object.
  explicit SignalKeepAlive(PythonClientUser* user) : user_(user) {}

  int ShouldContinue() override;
  int PollPeriod() override { return kPollPeriod; }

  // A signal handler's exception stopped a wait since the last Clear.
  bool Signalled() const { return signalled_.load(); }
  // The break keep-alive asked from now on (null: none); not owned. The one replaced may still be
  // in use by a wait that asked before the change: its owner deletes it only after the wait.
  void SetBreak(PythonKeepAlive* keepAlive) { break_ = keepAlive; }
  void Clear() { signalled_ = false; }
  // Whether the blocking call the waits belong to was made by the thread that finalizes the
  // interpreter; set before each outermost call.
  void SetByFinalizingThread(bool finalizing) { byFinalizingThread_ = finalizing; }

 private:
  PythonClientUser* user_;
  // Written by the waiting thread, read by the adapter once the wait is over.
  std::atomic<bool> signalled_{false};
  std::atomic<PythonKeepAlive*> break_{nullptr};
  std::atomic<bool> byFinalizingThread_{false};
};
