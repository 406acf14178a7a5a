// What the two halves of the file services share, internal to them: the steps that create, write
// and finish a received file (files.cc), which the deferred route (files_deferred.cc) runs on a
// worker or in its turn, and the queue items that route makes for the handlers.
#pragma once

#include <cstdint>
#include <memory>

#include "client/fileworkers.h"

class Client;
class ClientFile;
class Error;
class FileIOBinary;
class FileSys;
class HeldDir;
class StrPtr;

namespace services::internal {

// --- Creating a file (files.cc)

// kDirGone: not taken, because the held directory is no longer the one at its path (moved away,
// replaced or removed since it was opened).
enum class Created { kNotTaken, kOpen, kFailed, kLater, kDirGone };

// The file object when its Open is FileIOBinary's own, which honours CreateNextOpenIn: the
// variants made for plain content. Any other class (a user's own among them) opens its own way.
FileIOBinary* CreatesThroughBinaryOpen(FileSys* f);

// Creates the file new, exclusively, within the held directory: no look at the file's path first,
// no walk of its directories, and nothing already at the name (a file, a link, a FIFO) is ever
// opened. The directory must still be the one at its path, or the file would go wherever someone
// moved it, out of the client path too: HeldDir::AtItsPath comes first (the one look of the
// route). Whatever stops the create before it makes the file (the directory gone from its path,
// something at the name, any failure) leaves the decision to the whole route, which looks at what
// is there; kFailed is a file made whose open then failed (e holds why; delete-on-close removes
// it). Touches only the file object, so a worker may run it.
Created CreateInDir(FileIOBinary* binary, const HeldDir& dir, Error* e);

// The open of a held file whose create was put off (files.cc's CreateLater), made on the receiving
// thread: the create below the directory it kept, unless a worker tried that already and it did not
// take (dirGone: because the directory was gone from its path), then the route that looks first.
// False when the file failed (e says why when there is anything to tell).
bool OpenPutOff(Client* client, ClientFile* cf, bool dirGone, Error* e);

// --- Steps shared by the receiving thread and the workers: they touch only the ClientFile.

// Starts the accumulator of a file whose digest is checked at its close: fed with what arrives, or
// attached to the file object to see what it writes.
void StartDigest(ClientFile* cf);

// Writes one piece, hashing it first when the file is hashed as received; a failure names the
// workspace file.
void WritePiece(ClientFile* cf, const StrPtr& data, Error* e);

// Closes the file object (unless closeIt is false: a refused link is never made); the answer is
// the sync time the close leaves.
int64_t CloseFileObject(ClientFile* cf, bool closeIt, Error* e);

// With commit, and nothing failed so far, sets e when the digest of what was written is not the
// one the server gave (a file given none is not checked).
void VerifyDigest(ClientFile* cf, bool commit, Error* e);

// A plain file closed with commit: renamed over its target when it has one, then kept.
void InstallFile(ClientFile* cf, Error* e);

// --- The queue items of the deferred route (files_deferred.cc)

// The close of a held file, for a worker to finish. Takes cf, which the caller has taken out of its
// handle slot (the slot still learns of its failure when cf is deleted); its path counts among the
// workers' paths until the item is deleted.
std::unique_ptr<FileWorkers::Item> MakeClosingFile(Client* client, FileWorkers* workers,
                                                   ClientFile* cf, bool commit);

// What an open does to the sync time, behind the files queued before it.
std::unique_ptr<FileWorkers::Item> MakeZeroSyncTime(Client* client);

}  // namespace services::internal
