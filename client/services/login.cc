// The login services: the challenge answer, a new password or ticket, single sign-on, the
// connection test, and the password transformations of a prompt answer. A password only ever
// leaves the client as an MD5 digest or mangled.
#include "client/services/login.h"

#include <cstring>
#include <memory>

#include "client/api/clientscript.h"
#include "client/api/clientuser.h"
#include "client/api/ssohandler.h"
#include "client/client.h"
#include "files/digest.h"
#include "net/nettransport.h"
#include "support/charcvt.h"
#include "support/charset.h"
#include "support/commandline.h"
#include "support/commandrunner.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/mangle.h"
#include "support/messages/msgclient.h"
#include "support/strbufdict.h"
#include "support/strops.h"
#include "support/ticketfile.h"

namespace {

Client* AsClient(Rpc* rpc) { return static_cast<Client*>(rpc); }

StrBuf Md5Of(const StrPtr& a, const StrPtr& b = StrPtr()) {
  MD5 md5;
  md5.Update(a);
  md5.Update(b);
  StrBuf out;
  md5.Final(&out);
  return out;
}

// The server's address as the transport sees it (numeric, with its port); empty when unknown.
StrBuf PeerAddress(Client* client) {
  StrBuf out;
  if (StrBuf* peer = client->PeerAddressText(NetTransport::kAddrWithPort)) out.Set(*peer);
  return out;
}

// With translation on, a password is digested as the server knows it: in UTF-8. A value that
// cannot be converted is digested as typed.
void OutputToUtf8(Client* client, StrBuf* value) {
  if (!client->IsUnicode() || client->GetTrans() == 0 || value->Empty()) return;
  CharSetCvt* cvt = client->Converters()->Get(client->GetTrans(), CharSetApi::UTF_8);
  if (!cvt) return;
  cvt->ClearError();
  int length = 0;
  const char* text =
      cvt->ConvertToOwnBuffer(value->Text(), static_cast<int>(value->Length()), &length);
  if (text) value->Set(text, static_cast<uint32_t>(length));
}

void Cut(StrBuf* value, uint32_t length) {
  if (value->Length() > length) {
    value->SetLength(length);
    value->PutTerminator();
  }
}

// One "client-Crypto" answer: the value digested (unless it already is a digest), bound to the
// server's token and, above level 28, to the server's address.
StrBuf CryptoAnswer(Client* client, const StrPtr& value, const StrPtr& token, bool truncate,
                    const StrBuf& peer) {
  StrBuf v(value);
  if (!IsHexDigest32(v)) {
    if (client->IsUnicode()) {
      OutputToUtf8(client, &v);
    } else if (truncate) {
      Cut(&v, 16);
    }
    v = Md5Of(v);
  }
  v = Md5Of(token, v);
  if (client->ServerLevel() > 28 && peer.Length()) v = Md5Of(v, peer);
  return v;
}

}  // namespace

// --- client-Crypto

void ClientCrypto(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  const StrPtr* confirmVar = client->FindRequired("confirm", e);
  const StrPtr* tokenVar = client->FindRequired("token", e);
  if (e->Test()) return;
  const StrBuf confirm(*confirmVar);
  const StrBuf token(*tokenVar);
  const bool truncate = client->Find("truncate") != nullptr;
  const StrPtr* serverAddress = client->Find("serverAddress");
  const StrPtr* userVar = client->Find("user");
  StrBuf user;
  if (userVar) {
    user.Set(*userVar);
    if (client->ServerNocase()) LowerAscii(&user);
  }
  client->SetTicketLookupPort(serverAddress ? StrPtr(*serverAddress) : StrPtr());

  const StrBuf peer = PeerAddress(client);
  if (peer.Length()) client->StoreView("daddr", peer);

  const StrBuf password(userVar ? client->GetPassword(&user) : client->GetPassword());
  if (password.Empty()) {
    client->StoreEmpty("token");
    client->InvokeWithFlowControl(confirm.Text());
    return;
  }
  client->StoreView("token", CryptoAnswer(client, password, token, truncate, peer));
  const StrBuf given(client->GetPasswordAsGiven());
  if (given.Length() && !(given == password))
    client->StoreView("token2", CryptoAnswer(client, given, token, truncate, peer));
  client->InvokeWithFlowControl(confirm.Text());
}

// --- client-Prompt's password transformations

