// ThreadedTransfer and ThreadedKeepAlive.
#include "client/services/threadedtransfer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
#include "support/messages/msgnet.h"
#include "support/strarray.h"
#include "support/strdict.h"
#include "support/trythread.h"

void ThreadedKeepAlive::Arm(uint64_t heldAtStart, bool watchInterrupts, int period) {
  heldAtStart_.store(heldAtStart);
  watchInterrupts_.store(watchInterrupts);
  period_.store(period);
  stopped_.store(false);
}

int ThreadedKeepAlive::ShouldContinue() {
  if (stopped_.load()) return 0;
  if (!watchInterrupts_.load()) return 1;
  if (InterruptDispatcher::Interrupted()) return 0;
  return InterruptDispatcher::HeldInterrupts() == heldAtStart_.load() ? 1 : 0;
}

// --- The task's user

class ThreadedTransfer::TaskUser : public ClientUser {
 public:
  explicit TaskUser(ThreadedTransfer* shared) : ClientUser(0), shared_(shared) {}

  void HandleError(Error* e) override { shared_->HandleError(e); }
  void Message(Error* e) override { shared_->Message(e); }
  void OutputError(const char* text) override { shared_->OutputError(text); }
  void OutputInfo(char level, const char* text) override { shared_->OutputInfo(level, text); }
  void OutputBinary(const char* data, int length) override { shared_->OutputBinary(data, length); }
  void OutputText(const char* data, int length) override { shared_->OutputText(data, length); }
  void OutputStat(StrDict* record) override { shared_->OutputStat(record); }
  int OutputStatPartial(StrDict* record) override { return shared_->OutputStatPartial(record); }
  ClientProgress* CreateProgress(int type) override { return shared_->CreateProgress(type); }
  ClientProgress* CreateSizedProgress(int type, int64_t size) override {
    return shared_->CreateSizedProgress(type, size);
  }

  // The console defaults, one task at a time, each with this task's variables and settings.
  using ClientUser::Diff;
  using ClientUser::Prompt;
  void InputData(StrBuf* out, Error* e) override {
    std::lock_guard<std::recursive_mutex> lock(shared_->consoleMutex_);
    ClientUser::InputData(out, e);
  }
  void Prompt(const StrPtr& text, StrBuf* answer, int noEcho, int noOutput, Error* e) override {
    std::lock_guard<std::recursive_mutex> lock(shared_->consoleMutex_);
    ClientUser::Prompt(text, answer, noEcho, noOutput, e);
  }
  void ErrorPause(const char* text, Error* e) override {
    std::lock_guard<std::recursive_mutex> lock(shared_->consoleMutex_);
    ClientUser::ErrorPause(text, e);
  }
  void OpenUrl(const StrPtr& url) override {
    std::lock_guard<std::recursive_mutex> lock(shared_->consoleMutex_);
    ClientUser::OpenUrl(url);
  }
  void Edit(FileSys* file, Error* e) override {
    std::lock_guard<std::recursive_mutex> lock(shared_->consoleMutex_);
    ClientUser::Edit(file, e);
  }
  void Diff(FileSys* left, FileSys* right, FileSys* output, int page, const char* diffFlags,
            Error* e) override {
    std::lock_guard<std::recursive_mutex> lock(shared_->consoleMutex_);
    ClientUser::Diff(left, right, output, page, diffFlags, e);
  }
  void RunMergeTool(FileSys* base, FileSys* theirs, FileSys* yours, FileSys* result,
                    Error* e) override {
    std::lock_guard<std::recursive_mutex> lock(shared_->consoleMutex_);
    ClientUser::RunMergeTool(base, theirs, yours, result, e);
  }
  MergeStatus Resolve(ActionResolveDialog* dialog, int preview, Error* e) override {
    std::lock_guard<std::recursive_mutex> lock(shared_->consoleMutex_);
    return ClientUser::Resolve(dialog, preview, e);
  }
  MergeStatus Resolve(ClientMerge* merge, Error* e) override {
    std::lock_guard<std::recursive_mutex> lock(shared_->consoleMutex_);
    return ClientUser::Resolve(merge, e);
  }
  void ShowHelp(const char* const* lines) override {
    std::lock_guard<std::recursive_mutex> lock(shared_->consoleMutex_);
    ClientUser::ShowHelp(lines);
  }

 private:
  ThreadedTransfer* shared_;
};

// --- The transfer

ThreadedTransfer::ThreadedTransfer() : ClientUser(0) {}

ThreadedTransfer::~ThreadedTransfer() = default;

bool ThreadedTransfer::StartThread(int, std::function<void()> body, std::thread* thread) {
  return TryStartThread(thread, std::move(body));
}

