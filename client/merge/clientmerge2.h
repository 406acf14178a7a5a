// ClientMerge2: the two-way merge of a file that is not merged line by line. The server sends
// theirs whole; the choice is between theirs and yours.
#pragma once

#include <memory>

#include "client/api/clientmerge.h"
#include "files/digest.h"
#include "support/strbuf.h"

// Holds the two files of a whole-file merge and the outcome of comparing them. Open, Write and
// Close fill in the digests and flags, AutoChoice reads them, and Select may replace yours with
// theirs. There is no base or result file, so those getters return null.
class ClientMerge2 : public ClientMerge {
 public:
  // Owns both file objects; theirs is marked delete-on-close.
  ClientMerge2(ClientUser* ui, std::unique_ptr<FileSys> yours, std::unique_ptr<FileSys> theirs);
  ~ClientMerge2() override;

  MergeStatus AutoChoice(int mode) override;
  MergeStatus AskUser(Error* e) override;
  MergeStatus EditedResultStatus() override { return kMergeSkip; }
  int ResultHasNoMarkers() override { return 1; }
  FileSys* BaseFile() override { return nullptr; }
  FileSys* YourFile() override { return yours_.get(); }
  FileSys* TheirFile() override { return theirs_.get(); }
  FileSys* ResultFile() override { return nullptr; }
  // The chunk getters return flags of 0 or 1, not counts of changed places.
  int YoursChunks() override { return yoursChanged_; }
  int TheirsChunks() override { return theirsChanged_; }
  int BothChunks() override { return bothAlike_; }
  int ConflictChunks() override { return conflicting_; }
  // Without an expected digest both digests stay empty, though the pointers returned are not null.
  const StrPtr* YoursDigest() override { return &yoursDigest_; }
  const StrPtr* TheirsDigest() override { return &theirsDigest_; }
  void SetExpectedDigest(const StrPtr* digest, Error* e) override;
  void Open(const StrPtr* path, Error* e, CharSetCvt* cvt, int charset) override;
  void Write(const StrPtr* data, const StrPtr* bits, Error* e) override;
  void Close(Error* e) override;
  void Select(MergeStatus status, Error* e) override;
  void ChmodResult(const char* perms, Error* e) override;
  void SetTheirTime(const StrPtr* time) override;

 private:
  std::unique_ptr<FileSys> yours_;
  std::unique_ptr<FileSys> theirs_;
  StrBuf expectedDigest_;
  StrBuf yoursDigest_;
  StrBuf theirsDigest_;
  MD5 theirsMd5_;
  // Set once a non-null expected digest is given; Open, Write, Close and AutoChoice all branch on
  // it.
  bool digestCheck_ = false;
  // Close sets at most one of these four flags, and none when no digest is expected.
  int yoursChanged_ = 0;
  int theirsChanged_ = 0;
  int conflicting_ = 0;
  int bothAlike_ = 0;
};
