// The interrupt dispatcher: a signal handler that does nothing but write to a pipe, a thread that
// turns what arrives there into the dispatcher's actions, and the console echo guard built on it.
#include "support/interrupts.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <forward_list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "support/trythread.h"

namespace {

// What the handler writes: whether interrupts were blocked when the signal arrived. The handler
// samples the block count itself, so an Unblock that happens before the thread reads the byte
// cannot turn a blocked interrupt into a delivered one.
constexpr char kInterruptByte = 'i';
constexpr char kBlockedByte = 'b';

struct Entry {
  InterruptDispatcher::Callback fn;
  void* arg;
};

// The process-wide state. Created once and never destroyed: the handler and the thread may still
// use it while static objects are torn down at exit.
//
// The mutexes and the condition variable are reached through pointers: a child made by fork gets
// fresh ones (see AtForkChild) and the parent's copies, locked by a thread the child does not have,
// are left alone rather than rebuilt in place. The pointers change only there, while the child has
// one thread.
struct Dispatcher {
  std::recursive_mutex* mutex = new std::recursive_mutex;
  std::forward_list<Entry> callbacks;  // guarded by *mutex; newest first
  struct sigaction previous {};        // guarded by *mutex; the handler Install replaced
  int readFd = -1;                     // guarded by *mutex

  // Written under mutex (the count) or without it (the flags); the handler reads them.
  std::atomic<int> blockCount{0};
  std::atomic<int> exitAtOnce{0};
  std::atomic<bool> interrupted{false};
  std::atomic<bool> pending{false};
  // Interrupts that arrived while blocked, ever; never goes down.
  std::atomic<uint64_t> held{0};
  std::atomic<bool> leftToHost{false};

  // The pipe's write end and the process that owns the thread reading it; 0 when this process has
  // none.
  std::atomic<int> writeFd{-1};
  std::atomic<pid_t> threadPid{0};

  // Bytes the handler wrote, and bytes the thread has dealt with (for WaitForDispatch).
  std::atomic<unsigned> arrived{0};
  std::mutex* doneMutex = new std::mutex;
  std::condition_variable* doneCv = new std::condition_variable;
  unsigned done = 0;  // guarded by *doneMutex
};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
                  std::atomic<unsigned>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

std::atomic<Dispatcher*> gDispatcher{nullptr};

void AtForkPrepare();
void AtForkParent();
void AtForkChild();

Dispatcher& D() {
  static Dispatcher* d = [] {
    auto* made = new Dispatcher;
    gDispatcher.store(made);
    pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild);
    return made;
  }();
  return *d;
}

// Holding both locks across fork means the child never inherits a list or a counter half-changed.
void AtForkPrepare() {
  D().mutex->lock();
  D().doneMutex->lock();
}

void AtForkParent() {
  D().doneMutex->unlock();
  D().mutex->unlock();
}

void AtForkChild() {
  Dispatcher& d = D();
  // The child's copies of the locks are held by the parent's thread, which does not exist here (a
  // recursive mutex refuses an unlock from another thread id), and the condition variable may list
  // the parent's waiters. Neither can be unlocked nor rebuilt in place, so the child takes new
  // objects and leaves the old ones untouched; each fork leaks those few bytes once.
  d.mutex = new std::recursive_mutex;
  d.doneMutex = new std::mutex;
  d.doneCv = new std::condition_variable;
  d.threadPid.store(0);
  int w = d.writeFd.exchange(-1);
  if (w >= 0) close(w);
  if (d.readFd >= 0) close(d.readFd);
  d.readFd = -1;
  d.callbacks.clear();
  d.arrived.store(0);
  d.done = 0;
}

bool IsOurHandler(const struct sigaction& sa) {
  return !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == &InterruptDispatcher::OnSignal;
}

