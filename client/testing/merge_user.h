// MergeUser: a RecordingClientUser that also records the merge dialogues' calls on the user
// (messages, help, edits, diffs, the merge tool) and acts for the tools through functions a test
// gives, so the dialogues run without any external program. Test code only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/api/actionresolve.h"
#include "client/api/clientmerge.h"
#include "client/testing/recording_user.h"
#include "files/filesys.h"
#include "support/error.h"

namespace client::testing {

class MergeUser : public RecordingClientUser {
 public:
  using ClientUser::Diff;
  using ClientUser::Resolve;

  // What the test's edit or merge tool does to the file it is given (the result for the merge
  // tool); e may be set to make the tool fail.
  std::function<void(FileSys* file, Error* e)> onEdit;
  std::function<void(FileSys* result, Error* e)> onMerge;

  // One line per call: "message <text>", "help <first line>", "edit <path>", "diff <left>
  // <right> <flags>", "merge <base> <theirs> <yours> <result>", "resolve".
  std::vector<std::string> calls;
  // Every help text shown, line by line.
  std::vector<std::string> helpLines;

  void Message(Error* e) override { calls.push_back("message " + e->FmtText().ToString()); }
  void ShowHelp(const char* const* lines) override {
    calls.push_back(std::string("help ") + (lines[0] ? lines[0] : ""));
    for (; *lines; ++lines) helpLines.push_back(*lines);
  }
  void Edit(FileSys* file, Error* e) override {
    calls.push_back("edit " + Name(file));
    if (onEdit) onEdit(file, e);
  }
  void Diff(FileSys* left, FileSys* right, FileSys*, int page, const char* flags, Error*) override {
    calls.push_back("diff " + Name(left) + " " + Name(right) + " " + std::to_string(page) + " " +
                    (flags ? flags : "-"));
  }
  void RunMergeTool(FileSys* base, FileSys* theirs, FileSys* yours, FileSys* result,
                    Error* e) override {
    calls.push_back("merge " + Name(base) + " " + Name(theirs) + " " + Name(yours) + " " +
                    Name(result));
    if (onMerge) onMerge(result, e);
  }
  // The console dialogues, as the console user runs them.
  MergeStatus Resolve(ClientMerge* merge, Error* e) override {
    calls.push_back("resolve");
    return merge->AskUser(e);
  }
  MergeStatus Resolve(ActionResolveDialog* dialog, int preview, Error* e) override {
    calls.push_back("resolve");
    return dialog->Run(preview, e);
  }

  // Names a test gives to paths (the merge's files by role): a file is shown by its name when its
  // path has one, else by its path.
  std::vector<std::pair<std::string, std::string>> names;
  std::string Name(FileSys* f) const {
    if (!f) return "null";
    const std::string path = f->Path()->ToString();
    for (const auto& [p, name] : names)
      if (p == path) return name;
    return path;
  }
};

}  // namespace client::testing