namespace {

// The tasks that ended, counted however each one ended, so the dispatch thread can wait for them
// in slices.
struct TasksEnded {
  std::mutex mu;
  std::condition_variable ended;
  int count = 0;  // guarded by mu
};

// Counts its task as ended when it goes, also when the thread is being ended under it.
class EndNotice {
 public:
  explicit EndNotice(TasksEnded* tasks) : tasks_(tasks) {}
  ~EndNotice() {
    std::lock_guard<std::mutex> lock(tasks_->mu);
    ++tasks_->count;
    tasks_->ended.notify_all();
  }
  EndNotice(const EndNotice&) = delete;
  EndNotice& operator=(const EndNotice&) = delete;

 private:
  TasksEnded* tasks_;
};

// Stops and joins the tasks still running when the waiting thread leaves Transfer early, by an
// unwind: the keep-alive it asks may end the thread (a host's interpreter ends a thread that asks
// for its lock while it finalizes, an unwind no catch sees), and the tasks use what the frame
// holds. On the normal way out every task is joined already.
class TasksJoinedOnUnwind {
 public:
  TasksJoinedOnUnwind(ThreadedKeepAlive* keepAlive, std::vector<std::thread>* tasks)
      : keepAlive_(keepAlive), tasks_(tasks) {}
  ~TasksJoinedOnUnwind() {
    auto running = [](const std::thread& t) { return t.joinable(); };
    if (std::none_of(tasks_->begin(), tasks_->end(), running)) return;
    keepAlive_->Stop();
    for (std::thread& t : *tasks_) {
      if (t.joinable()) t.join();
    }
  }
  TasksJoinedOnUnwind(const TasksJoinedOnUnwind&) = delete;
  TasksJoinedOnUnwind& operator=(const TasksJoinedOnUnwind&) = delete;

 private:
  ThreadedKeepAlive* keepAlive_;
  std::vector<std::thread>* tasks_;
};

}  // namespace

int ThreadedTransfer::Transfer(ClientApi* api, ClientUser* user, const char* command,
                               StrArray* arguments, StrDict* variables, int threads, Error* e) {
  wrapped_ = user;
  KeepAlive* asked = api->GetKeepAlive();
  const int period =
      asked && asked->PollPeriod() > 0 ? asked->PollPeriod() : KeepAlive::kDefaultPollPeriod;
  const bool exitAtOnce = InterruptDispatcher::ExitsAtOnce();
  keepAlive_.Arm(InterruptDispatcher::HeldInterrupts(), asked == nullptr, period);
  InterruptDispatcher::Block();
  const bool extensions = api->ExtensionsEnabled() != 0;
  api->DisableExtensions();

  const int count = threads > 0 ? threads : 0;
  // 1 until a task reports otherwise: a task that never ran, or threw, has failed.
  std::vector<int> results(static_cast<size_t>(count), 1);
  std::vector<std::thread> tasks(static_cast<size_t>(count));
  TasksEnded ended;
  TasksJoinedOnUnwind joinedOnUnwind(&keepAlive_, &tasks);
  int started = 0;
  for (int i = 0; i < count; ++i) {
    int* result = &results[static_cast<size_t>(i)];
    auto body = [this, api, command, arguments, variables, result, &ended] {
      EndNotice notice(&ended);
      // A task that threw has failed; one being ended (a host's interpreter ends a thread that
      // asks for its lock while it finalizes) is let go.
      if (!RunOnWorker([&] {
            TaskUser self(this);
            *result = RunWorker(api, &self, command, arguments, variables);
          }))
        *result = 1;
    };
    if (StartThread(i, std::move(body), &tasks[static_cast<size_t>(i)])) {
      ++started;
    } else {
      Error failed;
      StrBuf task;
      task.AppendInt64(i + 1);
      failed.Set(MsgClientTransfer::TaskNotStarted).AddArg(task);
      HandleError(&failed);
    }
  }
  if (asked) {
    // The invoking command's keep-alive is asked here, on its own thread, once a period while the
    // tasks run.
    KeepAliveAsker asker(asked);
    std::unique_lock<std::mutex> lock(ended.mu);
    bool stopped = false;
    auto slice = [&] {
      return std::chrono::milliseconds(stopped ? period : asker.MsUntilDue() + 1);
    };
    while (!ended.ended.wait_for(lock, slice(), [&] { return ended.count >= started; })) {
      if (stopped || !asker.Due()) continue;
      lock.unlock();
      stopped = !asker.Ask();
      if (stopped) keepAlive_.Stop();
      lock.lock();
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
  StrBuf version;
  Error e;
  {
    // Each task's set-up, its connect and handshake included, one task at a time. Those waits ask
    // the tasks' keep-alive, so a stop ends the set-up under way within about a period, and the
    // tasks still waiting their turn then fail at once instead of connecting.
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
    version.Set(parent->GetVersion());
    // One budget for the chunks the command and all its connections keep ahead of their turn.
    api->GetClientObject()->ShareKeptAhead(*parent->GetClientObject());
    // Set before the connect, whose waits ask it as the receives do: a stop ends the set-up too.
    api->SetKeepAlive(&keepAlive_);
    if (keepAlive_.Stopped())
      e.Set(MsgNet::TcpRecvInterrupted);
    else
      api->Init(&e);
    api->SetVersion(version);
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
