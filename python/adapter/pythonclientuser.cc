// The Python client user: each callback of a command becomes a Python object for the output handler
// or the result lists; prompts are answered from the queued input; exceptions raised in Python are
// parked for the adapter.
#include "python/adapter/pythonclientuser.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "client/api/actionresolve.h"
#include "client/api/clientmerge.h"
#include "files/diff/difflines.h"
#include "files/filesys.h"
#include "files/spec/specdata.h"
#include "files/spec/specdef.h"
#include "python/adapter/loggerbridge.h"
#include "python/adapter/mergeinfo.h"
#include "python/adapter/messagepayload.h"
#include "python/adapter/packageclasses.h"
#include "python/adapter/pythonclientprogress.h"
#include "python/adapter/scopedgil.h"
#include "python/adapter/specmanager.h"
#include "support/error.h"
#include "support/strdict.h"

namespace {

constexpr const char* kNoInputWarning =
    "[Z7] Expected user input, found none. Missing call to Z7.input ?";
constexpr const char* kNoResolverWarning =
    "[Z7::Resolve] Resolve called with no resolver and no input -> skipping resolve";
constexpr const char* kNoMergeInfoWarning = "[Z7::Resolve] Failed to create object in MkMergeInfo";

// The letter a resolver is given for a suggested status; null for a status that has none.
const char* HintOf(int status, bool withEdited) {
  switch (status) {
    case kMergeQuit:
      return "q";
    case kMergeSkip:
      return "s";
    case kMergeAcceptMerged:
      return "am";
    case kMergeAcceptEdited:
      return withEdited ? "e" : nullptr;
    case kMergeAcceptTheirs:
      return "at";
    case kMergeAcceptYours:
      return "ay";
    default:
      return nullptr;
  }
}

// The bytes in hexadecimal, sixteen to a line.
void DumpBytes(const LoggerBridge* logger, const char* data, int length) {
  static const char kHex[] = "0123456789abcdef";
  for (int at = 0; at < length; at += 16) {
    StrBuf line;
    line << "... ";
    for (int i = at; i < length && i < at + 16; ++i) {
      auto byte = static_cast<unsigned char>(data[i]);
      line << kHex[byte >> 4] << kHex[byte & 0xF] << ' ';
    }
    logger->Emit(kLogUserSteps + 2, "debug", line);
  }
}

}  // namespace

PythonClientUser::PythonClientUser(LoggerBridge* logger, SpecManager* specs)
    : ClientUser(0),
      specs_(specs),
      logger_(logger),
      result_(specs, logger),
      input_(Py_NewRef(Py_None)),
      resolver_(Py_NewRef(Py_None)),
      handler_(Py_NewRef(Py_None)),
      progress_(Py_NewRef(Py_None)) {}

PythonClientUser::~PythonClientUser() {
  Py_XDECREF(input_);
  Py_XDECREF(resolver_);
  Py_XDECREF(handler_);
  Py_XDECREF(progress_);
  Py_XDECREF(parkedType_);
  Py_XDECREF(parkedValue_);
  Py_XDECREF(parkedTraceback_);
  ReleaseDeferred();
}

// --- Own operations

void PythonClientUser::Reset() {
  result_.Reset();
  keepGoing_ = 1;
  Py_CLEAR(parkedType_);
  Py_CLEAR(parkedValue_);
  Py_CLEAR(parkedTraceback_);
}

void PythonClientUser::ParkException(PyObject* type, PyObject* value, PyObject* traceback) {
  PyObject* oldType = parkedType_;
  PyObject* oldValue = parkedValue_;
  PyObject* oldTraceback = parkedTraceback_;
  parkedType_ = type;
  parkedValue_ = value;
  parkedTraceback_ = traceback;
  Py_XDECREF(oldType);
  Py_XDECREF(oldValue);
  Py_XDECREF(oldTraceback);
}

void PythonClientUser::ParkCurrentException() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type) ParkException(type, value, traceback);
}

void PythonClientUser::ReleaseLater(PyObject* object) {
  std::lock_guard<std::mutex> lock(deferredMu_);
  try {
    deferred_.push_back(object);
  } catch (const std::bad_alloc&) {
  }
}

