// The services of a command's dialogue with the user: "client-InputData", "client-EditData",
// "client-OpenUrl" and "client-Ack".
#include <memory>

#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/services/servicetable.h"
#include "files/filesys.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/messages/msgclient.h"
#include "support/transdict.h"

namespace {

Client* AsClient(Rpc* rpc) { return static_cast<Client*>(rpc); }

// Whether text begins with prefix under the process-wide case mode.
bool HasPrefixByCaseMode(const StrPtr& text, const char* prefix) {
  uint32_t n = static_cast<uint32_t>(strlen(prefix));
  if (text.Length() < n) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (!CharsEqualByCaseMode(text[i], prefix[i])) return false;
  return true;
}

}  // namespace

void ClientInputData(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  const StrPtr* confirm = client->FindRequired("confirm", e);
  if (!confirm) return;
  StrBuf reply(*confirm);
  StrBuf input;
  client->CurrentUser()->InputData(&input, e);
  // Input that could not be read is not sent as if it were complete.
  if (e->Test()) return;
  client->TranslatedDict()->StoreView("data", input);
  client->InvokeConfirm(reply.Text());
}

void ClientEditData(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  const StrPtr* data = client->FindRequired("data", e);
  if (!data) return;
  const StrPtr* confirm = client->Find("confirm");
  const StrPtr* decline = client->Find("decline");
  bool compare = client->Find("compare") != nullptr;

  StrBuf edited;
  std::unique_ptr<FileSys> file(client->CurrentUser()->File(TYPE_UNICODE));
  // A user that makes no file object has no edited text: answering "confirm" would send an empty
  // one in place of the server's, so the edit is declined.
  bool noFile = !file;
  if (file) {
    file->contentCharset_ = client->ContentCharsetSetting();
    file->SetDeleteOnClose();
    file->SetGlobalTempName();
    if (confirm) file->perms_ = PERM_RW_PRIVATE;
    file->SetTranslator(client->Utf8ToDialog());
    file->WriteAll(*data, e);
    if (!e->Test()) client->CurrentUser()->Edit(file.get(), e);
    file->SetTranslator(client->DialogToUtf8());
    if (!e->Test()) file->ReadAll(&edited, e);
    // The temporary file goes with its object.
    file.reset();
  }

  const StrPtr* target = noFile || e->GetSeverity() >= E_WARN ? decline : confirm;
  if (target) {
    StrBuf function(*target);
    if (compare) client->Store("compare", edited == *data ? "same" : "diff");
    client->StoreView("data", edited);
    client->InvokeConfirm(function.Text());
  }

  if (e->GetSeverity() >= E_WARN) {
    client->CountError();
    client->CurrentUser()->HandleError(e);
    e->Clear();
    client->ForgetLoginState();
  }
}

void ClientOpenUrl(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  const StrPtr* url = client->FindRequired("url", e);
  if (!url) return;
  if (!HasPrefixByCaseMode(*url, "http://") && !HasPrefixByCaseMode(*url, "https://")) {
    e->Set(MsgClient::UrlProtocol);
  } else {
    client->CurrentUser()->OpenUrl(*url);
  }
  if (e->Test() && !e->IsFatal()) client->ReportHandlerError(e);
}

void ClientAck(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  const StrPtr* confirm = client->FindRequired("confirm", e);
  if (!confirm) return;
  const StrPtr* decline = client->Find("decline");
  const StrPtr* handle = client->Find("handle");
  // Files still being finished are answered first.
  if (client->DeferAck(*confirm, decline, handle)) return;
  if (!handle || !client->Handles()->AnyErrors(*handle)) {
    StrBuf function(*confirm);
    if (client->SyncTime() != 0) client->SetInt64("syncTime", client->SyncTime());
    client->InvokeConfirm(function.Text());
  } else if (decline) {
    StrBuf function(*decline);
    client->InvokeConfirm(function.Text());
  }
  client->SetSyncTime(0);
}
