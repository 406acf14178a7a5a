// The file stream a diff owns: its buffer grows with what is written, so a short diff costs a few
// kilobytes of memory while a long one is still written to the file in large blocks.
#pragma once

#include <cstddef>
#include <cstdio>

// Opens path for writing as fopen's "wbe" does (created with mode 0666 less the umask, or
// truncated; not inherited by child processes) and returns a stream over a buffer of this file's
// own: it holds initialSize bytes at first and doubles whenever the bytes handed to it would
// overflow it, up to maxSize; from then on a full buffer is written to the file, and a piece as
// large as the whole buffer goes straight to the file. A buffer that cannot grow for want of memory
// stays as it is and is written out when full. The C library's usual small stream buffer stays in
// front of it, so fflush moves bytes into this buffer, not to the file: they reach the file when
// the buffer is full or the stream closes.
//
// Null, with errno set, when the file cannot be opened or the memory cannot be had. A failed
// write to the file fails that call and every later one with the same error (nothing more reaches
// the file), so ferror tells of it; fclose writes what is held, closes the file and returns EOF
// with errno set when either failed now or a write failed before.
//
// Requires 0 < initialSize <= maxSize. One thread at a time, as for any stream.
FILE* OpenGrowingOutput(const char* path, size_t initialSize, size_t maxSize);
