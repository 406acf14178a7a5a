// PythonClientAPI: what stands behind every Z7Adapter. It owns the ClientApi and everything a
// Python client needs around it, connects, runs a command and turns what the command collected
// into a Python value or a Z7Exception.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/api/clientapi.h"
#include "python/adapter/errors.h"
#include "python/adapter/loggerbridge.h"
#include "python/adapter/pythonclientuser.h"
#include "python/adapter/pythonkeepalive.h"
#include "python/adapter/scopedgil.h"
#include "python/adapter/signalkeepalive.h"
#include "python/adapter/specmanager.h"
#include "python/compat.h"
#include "support/strbuf.h"

class EnvSettings;

// Sets MemoryError "[where] out of memory." through RaiseError (with the interpreter lock held).
void SetOutOfMemory(const char* where);

// Runs fn, which may reach the client library, and tells whether it returned: an allocation that
// failed inside it (std::bad_alloc, or std::length_error for a size the library refused) is caught
// at this border, where it becomes MemoryError through SetOutOfMemory, instead of ending the host
// process. Needs the interpreter lock (fn may release it for a while).
template <typename Fn>
bool CallLibrary(const char* where, Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  SetOutOfMemory(where);
  return false;
}

// The names of the adapter's attribute rows, integer, string then object rows, each in table
// order; made once per process (types/z7adapter.cc).
const std::vector<const char*>& AdapterMemberNames();

// Threads: every operation runs with the interpreter lock held and releases it only around the
// blocking client calls (Init, Final, a command). One command at a time: while the lock is
// released for one of them, CheckIdle refuses any use of the adapter from another thread until the
// outermost blocking call has ended (a callback may nest calls of its own), except reading it from
// a callback of that call on a thread of its own (CheckReadable), and CheckNotInCommand
// refuses, from a callback, what would close, reopen or reconfigure the client under the call.
//
// Interrupts: every wait of a connect or a command runs under the adapter's SignalKeepAlive, so a
// Python signal handler that raises (KeyboardInterrupt for Ctrl-C) stops it; Connect or Run then
// raises that exception, and the connection is closed so that the next Connect opens a new one.
//
// Out of memory: Connect, Disconnect and Run raise MemoryError when the library runs out of memory
// under them; the connection, left in an unknown state, is closed.
class PythonClientAPI {
 public:
  // --- Flags
  static constexpr uint32_t kTagged = 0x1;
  static constexpr uint32_t kConnected = 0x2;
  static constexpr uint32_t kProtocolRead = 0x4;
  static constexpr uint32_t kServerUnicode = 0x8;
  static constexpr uint32_t kServerNoCase = 0x10;
  static constexpr uint32_t kTrack = 0x20;
  static constexpr uint32_t kStreams = 0x40;
  static constexpr uint32_t kGraph = 0x80;
  static constexpr uint32_t kConnectionFlags =
      kConnected | kProtocolRead | kServerUnicode | kServerNoCase;

  // Construction applies Z7CHARSET and may fail: then Failed() is true and the Python exception is
  // set; the caller must delete the object and not use it.
  PythonClientAPI();
  // Closes the connection and waits, without the interpreter lock, for an "rsh:" helper to end; a
  // signal handler that raises (its exception is reported as unraisable) or the break callback
  // ends the wait and the helper. Needs the lock; may unwind as taking the lock back may
  // (scopedgil.h), hence noexcept(false).
  ~PythonClientAPI() noexcept(false);
  PythonClientAPI(const PythonClientAPI&) = delete;
  PythonClientAPI& operator=(const PythonClientAPI&) = delete;

  bool Failed() const { return failed_; }

  // --- The main road. Each returns a new reference, or null with an exception set.
  // None, or False at exception level 0 when the connection failed. Ctrl-C while connecting
  // raises KeyboardInterrupt (whatever the exception level) and leaves the adapter disconnected.
  PyObject* Connect();
  // None; a UserWarning when not connected.
  PyObject* Disconnect();
  // True when connected and the connection has not dropped; a dropped connection is closed, except
  // from a callback of a blocking call, which only reads the state (the closing is left to a call
  // after the command).
  PyObject* Connected();
  // The output list, False, or null. Ctrl-C during the command raises KeyboardInterrupt and leaves
  // the adapter disconnected, its result lists as the command left them.
  PyObject* Run(const char* cmd, int argc, const char* const* argv);

  // --- Exceptions, each set through RaiseError (errors.h) from this adapter's site.
  // Z7Exception "[where] message" followed by the collected errors (and, at exception level 2 and
  // above, the warnings); from api level 68 its argument also holds the lists.
  void RaiseException(const char* where, const char* message);
  // The same with e's messages, a newline after each, as the message.
  void RaiseException(const char* where, const Error& e);
  // A command that failed or warned: RaiseException at "Z7#run" with message "( " cmdText " )".
  void RaiseRunException(const char* message, const StrPtr& cmdText);

  // False with RuntimeError set when another thread's command holds the adapter; what names the
  // refused operation.
  bool CheckIdle(const char* what);
  // CheckIdle for reading the adapter, which a callback of the running command may also do from
  // any of the command's threads (its transfer's tasks run their callbacks on threads of their
  // own). Writes keep CheckIdle.
  bool CheckReadable(const char* what);
  // False with RuntimeError set when called from a callback of this adapter's running command (or
  // connect): opening or closing the connection, or changing the client's settings, under it would
  // pull them from under the engine. The text ends "- not allowed while a command of this adapter
  // runs.".
  bool CheckNotInCommand(const char* what);
  // Emits text at levelName when the debug level is above threshold.
  void DebugLog(int threshold, const char* text, const char* levelName = "debug");

