// The output services the server sends a command's text, messages and tagged records through:
// "client-OutputError", "client-OutputInfo"/"client-OutputData", "client-OutputText",
// "client-OutputBinary", "client-ErrorPause", "client-HandleError", "client-Message" (with the
// zero-sync command run after a form is saved), "client-FstatInfo" and "client-FstatPartial".
#include <memory>

#include "client/api/clientscript.h"
#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/services/servicetable.h"
#include "support/commandline.h"
#include "support/commandrunner.h"
#include "support/error.h"
#include "support/messages/msgclient.h"
#include "support/recorddict.h"
#include "support/transdict.h"
#include "support/tunables.h"
#include "support/viewrecord.h"

namespace {

Client* AsClient(Rpc* rpc) { return static_cast<Client*>(rpc); }

// What every output service does first: values of the previous message are not served again, and
// records gathered by "client-FstatPartial" are dropped by anything shown in between.
Client* StartOutput(Rpc* rpc) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  client->ClearPartialOutput();
  return client;
}

// The tail of the services that report their own errors: a fatal error is the dispatcher's.
void FinishOutput(Client* client, Error* e) {
  if (e->Test() && !e->IsFatal()) client->ReportHandlerError(e);
}

// The message of a form saved ("%domainType% %domainName% saved."): subsystem 6, subcode 226.
bool IsFormSaved(const Error& message) {
  const ErrorId* first = message.GetId(0);
  return first && first->SubSystem() == 6 && first->SubCode() == 226;
}

// The setting with each %name% replaced by the received value of name. A value goes in as one
// quoted, escaped argument (even one that begins with a quote), so nothing the server sends can
// add arguments or end the quoting; that holds where a %name% stands outside quotes of the
// setting's own. "%%" gives '%'; a name the message lacks stays as written.
void ExpandCommand(const StrPtr& format, StrDict* values, StrBuf* out) {
  const char* p = format.Text();
  const char* end = p + format.Length();
  while (p < end) {
    if (*p != '%') {
      out->AppendChar(*p++);
      continue;
    }
    const char* close =
        static_cast<const char*>(memchr(p + 1, '%', static_cast<size_t>(end - p - 1)));
    if (!close) {
      out->Append(p, static_cast<uint32_t>(end - p));
      break;
    }
    StrPtr name(p + 1, static_cast<uint32_t>(close - p - 1));
    const StrPtr* value = name.Length() ? values->Find(name) : nullptr;
    if (name.Length() == 0) {
      out->AppendChar('%');
    } else if (value) {
      AppendEscapedArg(out, *value);
    } else {
      out->Append(p, static_cast<uint32_t>(close + 1 - p));
    }
    p = close + 1;
  }
  out->PutTerminator();
}

// Runs Z7ZEROSYNC for a saved form; failures land in e.
void RunZeroSync(Client* client, Error* e) {
  client->TranslatedDict()->FindRequired("zerosync", e);
  if (e->Test()) {
    if (!e->IsFatal()) client->ReportHandlerError(e);
    return;
  }
  if (client->ExtensionsEnabled() && client->Scripts()) {
    HookResult r = client->Scripts()->Run("zeroSync", nullptr, client->CurrentUser(), true, e);
    // A hook's failure is the user's to see and counts, like any failure of the request.
    if (e->Test() || r.action == ClientScript::kFail) {
      client->ReportHandlerError(e);
      return;
    }
    // An extension handled the saved form: the setting's command is not run as well.
    if (r.count > 0) return;
  }
  const StrPtr& setting = client->GetZeroSync();
  if (setting == "unset") return;
  StrBuf line;
  ExpandCommand(setting, client, &line);
  // The command's keep-alive can end a program that never ends.
  PipedCommandRunner runner(client->GetKeepAlive());
  StrBuf discarded;
  runner.RunText(line, StrPtr(), &discarded, e);
}

// Adds the message to the tagged record gathered in pieces. The server decides how many pieces a
// record has, so the record is held to what one message may carry: past that it is dropped and e
// gets the fatal refusal, which ends the command (a record cut short must not be shown as whole).
bool GatherPartial(Client* client, Error* e) {
  RecordDict* record = client->PartialOutput();
  const int limit = TunableTable::Value(kTuneRpcRecvMaxbody);
  StrDict* view = client->TranslatedDict();
  StrPtr name, value;
  for (int i = 0; view->EntryAt(i, &name, &value); ++i) {
    if (record->HeldBytes() + RecordDict::CostOf(name, value) > static_cast<size_t>(limit)) {
      client->ClearPartialOutput();
      e->Set(MsgClient::PartialOutputTooBig).AddIntArg(limit);
      return false;
    }
    record->StoreValue(name, value);
  }
  return true;
}

}  // namespace