void PythonClientUser::ReleaseDeferred() {
  std::vector<PyObject*> objects;
  {
    std::lock_guard<std::mutex> lock(deferredMu_);
    objects.swap(deferred_);
  }
  // Outside the mutex: a release may run a finalizer that reaches this user again.
  for (PyObject* object : objects) Py_DECREF(object);
}

void PythonClientUser::ParkPending() {
  if (PyErr_Occurred()) ParkCurrentException();
}

bool PythonClientUser::RestoreParkedException() {
  if (!parkedType_) return false;
  PyErr_Restore(parkedType_, parkedValue_, parkedTraceback_);
  parkedType_ = parkedValue_ = parkedTraceback_ = nullptr;
  return true;
}

int PythonClientUser::CallOutputMethod(const char* method, PyObject* object) {
  // The handler may replace itself from inside the call.
  PyObject* handler = Py_NewRef(handler_);
  PyObject* result = PyObject_CallMethod(handler, method, "(O)", object);
  Py_DECREF(handler);
  long answer = -1;
  if (!result) {
    ParkCurrentException();
  } else {
    answer = PyLong_AsLong(result);
    // A result that is no integer counts as -1; its conversion error must not stay set.
    if (answer == -1 && PyErr_Occurred()) PyErr_Clear();
    Py_DECREF(result);
  }
  if (answer == -1) {
    keepGoing_ = 0;
    return 1;
  }
  if (answer & 2) keepGoing_ = 0;
  return (answer & 1) ? 0 : 1;
}

void PythonClientUser::Deliver(const char* method, PyObject* object) {
  if (handler_ != Py_None && !CallOutputMethod(method, object)) {
    Py_DECREF(object);
    return;
  }
  if (result_.AddOutputObject(object) < 0) {
    Py_DECREF(object);
    ParkPending();
  }
}

void PythonClientUser::RouteMessage(Error* e) {
  if (handler_ == Py_None) {
    if (result_.AddMessage(*e) < 0) ParkPending();
    return;
  }
  if (e->GetSeverity() <= E_INFO) {
    StrBuf text;
    e->Fmt(&text);
    PyObject* info = specs_->CreatePythonString(text.Text(), text.Length());
    if (!info) {
      ParkPending();
      return;
    }
    Deliver("outputInfo", info);
    return;
  }
  PyObject* message = NewZ7Message(std::make_unique<MessagePayload>(*e, *specs_));
  if (!message) {
    ParkPending();
    return;
  }
  int collect = CallOutputMethod("outputMessage", message);
  Py_DECREF(message);
  if (collect && result_.AddMessage(*e) < 0) ParkPending();
}

void PythonClientUser::Debug(int threshold, const StrPtr& text) const {
  logger_->Emit(threshold, "debug", text);
}

// --- Fields

PyObject* PythonClientUser::GetInput() const { return Py_NewRef(input_); }
PyObject* PythonClientUser::GetResolver() const { return Py_NewRef(resolver_); }
PyObject* PythonClientUser::GetHandler() const { return Py_NewRef(handler_); }
PyObject* PythonClientUser::GetProgress() const { return Py_NewRef(progress_); }

void PythonClientUser::SetInput(PyObject* input) {
  Debug(kLogUserSteps, StrPtr("[Z7] SetInput()"));
  Py_XSETREF(input_, Py_NewRef(input ? input : Py_None));
}

void PythonClientUser::SetResolver(PyObject* resolver) {
  Debug(kLogUserSteps, StrPtr("[Z7] SetResolver()"));
  Py_XSETREF(resolver_, Py_NewRef(resolver ? resolver : Py_None));
}

void PythonClientUser::SetIterator(PyObject* handler) {
  Debug(kLogUserSteps, StrPtr("[Z7] SetIterator()"));
  Py_XSETREF(handler_, Py_NewRef(handler ? handler : Py_None));
  keepGoing_ = 1;
}

void PythonClientUser::SetProgressObject(PyObject* progress) {
  Py_XSETREF(progress_, Py_NewRef(progress ? progress : Py_None));
}

