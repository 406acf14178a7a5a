// The type object of Z7Adapter: creation from keywords, the attribute functions over the integer,
// string and object tables, and the methods that reach the connection. Each entry checks that no
// command of another thread holds the adapter before it touches the client; an attribute read from
// a callback of that command, on any of its threads, is let through.
#include "python/types/z7adapter.h"

#include <array>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "python/adapter/packageclasses.h"
#include "python/adapter/pythonclientapi.h"
#include "python/adapter/specmanager.h"
#include "python/compat.h"
#include "python/types/z7adapter_methods.h"
#include "python/version.h"
#include "support/envsettings.h"
#include "support/strbuf.h"

namespace {

// AdapterNew stores the payload before it hands the object out, so the entry points below use the
// pointer without a null check.
PythonClientAPI* Api(PyObject* self) { return reinterpret_cast<Z7AdapterObject*>(self)->payload; }

// The UTF-8 text of a str; null with ValueError for a text holding a NUL, which the client would
// silently cut.
const char* TextOf(PyObject* str) {
  // The text lives inside the str object and is valid only as long as that object is. A str that
  // has no UTF-8 form, such as one with a lone surrogate, gives null with the interpreter's own
  // exception set.
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  // A NUL inside makes the C length shorter than the real one: "a\0b" has size 3, but strlen stops
  // at 1.
  if (text != nullptr && std::strlen(text) != static_cast<size_t>(size)) {
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return nullptr;
  }
  return text;
}

PyObject* FromText(const StrPtr& text) {
  // Undecodable bytes become U+FFFD instead of raising, so reading a string attribute does not
  // fail because of its contents.
  return PyUnicode_DecodeUTF8(text.Text(), text.Length(), "replace");
}

// True for the empty text, "raw" and the name of a codec; else false with a LookupError naming the
// attribute. Checked here because an unknown codec would otherwise fail only at the next command's
// first text, far from the assignment that caused it.
bool KnownEncoding(const char* name) {
  // These two values are the adapter's own and not codec names, so they must be let through before
  // the codec registry is asked.
  if (*name == '\0' || std::strcmp(name, kRawEncoding) == 0) return true;
  PyObject* codecs = PyImport_ImportModule("codecs");
  if (codecs == nullptr) return false;
  PyObject* info = PyObject_CallMethod(codecs, "lookup", "s", name);
  Py_DECREF(codecs);
  if (info != nullptr) {
    Py_DECREF(info);
    return true;
  }
  // Only a failed lookup is reworded. Another exception, for example one raised inside a codec
  // search function, stays set and reaches the caller as it is.
  if (!PyErr_ExceptionMatches(PyExc_LookupError)) return false;
  PyErr_Clear();
  PyErr_Format(PyExc_LookupError,
               "encoding: unknown encoding '%s' (give a codec name, \"raw\" for bytes, or \"\" "
               "for str decoded from UTF-8)",
               name);
  return false;
}

// --- Integer table

// Each row's doc is what help() shows for the attribute (see the descriptors below).
struct IntRow {
  const char* name;
  int (*set)(PythonClientAPI*, int);  // 0 or -1 with an exception set; null for read-only
  int (*get)(PythonClientAPI*);
  const char* doc = nullptr;
};

// Each non-zero value counts as on, so assigning 5 sets the flag and reading it back gives 1.
template <uint32_t kFlag>
int SetFlagRow(PythonClientAPI* a, int v) {
  a->SetFlag(kFlag, v != 0);
  return 0;
}

template <uint32_t kFlag>
int GetFlagRow(PythonClientAPI* a) {
  return a->IsFlag(kFlag) ? 1 : 0;
}

// The member pointer is a template argument, so each field gets a plain function that fits
// IntRow::set. The value is stored without a range check; negative numbers are kept as given.
template <int PythonClientAPI::*kField>
int SetField(PythonClientAPI* a, int v) {
  a->*kField = v;
  return 0;
}

template <int PythonClientAPI::*kField>
int GetField(PythonClientAPI* a) {
  return a->*kField;
}

// The name in a row is the whole registration: lookup, the member list and the descriptors all
// work from the three tables. A name must be unique across them, because a read searches integers,
// then strings, then objects, and stops at the first match.
const IntRow kIntRows[] = {
    {"tagged", SetFlagRow<PythonClientAPI::kTagged>, GetFlagRow<PythonClientAPI::kTagged>,
     "int: 1 (default) asks for tagged output, records as dicts; 0 for plain text"},
    {"api_level",
     [](PythonClientAPI* a, int v) {
       // Assignment goes through SetApiLevel while the getter reads the field directly, so a
       // change to how the level is kept has to serve both.
       a->SetApiLevel(v);
       return 0;
     },
     GetField<&PythonClientAPI::apiLevel_>,
     "int: the API level results follow (default 100); once assigned it is also sent to the server "
     "on the next connection"},
    {"maxresults", SetField<&PythonClientAPI::maxResults_>, GetField<&PythonClientAPI::maxResults_>,
     "int: most rows a command may return (0, the default: no limit sent)"},
    {"maxscanrows", SetField<&PythonClientAPI::maxScanRows_>,
     GetField<&PythonClientAPI::maxScanRows_>,
     "int: most rows a command may scan (0, the default: no limit sent)"},
    {"maxlocktime", SetField<&PythonClientAPI::maxLockTime_>,
     GetField<&PythonClientAPI::maxLockTime_>,
     "int: longest time in milliseconds a command may hold locks (0, the default: no limit sent)"},
    {"maxopenfiles", SetField<&PythonClientAPI::maxOpenFiles_>,
     GetField<&PythonClientAPI::maxOpenFiles_>,
     "int: most files a command may open (0, the default: no limit sent)"},
    {"maxmemory", SetField<&PythonClientAPI::maxMemory_>, GetField<&PythonClientAPI::maxMemory_>,
     "int: most memory in megabytes a command may use (0, the default: no limit sent)"},
    {"exception_level", SetField<&PythonClientAPI::exceptionLevel_>,
     GetField<&PythonClientAPI::exceptionLevel_>,
     "int: 0 never raises for a command's errors, 1 raises Z7Exception on errors, 2 (default) on "
     "errors and warnings"},
    {"debug",
     [](PythonClientAPI* a, int v) {
       a->SetDebug(v);
       return 0;
     },
     [](PythonClientAPI* a) { return a->Logger().DebugLevel(); },
     "int: level of the \"[Z7] \" diagnostics (0, the default: none); 9 and above also traces the "
     "protocol (that tunable is process-wide: it affects every adapter and every thread)"},
    {"track", [](PythonClientAPI* a, int v) { return a->SetTrack(v); },
     GetFlagRow<PythonClientAPI::kTrack>,
     "int: 1 asks the server for performance tracking of each command (set before connecting)"},
    {"streams", SetFlagRow<PythonClientAPI::kStreams>, GetFlagRow<PythonClientAPI::kStreams>,
     "int: 1 (default) enables streams"},
    {"graph", SetFlagRow<PythonClientAPI::kGraph>, GetFlagRow<PythonClientAPI::kGraph>,
     "int: 1 (default) enables graph depots"},
    {"case_folding",
     [](PythonClientAPI* a, int v) {
       a->SetCaseFolding(v);
       return 0;
     },
     [](PythonClientAPI*) { return GetCaseMode(); },
     "int: the case mode of path comparisons (0, the default here: case-sensitive); it is "
     "process-wide: setting it affects every adapter and commands running on other threads"},
};

// --- String table

struct StrRow {
  const char* name;
  // The text is never null when it comes from the attribute or keyword code: None arrives here as
  // the empty string.
  int (*set)(PythonClientAPI*, const char*);  // 0 or -1 with an exception set; null: read-only
  // Fills out; false when there is no text (None).
  bool (*get)(PythonClientAPI*, StrBuf* out);
  const char* doc = nullptr;
};

// The client's setters return nothing, so a row built on this one reports success as soon as the
// call returns. A setting that can be refused needs its own function returning -1, as charset and
// port have.
template <void (ClientApi::*kSet)(const char*)>
int ClientSet(PythonClientAPI* a, const char* v) {
  (a->Client().*kSet)(v);
  return 0;
}

template <const StrPtr& (ClientApi::*kGet)()>
bool ClientGet(PythonClientAPI* a, StrBuf* out) {
  out->Set((a->Client().*kGet)());
  return true;
}

const StrRow kStrRows[] = {
    {"charset", [](PythonClientAPI* a, const char* v) { return a->SetCharset(v); },
     ClientGet<&ClientApi::GetCharset>,
     "str: character set of the server's texts and files; \"none\" turns translation off"},
    {"client", ClientSet<&ClientApi::SetClient>, ClientGet<&ClientApi::GetClient>,
     "str: the workspace (client) name"},
    {"z7config_file", nullptr, ClientGet<&ClientApi::GetConfig>,
     "str, read-only: the configuration file in effect (\"noconfig\" when none)"},
    {"z7enviro_file",
     [](PythonClientAPI* a, const char* v) {
       // An empty text, which is also what assigning None produces, is turned into a null pointer,
       // meaning no file is named. The reload has to follow the change so that it works with the
       // new choice.
       a->Enviro()->SetEnviroFile(*v ? v : nullptr);
       a->Enviro()->Reload();
       return 0;
     },
     [](PythonClientAPI* a, StrBuf* out) {
       const char* file = a->Enviro()->EnviroFile();
       // False makes the attribute read as None, which keeps "no file" apart from an empty text.
       if (file == nullptr) return false;
       out->Set(file);
       return true;
     },
     "str or None: the environment file of the adapter's own settings (env(), set_env()); the "
     "connection's settings, and so its ignore rules, keep theirs"},
    {"cwd",
     [](PythonClientAPI* a, const char* v) {
       a->SetCwd(v);
       return 0;
     },
     ClientGet<&ClientApi::GetCwd>,
     "str: the working directory sent with each command; configuration files are read from it"},
    {"host", ClientSet<&ClientApi::SetHost>, ClientGet<&ClientApi::GetHost>,
     "str: the client's host name"},
    {"ignore_file", ClientSet<&ClientApi::SetIgnoreFile>, ClientGet<&ClientApi::GetIgnoreFile>,
     "str: name of the ignore files that is_ignored() reads"},
    {"language", ClientSet<&ClientApi::SetLanguage>, ClientGet<&ClientApi::GetLanguage>,
     "str: language of the server's messages"},
    {"port", [](PythonClientAPI* a, const char* v) { return a->SetPort(v); },
     ClientGet<&ClientApi::GetPort>,
     "str: the server address, such as \"127.0.0.1:1666\" (set before connecting)"},
    {"prog",
     [](PythonClientAPI* a, const char* v) {
       a->Prog().Set(v);
       return 0;
     },
     [](PythonClientAPI* a, StrBuf* out) {
       out->Set(a->Prog());
       return true;
     },
     "str: program name sent with each command"},
    {"ticket_file",
     [](PythonClientAPI* a, const char* v) {
       a->SetTicketFile(v);
       return 0;
     },
     [](PythonClientAPI* a, StrBuf* out) {
       out->Set(a->TicketFile());
       return true;
     },
     "str: path of the ticket file"},
    {"password", ClientSet<&ClientApi::SetPassword>, ClientGet<&ClientApi::GetPassword>,
     "str: the password or ticket"},
    {"user", ClientSet<&ClientApi::SetUser>, ClientGet<&ClientApi::GetUser>, "str: the user name"},
    {"version",
     [](PythonClientAPI* a, const char* v) {
       a->Version().Set(v);
       return 0;
     },
     [](PythonClientAPI* a, StrBuf* out) {
       out->Set(a->Version());
       return true;
     },
     "str: version text sent with each command when not empty"},
    {"PATCHLEVEL", nullptr,
     [](PythonClientAPI*, StrBuf* out) {
       out->Set(kZ7PythonChange);
       return true;
     },
     "str, read-only: the module's change number"},
    {"OS", nullptr,
     [](PythonClientAPI*, StrBuf* out) {
       out->Set(platform::kPlatformTag);
       return true;
     },
     "str, read-only: the platform tag of this build"},
    {"encoding",
     [](PythonClientAPI* a, const char* v) {
       // The check comes before the store, so a refused codec name leaves the previous encoding in
       // effect.
       if (!KnownEncoding(v)) return -1;
       a->Specs().SetEncoding(StrPtr(v));
       return 0;
     },
     [](PythonClientAPI* a, StrBuf* out) {
       out->Set(a->Specs().GetEncoding());
       return true;
     },
     "str: how the server's texts become Python objects: empty (default) for str decoded from "
     "UTF-8, \"raw\" for bytes, else the name of a codec"},
};

// --- Object table

struct ObjRow {
  const char* name;
  int (*set)(PythonClientAPI*, PyObject*);  // 0 or -1 with an exception set; null: read-only
  PyObject* (*get)(PythonClientAPI*);       // a new reference, or null with an exception set
  const char* doc = nullptr;
};

// Turns a borrowed pointer that may be null into the new reference that ObjRow::get must return.
// Without the extra reference, the caller's release would take away the one held by the result.
PyObject* NewRefOrNone(PyObject* o) { return Py_NewRef(o != nullptr ? o : Py_None); }

const ObjRow kObjRows[] = {
    {"input",
     [](PythonClientAPI* a, PyObject* v) {
       a->DebugLog(0, "[Z7] Received input for next command");
       // No type check is made here: whatever object is assigned is handed on.
       a->User().SetInput(v);
       return 0;
     },
     [](PythonClientAPI* a) { return a->User().GetInput(); },
     "object: what the next command that asks for input receives (str, bytes, dict or list)"},
    {"resolver",
     [](PythonClientAPI* a, PyObject* v) {
       a->DebugLog(0, "[Z7] Received resolver used for resolve");
       a->User().SetResolver(v);
       return 0;
     },
     [](PythonClientAPI* a) { return a->User().GetResolver(); },
     "object or None: decides each resolve; its resolve(Z7MergeData) and "
     "actionResolve(Z7ActionMergeData) return \"ay\", \"at\", \"am\", \"ae\" (content only), \"s\" "
     "or \"q\""},
    {"handler",
     [](PythonClientAPI* a, PyObject* v) {
       a->DebugLog(0, "[Z7] Received iterator object");
       // None skips the class test, since it is the way to remove a handler. Instances of
       // subclasses of the handler class pass it too.
       if (v != Py_None) {
         int is = PyObject_IsInstance(v, OutputHandlerClass());
         // The instance test can itself run Python code and raise. That exception is passed on and
         // must not be covered by the TypeError below.
         if (is < 0) return -1;
         if (is == 0) {
           PyErr_SetString(PyExc_TypeError, "Iterator must be an instance of Z7.Iterator.");
           return -1;
         }
       }
       // The adapter's keep-alive, always installed, asks the handler's cancel flag itself.
       a->User().SetIterator(v);
       return 0;
     },
     [](PythonClientAPI* a) { return a->User().GetHandler(); },
     "Z7.OutputHandler (also named Z7.Iterator) or None: receives each result of a command in "
     "place of the output list"},
    {"progress",
     [](PythonClientAPI* a, PyObject* v) {
       a->DebugLog(0, "[Z7] Received progress object");
       // Unlike the setters around it, this one can refuse the object, so its result is passed
       // straight back as the row's result.
       return a->User().SetProgress(v);
     },
     [](PythonClientAPI* a) { return a->User().GetProgress(); },
     "Z7.Progress or None: told of the progress of file transfers and of the server's progress "
     "reports"},
    {"errors", nullptr,
     [](PythonClientAPI* a) { return NewRefOrNone(a->User().Result().Errors()); },
     "list, read-only: the errors of the last command"},
    {"warnings", nullptr,
     [](PythonClientAPI* a) { return NewRefOrNone(a->User().Result().Warnings()); },
     "list, read-only: the warnings of the last command"},
    {"messages", nullptr,
     [](PythonClientAPI* a) { return NewRefOrNone(a->User().Result().Messages()); },
     "list of Z7Message, read-only: every message of the last command"},
    {"z7config_files", nullptr, [](PythonClientAPI* a) { return a->GetConfigFiles(); },
     "list of str, read-only: the configuration files in effect"},
    {"track_output", nullptr,
     [](PythonClientAPI* a) { return NewRefOrNone(a->User().Result().Track()); },
     "list, read-only: the tracking output of the last command"},
    {"__members__", nullptr, [](PythonClientAPI* a) { return a->GetMembers(); },
     "list of str, read-only: the names of the adapter's attributes"},
    {"server_level", nullptr, [](PythonClientAPI* a) { return a->GetServerLevel(); },
     "int, read-only: the server's protocol level (the first read on a connection runs \"info\")"},
    {"server_case_insensitive", nullptr,
     [](PythonClientAPI* a) { return a->IsServerCaseInsensitive(); },
     "bool, read-only: whether the server compares names without case"},
    {"server_unicode", nullptr, [](PythonClientAPI* a) { return a->IsServerUnicode(); },
     "bool, read-only: whether the server runs in Unicode mode"},
    {"logger",
     [](PythonClientAPI* a, PyObject* v) {
       a->Logger().SetLogger(v);
       return 0;
     },
     [](PythonClientAPI* a) { return a->Logger().GetLogger(); },
     "object or None: a logging.Logger (or alike) that receives the \"[Z7] \" diagnostics"},
};

// A linear search with an exact, case-sensitive match: "OS" is found and "os" is not. The array
// size is deduced from the table, so adding a row needs no other change, and the result points
// into the static table and stays valid.
template <typename Row, size_t N>
const Row* FindRow(const Row (&rows)[N], const char* name) {
  for (const Row& row : rows) {
    if (std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

}  // namespace

const std::vector<const char*>& AdapterMemberNames() {
  // Built on the first call and shared after that; the language makes this initialization happen
  // once even if threads race for it. The pointers refer to the string literals in the tables, so
  // they need no freeing. Methods are not included, only the rows.
  static const std::vector<const char*> names = [] {
    std::vector<const char*> all;
    for (const IntRow& row : kIntRows) all.push_back(row.name);
    for (const StrRow& row : kStrRows) all.push_back(row.name);
    for (const ObjRow& row : kObjRows) all.push_back(row.name);
    return all;
  }();
  return names;
}

namespace {

// --- Applying one value

PyObject* MessageWithName(const char* prefix, const char* name) {
  // The prefix must end with a space, because the name is appended directly: "No integer attribute
  // with name " and "user" give the full message.
  StrBuf text;
  text << prefix << name;
  PyErr_SetString(PyExc_AttributeError, text.Text());
  return nullptr;
}

// Converts to the C int the integer rows take; -1 with OverflowError for what does not fit.
bool IntOf(PyObject* value, int* out) {
  long v = PyLong_AsLong(value);
  // -1 is also a valid value, so only a pending exception tells a failed conversion from a real
  // -1.
  if (v == -1 && PyErr_Occurred()) return false;
  // Where long has 64 bits, 2147483648 converts without trouble above and is refused here. A
  // larger number such as 2**64 has already raised OverflowError inside PyLong_AsLong.
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// The settings the client reads while a command runs (paths, names, the login, the character set,
// the protocol): a callback may not change them under its own command.
constexpr const char* kClientSettings[] = {"api_level",   "charset",  "client",      "cwd",
                                           "host",        "language", "ignore_file", "password",
                                           "ticket_file", "user"};

// False with the refusal set when name is one of them and a command of the adapter runs.
bool MayChangeNow(PythonClientAPI* api, const char* name) {
  // A name outside the list, such as "tagged", passes at once. For a listed one the refusal is
  // labelled with the full attribute name, for example "Z7.user".
  for (const char* setting : kClientSettings) {
    if (std::strcmp(setting, name) != 0) continue;
    StrBuf what;
    what << "Z7." << name;
    return api->CheckNotInCommand(what.Text());
  }
  return true;
}

// The table is chosen by the type of the value, not by the name. Assigning 5 to "user" therefore
// looks only among the integer rows and raises AttributeError "No integer attribute with name
// user". The caller supplies the start of the message, because the constructor speaks of keywords
// and assignment of attributes.
int SetInt(PythonClientAPI* api, const char* name, PyObject* value, const char* missing) {
  const IntRow* row = FindRow(kIntRows, name);
  if (row == nullptr || row->set == nullptr) {
    MessageWithName(missing, name);
    return -1;
  }
  int v = 0;
  if (!IntOf(value, &v)) return -1;
  // Lookup, conversion and this check all come before the setter, so a refused assignment leaves
  // the adapter unchanged.
  if (!MayChangeNow(api, name)) return -1;
  return row->set(api, v);
}

// The counterpart of SetInt for text. A read-only row such as "PATCHLEVEL" is reported in the same
// words as an unknown name. The text is borrowed from the caller's str, which must outlive this
// call.
int SetStr(PythonClientAPI* api, const char* name, const char* text, const char* missing) {
  const StrRow* row = FindRow(kStrRows, name);
  if (row == nullptr || row->set == nullptr) {
    MessageWithName(missing, name);
    return -1;
  }
  if (!MayChangeNow(api, name)) return -1;
  return row->set(api, text);
}

// --- Type slots

PyObject* AdapterNew(PyTypeObject* type, PyObject*, PyObject*) {
  // The type may be a Python subclass, so its own allocator is used. The memory comes back zeroed,
  // which leaves the payload null; the error paths below depend on that when Py_DECREF runs
  // AdapterDealloc, where deleting null does nothing.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  PythonClientAPI* api = nullptr;
  if (!CallLibrary("Z7Adapter", [&] { api = new PythonClientAPI; })) {
    Py_DECREF(self);
    return nullptr;
  }
  // At this point the new object is not yet in the payload, so it has to be deleted by hand, and
  // the deallocator will not delete it a second time.
  if (api->Failed()) {
    // The exception of the refused setting stays set; the half-made adapter goes.
    delete api;
    Py_DECREF(self);
    return nullptr;
  }
  reinterpret_cast<Z7AdapterObject*>(self)->payload = api;
  return self;
}

int InitFromKeywords(PyObject* self, PyObject* kwds) {
  PythonClientAPI* api = Api(self);
  if (kwds == nullptr) return 0;
  // Python code may call __init__ again on an adapter already in use, so the constructor's path
  // needs the same check as an assignment.
  if (!api->CheckIdle("Z7Adapter.__init__")) return -1;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // Key and value are borrowed from the dict. The settings are applied one by one in the dict's
  // order, so when one fails, those before it stay applied.
  while (PyDict_Next(kwds, &pos, &key, &value)) {
    const char* name = TextOf(key);
    if (name == nullptr) return -1;
    // A bool is an int to Python, so tagged=True arrives here and is stored as 1.
    if (PyLong_Check(value)) {
      if (SetInt(api, name, value, "No integer keyword with name ") != 0) return -1;
    } else if (PyUnicode_Check(value)) {
      const char* text = TextOf(value);
      if (text == nullptr) return -1;
      if (SetStr(api, name, text, "No string keyword with name ") != 0) return -1;
    }
  }
  return 0;
}

int AdapterInit(PyObject* self, PyObject*, PyObject* kwds) {
  // The result starts as failure, so if the call is cut short before the assignment inside it,
  // Python still sees -1. The attribute functions below use the same pattern.
  int result = -1;
  CallLibrary("Z7Adapter.__init__", [&] { result = InitFromKeywords(self, kwds); });
  return result;
}

void AdapterDealloc(PyObject* self) {
  // The payload may be null here when AdapterNew gave up halfway. The memory is then freed through
  // the object's actual type, which can be a subclass.
  delete Api(self);
  Py_TYPE(self)->tp_free(self);
}

PyObject* AdapterRepr(PyObject*) { return PyUnicode_FromString("Z7Adapter"); }

PyObject* GetAttr(PyObject* self, PyObject* nameObj) {
  // A name that is not a str, or has no UTF-8 form, cannot match a row. The error is cleared below
  // and the generic lookup decides what to raise.
  const char* name = PyUnicode_Check(nameObj) ? PyUnicode_AsUTF8(nameObj) : nullptr;
  if (name != nullptr) {
    PythonClientAPI* api = Api(self);
    // The rows come before the generic lookup, so an instance or subclass attribute with the name
    // of a row is not seen on a read. This order also lets RowGet call back into here without
    // recursing.
    if (const IntRow* row = FindRow(kIntRows, name)) return PyLong_FromLong(row->get(api));
    if (const StrRow* row = FindRow(kStrRows, name)) {
      // The check comes before the getter runs, so a refused read does not touch the client's
      // strings.
      if (!api->CheckReadable(name)) return nullptr;
      StrBuf text;
      if (!row->get(api, &text)) Py_RETURN_NONE;
      return FromText(text);
    }
    if (const ObjRow* row = FindRow(kObjRows, name)) {
      if (!api->CheckReadable(name)) return nullptr;
      return row->get(api);
    }
  } else {
    PyErr_Clear();
  }
  // Methods, attributes defined by a subclass and unknown names end up here; the last raise the
  // usual AttributeError.
  return PyObject_GenericGetAttr(self, nameObj);
}

PyObject* AdapterGetAttr(PyObject* self, PyObject* nameObj) {
  PyObject* result = nullptr;
  CallLibrary("Z7Adapter attribute", [&] { result = GetAttr(self, nameObj); });
  return result;
}

int SetAttr(PyObject* self, PyObject* nameObj, PyObject* value) {
  const char* name = TextOf(nameObj);
  if (name == nullptr) return -1;
  // A null value is how the interpreter asks for a deletion. The rows have no deleted state, so
  // this is refused for every name.
  if (value == nullptr) {
    StrBuf text;
    text << "Cannot delete attribute : " << name;
    PyErr_SetString(PyExc_TypeError, text.Text());
    return -1;
  }
  PythonClientAPI* api = Api(self);
  if (!api->CheckIdle(name)) return -1;

  // Object rows are tried before the type of the value is looked at, because they take integers,
  // strings and None as they are: handler = None must reach its setter and not become an empty
  // text. A read-only object row falls through, so errors = 1 ends as "No integer attribute with
  // name errors".
  if (const ObjRow* row = FindRow(kObjRows, name); row != nullptr && row->set != nullptr) {
    return row->set(api, value);
  }
  if (PyLong_Check(value)) return SetInt(api, name, value, "No integer attribute with name ");
  // None stands for the empty text here, so user = None does the same as user = "". On an integer
  // row it fails: tagged = None raises "No string attribute with name tagged".
  if (value == Py_None) return SetStr(api, name, "", "No string attribute with name ");
  // What is left is a value of an unsupported type. For user = 1.5 the message reads "Cannot set
  // attribute : user with value 1.5".
  if (!PyUnicode_Check(value)) {
    PyObject* str = PyObject_Str(value);
    if (str == nullptr) return -1;
    const char* shown = PyUnicode_AsUTF8(str);
    if (shown == nullptr) {
      Py_DECREF(str);
      return -1;
    }
    StrBuf text;
    text << "Cannot set attribute : " << name << " with value " << shown;
    // The shown text belongs to this str, so the reference may be dropped only after the message
    // has been put together.
    Py_DECREF(str);
    PyErr_SetString(PyExc_AttributeError, text.Text());
    return -1;
  }
  const char* text = TextOf(value);
  if (text == nullptr) return -1;
  // Unlike a read, an assignment has no generic fallback: a name found in none of the tables is an
  // AttributeError and does not become an ordinary instance attribute.
  return SetStr(api, name, text, "No string attribute with name ");
}

int AdapterSetAttr(PyObject* self, PyObject* nameObj, PyObject* value) {
  int result = -1;
  CallLibrary("Z7Adapter attribute", [&] { result = SetAttr(self, nameObj, value); });
  return result;
}

// --- Methods

PyObject* MethodConnect(PyObject* self, PyObject*) {
  PythonClientAPI* api = Api(self);
  // The two checks cover different cases: the first refuses while another thread's command holds
  // the adapter, the second refuses a callback of the adapter's own command, which would otherwise
  // change the connection under it. Each one leaves its exception set.
  if (!api->CheckIdle("Z7.connect()") || !api->CheckNotInCommand("Z7.connect()")) return nullptr;
  api->DebugLog(0, "[Z7] Connecting to Quorvale");
  if (api->IsConnected()) {
    // A negative result means the warning was turned into an exception by the program's warning
    // filters, and it must be passed on. Otherwise a second connect() only warns and returns None.
    if (PyErr_WarnEx(PyExc_UserWarning, "Z7.connect() - Quorvale client already connected!", 1) < 0)
      return nullptr;
    Py_RETURN_NONE;
  }
  return api->Connect();
}

PyObject* MethodConnected(PyObject* self, PyObject*) {
  PythonClientAPI* api = Api(self);
  // Only the check against other threads is made, as the question does not replace or close the
  // connection.
  if (!api->CheckIdle("Z7.connected()")) return nullptr;
  return api->Connected();
}

PyObject* MethodDisconnect(PyObject* self, PyObject*) {
  PythonClientAPI* api = Api(self);
  if (!api->CheckIdle("Z7.disconnect()") || !api->CheckNotInCommand("Z7.disconnect()"))
    return nullptr;
  return api->Disconnect();
}

// The text of a command name or argument: a str as UTF-8, a bytes object as its bytes. Returns a
// new reference to the object that owns the text (kept until the command returns); null with
// TypeError when the object is neither and strOthers is false.
PyObject* ArgumentText(PyObject* arg, bool strOthers, const char** text) {
  if (PyBytes_Check(arg)) {
    *text = PyBytes_AS_STRING(arg);
    return Py_NewRef(arg);
  }
  PyObject* owner = nullptr;
  if (PyUnicode_Check(arg)) {
    owner = Py_NewRef(arg);
  } else if (strOthers) {
    // The text made here belongs to a new object that nobody else holds, which is why the owner is
    // returned along with the pointer. Letting go of it early would leave the pointer dangling.
    owner = PyObject_Str(arg);
    if (owner == nullptr) return nullptr;
  } else {
    PyErr_Format(PyExc_TypeError, "command name must be str or bytes, not %.100s",
                 Py_TYPE(arg)->tp_name);
    return nullptr;
  }
  *text = PyUnicode_AsUTF8(owner);
  // Encoding can fail for a str with lone surrogates. The reference taken above is then given
  // back, as the caller receives null and has nothing to release.
  if (*text == nullptr) {
    Py_DECREF(owner);
    return nullptr;
  }
  return owner;
}

PyObject* MethodRun(PyObject* self, PyObject* args) {
  PythonClientAPI* api = Api(self);
  if (!api->CheckIdle("Z7.run()")) return nullptr;
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n == 0) {
    PyErr_SetString(PyExc_TypeError,
                    "Z7.run() needs a command: give its name first, as in run(\"info\")");
    return nullptr;
  }
  // Both vectors and the result are declared before the loop, because the goto to the clean-up may
  // not jump over their initialization. The owners keep the texts alive until the command has
  // returned.
  std::vector<PyObject*> owners;
  std::vector<const char*> texts;
  // With the room reserved up front, the push_back calls in the loop do not allocate, so a new
  // reference is never lost between being obtained and being recorded.
  owners.reserve(static_cast<size_t>(n));
  texts.reserve(static_cast<size_t>(n));
  PyObject* result = nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char* text = nullptr;
    // Only the first item, the command name, must be str or bytes; later ones are converted with
    // str(). So run("files", 5) passes "5", while run(5) raises TypeError.
    PyObject* owner = ArgumentText(PyTuple_GET_ITEM(args, i), i > 0, &text);
    if (owner == nullptr) goto done;
    owners.push_back(owner);
    texts.push_back(text);
  }
  // For run("files", "-m", 5), n is 3 and the call gets "files", a count of 2 and a pointer to
  // "-m". With no arguments the count is 0 and the pointer is one past the end, which is valid as
  // long as it is not read.
  result = api->Run(texts[0], static_cast<int>(n - 1), texts.data() + 1);
done:
  // Reached on success and on failure alike; after a failed conversion it releases just the
  // references gathered so far.
  for (PyObject* owner : owners) Py_DECREF(owner);
  return result;
}

PyObject* MethodSetVar(PyObject* self, PyObject* args) {
  const char* name = nullptr;
  const char* value = nullptr;
  // The "s" format takes only str without embedded NULs. The two pointers borrow from the argument
  // tuple, which the caller keeps alive during the call.
  if (!PyArg_ParseTuple(args, "ss:set_var", &name, &value)) return nullptr;
  PythonClientAPI* api = Api(self);
  // Under a running command the variable would go out with the command's next reply.
  if (!api->CheckIdle("Z7.set_var()") || !api->CheckNotInCommand("Z7.set_var()")) return nullptr;
  if (!CallLibrary("Z7.set_var()", [&] { api->Client().Store(name, value); })) return nullptr;
  Py_RETURN_NONE;
}

// Each doc opens with a text signature ("name($self, ...)\n--\n\n"), which help() and inspect show;
// __doc__ is the text after it.
PyMethodDef kAdapterMethods[] = {
    {"connect", MethodConnect, METH_NOARGS,
     "connect($self, /)\n--\n\nConnects to the Quorvale Server"},
    {"connected", MethodConnected, METH_NOARGS,
     "connected($self, /)\n--\n\nChecks whether we are (still) connected"},
    {"disconnect", MethodDisconnect, METH_NOARGS,
     "disconnect($self, /)\n--\n\nCloses the connection to the Quorvale Server"},
    {"env", AdapterEnv, METH_O,
     "env($self, name, /)\n--\n\nGet values from the Quorvale environment"},
    {"set_env", AdapterSetEnv, METH_VARARGS,
     "set_env($self, name, value=None, /)\n--\n\n"
     "Set values in the registry (if available on the platform) for the Quorvale environment"},
    {"set_var", MethodSetVar, METH_VARARGS,
     "set_var($self, name, value, /)\n--\n\n"
     "Set a per-command server variable (e.g. limitMap0) on the underlying client"},
    {"run", MethodRun, METH_VARARGS, "run($self, command, /, *args)\n--\n\nRuns a command"},
    {"format_spec", AdapterFormatSpec, METH_VARARGS,
     "format_spec($self, type, spec, /)\n--\n\nConverts a dictionary-based form into a string"},
    {"parse_spec", AdapterParseSpec, METH_VARARGS,
     "parse_spec($self, type, form, /)\n--\n\nConverts a string form into a dictionary"},
    {"define_spec", AdapterDefineSpec, METH_VARARGS,
     "define_spec($self, type, definition, /)\n--\n\n"
     "Sets the internal spec for parsing and formating"},
    {"protocol", AdapterProtocol, METH_VARARGS,
     "protocol($self, name, value=None, /)\n--\n\n"
     "Sets a server protocol variable to the given value or gets the protocol level"},
    {"disable_tmp_cleanup", AdapterDisableTmpCleanup, METH_VARARGS,
     "disable_tmp_cleanup($self, /, *args)\n--\n\n"
     "Makes Z7Python thread safe by disabling cleanup of temporary resources"},
    {"is_ignored", AdapterIsIgnored, METH_VARARGS,
     "is_ignored($self, path, /)\n--\n\n"
     "Returns True if the specified file path will be ignored by the current ignore file"},
    {"set_tunable", AdapterSetTunable, METH_VARARGS,
     "set_tunable($self, name, value, /)\n--\n\nSets a tunable to the specified value"},
    {"get_tunable", AdapterGetTunable, METH_VARARGS,
     "get_tunable($self, name, /)\n--\n\nReturns the value for this tunable or 0"},
    {"setbreak", AdapterSetBreak, METH_O,
     "setbreak($self, callback, /)\n--\n\nSet the break callback"},
    {"__convert", AdapterConvert, METH_VARARGS,
     "__convert($self, charset, text, /)\n--\n\n"
     "Converts a Unicode string into a Quorvale-converted String"},
    {nullptr, nullptr, 0, nullptr},
};

// Holds nothing but the terminator: the attributes are computed by the rows, not read from fixed
// places in the object.
PyMemberDef kAdapterMembers[] = {
    {nullptr, 0, 0, 0, nullptr},
};

// --- Descriptors

// One descriptor per row of the three tables, so that help() and dir() show the attributes with
// their docs. An instance never reaches them (its attribute functions answer the rows first); read
// through the class they take the same way as the instance.
PyObject* RowGet(PyObject* self, void* closure) {
  // The closure is the row's name, put there by AddDescriptors. Going through AdapterGetAttr keeps
  // the same checks and conversions as a read on the instance.
  PyObject* name = PyUnicode_FromString(static_cast<const char*>(closure));
  if (name == nullptr) return nullptr;
  PyObject* value = AdapterGetAttr(self, name);
  Py_DECREF(name);
  return value;
}

int RowSet(PyObject* self, PyObject* value, void* closure) {
  PyObject* name = PyUnicode_FromString(static_cast<const char*>(closure));
  if (name == nullptr) return -1;
  // A deletion arrives with a null value and is passed on as it is, since SetAttr recognizes and
  // refuses it.
  int rc = AdapterSetAttr(self, name, value);
  Py_DECREF(name);
  return rc;
}

constexpr size_t kRowCount = std::size(kIntRows) + std::size(kStrRows) + std::size(kObjRows);

// Returns the first free slot, so the calls for the three tables can be chained. Read-only rows
// get RowSet as well; the refusal comes from SetAttr, which sees the missing setter. The
// const_cast is needed only because a closure is a void pointer; the name is just read.
template <typename Row, size_t N>
PyGetSetDef* AddDescriptors(const Row (&rows)[N], PyGetSetDef* out) {
  for (const Row& row : rows) {
    *out++ = {row.name, RowGet, RowSet, row.doc, const_cast<char*>(row.name)};
  }
  return out;
}

std::array<PyGetSetDef, kRowCount + 1> MakeDescriptors() {
  // One entry more than there are rows, zeroed by the braces: the interpreter reads the table up
  // to the entry with a null name.
  std::array<PyGetSetDef, kRowCount + 1> all{};
  PyGetSetDef* out = AddDescriptors(kIntRows, all.data());
  out = AddDescriptors(kStrRows, out);
  AddDescriptors(kObjRows, out);
  return all;  // ends with the zeroed entry
}

// Must stay in place for the life of the type, because its descriptors point into this array. It
// is filled when the module is loaded, which has to come before the type is made ready.
std::array<PyGetSetDef, kRowCount + 1> kAdapterGetSets = MakeDescriptors();

}  // namespace

PyTypeObject Z7AdapterType = {
    Z7_TYPE_OBJECT_HEAD("Z7Adapter", Z7AdapterObject),
    .tp_dealloc = AdapterDealloc,
    .tp_repr = AdapterRepr,
    .tp_getattro = AdapterGetAttr,
    .tp_setattro = AdapterSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    // The text signature before "--" is what help() and inspect show for the constructor.
    .tp_doc = "Z7Adapter(**keywords)\n--\n\nZ7Adapter - base class for Z7",
    .tp_methods = kAdapterMethods,
    .tp_members = kAdapterMembers,
    .tp_getset = kAdapterGetSets.data(),
    .tp_init = AdapterInit,
    .tp_new = AdapterNew,
};