bool TransformPromptAnswer(Client* client, StrBuf* answer, Error* e) {
  LoginState* login = client->Login();
  const StrPtr* digest = client->Find("digest");
  const int level = client->ServerLevel();
  OutputToUtf8(client, answer);
  if (client->Find("truncate")) Cut(answer, 16);

  if (digest) {
    StrBuf d = Md5Of(*answer);
    if (level >= 20) login->lastDigest.Set(d);
    if (digest->Length()) d = Md5Of(d, *digest);
    const StrBuf peer = PeerAddress(client);
    if (peer.Length()) {
      client->StoreView("daddr", peer);
      if (level > 28) d = Md5Of(d, peer);
    }
    answer->Set(d);
    return true;
  }

  StrBuf keyText(*client->Find("mangle"));
  if (const StrPtr* user = client->Find("user")) keyText.Append(*user);
  if (level >= 20 && login->lastDigest.Length()) keyText.Append(login->lastDigest);
  const StrBuf key = Md5Of(keyText);
  if (client->Find("data2")) login->lastDigest.Clear();
  PasswordMangler mangler;
  StrBuf mangled;
  mangler.Mangle(*answer, key, &mangled, e);
  if (e->Test()) return false;
  answer->Set(mangled);
  return true;
}

// --- client-SetPassword

void ClientSetPassword(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  const StrPtr* data = client->FindRequired("data", e);
  if (e->Test()) return;
  const StrPtr* serverAddress = client->Find("serverAddress");
  const StrPtr* userVar = client->Find("user");
  const StrPtr* data2 = client->Find("data2");
  const StrPtr* digest = client->Find("digest");
  LoginState* login = client->Login();

  const bool sameUser = !userVar || userVar->CompareByCaseMode(client->GetUser()) == 0;
  StrBuf value;
  if (digest) {
    StrBuf key;
    if ((client->Find("userChanged") || sameUser) && login->lastDigest.Length()) {
      key.Set(login->lastDigest);
    } else {
      key.Set(client->GetPassword());
      if (!IsHexDigest32(key)) key = Md5Of(key);
    }
    PasswordMangler mangler;
    StrBuf mask;
    // A digest sent as 32 hex digits is read as the 16 bytes it spells.
    mangler.Transform(*digest, key, &mask, false, IsHexDigest32(*digest), e);
    if (e->Test()) return;
    value.Set(*data);
    mangler.XorHex(&value, mask, e);
    if (e->Test()) return;
  } else {
    value.Set(*data);
  }

  login->lastDigest.Clear();
  if (client->Find("noprompt")) login->lastAnswer.Clear();

  if (client->Find("output")) {
    Error shown;
    shown.Set(MsgClient::NewTicket).AddArg(value);
    client->CurrentUser()->Message(&shown);
    return;
  }

  StrBuf user;
  if (userVar) {
    user.Set(*userVar);
    if (client->ServerNocase()) LowerAscii(&user);
  } else {
    user.Set(TicketFile::kAnyUser);
  }

  if (data2 && *data2 == "login") {
    const StrBuf address(serverAddress ? StrPtr(*serverAddress) : client->GetPort());
    TicketFile tickets(client->GetTicketFile());
    tickets.UpdateTicket(address, user, value, 0, e);
    client->UseTicket(address, user, value);
    // A ticket that could not be kept still serves this connection; the user learns why the next
    // one will ask again.
    client->ReportHandlerError(e);
  } else if (data2 && *data2 == "logout") {
    if (serverAddress) {
      TicketFile tickets(client->GetTicketFile());
      tickets.UpdateTicket(*serverAddress, user, value, 1, e);
    }
    if (!e->Test()) {
      TicketFile tickets(client->GetTicketFile());
      tickets.UpdateTicket(client->GetPort(), user, value, 1, e);
    }
    client->ReportHandlerError(e);
  } else {
    // This connection has the password; keeping it for later ones is a convenience.
    Error dropped;
    client->GetEnviro()->Set("Z7PASSWD", value.Text(), &dropped);
    client->SetPassword(value);
  }
}

// --- client-SSO

namespace {

constexpr int kSsoMaxWords = 50;

// Single sign-on by the extension the setting's first word finds. True when the request is done:
// answered, or stopped without an answer by a load failure (left in e, the service's failure).
// False when no extension was found, so the setting runs as a command line.
bool LoginByExtension(Client* client, const StrPtr& setting, StrDict* vars, const StrBuf& confirm,
                      Error* e) {
  StrBuf wordBuf;
  char* words[kSsoMaxWords + 1];
  // A setting that splits into no words is answered "fail" below.
  Error splitError;
  const int count = SplitCommandWords(&wordBuf, setting, words, kSsoMaxWords, &splitError);
  if (count <= 0) {
    client->Store("status", "fail");
    client->Store("sso", "Bad Z7EXTENSION:  no words");
    client->InvokeConfirm(confirm.Text());
    return true;
  }
  std::unique_ptr<ClientScript> scripts(client->NewScripts());
  if (!scripts) return false;
  scripts->ParseSearchPath(StrPtr(words[0]));
  scripts->LoadScripts(false, e);
  if (e->Test()) return true;
  if (scripts->LoadedCount() == 0) return false;

  StrArray rest;
  for (int i = 1; i < count; ++i) rest.Add(StrPtr(words[i]));
  StrBuf result;
  Error ssoError;
  const StrPtr* data = vars->Find(StrPtr("data"));
  const bool pass =
      scripts->LoginSSO(data ? *data : StrPtr(), &result, count, rest, vars, &ssoError);
  client->Store("status", pass && !ssoError.Test() ? "pass" : "fail");
  Cut(&result, kSsoMaxAnswer);
  client->StoreView("sso", result);
  client->InvokeConfirm(confirm.Text());
  // The server has its answer; why the script failed is the user's to see.
  if (ssoError.Test()) client->ReportHandlerError(&ssoError);
  return true;
}

}  // namespace

