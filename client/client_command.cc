// Client: running commands. The ring of the users of up to four outstanding commands, sending a
// command with its per-command variables, dispatching the replies, the arguments, and closing.
#include <cstring>

#include "client/api/clientscript.h"
#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/fileworkers.h"
#include "client/trustcommand.h"
#include "client/user/clientusernull.h"
#include "files/helddirs.h"
#include "net/netstdiotransport.h"
#include "support/charcvt.h"
#include "support/charset.h"
#include "support/envsettings.h"
#include "support/handletable.h"
#include "support/interrupts.h"
#include "support/messages/msgclient.h"
#include "support/messages/msgnet.h"
#include "support/messages/msgscript.h"
#include "support/recorddict.h"
#include "support/tunables.h"

namespace {

Client::TrustCommand trustCommand = RunTrustCommand;

// Holds Ctrl-C off for its lifetime, however the scope is left.
class InterruptBlock {
 public:
  explicit InterruptBlock(bool on) : on_(on) {
    if (on_) InterruptDispatcher::Block();
  }
  ~InterruptBlock() {
    if (on_) InterruptDispatcher::Unblock();
  }
  InterruptBlock(const InterruptBlock&) = delete;
  InterruptBlock& operator=(const InterruptBlock&) = delete;

 private:
  bool on_;
};

}  // namespace

void Client::SetTrustCommand(TrustCommand command) { trustCommand = command; }

ClientUser* Client::CurrentUser() {
  ClientUser* ui = oldest_ != next_ ? ring_[oldest_] : nullptr;
  return ui ? ui : quiet_.get();
}

void Client::ReportProgrammingError(ClientUser* ui, const char* what) {
  Error e;
  e.Set(MsgScript::ProgrammingError).AddTextArg(what);
  ++errors_;
  ui->HandleError(&e);
}

void Client::Run(const char* command, ClientUser* ui) {
  if (!ui) ui = quiet_.get();
  if (final_) {
    ReportProgrammingError(ui, "Run() after Final()");
    RemoveAll();
    return;
  }
  // Ctrl-C while "sync" is being sent is only recorded, so the server never sees half of it.
  {
    InterruptBlock block(command && std::strcmp(command, "sync") == 0);
    RunTag(command, ui);
  }
  WaitTag(nullptr);
}

void Client::RunTag(const char* command, ClientUser* ui) {
  // The services call the current user without checking it, so a missing one is replaced by a
  // quiet one rather than left for them to call through.
  if (!ui) ui = quiet_.get();

  if (final_ || !initialized_) {
    if (final_) {
      ReportProgrammingError(ui, "RunTag() after Final()");
    } else if (dropped_) {
      Error e;
      e.Set(MsgClient::NotConnected);
      ++errors_;
      ui->HandleError(&e);
    } else {
      ReportProgrammingError(ui, "RunTag() before Init()");
    }
    // Nothing is sent, so what the caller stored for this command must not ride on the next.
    RemoveAll();
    return;
  }

  if (!firstCommandSent_) {
    firstCommandSent_ = true;
    if (GetInitRoot().Length() == 0) Rpc::SetProtocol(StrPtr("host"), GetHost());
    Rpc::SetProtocol(StrPtr("port"), GetPort());
  }

  ring_[next_] = ui;
  ui->SetVarList(this);
  ui->SetEnviro(enviro_);
  if (outputCharset_ != 0) ui->SetTerminalCharSet(outputCharset_);

  if (command && std::strcmp(command, "trust") == 0 && trustCommand) {
    Error e;
    LoopbackVars(&e);
    if (!e.Test()) trustCommand(this, ui, &e);
    if (e.Test()) ui->Message(&e);
    return;
  }

  if (!trustChecked_) {
    Error e;
    CheckHostIdentity(&e, GetTrustFile());
    if (e.Test()) {
      // The identity messages end with the command that establishes trust.
      e.AddTextArg("z7 trust");
      ui->Message(&e);
      ++errors_;
      RemoveAll();
      return;
    }
    trustChecked_ = true;
  }

  Store("prog", GetProg().Text());
  StrBuf func("user-");
  func.Append(command ? command : "help");
  StorePerCommandVars();

  const char* name = command ? command : "help";
  int action;
  if (!RunCommandHook("preCommand", name, ui, false, &action) || action == ClientScript::kReplace) {
    // A stopped command must not reach the server, then or with the next command.
    RemoveAll();
    args_.RemoveAll();
    return;
  }
  InvokeWithFlowControl(func.Text());

  int following = (next_ + 1) % kRingSize;
  if (following == oldest_) WaitTag(ring_[oldest_]);
  next_ = following;
  if (!outstandingAllowed_) WaitTag(nullptr);
  RunCommandHook("postCommand", name, ui, true, &action);
  // The arguments were this command's: the next command's hooks must not see them.
  args_.RemoveAll();
}

