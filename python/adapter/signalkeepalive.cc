// The adapter's keep-alive: Python's pending signals are checked at every step of a wait.
#include "python/adapter/signalkeepalive.h"

#include "python/adapter/pythonclientuser.h"
#include "python/adapter/scopedgil.h"

int SignalKeepAlive::ShouldContinue() {
  if (!InterpreterFinalizing()) {
    ScopedGil gil;
    // Python's own C handler only records a signal; the handlers written in Python run here when
    // the waiting thread is the main one (on any other thread this finds nothing, and the main
    // thread gets the exception as usual).
    if (PyErr_CheckSignals() < 0) {
      user_->ParkCurrentException();
      signalled_ = true;
      return 0;
    }
  }
  return user_->ShouldContinue();
}
