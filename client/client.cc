// Client: construction and destruction, connecting with the "discover" probe and its judgement, the
// server's "protocol" reply, and character-set translation.
#include "client/client.h"

#include <cstring>

#include "client/api/clientscript.h"
#include "client/api/clientuser.h"
#include "client/api/extensionhost.h"
#include "client/fileworkers.h"
#include "client/services/servicetable.h"
#include "client/user/clientusernull.h"
#include "files/helddirs.h"
#include "files/ignore/ignorerules.h"
#include "files/map/mapentrytable.h"
#include "support/charcvt.h"
#include "support/charset.h"
#include "support/envsettings.h"
#include "support/handletable.h"
#include "support/messages/msgclient.h"
#include "support/messages/msgnet.h"
#include "support/messages/msgssl.h"
#include "support/recorddict.h"
#include "support/transdict.h"
#include "support/tunables.h"

namespace {

// Decimal text of a protocol value, saturated to int.
int ProtocolInt(const StrPtr& v) {
  int64_t n = v.ToInt64();
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int>(n);
}

}  // namespace

// --- Construction

Client::Client(EnvSettings* enviro)
    : Rpc(&service_),
      handles_(new HandleTable),
      heldDirs_(new HeldDirs),
      outputView_(this),
      fnameView_(this),
      converters_(new ConverterCache),
      quiet_(new ClientUserNULL(nullptr)),
      enviro_(enviro),
      ignore_(new IgnoreRules) {
  if (!enviro_) {
    enviro_ = new EnvSettings;
    ownEnviro_ = true;
    enviro_->LoadConfig(GetCwd());
  }
  extHost_ = MakeExtensionHost(this);
  script_.reset(ClientScript::Make(extHost_.get()));
  service_.AddDispatchTable(ClientServiceTable());
  service_.SetProtocol("cmpfile", StrPtr());
  service_.SetProtocol("altSync", StrPtr());
  service_.SetProtocol("client", StrPtr("100"));
}

Client::~Client() {
  // Extensions read the settings and the environment while they go.
  script_.reset();
  // Deferred file work goes before the handle slots and settings it refers to.
  workers_.reset();
  TransOff();
  // The transport may refer to the endpoint the service owns; close it while both exist.
  Disconnect();
  // Objects of the last command go before the settings they may read.
  handles_.reset();
  if (ownEnviro_) delete enviro_;
}

void Client::StoreValue(const StrPtr& name, const StrPtr& value) {
  if (translating_ && outputView_ != this) outputView_->Drop(name);
  Rpc::StoreValue(name, value);
}

void Client::DispatchToEnd() {
  const bool outer = !deferFiles_;
  deferFiles_ = true;
  Dispatch(kDispatchToRelease, service_.Dispatchers());
  if (!outer) return;
  deferFiles_ = false;
  // What the file services deferred happened before the dispatch ended; over a connection that
  // was cut nothing more is sent.
  SettleFiles(!RecvError()->Test() && !SendError()->Test());
}

void Client::Disconnect() {
  Rpc::Disconnect();
  ClearPartialOutput();
}

void Client::SetProtocol(const char* name, const StrPtr& value) {
  service_.SetProtocol(name, value);
}

void Client::SetProtocolAssignment(const char* text) { service_.SetProtocolAssignment(text); }

// --- Connecting

