// The local "trust" command. What it writes is the same record the identity check of every
// connection reads (Rpc::CheckHostIdentity), through the ticket file's locked rewrite.
#include "client/trustcommand.h"

#include <cctype>
#include <vector>

#include "client/api/clientuser.h"
#include "client/client.h"
#include "net/nettransport.h"
#include "net/tls/netsslcredentials.h"
#include "support/error.h"
#include "support/messages/msgclient.h"
#include "support/messages/msgoptions.h"
#include "support/messages/msgssl.h"
#include "support/options.h"
#include "support/ticketfile.h"
#include "support/tunables.h"

namespace {

constexpr char kTrustShortOptions[] = "hyndflri:";
constexpr int kTrustLongOptions[] = {kOptDelete, kOptForce,       kOptStatus, kOptYes,
                                     kOptNo,     kOptReplacement, kOptValue,  0};
constexpr char kQuestion[] = "Are you sure you want to establish trust (yes/no)? ";
constexpr int kFingerprintBytes = 20;

void Output(ClientUser* ui, const StrBuf& text) {
  ui->OutputTextStatus(text.Text(), static_cast<int>(text.Length()));
}

void Output(ClientUser* ui, const char* text) { Output(ui, StrBuf(text)); }

// Where the entries go and how the connection is named to the user.
struct Target {
  StrBuf address;  // the server's numeric address with its port
  StrBuf host;     // the host name with its port when trust by name applies, else empty
  StrBuf label;
  StrBuf user;  // the pseudo-user of the entries
};

// Writes (or removes) the entries for the address and the kept host name; the address entry is
// left out when only the host name is trusted. Stops at the first failure, which stays in e.
void UpdateEntries(const Target& t, const StrPtr& fingerprint, int remove, bool byNameOnly,
                   const StrPtr& trustFile, Error* e) {
  if (!byNameOnly || remove) {
    TicketFile file(trustFile);
    file.UpdateTicket(t.address, t.user, fingerprint, remove, e);
    if (e->Test()) return;
  }
  if (t.host.Length()) {
    TicketFile file(trustFile);
    file.UpdateTicket(t.host, t.user, fingerprint, remove, e);
  }
}

void UnknownNotice(ClientUser* ui, const Target& t, const StrBuf& fingerprint) {
  StrBuf text("The fingerprint of the server of your Z7PORT setting\n");
  text.Append(t.label);
  text.Append(" is not known.\nThat fingerprint is ");
  text.Append(fingerprint);
  text.Append("\n");
  Output(ui, text);
}

void Announce(ClientUser* ui, const char* what, const Target& t) {
  StrBuf text(what);
  text.Append(" trust for Z7PORT ");
  text.Append(t.label);
  text.Append("\n");
  Output(ui, text);
}

}  // namespace

bool IsKeyFingerprint(const StrPtr& text) {
  if (text.Length() != kFingerprintBytes * 3 - 1) return false;
  const char* p = text.Text();
  for (int i = 0; i < kFingerprintBytes * 3 - 1; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (i % 3 == 2 ? c != ':' : !std::isxdigit(c)) return false;
  }
  return true;
}

