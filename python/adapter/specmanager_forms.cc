// The spec manager's form operations: the built-in definitions, Z7.Spec objects made from form
// text and tagged form records, and dicts formatted back into form text.
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "files/spec/specdata.h"
#include "files/spec/specdef.h"
#include "files/spec/specformdict.h"
#include "python/adapter/loggerbridge.h"
#include "python/adapter/packageclasses.h"
#include "python/adapter/pythonspecdata.h"
#include "python/adapter/specmanager.h"
#include "support/error.h"
#include "support/errorid.h"
#include "support/strdict.h"

namespace {

struct BuiltinSpec {
  const char* type;
  const char* definition;
};

// The definitions every adapter starts with and returns to at each disconnect.
// Twin of script/z7/specmanager.cc's table, kept apart: this one adds forms, fields, fmt:C marks.
const BuiltinSpec kBuiltinSpecs[] = {
    {"branch",
     "Branch;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;"
     "Access;code:303;type:date;ro;fmt:L;len:20;;Owner;code:304;fmt:R;len:32;;"
     "Description;code:306;type:text;len:128;;"
     "Options;code:309;type:line;len:32;val:unlocked/locked;;"
     "View;code:311;fmt:C;type:wlist;words:2;len:64;;"},
    {"change",
     "Change;code:201;rq;ro;fmt:L;seq:1;len:10;;"
     "Date;code:202;type:date;ro;fmt:R;seq:3;len:20;;Client;code:203;ro;fmt:L;seq:2;len:32;;"
     "User;code:204;ro;fmt:L;seq:4;len:32;;Status;code:205;ro;fmt:R;seq:5;len:10;;"
     "Type;code:211;seq:6;type:select;fmt:L;len:10;val:public/restricted;;"
     "ImportedBy;code:212;type:line;ro;fmt:L;len:32;;Identity;code:213;type:line;;"
     "Description;code:206;type:text;rq;seq:7;;JobStatus;code:207;fmt:I;type:select;seq:9;;"
     "Jobs;code:208;type:wlist;seq:8;len:32;;Stream;code:214;type:line;len:64;;"
     "Files;code:210;type:llist;len:64;;"},
    {"client",
     "Client;code:301;rq;ro;seq:1;len:32;;Update;code:302;type:date;ro;seq:2;fmt:L;len:20;;"
     "Access;code:303;type:date;ro;seq:4;fmt:L;len:20;;Owner;code:304;seq:3;fmt:R;len:32;;"
     "Host;code:305;seq:5;fmt:R;len:32;;Description;code:306;type:text;len:128;;"
     "Root;code:307;rq;type:line;len:64;;AltRoots;code:308;type:llist;len:64;;"
     "Options;code:309;type:line;len:64;val:noallwrite/allwrite,noclobber/clobber,nocompress/"
     "compress,unlocked/locked,nomodtime/modtime,normdir/rmdir,noaltsync/altsync;;"
     "SubmitOptions;code:313;type:select;fmt:L;len:25;val:submitunchanged/submitunchanged+reopen/"
     "revertunchanged/revertunchanged+reopen/leaveunchanged/leaveunchanged+reopen;;"
     "LineEnd;code:310;type:select;fmt:L;len:12;val:local/unix/mac/win/share;;"
     "Stream;code:314;type:line;len:64;;StreamAtChange;code:316;type:line;len:64;;"
     "ServerID;code:315;type:line;ro;len:64;;"
     "Type;code:318;type:select;len:10;val:writeable/readonly/graph/partitioned/partitioned-jnl;;"
     "Backup;code:319;type:select;len:10;val:enable/disable;;"
     "View;code:311;fmt:C;type:wlist;words:2;len:64;;ChangeView;code:317;type:llist;len:64;;"
     "LimitView;code:320;fmt:C;type:llist;len:64;;"},
    {"depot",
     "Depot;code:251;rq;ro;len:32;;Owner;code:252;len:32;;Date;code:253;type:date;ro;len:20;;"
     "Description;code:254;type:text;len:128;;Type;code:255;rq;len:10;;"
     "Address;code:256;len:64;;Suffix;code:258;len:64;;StreamDepth;code:260;len:64;;"
     "Map;code:257;rq;len:64;;SpecMap;code:259;type:wlist;len:64;;"},
    {"group",
     "Group;code:401;rq;ro;len:32;;Description;code:NNN;type:text;fmt:L:len:128;;"
     "MaxResults;code:402;type:word;len:12;;MaxScanRows;code:403;type:word;len:12;;"
     "MaxLockTime;code:407;type:word;len:12;;MaxOpenFiles;code:413;type:word;len:12;;"
     "MaxMemory;code:NNN;type:word;len:12;;Timeout;code:406;type:word;len:12;;"
     "IdleTimeout;code:NNN;type:word;len:12;;PasswordTimeout;code:409;type:word;len:12;;"
     "LdapConfig;code:410;type:line;len:128;;LdapSearchQuery;code:411;type:line;len:128;;"
     "LdapUserAttribute;code:412;type:line;len:128;;"
     "LdapUserDNAttribute;code:414;type:line;len:128;;"
     "Subgroups;code:404;type:wlist;len:32;opt:default;;"
     "Owners;code:408;type:wlist;len:32;opt:default;;"
     "Users;code:405;type:wlist;len:32;opt:default;;"},
    {"hotfiles", "HotFiles;code:1051;fmt:C;type:wlist;words:1;maxwords:3;len:64;opt:default;z;;"},
    {"job",
     "Job;code:101;rq;len:32;;"
     "Status;code:102;type:select;rq;len:10;pre:open;val:open/suspended/closed;;"
     "User;code:103;rq;len:32;pre:$user;;Date;code:104;type:date;ro;len:20;pre:$now;;"
     "Description;code:105;type:text;rq;pre:$blank;;"},
    {"label",
     "Label;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;"
     "Access;code:303;type:date;ro;fmt:L;len:20;;Owner;code:304;fmt:R;len:32;;"
     "Description;code:306;type:text;len:128;;"
     "Options;code:309;type:line;len:64;val:unlocked/locked,noautoreload/autoreload;;"
     "Revision;code:312;type:word;words:1;len:64;;ServerID;code:315;type:line;ro;len:64;;"
     "View;code:311;fmt:C;type:wlist;len:64;;"},
    {"ldap",
     "Name;code:801;rq;len:32;;Host;code:802;rq;type:word;words:1;len:128;;"
     "Port;code:803;rq;type:word;words:1;len:5;;"
     "Encryption;code:804;rq;len:10;val:none/ssl/tls;;"
     "BindMethod;code:805;rq;len:10;val:simple/search/sasl;;"
     "Options;code:816;type:line;len:64;val:nodowncase/downcase,nogetattrs/"
     "getattrs,norealminusername/realminusername;;"
     "SimplePattern;code:806;type:line;len:128;;SearchBaseDN;code:807;type:line;len:128;;"
     "SearchFilter;code:808;type:line;len:128;;"
     "SearchScope;code:809;len:10;val:baseonly/children/subtree;;"
     "SearchBindDN;code:810;type:line;len:128;;SearchPasswd;code:811;type:line;len:128;;"
     "SaslRealm;code:812;type:word;words:1;len:128;;GroupBaseDN;code:813;type:line;len:128;;"
     "GroupSearchFilter;code:814;type:line;len:128;;"
     "GroupSearchScope;code:815;len:10;val:baseonly/children/subtree;;"
     "AttributeUid;code:817;type:word;len:128;;AttributeName;code:818;type:line;len:128;;"
     "AttributeEmail;code:819;type:word;len:128;;"},
    {"protect",
     "SubPath;code:502;ro;len:64;;Update;code:503;type:date;ro;fmt:L;len:20;;"
     "Protections;code:501;fmt:C;type:wlist;words:5;opt:default;z;len:64;;"},
    {"remote",
     "RemoteID;code:851;rq;ro;fmt:L;len:32;;Address;code:852;rq;type:line;len:32;;"
     "Owner;code:853;fmt:R;len:32;;RemoteUser;code:861;fmt:R;len:32;;"
     "Options;code:854;type:line;len:32;val:unlocked/locked,nocompress/compress,copyrcs/nocopyrcs;;"
     "Update;code:855;type:date;ro;fmt:L;len:20;;Access;code:856;type:date;ro;fmt:L;len:20;;"
     "Description;code:857;type:text;len:128;;LastFetch;code:858;fmt:L;len:10;;"
     "LastPush;code:859;fmt:L;len:10;;DepotMap;code:860;type:wlist;words:2;len:64;;"
     "ArchiveLimits;code:862;type:wlist;words:2;len:64;;"
     "RemoteCharset;code:863;opt:optional;type:line;len:32;;"},
    {"repo",
     "Repo;code:1001;rq;ro;fmt:L;len:128;;Owner;code:1002;fmt:R;len:32;;"
     "Created;code:1003;type:date;ro;fmt:L;len:20;;"
     "Pushed;code:1004;type:date;ro;fmt:R;len:20;;ForkedFrom;code:1005;ro;fmt:L;len:128;;"
     "Description;code:1006;type:text;len:128;;DefaultBranch;code:1007;fmt:L;len:32;;"
     "MirroredFrom;code:1008;fmt:R;len:32;;"
     "Options;code:1009;type:select;len:10;val:lfs/nolfs;;"
     "ZolenMirrorServerId;code:1010;fmt:L;len:32;;ZolenMirrorSecretToken;code:NNN;len:36;;"
     "ZolenMirrorStatus;code:NNN;len:8;;ZolenMirrorExcludedBranches;code:NNN;len:256;;"
     "ZolenMirrorHideFetchUrl;code:NNN;len:5;;"},
    {"server",
     "ServerID;code:751;rq;ro;len:32;;Type;code:752;rq;len:32;;"
     "Name;code:753;type:line;len:32;;Address;code:754;type:line;len:32;;"
     "ExternalAddress;code:755;type:line;len:32;;Services;code:756;rq;len:128;;"
     "Options;code:764;type:line;len:32;val:nomandatory/mandatory;;"
     "ReplicatingFrom;code:765;type:line;len:32;;Description;code:757;type:text;len:128;;"
     "User;code:761;type:line;len:64;;AllowedAddresses;code:763;type:wlist;len:64;;"
     "UpdateCachedRepos;code:766;type:wlist;len:64;;"
     "ClientDataFilter;code:758;type:wlist;len:64;;"
     "RevisionDataFilter;code:759;type:wlist;len:64;;"
     "ArchiveDataFilter;code:760;type:wlist;len:64;;"
     "DistributedConfig;code:762;type:text;len:128;;"},
    {"spec",
     "Fields;code:351;type:wlist;words:5;rq;;Words;code:352;type:wlist;words:2;;"
     "Formats;code:353;type:wlist;words:3;;Values;code:354;type:wlist;words:2;;"
     "Presets;code:355;type:wlist;words:2;;Openable;code:362;type:wlist;words:2;;"
     "Maxwords;code:361;type:wlist;words:2;;Comments;code:356;type:text;;"},
    {"stream",
     "Stream;code:701;rq;ro;len:64;;Update;code:705;type:date;ro;fmt:L;len:20;;"
     "Access;code:706;type:date;ro;fmt:L;len:20;;Owner;code:704;len:32;open:isolate;;"
     "Name;code:703;rq;type:line;len:32;open:isolate;;Parent;code:702;rq;len:64;open:isolate;;"
     "Type;code:708;rq;type:select;len:32;open:isolate;val:mainline/virtual/development/release/"
     "task/sparsedev/sparserel;;"
     "Description;code:709;type:text;len:128;open:isolate;;"
     "Options;code:707;type:line;len:64;val:allsubmit/ownersubmit,unlocked/locked,toparent/"
     "notoparent,fromparent/nofromparent,mergedown/mergeany;open:isolate;;"
     "ParentView;code:NNN;rq;open:isolate;pre:inherit;val:noinherit/inherit;;"
     "Components;code:NNN;type:wlist;words:3;maxwords:4;len:64;open:propagate;fmt:C;;"
     "Paths;code:710;rq;type:wlist;words:2;maxwords:3;len:64;open:propagate;fmt:C;;"
     "Remapped;code:711;type:wlist;words:2;len:64;open:propagate;fmt:C;;"
     "Ignored;code:712;type:wlist;words:1;len:64;open:propagate;fmt:C;;"
     "View;code:713;type:wlist;words:2;len:64;;ChangeView;code:714;type:llist;ro;len:64;;"},
    {"triggers", "Triggers;code:551;type:wlist;words:4;len:64;opt:default;z;;"},
    {"typemap", "TypeMap;code:601;fmt:C;type:wlist;words:2;len:64;opt:default;z;;"},
    {"user",
     "User;code:651;rq;ro;seq:1;len:32;;Type;code:659;ro;fmt:R;len:10;;"
     "Email;code:652;fmt:R;rq;seq:3;len:32;;Update;code:653;fmt:L;type:date;ro;seq:2;len:20;;"
     "Access;code:654;fmt:L;type:date;ro;len:20;;FullName;code:655;fmt:R;type:line;rq;len:32;;"
     "JobView;code:656;type:line;len:64;;Password;code:657;len:32;;"
     "AuthMethod;code:662;fmt:L;len:10;val:quorvale/quorvale+2fa/ldap/ldap+2fa;;"
     "Reviews;code:658;type:wlist;len:64;;"},
};

constexpr ErrorId kNoSpecdef{MakeErrorCode(E_FAILED, 0, 0, 0, 0),
                             "No specdef available. Cannot convert dict to a Quorvale form"};

bool Failed(const Error& e) { return e.GetSeverity() >= E_WARN; }

// Whether make (what Z7.Spec is now) is the package's Spec class as the package defined it: the
// same class of the plain metaclass, whose __init__ and __new__ are still the ones it was made
// with. 0 or 1, or -1 with an exception set.
int IsSpecAsDefined(PyObject* make) {
  static PyObject* const kInit = PyUnicode_InternFromString("__init__");
  if (make != SpecClass() || !Py_IS_TYPE(make, &PyType_Type) || !kInit) return 0;
  if (reinterpret_cast<PyTypeObject*>(make)->tp_new != SpecNew()) return 0;
  PyObject* init = PyObject_GetAttr(make, kInit);
  if (!init) return -1;
  const int same = init == SpecInit() ? 1 : 0;
  Py_DECREF(init);
  return same;
}

// What the package's Spec.__init__ makes of Spec(fields): an empty dict of the class with its
// "_fieldmap" set to fields ("super().__init__()" with no arguments adds nothing). A command's
// forms each make one, and running that small Python function once per form cost a tenth of the
// form.
PyObject* MakeSpecAsDefined(PyObject* make, PyObject* fields) {
  static PyObject* const kFieldmap = PyUnicode_InternFromString("_fieldmap");
  static PyObject* const kNoArguments = PyTuple_New(0);
  if (!kFieldmap || !kNoArguments) return PyObject_CallOneArg(make, fields);
  auto* type = reinterpret_cast<PyTypeObject*>(make);
  PyObject* spec = type->tp_new(type, kNoArguments, nullptr);
  if (spec && PyObject_SetAttr(spec, kFieldmap, fields) < 0) Py_CLEAR(spec);
  return spec;
}

// A new Spec from make (Z7.Spec) and the field map.
PyObject* MakeSpec(PyObject* make, PyObject* fields) {
  const int asDefined = IsSpecAsDefined(make);
  if (asDefined < 0) return nullptr;
  return asDefined ? MakeSpecAsDefined(make, fields) : PyObject_CallOneArg(make, fields);
}

// A field's name in lower-case ASCII.
StrBuf LowerTag(const StrBuf& tag) {
  StrBuf lower(tag);
  for (uint32_t j = 0; j < lower.Length(); ++j) {
    char c = lower.Text()[j];
    if (c >= 'A' && c <= 'Z') lower.Text()[j] = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The field map of a parsed definition: each name in lower case -> the name as written, converted
// by the encoding. Null with an exception set.
PyObject* FieldMap(const SpecDefinition& parsed, const char* encoding) {
  PyObject* fields = PyDict_New();
  if (!fields) return nullptr;
  for (int i = 0; i < parsed.FieldCount(); ++i) {
    const StrBuf& tag = parsed.FieldAt(i)->tag;
    const StrBuf lower = LowerTag(tag);
    PyObject* key = PyUnicode_DecodeUTF8(lower.Text(), lower.Length(), "replace");
    PyObject* value = key ? CreatePythonString(tag.Text(), tag.Length(), encoding) : nullptr;
    int rc = value ? PyDict_SetItem(fields, key, value) : -1;
    Py_XDECREF(key);
    Py_XDECREF(value);
    if (rc < 0) {
      Py_DECREF(fields);
      return nullptr;
    }
  }
  return fields;
}

// A SpecDataTable that also keeps what it stored, in order, for a FormReading: each entry names
// the dictionary entry that holds its text, so no text is copied twice.
class RecordingTable : public SpecDataTable {
 public:
  RecordingTable(SpecFormDict* dict, std::vector<FormEntry>* entries)
      : SpecDataTable(dict), dict_(dict), entries_(entries) {}

  void SetLine(const SpecField* field, int index, const StrPtr& line, Error* e) override {
    const int at = dict_->EntryCount();
    SpecDataTable::SetLine(field, index, line, e);
    if (!e->Test()) entries_->push_back({field->position, index, false, 0, at});
  }
  // The comment is the first thing the table stores for it.
  void SetComment(const SpecField* field, int index, const StrPtr& comment, int ownLine,
                  Error* e) override {
    const int at = dict_->EntryCount();
    SpecDataTable::SetComment(field, index, comment, ownLine, e);
    if (!e->Test()) entries_->push_back({field->position, index, true, ownLine, at});
  }

 private:
  SpecFormDict* dict_;
  std::vector<FormEntry>* entries_;
};

}  // namespace

// The definition text is compared in full at each use: a command's forms carry it every time, and
// a comparison costs far less than a parse. Shared: a form being made holds the cache it was read
// with, so Python run meanwhile (the Spec's making) may replace the manager's without copies.
struct SpecManager::FormCache {
  StrBuf text;
  std::unique_ptr<SpecDefinition> parsed;
  // The field map for fieldsEncoding, or null until asked for (owned).
  PyObject* fields = nullptr;
  StrBuf fieldsEncoding;
  // Each field's name as str, by position (owned): the dict keys the form's values go under.
  std::vector<PyObject*> keys;

  ~FormCache() {
    Py_XDECREF(fields);
    for (PyObject* key : keys) Py_XDECREF(key);
  }
};

void SpecManager::DropFormCache() { forms_.reset(); }

std::shared_ptr<SpecManager::FormCache> SpecManager::Cached(const StrPtr& definition,
                                                            Error* e) const {
  if (forms_ && forms_->text == definition) return forms_;
  auto parsed = std::make_unique<SpecDefinition>(definition, StrPtr(), e);
  if (Failed(*e)) return nullptr;
  // The names as str are made up front: a name that cannot be made leaves its key null and the
  // store makes it when it is used, which reports the failure there.
  std::vector<PyObject*> keys(static_cast<size_t>(parsed->FieldCount()), nullptr);
  for (int i = 0; i < parsed->FieldCount(); ++i) {
    const StrBuf& tag = parsed->FieldAt(i)->tag;
    keys[static_cast<size_t>(i)] = PyUnicode_DecodeUTF8(tag.Text(), tag.Length(), "replace");
    if (!keys[static_cast<size_t>(i)]) PyErr_Clear();
  }
  auto cache = std::make_shared<FormCache>();
  cache->text.Set(definition);
  cache->parsed = std::move(parsed);
  cache->keys = std::move(keys);
  forms_ = cache;
  return cache;
}

PyObject* SpecManager::CachedFields(FormCache* cache) const {
  if (cache->fields && cache->fieldsEncoding == encoding_) return cache->fields;
  Py_CLEAR(cache->fields);
  cache->fields = FieldMap(*cache->parsed, encoding_.Text());
  cache->fieldsEncoding.Set(encoding_);
  return cache->fields;
}

PyObject* SpecManager::NewSpecFor(PyObject* fields) const {
  static PyObject* const kPackage = PyUnicode_InternFromString("Z7");
  static PyObject* const kSpec = PyUnicode_InternFromString("Spec");
  // The package is looked up where imports keep it; only when it is not there is it imported.
  PyObject* module = kPackage ? PyImport_GetModule(kPackage) : nullptr;
  if (!module) {
    PyErr_Clear();
    module = PyImport_ImportModule("Z7");
  }
  if (!module) {
    std::fputs("Cannot find module Z7, using <dict> instead of Z7.Spec\n", stderr);
    PyErr_Clear();
    return PyDict_New();
  }
  PyObject* spec = nullptr;
  if (fields) {
    PyObject* make = kSpec ? PyObject_GetAttr(module, kSpec) : nullptr;
    if (make) spec = MakeSpec(make, fields);
    Py_XDECREF(make);
  }
  Py_DECREF(module);
  if (!spec) {
    std::fputs("WARNING : could not find spec !!!\n", stdout);
    return nullptr;
  }
  // The form store writes through the dictionary functions.
  if (!PyDict_Check(spec)) {
    PyErr_Format(PyExc_TypeError, "Z7.Spec must make a dict, not %.100s", Py_TYPE(spec)->tp_name);
    Py_DECREF(spec);
    return nullptr;
  }
  return spec;
}

int SpecManager::AddExtraTags(StrDict* record, PyObject* spec) const {
  for (int i = 0;; ++i) {
    char area[kNumberedNameSize];
    const StrPtr* tag = record->Find(MakeIndexedName(area, StrPtr("extraTag"), i));
    if (!tag) return 0;
    const StrPtr* value = record->Find(*tag);
    if (value && InsertItem(spec, *tag, *value) < 0) return -1;
  }
}

void SpecManager::ParseForm(const StrPtr& definition, const StrPtr& data, StrDict* fields,
                            Error* e) const {
  std::shared_ptr<FormCache> cache = Cached(definition, e);
  if (!cache) return;
  SpecDataTable table(fields);
  cache->parsed->Parse(data, &table, e, 0);
}

void SpecManager::ParseForm(const StrPtr& definition, const StrPtr& data, Error* e,
                            FormReading* read) const {
  read->text = data;
  read->fields.RemoveAll();
  read->entries.clear();
  std::shared_ptr<FormCache> cache = Cached(definition, e);
  if (!cache) return;
  RecordingTable table(&read->fields, &read->entries);
  cache->parsed->Parse(data, &table, e, 0);
  // A refused form stores nothing; entries from a partial store must not be replayed.
  if (e->Test()) read->entries.clear();
}

std::unique_ptr<FormReading> SpecManager::TakeReading() const {
  if (spareReading_) return std::move(spareReading_);
  return std::make_unique<FormReading>();
}

void SpecManager::KeepReading(std::unique_ptr<FormReading> read) const {
  if (!spareReading_) spareReading_ = std::move(read);
}

void LoadBuiltinSpecs(StrDict* definitions) {
  for (const BuiltinSpec& spec : kBuiltinSpecs) {
    definitions->StoreValue(StrPtr(spec.type), StrPtr(spec.definition));
  }
}

PyObject* SpecManager::SpecFields(const StrPtr* definition) const {
  if (!definition) Py_RETURN_NONE;
  Error e;  // a definition that does not parse has no field map: None says so
  SpecDefinition parsed(*definition, StrPtr(), &e);
  if (Failed(e)) Py_RETURN_NONE;
  return FieldMap(parsed, encoding_.Text());
}

PyObject* SpecManager::NewSpec(const StrPtr* definition) const {
  Error e;  // as in SpecFields: the Spec gets no map
  std::shared_ptr<FormCache> cache = definition ? Cached(*definition, &e) : nullptr;
  // None for the map: no definition, or one that does not parse.
  if (!cache) return NewSpecFor(Py_None);
  return NewSpec(cache.get());
}

PyObject* SpecManager::NewSpec(FormCache* cache) const {
  // One map for every form of the definition: the package's Spec copies it before it is changed.
  PyObject* fields = CachedFields(cache);
  if (!fields) return nullptr;
  Py_INCREF(fields);  // the call may replace the map
  PyObject* spec = NewSpecFor(fields);
  Py_DECREF(fields);
  return spec;
}

PyObject* SpecManager::FormTextToSpec(const StrPtr& definition, const StrPtr& data,
                                      Error* e) const {
  std::shared_ptr<FormCache> cache = Cached(definition, e);
  if (!cache) return nullptr;
  return FormToSpec(cache.get(), &data, nullptr, e);
}

PyObject* SpecManager::FormToSpec(FormCache* cache, const StrPtr* data, const FormReading* read,
                                  Error* e) const {
  PyObject* spec = NewSpec(cache);
  if (!spec) return nullptr;
  const SpecDefinition* parsed = cache->parsed.get();
  {
    PythonSpecData store(spec, cache->keys.data(), cache->keys.size());
    if (data) {
      parsed->Parse(*data, &store, e, 0);
    } else {
      // The entries name their fields by position: the reading may have used another parse of
      // the definition, but of the same text.
      for (const FormEntry& entry : read->entries) {
        const SpecField* field = parsed->FieldAt(entry.position);
        const StrBuf& text = read->fields.ValueAt(entry.entry);
        if (entry.comment) {
          store.SetComment(field, entry.index, text, entry.ownLine, e);
        } else {
          store.SetLine(field, entry.index, text, e);
        }
        if (e->Test()) break;
      }
    }
  }
  if (PyErr_Occurred() || Failed(*e)) {
    Py_DECREF(spec);
    return nullptr;
  }
  return spec;
}

PyObject* SpecManager::StrDictToSpec(StrDict* record, const StrPtr& definition,
                                     const FormReading* read) const {
  // False tells the caller to deliver the record's variables as a dict instead.
  Error e;
  std::shared_ptr<FormCache> cache = Cached(definition, &e);
  if (!cache) Py_RETURN_FALSE;
  // The text is kept for the next form: most are about as long.
  StrBuf& text = written_;
  {
    SpecDataTable table(record);
    cache->parsed->Format(&table, &text);
  }
  // Reading the text the record writes stores, entry for entry, what reading the same text gave
  // before: the parse depends on the text and the definition alone, and neither store refuses a
  // line before storing.
  PyObject* spec = nullptr;
  if (read && text == read->text) {
    spec = FormToSpec(cache.get(), nullptr, read, &e);
  } else {
    // Copied: making the Spec runs Python, which may write another form through this manager.
    const StrBuf own(text);
    spec = FormToSpec(cache.get(), &own, nullptr, &e);
  }
  if (!spec) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_FALSE;
  }
  if (AddExtraTags(record, spec) < 0) {
    Py_DECREF(spec);
    return nullptr;
  }
  return spec;
}

void SpecManager::SpecToString(const StrPtr& type, PyObject* dict, StrBuf* out, Error* e) {
  const StrPtr* definition = GetSpecDef(type);
  if (!definition) {
    e->Set(kNoSpecdef);
    return;
  }
  // The definition is copied: the dict's reading may run Python that changes the definitions.
  StrBuf copy(*definition);
  SpecDefinition parsed(copy, StrPtr(), e);
  if (Failed(*e)) return;
  PythonSpecData data(dict);
  parsed.Format(&data, out);
}
