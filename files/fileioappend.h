// FileIOAppend, the appended text file (a log several processes add to): every write goes to the
// end of the file under an exclusive range lock, and "renaming" it copies its content away and
// empties it.
#pragma once

#include <cstdint>
#include <memory>

#include "files/fileiobinary.h"

// Made by the factory for TYPE_TEXT | TYPE_M_APPEND. The handle translates line ends only where the
// type word asks for CR LF: then a write open uses a text handle (each LF written as CR LF, a
// trailing Ctrl-Z dropped by a read/write open). Reads give the caller the text with the type's
// line ends turned into LF (modes of LineEndMode: LF unchanged, CR each CR becomes LF, CR LF a CR
// LF pair becomes LF, LF-any both a pair and a lone CR become LF), through a read buffer.
//
// Close never applies permissions or a time: an append file belongs to all who add to it.
class FileIOAppend : public FileIOBinary {
 public:
  explicit FileIOAppend(LineEndMode lineEnd);
  ~FileIOAppend() override;

  // Opens for mode with the append flags (FOM_WRITE and FOM_RW append, FOM_UWRITE appends
  // untranslated). No exclusive create, no size hint; lastOpenError is left alone.
  void Open(int mode, Error* e) override;
  // Takes the exclusive range lock ("lock" on failure), writes at the end, releases it ("unlock").
  void Write(const char* data, int length, Error* e) override;
  int Read(char* buffer, int length, Error* e) override;
  // Closes without applying permissions or a time.
  void Close(Error* e) override;
  void Seek(int64_t offset, Error* e) override;
  // The position of what the caller has been given.
  int64_t Tell() override;
  // The size under the shared range lock, from the open file; without the lock the size at the
  // path. -1 when the file is not open.
  int64_t FileSize() override;
  int64_t SizeForAppend() override { return FileSize(); }
  void SizeInto(int64_t* out) override { *out = FileSize(); }
  // An append file is never moved: its content is copied into the target (which ends read-only)
  // and the file is emptied. Both happen under the exclusive range lock, so nothing another
  // process appends in between is lost.
  void Rename(FileSys* target, Error* e) override;

  LineEndMode LineEnd() const { return lineEnd_; }

 private:
  // The open flags of the append table for mode, text only where the line ends are CR LF.
  int AppendFlags(int mode) const;
  // Refills the read buffer; the count, 0 at the end, -1 on failure.
  int Fill(Error* e);
  void ForgetReadAhead();

  LineEndMode lineEnd_;
  std::unique_ptr<char[]> readBuffer_;
  int readCapacity_ = 0;
  int cursor_ = 0;
  int avail_ = 0;
};
