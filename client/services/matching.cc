// Content matching for the match variant of the file services. The candidate set-up and the
// best-match search come with the workspace inspection services; until then an open collects no
// candidates, and a close finds no match state, which it reports as the search does.
#include "client/client.h"
#include "client/clientfile.h"
#include "support/error.h"
#include "support/messages/msgsupport.h"

void Client::SetMatchCandidates(ClientFile*, Error*) {}

void Client::FindBestMatch(ClientFile* file, Error* e) {
  if (!file->matchData) e->Set(MsgSupport::NoParm).AddArg("clientCloseMatch");
}