void Client::StorePerCommandVars() {
  outputView_->StoreView("client", GetClient());
  fnameView_->StoreView("cwd", GetCwd());
  if (transError_.Test() && fnameView_ != outputView_) outputView_->StoreView("cwd", GetCwd());
  if (GetInitRoot().Length()) {
    fnameView_->StoreView("initroot", GetInitRoot());
    if (transError_.Test() && fnameView_ != outputView_)
      outputView_->StoreView("initroot", GetInitRoot());
  } else {
    StoreView("host", GetHost());
  }
  if (GetLanguage().Length()) outputView_->StoreView("language", GetLanguage());
  StoreView("os", GetOs());
  StoreView("locale", GetLocale());
  outputView_->StoreView("user", GetUser());
  if (translating_) {
    StoreEmpty("unicode");
    SetInt("charset", contentCharset_);
  } else {
    // Asking the system loads its locale data; once per connection is enough.
    if (consoleCharset_ == kUnknownCharset) consoleCharset_ = CharSetApi::Discover();
    if (consoleCharset_ != 0) SetInt("charset", consoleCharset_);
  }
  SetInt("utf8bom", TunableTable::Value(kTuneFilesysUtf8bom));
  SetInt("clientCase", GetCaseMode());
  int progress = CurrentUser()->ProgressIndicator();
  if (progress != 0) SetInt("progress", progress);
}

void Client::DropConnection() {
  if (Transport()) {
    // Flushing into a stream that is being abandoned can only fail; that failure must not hide
    // why the connection went.
    Error sendError;
    sendError.CopyFrom(*SendError());
    Disconnect();
    SendError()->CopyFrom(sendError);
  }
  if (!RecvError()->Test()) RecvError()->Set(MsgClient::NotConnected);
  initialized_ = false;
  dropped_ = true;
}

void Client::WaitTag(ClientUser* ui) {
  if (final_) {
    ReportProgrammingError(ui ? ui : quiet_.get(), "WaitTag() after Final()");
    return;
  }
  while (oldest_ != next_) {
    released_ = false;
    dropRequested_ = false;
    DispatchToEnd();
    outstandingAllowed_ = true;

    ClientUser* done = ring_[oldest_];
    // A command whose dispatch ended before its "release" (a fatal client error, an interrupt
    // after client-Ack, a failed receive) left the rest of its replies in the stream: the next
    // command would read them as its own, so the connection goes.
    bool reported = false;
    if (!released_ || dropRequested_) {
      // The user already has the fatal error that ended the command.
      reported = dropRequested_;
      // A held interrupt is used up by the command it ended; the next command runs undisturbed.
      if (InterruptDispatcher::TakeInterruptPending() && !RecvError()->Test())
        RecvError()->Set(MsgNet::TcpRecvInterrupted);
      DropConnection();
    }
    if (!reported && ConnectionDropped()) {
      Error* why = SendError()->Test() ? SendError() : RecvError();
      if (!why->CheckId(MsgNet::TcpRecvInterrupted)) done->Message(why);
    }
    EndCommandState();
    // The command leaves the ring before its user hears of it, so a user call that fails on the
    // way out does not leave it to be finished a second time.
    ring_[oldest_] = nullptr;
    oldest_ = (oldest_ + 1) % kRingSize;
    done->CommandDone();
    if (done == ui) break;
  }
}

int Client::ConnectionDropped() { return Dropped() ? 1 : 0; }

void Client::EndCommandState() {
  // Normally settled already; after a host's call failed, only waited for.
  if (workers_) workers_->Abandon();
  heldFile_ = nullptr;
  handles_->DropAll();
  heldDirs_->Clear();
  ClearPartialOutput();
  statRecord_.reset();
}

void Client::AbandonAfterOutOfMemory(ClientUser* ui) {
  RemoveAll();
  EndCommandState();
  if (initialized_ || Transport()) DropConnection();
  ++errors_;
  if (ui) {
    Error e;
    e.Set(MsgClient::OutOfMemory);
    e.Set(MsgClient::FatalDisconnect);
    bool outstanding = false;
    for (int i = oldest_; i != next_; i = (i + 1) % kRingSize) {
      if (ring_[i] == ui) outstanding = true;
      if (ring_[i]) ring_[i]->HandleError(&e);
    }
    if (!outstanding) ui->HandleError(&e);
    for (int i = oldest_; i != next_; i = (i + 1) % kRingSize)
      if (ring_[i]) ring_[i]->CommandDone();
  }
  for (ClientUser*& slot : ring_) slot = nullptr;
  oldest_ = next_ = 0;
}

int Client::Final(Error* e) {
  final_ = true;
  initialized_ = false;
  InvokeRelease2();
  Disconnect();
  if (!e->Test()) {
    if (SendError()->Test()) {
      e->CopyFrom(*SendError());
    } else if (RecvError()->Test()) {
      e->CopyFrom(*RecvError());
    }
  }
  return e->Test() || errors_ != 0 ? 1 : 0;
}

int Client::WaitForHelper() {
  auto* stdio = dynamic_cast<NetStdioEndPoint*>(service_.Endpoint());
  if (!stdio) return 0;
  if (Transport()) Disconnect();
  return stdio->WaitForChild(GetKeepAlive());
}

void Client::SetArguments(int argc, const char* const* argv) {
  args_.RemoveAll();
  CharSetCvt* toUtf8 = nullptr;
  if (translating_ && outputCharset_ != 0)
    toUtf8 = converters_->Get(outputCharset_, CharSetApi::UTF_8);
  for (int i = 0; i < argc; ++i) {
    StrBuf* kept = args_.AddEmpty();
    if (!toUtf8) {
      kept->Set(argv[i]);
      continue;
    }
    toUtf8->ClearError();
    int length = 0;
    const char* text =
        toUtf8->ConvertToOwnBuffer(argv[i], static_cast<int>(std::strlen(argv[i])), &length);
    if (text) {
      kept->Set(text, static_cast<uint32_t>(length));
    } else {
      kept->Set("?");
    }
  }
  outputView_->StoreArguments(argc, argv);
}
