// ClientFile, the per-handle object of a file the server is writing into the workspace, and
// ClientProgressReport, the bridge from the throttled progress reporter to a user's progress
// indicator. Shared by every file service.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/handletable.h"
#include "support/progress.h"
#include "support/strbuf.h"

class ClientProgress;
class FileSys;
class HeldDir;
class MD5;
class StrDict;
class StrIntsTree;

// Hands a ProgressReport's changes on to one ClientProgress, which it owns.
class ClientProgressReport : public ProgressReport {
 public:
  explicit ClientProgressReport(ClientProgress* progress);
  ~ClientProgressReport() override;

  // Description and units (flag 1 or 2), total (4), position (8), then Done for final 1 or 2.
  void EmitReport(int final) override;

 private:
  std::unique_ptr<ClientProgress> progress_;
};

// Lives in the Client's handle table under the name the server gave at open, from the open until
// the close deletes it (or the command's handles are dropped). Deleting it deletes the file object,
// which removes a file still marked delete-on-close: that is how an unconfirmed or failed file
// disappears. A ClientFile whose error flag is set is done: the services only close and delete it.
class ClientFile : public LastChance {
 public:
  // Takes ownership of file (which may be null).
  explicit ClientFile(FileSys* file);
  // Deletes, in this order, the file object, the target, the accumulator, the match data and the
  // progress.
  ~ClientFile() override;

  bool Failed() const { return ErrorFlag() != 0; }
  void MarkFailed() { SetErrorFlag(1); }

  // The object being written: the target itself, a temporary file beside it, or (diff and match) a
  // temporary file in the temporary directory.
  std::unique_ptr<FileSys> file;
  // Set only while writing through a temporary file beside an existing target.
  std::unique_ptr<FileSys> target;
  // 1 for the diff and match variants.
  int compareMode = 0;
  // Diff and match: the workspace path the temporary file stands for.
  StrBuf clientPath;
  StrBuf diffFlags;
  // The file is a link or replaces one: installing it changes where paths through it lead.
  bool changesLinks = false;
  // What was received for a symbolic link: its target.
  StrBuf linkText;
  // The digest checked on close; the accumulator exists exactly when one is kept.
  StrBuf expectedDigest;
  std::unique_ptr<MD5> digest;
  // Content-matching state.
  std::unique_ptr<StrDict> matchData;
  std::unique_ptr<ClientProgressReport> progress;
  // Built from chunks ("client-WriteFileChunks"): every offset of the new file where a chunk still
  // to come belongs, by its digest. Made by the first chunk.
  std::unique_ptr<StrIntsTree> chunkOffsets;
  // While the file is held for a worker (Client::HeldFile): the content received so far, the pieces
  // back to back, and where each piece ends.
  StrBuf keptData;
  std::vector<uint32_t> keptEnds;
  // Set while the file's exclusive create is put off (to the worker that finishes it, or the
  // receiving thread should it have to write the file itself): the directory it goes into, held
  // as it was when the file was opened, and whether the server asked not to replace a writable
  // file, for the route that looks first should the create not take.
  std::shared_ptr<const HeldDir> createIn;
  bool noclobber = false;
};

// The digest kind of FileSys::Digest for a digest-type name: "md5" 1, "GitText" 2, "GitBinary" 3,
// "sha256" 4, any other name 0. Names compare under the process-wide case mode.
int DigestKindFromName(const StrPtr& name);
