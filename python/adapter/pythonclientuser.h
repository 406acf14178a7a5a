// PythonClientUser: the ClientUser every Python adapter runs its commands with. It turns each
// callback into a Python object for the script's output handler or the result collector, answers
// prompts from the queued input, and parks a Python exception raised in a callback so the adapter
// can raise it after the command. It is also the KeepAlive through which a handler cancels.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "client/api/clientuser.h"
#include "python/adapter/result.h"
#include "python/adapter/scopedgil.h"
#include "support/keepalive.h"
#include "support/strbuf.h"

class Error;
class FileSys;
class LoggerBridge;
class SpecManager;
class StrDict;

// Threads: the callbacks arrive on the thread running the command while the adapter has released
// the interpreter lock; each takes the lock itself and gives it back before returning, and none
// runs Python once the interpreter is finalizing. The setters and getters below are called by the
// adapter with the lock held. ShouldContinue and PollPeriod need no lock.
class PythonClientUser : public ClientUser, public KeepAlive {
 public:
  // logger and specs are not owned and must outlive the user. Needs the interpreter lock.
  PythonClientUser(LoggerBridge* logger, SpecManager* specs);
  // Releases the input, resolver, handler, progress and a parked exception. Needs the lock.
  ~PythonClientUser() override;

  // --- ClientUser

  // The next item of the input queue as text: the first item of a list or tuple (the rest stays
  // queued), or any other object itself for every request. An empty queue issues the UserWarning
  // "[Z7] Expected user input, found none. Missing call to Z7.input ?" and leaves out unchanged.
  void InputData(StrBuf* out, Error* e) override;
  void HandleError(Error* e) override;
  void Message(Error* e) override;
  void OutputInfo(char level, const char* text) override;
  void OutputBinary(const char* data, int length) override;
  // With tracking on, a text of lines each beginning "--- " goes to the track list (one str per
  // line, without the prefix); otherwise the text is delivered as output.
  void OutputText(const char* data, int length) override;
  void OutputStat(StrDict* record) override;
  // Answered from the input queue; the prompt is never shown and noEcho has no effect.
  using ClientUser::Prompt;
  void Prompt(const StrPtr& text, StrBuf* answer, int noEcho, Error* e) override;
  void Prompt(Error* question, StrBuf* answer, int noEcho, Error* e) override;
  // Text-like files: their diff, line by line, into the output list; otherwise "(... files differ
  // ...)" when the contents differ. page has no effect.
  using ClientUser::Diff;
  void Diff(FileSys* left, FileSys* right, int page, const char* diffFlags, Error* e) override;
  // Resolves answered by the resolver's "resolve" (with a Z7MergeData) or "actionResolve" (with a
  // Z7ActionMergeData), whose text answer ("ay", "at", "am", "ae", "s", "q") becomes the status;
  // the data object is detached from the resolve when the call returns. Without a resolver the
  // console dialogue runs on the queued input (its loops are bounded, so a single queued object
  // cannot keep it asking), and without input either the resolve is skipped with a UserWarning.
  // An illegal answer warns and quits (0); an exception raised by the resolver is parked.
  using ClientUser::Resolve;
  MergeStatus Resolve(ClientMerge* merge, Error* e) override;
  MergeStatus Resolve(ActionResolveDialog* dialog, int preview, Error* e) override;
  int ProgressFromThreads() override;
  // Null when the progress object is None; else "init"(type) is called on it (a raised exception
  // is parked) and a PythonClientProgress on it is returned.
  ClientProgress* CreateProgress(int type) override;
  // 1 when a progress object is set.
  int ProgressIndicator() override;
  // Empties the input queue.
  void CommandDone() override;

  // --- KeepAlive

  // The keep-going flag: 0 once the handler asked to cancel or a handler call failed.
  int ShouldContinue() override;
  int PollPeriod() override;

  // --- Own operations

  // Takes the interpreter lock for a callback of this user's command, as ScopedGil does, and marks
  // the calling thread as running one until the scope ends (an outer mark comes back then). A
  // command's callbacks arrive on the thread running it and on its transfer's task threads; the
  // adapter lets a marked thread read it.
  class Callback {
   public:
    explicit Callback(const PythonClientUser* user) : outer_(running_) { running_ = user; }
    ~Callback() { running_ = outer_; }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

   private:
    ScopedGil gil_;
    const PythonClientUser* outer_;
  };
  // Whether the calling thread runs a callback of this user's command. Needs no lock.
  bool RunsCallbackHere() const { return running_ == this; }

