// ThreadedTransfer: the parallel file transfer the client runs when the server hands a large update
// to extra connections ("client-ReceiveFiles"): one new connection per task, each running the
// server's command on a thread of its own, with everything they report funnelled one call at a time
// into the invoking command's user.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "client/api/clienttransfer.h"
#include "client/api/clientuser.h"
#include "net/keepalive.h"

class ClientApi;
class Error;
class StrArray;
class StrDict;

// The keep-alive of extra connections that have none of their own: goes on until the process acts
// on an interrupt, or until an interrupt arrives while interrupts are held off (as they are during
// a transfer), so Ctrl-C can always stop a transfer that hangs. Safe to ask from any thread.
class ThreadedKeepAlive : public KeepAlive {
 public:
  // Notes how many held interrupts the dispatcher had counted when the transfer began.
  void Arm(uint64_t heldAtStart) { heldAtStart_.store(heldAtStart); }
  int ShouldContinue() override;

 private:
  std::atomic<uint64_t> heldAtStart_{0};
};

// Threads: Transfer is called on the command's dispatch thread; each task runs RunWorker on a
// thread of its own. transferMutex_ serialises the set-up of each extra connection and every
// callback forwarded to the wrapped user; consoleMutex_ serialises the console defaults this object
// keeps for itself (prompts, tools), which may in turn forward output under transferMutex_. The
// wrapped user is not owned and must outlive the Transfer call.
class ThreadedTransfer : public ClientTransfer, public ClientUser {
 public:
  ThreadedTransfer();
  ~ThreadedTransfer() override;

  // Runs command on `threads` extra connections made from api's settings, starting them one after
  // another and waiting for all, in start order. Interrupts are held off meanwhile (and the
  // exit-at-once flag and api's extensions are put back afterwards). Returns the number of tasks
  // that failed: a connection or command that failed, a task that threw, a thread that could not
  // start. e receives only the failure of re-enabling extensions.
  int Transfer(ClientApi* api, ClientUser* user, const char* command, StrArray* arguments,
               StrDict* variables, int threads, Error* e) override;

  // One task: connects a new ClientApi over a copy of parent's settings, runs the command with
  // self as its user and closes. 0 on success, 1 on failure (reported through self->HandleError).
  int RunWorker(ClientApi* parent, ClientUser* self, const char* command, StrArray* arguments,
                StrDict* variables);

  // --- Forwarded to the wrapped user under the transfer mutex.
  void HandleError(Error* e) override;
  void Message(Error* e) override;
  void OutputError(const char* text) override;
  void OutputInfo(char level, const char* text) override;
  void OutputBinary(const char* data, int length) override;
  void OutputText(const char* data, int length) override;
  void OutputStat(StrDict* record) override;
  int OutputStatPartial(StrDict* record) override;
  // Forwarded only when the wrapped user says it may be called from the tasks' threads.
  ClientProgress* CreateProgress(int type) override;
  ClientProgress* CreateSizedProgress(int type, int64_t size) override;

  // --- The console defaults, one task at a time.
  using ClientUser::Diff;
  using ClientUser::Prompt;
  void InputData(StrBuf* out, Error* e) override;
  void Prompt(const StrPtr& text, StrBuf* answer, int noEcho, int noOutput, Error* e) override;
  void ErrorPause(const char* text, Error* e) override;
  void OpenUrl(const StrPtr& url) override;
  void Edit(FileSys* file, Error* e) override;
  void Diff(FileSys* left, FileSys* right, FileSys* output, int page, const char* diffFlags,
            Error* e) override;
  void RunMergeTool(FileSys* base, FileSys* theirs, FileSys* yours, FileSys* result,
                    Error* e) override;
  MergeStatus Resolve(ActionResolveDialog* dialog, int preview, Error* e) override;
  MergeStatus Resolve(ClientMerge* merge, Error* e) override;
  void ShowHelp(const char* const* lines) override;

 protected:
  // Starts body on *thread; false when the thread cannot be started. Tests replace it to make a
  // start fail.
  virtual bool StartThread(int index, std::function<void()> body, std::thread* thread);

 private:
  ClientUser* wrapped_ = nullptr;
  std::mutex transferMutex_;
  std::recursive_mutex consoleMutex_;
  ThreadedKeepAlive keepAlive_;
};
