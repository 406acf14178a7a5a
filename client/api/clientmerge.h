// ClientMerge: the client side of one file's merge during a resolve. The server streams the merged
// text to it under a handle; it writes the temporary files (theirs, base, merged result), counts
// the changed chunks, writes conflict markers, keeps MD5 digests of each side, chooses a result
// automatically or through the console dialogue, and puts the chosen file in place.
#pragma once

#include <cstdint>

#include "client/api/clientuser.h"
#include "support/handletable.h"

class CharSetCvt;
class Error;
class FileSys;
class StrPtr;

// The dialogues repeat a question until the answer is one they accept. An answer source that
// cannot change its answer (a script's input queue where one object answers every request) would
// keep them asking for ever, so every loop is bounded:
//  - a dialogue gives up (status 0, quit) when the same answer comes back kMergeMaxSameAnswer
//    times in a row without ending it, or after kMergeMaxPrompts questions in all;
//  - a y/n confirmation counts as "no" after kMergeMaxSameAnswer answers that are neither;
//  - the close of a merge declines after kMergeMaxSelectTries interactive choices whose file
//    could not be put in place.
inline constexpr int kMergeMaxSameAnswer = 8;
inline constexpr int kMergeMaxPrompts = 100;
inline constexpr int kMergeMaxSelectTries = 8;

// The modes of ClientMerge::AutoChoice.
enum MergeAutoMode : int {
  kMergeAuto = 0,   // whole-text comparisons
  kMergeSafe = 1,   // only what cannot lose a change
  kMergeForce = 2,  // the merged result even with conflicts
};

// Lives in the Client's HandleTable under the server's handle name from the merge's open to its
// close (which deletes it); the end of a command deletes one left over, and deleting it removes
// the temporary files that were not put in place. LastChance's error flag marks a merge on which
// an operation failed. Not synchronised: used on the thread that runs the command.
//
// Failure: every operation reports into the Error it is given and returns a neutral value. The
// user given at creation is not owned and must outlive the merge.
class ClientMerge : public LastChance {
 public:
  // The kinds of merge the services create.
  enum Mode : int {
    kTwoWay = 0,          // theirs or yours, nothing merged line by line
    kThreeWay = 1,        // a three-way merge of text with a common base
    kThreeWayNoBase = 2,  // a three-way merge without a common base
  };

  // A new merge of the mode (null for another mode, or when the user makes no file object for one
  // of the types, which are FileSysType words). The caller owns it.
  static ClientMerge* Create(ClientUser* ui, uint32_t yoursType, uint32_t resultType,
                             uint32_t theirsType, uint32_t baseType, int mode);

  explicit ClientMerge(ClientUser* ui) : ui_(ui) {}
  ~ClientMerge() override;

  // --- Virtual operations, in slot order

  // The result a choice without the user would give for the mode (MergeAutoMode). Reports one
  // informational message (the chunk counts) through the user's Message first.
  virtual MergeStatus AutoChoice(int mode) = 0;
  // The console dialogue through the user's Prompt; 0 when a prompt fails or the dialogue gives
  // up (see the bounds above). Errors of its actions are shown through the user's Message.
  virtual MergeStatus AskUser(Error* e) = 0;
  // Which file the result equals now: 4 theirs, 5 yours, 2 the merge as received, else 3.
  virtual MergeStatus EditedResultStatus() = 0;
  // 1 unless markers were written and a marker line is still in the result.
  virtual int ResultHasNoMarkers() = 0;

  // The merge's files; null for a file the merge has not (base and result of a two-way merge).
  // The merge owns them.
  virtual FileSys* BaseFile() = 0;
  virtual FileSys* YourFile() = 0;
  virtual FileSys* TheirFile() = 0;
  virtual FileSys* ResultFile() = 0;

  // The changed chunks of each kind (a two-way merge answers 0 or 1).
  virtual int YoursChunks() = 0;
  virtual int TheirsChunks() = 0;
  virtual int BothChunks() = 0;
  virtual int ConflictChunks() = 0;

  // MD5 digests as 32 upper-case hex digits, or null when there is none: the merged text has none
  // once a marker was written or a conflict counted. Valid until the merge changes or goes.
  virtual const StrPtr* MergedDigest();
  virtual const StrPtr* YoursDigest();
  virtual const StrPtr* TheirsDigest();

  // The names shown in the marker lines; each may be null (empty). Kept for BaseName() and the
  // others, since the resolve runs at the close, whose message need not carry them again.
  virtual void SetNames(const StrPtr* base, const StrPtr* their, const StrPtr* your);
  // The base revision's digest: a two-way merge then compares the three sides by digest.
  virtual void SetExpectedDigest(const StrPtr* digest, Error* e);
  // Every piece and every change of selector reaches the result (with its marker line).
  virtual void SetShowAll();
  // Flags for the dialogue's diffs (may be null).
  virtual void SetDiffFlags(const StrPtr* flags);

  // Opens the temporary files beside path (the workspace file). cvt, when given, translates the
  // received text (not owned; copies are made where a file needs its own); charset not 0 becomes
  // the files' content character set.
  virtual void Open(const StrPtr* path, Error* e, CharSetCvt* cvt, int charset) = 0;
  // One piece of the merged text with its selector bits (a decimal number, 0 when null).
  virtual void Write(const StrPtr* data, const StrPtr* bits, Error* e) = 0;
  // Closes the files written and finishes the digests.
  virtual void Close(Error* e) = 0;
  // Puts the file of the status in place of yours (nothing for skip, quit or yours). On failure
  // yours stays as it was.
  virtual void Select(MergeStatus status, Error* e) = 0;
  // ChmodResult, then 0.
  virtual int ChmodResultStatus(const char* perms, Error* e);
  // Yours becomes writable when perms is exactly "rw", else read-only.
  virtual void ChmodResult(const char* perms, Error* e) = 0;
  // Theirs' modification time for its close: the decimal value of time (seconds).
  virtual void SetTheirTime(const StrPtr* time) = 0;

  // --- Not virtual

  ClientUser* User() const { return ui_; }
  // The names SetNames was given (empty when none).
  const StrPtr& BaseName() const { return baseName_; }
  const StrPtr& TheirName() const { return theirName_; }
  const StrPtr& YourName() const { return yourName_; }

 protected:
  ClientUser* ui_;

 private:
  StrBuf baseName_;
  StrBuf theirName_;
  StrBuf yourName_;
};
