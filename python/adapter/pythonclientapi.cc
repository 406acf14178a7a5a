// PythonClientAPI: construction from the settings, connect, disconnect, running a command and
// raising what it collected.
#include "python/adapter/pythonclientapi.h"

#include <cstdio>
#include <cstring>

#include "python/adapter/errors.h"
#include "python/version.h"
#include "support/banner.h"
#include "support/charset.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/errorid.h"
#include "support/hostinfo.h"
#include "support/tunables.h"

// --- Lock release

PythonClientAPI::Unlocked::Unlocked(PythonClientAPI* api) : api_(api) {
  ++api_->busyDepth_;
  api_->busyThread_ = std::this_thread::get_id();
  if (api_->busyDepth_ == 1) api_->waits_.SetByFinalizingThread(InterpreterFinalizing());
  release_ = ReleaseGil();
}

PythonClientAPI::Unlocked::~Unlocked() noexcept(false) {
  TakeBackGil(release_);
  // A nested call ending leaves the outer one running: still busy, and its wait may still be
  // asking a replaced break keep-alive.
  if (--api_->busyDepth_ != 0) return;
  api_->DropRetiredBreaks();
  api_->user_.ReleaseDeferred();
}

namespace {

// The length of a result list; a list the collector could not make counts as empty.
Py_ssize_t ListSize(PyObject* list) { return list != nullptr ? PyList_GET_SIZE(list) : 0; }

}  // namespace

void SetOutOfMemory(const char* where) {
  RaiseError(ErrorSite::OutOfMemory(where), "out of memory.");
}

// --- Construction

PythonClientAPI::PythonClientAPI()
    : user_(&logger_, &specs_),
      waits_(&user_),
      enviro_(new EnvSettings),
      specs_(&logger_),
      prog_(kDefaultProg) {
  client_.SetProtocol("specstring", "");
  client_.SetKeepAlive(&waits_);

  StrBuf cwd;
  if (HostInfo::GetCwd(&cwd, enviro_) && cwd.Length() > 0) enviro_->LoadConfig(cwd);

  HostInfo::GetTicketFile(&ticketFile_, enviro_);
  if (const char* tickets = enviro_->Get("Z7TICKETS")) ticketFile_.Set(tickets);

  // An unknown character set here fails the creation: the caller must not hand out an object with
  // an exception pending.
  if (const char* charset = enviro_->Get("Z7CHARSET")) {
    StrBuf name(charset);
    if (SetCharset(name.Text()) != 0) failed_ = true;
  }
}

