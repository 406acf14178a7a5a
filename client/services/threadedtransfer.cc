// ThreadedTransfer and ThreadedKeepAlive.
#include "client/services/threadedtransfer.h"

#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "client/api/clientapi.h"
#include "client/client.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/interrupts.h"
#include "support/messages/msgclienttransfer.h"
#include "support/strarray.h"
#include "support/strdict.h"
#include "support/trythread.h"

int ThreadedKeepAlive::ShouldContinue() {
  if (InterruptDispatcher::Interrupted()) return 0;
  return InterruptDispatcher::HeldInterrupts() == heldAtStart_.load() ? 1 : 0;
}

ThreadedTransfer::ThreadedTransfer() : ClientUser(0) {}

ThreadedTransfer::~ThreadedTransfer() = default;

bool ThreadedTransfer::StartThread(int, std::function<void()> body, std::thread* thread) {
  return TryStartThread(thread, std::move(body));
}

int ThreadedTransfer::Transfer(ClientApi* api, ClientUser* user, const char* command,
                               StrArray* arguments, StrDict* variables, int threads, Error* e) {
  wrapped_ = user;
  const bool exitAtOnce = InterruptDispatcher::ExitsAtOnce();
  keepAlive_.Arm(InterruptDispatcher::HeldInterrupts());
  InterruptDispatcher::Block();
  const bool extensions = api->ExtensionsEnabled() != 0;
  api->DisableExtensions();

  const int count = threads > 0 ? threads : 0;
  // 1 until a task reports otherwise: a task that never ran, or threw, has failed.
  std::vector<int> results(static_cast<size_t>(count), 1);
  std::vector<std::thread> tasks(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    int* result = &results[static_cast<size_t>(i)];
    auto body = [this, api, command, arguments, variables, result] {
      try {
        *result = RunWorker(api, this, command, arguments, variables);
      } catch (...) {
        *result = 1;
      }
    };
    if (!StartThread(i, std::move(body), &tasks[static_cast<size_t>(i)])) {
      Error failed;
      StrBuf task;
      task.AppendInt64(i + 1);
      failed.Set(MsgClientTransfer::TaskNotStarted).AddArg(task);
      HandleError(&failed);
    }
  }
  int failedTasks = 0;
  for (int i = 0; i < count; ++i) {
    std::thread& t = tasks[static_cast<size_t>(i)];
    if (t.joinable()) t.join();
    failedTasks += results[static_cast<size_t>(i)];
  }

  InterruptDispatcher::Unblock();
  if (!exitAtOnce) InterruptDispatcher::ClearExitAtOnce();
  if (extensions) api->EnableExtensions(e);
  return failedTasks;
}

int ThreadedTransfer::RunWorker(ClientApi* parent, ClientUser* self, const char* command,
                                StrArray* arguments, StrDict* variables) {
  std::unique_ptr<EnvSettings> settings;
  std::unique_ptr<ClientApi> api;
  Error e;
  {
    std::lock_guard<std::mutex> lock(transferMutex_);
    settings = std::make_unique<EnvSettings>(*parent->GetSettingsEnvironment());
    api = std::make_unique<ClientApi>(settings.get());
    StrPtr name, value;
    for (int i = 0; variables && variables->EntryAt(i, &name, &value); ++i)
      api->SetProtocol(StrBuf(name).Text(), StrBuf(value).Text());
    api->SetProtocol("api", "99999");
    api->SetProtocol("enableStreams", "");
    api->SetProtocol("enableGraph", "");
    api->SetProtocol("expandAndmaps", "");
    if (parent->GetTrans() != 0) api->SetTrans(parent->GetTrans(), -2, -2, -2);
    api->SetPort(parent->GetPort());
    api->SetUser(parent->GetUser());
    api->SetClient(parent->GetClient());
    const StrPtr& password = parent->GetPasswordAsGiven();
    if (password.Length() != 0) api->SetPassword(password);
    api->SetProtocolAssignment("tag");
    api->SetProg(parent->GetProg());
    api->Init(&e);
    api->SetVersion(parent->GetVersion());
    // One budget for the chunks the command and all its connections keep ahead of their turn.
    api->GetClientObject()->ShareKeptAhead(*parent->GetClientObject());
    KeepAlive* keepAlive = parent->GetKeepAlive();
    api->SetKeepAlive(keepAlive ? keepAlive : &keepAlive_);
  }
  if (e.Test()) {
    self->HandleError(&e);
    return 1;
  }
  std::vector<const char*> argv;
  for (int i = 0; arguments && i < arguments->Size(); ++i) argv.push_back(arguments->At(i)->Text());
  api->SetArguments(static_cast<int>(argv.size()), argv.data());
  const bool blocked = std::strcmp(command, "transmit") == 0;
  if (blocked) InterruptDispatcher::Block();
  api->Run(command, self);
  api->Final(&e);
  if (blocked) InterruptDispatcher::Unblock();
  if (e.Test()) {
    self->HandleError(&e);
    return 1;
  }
  return api->GetErrors() != 0 ? 1 : 0;
}