int PythonClientUser::SetProgress(PyObject* progress) {
  Debug(kLogUserSteps, StrPtr("[Z7] SetProgress()"));
  if (progress && progress != Py_None) {
    int is = PyObject_IsInstance(progress, ProgressClass());
    if (is < 0) return -1;
    if (is == 0) {
      PyErr_SetString(PyExc_TypeError, "Progress must be an instance of Z7.Progress.");
      return -1;
    }
  }
  SetProgressObject(progress);
  keepGoing_ = 1;
  return 0;
}

// --- Input and messages

PyObject* PythonClientUser::NextInput() {
  if (input_ == Py_None) return nullptr;
  bool list = PyList_Check(input_);
  if (!list && !PyTuple_Check(input_)) return Py_NewRef(input_);
  Py_ssize_t size = list ? PyList_GET_SIZE(input_) : PyTuple_GET_SIZE(input_);
  if (size == 0) return nullptr;
  PyObject* item = Py_NewRef(list ? PyList_GET_ITEM(input_, 0) : PyTuple_GET_ITEM(input_, 0));
  PyObject* rest = list ? PyList_GetSlice(input_, 1, size) : PyTuple_GetSlice(input_, 1, size);
  if (!rest) {
    Py_DECREF(item);
    return nullptr;
  }
  // The script's own sequence is never changed: the queue continues as a new one.
  Py_SETREF(input_, rest);
  return item;
}

void PythonClientUser::InputData(StrBuf* out, Error* e) {
  if (InterpreterFinalizing()) return;
  Callback callback(this);
  Debug(kLogUserSteps, StrPtr("[Z7] InputData(). Using supplied input"));
  PyObject* item = NextInput();
  if (!item) {
    // A warning the filter turns into an error is parked like any other exception.
    if (!PyErr_Occurred()) PyErr_WarnEx(PyExc_UserWarning, kNoInputWarning, 1);
    ParkPending();
    return;
  }
  if (PyDict_Check(item)) {
    // A form: the server's definition of it, when sent, is the one it is formatted by.
    if (StrDict* vars = VarList()) {
      if (const StrPtr* specdef = vars->Find("specdef")) specs_->AddSpecDef(command_, *specdef);
    }
    Error formatted;
    StrBuf form;
    specs_->SpecToString(command_, item, &form, &formatted);
    Py_DECREF(item);
    // A form that could not be made is not sent as if it were the input.
    if (formatted.GetSeverity() >= E_WARN) {
      e->MergeFrom(formatted);
    } else if (!PyErr_Occurred()) {
      out->Set(form);
    }
    ParkPending();
    return;
  }
  PyObject* text = PyObject_Str(item);
  Py_DECREF(item);
  Py_ssize_t length = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text, &length) : nullptr;
  if (utf8) out->Set(utf8, static_cast<uint32_t>(length));
  Py_XDECREF(text);
  ParkPending();
}

void PythonClientUser::HandleError(Error* e) {
  TraceAndRouteMessage(e, "[Z7] HandleError()", "... ... ");
}

void PythonClientUser::Message(Error* e) { TraceAndRouteMessage(e, "[Z7] Message()", "... "); }

void PythonClientUser::TraceAndRouteMessage(Error* e, const char* step, const char* indent) {
  if (InterpreterFinalizing()) return;
  Debug(kLogUserSteps, StrPtr(step));
  if (logger_->DebugLevel() > kLogItemDetail) {
    Debug(kLogItemDetail, StrBuf() << indent << "[" << e->SeverityText() << "] " << e->FmtText());
  }
  Callback callback(this);
  RouteMessage(e);
  ParkPending();
}

// --- Output

void PythonClientUser::OutputInfo(char level, const char* text) {
  if (InterpreterFinalizing()) return;
  Debug(kLogUserSteps, StrPtr("[Z7] OutputInfo()"));
  if (logger_->DebugLevel() > kLogItemDetail) {
    Debug(kLogItemDetail, StrBuf() << "... [" << level << "] " << (text ? text : ""));
  }
  Callback callback(this);
  PyObject* object = specs_->CreatePythonString(text ? text : "", text ? std::strlen(text) : 0);
  if (object) Deliver("outputInfo", object);
  ParkPending();
}

