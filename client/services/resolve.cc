// The resolve services: the merge of one file under a handle (open, write the merged text's
// pieces, close with the choice put in place and answered) and the action-resolve dialogue.
#include <memory>

#include "client/api/actionresolve.h"
#include "client/api/clientmerge.h"
#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/filetypes.h"
#include "client/services/servicetable.h"
#include "files/filesys.h"
#include "support/charcvt.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/messages/msgclient.h"
#include "support/messages/msghandle.h"
#include "support/messages/msgsupport.h"

namespace {

Client* AsClient(Rpc* rpc) { return static_cast<Client*>(rpc); }

// The object under the handle, or null with the reason in e. A merge that could not even be made
// leaves a plain LastChance with its error flag set: that is no error here, the merge is failed.
LastChance* GetMergeObject(Client* client, const StrPtr& handle, Error* e) {
  LastChance* object = client->Handles()->Get(handle, e);
  if (!object) return nullptr;
  // Another service's object under this name is no merge.
  if (!dynamic_cast<ClientMerge*>(object) && !object->ErrorFlag()) {
    e->Set(MsgHandle::NoSuch).AddArg(handle);
    return nullptr;
  }
  return object;
}

// The file type of a type variable; a code that does not parse is kept as far as it reads for
// servers below level 54, and ends the service (false, e set) from that level on.
bool MergeType(Client* client, const StrPtr* code, uint32_t* type, Error* e) {
  *type = ParseFileType(code, e);
  if (!e->Test()) return true;
  if (client->ServerLevel() >= 54) return false;
  e->Clear();
  return true;
}

// The first of the names the server sent.
const StrPtr* FirstOf(Client* client, const char* a, const char* b = nullptr,
                      const char* c = nullptr) {
  for (const char* name : {a, b, c}) {
    if (!name) break;
    if (const StrPtr* v = client->Find(name)) return v;
  }
  return nullptr;
}

// The largest selector a piece of merged text can carry: every bit set.
constexpr int64_t kMaxSelector = 31;

bool SelectorInRange(const StrPtr& bits) {
  if (bits.Length() == 0 || bits.Length() > 2 || !bits.IsDecimalNumber(false)) return false;
  const int64_t v = bits.ToInt64();
  return v >= 0 && v <= kMaxSelector;
}

}  // namespace

// --- client-OpenMerge2, client-OpenMerge3

void ClientOpenMerge(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  StrDict* names = client->TranslatedFileNames();
  const StrPtr* path = names->FindRequired("path", e);
  const StrPtr* handle = client->FindRequired("handle", e);
  const StrPtr* func = client->FindRequired("func", e);
  if (e->Test()) {
    client->ReportHandlerError(e);
    return;
  }
  const StrBuf pathText(*path);
  const StrBuf handleName(*handle);

  uint32_t yoursType = 0;
  if (!MergeType(client, client->Find("type"), &yoursType, e)) {
    if (!e->IsFatal()) client->ReportHandlerError(e);
    return;
  }
  {
    std::unique_ptr<FileSys> check(
        client->MakeClientFile(pathText, yoursType, client->Find("utf8bom"), e));
    if (!check) {
      // MakeClientFile reported its own failure.
      if (!e->IsFatal()) client->ReportHandlerError(e);
      return;
    }
  }

  int mode = ClientMerge::kThreeWay;
  if (*func == StrPtr("client-OpenMerge2"))
    mode = ClientMerge::kTwoWay;
  else if (client->Find("noBase"))
    mode = ClientMerge::kThreeWayNoBase;

  uint32_t resultType = 0, theirsType = 0, baseType = 0;
  if (!MergeType(client, FirstOf(client, "type2", "type"), &resultType, e) ||
      !MergeType(client, FirstOf(client, "type3", "type2", "type"), &theirsType, e) ||
      !MergeType(client, FirstOf(client, "type4", "type"), &baseType, e))
    return;

  ClientUser* ui = client->CurrentUser();
  ClientMerge* merge = ClientMerge::Create(ui, yoursType, resultType, theirsType, baseType, mode);
  if (!merge) {
    // A user that makes no file object for one of the types: the merge fails and is declined.
    auto* failed = new LastChance;
    failed->SetErrorFlag(1);
    if (!client->Handles()->Install(handleName, failed, e)) delete failed;
    client->ReportHandlerError(e);
    return;
  }
  if (client->Find("showAll")) merge->SetShowAll();
  if (const StrPtr* flags = client->Find("diffFlags")) merge->SetDiffFlags(flags);
  if (const StrPtr* digest = client->Find("digest"); digest && client->ServerLevel() >= 16)
    merge->SetExpectedDigest(digest, e);
  if (const StrPtr* time = client->Find("theirTime")) merge->SetTheirTime(time);

  if (!client->Handles()->Install(handleName, merge, e)) {
    delete merge;
    return;
  }

  // Names of a Unicode file are shown as sent; others in the file-name character set.
  StrDict* nameView = (yoursType & kTypeKindMask) == TYPE_UNICODE ? client : names;
  const StrBuf baseName(nameView->Find("baseName") ? *nameView->Find("baseName") : StrPtr());
  const StrBuf theirName(nameView->Find("theirName") ? *nameView->Find("theirName") : StrPtr());
  const StrBuf yourName(nameView->Find("yourName") ? *nameView->Find("yourName") : StrPtr());
  merge->SetNames(nameView->Find("baseName") ? &baseName : nullptr,
                  nameView->Find("theirName") ? &theirName : nullptr,
                  nameView->Find("yourName") ? &yourName : nullptr);

  const int charset = client->ContentCharset();
  ConverterCache* converters = client->Converters();
  CharSetCvt* cvt = converters ? converters->Get(CharSetApi::UTF_8, charset) : nullptr;
  merge->Open(&pathText, e, cvt, charset);
  if (e->Test()) merge->SetErrorFlag(1);
  client->ReportHandlerError(e);
}