// --- Forwarding

void ThreadedTransfer::HandleError(Error* e) {
  std::lock_guard<std::mutex> lock(transferMutex_);
  wrapped_->HandleError(e);
}

void ThreadedTransfer::Message(Error* e) {
  std::lock_guard<std::mutex> lock(transferMutex_);
  wrapped_->Message(e);
}

void ThreadedTransfer::OutputError(const char* text) {
  std::lock_guard<std::mutex> lock(transferMutex_);
  wrapped_->OutputError(text);
}

void ThreadedTransfer::OutputInfo(char level, const char* text) {
  std::lock_guard<std::mutex> lock(transferMutex_);
  wrapped_->OutputInfo(level, text);
}

void ThreadedTransfer::OutputBinary(const char* data, int length) {
  std::lock_guard<std::mutex> lock(transferMutex_);
  wrapped_->OutputBinary(data, length);
}

void ThreadedTransfer::OutputText(const char* data, int length) {
  std::lock_guard<std::mutex> lock(transferMutex_);
  wrapped_->OutputText(data, length);
}

void ThreadedTransfer::OutputStat(StrDict* record) {
  std::lock_guard<std::mutex> lock(transferMutex_);
  wrapped_->OutputStat(record);
}

int ThreadedTransfer::OutputStatPartial(StrDict* record) {
  std::lock_guard<std::mutex> lock(transferMutex_);
  return wrapped_->OutputStatPartial(record);
}

ClientProgress* ThreadedTransfer::CreateProgress(int type) {
  if (!wrapped_->ProgressFromThreads()) return nullptr;
  return wrapped_->CreateProgress(type);
}

ClientProgress* ThreadedTransfer::CreateSizedProgress(int type, int64_t size) {
  if (!wrapped_->ProgressFromThreads()) return nullptr;
  return wrapped_->CreateSizedProgress(type, size);
}

// --- Console defaults

void ThreadedTransfer::InputData(StrBuf* out, Error* e) {
  std::lock_guard<std::recursive_mutex> lock(consoleMutex_);
  ClientUser::InputData(out, e);
}

void ThreadedTransfer::Prompt(const StrPtr& text, StrBuf* answer, int noEcho, int noOutput,
                              Error* e) {
  std::lock_guard<std::recursive_mutex> lock(consoleMutex_);
  ClientUser::Prompt(text, answer, noEcho, noOutput, e);
}

void ThreadedTransfer::ErrorPause(const char* text, Error* e) {
  std::lock_guard<std::recursive_mutex> lock(consoleMutex_);
  ClientUser::ErrorPause(text, e);
}

void ThreadedTransfer::OpenUrl(const StrPtr& url) {
  std::lock_guard<std::recursive_mutex> lock(consoleMutex_);
  ClientUser::OpenUrl(url);
}

void ThreadedTransfer::Edit(FileSys* file, Error* e) {
  std::lock_guard<std::recursive_mutex> lock(consoleMutex_);
  ClientUser::Edit(file, e);
}

void ThreadedTransfer::Diff(FileSys* left, FileSys* right, FileSys* output, int page,
                            const char* diffFlags, Error* e) {
  std::lock_guard<std::recursive_mutex> lock(consoleMutex_);
  ClientUser::Diff(left, right, output, page, diffFlags, e);
}

void ThreadedTransfer::RunMergeTool(FileSys* base, FileSys* theirs, FileSys* yours, FileSys* result,
                                    Error* e) {
  std::lock_guard<std::recursive_mutex> lock(consoleMutex_);
  ClientUser::RunMergeTool(base, theirs, yours, result, e);
}

MergeStatus ThreadedTransfer::Resolve(ActionResolveDialog* dialog, int preview, Error* e) {
  std::lock_guard<std::recursive_mutex> lock(consoleMutex_);
  return ClientUser::Resolve(dialog, preview, e);
}

MergeStatus ThreadedTransfer::Resolve(ClientMerge* merge, Error* e) {
  std::lock_guard<std::recursive_mutex> lock(consoleMutex_);
  return ClientUser::Resolve(merge, e);
}

void ThreadedTransfer::ShowHelp(const char* const* lines) {
  std::lock_guard<std::recursive_mutex> lock(consoleMutex_);
  ClientUser::ShowHelp(lines);
}
