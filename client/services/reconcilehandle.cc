// The state the reconcile and content-matching services share within a command.
#include "client/services/reconcilehandle.h"

#include <climits>

#include "client/api/clientprogress.h"
#include "client/api/clientuser.h"
#include "client/client.h"
#include "files/diff/sequence.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/tunables.h"

namespace {

// Byte order over the shared length decides first; on a tie the shorter path sorts first. For "ab"
// and "abc", n is 2, memcmp gives 0, and the lengths 2 and 3 give -1. When either path is empty, n
// is 0 and memcmp is skipped.
int ComparePaths(const StrBuf& a, const StrBuf& b) {
  const uint32_t n = a.Length() < b.Length() ? a.Length() : b.Length();
  const int d = n ? std::memcmp(a.Text(), b.Text(), n) : 0;
  if (d != 0) return d;
  return a.Length() < b.Length() ? -1 : a.Length() > b.Length() ? 1 : 0;
}

// Narrows a 64-bit total to the int the reporter is given: with a 32-bit int, 3000000000 becomes
// 2147483647, and -5 becomes 0.
int ClampInt(int64_t v) { return v > INT_MAX ? INT_MAX : v < 0 ? 0 : static_cast<int>(v); }

}  // namespace

// --- DigestTree

DigestTree::~DigestTree() { RemoveAll(); }

// The probe needs only its path, since CompareElements ignores the digest. The result points into
// the stored element, so it must not be used after that element is removed.
const StrBuf* DigestTree::Find(const StrPtr& path) {
  Element probe;
  probe.path.Set(path);
  auto* found = static_cast<Element*>(FindElement(&probe));
  return found ? &found->digest : nullptr;
}

void DigestTree::Put(const StrPtr& path, const StrPtr& digest) {
  Element probe;
  probe.path.Set(path);
  probe.digest.Set(digest);
  Insert(&probe, nullptr);
}

int DigestTree::CompareElements(const void* a, const void* b) {
  return ComparePaths(static_cast<const Element*>(a)->path, static_cast<const Element*>(b)->path);
}

void* DigestTree::CopyElement(void* probe) {
  auto* p = static_cast<Element*>(probe);
  auto* copy = new Element;
  copy->path.Set(p->path);
  copy->digest.Set(p->digest);
  return copy;
}

void DigestTree::DeleteElement(void* element) { delete static_cast<Element*>(element); }

void DigestTree::FormatElement(const void* element, StrBuf* out) {
  const auto* e = static_cast<const Element*>(element);
  out->Set(e->path);
  out->Append(" ");
  out->Append(e->digest);
}

// --- SequenceTree

SequenceTree::~SequenceTree() { Clear(); }

// Sequences go first because DeleteElement frees only the Element around them. Each pointer is set
// to null so that no element refers to a deleted Sequence while RemoveAll runs.
void SequenceTree::Clear() {
  for (VVarTreeNode* n = FirstNode(); n; n = SuccessorOf(n)) {
    auto* e = static_cast<Element*>(n->Element());
    delete e->sequence;
    e->sequence = nullptr;
  }
  RemoveAll();
}

Sequence* SequenceTree::Find(const StrPtr& path) {
  Element probe;
  probe.path.Set(path);
  auto* found = static_cast<Element*>(FindElement(&probe));
  return found ? found->sequence : nullptr;
}

void SequenceTree::Put(const StrPtr& path, Sequence* sequence) {
  Element probe;
  probe.path.Set(path);
  probe.sequence = sequence;
  auto* old = static_cast<Element*>(FindElement(&probe));
  // A different Sequence under the same path is deleted here, so a pointer an earlier Find
  // returned for it is dead afterwards. Putting the same pointer again must not delete it, since
  // it is about to be stored.
  if (old && old->sequence != sequence) delete old->sequence;
  Insert(&probe, nullptr);
}

int SequenceTree::CompareElements(const void* a, const void* b) {
  return ComparePaths(static_cast<const Element*>(a)->path, static_cast<const Element*>(b)->path);
}

// Copies the pointer, not the Sequence. The probe in Put can then go out of scope without harm,
// because Element has no destructor that deletes it.
void* SequenceTree::CopyElement(void* probe) {
  auto* p = static_cast<Element*>(probe);
  auto* copy = new Element;
  copy->path.Set(p->path);
  copy->sequence = p->sequence;
  return copy;
}

