// The client's service table and the services that frame a command, with the conventions every
// handler shares: replies through "confirm" and the common error tail.
#include "client/services/servicetable.h"

#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/services/login.h"
#include "support/error.h"
#include "support/messages/msgclient.h"

namespace {

// The cast is unchecked, so it holds only while the handlers here are called with an Rpc that
// really is a Client.
Client* AsClient(Rpc* rpc) { return static_cast<Client*>(rpc); }

}  // namespace

// Rows stay in the order the services are documented in; each family of services adds its rows
// here with its handlers.
const RpcDispatch* ClientServiceTable() {
  // Static storage keeps the returned pointer valid for the life of the program. Callers get no
  // row count and must stop at the null name, so that row has to stay last.
  static const RpcDispatch kTable[] = {
      {"client-OpenFile", &ClientOpenFile},
      {"client-OpenDiff", &ClientOpenFile},
      {"client-OpenMatch", &ClientOpenFile},
      {"client-WriteFile", &ClientWriteFile},
      {"client-WriteDiff", &ClientWriteFile},
      {"client-WriteMatch", &ClientWriteFile},
      {"client-CloseFile", &ClientCloseFile},
      {"client-CloseDiff", &ClientCloseFile},
      {"client-CloseMatch", &ClientCloseFile},
      {"client-ActionResolve", &ClientActionResolve},
      {"client-OpenMerge2", &ClientOpenMerge},
      {"client-OpenMerge3", &ClientOpenMerge},
      {"client-WriteMerge", &ClientWriteMerge},
      {"client-CloseMerge", &ClientCloseMerge},
      {"client-EditData", &ClientEditData},
      {"client-InputData", &ClientInputData},
      {"client-Prompt", &ClientPrompt},
      {"client-Progress", &ClientProgressService},
      {"client-ErrorPause", &ClientErrorPause},
      {"client-HandleError", &ClientHandleError},
      {"client-Message", &ClientMessage},
      {"client-OutputError", &ClientOutputError},
      {"client-OutputInfo", &ClientOutputInfo},
      {"client-OutputData", &ClientOutputInfo},
      {"client-OutputText", &ClientOutputText},
      {"client-OutputBinary", &ClientOutputBinary},
      {"client-FstatInfo", &ClientFstatInfo},
      {"client-FstatPartial", &ClientFstatPartial},
      {"client-OpenUrl", &ClientOpenUrl},
      {"client-WriteVarPartial", &ClientWriteVarPartial},
      {"client-Ack", &ClientAck},
      {"client-Ping", &ClientPing},
      {"client-Crypto", &ClientCrypto},
      {"client-SetPassword", &ClientSetPassword},
      {"client-SSO", &ClientSSO},
      {"release", &ClientRelease},
      {"protocol", &ClientProtocol},
      {"errorHandler", &ClientErrorHandler},
      {nullptr, nullptr},
  };
  return kTable;
}

void ClientRelease(Rpc* rpc, Error*) {
  Client* client = AsClient(rpc);
  client->SendStatistics();
  client->NoteRelease();
  client->SetEndFlag();
}

void ClientProtocol(Rpc* rpc, Error* e) {
  // This row hides the built-in "protocol" row, so the built-in handler has to be called by hand.
  // The search goes through the built-in table because looking in ClientServiceTable() would find
  // this function again and recurse.
  AsClient(rpc)->ReadProtocolReply();
  // The connection keeps the server level for itself too.
  for (const RpcDispatch* row = RpcBuiltinDispatch(); row->name; ++row) {
    // Wrapping the name in StrPtr compares the text, where two bare char pointers would compare
    // addresses.
    if (StrPtr(row->name) == "protocol") {
      row->handler(rpc, e);
      break;
    }
  }
}

void ClientErrorHandler(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  e->Set(MsgClient::FatalDisconnect);
  client->CountError();
  client->CurrentUser()->HandleError(e);
  client->ForgetLoginState();
  client->RequestDrop();
  client->SetEndFlag();
}

// --- Client operations every handler relies on

void Client::InvokeConfirm(const char* function) {
  // Only for server levels up to 5; from level 6 on this step is skipped.
  if (serverLevel_ < 6) StorePerCommandVars();
  CopyReceivedVars();
  InvokeWithFlowControl(function);
}

void Client::ReportHandlerError(Error* e) {
  // Callers may pass an error that was never set: nothing is counted or shown then. Otherwise the
  // error is cleared after it is shown, so the caller gets it back empty, and unlike
  // ClientErrorHandler the connection is kept.
  if (!e->Test()) return;
  ++errors_;
  CurrentUser()->HandleError(e);
  e->Clear();
  ForgetLoginState();
}

void Client::ForgetLoginState() { login_.ForgetAnswers(); }

void Client::SendStatistics() {
  // With no function name to call, this returns before the reset below, so the totals keep adding
  // up.
  if (statsFunc_.Length() == 0) return;
  // Zero totals are left out of the message. Two empty files sent and nothing received gives only
  // "sendFileCount" = 2, and the call still goes out because one total is not zero.
  if (filesSent_ > 0) SetInt("sendFileCount", filesSent_);
  if (filesReceived_ > 0) SetInt("recvFileCount", filesReceived_);
  if (bytesSent_ > 0) SetInt64("sendFileBytes", bytesSent_);
  if (bytesReceived_ > 0) SetInt64("recvFileBytes", bytesReceived_);
  if (filesSent_ != 0 || filesReceived_ != 0 || bytesSent_ != 0 || bytesReceived_ != 0)
    InvokeWithFlowControl(statsFunc_.Text());
  // Reset after the call so that the next report starts from zero and counts nothing twice.
  filesSent_ = filesReceived_ = 0;
  bytesSent_ = bytesReceived_ = 0;
}
