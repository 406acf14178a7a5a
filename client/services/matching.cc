// Content matching: the candidates a match open collects, the best-match search a match close
// runs (serially or with up to 32 comparisons at once), "client-AckMatch" that reports its answer
// and "client-ExactMatch", the digest search. Caches and the set of candidates already taken live
// in the command's ReconcileHandle, so a workspace file is read and digested at most once per
// command.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/filetypes.h"
#include "client/services/clientfile.h"
#include "client/services/inspectcommon.h"
#include "client/services/matchscore.h"
#include "client/services/reconcilehandle.h"
#include "client/services/servicetable.h"
#include "client/workerfaults.h"
#include "files/diff/diffanalysis.h"
#include "files/diff/diffflags.h"
#include "files/diff/sequence.h"
#include "files/filesys.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/messages/msghandle.h"
#include "support/messages/msgsupport.h"
#include "support/strbufdict.h"
#include "support/trythread.h"

namespace {

Client* AsClient(Rpc* rpc) { return static_cast<Client*>(rpc); }

// The most comparisons one search runs at once.
constexpr int kMaxThreads = 32;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

StrBuf Indexed(const char* base, int i) {
  StrBuf name(base);
  name.AppendInt64(i);
  return name;
}

// The number of lines of a that lie in runs common to both: the short way where it gives the
// full search's number, else the full search.
int CountCommonLines(Sequence* a, Sequence* b, const MatchScorer* scorer) {
  int score = 0;
  if (scorer && scorer->Score(b, &score)) return score;
  DiffAnalysis analysis(a, b, 0);
  int64_t total = 0;
  for (const DiffRun* run = analysis.FirstRun(); run; run = run->next)
    total += run->aEnd - run->aStart;
  return static_cast<int>(total);
}

// One candidate's comparison, on a worker or inline: loads the candidate (or reopens the cached
// Sequence it was given), leaves it out when its unit count lies outside the window, and scores it
// against the depot. A worker reads the depot through a copy of its Sequence and a file object of
// its own when the full search is needed; inline runs use the depot itself. Everything stays the
// caller's to look at, cache and free after the join, in candidate order.
struct Job {
  int ordinal = 0;
  StrBuf path;
  std::unique_ptr<FileSys> file;
  std::unique_ptr<FileSys> depotFile;
  Sequence* cached = nullptr;
  std::unique_ptr<Sequence> loaded;
  bool failed = false;
  bool compared = false;
  int score = 0;
  int64_t loadMs = 0;
  int64_t diffMs = 0;
  bool done = false;           // under the pool's lock
  std::exception_ptr failure;  // under the pool's lock: what ended the job on a thread
};

struct JobContext {
  Sequence* depot;
  const DiffFlags* flags;
  const MatchScorer* scorer;
  int64_t low, high;
};

void RunJob(Job* job, const JobContext* c, bool inline_) {
  Error e;
  Sequence* sequence = job->cached;
  if (sequence) {
    sequence->OpenFile(job->file.get(), &e);
  } else {
    const int64_t started = NowMs();
    job->loaded = std::make_unique<Sequence>(job->file.get(), *c->flags, &e);
    job->loadMs = NowMs() - started;
    sequence = job->loaded.get();
  }
  if (e.Test()) {
    sequence->CloseFile();
    job->failed = true;
    return;
  }
  const int64_t lines = sequence->Count();
  if (c->low == 0 || c->high == 0 || (c->low <= lines && lines <= c->high)) {
    const int64_t started = NowMs();
    job->compared = true;
    if (inline_) {
      job->score = CountCommonLines(c->depot, sequence, c->scorer);
    } else if (!c->scorer->Score(sequence, &job->score)) {
      Sequence copy(*c->depot, *c->flags);
      // Without the depot file there is no better score: the one found stands.
      Error de;
      copy.OpenFile(job->depotFile.get(), &de);
      if (de.GetSeverity() <= E_INFO) {
        job->score = CountCommonLines(&copy, sequence, nullptr);
        copy.CloseFile();
      }
    }
    job->diffMs = NowMs() - started;
  }
  sequence->CloseFile();
}

// Runs jobs on up to `workers` threads that take them in order; the caller takes each one's
// results in order as soon as it is done, while later ones still run. When the system grants no
// thread, the caller runs each job itself as it asks for it, in order.
class JobPool {
 public:
  JobPool(std::vector<std::unique_ptr<Job>>* jobs, const JobContext* context, int workers)
      : jobs_(jobs), context_(context) {
    threads_.reserve(static_cast<size_t>(workers));
    for (int i = 0; i < workers; ++i) {
      std::thread thread;
      if (!TryStartThread(&thread, [this] { Work(); })) break;
      threads_.push_back(std::move(thread));  // room was reserved: cannot throw
    }
  }
  ~JobPool() {
    // The jobs no thread has taken yet are left: only a job that failed leaves the caller early.
    next_.store(jobs_->size());
    for (std::thread& t : threads_) t.join();
  }
  // Waits for the job (runs it, without threads); a job that failed on a thread fails here, with
  // its exception, as it would have on this thread.
  void Wait(Job* job) {
    if (threads_.empty()) {
      RunJob(job, context_, true);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    doneChanged_.wait(lock, [job] { return job->done; });
    if (job->failure) std::rethrow_exception(job->failure);
  }

 private:
  void Work() {
    for (;;) {
      const size_t i = next_.fetch_add(1);
      if (i >= jobs_->size()) return;
      Job* job = (*jobs_)[i].get();
      std::exception_ptr failure;
      // No exception may leave the thread (running out of memory, as a rule): the caller meets it.
      try {
        if (WorkerFaults::WorkFails()) throw std::bad_alloc();
        RunJob(job, context_, false);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job->failure = failure;
        job->done = true;
      }
      doneChanged_.notify_all();
    }
  }

  std::vector<std::unique_ptr<Job>>* jobs_;
  const JobContext* context_;
  std::atomic<size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable doneChanged_;
  std::vector<std::thread> threads_;
};

}  // namespace

// --- Candidate set-up ("client-OpenMatch")

void Client::SetMatchCandidates(ClientFile* file, Error* e) {
  const StrPtr* fromFile = FindRequired("fromFile", e);
  const StrPtr* key = FindRequired("key", e);
  if (!fromFile || !key) return;
  auto* vars = new StrBufDict;
  vars->StoreValue(StrPtr("fromFile"), *fromFile);
  vars->StoreValue(StrPtr("key"), *key);
  if (const StrPtr* flags = Find("diffFlags")) vars->StoreValue(StrPtr("diffFlags"), *flags);
  for (int i = 0;; ++i) {
    const StrBuf indexName = Indexed("index", i), toName = Indexed("toFile", i);
    const StrPtr* index = Find(indexName);
    const StrPtr* to = TranslatedFileNames()->Find(toName);
    if (!index || !to) break;
    vars->StoreValue(indexName, *index);
    vars->StoreValue(toName, *to);
  }
  for (const char* name : {"matchlines", "threads", "count"})
    if (const StrPtr* v = Find(name)) vars->StoreValue(StrPtr(name), *v);
  file->matchData.reset(vars);
}

// --- Best-match search ("client-CloseMatch")

void Client::FindBestMatch(ClientFile* file, Error* e) {
  StrDict* vars = file->matchData.get();
  if (!vars) {
    e->Set(MsgSupport::NoParm).AddArg("clientCloseMatch");
    return;
  }
  DiffFlags flags;
  flags.ParseStr(vars->Find("diffFlags"));
  const int64_t matchlines = services::internal::AtoI64(vars->Find("matchlines"));

  ReconcileHandle* rh = GetReconcileHandle(true, e);
  if (!rh) return;
  rh->StartProgress(this, StrPtr("Matching content"), 3);
  if (const StrPtr* count = vars->Find("count"))
    rh->SetTotal(services::internal::ReadInt64(count, 0));

  FileSys* temp = file->file.get();
  const uint32_t type = temp->type_;
  const int charset = temp->contentCharset_;
  int64_t started = NowMs();
  Error se;
  std::unique_ptr<Sequence> depot(new Sequence(temp, flags, &se));
  rh->sequenceCount++;
  rh->sequenceTime += NowMs() - started;
  if (se.Test()) {
    // No depot content to compare: nothing can match.
    depot->CloseFile();
    rh->Advance(1);
    return;
  }
  const int64_t n = depot->Count();
  const MatchScorer scorer(depot.get());
  // Products in 64 bits: a large file and a large percentage overflow an int.
  const int64_t low = n * matchlines / 100;
  const int64_t high = matchlines != 0 ? n * 100 / matchlines : 0;

  const int64_t requested = services::internal::AtoI64(vars->Find("threads"));
  const int threads =
      requested > kMaxThreads ? kMaxThreads : static_cast<int>(requested < 0 ? 0 : requested);

  ClientUser* ui = CurrentUser();
  int best = 0;
  int bestOrdinal = -1;
  const JobContext context{depot.get(), &flags, &scorer, low, high};
  std::vector<std::unique_ptr<Job>> jobs;
  // Takes a finished job's results in candidate order, so ties go to the first candidate.
  const auto finish = [&](Job* job) {
    if (job->loaded) {
      rh->sequenceCount++;
      rh->sequenceTime += job->loadMs;
      if (!job->failed) rh->sequences.Put(job->path, job->loaded.release());
    }
    if (job->failed) return;
    if (job->compared) {
      rh->diffCount++;
      rh->diffTime += job->diffMs;
      if (job->score > best) {
        best = job->score;
        bestOrdinal = job->ordinal;
      }
    }
    rh->Report();
  };
  std::set<std::string> seen;
  for (int i = 0;; ++i) {
    const StrPtr* index = vars->Find(Indexed("index", i));
    const StrPtr* to = vars->Find(Indexed("toFile", i));
    if (!index || !to) break;
    if (rh->skip.Contains(services::internal::AtoI64(index))) continue;
    if (!seen.insert(to->ToString()).second) continue;
    auto job = std::make_unique<Job>();
    job->ordinal = i;
    job->path.Set(*to);
    Error ce;
    if (!CheckServerPath(job->path, &ce)) {
      ReportHandlerError(&ce);
      continue;
    }
    job->file.reset(ui->File(type));
    if (!job->file) continue;
    job->file->contentCharset_ = charset;
    job->file->SetPath(job->path);
    job->cached = rh->sequences.Find(job->path);
    if (threads < 2) {
      RunJob(job.get(), &context, true);
      finish(job.get());
      continue;
    }
    job->depotFile.reset(ui->File(type));
    if (!job->depotFile) continue;
    job->depotFile->contentCharset_ = charset;
    job->depotFile->SetPath(*temp->Path());
    jobs.push_back(std::move(job));
  }
  if (!jobs.empty()) {
    JobPool pool(&jobs, &context, std::min(threads, static_cast<int>(jobs.size())));
    for (const std::unique_ptr<Job>& job : jobs) {
      pool.Wait(job.get());
      finish(job.get());
    }
  }

  depot->CloseFile();
  depot.reset();
  rh->Advance(1);

  if (best > 0 && bestOrdinal >= 0) {
    const StrBuf index(*vars->Find(Indexed("index", bestOrdinal)));
    const StrBuf to(*vars->Find(Indexed("toFile", bestOrdinal)));
    StrBuf lower, upper;
    lower.AppendInt64(best);
    upper.AppendInt64(n);
    vars->StoreValue(StrPtr("index"), index);
    vars->StoreValue(StrPtr("toFile"), to);
    vars->StoreValue(StrPtr("lower"), lower);
    vars->StoreValue(StrPtr("upper"), upper);
  }
}

// --- client-AckMatch

void ClientAckMatch(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  const StrPtr* handle = client->FindRequired("handle", e);
  const StrPtr* confirm = client->FindRequired("confirm", e);
  if (e->Test()) return;
  const StrBuf handleText(*handle), confirmText(*confirm);
  LastChance* object = client->Handles()->Get(handleText, e);
  if (!object) return;
  auto* cf = dynamic_cast<ClientFile*>(object);
  if (!cf) {
    e->Set(MsgHandle::NoSuch).AddArg(handleText);
    return;
  }
  StrDict* vars = cf->matchData.get();
  const StrPtr* fromFile = vars ? vars->Find("fromFile") : nullptr;
  const StrPtr* key = vars ? vars->Find("key") : nullptr;
  if (!fromFile || !key) {
    e->Set(MsgSupport::NoParm).AddArg("fromFile/key");
    return;
  }
  client->StoreView("fromFile", *fromFile);
  client->StoreView("key", *key);
  const StrPtr* to = vars->Find("toFile");
  const StrPtr* index = vars->Find("index");
  const StrPtr* lower = vars->Find("lower");
  const StrPtr* upper = vars->Find("upper");
  if (to && index && lower && upper) {
    client->StoreView("toFile", *to);
    client->StoreView("index", *index);
    client->StoreView("lower", *lower);
    client->StoreView("upper", *upper);
    ReconcileHandle* rh = client->GetReconcileHandle(false, nullptr);
    const StrPtr* matchlines = vars->Find("matchlines");
    const int64_t up = services::internal::AtoI64(upper);
    if (rh && matchlines && up != 0 &&
        services::internal::AtoI64(lower) * 100 / up >= services::internal::AtoI64(matchlines))
      rh->AddSkip(services::internal::AtoI64(index));
  }
  client->InvokeConfirm(confirmText.Text());
  delete cf;
}

// --- client-ExactMatch

void ClientExactMatch(Rpc* rpc, Error* e) {
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  const StrPtr* digest = client->Find("digest");
  const StrPtr* confirm = client->FindRequired("confirm", e);
  if (e->Test()) return;
  const StrBuf confirmText(*confirm);
  const StrBuf want(digest ? *digest : StrPtr());
  ReconcileHandle* rh = client->GetReconcileHandle(true, e);
  if (!rh) return;
  rh->StartProgress(client, StrPtr("Matching digest"), 3);
  if (const StrPtr* count = client->Find("count"))
    rh->SetTotal(services::internal::ReadInt64(count, 0));

  Error typeError;
  const uint32_t type = ParseFileType(client->Find("type"), &typeError);
  const bool typeRefused = typeError.Test() && client->ServerLevel() >= 54;
  const bool linkType = (type & kTypeKindMask) == TYPE_SYMLINK;
  StrDict* names = client->TranslatedFileNames();

  for (int i = 0;; ++i) {
    const StrBuf toName = Indexed("toFile", i), indexName = Indexed("index", i);
    const StrPtr* to = names->Find(toName);
    if (!to) break;
    const StrPtr* index = client->Find(indexName);
    if (index && rh->skip.Contains(services::internal::AtoI64(index))) continue;
    if (typeRefused) continue;
    const StrBuf path(*to);
    const StrBuf indexText(index ? *index : StrPtr());
    // MakeClientFile reports its own refusal through the error tail.
    Error ce;
    std::unique_ptr<FileSys> f(client->MakeClientFile(path, type, client->Find("utf8bom"), &ce));
    if (!f) continue;
    const int st = f->Stat();
    if (!(st & (STAT_EXISTS | STAT_SYMLINK)) || ((st & STAT_SYMLINK) != 0) != linkType || !digest)
      continue;
    f->SetTranslator(client->ContentConverter(f.get(), 1));
    StrBuf have;
    if (const StrBuf* cached = rh->digests.Find(path)) {
      have.Set(*cached);
    } else {
      const int64_t started = NowMs();
      f->DigestMD5(&have, &ce);
      if (ce.Test()) continue;
      rh->digests.Put(path, have);
      rh->digestCount++;
      rh->digestTime += NowMs() - started;
    }
    if (have == want) {
      client->StoreView("toFile", path);
      client->StoreView("index", indexText);
      rh->AddSkip(services::internal::AtoI64(&indexText));
      rh->Advance(1);
      break;
    }
    rh->Report();
  }
  client->InvokeConfirm(confirmText.Text());
}
