// FileIOApple: the data file and the AppleDouble header file behind one AppleSingle stream, and
// DataFork, which holds a written data fork until the stream is known to be whole.
#include "files/fileioapple.h"

#include <cerrno>
#include <memory>

#include "files/digest.h"
#include "files/fileiobinary.h"
#include "files/pathsys.h"
#include "support/messages/msgfiles.h"

namespace {

// The greatest length an entry's 32-bit field can hold, 4294967295. A data file of exactly that
// size still passes the check in Open; one byte more is refused.
constexpr int64_t kMaxField = 0xFFFFFFFF;

// A buffer size of zero or less falls back to 4096, because the copy loops take a read of zero
// bytes for the end of the file.
int BlockSize() {
  const int size = FileSys::BufferSize();
  return size > 0 ? size : 4096;
}

// Renames a finished temporary file over target, replacing it in one step.
void RenameOver(FileSys* temp, const StrPtr& target, Error* e) {
  if (const int err = FileIO::RenamePath(temp->Path()->Text(), target.Text(), true)) {
    e->SetOsError("rename", target.Text(), err);
    return;
  }
  // Reached only once the rename has worked. On the failed path above the mark stays, so the
  // temporary file is still removed when its object goes.
  temp->ClearDeleteOnClose();
}

// Counts what a header file holds, for ContentSize.
class EntryCounter : public AppleFork {
 public:
  bool WantsEntry(uint32_t) override { return true; }
  void BeginEntry(uint32_t id, Error*) override {
    ++entries_;
    // Remembered so that ContentSize does not add the data file's size to a header file that
    // carries its own data fork.
    if (id == kAppleDataForkId) dataFork_ = true;
  }
  void WriteEntry(const char*, int length, Error*) override { bytes_ += length; }
  void EndEntry(Error*) override {}

  int64_t entries_ = 0;
  int64_t bytes_ = 0;
  bool dataFork_ = false;
};

}  // namespace

// --- DataFork

DataFork::DataFork(FileIOBinary* dataFile) : dataFile_(dataFile) {}

DataFork::~DataFork() { Discard(); }

// The temporary file lies beside the data file, so Commit's rename stays within one directory.
// Until then the data file itself is not touched.
void DataFork::BeginEntry(uint32_t, Error* e) {
  complete_ = false;
  temp_.reset(FileSys::MakeForType(dataFile_->type_));
  temp_->SetTempNameBeside(dataFile_->Path()->Text());
  temp_->SetDeleteOnClose();
  // Writable until Commit gives it the permissions asked for.
  temp_->perms_ = PERM_RW;
  temp_->Open(FOM_WRITE, e);
}

void DataFork::WriteEntry(const char* data, int length, Error* e) {
  if (temp_) temp_->Write(data, length, e);
}

void DataFork::EndEntry(Error* e) {
  if (!temp_) return;
  temp_->Close(e);
  // The Error is shared with the whole stream, so a failure reported earlier also leaves the fork
  // incomplete, and Commit will pass it over.
  complete_ = !e->Test();
}

// Does nothing when the stream brought no data fork or its end was not reached cleanly; the
// existing data file then stays. Time and permissions go onto the temporary file first, so the
// file that appears at the data path already has both.
void DataFork::Commit(int perms, int64_t modTime, Error* e) {
  if (!temp_ || !complete_) return;
  temp_->modTime_ = modTime;
  temp_->ChmodTime(e);
  temp_->Chmod(perms, e);
  if (e->Test()) return;
  RenameOver(temp_.get(), *dataFile_->Path(), e);
  if (!e->Test()) temp_.reset();
}

void DataFork::Discard() {
  // Marked delete-on-close until committed, so dropping it removes the file.
  temp_.reset();
  complete_ = false;
}

// --- FileIOApple: paths and opening

FileIOApple::FileIOApple()
    : data_(std::make_unique<FileIOBinary>()), header_(std::make_unique<FileIOBinary>()) {}

FileIOApple::~FileIOApple() {
  StopInterruptCleanup();
  Cleanup();
  DropStream();
}

// Puts "%" before the last component: "dir/name" gives "dir/%name". A path with no parent to step
// to gets the "%" before the whole of it.
void FileIOApple::HeaderPathFor(const StrPtr& path, int charset, StrBuf* out) {
  std::unique_ptr<PathSys> p = PathSys::MakeOwned();
  p->SetPathCharset(charset);
  p->Set(path);
  StrBuf last;
  if (!p->StepToParent(&last)) {
    out->Set("%");
    out->Append(path);
    return;
  }
  StrBuf name("%");
  name.Append(last);
  // Copied because p, which holds the parent here, is also where JoinLocal puts its result.
  const StrBuf parent(*p);
  p->JoinLocal(parent, name);
  out->Set(*p);
}

const StrBuf& FileIOApple::HeaderPath() const { return header_->path_; }

void FileIOApple::SetPath(const StrPtr& path) {
  FileIO::SetPath(path);
  data_->pathCharset_ = header_->pathCharset_ = pathCharset_;
  data_->SetPath(path_);
  StrBuf headerPath;
  HeaderPathFor(path_, pathCharset_, &headerPath);
  header_->SetPath(headerPath);
}

