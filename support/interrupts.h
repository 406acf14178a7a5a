// Ctrl-C handling for the whole process: objects register clean-up callbacks that run when an
// interrupt ends the process, code can hold interrupts off around work that must not be cut, and
// the console's echo can be switched off for a password and is put back even when Ctrl-C arrives
// meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/console.h"

// The one process-wide dispatcher of SIGINT. Its handler is installed when the program is loaded,
// unless the host already had a handler of its own there (then the dispatcher stays passive until
// Install replaces the "ignore" setting, after an external tool has run).
//
// The signal handler itself only writes one byte to a pipe; a dispatcher thread of the library
// reads it and, when interrupts are not blocked, marks the interrupt handled, puts back the handler
// that Install replaced (so a second Ctrl-C acts as it would have without us), runs every
// registered callback (newest first) and ends the process with exit status -1. With the
// exit-at-once flag set it ends the process without running callbacks.
//
// Callbacks run on the dispatcher thread while the rest of the process goes on, under the
// dispatcher's mutex (recursive, so a callback may itself call Add, Remove, Block or Unblock).
// Remove takes the same mutex, so an object that removes its callback before it goes away is never
// used by a callback after that; once callbacks have started, Remove waits until the process ends.
//
// A host that owns SIGINT itself (an interpreter that turns Ctrl-C into an exception of its own)
// says so once with LeaveSignalsToHost; the dispatcher then never touches the signal again.
//
// A child made by fork starts with no callbacks (the parent's clean-up is not its business) and
// gets a dispatcher thread of its own on its first Add or Install.
class InterruptDispatcher {
 public:
  using Callback = void (*)(void* arg);

  // The exit status of a process ended by an interrupt.
  static constexpr int kExitStatus = -1;

  // Points SIGINT at OnSignal and remembers the handler it replaced; when that was a function of
  // the host's (neither the default nor "ignore"), it is left in place instead. Nothing once the
  // signals are left to the host.
  static void Install();

  // From now on the host alone handles SIGINT: a handler of ours in place (the one installed at
  // load) gives way to the handling it replaced, and Install and IgnoreInterrupts change nothing.
  // Callbacks may still be added and removed but no interrupt runs them: the objects that
  // registered them clean up when they go away. Never undone; for the whole process.
  static void LeaveSignalsToHost();
  static bool SignalsLeftToHost();

  // Registers fn(arg) at the head of the list. Nothing while the exit-at-once flag is set.
  static void Add(Callback fn, void* arg);
  // Removes the first callback in the list (the newest) registered with arg. Nothing while the
  // exit-at-once flag is set.
  static void Remove(void* arg);

  // While the block count is above 0, an interrupt only sets the pending flag. Unblock never takes
  // the count below 0 and never delivers a pending interrupt.
  static void Block();
  static void Unblock();
  static int BlockCount();

  static void SetExitAtOnce();
  static void ClearExitAtOnce();
  static bool ExitsAtOnce();

  // An interrupt has been acted on (the process is ending).
  static bool Interrupted();
  // An interrupt arrived while interrupts were blocked and has not been taken yet.
  static bool InterruptPending();
  // Clears the pending flag; true when it was set. The command that ends because of a held
  // interrupt takes it, so that one Ctrl-C stops one command and not every later one.
  static bool TakeInterruptPending();
  // How many interrupts have arrived while blocked since the process started; it only grows, so a
  // caller that noted it before blocking learns whether an interrupt came meanwhile without taking
  // the pending flag from the command that will end because of it.
  static uint64_t HeldInterrupts();

  // Returns once every interrupt that reached this process's handler before the call has been seen
  // by the dispatcher thread (and so is recorded as pending, or is ending the process). For tests,
  // and for code that must not read InterruptPending ahead of a signal it raised itself.
  static void WaitForDispatch();

  // The SIGINT handler: writes one byte to the dispatcher's pipe.
  static void OnSignal(int sig);
};

// Sets SIGINT to be ignored (around an external tool that shares the console; Install afterwards).
// Nothing once the signals are left to the host.
void IgnoreInterrupts();

// Console echo off on standard input for the object's lifetime (nothing changes when standard input
// is not a terminal). Destruction restores the mode and writes a line feed to standard output,
// since the user's Enter was not echoed. When Ctrl-C ends the process meanwhile, the interrupt
// callback does the same. The object may live anywhere: the callback never deletes it, and the
// destructor removes the callback before the object goes away.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  static void OnInterrupt(void* self);

 private:
  platform::ConsoleEchoState modes_;
  std::atomic<bool> registered_{false};
};
