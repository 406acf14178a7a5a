// The client's service table: the functions the server invokes on the client during a command,
// registered with the connection's dispatcher at construction, and the services that frame a
// command ("release", "protocol", "errorHandler").
#pragma once

#include "net/rpc/rpcservice.h"

class Error;
class Rpc;

// The table, ended by a row with a null name. It is searched before the connection's built-in
// table, so its "protocol" and "release" rows take precedence over the built-in ones.
const RpcDispatch* ClientServiceTable();

// "client-OpenFile", "client-OpenDiff", "client-OpenMatch": open a file the server writes (the
// workspace file, or a temporary file to compare or match with) under a handle.
void ClientOpenFile(Rpc* rpc, Error* e);
// "client-WriteFile", "client-WriteDiff", "client-WriteMatch": the next piece of its content.
void ClientWriteFile(Rpc* rpc, Error* e);
// "client-CloseFile", "client-CloseDiff", "client-CloseMatch": close it and install it on "commit",
// show the difference, or hand it to the match search.
void ClientCloseFile(Rpc* rpc, Error* e);

// --- Resolve (services/resolve.cc)
// "client-ActionResolve": runs the action-resolve dialogue through the current user's Resolve and
// answers "rUserResult" through "confirm" or "decline" (nothing with "preview").
void ClientActionResolve(Rpc* rpc, Error* e);
// "client-OpenMerge2", "client-OpenMerge3": create a merge of the path under a handle and open its
// temporary files.
void ClientOpenMerge(Rpc* rpc, Error* e);
// "client-WriteMerge": a piece of the merged text with its selector "bits".
void ClientWriteMerge(Rpc* rpc, Error* e);
// "client-CloseMerge": close the merge, choose the result (automatically with "mergeAuto", else
// through the user's Resolve), put it in place and answer "mergeConfirm" or "mergeDecline".
void ClientCloseMerge(Rpc* rpc, Error* e);

// --- Output (services/output.cc)
// "client-Message": a message in the variable form, counted when failed or worse and given to the
// current user's Message; after a saved form with "zerosync", runs Z7ZEROSYNC.
void ClientMessage(Rpc* rpc, Error* e);
// "client-OutputInfo" and "client-OutputData": a line of informational output for the current user.
void ClientOutputInfo(Rpc* rpc, Error* e);
// "client-OutputError": error text, counted unless "warning" is present.
void ClientOutputError(Rpc* rpc, Error* e);
// "client-OutputText": text, untranslated when "trans" is "no".
void ClientOutputText(Rpc* rpc, Error* e);
// "client-OutputBinary": bytes as they are.
void ClientOutputBinary(Rpc* rpc, Error* e);
// "client-ErrorPause": shows the text and waits for the user.
void ClientErrorPause(Rpc* rpc, Error* e);
// "client-HandleError": an error in the old text form.
void ClientHandleError(Rpc* rpc, Error* e);
// "client-FstatInfo": one tagged record, with any variables gathered before it.
void ClientFstatInfo(Rpc* rpc, Error* e);
// "client-FstatPartial": gathers a record's variables until the user takes them.
void ClientFstatPartial(Rpc* rpc, Error* e);

// --- Dialogue (services/dialogue.cc, services/progress.cc)
// "client-InputData": the user's input, sent to "confirm".
void ClientInputData(Rpc* rpc, Error* e);
// "client-EditData": the text edited by the user, sent to "confirm" ("decline" on failure).
void ClientEditData(Rpc* rpc, Error* e);
// "client-OpenUrl": an http or https URL for the user's browser.
void ClientOpenUrl(Rpc* rpc, Error* e);
// "client-Ack": confirms (with "syncTime") or, for a failed handle, declines.
void ClientAck(Rpc* rpc, Error* e);
// "client-Progress": a progress indicator kept under "handle" until "done".
void ClientProgressService(Rpc* rpc, Error* e);
// "client-WriteVarPartial": a piece of a variable assembled under "handle".
void ClientWriteVarPartial(Rpc* rpc, Error* e);
// "release": sends the transfer statistics when the server asked for them and ends the dispatch.
void ClientRelease(Rpc* rpc, Error* e);
// "protocol": reads the server's protocol values.
void ClientProtocol(Rpc* rpc, Error* e);
// "errorHandler": reports a handler's failure or an unknown function as fatal, ends the command
// and has the connection dropped, since the rest of the command's replies are still in the stream.
void ClientErrorHandler(Rpc* rpc, Error* e);
