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
#include "support/keepalive.h"

class ClientApi;
class Error;
class StrArray;
class StrDict;

// The keep-alive of the extra connections. It answers 0 once the transfer is stopped (the invoking
// command's keep-alive said so); and when the invoking command has no keep-alive of its own, also
// once the process acts on an interrupt or an interrupt arrives while interrupts are held off (as
// they are during a transfer), so Ctrl-C can always stop a transfer that hangs. Safe to ask from
// any thread.
class ThreadedKeepAlive : public KeepAlive {
 public:
  // Notes how many held interrupts the dispatcher had counted when the transfer began, whether
  // interrupts are watched, and the period the tasks are asked at; clears a stop.
  void Arm(uint64_t heldAtStart, bool watchInterrupts, int period);
  void Stop() { stopped_.store(true); }
  bool Stopped() const { return stopped_.load(); }
  int ShouldContinue() override;
  int PollPeriod() override { return period_.load(); }

 private:
  std::atomic<uint64_t> heldAtStart_{0};
  std::atomic<bool> watchInterrupts_{true};
  std::atomic<bool> stopped_{false};
  std::atomic<int> period_{kDefaultPollPeriod};
};

// Each task runs under a user of its own, which keeps the variables and settings its connection
// hands it (the console defaults read them: a diff's names, the tools' settings) and forwards
// everything else here.
//
// Threads: Transfer is called on the command's dispatch thread; each task runs RunWorker on a
// thread of its own. The dispatch thread waits for the tasks in slices of its keep-alive's period,
// asking it (on the thread that owns that connection, where a host such as an interpreter also
// handles its signals), and stops the tasks when it answers 0. Each task's connection is given the
// tasks' keep-alive before it connects, so the connect and the TLS handshake ask it too, and a stop
// ends a task still being set up within about a period. transferMutex_ serialises what each task
// sets up (its settings, identity, protocol, connect and handshake; a task that finds the tasks
// stopped when its turn comes does not connect) and every callback forwarded to the wrapped user;
// consoleMutex_ serialises the console defaults of the tasks (prompts, tools), which may in turn
// forward output under transferMutex_. The wrapped user is not owned and must outlive the Transfer
// call.
class ThreadedTransfer : public ClientTransfer, public ClientUser {
 public:
  ThreadedTransfer();
  ~ThreadedTransfer() override;

  // Runs command on `threads` extra connections made from api's settings, starting them one after
  // another and waiting for all. Interrupts are held off meanwhile (and the exit-at-once flag and
  // api's extensions are put back afterwards). Returns the number of tasks that failed: a
  // connection or command that failed or was stopped, a task that threw, a thread that could not
  // start. e receives only the failure of re-enabling extensions.
  int Transfer(ClientApi* api, ClientUser* user, const char* command, StrArray* arguments,
               StrDict* variables, int threads, Error* e) override;

  // One task: connects a new ClientApi over a copy of parent's settings, runs the command with
  // self (the task's own user) and closes. 0 on success, 1 on failure (reported through
  // self->HandleError).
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

 protected:
  // Starts body on *thread; false when the thread cannot be started. Tests replace it to make a
  // start fail.
  virtual bool StartThread(int index, std::function<void()> body, std::thread* thread);

 private:
  class TaskUser;

  ClientUser* wrapped_ = nullptr;
  std::mutex transferMutex_;
  std::recursive_mutex consoleMutex_;
  ThreadedKeepAlive keepAlive_;
};