// --- client-WriteMerge

void ClientWriteMerge(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  const StrPtr* handle = client->FindRequired("handle", e);
  const StrPtr* data = client->FindRequired("data", e);
  const StrPtr* bits = client->Find("bits");
  if (e->Test()) return;
  LastChance* object = GetMergeObject(client, *handle, e);
  if (!object || object->ErrorFlag()) return;
  auto* merge = static_cast<ClientMerge*>(object);
  if (bits && !SelectorInRange(*bits))
    e->Set(MsgClient::BadMergeSelector).AddArg(*bits).AddArg(*handle);
  else
    merge->Write(data, bits, e);
  if (e->Test()) merge->SetErrorFlag(1);
  client->ReportHandlerError(e);
}

// --- client-CloseMerge

void ClientCloseMerge(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  const StrPtr* handle = client->FindRequired("handle", e);
  if (e->Test()) return;
  LastChance* object = GetMergeObject(client, *handle, e);
  if (!object) return;
  const StrPtr* confirm = client->Find("mergeConfirm");
  const StrPtr* decline = client->Find("mergeDecline");
  const StrPtr* perms = client->Find("mergePerms");
  const StrPtr* autoMode = client->Find("mergeAuto");

  // The reply and its values are kept here until it is sent: a choice that failed leaves nothing
  // of its own behind for the next one.
  StrBuf reply;
  StrBuf how, digest, force;
  bool hasDigest = false;
  auto declineReply = [&]() {
    if (decline)
      reply.Set(*decline);
    else
      reply.Clear();
    how.Clear();
    digest.Clear();
    force.Clear();
    hasDigest = false;
  };
  auto* merge = dynamic_cast<ClientMerge*>(object);
  if (merge) merge->Close(e);
  if (!merge || e->Test() || merge->ErrorFlag()) {
    object->SetErrorFlag(1);
    declineReply();
  } else if (confirm) {
    reply.Set(*confirm);
    ClientUser* ui = client->CurrentUser();
    for (int tries = 1;; ++tries) {
      if (perms) merge->ChmodResult("rw", e);
      bool asked = false;
      MergeStatus status;
      if (autoMode && *autoMode == StrPtr("safe")) {
        status = merge->AutoChoice(kMergeSafe);
      } else if (autoMode && *autoMode == StrPtr("force")) {
        status = merge->AutoChoice(kMergeForce);
      } else if (autoMode && *autoMode == StrPtr("auto")) {
        status = merge->AutoChoice(kMergeAuto);
      } else {
        status = ui->Resolve(merge, e);
        asked = true;
      }
      if (status == kMergeAcceptEdited && client->ServerLevel() < 11) status = kMergeAcceptMerged;
      how.Clear();
      digest.Clear();
      force.Clear();
      hasDigest = false;
      // A two-way merge without digest checks has empty digests: those name no content.
      auto takeDigest = [&](const StrPtr* d) {
        if (!d || d->Length() == 0) return;
        digest.Set(*d);
        hasDigest = true;
      };
      switch (status) {
        case kMergeAcceptMerged:
          takeDigest(merge->MergedDigest());
          how.Set("merged");
          break;
        case kMergeAcceptEdited:
          how.Set("edit");
          break;
        case kMergeAcceptTheirs:
          takeDigest(merge->TheirsDigest());
          how.Set("theirs");
          if (merge->YoursChunks() || merge->ConflictChunks())
            force.Set("yes");
          else if (merge->TheirsChunks())
            force.Set("theirs");
          else
            force.Set("no");
          break;
        case kMergeAcceptYours:
          takeDigest(merge->YoursDigest());
          how.Set("yours");
          break;
        default:
          declineReply();
          break;
      }
      const bool declined = status < kMergeAcceptMerged;
      if (!e->Test()) merge->Select(status, e);
      if (!(e->Test() && asked && !declined)) break;
      // The choice could not be put in place: the user is told and asked again, a bounded number
      // of times, since a resolver may give the same answer for ever.
      how.Clear();
      client->ReportHandlerError(e);
      if (tries >= kMergeMaxSelectTries) {
        declineReply();
        break;
      }
      reply.Set(*confirm);
    }
    if (!e->Test() && perms) {
      const StrBuf permsText(*perms);
      merge->ChmodResultStatus(permsText.Text(), e);
    }
    // A choice that is not in place is never reported as made.
    if (e->Test()) declineReply();
  }

  if (reply.Length()) {
    if (how.Length()) client->StoreView("mergeHow", how);
    if (hasDigest) client->StoreView("digest", digest);
    if (force.Length()) client->StoreView("force", force);
    client->InvokeConfirm(reply.Text());
  }
  if (e->Test()) object->SetErrorFlag(1);
  client->ReportHandlerError(e);
  delete object;
}

