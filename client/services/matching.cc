// Content matching: the candidates a match open collects, the best-match search a match close
// runs (serially or with up to 32 comparisons at once), "client-AckMatch" that reports its answer
// and "client-ExactMatch", the digest search. Caches and the set of candidates already taken live
// in the command's ReconcileHandle, so a workspace file is read and digested at most once per
// command.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/clientfile.h"
#include "client/filetypes.h"
#include "client/services/inspectcommon.h"
#include "client/services/matchscore.h"
#include "client/services/reconcilehandle.h"
#include "client/services/servicetable.h"
#include "files/diff/diffanalysis.h"
#include "files/diff/diffflags.h"
#include "files/diff/sequence.h"
#include "files/filesys.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/messages/msghandle.h"
#include "support/messages/msgsupport.h"
#include "support/strbufdict.h"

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

// One comparison on a worker: the depot Sequence read through a copy with a file object of its
// own, against a candidate Sequence no other worker uses. Deletes the file objects it was given.
void CountCommonLinesThread(const Sequence* depot, const DiffFlags* flags, FileSys* depotFile,
                            Sequence* candidate, FileSys* candidateFile, const MatchScorer* scorer,
                            int* slot) {
  std::unique_ptr<FileSys> second(depotFile);
  std::unique_ptr<FileSys> cand(candidateFile);
  int score = 0;
  if (!scorer->Score(candidate, &score)) {
    Sequence copy(*depot, *flags);
    Error e;
    copy.OpenFile(second.get(), &e);
    if (e.GetSeverity() <= E_INFO) {
      score = CountCommonLines(&copy, candidate, nullptr);
      copy.CloseFile();
    }
  }
  candidate->CloseFile();
  *slot = score;
}

struct Pending {
  std::thread thread;
  int ordinal;
  int slot;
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
  const int64_t matchlines = inspect::AtoI64(vars->Find("matchlines"));

  ReconcileHandle* rh = GetReconcileHandle(true, e);
  if (!rh) return;
  rh->StartProgress(this, StrPtr("Matching content"), 3);
  if (const StrPtr* count = vars->Find("count")) rh->SetTotal(inspect::ReadInt64(count, 0));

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

  const int64_t requested = inspect::AtoI64(vars->Find("threads"));
  const int threads =
      requested > kMaxThreads ? kMaxThreads : static_cast<int>(requested < 0 ? 0 : requested);

  ClientUser* ui = CurrentUser();
  int best = 0;
  int bestOrdinal = -1;
  const auto merge = [&](int score, int ordinal) {
    if (score > best) {
      best = score;
      bestOrdinal = ordinal;
    }
  };
  std::set<std::string> seen;
  int slots[kMaxThreads] = {};
  int nextSlot = 0;
  std::deque<Pending> pending;
  const auto waitOldest = [&] {
    Pending p = std::move(pending.front());
    pending.pop_front();
    p.thread.join();
    merge(slots[p.slot], p.ordinal);
  };

  for (int i = 0;; ++i) {
    const StrPtr* index = vars->Find(Indexed("index", i));
    const StrPtr* to = vars->Find(Indexed("toFile", i));
    if (!index || !to) break;
    if (rh->skip.Contains(inspect::AtoI64(index))) continue;
    if (!seen.insert(to->ToString()).second) continue;
    const StrBuf path(*to);
    Error ce;
    if (!CheckServerPath(path, &ce)) {
      ReportHandlerError(&ce);
      continue;
    }
    std::unique_ptr<FileSys> cand(ui->File(type));
    if (!cand) continue;
    cand->contentCharset_ = charset;
    cand->SetPath(path);
    Sequence* sequence = rh->sequences.Find(path);
    if (sequence) {
      sequence->OpenFile(cand.get(), &ce);
    } else {
      started = NowMs();
      sequence = new Sequence(cand.get(), flags, &ce);
      rh->sequenceCount++;
      rh->sequenceTime += NowMs() - started;
      if (ce.Test()) {
        sequence->CloseFile();
        delete sequence;
        sequence = nullptr;
      } else {
        rh->sequences.Put(path, sequence);
      }
    }
    if (!sequence || ce.Test()) {
      if (sequence) sequence->CloseFile();
      continue;
    }
    const int64_t lines = sequence->Count();
    if (!(low == 0 || high == 0 || (low <= lines && lines <= high))) {
      sequence->CloseFile();
      rh->Report();
      continue;
    }
    started = NowMs();
    if (threads < 2) {
      const int score = CountCommonLines(depot.get(), sequence, &scorer);
      sequence->CloseFile();
      cand.reset();
      merge(score, i);
    } else {
      if (static_cast<int>(pending.size()) >= threads) waitOldest();
      FileSys* second = ui->File(type);
      if (!second) {
        sequence->CloseFile();
        continue;
      }
      second->contentCharset_ = charset;
      second->SetPath(*temp->Path());
      const int slot = nextSlot;
      nextSlot = (nextSlot + 1) % threads;
      slots[slot] = 0;
      Pending p;
      p.ordinal = i;
      p.slot = slot;
      p.thread = std::thread(CountCommonLinesThread, depot.get(), &flags, second, sequence,
                             cand.release(), &scorer, &slots[slot]);
      pending.push_back(std::move(p));
    }
    rh->diffCount++;
    rh->diffTime += NowMs() - started;
    rh->Report();
  }
  started = NowMs();
  while (!pending.empty()) waitOldest();
  rh->diffTime += NowMs() - started;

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
    const int64_t up = inspect::AtoI64(upper);
    if (rh && matchlines && up != 0 &&
        inspect::AtoI64(lower) * 100 / up >= inspect::AtoI64(matchlines))
      rh->AddSkip(inspect::AtoI64(index));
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
  if (const StrPtr* count = client->Find("count")) rh->SetTotal(inspect::ReadInt64(count, 0));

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
    if (index && rh->skip.Contains(inspect::AtoI64(index))) continue;
    if (typeRefused) continue;
    const StrBuf path(*to);
    const StrBuf indexText(index ? *index : StrPtr());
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
      rh->AddSkip(inspect::AtoI64(&indexText));
      rh->Advance(1);
      break;
    }
    rh->Report();
  }
  client->InvokeConfirm(confirmText.Text());
}
