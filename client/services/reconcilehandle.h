// ReconcileHandle: what the reconcile and content-matching services of one command share, kept in
// the Client's handle table under "skipAdd": the files found present, the progress reporter, the
// digest and sequence caches, the candidates already matched and the performance counters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/services/clientfile.h"
#include "client/services/statahead.h"
#include "support/handletable.h"
#include "support/strarray.h"
#include "support/strbuf.h"
#include "support/vvartree.h"

class Client;
class Sequence;

// Path text to digest text, in exact byte order of the path.
class DigestTree : public VVarTree {
 public:
  struct Element {
    StrBuf path;
    StrBuf digest;
  };
  ~DigestTree() override;
  // The cached digest of the path, or null.
  const StrBuf* Find(const StrPtr& path);
  void Put(const StrPtr& path, const StrPtr& digest);

 protected:
  int CompareElements(const void* a, const void* b) override;
  void* CopyElement(void* probe) override;
  void DeleteElement(void* element) override;
  void FormatElement(const void* element, StrBuf* out) override;
};

// Path text to a Sequence the tree owns: emptying the tree deletes every stored Sequence.
class SequenceTree : public VVarTree {
 public:
  struct Element {
    StrBuf path;
    Sequence* sequence = nullptr;
  };
  ~SequenceTree() override;
  Sequence* Find(const StrPtr& path);
  // Takes ownership of sequence.
  void Put(const StrPtr& path, Sequence* sequence);
  // Deletes every stored Sequence and element.
  void Clear();

 protected:
  int CompareElements(const void* a, const void* b) override;
  void* CopyElement(void* probe) override;
  void DeleteElement(void* element) override;
  void FormatElement(const void* element, StrBuf* out) override;
};

// A set of 64-bit numbers in numeric order.
class Z7INT64Tree : public VVarTree {
 public:
  ~Z7INT64Tree() override;
  bool Contains(int64_t value);
  void Add(int64_t value);

 protected:
  int CompareElements(const void* a, const void* b) override;
  void* CopyElement(void* probe) override;
  void DeleteElement(void* element) override;
  void FormatElement(const void* element, StrBuf* out) override;
};

// Lives from the first reconcile or matching service of a command until "client-ReconcileFlush" or
// the end of the command. Used on the command's thread only (the threaded match search reads
// nothing here from its workers).
class ReconcileHandle : public LastChance {
 public:
  ReconcileHandle() = default;
  // With the "perf" debug level set and any count not 0, writes the statistics to the debug
  // output; then empties the caches.
  ~ReconcileHandle() override;

  // Replaces the reporter unless the description is the current one: a new reporter over the
  // current user's CreateProgress(kind) (none when the user gives none), units 2 for kind 3 and 7
  // for kind 6, reported at once.
  void StartProgress(Client* client, const StrPtr& description, int kind);
  // Steps the reporter (throttled) and reports it finished when the position reaches a total.
  void Advance(int step);
  // Reports the position unchanged (throttled).
  void Report();
  // Reports the reporter finished.
  void Finish();
  void SetTotal(int64_t total);
  void AddSkip(int64_t number) { skip.Add(number); }

  // The files reconcile-edit found present, which reconcile-add then does not report as new. Kept
  // as one text: a large workspace names many thousands.
  void AddKnownFile(const StrPtr& path) {
    knownText_.append(path.Text(), path.Length());
    knownEnds_.push_back(knownText_.size());
  }
  template <typename F>
  void ForEachKnownFile(F&& each) const {
    size_t at = 0;
    for (size_t end : knownEnds_) {
      each(StrPtr(knownText_.data() + at, static_cast<uint32_t>(end - at)));
      at = end;
    }
  }

  int missingCount = 0;
  // Reconcile-edit's copies of the request's texts, reused from one file to the next.
  StrBuf editPath, editConfirm, editType;
  // The statuses of the files the next reconcile-edit requests ask about.
  StatAhead statAhead;
  std::unique_ptr<ClientProgressReport> progress;
  StrBuf progressDescription;
  int64_t digestCount = 0, digestTime = 0;
  int64_t sequenceCount = 0, sequenceTime = 0;
  int64_t diffCount = 0, diffTime = 0;
  DigestTree digests;
  SequenceTree sequences;
  Z7INT64Tree skip;

 private:
  std::string knownText_;
  std::vector<size_t> knownEnds_;
};
