// FileIOApple, a file with a resource fork: one AppleSingle stream to its callers, two files on
// disk, the data fork as the file itself and every other entry in an AppleDouble header file "%"
// followed by the file's name beside it.
#pragma once

#include <cstdint>
#include <memory>

#include "files/applefork.h"
#include "files/fileio.h"

class FileIOBinary;

// Takes the data fork of a stream being written. Its bytes go to a temporary file beside the data
// file, which Commit renames over the data file once the whole stream has arrived: a stream that
// turns out bad leaves the file as it was.
class DataFork : public AppleFork {
 public:
  // dataFile names the file the data fork replaces (not owned); the temporary file takes its type.
  explicit DataFork(FileIOBinary* dataFile);
  ~DataFork() override;

  bool WantsEntry(uint32_t id) override { return id == kAppleDataForkId; }
  void BeginEntry(uint32_t id, Error* e) override;
  void WriteEntry(const char* data, int length, Error* e) override;
  void EndEntry(Error* e) override;

  // Gives the data fork the time (when not 0) and permission kind and renames it over the data
  // file; nothing when no data fork arrived whole.
  void Commit(int perms, int64_t modTime, Error* e);
  // Deletes the temporary file.
  void Discard();

 private:
  FileIOBinary* dataFile_;
  std::unique_ptr<FileSys> temp_;
  bool complete_ = false;
};

// The two files behave as one: status joins them, times are the later of the two, permissions,
// times, truncation, deletes and renames apply to both (header file first). FileSize and Tell give
// 0, Seek and Truncate to an offset do nothing, Handle is null.
//
// A write is parsed as it arrives (see AppleForkSplit for what is refused), and nothing reaches
// either file before Close has seen the whole stream: the data fork waits in a temporary file
// beside the data file, the other entries in memory or a spill file. Close then writes the header
// file through a temporary file as well and renames both into place, applying perms_ and modTime_.
// A stream that is refused or cut short leaves both files as they were.
class FileIOApple : public FileIO {
 public:
  FileIOApple();
  ~FileIOApple() override;

  // This path names the data file; the header file is beside it with "%" before the last
  // component ("dir/%name.rsrc" for "dir/name.rsrc").
  void SetPath(const StrPtr& path) override;
  // FOM_READ reads the header file whole and the data file behind it ("Unable to read AppleDouble
  // Header." and "Unable to read AppleDouble Data." when either cannot be opened); any other mode
  // prepares to take a stream.
  void Open(int mode, Error* e) override;
  // Parses the next piece of the stream.
  void Write(const char* data, int length, Error* e) override;
  // The next bytes of the AppleSingle stream (an AppleDouble one when the header file holds
  // everything and no data fork): the count, 0 at the end, -1 on failure.
  int Read(char* buffer, int length, Error* e) override;
  // After a write: checks that the stream ended whole, then stores it ("Unable to write AppleDouble
  // Header." when the header file cannot be made). After a read: drops what was collected.
  void Close(Error* e) override;

  int Stat() override;
  int64_t StatModeTime() override;
  int64_t StatAccessTime() override;
  PreciseTime StatModeTimeHP() override;
  void Truncate(int64_t length, Error* e) override;
  void Truncate(Error* e) override;
  void Unlink(Error* e) override;
  void UnlinkOnce(Error* e) override;
  // Moves both files onto the target's: a FileIOApple target's own pair, else the pair a
  // FileIOApple on the target's path would have. Should the data file not move, the header file is
  // moved back.
  void Rename(FileSys* target, Error* e) override;
  void Chmod(int kind, Error* e) override;
  void ChmodTimeHP(const PreciseTime& time, Error* e) override;
  void SetModTime(int64_t seconds, Error* e) override;
  bool Usable(int mode) override;
  FileHandle* Handle() override { return nullptr; }
  int64_t FileSize() override { return 0; }
  int64_t Tell() override { return 0; }
  void Seek(int64_t, Error*) override {}
  bool OpenFailedBusy() override { return false; }
  // The size of the stream a read delivers, from the header file's descriptors and the data file's
  // size; -1 when either cannot be read.
  int64_t ContentSize() override;

  // The header file's path for a data file's path.
  static void HeaderPathFor(const StrPtr& path, int charset, StrBuf* out);
  const StrBuf& HeaderPath() const;

 private:
  // Drops whatever an open left: the splitter, the collected entries, a data fork not committed.
  void DropStream();
  // Gives the inner files this file's type bits (the data file keeps TYPE_M_EXEC).
  void SyncTypes();
  // Writes the collected entries to a temporary file beside the header file and renames it and the
  // data fork into place.
  void Store(Error* e);

  AppleForkSplit split_;
  AppleForkCombine combine_;
  std::unique_ptr<DataFork> dataFork_;
  std::unique_ptr<FileIOBinary> data_;
  std::unique_ptr<FileIOBinary> header_;
  bool reading_ = false;
  bool writing_ = false;
};
