// The output services the server sends a command's text and messages through: "client-OutputInfo",
// "client-OutputData" and "client-Message".
#include <memory>

#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/services/servicetable.h"
#include "support/error.h"
#include "support/transdict.h"

void ClientOutputInfo(Rpc* rpc, Error* e) {
  auto* client = static_cast<Client*>(rpc);
  client->ResetTranslatedDicts();
  client->ClearPartialOutput();
  StrDict* view = client->TranslatedDict();
  const StrPtr* data = view->FindRequired("data", e);
  if (!data) return;
  const StrPtr* level = view->Find("level");
  char l = level && level->Length() ? level->Text()[0] : '0';
  client->CurrentUser()->OutputInfoStatus(l, data->Text());
  // A fatal error is the dispatcher's to report.
  if (e->Test() && !e->IsFatal()) client->ReportHandlerError(e);
}

void ClientMessage(Rpc* rpc, Error*) {
  auto* client = static_cast<Client*>(rpc);
  client->ResetTranslatedDicts();
  client->ClearPartialOutput();
  // A character the user's set cannot show becomes '?' rather than losing the message.
  std::unique_ptr<TransDictQues> lenient;
  StrDict* from = client;
  if (client->IsUnicode() && client->OutputTrans()) {
    lenient.reset(new TransDictQues(client->OutputTrans()));
    from = lenient.get();
  }
  Error message;
  message.ReadFromDict(from);
  // The message must not refer to the lenient view once that is gone.
  message.Snap();
  if (message.GetSeverity() >= E_FAILED) client->CountError();
  client->CurrentUser()->Message(&message);
  if (message.Test()) client->ForgetLoginState();
}
