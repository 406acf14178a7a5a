// ClientApi: the facade every host drives the engine through; each operation forwards to its
// Client, and its dictionary operations go to the Client's output view. The calls that talk to the
// server are the engine's walls: running out of memory inside them ends the call with an error.
#include "client/api/clientapi.h"

#include "client/client.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/messages/msgclient.h"
#include "support/outofmemory.h"

// The null settings pointer leaves the settings to the Client, and GetSettingsEnvironment still
// returns a non-null object afterwards. The Client made here belongs to this ClientApi.
ClientApi::ClientApi() : client_(new Client(nullptr)), owned_(true) {}

// Only the Client is recorded as owned. The caller keeps enviro, and it has to stay alive while
// this ClientApi works with it.
ClientApi::ClientApi(EnvSettings* enviro) : client_(new Client(enviro)), owned_(true) {}

// Wraps a Client that belongs to someone else. Each call goes through the bare pointer, so that
// Client must outlive the wrapper.
ClientApi::ClientApi(Client* client) : client_(client), owned_(false) {}

ClientApi::~ClientApi() {
  // A wrapper leaves the Client alone here; deleting it would free it a second time when its real
  // owner goes.
  if (owned_) delete client_;
}

// --- StrDict

const StrPtr* ClientApi::LookupValue(const StrPtr& name) {
  // With translation off the view is the Client itself. With it on, names and values cross
  // character sets on the way: a Latin-1 "caf\xe9" stored here is held as the UTF-8 "caf\xc3\xa9"
  // and reads back as "caf\xe9".
  return client_->TranslatedDict()->LookupValue(name);
}

void ClientApi::StoreValue(const StrPtr& name, const StrPtr& value) {
  client_->TranslatedDict()->StoreValue(name, value);
}

int ClientApi::EntryCount() { return client_->TranslatedDict()->EntryCount(); }

// --- Connection and commands

void ClientApi::Init(Error* e) {
  // CatchOutOfMemory returns true when memory ran out, so the normal path, including a failure
  // Init reported in e itself, returns here.
  if (!CatchOutOfMemory([&] { client_->Init(e); })) return;
  // The probe that Init runs has its own user, gone with the unwinding.
  client_->AbandonAfterOutOfMemory(nullptr);
  e->Set(MsgClient::OutOfMemory);
}

void ClientApi::SetArguments(int argc, const char* const* argv) {
  client_->SetArguments(argc, argv);
}

void ClientApi::Run(const char* command, ClientUser* ui) {
  // Run has no Error to fill, so ui goes to the abandonment instead, unlike in Init and Final,
  // which pass null and set their Error.
  if (CatchOutOfMemory([&] { client_->Run(command, ui); })) client_->AbandonAfterOutOfMemory(ui);
}

int ClientApi::Final(Error* e) {
  // The lambda assigns result only once the Client's Final has returned, so an unwinding leaves
  // this 1 in place. A clean end gives 0.
  int result = 1;
  if (CatchOutOfMemory([&] { result = client_->Final(e); })) {
    client_->AbandonAfterOutOfMemory(nullptr);
    e->Set(MsgClient::OutOfMemory);
    result = 1;
  }
  return result;
}

int ClientApi::WaitForHelper() { return client_->WaitForHelper(); }

int ClientApi::ConnectionDropped() { return client_->ConnectionDropped(); }

int ClientApi::GetErrors() { return client_->GetErrors(); }

void ClientApi::SetKeepAlive(KeepAlive* keepAlive) { client_->SetKeepAlive(keepAlive); }

KeepAlive* ClientApi::GetKeepAlive() { return client_->GetKeepAlive(); }

// --- Settings

