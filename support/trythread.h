// Starting a thread where the work can also be done without one: a system out of threads (or of
// memory for one) answers false, and the caller does the work itself, on its own thread.
#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <utility>

// Starts body on *thread, which must not be running a thread already.
template <class Body>
bool TryStartThread(std::thread* thread, Body&& body) {
  try {
    *thread = std::thread(std::forward<Body>(body));
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Runs body on a detached thread; false when none could start and body was not run.
template <class Body>
bool TryDetachThread(Body&& body) {
  std::thread thread;
  if (!TryStartThread(&thread, std::forward<Body>(body))) return false;
  thread.detach();
  return true;
}