void Client::Init(Error* e) {
  final_ = false;
  errors_ = 0;
  firstCommandSent_ = false;
  // A new connection may reach another server: its identity is checked again before the first
  // command, and nothing of an earlier connection is outstanding on it.
  trustChecked_ = false;
  oldest_ = next_ = 0;
  dropped_ = false;
  dropRequested_ = false;
  consoleCharset_ = kUnknownCharset;

  if (charsetUnresolved_) {
    const StrPtr& name = GetCharset();
    if (name.Length()) SetCharsetByName(name.Text(), e);
  }
  if (TunableTable::Value(kTuneNetDeltaTransferMinsize) != 0)
    service_.SetProtocol("chunking", StrPtr());

  if (!e->Test()) {
    // The program an earlier "rsh:" connection started is waited for here, as long as the
    // keep-alive lets it, and stopped with its group when it says stop: its endpoint, replaced
    // below, would otherwise wait for it without limit. The outcome needs no report: a stopped wait
    // leaves nothing running, and the connect that follows asks the same keep-alive.
    WaitForHelper();
    if (nextEndpoint_)
      service_.AdoptEndpoint(nextEndpoint_.release(), GetPort().Text());
    else
      service_.SetEndpoint(GetPort().Text(), e);
    if (!e->Test()) {
      // A Client that connects again leaves its earlier connection first.
      if (Transport()) Disconnect();
      Connect(e);
    }
  }
  if (e->Test()) {
    e->Set(MsgClient::ConnectFailed);
    return;
  }

  initialized_ = true;
  DoHandshake(e);
  if (e->Test()) return;

  // The probe also tells whether the server allows extensions, when there are any to load.
  if (!charsetUnresolved_ && !(extensions_ && script_ && script_->HasSearchPaths())) return;
  RunDiscover(e);
}

void Client::RunDiscover(Error* e) {
  // Only a complete answer says what the server is: a probe cut short (a break, a connection the
  // server closed) must not leave a character-set choice saved for every later connect.
  bool answered = false;
  {
    ClientUserNULL discoverUser(e);
    Store("prog", GetProg().Text());
    bool extensions = extensions_;
    bool outstanding = outstandingAllowed_;
    extensions_ = false;
    outstandingAllowed_ = false;
    RunTag("discover", &discoverUser);
    WaitTag(nullptr);
    answered = released_ && !Dropped();
    extensions_ = extensions;
    outstandingAllowed_ = outstanding;
  }

  if (e->CheckIds(MsgClient::UnknownCommand)) {
    // A server that does not know "discover": carry on as if it had answered.
    e->Clear();
    errors_ = 0;
  } else if (e->CheckIds(MsgSsl::HostKeyUnknown) || e->CheckIds(MsgSsl::HostKeyChanged) ||
             e->CheckIds(MsgSsl::CertValidation) || e->CheckIds(MsgSsl::CertChainValidation)) {
    // The first real command reports the identity problem again.
    e->Clear();
    errors_ = 0;
    return;
  }

  if (!answered && !e->Test()) {
    // An interrupted receive is not reported to the command's user; the connect still failed.
    if (RecvError()->Test()) {
      e->MergeFrom(*RecvError());
    } else if (SendError()->Test()) {
      e->MergeFrom(*SendError());
    } else {
      e->Set(MsgNet::TcpRecvInterrupted);
    }
  }

  if (!e->Test()) {
    if (extensions_ && extensionsEnabled_ != 0 && script_) script_->LoadScripts(true, e);
    if (charsetUnresolved_) {
      const char* choice = unicode_ ? "auto" : "none";
      charset_.Set(choice);
      if (charsetVar_.Length()) {
        Error ignored;  // not saved: the next connect only asks the server again
        enviro_->Set(charsetVar_.Text(), choice, &ignored);
      }
      // What may be cleared here is what the probe left below a warning; a script that failed to
      // load is reported, whatever the character set.
      if (!e->Test()) {
        e->Clear();
        errors_ = 0;
      }
      SetCharsetByName(choice, e);
    }
  }

  if (e->Test()) {
    final_ = true;
    initialized_ = false;
    InvokeRelease2();
    Disconnect();
  }
}

// --- The server's protocol reply

void Client::ReadProtocolReply() {
  if (const StrPtr* v = Find("xfiles")) xfiles_ = ProtocolInt(*v);
  const StrPtr* level = Find("server2");
  if (!level) level = Find("server");
  if (level) serverLevel_ = ProtocolInt(*level);
  if (const StrPtr* v = Find("security")) security_ = ProtocolInt(*v);
  nocase_ = Find("nocase") ? 1 : 0;
  unicode_ = Find("unicode") ? 1 : 0;
  const StrPtr* ext = Find("extensionsEnabled");
  extensionsEnabled_ = ext ? ProtocolInt(*ext) : 1;
  if (const StrPtr* f = Find("clientStatsFunc")) {
    statsFunc_.Set(*f);
  } else {
    statsFunc_.Clear();
  }
}