void ClientApi::SetPort(const char* v) { client_->SetPort(StrPtr(v)); }
// Both overloads reach the same Client setter. This one passes on the length the StrPtr carries,
// while the const char* one builds a StrPtr from the text on each call, so the length is measured
// afresh.
void ClientApi::SetPort(const StrPtr& v) { client_->SetPort(v); }
void ClientApi::SetUser(const char* v) { client_->SetUser(StrPtr(v)); }
void ClientApi::SetUser(const StrPtr& v) { client_->SetUser(v); }
void ClientApi::SetPassword(const char* v) { client_->SetPassword(StrPtr(v)); }
void ClientApi::SetPassword(const StrPtr& v) { client_->SetPassword(v); }
void ClientApi::SetClient(const char* v) { client_->SetClient(StrPtr(v)); }
void ClientApi::SetClient(const StrPtr& v) { client_->SetClient(v); }
void ClientApi::SetHost(const char* v) { client_->SetHost(StrPtr(v)); }
void ClientApi::SetHost(const StrPtr& v) { client_->SetHost(v); }
void ClientApi::SetCharset(const char* v) { client_->SetCharset(StrPtr(v)); }
void ClientApi::SetCharset(const StrPtr& v) { client_->SetCharset(v); }
void ClientApi::SetCwd(const char* v) { client_->SetCwd(StrPtr(v)); }
void ClientApi::SetCwd(const StrPtr& v) { client_->SetCwd(v); }
void ClientApi::SetLanguage(const char* v) { client_->SetLanguage(StrPtr(v)); }
void ClientApi::SetLanguage(const StrPtr& v) { client_->SetLanguage(v); }
void ClientApi::SetIgnoreFile(const char* v) { client_->SetIgnoreFile(StrPtr(v)); }
void ClientApi::SetIgnoreFile(const StrPtr& v) { client_->SetIgnoreFile(v); }
void ClientApi::SetTicketFile(const char* v) { client_->SetTicketFile(StrPtr(v)); }
void ClientApi::SetTicketFile(const StrPtr& v) { client_->SetTicketFile(v); }
void ClientApi::SetTrustFile(const char* v) { client_->SetTrustFile(StrPtr(v)); }
void ClientApi::SetTrustFile(const StrPtr& v) { client_->SetTrustFile(v); }
void ClientApi::SetProg(const char* v) { client_->SetProg(StrPtr(v)); }
void ClientApi::SetProg(const StrPtr& v) { client_->SetProg(v); }
void ClientApi::SetVersion(const char* v) { client_->SetVersion(StrPtr(v)); }
void ClientApi::SetVersion(const StrPtr& v) { client_->SetVersion(v); }

// The reference leads to the text the Client holds, not to a copy, so a later SetPort can change
// or invalidate what a caller kept.
const StrPtr& ClientApi::GetPort() { return client_->GetPort(); }
const StrPtr& ClientApi::GetUser() { return client_->GetUser(); }
const StrPtr& ClientApi::GetPassword() { return client_->GetPassword(); }
// Reads back the text as SetPassword took it; GetPassword is a separate question to the Client.
const StrPtr& ClientApi::GetPasswordAsGiven() { return client_->GetPasswordAsGiven(); }
const StrPtr& ClientApi::GetClient() { return client_->GetClient(); }
const StrPtr& ClientApi::GetHost() { return client_->GetHost(); }
const StrPtr& ClientApi::GetCharset() { return client_->GetCharset(); }
const StrPtr& ClientApi::GetCwd() { return client_->GetCwd(); }
const StrPtr& ClientApi::GetLanguage() { return client_->GetLanguage(); }
const StrPtr& ClientApi::GetIgnoreFile() { return client_->GetIgnoreFile(); }
const StrPtr& ClientApi::GetProg() { return client_->GetProg(); }
const StrPtr& ClientApi::GetVersion() { return client_->GetVersion(); }

const StrPtr& ClientApi::GetConfig() {
  // config_ is the storage behind the returned reference. Each call overwrites it, so a reference
  // kept from an earlier call shows the newer value, and it ends with this ClientApi even when the
  // Client lives on.
  config_.Set(client_->GetEnviro()->ConfigFile());
  return config_;
}

// Points at the settings' own array, which the caller must not delete.
const StrArray* ClientApi::GetConfigs() { return &client_->GetEnviro()->ConfigFiles(); }

EnvSettings* ClientApi::GetSettingsEnvironment() { return client_->GetEnviro(); }

IgnoreRules* ClientApi::GetIgnore() { return client_->GetIgnore(); }

// --- Protocol, translation and extensions

void ClientApi::SetProtocol(const char* name, const char* value) {
  // A null value is sent on as the empty string, so StrPtr is never built from a null pointer
  // here.
  client_->SetProtocol(name, StrPtr(value ? value : ""));
}

void ClientApi::SetProtocol(const char* name) { client_->SetProtocol(name, StrPtr()); }

void ClientApi::SetProtocolAssignment(const char* text) { client_->SetProtocolAssignment(text); }

const StrPtr* ClientApi::GetProtocol(const char* name) {
  // Null means there is no answer for that name, so callers must test the pointer before reading
  // it.
  return client_->GetProtocol(StrPtr(name));
}

void ClientApi::SetTrans(int output, int content, int fnames, int dialog) {
  // A -2 for fnames makes file names follow output, and both then share one view; a set of their
  // own gives them a separate view.
  client_->SetTrans(output, content, fnames, dialog);
}

// Reports the output set alone, not the content, file-name or dialog sets.
int ClientApi::GetTrans() { return client_->GetTrans(); }

int ClientApi::IsUnicode() { return client_->IsUnicode(); }

// In a build without script support this sets MsgClient::ExtensionsNotPresent in e, and
// ExtensionsEnabled stays 0.
void ClientApi::EnableExtensions(Error* e) { client_->EnableExtensions(e); }

void ClientApi::DisableExtensions() { client_->DisableExtensions(); }

int ClientApi::ExtensionsEnabled() { return client_->ExtensionsEnabled() ? 1 : 0; }
