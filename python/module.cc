// The Z7API module: its definition and state, PyInit_Z7API and the module function identify (the
// personal-server functions are in personal.cc).
#include <openssl/crypto.h>
#include <pthread.h>

#include <chrono>
#include <cstring>

#include "python/adapter/packageclasses.h"
#include "python/adapter/scopedgil.h"
#include "python/personal.h"
#include "python/testhooks.h"
#include "python/types/z7actionmergedata.h"
#include "python/types/z7adapter.h"
#include "python/types/z7map.h"
#include "python/types/z7mergedata.h"
#include "python/types/z7message.h"
#include "python/version.h"
#include "support/banner.h"
#include "support/interrupts.h"
#include "support/strbuf.h"

namespace {

// --- Module state: the module exception "Z7API.Error"

struct ModuleState {
  PyObject* error;
};

ModuleState* StateOf(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

int ModuleTraverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = StateOf(module);
  if (state != nullptr) Py_VISIT(state->error);
  return 0;
}

int ModuleClear(PyObject* module) {
  ModuleState* state = StateOf(module);
  if (state != nullptr) Py_CLEAR(state->error);
  return 0;
}

// --- Module functions

PyObject* Identify(PyObject*, PyObject*) {
  StrBuf ident;
  MakeVersionIdent(kZ7PythonProgram, kZ7PythonRelease, kZ7PythonChange, &ident);
  VersionIdent id{ident.Text(), BuildDate()};
  StrBuf banner;
  // Build mode 0: the library is built with the extension layer, although this module never
  // switches extensions on.
  WriteVersionBanner(id, &banner, 0);
  return PyUnicode_DecodeUTF8(banner.Text(), banner.Length(), "replace");
}

PyMethodDef kModuleMethods[] = {
    {"identify", Identify, METH_NOARGS, "Identify module version"},
    {"dvcs_init", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(DvcsInit)),
     METH_VARARGS | METH_KEYWORDS, kDvcsInitDoc},
    {"dvcs_clone", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(DvcsClone)),
     METH_VARARGS | METH_KEYWORDS, kDvcsCloneDoc},
    {"_progress_released_off_lock", ProgressReleasedOffLock, METH_VARARGS,
     kProgressReleasedOffLockDoc},
    {"_lock_asked_while_finalizing", LockAskedWhileFinalizing, METH_NOARGS,
     kLockAskedWhileFinalizingDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "Z7API",        "Z7 Python Adapter Module",
    sizeof(ModuleState),   kModuleMethods, nullptr,
    ModuleTraverse,        ModuleClear,    nullptr,
};

// --- The end of the process

// How long the process's end waits for commands still running on a script's daemon threads.
constexpr std::chrono::milliseconds kExitWait(2000);

// Runs once the interpreter has finalized, before the process's exit handlers. A command that a
// daemon thread was running is being stopped (every wait answers stop once the interpreter
// finalizes) and ends with its transfer tasks in a moment; the exit handlers must not destroy
// what those threads use (static objects, the digests' library state) under them. A thread that
// never comes back (one parked in a callback) is waited for only up to the limit.
void WaitForRunningCommands() { WaitForCallsWithoutLock(kExitWait); }

// Once per process, before any digest or connection: OpenSSL keeps its state until the process
// has ended instead of freeing it from an exit handler, under a transfer task still hashing a
// file. A host that initialised OpenSSL before importing the module keeps its own choice.
void PrepareForProcessEnd() {
  static bool done = false;
  if (done) return;
  done = true;
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  Py_AtExit(WaitForRunningCommands);
  pthread_atfork(nullptr, nullptr, CountCallsOfForkingThread);
}

}  // namespace

PyMODINIT_FUNC PyInit_Z7API() {
  // The interpreter owns SIGINT: Ctrl-C is a KeyboardInterrupt that the waits of the adapter turn
  // into a stopped command, never a process ended by the library. A process started with SIGINT
  // ignored keeps ignoring it.
  InterruptDispatcher::LeaveSignalsToHost();
  PrepareForProcessEnd();

  PyTypeObject* types[] = {&Z7AdapterType, &Z7MapType, &Z7MergeDataType, &Z7ActionMergeDataType,
                           &Z7MessageType};
  for (PyTypeObject* type : types) {
    if (PyType_Ready(type) < 0) return nullptr;
  }

  PyObject* module = PyModule_Create2(&kModuleDef, 1013);
  if (module == nullptr) return nullptr;

  struct Named {
    const char* name;
    PyTypeObject* type;
  };
  const Named added[] = {{"Z7Adapter", &Z7AdapterType},
                         {"Z7MergeData", &Z7MergeDataType},
                         {"Z7ActionMergeData", &Z7ActionMergeDataType},
                         {"Z7Map", &Z7MapType},
                         {"Z7Message", &Z7MessageType}};
  for (const Named& n : added) {
    if (PyModule_AddObjectRef(module, n.name, reinterpret_cast<PyObject*>(n.type)) < 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }

  PyObject* error = PyErr_NewException("Z7API.Error", nullptr, nullptr);
  if (error == nullptr) {
    Py_DECREF(module);
    return nullptr;
  }
  StateOf(module)->error = error;

  // The package imports this module while it is itself being imported, after defining the three
  // classes; a package that cannot be imported at all counts as one without Z7Exception.
  PyObject* package = PyImport_ImportModule("Z7");
  if (package == nullptr) PyErr_Clear();
  PyObject* packageDict = package != nullptr ? PyModule_GetDict(package) : nullptr;
  bool found = TakePackageClasses(packageDict, error);
  Py_XDECREF(package);
  if (!found) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
