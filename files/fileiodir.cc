// The file object for a directory.
#include "files/fileiodir.h"

#include "support/error.h"

FileIODir::~FileIODir() {
  StopInterruptCleanup();
  Cleanup();
  // The tree is gone (or stays for good); the base's clean-up must not try to delete the path as
  // a file.
  deleteOnClose_ = 0;
}

void FileIODir::Open(int mode, Error*) { mode_ = mode; }
void FileIODir::Write(const char*, int, Error*) {}
int FileIODir::Read(char*, int, Error*) { return 0; }
void FileIODir::Close(Error*) {}
void FileIODir::Seek(int64_t, Error*) {}

void FileIODir::Cleanup() {
  if (!deleteOnClose_ || path_.Length() == 0 || RefuseNulPath(nullptr)) return;
  Error ignored;
  RemoveTree(path_.Text(), &ignored);
}
