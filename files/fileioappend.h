// FileIOAppend, the appended text file (a log several processes add to): every write goes to the
// end of the file under an exclusive range lock, and "renaming" it copies its content away and
// empties it.
#pragma once

#include <cstdint>

#include "files/fileiobuffer.h"

// Made by the factory for TYPE_TEXT | TYPE_M_APPEND. The handle translates line ends only where the
// type word asks for CR LF: then a write open uses a text handle (each LF written as CR LF, a
// trailing Ctrl-Z dropped by a read/write open). Reads, lines, seeks and positions are the text
// file's (FileIOBuffer): the type's line ends come back as LF. Writes skip the buffer: each one
// goes to the end of the file at once, under the range lock.
//
// Close never applies permissions or a time: an append file belongs to all who add to it.
class FileIOAppend : public FileIOBuffer {
 public:
  explicit FileIOAppend(LineEndMode lineEnd);
  ~FileIOAppend() override;

  // Opens for mode with the append flags (FOM_WRITE and FOM_RW append, FOM_UWRITE appends
  // untranslated). No exclusive create, no size hint; lastOpenError is left alone.
  void Open(int mode, Error* e) override;
  // Takes the exclusive range lock ("lock" on failure), writes at the end, releases it ("unlock").
  void Write(const char* data, int length, Error* e) override;
  // Closes without applying permissions or a time.
  void Close(Error* e) override;
  // The size under the shared range lock, from the open file; without the lock the size at the
  // path. -1 when the file is not open.
  int64_t FileSize() override;
  int64_t SizeForAppend() override { return FileSize(); }
  void SizeInto(int64_t* out) override { *out = FileSize(); }
  // An append file is never moved: its content is copied into the target (which ends read-only)
  // and the file is emptied. Both happen under the exclusive range lock, so nothing another
  // process appends in between is lost.
  void Rename(FileSys* target, Error* e) override;

 private:
  // The open flags of the append table for mode, text only where the line ends are CR LF.
  int AppendFlags(int mode) const;
};