void RunTrustCommand(Client* client, ClientUser* ui, Error* e) {
  // --- Options
  std::vector<StrPtr> args;
  for (int i = 0; i < client->ArgCount(); ++i) args.push_back(*client->Arg(i));
  int argc = static_cast<int>(args.size());
  StrPtr* argv = args.data();
  OptionParser opts;
  opts.Parse(&argc, &argv, kTrustShortOptions, kTrustLongOptions, OptionParser::kArgsNone,
             MsgClient::TrustUsage, e);
  if (e->Test()) return;

  const bool help = opts.GetValue('h', 0, 0);
  const bool yes = opts.GetValue('y', 0, 0);
  const bool no = opts.GetValue('n', 0, 0);
  const bool del = opts.GetValue('d', 0, 0);
  const bool force = opts.GetValue('f', 0, 0);
  const bool list = opts.GetValue('l', 0, 0);
  const bool replacement = opts.GetValue('r', 0, 0);
  const StrPtr* install = opts.GetValue('i', 0, 0);

  const int exclusive = help + list + del + no + yes;
  if (exclusive > 1 || (install && exclusive)) {
    e->Set(MsgOptions::TooManyOptions);
    e->Set(MsgClient::TrustUsage);
    return;
  }
  if (help) {
    Error h;
    h.Set(MsgClient::TrustHelp);
    ui->Message(&h);
    return;
  }
  // Checked before anything is read or written, so a mistyped fingerprint can never become a
  // record that locks the server out.
  StrBuf given;
  if (install) {
    if (!IsKeyFingerprint(*install)) {
      e->Set(MsgClient::TrustBadFingerprint).AddArg(*install);
      return;
    }
    // The identity check compares the recorded text exactly with the upper-case form.
    given.Set(*install);
    for (uint32_t i = 0; i < given.Length(); ++i)
      given.Text()[i] =
          static_cast<char>(std::toupper(static_cast<unsigned char>(given.Text()[i])));
  }

  // --- The connection
  StrBuf fingerprint;
  client->GetPeerFingerprint(&fingerprint);
  NetSslCredentials* creds = client->GetSslCredentials();
  if (fingerprint.Empty() || !creds) {
    Error m;
    m.Set(MsgClient::TrustNotSsl);
    ui->Message(&m);
    return;
  }

  const int byName = TunableTable::Value(kTuneSslClientTrustName);
  Target t;
  t.address.Set(*client->PeerAddressText(NetTransport::kAddrWithPort));
  const StrBuf bareAddress(*client->PeerAddressText(0));
  const StrBuf bareHost(*client->PeerAddressText(NetTransport::kAddrAsWritten));
  const bool hostKnown = bareHost.Length() && !(bareHost == bareAddress);
  if (byName != 0) {
    if (!creds->IsSelfSigned() && hostKnown) {
      // A subject that does not match only means the record is kept by address, not by name.
      Error subject;
      creds->ValidateSubject(&bareHost, &bareAddress, &subject);
      if (subject.GetSeverity() < E_WARN) {
        t.host.Set(
            *client->PeerAddressText(NetTransport::kAddrAsWritten | NetTransport::kAddrWithPort));
        // Notes of a check that passed go with the command's outcome; trusting by name alone
        // leaves them out.
        if (byName < 2 && subject.GetErrorCount() > 0) e->MergeFrom(subject);
      }
    } else if (byName == 2) {
      e->Set(MsgClient::TrustSelfSignedByName);
      return;
    }
  }
  t.label.Set("'");
  t.label.Append(client->GetPort());
  t.label.Append("' (");
  t.label.Append(t.host.Length() ? t.host : t.address);
  t.label.Append(")");
  t.user.Set(replacement ? TicketFile::kReplacementUser : TicketFile::kTrustedUser);
  const StrBuf trustFile(client->GetTrustFile());
  const bool byNameOnly = byName == 2;

  if (list) {
    StrBuf out;
    TicketFile file(trustFile);
    file.ListUser(t.user, &out);
    if (out.Length()) Output(ui, out);
    return;
  }

  // --- The identity as a connection sees it
  Error identity;
  client->CheckHostIdentity(&identity, trustFile);
  const bool unknown = identity.Test() && identity.CheckIds(MsgSsl::HostKeyUnknown);
  const bool mismatch = identity.Test() && identity.CheckIds(MsgSsl::HostKeyChanged);

  if (install) {
    if (unknown) {
      UnknownNotice(ui, t, fingerprint);
    } else if (identity.Test()) {
      ui->Message(&identity);
    }
    UpdateEntries(t, given, 0, byNameOnly, trustFile, e);
    if (!e->Test()) Announce(ui, "Added", t);
    return;
  }

  if (!identity.Test()) {
    if (del) {
      UpdateEntries(t, fingerprint, 1, byNameOnly, trustFile, e);
      if (!e->Test()) Announce(ui, "Removed", t);
    } else {
      Output(ui, "Trust already established.\n");
    }
    return;
  }

  if (unknown) {
    UnknownNotice(ui, t, fingerprint);
  } else {
    ui->Message(&identity);
  }

  if (del) {
    UpdateEntries(t, fingerprint, 1, byNameOnly, trustFile, e);
    if (!e->Test()) Announce(ui, "Removed", t);
    return;
  }
  if (no) {
    client->CountError();
    return;
  }
  if (mismatch && !force) {
    Output(ui, "Can't trust mismatched Z7PORT key without the '-f' force option.\n");
    client->CountError();
    return;
  }
  if (!yes) {
    StrBuf answer;
    Error prompt;
    ui->Prompt(StrPtr(kQuestion), &answer, 0, &prompt);
    if (prompt.Test()) {
      // No answer could be read (end of input): the user is told why nothing was trusted.
      client->CountError();
      ui->Message(&prompt);
      return;
    }
    if (!(answer == StrPtr("y") || answer == StrPtr("yes"))) {
      client->CountError();
      return;
    }
  }
  UpdateEntries(t, fingerprint, 0, byNameOnly, trustFile, e);
  if (!e->Test()) Announce(ui, "Added", t);
}
