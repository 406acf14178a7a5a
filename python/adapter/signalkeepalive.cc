// The adapter's keep-alive: Python's pending signals are checked at every step of a wait.
#include "python/adapter/signalkeepalive.h"

#include "python/adapter/pythonclientuser.h"
#include "python/adapter/pythonkeepalive.h"
#include "python/adapter/scopedgil.h"

int SignalKeepAlive::ShouldContinue() {
  // Every later wait of the call stops too: a parallel transfer stopped by the signal goes back to
  // its command, which must not go on with its own connection.
  if (signalled_.load()) return 0;
  if (InterpreterFinalizing()) {
    // No Python runs any more. A command begun before (a daemon thread's) is stopped, so that it
    // and its transfer tasks end while the module's exit hook waits, before the process tears
    // down what they use; one the finalizing thread itself runs (from a finalizer) goes on.
    return byFinalizingThread_.load() ? user_->ShouldContinue() : 0;
  }
  ScopedGil gil;
  // Python's own C handler only records a signal; the handlers written in Python run here when
  // the waiting thread is the main one (on any other thread this finds nothing, and the main
  // thread gets the exception as usual).
  if (PyErr_CheckSignals() < 0) {
    user_->ParkCurrentException();
    signalled_ = true;
    return 0;
  }
  if (user_->ShouldContinue() == 0) return 0;
  // Its period (0: the transport's step) would only make the signal check slower; both are
  // asked at this keep-alive's step.
  if (PythonKeepAlive* callback = break_.load()) return callback->AskLocked();
  return 1;
}
