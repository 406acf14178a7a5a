// The module's functions for its own tests.
#include "python/testhooks.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "python/adapter/pythonclientapi.h"
#include "python/adapter/pythonclientprogress.h"
#include "python/adapter/scopedgil.h"
#include "python/types/z7adapter.h"
#include "support/trythread.h"

const char kProgressReleasedOffLockDoc[] =
    "Deletes a progress indicator on a thread without the interpreter lock (for the module's "
    "tests)";
const char kLockAskedWhileFinalizingDoc[] =
    "Has a thread ask for the interpreter lock while it finalizes (for the module's tests)";

PyObject* ProgressReleasedOffLock(PyObject*, PyObject* args) {
  PyObject* adapter = nullptr;
  PyObject* progress = nullptr;
  if (!PyArg_ParseTuple(args, "O!O:_progress_released_off_lock", &Z7AdapterType, &adapter,
                        &progress)) {
    return nullptr;
  }
  PythonClientUser& user = reinterpret_cast<Z7AdapterObject*>(adapter)->payload->User();
  const Py_ssize_t before = Py_REFCNT(progress);
  PythonClientProgress* indicator = new (std::nothrow) PythonClientProgress(&user, progress);
  if (indicator == nullptr) return PyErr_NoMemory();
  bool heldThere = true;
  std::thread thread;
  if (!TryStartThread(&thread, [&] {
        heldThere = Z7PyHoldsLock();
        delete indicator;
      })) {
    delete indicator;
    PyErr_SetString(PyExc_RuntimeError, "no thread could be started");
    return nullptr;
  }
  // Joined with the lock kept: a thread that touched the count now would do it beside this one.
  thread.join();
  const Py_ssize_t afterDelete = Py_REFCNT(progress) - before;
  user.ReleaseDeferred();
  const Py_ssize_t afterRelease = Py_REFCNT(progress) - before;
  return Py_BuildValue("(NNnn)", PyBool_FromLong(Z7PyHoldsLock()), PyBool_FromLong(heldThere),
                       afterDelete, afterRelease);
}

namespace {

// What the asking thread and the finalizing one share.
struct FinalizingProbe {
  std::mutex mu;
  std::condition_variable changed;
  bool go = false;     // guarded by mu
  bool ended = false;  // guarded by mu
};

constexpr const char kProbeName[] = "Z7API._lock_asked_while_finalizing";

// Notes the asking thread's end when its frame unwinds: the interpreter ended the thread.
class EndedOnUnwind {
 public:
  explicit EndedOnUnwind(FinalizingProbe* probe) : probe_(probe) {}
  ~EndedOnUnwind() {
    std::lock_guard<std::mutex> lock(probe_->mu);
    probe_->ended = true;
    probe_->changed.notify_all();
  }
  EndedOnUnwind(const EndedOnUnwind&) = delete;
  EndedOnUnwind& operator=(const EndedOnUnwind&) = delete;

 private:
  FinalizingProbe* probe_;
};

void AskWhenLetGo(std::shared_ptr<FinalizingProbe> probe) {
  {
    std::unique_lock<std::mutex> lock(probe->mu);
    probe->changed.wait(lock, [&] { return probe->go; });
  }
  // Asked for outside the finalizing, the lock would wait for the thread that let this one go.
  if (!InterpreterFinalizing()) return;
  EndedOnUnwind noted(probe.get());
  ScopedGil gil;
}

void WriteOut(const char* text) {
  for (size_t left = std::strlen(text); left > 0;) {
    const ssize_t n = write(STDOUT_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void LetGo(PyObject* capsule) {
  auto* probe =
      static_cast<std::shared_ptr<FinalizingProbe>*>(PyCapsule_GetPointer(capsule, kProbeName));
  if (probe == nullptr) {
    PyErr_Clear();
    return;
  }
  const bool finalizing = InterpreterFinalizing();
  const int parkedBefore = ParkedThreads().load();
  std::unique_lock<std::mutex> lock((*probe)->mu);
  (*probe)->go = true;
  (*probe)->changed.notify_all();
  if (finalizing) {
    // A bound only against a thread that never runs; the answer comes at once otherwise.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(*probe)->ended && ParkedThreads().load() == parkedBefore &&
           std::chrono::steady_clock::now() < deadline) {
      (*probe)->changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    WriteOut((*probe)->ended                          ? "ended\n"
             : ParkedThreads().load() != parkedBefore ? "parked\n"
                                                      : "silent\n");
  }
  lock.unlock();
  delete probe;
}

}  // namespace

PyObject* LockAskedWhileFinalizing(PyObject*, PyObject*) {
  auto* probe = new (std::nothrow) std::shared_ptr<FinalizingProbe>();
  if (probe == nullptr) return PyErr_NoMemory();
  try {
    *probe = std::make_shared<FinalizingProbe>();
  } catch (const std::bad_alloc&) {
    delete probe;
    return PyErr_NoMemory();
  }
  if (!TryDetachThread([shared = *probe] { AskWhenLetGo(shared); })) {
    delete probe;
    PyErr_SetString(PyExc_RuntimeError, "no thread could be started");
    return nullptr;
  }
  PyObject* capsule = PyCapsule_New(probe, kProbeName, LetGo);
  if (capsule == nullptr) {
    // The thread must not wait for ever: it is let go outside the finalizing, so it just ends.
    {
      std::lock_guard<std::mutex> lock((*probe)->mu);
      (*probe)->go = true;
      (*probe)->changed.notify_all();
    }
    delete probe;
  }
  return capsule;
}
