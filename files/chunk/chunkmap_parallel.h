// Cutting a large file into chunks on several threads, with the boundaries and digests the serial
// chunker gives for the same bytes.
#pragma once

#include <cstdint>

#include "files/chunk/chunkmap.h"

// Reads the size bytes of the regular file open as fd in segments, cuts and hashes them on the
// threads and gives each chunk to handler in file order, on the calling thread: the chunks
// ChunkerTmpl gives for those bytes. The file's position is not used. False when fewer than two
// threads can run, or a read fails, ends early or the file turns out longer than size, or the work
// of a segment ends in an exception (which never leaves its thread); handler may then have had
// some chunks, and the caller starts over on one thread.
bool ChunkFileInParallel(int fd, int64_t size, const ChunkMapPlan& plan, ChunkHandler* handler);