PythonClientAPI::~PythonClientAPI() noexcept(false) {
  if (logger_.DebugLevel() > 3) {
    std::fputs("Destructor PythonClientAPI::~PythonClientAPI called\n", stderr);
  }
  // An "rsh:" helper may take its time to end once the connection is closed (a personal server
  // still writing its files), and is waited for here, while this adapter's keep-alive is still
  // there to stop the wait, rather than when the client goes. The wait gives up the lock, as any
  // blocking call of the adapter does: nothing else can reach an adapter being deleted. An
  // exception that is propagating while a frame lets go of the adapter stays set aside meanwhile,
  // so the signal handlers and the break callback run with none set.
  PyObject* propagating = Z7PyTakeException();
  waits_.Clear();
  try {
    Unlocked unlocked(this);
    // Nothing can be raised from a deletion: running out of memory here only loses what Final
    // would have reported.
    Error e;
    if (IsConnected()) client_.Final(&e);
    client_.WaitForHelper();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // The signal handler's exception (KeyboardInterrupt for Ctrl-C) ended the wait and the helper; a
  // deletion cannot raise it, so it is reported as Python reports one raised in a finalizer.
  if (waits_.Signalled()) {
    PyObject* where = PyUnicode_FromString("Z7Adapter deletion, waiting for its rsh: helper");
    if (where == nullptr) PyErr_Clear();
    if (user_.RestoreParkedException()) PyErr_WriteUnraisable(where);
    Py_XDECREF(where);
  }
  Z7PyRestoreException(propagating);
  waits_.SetBreak(nullptr);
  delete break_;
  DropRetiredBreaks();
  delete enviro_;
}

// --- Diagnostics

void PythonClientAPI::DebugLog(int threshold, const char* text, const char* levelName) {
  logger_.Emit(threshold, levelName, text);
}

// --- Guard

bool PythonClientAPI::CheckIdle(const char* what) {
  if (busyDepth_ == 0 || busyThread_ == std::this_thread::get_id()) return true;
  StrBuf text;
  text << what << " - the adapter is running a command on another thread; one command at a time.";
  PyErr_SetString(PyExc_RuntimeError, text.Text());
  return false;
}

bool PythonClientAPI::CheckReadable(const char* what) {
  return user_.RunsCallbackHere() || CheckIdle(what);
}

bool PythonClientAPI::CheckNotInCommand(const char* what) {
  if (busyDepth_ == 0) return true;
  StrBuf text;
  text << what << " - not allowed while a command of this adapter runs.";
  PyErr_SetString(PyExc_RuntimeError, text.Text());
  return false;
}

// --- Out of memory and interrupts

template <typename Fn>
PyObject* PythonClientAPI::Guarded(const char* where, Fn&& fn) {
  PyObject* result = nullptr;
  if (CallLibrary(where, [&] { result = fn(); })) return result;
  // Nested in a callback, the running call owns the connection and finds out for itself.
  if (busyDepth_ != 0) return nullptr;
  // The library may have stopped anywhere in an exchange with the server: nothing more of this
  // connection can be trusted.
  PyObject* raised = Z7PyTakeException();
  CloseConnection();
  Z7PyRestoreException(raised);
  return nullptr;
}

void PythonClientAPI::CloseConnection() {
  Error ignored;  // closing after the failure or interrupt that the caller raises
  try {
    Unlocked unlocked(this);
    client_.Final(&ignored);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  flags_ &= ~kConnectionFlags;
}

PyObject* PythonClientAPI::RaiseSignalled() {
  waits_.Clear();
  PyObject* raised = user_.RestoreParkedException() ? Z7PyTakeException() : nullptr;
  CloseConnection();
  if (raised == nullptr) {
    // A handler's later failure replaced the parked exception, and the command consumed it.
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  Z7PyRestoreException(raised);
  return nullptr;
}

// --- Connect and disconnect

PyObject* PythonClientAPI::Connect() {
  return Guarded("Z7.connect()", [&] { return ConnectNow(); });
}

PyObject* PythonClientAPI::ConnectNow() {
  if (IsFlag(kTrack) && !trackSent_) {
    client_.SetProtocol("track", "");
    trackSent_ = true;
  }
  flags_ &= ~kConnectionFlags;
  waits_.Clear();

  Error e;
  {
    Unlocked unlocked(this);
    client_.Init(&e);
  }

  if (waits_.Signalled()) return RaiseSignalled();
  if (e.GetSeverity() >= E_WARN && PyErr_CheckSignals() < 0) {
    // Ctrl-C cut a system call short (the TCP connect itself): the signal handler's exception wins
    // over the failure it caused.
    PyObject* raised = Z7PyTakeException();
    CloseConnection();
    Z7PyRestoreException(raised);
    return nullptr;
  }
  if (e.GetSeverity() < E_WARN) {
    flags_ |= kConnected;
    Py_RETURN_NONE;
  }
  if (exceptionLevel_ == 0) Py_RETURN_FALSE;
  RaiseException("Z7.connect()", e);
  return nullptr;
}

PyObject* PythonClientAPI::Disconnect() {
  return Guarded("Z7.disconnect()", [&] { return DisconnectNow(); });
}

PyObject* PythonClientAPI::DisconnectNow() {
  DebugLog(0, "[Z7] Disconnect");
  if (!IsConnected()) {
    if (PyErr_WarnEx(PyExc_UserWarning, "Z7.disconnect() - Not connected!", 1) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  Error e;  // closing: every command has reported its outcome already
  {
    Unlocked unlocked(this);
    client_.Final(&e);
  }
  flags_ &= ~kConnectionFlags;
  specs_.Reset();
  user_.Reset();
  Py_RETURN_NONE;
}

PyObject* PythonClientAPI::Connected() {
  if (!IsConnected()) Py_RETURN_FALSE;
  if (client_.ConnectionDropped() == 0) Py_RETURN_TRUE;
  if (busyDepth_ != 0) Py_RETURN_FALSE;
  PyObject* done = Disconnect();
  if (done == nullptr) return nullptr;
  Py_DECREF(done);
  Py_RETURN_FALSE;
}

// --- Commands

PyObject* PythonClientAPI::Run(const char* cmd, int argc, const char* const* argv) {
  return Guarded("Z7.run()", [&] { return RunNow(cmd, argc, argv); });
}

PyObject* PythonClientAPI::RunNow(const char* cmd, int argc, const char* const* argv) {
  StrBuf cmdText;
  cmdText << "\"z7 " << cmd;
  for (int i = 0; i < argc; ++i) cmdText << " " << argv[i];
  cmdText << "\"";
  if (logger_.DebugLevel() > kLogAdapterSteps) {
    StrBuf line;
    line << "[Z7] Executing " << cmdText;
    logger_.Emit(kLogAdapterSteps, "info", line);
  }

  if (busyDepth_ != 0) {
    if (PyErr_WarnEx(PyExc_UserWarning, "Z7.run() - Can't execute nested Quorvale commands.", 1) <
        0) {
      return nullptr;
    }
    Py_RETURN_FALSE;
  }

  user_.Reset();
  user_.SetCommand(cmd);

  if (!IsConnected()) {
    if (exceptionLevel_ == 0) Py_RETURN_FALSE;
    RaiseException("Z7.run()", "not connected.");
    return nullptr;
  }

  ExecuteCommand(cmd, &user_, argc, argv);
  if (waits_.Signalled()) {
    // As a disconnect would: the next connection may reach another server.
    specs_.Reset();
    return RaiseSignalled();
  }

  if (user_.HasHandler() && client_.ConnectionDropped() == 1 && user_.ShouldContinue() == 0) {
    // The handler cancelled the command (or failed): the connection it left is unusable, so open
    // a new one. Disconnecting resets the user, which would drop an exception a callback parked:
    // hold it across, so it still reaches the caller and wins over a failed reconnection.
    PyObject* parked = user_.RestoreParkedException() ? Z7PyTakeException() : nullptr;
    // The results the command produced before it was cancelled are still its results.
    Z7Result::Held results = user_.Result().Hold();
    PyObject* done = Disconnect();
    Py_XDECREF(done);
    if (done != nullptr) {
      done = Connect();
      Py_XDECREF(done);
    }
    user_.Result().Restore(results);
    if (parked != nullptr) {
      PyErr_Clear();
      Z7PyRestoreException(parked);
      return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }

  if (user_.RestoreParkedException()) return nullptr;

  Z7Result& result = user_.Result();
  if (ListSize(result.Errors()) > 0 && exceptionLevel_ != 0) {
    RaiseRunException("Errors during command execution", cmdText);
    if (result.IsFatal()) {
      // Keep the exception across the disconnect, which may warn.
      PyObject* raised = Z7PyTakeException();
      PyObject* done = Disconnect();
      Py_XDECREF(done);
      Z7PyRestoreException(raised);
    }
    return nullptr;
  }
  if (ListSize(result.Warnings()) > 0 && exceptionLevel_ >= 2) {
    RaiseRunException("Warnings during command execution", cmdText);
    return nullptr;
  }
  // A list the collector could not make at the reset reads as empty rather than as a failure
  // without an exception.
  PyObject* output = result.ReleaseOutput();
  return output != nullptr ? output : PyList_New(0);
}

void PythonClientAPI::ExecuteCommand(const char* cmd, ClientUser* ui, int argc,
                                     const char* const* argv) {
  StrBuf prog;
  prog << prog_ << " [PY" << PY_MAJOR_VERSION << "." << PY_MINOR_VERSION << "." << PY_MICRO_VERSION
       << "/Z7PY" << kZ7PythonRelease << "/API" << kLibraryRelease << "/" << kLibraryChange << "]";
  client_.SetProg(prog);
  if (version_.Length() > 0) client_.SetVersion(version_);

  if (IsFlag(kTagged)) client_.StoreEmpty("tag");
  if (IsFlag(kStreams) && apiLevel_ >= 70) client_.StoreEmpty("enableStreams");
  if (IsFlag(kGraph) && apiLevel_ >= 82) client_.StoreEmpty("enableGraph");
  const struct {
    const char* name;
    int value;
  } limits[] = {{"maxResults", maxResults_},
                {"maxScanRows", maxScanRows_},
                {"maxLockTime", maxLockTime_},
                {"maxOpenFiles", maxOpenFiles_},
                {"maxMemory", maxMemory_}};
  for (const auto& limit : limits) {
    if (limit.value != 0) client_.SetInt(limit.name, limit.value);
  }
  if (user_.HasProgress()) client_.SetInt("progress", 1);

  {
    Unlocked unlocked(this);
    client_.SetArguments(argc, argv);
    client_.Run(cmd, ui);
  }

  if (!IsFlag(kProtocolRead)) {
    if (const StrPtr* server2 = client_.GetProtocol("server2"))
      serverLevel_ = static_cast<int>(server2->ToInt64());
    if (client_.GetProtocol("nocase") != nullptr) flags_ |= kServerNoCase;
    const StrPtr* unicode = client_.GetProtocol("unicode");
    if (unicode != nullptr && unicode->ToInt64() != 0) flags_ |= kServerUnicode;
    flags_ |= kProtocolRead;
  }
}

// --- Exceptions

ErrorSite PythonClientAPI::ErrorAt(const char* where, ErrorSite::Kind kind) {
  ErrorSite site;
  site.kind = kind;
  site.where = where;
  site.result = &user_.Result();
  site.exceptionLevel = exceptionLevel_;
  site.apiLevel = apiLevel_;
  return site;
}

void PythonClientAPI::RaiseException(const char* where, const char* message) {
  RaiseError(ErrorAt(where), message);
}

void PythonClientAPI::RaiseException(const char* where, const Error& e) {
  RaiseError(ErrorAt(where), e);
}

void PythonClientAPI::RaiseRunException(const char* message, const StrPtr& cmdText) {
  StrBuf text;
  text << message << "( " << cmdText << " )";
  RaiseException("Z7#run", text.Text());
}

// --- Attribute support

int PythonClientAPI::SetCharset(const char* name) {
  if (logger_.DebugLevel() > kLogAdapterSteps) {
    StrBuf line;
    line << "[Z7] Setting charset: " << name;
    logger_.Emit(kLogAdapterSteps, "debug", line);
  }
  int charset = 0;
  if (*name != '\0') {
    charset = CharSetApi::Lookup(name);
    if (charset < 0) {
      StrBuf text;
      text << "Unknown or unsupported charset: " << name;
      RaiseError(ErrorAt("Z7.charset", ErrorSite::kAdapterRefusal), text.Text());
      return -1;
    }
  }
  client_.SetCharset(name);
  if (*name == '\0' || std::strcmp(name, "none") == 0) {
    client_.SetTrans(0, 0, 0, 0);
  } else {
    client_.SetTrans(1, charset, 1, 1);
  }
  return 0;
}

void PythonClientAPI::SetApiLevel(int level) {
  apiLevel_ = level;
  StrBuf value;
  value << level;
  client_.SetProtocol("api", value.Text());
}

void PythonClientAPI::SetDebug(int level) {
  logger_.SetDebugLevel(level);
  TunableTable::Set(StrPtr(level < 9 ? "rpc=0" : "rpc=5"));
}

int PythonClientAPI::SetTrack(int on) {
  if (IsConnected()) {
    RaiseError(ErrorAt("Z7.track", ErrorSite::kAdapterState),
               "Can't change tracking once you've connected.");
    return -1;
  }
  SetFlag(kTrack, on != 0);
  user_.SetTrack(on);
  return 0;
}

int PythonClientAPI::SetPort(const char* port) {
  if (IsConnected()) {
    RaiseError(ErrorAt("Z7.port", ErrorSite::kAdapterState),
               "Can't change port once you've connected.");
    return -1;
  }
  client_.SetPort(port);
  return 0;
}

void PythonClientAPI::SetTicketFile(const char* path) {
  client_.SetTicketFile(path);
  ticketFile_.Set(path);
}

void PythonClientAPI::SetCwd(const char* cwd) {
  client_.SetCwd(cwd);
  enviro_->LoadConfig(StrPtr(cwd));
}
