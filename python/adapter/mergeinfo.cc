// The merge payloads: copies of what a script may read later, and the pointers into the running
// resolve that are cut when the resolver returns.
#include "python/adapter/mergeinfo.h"

#include <memory>

#include "client/api/actionresolve.h"
#include "client/api/clientmerge.h"
#include "files/filesys.h"
#include "python/adapter/pythonclientuser.h"
#include "python/adapter/scopedgil.h"
#include "support/error.h"
#include "support/strdict.h"

namespace {

void CopyVar(StrDict* vars, const char* name, StrBuf* out) {
  if (!vars) return;
  if (const StrPtr* v = vars->Find(StrPtr(name))) out->Set(*v);
}

PyObject* Text(const StrPtr& text) {
  return PyUnicode_DecodeUTF8(text.Text(), static_cast<Py_ssize_t>(text.Length()), "replace");
}

ActionResolveDialog::Message DialogMessage(char which) {
  switch (which) {
    case 'm':
      return ActionResolveDialog::kActionMerge;
    case 'y':
      return ActionResolveDialog::kActionYours;
    case 't':
      return ActionResolveDialog::kActionTheirs;
    default:
      return ActionResolveDialog::kActionType;
  }
}

}  // namespace

// --- MergeInfo

MergeInfo::MergeInfo(PythonClientUser* user, ClientMerge* merge, const StrPtr& hint)
    : user_(user), hint_(hint), merge_(merge) {
  StrDict* vars = user->VarList();
  CopyVar(vars, "yourName", &yourName_);
  CopyVar(vars, "theirName", &theirName_);
  CopyVar(vars, "baseName", &baseName_);
  // The names come with the merge's open; the close that runs this resolve need not repeat them.
  if (merge) {
    if (yourName_.Empty()) yourName_.Set(merge->YourName());
    if (theirName_.Empty()) theirName_.Set(merge->TheirName());
    if (baseName_.Empty()) baseName_.Set(merge->BaseName());
  }
}

void MergeInfo::Detach() {
  merge_ = nullptr;
  user_ = nullptr;
}

FileSys* MergeInfo::File(char which) const {
  if (!merge_) return nullptr;
  switch (which) {
    case 'y':
      return merge_->YourFile();
    case 't':
      return merge_->TheirFile();
    case 'b':
      return merge_->BaseFile();
    default:
      return merge_->ResultFile();
  }
}

PyObject* MergeInfo::Path(char which) const {
  FileSys* f = File(which);
  if (!f) Py_RETURN_NONE;
  const StrBuf* path = f->Path();
  // Like every other text of the payload: a name that is not UTF-8 still gives a str, with the
  // bad bytes marked, never a surrogate escape a later encode would fail on.
  return PyUnicode_DecodeUTF8(path->Text(), static_cast<Py_ssize_t>(path->Length()), "replace");
}

void MergeInfo::Repr(StrBuf* out) const {
  out->Set("Z7MergeData\n");
  const struct {
    const char* label;
    const StrBuf* name;
  } names[] = {
      {"\tyourName: ", &yourName_}, {"\ttheirName: ", &theirName_}, {"\tbaseName: ", &baseName_}};
  for (const auto& n : names) {
    if (!n.name->Empty()) *out << n.label << *n.name << "\n";
  }
  const struct {
    const char* label;
    char which;
  } files[] = {{"\tyourFile: ", 'y'},
               {"\ttheirFile: ", 't'},
               {"\tbaseFile: ", 'b'},
               {"\tresultFile: ", 'r'}};
  for (const auto& f : files) {
    if (FileSys* file = File(f.which)) *out << f.label << *file->Path() << "\n";
  }
}

bool MergeInfo::RunMerge() {
  if (!merge_ || !user_) return false;
  // The tool runs without the interpreter lock, while another thread of the script may let the
  // resolve end: it gets file objects of its own, naming the merge's files.
  std::unique_ptr<FileSys> files[4];
  FileSys* from[4] = {merge_->BaseFile(), merge_->TheirFile(), merge_->YourFile(),
                      merge_->ResultFile()};
  for (int i = 0; i < 4; ++i) {
    if (!from[i]) continue;
    files[i].reset(FileSys::MakeForType(from[i]->type_));
    if (!files[i]) return false;
    files[i]->SetPath(*from[i]->Path());
    files[i]->contentCharset_ = from[i]->contentCharset_;
  }
  // A two-way merge has no result to merge into.
  if (!files[1] || !files[2] || !files[3]) return false;
  Error e;  // what the script is told is the bool; the tool's own output went to the console
  PythonClientUser* user = user_;
  {
    ReleasedGil released;
    user->RunMergeTool(files[0].get(), files[1].get(), files[2].get(), files[3].get(), &e);
  }
  return e.GetSeverity() < E_WARN;
}

// --- ActionMergeInfo

ActionMergeInfo::ActionMergeInfo(PythonClientUser* user, ActionResolveDialog* dialog,
                                 const StrPtr& hint, PyObject* info)
    : user_(user), hint_(hint), dialog_(dialog), info_(Py_NewRef(info ? info : Py_None)) {}

ActionMergeInfo::~ActionMergeInfo() { Py_XDECREF(info_); }

void ActionMergeInfo::Detach() {
  dialog_ = nullptr;
  user_ = nullptr;
}

PyObject* ActionMergeInfo::ActionText(char which) const {
  if (!dialog_) Py_RETURN_NONE;
  StrBuf text = dialog_->Text(DialogMessage(which));
  return Text(text);
}

void ActionMergeInfo::Repr(StrBuf* out) const {
  out->Set("Z7ActionMergeData\n");
  const struct {
    const char* label;
    char which;
  } rows[] = {{"\tmergeAction: ", 'm'},
              {"\ttheirAction: ", 't'},
              {"\tyoursAction: ", 'y'},
              {"\ttype: ", 'T'}};
  for (const auto& r : rows) {
    StrBuf text;
    if (dialog_) dialog_->Get(DialogMessage(r.which)).Fmt(&text, Error::kFmtIndent);
    *out << r.label << text << "\n";
  }
  *out << "\thint: " << hint_ << "\n";
}
