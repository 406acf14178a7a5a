// ClientMerge3: the three-way merge of text with a common base, and ClientMerge32, the same
// without a common base, whose automatic choice differs.
#pragma once

#include <cstdint>
#include <memory>

#include "client/api/clientmerge.h"
#include "files/digest.h"
#include "support/error.h"
#include "support/strbuf.h"

// Selector bits of the merged text's pieces.
enum MergeSelector : int {
  kSelBase = 1,
  kSelTheirs = 2,
  kSelYours = 4,
  kSelResult = 8,
  kSelConflict = 16,
};

class ClientMerge3 : public ClientMerge {
 public:
  // The marker lines, in the order of markers_.
  enum Marker : int { kMarkOriginal, kMarkTheirs, kMarkYours, kMarkBoth, kMarkEnd, kMarkerCount };

  // Owns the four file objects; base, theirs and result are marked delete-on-close.
  ClientMerge3(ClientUser* ui, std::unique_ptr<FileSys> yours, std::unique_ptr<FileSys> result,
               std::unique_ptr<FileSys> theirs, std::unique_ptr<FileSys> base);
  ~ClientMerge3() override;

  MergeStatus AutoChoice(int mode) override;
  MergeStatus AskUser(Error* e) override;
  MergeStatus EditedResultStatus() override;
  int ResultHasNoMarkers() override;
  // Base and result are put on disk first when asked for (see Held).
  FileSys* BaseFile() override;
  FileSys* YourFile() override { return yours_.get(); }
  FileSys* TheirFile() override { return theirs_.get(); }
  FileSys* ResultFile() override;
  int YoursChunks() override { return static_cast<int>(yoursChunks_); }
  int TheirsChunks() override { return static_cast<int>(theirsChunks_); }
  int BothChunks() override { return static_cast<int>(bothChunks_); }
  int ConflictChunks() override { return static_cast<int>(conflictChunks_); }
  const StrPtr* MergedDigest() override;
  const StrPtr* YoursDigest() override { return &yoursDigest_; }
  const StrPtr* TheirsDigest() override { return &theirsDigest_; }
  void SetNames(const StrPtr* base, const StrPtr* their, const StrPtr* your) override;
  void SetShowAll() override { showAll_ = true; }
  void SetDiffFlags(const StrPtr* flags) override;
  void Open(const StrPtr* path, Error* e, CharSetCvt* cvt, int charset) override;
  void Write(const StrPtr* data, const StrPtr* bits, Error* e) override;
  void Close(Error* e) override;
  void Select(MergeStatus status, Error* e) override;
  void ChmodResult(const char* perms, Error* e) override;
  void SetTheirTime(const StrPtr* time) override;

  const StrBuf& MarkerLine(Marker which) const { return markers_[which]; }
  // Marker lines written into the result.
  int MarkersWritten() const { return markersWritten_; }
  // Puts base and result on disk now, with everything written to them so far.
  void Materialize(Error* e);
  // Whether the base or the result is on disk.
  bool BaseOnDisk() const { return baseHeld_.onDisk; }
  bool ResultOnDisk() const { return resultHeld_.onDisk; }

  // Bytes a held file keeps in memory before it goes to disk anyway.
  static constexpr uint32_t kHoldLimit = 1 << 20;

 protected:
  // Base and result are needed on disk only when someone looks at them (the dialogue, a tool, a
  // choice of the result); an automatic choice of theirs or yours never does. So their bytes wait
  // in memory until then, or until they pass kHoldLimit, and a merge that never needs them makes no
  // file. A file never put on disk is not removed either: its name was never ours.
  struct Held {
    StrBuf data;
    CharSetCvt* cvt = nullptr;  // not owned
    bool open = false;
    bool closed = false;
    bool onDisk = false;
  };
  void HeldWrite(FileSys* f, Held* h, const char* p, int n, Error* e);
  void HeldClose(FileSys* f, Held* h, Error* e);
  void HeldToDisk(FileSys* f, Held* h, Error* e);

  // Whether a marker line is still in the result as it is on disk now.
  bool ResultHoldsMarker();
  // A new file object reading the result as it is now, through a converter of its own.
  std::unique_ptr<FileSys> ResultReader(std::unique_ptr<CharSetCvt>* cvt);

  StrBuf markers_[kMarkerCount];
  bool namesSet_ = false;
  std::unique_ptr<FileSys> yours_;
  std::unique_ptr<FileSys> base_;
  std::unique_ptr<FileSys> theirs_;
  std::unique_ptr<FileSys> result_;
  MD5 yoursMd5_;
  MD5 theirsMd5_;
  MD5 mergedMd5_;
  StrBuf yoursDigest_;
  StrBuf theirsDigest_;
  StrBuf mergedDigest_;
  uint32_t yoursChunks_ = 0;
  uint32_t theirsChunks_ = 0;
  uint32_t conflictChunks_ = 0;
  uint32_t bothChunks_ = 0;
  int previous_ = 0;
  int markersWritten_ = 0;
  bool showAll_ = false;
  bool endsWithoutNewline_ = false;
  StrBuf diffFlags_;
  std::unique_ptr<CharSetCvt> theirsCvt_;
  std::unique_ptr<CharSetCvt> resultCvt_;
  Held baseHeld_;
  Held resultHeld_;
  // A write of held content that failed where no Error could take it (BaseFile, ResultFile): the
  // file on disk is partial, so Select refuses to put it in place.
  Error heldError_;
};

class ClientMerge32 : public ClientMerge3 {
 public:
  using ClientMerge3::ClientMerge3;
  MergeStatus AutoChoice(int mode) override;
};