  // --- Attribute support
  // 0, or -1 with an exception set (or, at exception level 0, a ValueError).
  int SetCharset(const char* name);
  void SetApiLevel(int level);
  void SetDebug(int level);
  // -1 with Z7Exception set while connected.
  int SetTrack(int on);
  int SetPort(const char* port);
  void SetTicketFile(const char* path);
  void SetCwd(const char* cwd);
  void SetFlag(uint32_t flag, bool on) { flags_ = on ? (flags_ | flag) : (flags_ & ~flag); }
  bool IsFlag(uint32_t flag) const { return (flags_ & flag) != 0; }
  bool IsConnected() const { return IsFlag(kConnected); }

  // --- Forms. Each returns a new reference, or null with an exception set.
  // A Z7.Spec of the form text by the type's definition. No definition, or a form that does not
  // parse: False at exception level 0, else Z7Exception.
  PyObject* ParseSpec(const char* type, const char* form);
  // The form text of dict (a dict) by the type's definition. No definition: False at level 0, else
  // Z7Exception; a dict that cannot be formatted: None at level 0, else Z7Exception.
  PyObject* FormatSpec(const char* type, PyObject* dict);

  // --- Settings and server facts. Each returns a new reference, or null with an exception set.
  // The text in the character set as bytes (the whole text, NUL included). An unknown or
  // unconvertible set raises Z7Exception, or ValueError at exception level 0; a text that does not
  // convert gives b"" at level 0.
  PyObject* Convert(const char* charset, PyObject* text);
  // Z7Exception "Not connected to a Quorvale server" when not connected; the first use on a
  // connection runs "info" (its output discarded) to learn the server's protocol values.
  PyObject* GetServerLevel();
  PyObject* IsServerCaseInsensitive();
  PyObject* IsServerUnicode();
  // A new list of the configuration files in effect.
  PyObject* GetConfigFiles();
  // A new list of the 44 attribute names in table order (AdapterMemberNames).
  PyObject* GetMembers();
  // Writes the process-wide case mode: every adapter and every thread of the process sees it.
  void SetCaseFolding(int mode);

  // --- Break callback
  // callback is callable (checked by the caller). While connected, a new PythonKeepAlive with it
  // is asked at every poll step of a wait (after Python's signals); the one it replaces is deleted
  // once no blocking call of this adapter runs. Not connected: nothing happens.
  void SetBreak(PyObject* callback);

  ClientApi& Client() { return client_; }
  PythonClientUser& User() { return user_; }
  EnvSettings* Enviro() { return enviro_; }
  LoggerBridge& Logger() { return logger_; }
  SpecManager& Specs() { return specs_; }

  StrBuf& Prog() { return prog_; }
  StrBuf& Version() { return version_; }
  const StrBuf& TicketFile() const { return ticketFile_; }

  int apiLevel_ = 100;
  int exceptionLevel_ = 2;
  int serverLevel_ = 0;
  int maxResults_ = 0;
  int maxScanRows_ = 0;
  int maxLockTime_ = 0;
  int maxOpenFiles_ = 0;
  int maxMemory_ = 0;

 private:
  // Marks the adapter busy on this thread and releases the interpreter lock for one blocking call;
  // takes the lock back and lifts the mark on every exit. A callback of the call may nest another
  // one: the adapter stays busy until the outermost ends. Taking the lock back may park or end the
  // thread while the interpreter finalizes (scopedgil.h), hence noexcept(false).
  class Unlocked {
   public:
    explicit Unlocked(PythonClientAPI* api);
    ~Unlocked() noexcept(false);
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

   private:
    PythonClientAPI* api_;
    GilRelease release_;
  };

  // Where this adapter's failures in the operation where are raised from (RaiseError).
  ErrorSite ErrorAt(const char* where, ErrorSite::Kind kind = ErrorSite::kAdapter);
  // Deletes the replaced break keep-alives; called once no blocking call runs.
  void DropRetiredBreaks();
  // Runs "info" once per connection so that the protocol values are known; false with an
  // exception set.
  bool ReadServerFacts();

  PyObject* ConnectNow();
  PyObject* DisconnectNow();
  PyObject* RunNow(const char* cmd, int argc, const char* const* argv);
  void ExecuteCommand(const char* cmd, ClientUser* ui, int argc, const char* const* argv);
  // Runs one of the *Now operations above; when the library ran out of memory under it, closes
  // the connection and fails with MemoryError.
  template <typename Fn>
  PyObject* Guarded(const char* where, Fn&& fn);
  // Final on the client whatever its state, and the connection flags cleared.
  void CloseConnection();
  // After a wait stopped by a signal: the connection goes (the command's results stay readable)
  // and the signal handler's exception is set. Returns null.
  PyObject* RaiseSignalled();

  ClientApi client_;
  PythonClientUser user_;
  SignalKeepAlive waits_;
  // The break callback's keep-alive (owned; null when none), and the ones it replaced while a
  // blocking call ran, which that call's wait may still be asking.
  PythonKeepAlive* break_ = nullptr;
  std::vector<PythonKeepAlive*> retiredBreaks_;
  EnvSettings* enviro_;
  LoggerBridge logger_;
  SpecManager specs_;
  StrBuf prog_;
  StrBuf version_;
  StrBuf ticketFile_;
  uint32_t flags_ = kTagged | kStreams | kGraph;
  bool failed_ = false;
  // "track" asked for in the opening variables already; the setting stays on the client.
  bool trackSent_ = false;
  // How many blocking calls of this adapter run without the interpreter lock, nested in callbacks
  // of one another, all on busyThread_; both written with the lock held.
  int busyDepth_ = 0;
  std::thread::id busyThread_;
};
