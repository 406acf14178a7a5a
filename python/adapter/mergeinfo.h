// MergeInfo and ActionMergeInfo: the payloads of Z7MergeData and Z7ActionMergeData, which carry one
// resolve to the script's resolver.
#pragma once

#include <Python.h>

#include <memory>

#include "client/api/clientuser.h"
#include "support/strbuf.h"

class ActionResolveDialog;
class ClientMerge;
class PythonClientUser;

// One content merge. The names and the hint are copies and stay readable for the payload's life;
// the merge and the user are reached only until Detach, which the resolve runs as soon as the
// resolver returns (the merge goes away with the resolve service). After that the file paths are
// None and RunMerge answers false, whatever the script kept.
class MergeInfo {
 public:
  // Copies "yourName", "theirName" and "baseName" from the user's received variables. Neither the
  // user nor the merge is owned.
  MergeInfo(PythonClientUser* user, ClientMerge* merge, const StrPtr& hint);
  MergeInfo(const MergeInfo&) = delete;
  MergeInfo& operator=(const MergeInfo&) = delete;

  void Detach();
  bool Attached() const { return merge_ != nullptr; }

  const StrBuf& Hint() const { return hint_; }
  const StrBuf& YourName() const { return yourName_; }
  const StrBuf& TheirName() const { return theirName_; }
  const StrBuf& BaseName() const { return baseName_; }

  // The path of a file of the merge ('y' yours, 't' theirs, 'b' base, 'r' result) as str; None when
  // the merge has no such file or is detached. A new reference; null with an exception set.
  PyObject* Path(char which) const;
  // "Z7MergeData\n", then a line per name that is set and per file the merge has.
  void Repr(StrBuf* out) const;
  // Runs the user's merge tool on the merge's four files (through file objects of its own, so the
  // tool never touches the merge) with the interpreter lock released. True when it left no warning
  // or error; false also when detached or a file is missing. Needs the lock on entry.
  bool RunMerge();

 private:
  FileSys* File(char which) const;

  PythonClientUser* user_;  // not owned; null once detached
  StrBuf hint_;
  ClientMerge* merge_;  // not owned; null once detached
  StrBuf yourName_;
  StrBuf theirName_;
  StrBuf baseName_;
};

// One action resolve. The hint and the info object stay for the payload's life; the dialogue's
// texts are read only until Detach (the resolve runs it when the resolver returns), then they are
// None.
class ActionMergeInfo {
 public:
  // info (null counts as None) gets a reference of its own. Needs the interpreter lock.
  ActionMergeInfo(PythonClientUser* user, ActionResolveDialog* dialog, const StrPtr& hint,
                  PyObject* info);
  // Releases the info object. Needs the lock.
  ~ActionMergeInfo();
  ActionMergeInfo(const ActionMergeInfo&) = delete;
  ActionMergeInfo& operator=(const ActionMergeInfo&) = delete;

  void Detach();
  bool Attached() const { return dialog_ != nullptr; }

  const StrBuf& Hint() const { return hint_; }
  // A new reference to the info object.
  PyObject* Info() const { return Py_NewRef(info_); }
  // The text of one of the dialogue's messages ('m' merge action, 'y' yours action, 't' their
  // action, 'T' the resolve type), formatted without flags, as str; None once detached.
  PyObject* ActionText(char which) const;
  // "Z7ActionMergeData\n" and the four actions indented by a tab, then the hint; the actions are
  // empty once detached.
  void Repr(StrBuf* out) const;

 private:
  PythonClientUser* user_;  // not owned; null once detached
  StrBuf hint_;
  ActionResolveDialog* dialog_;  // not owned; null once detached
  PyObject* info_;               // one reference
};

// The instance layouts live with the types (python/types/z7mergedata.h, z7actionmergedata.h).
// Each function below needs the interpreter lock.

// A new Z7MergeData owning payload; null with an exception set (the payload deleted then).
PyObject* NewZ7MergeData(std::unique_ptr<MergeInfo> payload);
// A new Z7ActionMergeData owning payload; null with an exception set.
PyObject* NewZ7ActionMergeData(std::unique_ptr<ActionMergeInfo> payload);
// Cuts the object's payload off the resolve that made it (see Detach). Nothing for null.
void DetachZ7MergeData(PyObject* object);
void DetachZ7ActionMergeData(PyObject* object);