  // Before each command and at disconnect: new result lists, keep-going 1, parked exception
  // dropped.
  void Reset();
  // Keeps type, value and traceback (taking over the references), releasing one parked earlier.
  void ParkException(PyObject* type, PyObject* value, PyObject* traceback);
  // Parks the exception currently set (and clears it).
  void ParkCurrentException();
  // Keeps a reference (consumed) that a thread without the interpreter lock has to give up, such as
  // a progress indicator's when the engine deletes it: asking for the lock in a destructor could
  // end the thread there, while the interpreter finalizes. Needs no lock; on running out of memory
  // the reference is leaked. ReleaseDeferred (with the lock) gives them up.
  void ReleaseLater(PyObject* object);
  void ReleaseDeferred();
  // Gives up the parked exception and sets it as the current one. False when none is parked.
  bool RestoreParkedException();
  // Calls the handler's method with object. Bit 0 of the result: handled; bit 1: cancel (keep-going
  // 0). -1, a result that is not an int (its conversion error cleared) or a failed call (its
  // exception parked) stops the command and counts as not handled. Returns 1 when the caller is to
  // collect object. Needs the lock.
  int CallOutputMethod(const char* method, PyObject* object);
  // Files e in the result (no handler), or hands it to the handler: "outputInfo" with the text for
  // an informational one, "outputMessage" with a Z7Message for a warning or worse. Needs the lock.
  void RouteMessage(Error* e);

  // --- Fields (need the interpreter lock)

  void SetCommand(const StrPtr& command) { command_.Set(command); }

  // New references (None when none).
  PyObject* GetInput() const;
  PyObject* GetResolver() const;
  PyObject* GetHandler() const;
  PyObject* GetProgress() const;
  bool HasHandler() const { return handler_ != Py_None; }
  bool HasProgress() const { return progress_ != Py_None; }

  // Any object (null counts as None) replaces the queued input for the next command.
  void SetInput(PyObject* input);
  void SetResolver(PyObject* resolver);
  // Replaces the output handler (the caller checked its class) and sets keep-going to 1.
  void SetIterator(PyObject* handler);
  // Replaces the progress object without checks.
  void SetProgressObject(PyObject* progress);
  // None or an instance of Z7.Progress replaces the progress object and sets keep-going to 1; 0.
  // Anything else: -1 with TypeError "Progress must be an instance of Z7.Progress.".
  int SetProgress(PyObject* progress);

  void SetTrack(int track) { track_ = track ? 1 : 0; }

  Z7Result& Result() { return result_; }
  SpecManager* Specs() const { return specs_; }
  LoggerBridge* Logger() const { return logger_; }

 private:
  // Hands object (a new reference, consumed) to the handler's method or the output list.
  void Deliver(const char* method, PyObject* object);
  // The callbacks' debug lines: "debug" above level, to the logger or standard error.
  void Debug(int threshold, const StrPtr& text) const;
  // Parks the current exception, if any, so nothing is left set when the lock is given back.
  void ParkPending();
  // HandleError and Message: the trace lines (the callback's step line, then at item detail the
  // message after indent), then RouteMessage under the lock. Takes the lock.
  void TraceAndRouteMessage(Error* e, const char* step, const char* indent);
  // A form record (its "specdef" with "data" or "specFormatted") as a Z7.Spec, a new reference;
  // null when nothing is to be delivered (a form that does not parse went to HandleError, or an
  // exception is set).
  PyObject* FormToSpec(StrDict* record, const StrPtr& definition, const StrPtr* data);
  // spec, or for False (a definition that does not parse) the record's variables as a dict.
  PyObject* SpecOrDict(StrDict* record, PyObject* spec);
  // The next item of the input queue (a new reference), or null when there is none.
  PyObject* NextInput();
  // Issues the UserWarning (an exception the filter makes of it is parked). Needs the lock.
  void Warn(const char* text);
  // The status of a resolver's answer (a new reference, consumed; null after a failed call, whose
  // exception is parked). withEdited accepts "ae". Needs the lock.
  MergeStatus ResolverAnswer(PyObject* answer, bool withEdited);
  // Calls the resolver's method with data (a new merge object, null when making it failed: warns
  // and quits), detaches data afterwards and reads the answer. Holds the interpreter lock.
  MergeStatus CallResolver(PyObject* data, const char* method, void (*detach)(PyObject*),
                           bool withEdited);

  StrBuf command_;
  SpecManager* specs_;    // not owned
  LoggerBridge* logger_;  // not owned
  Z7Result result_;
  PyObject* input_;  // one reference each; Py_None when none
  PyObject* resolver_;
  PyObject* handler_;
  PyObject* progress_;
  // Written by callbacks and setters, read by the transport's wait between them.
  std::atomic<int> keepGoing_{1};
  unsigned char track_ = 0;
  PyObject* parkedType_ = nullptr;
  PyObject* parkedValue_ = nullptr;
  PyObject* parkedTraceback_ = nullptr;
  std::mutex deferredMu_;
  std::vector<PyObject*> deferred_;  // guarded by deferredMu_; one reference each
  // The user whose callback the calling thread runs (null when none).
  static constinit inline thread_local const PythonClientUser* running_ = nullptr;
};