void ClientSSO(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  const StrPtr* confirmVar = client->FindRequired("confirm", e);
  if (e->Test()) {
    if (!e->IsFatal()) client->ReportHandlerError(e);
    return;
  }
  const StrBuf confirm(*confirmVar);

  StrBufDict vars;
  StrPtr name, value;
  for (int i = 0; client->EntryAt(i, &name, &value); ++i) {
    if (name == "func" || name == "func2" || name == "state" || name == "confirm") continue;
    vars.StoreValue(name, value);
  }
  vars.StoreValue(StrPtr("Z7PORT"), client->GetPort());
  if (!vars.LookupValue(StrPtr("ssoArgs"))) vars.StoreEmpty("ssoArgs");
  if (!vars.LookupValue(StrPtr("data"))) vars.StoreEmpty("data");

  if (SsoHandler* handler = client->CurrentUser()->AttachedSsoHandler()) {
    StrBuf result;
    int code = handler->Authorize(&vars, kSsoMaxAnswer, &result);
    if (code == SsoHandler::kExit && client->ServerLevel() < 46) {
      code = SsoHandler::kFail;
      result.Set("Client aborted SSO");
    }
    if (code != SsoHandler::kNotHandled) {
      if (code == SsoHandler::kPass) client->Store("status", "pass");
      if (code == SsoHandler::kFail) client->Store("status", "fail");
      if (code == SsoHandler::kUnset || code == SsoHandler::kExit) {
        client->Store("status", code == SsoHandler::kUnset ? "unset" : "exit");
        client->StoreEmpty("sso");
      } else {
        Cut(&result, kSsoMaxAnswer);
        client->StoreView("sso", result);
      }
      client->InvokeConfirm(confirm.Text());
      return;
    }
  }

  const StrBuf setting(client->GetLoginSso());
  if (setting == "unset") {
    client->Store("status", "unset");
    client->StoreEmpty("sso");
    client->InvokeConfirm(confirm.Text());
    return;
  }
  if (client->ExtensionsEnabled() && LoginByExtension(client, setting, &vars, confirm, e)) return;

  StrBuf input;
  if (!std::strstr(setting.Text(), "%data%")) {
    input.Set(*vars.LookupValue(StrPtr("data")));
    vars.Drop("data");
  }
  // Every expanded value is one argument, so no server value can add options or commands.
  StrBufDict quoted;
  StrBuf q;
  for (int i = 0; vars.EntryAt(i, &name, &value); ++i) {
    q.Clear();
    AppendEscapedArg(&q, value);
    quoted.StoreValue(name, q);
  }
  StrBuf line;
  AppendVarsExpanded(&line, setting, &quoted, nullptr);

  // Two bytes more than the answer keeps, so the line end that ends a longer output is still seen
  // as not being the end. The command's keep-alive can end a helper that never answers.
  PipedCommandRunner runner(client->GetKeepAlive());
  StrBuf output;
  Error failure;
  const int code = runner.RunText(line, input, &output, &failure, kSsoMaxAnswer + 2);
  Cut(&output, kSsoMaxAnswer);
  client->Store("status", code != 0 || failure.Test() ? "fail" : "pass");
  client->StoreView("sso", output);
  client->InvokeConfirm(confirm.Text());
  // Why the command could not run is the user's to know, not the server's.
  client->ReportHandlerError(&failure);
}

// --- client-Ping

void ClientPing(Rpc* rpc, Error*) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  if (const StrPtr* fileSize = client->Find("fileSize")) {
    int64_t n = fileSize->ToInt64();
    if (n < 0) n = 0;
    if (n > 1000000) n = 1000000;
    // Room for the NUL from the start: terminating a full buffer would copy the megabyte again.
    StrBuf desc;
    std::memset(desc.AddSpace(static_cast<uint32_t>(n) + 1), 'b', static_cast<size_t>(n));
    desc.SetLength(static_cast<uint32_t>(n));
    desc.PutTerminator();
    client->StoreView("desc", desc);
  }
  static const char* const kEchoed[] = {"fileSize", "value", "blockCount", "token", "tag", "time"};
  for (const char* name : kEchoed) {
    if (const StrPtr* v = client->Find(name)) client->StoreView(name, *v);
  }
  client->InvokeWithFlowControl("dm-Ping");
}
