// ServerHelperApi: the facade over ServerHelper.
#include "client/api/serverhelperapi.h"

#include <cstdlib>

#include "client/client.h"
#include "client/personal/serverhelper.h"
#include "support/messages/msgpersonal.h"

const char* ServerHelperApi::DefaultAddress() { return Client::kDefaultPort; }

ServerHelperApi::ServerHelperApi(Error* e) : helper_(std::make_unique<ServerHelper>(e)) {}

ServerHelperApi::~ServerHelperApi() = default;

int ServerHelperApi::SetDirectory(const char* directory, Error* e) {
  if (!port_.Empty()) {
    e->Set(MsgPersonal::RefersToRemote);
    return 0;
  }
  helper_->Directory().Set(directory ? directory : "");
  return 1;
}

int ServerHelperApi::SetPort(const char* address, Error* e) {
  if (!helper_->Directory().Empty()) {
    e->Set(MsgPersonal::RefersToLocal);
    return 0;
  }
  port_.Set(address ? address : "");
  helper_->RemotePort().Set(port_);
  return 1;
}

void ServerHelperApi::SetUser(const char* user) { helper_->User().Set(user ? user : ""); }

void ServerHelperApi::SetClient(const char* client) {
  helper_->ClientName().Set(client ? client : "");
}

void ServerHelperApi::SetUnicode(int unicode) { helper_->Unicode() = unicode; }

void ServerHelperApi::SetCaseFlag(const char* flag, Error* e) {
  const char* rest = flag ? flag : "";
  if (rest[0] == '-' && rest[1] == 'C') rest += 2;
  int n = std::atoi(rest);
  if (n < 0 || n > 2) {
    e->Set(MsgPersonal::CaseFlag);
    return;
  }
  helper_->CaseFlag().Set("-C");
  helper_->CaseFlag() << n;
}

int ServerHelperApi::Exists(ClientUser* ui, Error* e) { return helper_->Exists(ui, e); }

int ServerHelperApi::InitLocalServer(ClientUser* ui, Error* e) {
  return helper_->InitLocalServer(ui, e);
}

void ServerHelperApi::Abandon() { helper_->Abandon(); }

namespace {

// The cloning operations collect server failures in the helper's error; a caller that got
// nothing else learns of them through its own Error.
int Reported(int result, ServerHelper* helper, Error* e) {
  if (result == 0 && !e->Test() && helper->Err()->Test()) e->CopyFrom(*helper->Err());
  return result;
}

}  // namespace

int ServerHelperApi::CopyConfiguration(ServerHelperApi* remote, ClientUser* ui, Error* e) {
  // A remote server that cannot be reached leaves the case handling and Unicode mode unset, which
  // InitLocalServer then refuses; the reason stays in the helper's error.
  return helper_->CopyConfiguration(remote ? &remote->port_ : nullptr, ui, e);
}

int ServerHelperApi::PrepareToCloneRemote(ServerHelperApi* remote, const char* name, ClientUser* ui,
                                          Error* e) {
  return Reported(helper_->PrepareToCloneRemote(remote ? &remote->port_ : nullptr,
                                                StrPtr(name ? name : ""), ui, e),
                  helper_.get(), e);
}

int ServerHelperApi::PrepareToCloneFilepath(ServerHelperApi* remote, const char* path,
                                            ClientUser* ui, Error* e) {
  return Reported(helper_->PrepareToCloneFilepath(remote ? &remote->port_ : nullptr,
                                                  StrPtr(path ? path : ""), ui, e),
                  helper_.get(), e);
}

int ServerHelperApi::CloneFromRemote(int depth, int noArchive, const char* verbose, ClientUser* ui,
                                     Error* e) {
  StrPtr verboseText(verbose ? verbose : "");
  int result = helper_->CloneFromRemote(depth, noArchive, verbose ? &verboseText : nullptr, ui, e);
  // A counter still at 0 is no failure: the spec stays as first written.
  if (result == 0 && !e->Test() && helper_->Err()->Test()) e->CopyFrom(*helper_->Err());
  return result;
}