void PythonClientUser::OutputBinary(const char* data, int length) {
  if (InterpreterFinalizing()) return;
  Debug(kLogUserSteps, StrPtr("[Z7] OutputBinary()"));
  if (logger_->DebugLevel() > kLogUserSteps + 2) DumpBytes(logger_, data, length);
  Callback callback(this);
  PyObject* object = PyBytes_FromStringAndSize(data, length < 0 ? 0 : length);
  if (object) Deliver("outputBinary", object);
  ParkPending();
}

void PythonClientUser::OutputText(const char* data, int length) {
  if (InterpreterFinalizing()) return;
  if (length < 0) length = 0;
  Debug(kLogUserSteps, StrPtr("[Z7] OutputText()"));
  if (logger_->DebugLevel() > kLogItemDetail) {
    Debug(kLogItemDetail, StrBuf() << "... [" << length << "]" << StrPtr(data, length));
  }
  Callback callback(this);
  if (track_ && length > 4 && std::memcmp(data, "--- ", 4) == 0) {
    // A block of tracking lines, each "--- " and its text; text after the last newline is no line.
    int start = 4;
    for (int i = start; i < length; ++i) {
      if (data[i] != '\n') continue;
      if (i <= start) {
        // Not a tracking block after all: what it seemed to give is dropped with the old list.
        if (result_.ResetTrack() == 0) {
          PyObject* whole = specs_->CreatePythonString(data, length);
          if (whole && result_.AddOutputObject(whole) < 0) Py_DECREF(whole);
        }
        ParkPending();
        return;
      }
      if (result_.AddOutput(result_.Track(), data + start, i - start) < 0) break;
      start = i + 5;
    }
    ParkPending();
    return;
  }
  PyObject* object = specs_->CreatePythonString(data, length);
  if (object) Deliver("outputText", object);
  ParkPending();
}

void PythonClientUser::OutputStat(StrDict* record) {
  if (InterpreterFinalizing()) return;
  Callback callback(this);
  // The record is read once, in order: only a record that has a "specdef" (or one whose reading
  // stopped before its end) is looked into.
  bool hasSpecDef = false;
  PyObject* dict = specs_->StrDictToDict(record, &hasSpecDef);
  if (hasSpecDef || !dict) {
    if (const StrPtr* specdef = record->Find("specdef")) {
      specs_->AddSpecDef(command_, *specdef);
      const StrPtr* data = record->Find("data");
      if (data || record->Find("specFormatted")) {
        // A form goes out as a Z7.Spec parsed from its text, not as the plain dict.
        if (dict) {
          Py_DECREF(dict);
        } else {
          PyErr_Clear();
        }
        PyObject* spec = FormToSpec(record, *specdef, data);
        if (spec) Deliver("outputStat", spec);
        ParkPending();
        return;
      }
    }
  }
  // Logged only here: a form has said "Converting to Z7::Spec object" instead.
  Debug(kLogUserSteps, StrPtr("[Z7] OutputStat() - Converting to dict"));
  if (dict) Deliver("outputStat", dict);
  ParkPending();
}

PyObject* PythonClientUser::FormToSpec(StrDict* record, const StrPtr& definition,
                                       const StrPtr* data) {
  // Copied: the record's storage may move as variables are added, and Python may change the
  // manager's definitions.
  const StrBuf specdef(definition);
  if (!data) {
    Debug(kLogUserSteps, StrPtr("[Z7] OutputStat() - Converting to Z7::Spec object"));
    return SpecOrDict(record, specs_->StrDictToSpec(record, specdef));
  }
  Debug(kLogUserSteps, StrPtr("[Z7] OutputStat() - parsing form"));
  std::unique_ptr<FormReading> read = specs_->TakeReading();
  Error e;
  specs_->ParseForm(specdef, *data, &e, read.get());
  if (e.GetSeverity() >= E_WARN) {
    specs_->KeepReading(std::move(read));
    HandleError(&e);
    return nullptr;
  }
  // The extra tags travel beside the form text: they join the parsed fields.
  for (int i = 0;; ++i) {
    char area[kNumberedNameSize];
    const StrPtr extraTag = MakeIndexedName(area, StrPtr("extraTag"), i);
    const StrPtr* tag = record->Find(extraTag);
    if (!tag) break;
    const StrBuf name(*tag);
    read->fields.StoreValue(extraTag, name);
    if (const StrPtr* value = record->Find(name)) read->fields.StoreValue(name, *value);
  }
  Debug(kLogUserSteps, StrPtr("[Z7] OutputStat() - Converting to Z7::Spec object"));
  PyObject* spec = specs_->StrDictToSpec(&read->fields, specdef, read.get());
  specs_->KeepReading(std::move(read));
  return SpecOrDict(record, spec);
}