// Only the data file carries the exec bit. type_ can be assigned from outside, as Rename does, so
// the methods that depend on it call this first instead of relying on an earlier call.
void FileIOApple::SyncTypes() {
  data_->type_ = TYPE_BINARY | (type_ & TYPE_M_EXEC);
  header_->type_ = TYPE_BINARY;
}

// The splitter holds plain pointers to dataFork_ and combine_, so it is reset before the fork is
// freed. A fork not yet committed loses its temporary file here.
void FileIOApple::DropStream() {
  split_.Reset();
  combine_.Reset();
  if (dataFork_) dataFork_->Discard();
  dataFork_.reset();
  reading_ = false;
  writing_ = false;
}

void FileIOApple::Open(int mode, Error* e) {
  mode_ = mode;
  DropStream();
  SyncTypes();
  // Any mode but FOM_READ only sets up the handlers, so a later Read gives EBADF. The data fork's
  // temporary file is made when its entry begins, and the header's only at Close.
  if (mode != FOM_READ) {
    dataFork_ = std::make_unique<DataFork>(data_.get());
    split_.AddHandler(dataFork_.get());
    split_.AddHandler(&combine_);
    writing_ = true;
    return;
  }

  split_.AddHandler(&combine_);
  header_->Open(FOM_READ, e);
  if (e->Test()) {
    e->Set(MsgFiles::AppleReadHeaderFailed);
    split_.Reset();
    return;
  }
  const int size = BlockSize();
  std::unique_ptr<char[]> block(new char[static_cast<size_t>(size)]);
  for (;;) {
    const int n = header_->Read(block.get(), size, e);
    if (n <= 0 || e->Test()) break;
    split_.Feed(block.get(), n, e);
    if (e->Test()) break;
  }
  // Runs after a failed loop too, as does the Close below, so the header file is not left open;
  // the tests of e that follow decide whether to go on.
  split_.Finish(e);
  header_->Close(e);

  if (!e->Test() && !combine_.HasDataFork()) {
    // A data file too long for the entry's 32-bit length is refused before any of it is copied.
    const int64_t dataSize = data_->FileSize();
    if (dataSize > kMaxField) {
      e->Set(MsgFiles::AppleEntryTooLarge).AddArg(StrPtr("1"));
    } else {
      data_->Open(FOM_READ, e);
      if (e->Test()) {
        e->Set(MsgFiles::AppleReadDataFailed);
      } else {
        combine_.BeginEntry(kAppleDataForkId, e);
        for (;;) {
          const int n = data_->Read(block.get(), size, e);
          if (n <= 0 || e->Test()) break;
          combine_.WriteEntry(block.get(), n, e);
          if (e->Test()) break;
        }
        combine_.EndEntry(e);
        data_->Close(e);
      }
    }
  }
  if (!e->Test()) combine_.Seal(e);
  if (e->Test()) {
    DropStream();
    return;
  }
  // Set last, so after a failed open Read answers -1 with EBADF instead of giving part of a
  // stream.
  reading_ = true;
}

// --- Reading and writing

void FileIOApple::Write(const char* data, int length, Error* e) {
  if (!writing_) {
    e->SetOsError("Write", path_.Text(), EBADF);
    return;
  }
  split_.Feed(data, length, e);
  // The digest covers the combined stream as the caller passes it, not the bytes of either file,
  // and leaves out a block the splitter refused.
  if (digest_ && !e->Test() && length > 0)
    digest_->UpdateBytes(data, static_cast<uint32_t>(length));
}

int FileIOApple::Read(char* buffer, int length, Error* e) {
  if (!reading_) {
    e->SetOsError("Read", path_.Text(), EBADF);
    return -1;
  }
  const int n = combine_.ReadOut(buffer, length, e);
  if (digest_ && n > 0) digest_->UpdateBytes(buffer, static_cast<uint32_t>(n));
  return n;
}

// Nothing reaches the final paths before this point. A stream that ends early or was already in
// error skips Store, and DropStream throws the held data fork away.
void FileIOApple::Close(Error* e) {
  if (writing_) {
    split_.Finish(e);
    if (!e->Test()) Store(e);
  }
  DropStream();
}

// The header is written out and closed in its temporary file before Commit replaces the data file,
// so a failure while writing it, such as a full disk, leaves both old files in place.
void FileIOApple::Store(Error* e) {
  std::unique_ptr<FileSys> temp(MakeForType(TYPE_BINARY));
  temp->SetTempNameBeside(header_->path_.Text());
  temp->SetDeleteOnClose();
  temp->perms_ = perms_;
  temp->modTime_ = modTime_;
  temp->Open(FOM_WRITE, e);
  if (e->Test()) {
    e->Set(MsgFiles::AppleWriteHeaderFailed);
    return;
  }
  const int size = BlockSize();
  std::unique_ptr<char[]> block(new char[static_cast<size_t>(size)]);
  for (;;) {
    const int n = combine_.ReadOut(block.get(), size, e);
    if (n <= 0 || e->Test()) break;
    temp->Write(block.get(), n, e);
    if (e->Test()) break;
  }
  temp->Close(e);
  if (e->Test()) return;
  dataFork_->Commit(perms_, modTime_, e);
  if (e->Test()) return;
  RenameOver(temp.get(), header_->path_, e);
}

