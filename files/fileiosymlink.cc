// The file object for a symbolic link.
#include "files/fileiosymlink.h"

#include <cstring>

#include "support/error.h"

// text_ carries the content both ways: Open fills it from the link for Read to hand out by
// cursor_, or Write collects it for Close to turn into a link. The destructor does not call Close,
// so uncollected text is simply dropped.
FileIOSymlink::~FileIOSymlink() {
  StopInterruptCleanup();
  text_.Clear();
  if (deleteOnClose_) Unlink(nullptr);
}

void FileIOSymlink::Open(int mode, Error* e) {
  mode_ = mode;
  cursor_ = 0;
  text_.Clear();
  if (mode != FOM_READ || RefuseNulPath(e)) return;
  if (const int err = ReadLinkPath(path_.Text(), &text_)) {
    e->SetOsError("readlink", path_.Text(), err);
    text_.Clear();
    return;
  }
  text_.AppendChar('\n');
}

void FileIOSymlink::Write(const char* data, int length, Error*) {
  if (length > 0) text_.Append(data, static_cast<uint32_t>(length));
}

int FileIOSymlink::Read(char* buffer, int length, Error*) {
  if (length <= 0 || cursor_ >= text_.Length()) return 0;
  uint32_t n = text_.Length() - cursor_;
  // With "a/b\n" and a length of 2, successive reads give 2, 2 and then 0.
  if (n > static_cast<uint32_t>(length)) n = static_cast<uint32_t>(length);
  std::memcpy(buffer, text_.Text() + cursor_, n);
  cursor_ += n;
  return static_cast<int>(n);
}

void FileIOSymlink::Close(Error* e) {
  // An error already in e keeps the link from being made. The text is emptied below in either
  // case, so a second Close makes nothing.
  if (mode_ == FOM_WRITE && text_.Length() > 0 && !e->Test()) {
    if (const void* nl = std::memchr(text_.Text(), '\n', text_.Length()))
      text_.SetLength(static_cast<uint32_t>(static_cast<const char*>(nl) - text_.Text()));
    // MakeLinkPath gets a bare char pointer, so the shortened text needs a terminator at its new
    // end.
    text_.PutTerminator();
    // The target text is a path too: cut at a NUL it would point somewhere else.
    if (!RefuseNulPath(e) && !RefuseNulPath(text_, e)) {
      if (const int err = MakeLinkPath(text_.Text(), path_.Text()))
        e->SetOsError("symlink", path_.Text(), err);
    }
  }
  text_.Clear();
  cursor_ = 0;
}

int64_t FileIOSymlink::StatModeTime() {
  // A negative answer, as for a dangling link, becomes 0.
  int64_t t = FileIO::StatModeTime();
  return t < 0 ? 0 : t;
}

int64_t FileIOSymlink::StatAccessTime() {
  int64_t t = FileIO::StatAccessTime();
  return t < 0 ? 0 : t;
}

void FileIOSymlink::Chmod(int, Error*) {}
void FileIOSymlink::Truncate(int64_t, Error*) {}
void FileIOSymlink::Truncate(Error*) {}
void FileIOSymlink::Seek(int64_t, Error*) {}
void FileIOSymlink::SetModTime(int64_t, Error*) {}
void FileIOSymlink::SizeInto(int64_t*) {}