// A function of the host's, as opposed to the default action or "ignore".
bool IsHostFunction(const struct sigaction& sa) {
  return !IsOurHandler(sa) && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

[[noreturn]] void EndProcess() { _exit(InterruptDispatcher::kExitStatus); }

// An interrupt that was not blocked: the dispatcher's actions, in order.
[[noreturn]] void Act(Dispatcher& d) {
  d.interrupted.store(true);
  if (d.exitAtOnce.load()) EndProcess();
  d.mutex->lock();  // held until the process ends, so no Remove returns while callbacks may run
  sigaction(SIGINT, &d.previous, nullptr);
  // A callback may change the list (it holds the recursive mutex); walk a copy.
  std::vector<Entry> run(d.callbacks.begin(), d.callbacks.end());
  for (const Entry& e : run) e.fn(e.arg);
  EndProcess();
}

void RunThread(Dispatcher* d, int readFd) {
  for (;;) {
    char b;
    ssize_t n = read(readFd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the pipe went away (a child after fork closed its copy)
    if (b == kBlockedByte) {
      d->pending.store(true);
      d->held.fetch_add(1);
    } else {
      Act(*d);
    }
    {
      std::lock_guard<std::mutex> lock(*d->doneMutex);
      ++d->done;
    }
    d->doneCv->notify_all();
  }
}

// Makes the pipe and the thread for this process if it has none. Called with *d.mutex held.
void EnsureThread(Dispatcher& d) {
  if (d.threadPid.load() == getpid()) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // The handler must never block: a full pipe already holds an interrupt to act on.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  // The thread takes no signals of its own; it starts with everything blocked.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  Dispatcher* dispatcher = &d;
  const int readEnd = fds[0];
  const bool started = TryDetachThread([dispatcher, readEnd] { RunThread(dispatcher, readEnd); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  d.readFd = fds[0];
  d.writeFd.store(fds[1]);
  d.threadPid.store(getpid());
}

// After a fork the child's first registration brings the dispatcher thread back, if the handler is
// ours.
void EnsureThreadIfInstalled(Dispatcher& d) {
  if (d.threadPid.load() != 0) return;
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) == 0 && IsOurHandler(current)) EnsureThread(d);
}

// The handler is in place from load on.
[[maybe_unused]] const bool kInstalledAtLoad = [] {
  InterruptDispatcher::Install();
  return true;
}();

}  // namespace

void InterruptDispatcher::OnSignal(int) {
  int savedErrno = errno;
  Dispatcher* d = gDispatcher.load();
  if (!d) return;
  bool blocked = d->blockCount.load() > 0;
  int fd = d->writeFd.load();
  if (fd >= 0 && d->threadPid.load() == getpid()) {
    char b = blocked ? kBlockedByte : kInterruptByte;
    d->arrived.fetch_add(1);
    if (write(fd, &b, 1) != 1) d->arrived.fetch_sub(1);
    errno = savedErrno;
    return;
  }
  // No dispatcher thread in this process (a forked child that has registered nothing since, or a
  // thread that could not be started): no clean-up of this process can run, so do what is safe
  // here.
  if (blocked) {
    d->pending.store(true);
    d->held.fetch_add(1);
    errno = savedErrno;
    return;
  }
  d->interrupted.store(true);
  EndProcess();
}

void InterruptDispatcher::Install() {
  Dispatcher& d = D();
  std::lock_guard<std::recursive_mutex> lock(*d.mutex);
  if (d.leftToHost.load()) return;
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  if (IsOurHandler(current)) {
    EnsureThread(d);
    return;
  }
  d.previous = current;
  // A host's own handler stays where it is; the dispatcher stays passive.
  if (IsHostFunction(current)) return;
  EnsureThread(d);
  struct sigaction ours {};
  ours.sa_handler = &InterruptDispatcher::OnSignal;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_RESTART;
  sigaction(SIGINT, &ours, nullptr);
}

void InterruptDispatcher::LeaveSignalsToHost() {
  Dispatcher& d = D();
  std::lock_guard<std::recursive_mutex> lock(*d.mutex);
  d.leftToHost.store(true);
  struct sigaction current;
  // The handler installed at load replaced what the host had chosen (typically "ignore", for a
  // process started in the background): that choice comes back.
  if (sigaction(SIGINT, nullptr, &current) == 0 && IsOurHandler(current))
    sigaction(SIGINT, &d.previous, nullptr);
}

bool InterruptDispatcher::SignalsLeftToHost() { return D().leftToHost.load(); }

void InterruptDispatcher::Add(Callback fn, void* arg) {
  Dispatcher& d = D();
  if (d.exitAtOnce.load()) return;
  std::lock_guard<std::recursive_mutex> lock(*d.mutex);
  EnsureThreadIfInstalled(d);
  d.callbacks.push_front(Entry{fn, arg});
}

void InterruptDispatcher::Remove(void* arg) {
  Dispatcher& d = D();
  if (d.exitAtOnce.load()) return;
  std::lock_guard<std::recursive_mutex> lock(*d.mutex);
  auto before = d.callbacks.before_begin();
  for (auto it = d.callbacks.begin(); it != d.callbacks.end(); before = it++) {
    if (it->arg == arg) {
      d.callbacks.erase_after(before);
      return;
    }
  }
}

void InterruptDispatcher::Block() {
  Dispatcher& d = D();
  std::lock_guard<std::recursive_mutex> lock(*d.mutex);
  d.blockCount.fetch_add(1);
}

void InterruptDispatcher::Unblock() {
  Dispatcher& d = D();
  std::lock_guard<std::recursive_mutex> lock(*d.mutex);
  if (d.blockCount.load() > 0) d.blockCount.fetch_sub(1);
}

int InterruptDispatcher::BlockCount() { return D().blockCount.load(); }
void InterruptDispatcher::SetExitAtOnce() { D().exitAtOnce.store(1); }
void InterruptDispatcher::ClearExitAtOnce() { D().exitAtOnce.store(0); }
bool InterruptDispatcher::ExitsAtOnce() { return D().exitAtOnce.load() != 0; }
bool InterruptDispatcher::Interrupted() { return D().interrupted.load(); }
bool InterruptDispatcher::InterruptPending() { return D().pending.load(); }
bool InterruptDispatcher::TakeInterruptPending() { return D().pending.exchange(false); }
uint64_t InterruptDispatcher::HeldInterrupts() { return D().held.load(); }

void InterruptDispatcher::WaitForDispatch() {
  Dispatcher& d = D();
  unsigned target = d.arrived.load();
  if (d.threadPid.load() != getpid()) return;
  std::unique_lock<std::mutex> lock(*d.doneMutex);
  d.doneCv->wait(lock, [&] { return d.done - target < (1u << 31); });
}

void IgnoreInterrupts() {
  if (InterruptDispatcher::SignalsLeftToHost()) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, nullptr);
}

EchoOff::EchoOff() {
  platform::ConsoleEchoOff(&modes_);
  registered_.store(true);
  InterruptDispatcher::Add(&EchoOff::OnInterrupt, this);
}

EchoOff::~EchoOff() {
  // Removing first, always: once Remove returns the callback cannot be running on this object (if
  // callbacks have begun, Remove does not return before the process ends).
  registered_.store(false);
  InterruptDispatcher::Remove(this);
  platform::ConsoleRestore(modes_);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void EchoOff::OnInterrupt(void* self) {
  auto* e = static_cast<EchoOff*>(self);
  e->registered_.store(false);
  platform::ConsoleRestore(e->modes_);
  // Straight to the descriptor: the thread that owns stdout's lock may be the one Ctrl-C cut short.
  ssize_t ignored = write(STDOUT_FILENO, "\n", 1);
  (void)ignored;
}