// --- Status, times and permissions of the pair

int FileIOApple::Stat() { return header_->Stat() | data_->Stat(); }

int64_t FileIOApple::StatModeTime() {
  const int64_t h = header_->StatModeTime();
  const int64_t d = data_->StatModeTime();
  return h > d ? h : d;
}

int64_t FileIOApple::StatAccessTime() {
  const int64_t h = header_->StatAccessTime();
  const int64_t d = data_->StatAccessTime();
  return h > d ? h : d;
}

// Nanoseconds count only when the seconds are equal: 10 s 5 ns is later than 9 s 900 ns.
PreciseTime FileIOApple::StatModeTimeHP() {
  const PreciseTime h = header_->StatModeTimeHP();
  const PreciseTime d = data_->StatModeTimeHP();
  if (h.Seconds() != d.Seconds()) return h.Seconds() > d.Seconds() ? h : d;
  return h.Nanoseconds() > d.Nanoseconds() ? h : d;
}

// A call with a length changes neither file and sets no error; only the overload below empties the
// pair.
void FileIOApple::Truncate(int64_t, Error*) {}

void FileIOApple::Truncate(Error* e) {
  header_->Truncate(e);
  data_->Truncate(e);
}

void FileIOApple::Unlink(Error* e) {
  header_->Unlink(e);
  data_->Unlink(e);
}

void FileIOApple::UnlinkOnce(Error* e) {
  header_->UnlinkOnce(e);
  data_->UnlinkOnce(e);
}

void FileIOApple::Chmod(int kind, Error* e) {
  // Brings the exec bit of type_ to the data file before the permissions are applied.
  SyncTypes();
  header_->Chmod(kind, e);
  data_->Chmod(kind, e);
}

void FileIOApple::ChmodTimeHP(const PreciseTime& time, Error* e) {
  header_->ChmodTimeHP(time, e);
  data_->ChmodTimeHP(time, e);
}

void FileIOApple::SetModTime(int64_t seconds, Error* e) {
  header_->SetModTime(seconds, e);
  data_->SetModTime(seconds, e);
}

bool FileIOApple::Usable(int mode) { return header_->Usable(mode) && data_->Usable(mode); }

// --- Renames

void FileIOApple::Rename(FileSys* target, Error* e) {
  // A target that is not such a pair lends only its path: a pair is made for it, so a target
  // "dir/b" receives the files "dir/%b" and "dir/b".
  FileIOApple* to = (target->type_ & TYPE_M_APPLE) ? dynamic_cast<FileIOApple*>(target) : nullptr;
  std::unique_ptr<FileIOApple> made;
  if (!to) {
    made = std::make_unique<FileIOApple>();
    made->type_ = type_;
    made->pathCharset_ = pathCharset_;
    made->SetPath(*target->Path());
    to = made.get();
  }
  SyncTypes();
  to->SyncTypes();
  header_->perms_ = perms_;
  data_->perms_ = perms_;
  header_->Rename(to->header_.get(), e);
  if (e->Test()) return;
  data_->Rename(to->data_.get(), e);
  if (e->Test()) {
    // Keep the pair together: the header file goes back beside the data file that did not move.
    FileIO::RenamePath(to->header_->path_.Text(), header_->path_.Text());
    return;
  }
  target->perms_ = perms_;
  // Done only when both files have moved; after a failed rename the mark stays as it was.
  ClearDeleteOnClose();
}

// --- Size

int64_t FileIOApple::ContentSize() {
  // Works out the length of the stream without building it, reading the header through its own
  // handle so that an open header_ is not disturbed.
  AppleForkSplit split;
  EntryCounter counter;
  split.AddHandler(&counter);
  FileIOBinary header;
  header.SetPath(header_->path_);
  Error e;
  header.Open(FOM_READ, &e);
  if (e.Test()) return -1;
  const int size = BlockSize();
  std::unique_ptr<char[]> block(new char[static_cast<size_t>(size)]);
  for (;;) {
    const int n = header.Read(block.get(), size, &e);
    if (n <= 0 || e.Test()) break;
    split.Feed(block.get(), n, &e);
    if (e.Test()) break;
  }
  split.Finish(&e);
  header.Close(&e);
  if (e.Test()) return -1;
  // Two entries of 32 and 10 bytes give the header size, two descriptors and 42. If neither is the
  // data fork, a data file of 100 bytes adds one more descriptor and 100.
  int64_t total = kAppleHeaderSize + counter.entries_ * kAppleDescriptorSize + counter.bytes_;
  if (!counter.dataFork_) {
    const int64_t dataSize = data_->FileSize();
    if (dataSize < 0) return -1;
    total += kAppleDescriptorSize + dataSize;
  }
  return total;
}