void ClientOutputError(Rpc* rpc, Error* e) {
  Client* client = StartOutput(rpc);
  if (!client->Find("warning")) client->CountError();
  const StrPtr* data = client->TranslatedDict()->FindRequired("data", e);
  if (!data) return;
  client->CurrentUser()->OutputErrorStatus(data->Text());
  FinishOutput(client, e);
}

void ClientOutputInfo(Rpc* rpc, Error* e) {
  Client* client = StartOutput(rpc);
  StrDict* view = client->TranslatedDict();
  const StrPtr* data = view->FindRequired("data", e);
  if (!data) return;
  const StrPtr* level = view->Find("level");
  char l = level && level->Length() ? level->Text()[0] : '0';
  client->CurrentUser()->OutputInfoStatus(l, data->Text());
  FinishOutput(client, e);
}

void ClientOutputText(Rpc* rpc, Error* e) {
  Client* client = StartOutput(rpc);
  const StrPtr* trans = client->Find("trans");
  StrDict* from = trans && *trans == "no" ? client : client->TranslatedDict();
  const StrPtr* data = from->FindRequired("data", e);
  if (!data) return;
  client->CurrentUser()->OutputTextStatus(data->Text(), static_cast<int>(data->Length()));
  FinishOutput(client, e);
}

void ClientOutputBinary(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  // Bytes are never translated, so there is no converted value to forget.
  client->ClearPartialOutput();
  const StrPtr* data = client->FindRequired("data", e);
  if (!data) return;
  client->CurrentUser()->OutputBinaryStatus(data->Text(), static_cast<int>(data->Length()));
}

void ClientErrorPause(Rpc* rpc, Error* e) {
  Client* client = StartOutput(rpc);
  const StrPtr* data = client->TranslatedDict()->FindRequired("data", e);
  if (!data) return;
  client->CurrentUser()->ErrorPause(data->Text(), e);
}

void ClientHandleError(Rpc* rpc, Error* e) {
  Client* client = StartOutput(rpc);
  const StrPtr* data = client->TranslatedDict()->FindRequired("data", e);
  if (!data) return;
  Error legacy;
  legacy.ReadLegacyText(*data);
  if (legacy.GetSeverity() >= E_FAILED) client->CountError();
  client->CurrentUser()->HandleError(&legacy);
  client->ForgetLoginState();
  FinishOutput(client, e);
}

void ClientMessage(Rpc* rpc, Error*) {
  Client* client = StartOutput(rpc);
  // A character the user's set cannot show becomes '?' rather than losing the message.
  std::unique_ptr<TransDictQues> lenient(client->NewTransDictQues());
  StrDict* from = lenient ? static_cast<StrDict*>(lenient.get()) : client;
  Error message;
  message.ReadFromDict(from);
  // The message must not refer to the lenient view once that is gone.
  message.Snap();
  lenient.reset();
  if (message.GetSeverity() >= E_FAILED) client->CountError();
  client->CurrentUser()->Message(&message);
  if (message.GetSeverity() >= E_WARN) client->ForgetLoginState();

  if (IsFormSaved(message) && client->Find("zerosync")) {
    Error zeroSync;
    RunZeroSync(client, &zeroSync);
    if (zeroSync.GetSeverity() >= E_WARN) client->CurrentUser()->Message(&zeroSync);
  }
}

void ClientFstatInfo(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  if (client->HasPartialOutput()) {
    if (!GatherPartial(client, e)) return;
    client->CurrentUser()->OutputStat(client->PartialOutput());
    client->ClearPartialOutput();
    return;
  }
  // Nothing gathered: the record is this message alone. The user reads it in place; only a user
  // that looks a name up or changes the record has it copied (into a buffer kept for the next).
  RecordDict* copy = client->StatRecord();
  ViewRecord record(client->TranslatedDict(), copy);
  client->CurrentUser()->OutputStat(&record);
  if (record.Copied()) copy->RemoveAll();
}

void ClientFstatPartial(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  if (!GatherPartial(client, e)) return;
  if (client->CurrentUser()->OutputStatPartial(client->PartialOutput()))
    client->ClearPartialOutput();
}