// Leaves the Sequence alone, so emptying this tree has to go through Clear; RemoveAll by itself
// would leak every Sequence.
void SequenceTree::DeleteElement(void* element) { delete static_cast<Element*>(element); }

void SequenceTree::FormatElement(const void* element, StrBuf* out) {
  out->Set(static_cast<const Element*>(element)->path);
}

// --- Z7INT64Tree

Z7INT64Tree::~Z7INT64Tree() { RemoveAll(); }

bool Z7INT64Tree::Contains(int64_t value) { return FindElement(&value) != nullptr; }

void Z7INT64Tree::Add(int64_t value) { Insert(&value, nullptr); }

int Z7INT64Tree::CompareElements(const void* a, const void* b) {
  const int64_t x = *static_cast<const int64_t*>(a);
  const int64_t y = *static_cast<const int64_t*>(b);
  // The sign of the difference, without the overflow of subtracting far-apart values.
  return x < y ? -1 : x > y ? 1 : 0;
}

void* Z7INT64Tree::CopyElement(void* probe) { return new int64_t(*static_cast<int64_t*>(probe)); }

void Z7INT64Tree::DeleteElement(void* element) { delete static_cast<int64_t*>(element); }

void Z7INT64Tree::FormatElement(const void* element, StrBuf* out) {
  out->Clear();
  out->AppendInt64(*static_cast<const int64_t*>(element));
}

// --- ReconcileHandle

ReconcileHandle::~ReconcileHandle() {
  progress.reset();
  if (DebugOn(kDebugPerf, 1) && (digestCount || sequenceCount || diffCount)) {
    DebugOut::Printf("Reconcile performance stats:\n");
    DebugOut::Printf("Digest/Sequence/Diff count+time(ms):\n");
    // Each pair is a count and its time: 3 digests taking 12 ms print as "3+12". The casts make
    // the arguments match %lld where int64_t is a plain long.
    DebugOut::Printf("%lld+%lld %lld+%lld %lld+%lld\n", static_cast<long long>(digestCount),
                     static_cast<long long>(digestTime), static_cast<long long>(sequenceCount),
                     static_cast<long long>(sequenceTime), static_cast<long long>(diffCount),
                     static_cast<long long>(diffTime));
  }
  digests.RemoveAll();
  sequences.Clear();
  skip.RemoveAll();
}

void ReconcileHandle::StartProgress(Client* client, const StrPtr& description, int kind) {
  if (progress && progressDescription == description) return;
  // A user that gave no reporter for this description is not asked again. The length test lets a
  // first call with an empty description through, as the stored one starts out empty too.
  if (!progress && progressDescription.Length() && progressDescription == description) return;
  // Stored before CreateProgress, so the description is remembered even when no reporter comes
  // back.
  progressDescription.Set(description);
  progress.reset();
  ClientProgress* p = client->CurrentUser()->CreateProgress(kind);
  if (!p) return;
  progress.reset(new ClientProgressReport(p));
  progress->SetDescription(description);
  progress->SetUnits(kind == 3 ? 2 : kind == 6 ? 7 : 0);
  progress->EmitReport(ProgressReport::kRunning);
  progress->ClearFlags();
}

void ReconcileHandle::SetTotal(int64_t total) {
  if (progress) progress->SetTotal(ClampInt(total));
}

void ReconcileHandle::Advance(int step) {
  if (!progress) return;
  progress->Increment(step, ProgressReport::kRunning);
  // A total of 0 never finishes by itself. The match is exact: with a total of 10, stepping from 8
  // by 2 finishes, while stepping by 3 passes to 11 and does not.
  if (progress->Total() != 0 && progress->Position() == progress->Total()) Finish();
}

// Unlike Advance, this makes no check against the total, so calling it at the end does not report
// the finish again.
void ReconcileHandle::Report() {
  if (progress) progress->Increment(0, ProgressReport::kRunning);
}

// The reporter and its description stay in place, so StartProgress with the same description still
// returns early afterwards.
void ReconcileHandle::Finish() {
  if (!progress) return;
  progress->EmitReport(ProgressReport::kFinished);
  progress->ClearFlags();
}
