// The output services the server sends a command's informational text through:
// "client-OutputInfo" and "client-OutputData".
#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/services/servicetable.h"
#include "support/error.h"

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