PyObject* PythonClientUser::SpecOrDict(StrDict* record, PyObject* spec) {
  if (spec != Py_False) return spec;
  // A definition that does not parse: the record's variables still reach the script, as a dict.
  Py_DECREF(spec);
  return specs_->StrDictToDict(record);
}

// --- Dialogue

void PythonClientUser::Prompt(const StrPtr& text, StrBuf* answer, int, Error* e) {
  if (logger_->DebugLevel() > kLogUserSteps) {
    Debug(kLogUserSteps, StrBuf() << "[Z7] Prompt(): " << text);
  }
  InputData(answer, e);
}

void PythonClientUser::Prompt(Error* question, StrBuf* answer, int noEcho, Error* e) {
  StrBuf text;
  question->Fmt(&text);
  Prompt(text, answer, noEcho, e);
}

void PythonClientUser::Diff(FileSys* left, FileSys* right, int, const char* diffFlags, Error* e) {
  if (InterpreterFinalizing()) return;
  Debug(kLogUserSteps, StrPtr("[Z7] Diff() - comparing files"));
  // The diff is made and read back without the interpreter lock; only the lines need it. The twin
  // in script/z7/clientuserz7.cc hands the same lines to Lua instead.
  std::vector<StrBuf> lines;
  DiffToLines(left, right, diffFlags, &lines, e);
  // A failure stays in e: the service that asked for the diff reports it (once).
  if (lines.empty()) return;
  Callback callback(this);
  for (const StrBuf& l : lines) {
    if (result_.AddOutput(result_.Output(), l.Text(), l.Length()) < 0) {
      ParkPending();
      return;
    }
  }
}

// --- Resolves

void PythonClientUser::Warn(const char* text) {
  if (PyErr_WarnEx(PyExc_UserWarning, text, 1) < 0) ParkPending();
}

MergeStatus PythonClientUser::CallResolver(PyObject* data, const char* method,
                                           void (*detach)(PyObject*), bool withEdited) {
  if (!data) {
    PyErr_Clear();
    Warn(kNoMergeInfoWarning);
    return kMergeQuit;
  }
  // The resolver may replace itself from inside the call.
  PyObject* resolver = Py_NewRef(resolver_);
  PyObject* answer = PyObject_CallMethod(resolver, method, "(O)", data);
  Py_DECREF(resolver);
  // The merge or dialogue lives only as long as this resolve: a kept object must not reach it.
  detach(data);
  Py_DECREF(data);
  return ResolverAnswer(answer, withEdited);
}

MergeStatus PythonClientUser::ResolverAnswer(PyObject* answer, bool withEdited) {
  if (!answer) {
    ParkCurrentException();
    return kMergeQuit;
  }
  StrBuf text;
  bool isText = true;
  if (PyUnicode_Check(answer)) {
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(answer, &length);
    if (!utf8) {
      // A str that has no UTF-8 form (a lone surrogate) answers nothing legal.
      PyErr_Clear();
      utf8 = "";
      length = 0;
    }
    text.Set(utf8, static_cast<uint32_t>(length));
  } else if (!withEdited && PyBytes_Check(answer)) {
    text.Set(PyBytes_AS_STRING(answer), static_cast<uint32_t>(PyBytes_GET_SIZE(answer)));
  } else {
    isText = false;
  }
  Py_DECREF(answer);
  if (!isText) {
    Warn("[Z7::Resolve] Illegal response : Expected String");
    return kMergeQuit;
  }
  static const struct {
    const char* text;
    MergeStatus status;
  } kAnswers[] = {{"ay", kMergeAcceptYours},  {"at", kMergeAcceptTheirs},
                  {"am", kMergeAcceptMerged}, {"ae", kMergeAcceptEdited},
                  {"s", kMergeSkip},          {"q", kMergeQuit}};
  for (const auto& a : kAnswers) {
    if (a.status == kMergeAcceptEdited && !withEdited) continue;
    if (text == StrPtr(a.text)) return a.status;
  }
  StrBuf warning;
  warning << "[Z7::Resolve] Illegal response : '" << text << "', skipping resolve";
  Warn(warning.Text());
  return kMergeQuit;
}

