// "client-ReceiveFiles": the server hands part of a large update to extra connections; the client
// opens them, runs "transmit" on each with the server's token and waits for all of them. A transfer
// in which any connection failed is reported to the server as failed ("confirm"), never as done.
#include <climits>
#include <cstdint>
#include <memory>

#include "client/api/clientapi.h"
#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/services/servicetable.h"
#include "client/services/threadedtransfer.h"
#include "support/error.h"
#include "support/strarray.h"
#include "support/strbufdict.h"
#include "support/tunables.h"

namespace {

// The number of connections asked for: a decimal number, or 0 for anything else (a negative
// number, a non-number); at most the cap.
int PeerCount(const StrPtr& peer, int cap) {
  if (!peer.IsDecimalNumber(false)) return 0;
  const char* p = peer.Text();
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  if (*p == '-') return 0;
  if (*p == '+') ++p;
  int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > cap) return cap;
  }
  return static_cast<int>(n);
}

void AddJoined(StrArray* args, const char* flag, const StrPtr& value) {
  StrBuf word(flag);
  word.Append(value);
  args->Add(word);
}

}  // namespace

void ClientReceiveFiles(Rpc* rpc, Error* e) {
  Client* client = static_cast<Client*>(rpc);
  const StrPtr* token = client->FindRequired("token", e);
  const StrPtr* peer = client->FindRequired("peer", e);
  if (e->Test()) {
    client->ReportHandlerError(e);
    return;
  }
  const StrPtr* blockCount = client->Find("blockCount");
  const StrPtr* scanSize = client->Find("scanSize");
  const StrPtr* app = client->Find("app");
  const StrPtr* confirm = client->Find("confirm");

  const int64_t cap = TunableTable::Value(kTuneNetParallelPeersMax);
  const int threads = PeerCount(*peer, static_cast<int>(cap < INT_MAX ? cap : INT_MAX));

  StrArray args;
  AddJoined(&args, "-t", *token);
  if (blockCount) AddJoined(&args, "-b", *blockCount);
  if (scanSize) AddJoined(&args, "-s", *scanSize);
  if (client->Find("clientSend")) args.Add(StrPtr("-r"));
  if (client->Find("doPublish")) args.Add(StrPtr("-p"));

  StrBufDict vars;
  if (client->Find("proxyload")) vars.StoreEmpty(StrPtr("proxyload"));
  if (client->Find("proxyverbose")) vars.StoreEmpty(StrPtr("proxyverbose"));
  if (app) vars.StoreView(StrPtr("app"), *app);
  const StrBuf confirmName(confirm ? *confirm : StrPtr());

  ClientUser* ui = client->CurrentUser();
  ClientTransfer* transfer = ui->AttachedTransfer();
  std::unique_ptr<ThreadedTransfer> made;
  if (!transfer) {
    made = std::make_unique<ThreadedTransfer>();
    transfer = made.get();
  }
  int failed;
  {
    ClientApi parent(client);
    failed = transfer->Transfer(&parent, ui, "transmit", &args, &vars, threads, e);
  }
  made.reset();

  if (failed != 0 || e->Test()) {
    client->CountError();
    if (confirm) client->InvokeConfirm(confirmName.Text());
  }
}
