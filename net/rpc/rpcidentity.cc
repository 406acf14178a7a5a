// The server identity check: the key a TLS server presented against the fingerprints the trust
// file records for its address, a replacement accepted in advance, and a chain and subject that
// validate when nothing is recorded.
#include "net/nettransport.h"
#include "net/rpc/rpc.h"
#include "net/tls/netsslcredentials.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgssl.h"
#include "support/ticketfile.h"
#include "support/tunables.h"

namespace {

// What the trust file says about one address: accepted, refused (with the message set), or
// nothing recorded.
enum class Verdict { kAccept, kRefuse, kUnknown };

Verdict CheckRecords(const StrPtr& trustFile, const StrBuf& key, const StrBuf& fp, Error* e) {
  bool mismatched = false;
  {
    TicketFile file(trustFile);
    const char* trusted = file.GetTicket(key, StrPtr(TicketFile::kTrustedUser));
    if (trusted) {
      if (fp == StrPtr(trusted)) return Verdict::kAccept;
      mismatched = true;
    }
  }
  {
    TicketFile file(trustFile);
    const char* replacement = file.GetTicket(key, StrPtr(TicketFile::kReplacementUser));
    if (replacement && fp == StrPtr(replacement)) {
      TicketFile update(trustFile);
      update.UpdateTicket(key, StrPtr(TicketFile::kTrustedUser), fp, 0, e);
      if (!e->Test()) {
        TicketFile remove(trustFile);
        remove.UpdateTicket(key, StrPtr(TicketFile::kReplacementUser), fp, 1, e);
      }
      return Verdict::kAccept;
    }
  }
  if (mismatched) {
    e->Set(MsgSsl::HostKeyChanged).AddArg(key).AddArg(fp);
    return Verdict::kRefuse;
  }
  return Verdict::kUnknown;
}

}  // namespace

void Rpc::CheckHostIdentity(Error* e, const StrPtr& trustFile) {
  NetTransport* t = Transport();
  if (!t) return;
  StrBuf fp;
  t->PeerFingerprint(&fp);
  if (fp.Empty()) return;
  NetSslCredentials* creds = t->SslCredentials();
  const int validate = TunableTable::Value(kTuneSslClientCertValidate);
  const StrBuf numeric(*t->PeerAddressText(NetTransport::kAddrWithPort));
  const StrBuf written(
      *t->PeerAddressText(NetTransport::kAddrAsWritten | NetTransport::kAddrWithPort));
  const char* role = RpcTracePrefix(TracePrefixIndex());
  if (DebugOn(kDebugRpc, 1))
    DebugOut::Printf("%sChecking host %s pubkey %s\n", role, numeric.Text(), fp.Text());

  for (const StrBuf* key : {&numeric, &written}) {
    Verdict v = CheckRecords(trustFile, *key, fp, e);
    if (v != Verdict::kUnknown) return;
  }

  if (creds && validate != 0 && !creds->IsSelfSigned()) {
    const StrBuf bareAddress(*t->PeerAddressText(0));
    const StrBuf host(*t->PeerAddressText(NetTransport::kAddrAsWritten));
    if (DebugOn(kDebugRpc, 1))
      DebugOut::Printf("%sChecking host %s/%s cert chain\n", role, bareAddress.Text(), host.Text());
    creds->ValidateChain(validate != 1, e);
    if (e->IsFatal()) return;
    creds->ValidateSubject(&host, &bareAddress, e);
    if (!e->Test() && !e->IsWarning()) return;
  }
  e->Set(MsgSsl::HostKeyUnknown).AddArg(numeric).AddArg(fp);
}