MergeStatus PythonClientUser::Resolve(ClientMerge* merge, Error* e) {
  if (InterpreterFinalizing()) return kMergeQuit;
  Debug(kLogUserSteps, StrPtr("[Z7] Resolve()"));
  bool console;
  {
    Callback callback(this);
    console = resolver_ == Py_None;
    if (console && input_ == Py_None) {
      Warn(kNoResolverWarning);
      return kMergeQuit;
    }
  }
  // The console dialogue prompts through this user, which takes the lock for each answer.
  if (console) return merge->AskUser(e);

  // The suggestion reports its chunk counts through Message, which takes the lock itself.
  const char* hint = HintOf(merge->AutoChoice(kMergeForce), true);
  Callback callback(this);
  Debug(kLogUserSteps, StrPtr("[Z7] MkMergeInfo()"));
  PyObject* data =
      NewZ7MergeData(std::make_unique<MergeInfo>(this, merge, StrPtr(hint ? hint : "q")));
  return CallResolver(data, "resolve", &DetachZ7MergeData, true);
}

MergeStatus PythonClientUser::Resolve(ActionResolveDialog* dialog, int, Error* e) {
  if (InterpreterFinalizing()) return kMergeQuit;
  Debug(kLogUserSteps, StrPtr("[Z7] Resolve(Action)"));
  bool console;
  {
    Callback callback(this);
    console = resolver_ == Py_None;
    if (console && input_ == Py_None) {
      Warn(kNoResolverWarning);
      return kMergeQuit;
    }
  }
  if (console) return dialog->Run(0, e);

  const int suggested = dialog->ChooseAutomatically(kMergeForce);
  const char* hint = HintOf(suggested, false);
  if (!hint) {
    std::fprintf(stderr, "Unknown autoMerge result %d encountered\n", suggested);
    hint = "q";
  }
  Callback callback(this);
  Debug(kLogUserSteps, StrPtr("[Z7] MkActionMergeInfo()"));
  PyObject* output = result_.Output();
  PyObject* info = nullptr;
  if (output && PyList_Check(output) && PyList_GET_SIZE(output) > 0) {
    info = PyList_GET_ITEM(output, PyList_GET_SIZE(output) - 1);
  }
  PyObject* data =
      NewZ7ActionMergeData(std::make_unique<ActionMergeInfo>(this, dialog, StrPtr(hint), info));
  return CallResolver(data, "actionResolve", &DetachZ7ActionMergeData, false);
}

// --- Command life

int PythonClientUser::ProgressFromThreads() { return 1; }

ClientProgress* PythonClientUser::CreateProgress(int type) {
  if (InterpreterFinalizing()) return nullptr;
  Debug(kLogAdapterSteps, StrPtr("[Z7] CreateProgress()"));
  Callback callback(this);
  if (progress_ == Py_None) return nullptr;
  // The indicator holds its own reference: "init" may replace the adapter's progress object.
  auto* indicator = new PythonClientProgress(this, progress_);
  PyObject* result = PyObject_CallMethod(progress_, "init", "(i)", type);
  if (result) {
    Py_DECREF(result);
  } else {
    ParkCurrentException();
  }
  return indicator;
}

int PythonClientUser::ProgressIndicator() {
  Debug(kLogAdapterSteps, StrPtr("[Z7] ProgressIndicator()"));
  return progress_ != Py_None ? 1 : 0;
}

void PythonClientUser::CommandDone() {
  if (InterpreterFinalizing()) return;
  Callback callback(this);
  if (input_ != Py_None) {
    Debug(kLogUserSteps, StrPtr("[Z7] Cleaning up saved input"));
    Py_SETREF(input_, Py_NewRef(Py_None));
  }
}

// --- KeepAlive

int PythonClientUser::ShouldContinue() { return keepGoing_; }

int PythonClientUser::PollPeriod() { return 500; }
