// dvcs_init and dvcs_clone: a personal server set up from Python through ServerHelperApi, with a
// temporary Python client user collecting the operations' messages.
#include "python/personal.h"

#include <memory>

#include "client/api/serverhelperapi.h"
#include "python/adapter/errors.h"
#include "python/adapter/loggerbridge.h"
#include "python/adapter/pythonclientuser.h"
#include "python/adapter/specmanager.h"
#include "support/error.h"
#include "support/strbuf.h"

namespace {

// "O&" converter: None leaves the flag at -1 (not given), a bool sets 0 or 1; anything else is
// refused as the interpreter refuses a wrong argument type.
int BoolOrNone(PyObject* object, void* out) {
  int* flag = static_cast<int*>(out);
  if (object == Py_None) {
    *flag = -1;
    return 1;
  }
  if (!PyBool_Check(object)) {
    PyErr_Format(PyExc_TypeError, "expected bool or None, got %.200s", Py_TYPE(object)->tp_name);
    return 0;
  }
  *flag = object == Py_True ? 1 : 0;
  return 1;
}

// The temporary user and what it needs, for one call.
struct TemporaryUser {
  LoggerBridge logger;
  SpecManager specs{&logger};
  PythonClientUser user{&logger, &specs};

  // The collected output list, handed over (an empty list when none is held).
  PyObject* TakeOutput() {
    PyObject* out = user.Result().ReleaseOutput();
    return out != nullptr ? out : PyList_New(0);
  }
};

// A helper for the personal server in directory (null: the current one), with user and client
// when given; null with RuntimeError set when a personal server is already there or the directory
// cannot be used.
std::unique_ptr<ServerHelperApi> Prepare(const char* user, const char* client,
                                         const char* directory, PythonClientUser* ui) {
  Error e;
  auto api = std::make_unique<ServerHelperApi>(&e);
  if (e.Test()) return RaiseError(ErrorSite::ModuleFunction(), e), nullptr;
  api->SetDirectory(directory, &e);
  if (user) api->SetUser(user);
  if (client) api->SetClient(client);
  int exists = api->Exists(ui, &e);
  if (exists) {
    api->Abandon();
    StrBuf text;
    text << "Personal Server already exists at path '" << (directory ? directory : ".") << "'";
    return RaiseError(ErrorSite::ModuleFunction(), text.Text()), nullptr;
  }
  if (e.Test()) {
    api->Abandon();
    return RaiseError(ErrorSite::ModuleFunction(), e), nullptr;
  }
  return api;
}

// Abandons the helper's set-up when the call returns without Keep: a failed call leaves the
// user's settings file and the directories as they were.
class AbandonUnlessKept {
 public:
  explicit AbandonUnlessKept(ServerHelperApi* api) : api_(api) {}
  ~AbandonUnlessKept() {
    if (api_) api_->Abandon();
  }
  AbandonUnlessKept(const AbandonUnlessKept&) = delete;
  AbandonUnlessKept& operator=(const AbandonUnlessKept&) = delete;
  void Keep() { api_ = nullptr; }

 private:
  ServerHelperApi* api_;
};

}  // namespace

PyObject* DvcsInit(PyObject*, PyObject* args, PyObject* keywords) {
  static const char* kKeywords[] = {"user",          "client",  "directory", "port",
                                    "casesensitive", "unicode", nullptr};
  const char* user = nullptr;
  const char* client = nullptr;
  const char* directory = nullptr;
  const char* port = nullptr;
  int caseSensitive = -1;
  int unicode = -1;
  if (!PyArg_ParseTupleAndKeywords(args, keywords, "|zzzzO&O&:dvcs_init",
                                   const_cast<char**>(kKeywords), &user, &client, &directory, &port,
                                   BoolOrNone, &caseSensitive, BoolOrNone, &unicode))
    return nullptr;
  TemporaryUser temp;
  std::unique_ptr<ServerHelperApi> api = Prepare(user, client, directory, &temp.user);
  if (!api) return nullptr;
  AbandonUnlessKept undo(api.get());
  Error e;
  if (port || caseSensitive < 0 || unicode < 0) {
    ServerHelperApi remote(&e);
    remote.SetPort(port ? port : ServerHelperApi::DefaultAddress(), &e);
    if (!e.Test()) api->CopyConfiguration(&remote, &temp.user, &e);
  } else {
    api->SetCaseFlag(caseSensitive ? "0" : "1", &e);
    api->SetUnicode(unicode);
  }
  if (e.Test()) return RaiseError(ErrorSite::ModuleFunction(), e);
  api->InitLocalServer(&temp.user, &e);
  if (e.Test()) return RaiseError(ErrorSite::ModuleFunction(), e);
  undo.Keep();
  return temp.TakeOutput();
}

PyObject* DvcsClone(PyObject*, PyObject* args, PyObject* keywords) {
  static const char* kKeywords[] = {"user",   "client", "directory", "depth",    "verbose", "port",
                                    "remote", "file",   "noarchive", "progress", nullptr};
  const char* user = nullptr;
  const char* client = nullptr;
  const char* directory = nullptr;
  int depth = 0;
  int verbose = -1;
  const char* port = nullptr;
  const char* remoteName = nullptr;
  const char* file = nullptr;
  int noArchive = -1;
  PyObject* progress = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, keywords, "|zzziO&zzzO&O:dvcs_clone",
                                   const_cast<char**>(kKeywords), &user, &client, &directory,
                                   &depth, BoolOrNone, &verbose, &port, &remoteName, &file,
                                   BoolOrNone, &noArchive, &progress))
    return nullptr;
  TemporaryUser temp;
  std::unique_ptr<ServerHelperApi> api = Prepare(user, client, directory, &temp.user);
  if (!api) return nullptr;
  // Only the steps before the server exists are undone: a clone that fails later leaves the
  // server it made, as its messages say.
  AbandonUnlessKept undo(api.get());
  if (!port) return RaiseError(ErrorSite::ModuleFunction(), "Need to specify Z7PORT to clone");
  if (progress != Py_None && temp.user.SetProgress(progress) != 0) {
    PySys_WriteStdout("Setting progress failed\n");
    return nullptr;
  }
  Error e;
  ServerHelperApi remote(&e);
  remote.SetPort(port, &e);
  if (e.Test()) return RaiseError(ErrorSite::ModuleFunction(), e);
  if (remoteName && file) {
    return RaiseError(ErrorSite::ModuleFunction(), "Only specify one of (remote | file)");
  }
  if (!remoteName && !file) {
    return RaiseError(ErrorSite::ModuleFunction(), "Need to specify one of (remote | file)");
  }
  if (remoteName) {
    api->PrepareToCloneRemote(&remote, remoteName, &temp.user, &e);
  } else {
    api->PrepareToCloneFilepath(&remote, file, &temp.user, &e);
  }
  if (e.Test()) return RaiseError(ErrorSite::ModuleFunction(), e);
  api->InitLocalServer(&temp.user, &e);
  if (e.Test()) return RaiseError(ErrorSite::ModuleFunction(), e);
  // verbose is accepted for callers' sake and not passed on.
  api->CloneFromRemote(depth, noArchive > 0 ? 1 : 0, nullptr, &temp.user, &e);
  if (e.Test()) return RaiseError(ErrorSite::ModuleFunction(), e);
  return temp.TakeOutput();
}
