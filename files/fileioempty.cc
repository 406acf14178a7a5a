// The file object for a file without content.
#include "files/fileioempty.h"

// Keeps the file at the path out of reach: the overrides here return constants or do nothing, and
// Open records the mode without opening anything. The destructor ends the interrupt clean-up while
// the object is still whole.
FileIOEmpty::~FileIOEmpty() { StopInterruptCleanup(); }

void FileIOEmpty::Open(int mode, Error*) { mode_ = mode; }
void FileIOEmpty::Write(const char*, int, Error*) {}
int FileIOEmpty::Read(char*, int, Error*) { return 0; }
void FileIOEmpty::Close(Error*) {}
int FileIOEmpty::Stat() { return STAT_EMPTY; }
int64_t FileIOEmpty::StatModeTime() { return 0; }
int64_t FileIOEmpty::StatAccessTime() { return 0; }
void FileIOEmpty::Truncate(int64_t, Error*) {}
void FileIOEmpty::Truncate(Error*) {}
void FileIOEmpty::Unlink(Error*) {}
void FileIOEmpty::Rename(FileSys*, Error*) {}
void FileIOEmpty::Chmod(int, Error*) {}
void FileIOEmpty::ChmodTime(Error*) {}
