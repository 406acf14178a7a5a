// The module's functions for its own tests, which reach what no script can: a progress indicator
// deleted on a thread without the interpreter lock, and a library thread asking for the lock while
// the interpreter finalizes. Their names start with "_": no script is meant to call them.
#pragma once

#include "python/compat.h"

// _progress_released_off_lock(adapter, progress): makes a progress indicator of the adapter on
// progress and deletes it on a thread of its own while this thread keeps the lock. Returns
// (this thread holds the lock, the other thread held it, progress's reference count after the
// deletion, after the adapter's deferred releases), both counts relative to the one before.
PyObject* ProgressReleasedOffLock(PyObject* module, PyObject* args);
extern const char kProgressReleasedOffLockDoc[];

// _lock_asked_while_finalizing(): starts a thread that waits without the lock and returns a
// capsule. When the capsule goes while the interpreter finalizes (held by a module that the
// finalizing clears), the finalizing thread lets the waiting thread ask for the lock and, keeping
// the lock itself, waits until that thread parked or was ended, then writes "parked" or "ended"
// and a newline to standard output. A capsule that goes earlier only lets the thread end.
PyObject* LockAskedWhileFinalizing(PyObject* module, PyObject* args);
extern const char kLockAskedWhileFinalizingDoc[];