const StrPtr* Client::GetProtocol(const StrPtr& name) {
  int value;
  if (name == "server2" || name == "server") {
    value = serverLevel_;
  } else if (name == "nocase") {
    if (!nocase_) return nullptr;
    value = nocase_;
  } else if (name == "security") {
    value = security_;
  } else if (name == "unicode") {
    value = unicode_;
  } else if (name == "extensionsEnabled") {
    value = extensionsEnabled_;
  } else {
    return nullptr;
  }
  protocolAnswer_.Clear();
  protocolAnswer_.AppendInt64(value);
  return &protocolAnswer_;
}

// --- Translation

void Client::SetCharsetByName(const char* name, Error* e) {
  charsetUnresolved_ = false;
  int n = CharSetApi::Lookup(name);
  if (n < 0) {
    if (e) e->Set(MsgClient::UnknownCharset).AddTextArg(name);
    return;
  }
  SetTrans(n);
}

void Client::TransOff() {
  if (fnameTrans_ && fnameTrans_ != outputTrans_) delete fnameTrans_;
  delete outputTrans_;
  outputTrans_ = fnameTrans_ = nullptr;
  outputView_ = fnameView_ = this;
  delete dialogFromUtf8_;
  delete dialogFromUtf8Reverse_;
  dialogFromUtf8_ = dialogFromUtf8Reverse_ = nullptr;
  contentCharset_ = outputCharset_ = 0;
  if (translating_) enviro_->SetCharSet(0);
  translating_ = false;
}

void Client::SetTrans(int output, int content, int fnames, int dialog) {
  if (content == -2) content = output;
  if (fnames == -2) fnames = content;
  if (dialog == -2) dialog = output;

  charsetUnresolved_ = false;
  if (translating_) TransOff();

  if (output == 0 && content == 0 && fnames == 0 && dialog == 0) {
    contentCharset_ = 0;
    SetCurrentCharSet(0);
    return;
  }

  translating_ = true;
  enviro_->SetCharSet(fnames);
  contentCharset_ = content;
  outputCharset_ = output;
  SetCurrentCharSet(fnames);

  // The character set change dropped every cached setting, the configuration files' included:
  // read them again from the working directory, the one given with SetCwd as much as the found one.
  if (!cwdExplicit_) cwd_.Clear();
  enviro_->LoadConfig(GetCwd());

  if (output != 0) {
    if (CharSetCvt* cvt = CharSetCvt::Create(CharSetApi::UTF_8, output)) {
      outputTrans_ = new TransDict(this, cvt, &transError_);
      outputView_ = outputTrans_;
      if (fnames == output) fnameView_ = outputTrans_;
    }
  }
  if (fnames != 0 && fnames != output) {
    if (CharSetCvt* cvt = CharSetCvt::Create(CharSetApi::UTF_8, fnames)) {
      fnameTrans_ = new TransDict(this, cvt, &transError_);
      fnameView_ = fnameTrans_;
    }
  }
  if (dialog != 0) {
    dialogFromUtf8_ = CharSetCvt::Create(CharSetApi::UTF_8, dialog);
    if (dialogFromUtf8_) dialogFromUtf8Reverse_ = dialogFromUtf8_->MakeReverse();
  }
}

int Client::ContentCharset() {
  if (const StrPtr* c = Find("charset")) return ProtocolInt(*c);
  return contentCharset_;
}

void Client::ResetTranslatedDicts() {
  if (outputView_ != this) outputView_->RemoveAll();
  if (fnameView_ != this && fnameView_ != outputView_) fnameView_->RemoveAll();
}

TransDictQues* Client::NewTransDictQues() {
  if (!translating_ || !outputTrans_) return nullptr;
  return new TransDictQues(outputTrans_);
}

void Client::ClearPartialOutput() { partial_.reset(); }

RecordDict* Client::StatRecord() {
  if (!statRecord_) statRecord_.reset(new RecordDict);
  return statRecord_.get();
}

RecordDict* Client::PartialOutput() {
  if (!partial_) partial_.reset(new RecordDict);
  return partial_.get();
}
