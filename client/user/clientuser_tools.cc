// The console user's external tools and dialogues. This build has none of them yet: each one
// says so through the Error it is given rather than pretending the job was done.
#include "client/api/clientuser.h"
#include "files/filesys.h"
#include "support/error.h"
#include "support/messages/msgclientuser.h"

namespace {

void ReportNotAvailable(const char* tool, Error* e) {
  if (e) e->Set(MsgClientUser::ToolNotAvailable).AddTextArg(tool);
}

}  // namespace

void ClientUser::OpenUrl(const StrPtr& url) {
  // The address is all the user needs to go there; no browser is started.
  Error note;
  note.Set(MsgClientUser::NavigateToUrl).AddArg(url);
  HandleError(&note);
}

void ClientUser::Edit(FileSys*, Error* e) { ReportNotAvailable("editor", e); }

void ClientUser::Diff(FileSys*, FileSys*, FileSys*, int, const char*, Error* e) {
  ReportNotAvailable("diff", e);
}

void ClientUser::Diff(FileSys* left, FileSys* right, int page, const char* diffFlags, Error* e) {
  Diff(left, right, nullptr, page, diffFlags, e);
}

void ClientUser::RunMergeTool(FileSys*, FileSys*, FileSys*, FileSys*, Error* e) {
  ReportNotAvailable("merge tool", e);
}

MergeStatus ClientUser::Resolve(ActionResolveDialog*, int, Error* e) {
  ReportNotAvailable("resolve dialogue", e);
  return kMergeQuit;
}

MergeStatus ClientUser::Resolve(ClientMerge*, Error* e) {
  ReportNotAvailable("merge dialogue", e);
  return kMergeQuit;
}