// --- client-ActionResolve

void ClientActionResolve(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  const StrPtr* actionType = client->FindRequired("rActionType", e);
  const StrPtr* autoResult = client->FindRequired("rAutoResult", e);
  const StrPtr* preview = client->Find("preview");
  const StrPtr* confirm = client->Find("confirm");
  const StrPtr* decline = client->Find("decline");
  if (!e->Test() && !preview && (!confirm || !decline))
    e->Set(MsgSupport::NoParm).AddTextArg("confirm/decline");
  if (e->Test()) {
    client->ReportHandlerError(e);
    return;
  }
  if (actionType->Length() == 0) return;

  ClientUser* ui = client->CurrentUser();
  ActionResolveDialog dialog(ui);
  for (int i = 0; i < ActionResolveDialog::kMessageCount; ++i) {
    const auto which = static_cast<ActionResolveDialog::Message>(i);
    if (const StrPtr* v = client->Find(ActionResolveDialog::VariableName(which)))
      dialog.Mutable(which)->ReadBinary(*v);
  }
  MergeStatus suggestion = kMergeSkip;
  if (*autoResult == StrPtr("rOptTheirs"))
    suggestion = kMergeAcceptTheirs;
  else if (*autoResult == StrPtr("rOptMerge"))
    suggestion = kMergeAcceptMerged;
  else if (*autoResult == StrPtr("rOptYours"))
    suggestion = kMergeAcceptYours;
  dialog.SetSuggestion(suggestion);

  MergeStatus status = ui->Resolve(&dialog, preview ? 1 : 0, e);
  if (e->Test()) {
    ui->Message(e);
    e->Clear();
    status = kMergeQuit;
  }
  if (preview) return;
  const char* result = "rOptSkip";
  const StrPtr* target = decline;
  if (status == kMergeAcceptMerged) result = "rOptMerge";
  if (status == kMergeAcceptTheirs) result = "rOptTheirs";
  if (status == kMergeAcceptYours) result = "rOptYours";
  if (status == kMergeAcceptMerged || status == kMergeAcceptTheirs || status == kMergeAcceptYours)
    target = confirm;
  const StrBuf function(*target);
  client->Store("rUserResult", result);
  client->InvokeConfirm(function.Text());
}
