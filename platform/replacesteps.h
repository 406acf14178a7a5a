// The low-level steps of reading a small file whole and of replacing a file through a renamed
// temporary file, on plain strings and errno values, for the settings store here and the support
// library's file writers above.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Reads the regular file at path whole into text. Returns 0; ENOENT when nothing is there; EISDIR
// for a directory and EINVAL for any other file that is not a regular one (opened without waiting,
// so a FIFO never blocks the reader); EFBIG for a file over limit, also when it grows past limit
// while it is read; another errno when it cannot be read. text is empty unless the result is 0.
int ReadWholeFile(const char* path, std::string* text, size_t limit);

// Writes all of text to fd, retrying short and interrupted writes. 0 or the errno.
int WriteAll(int fd, std::string_view text);

// The directory part of path: "." without a slash, "/" for a file in the root.
std::string DirectoryOf(const std::string& path);

// The step of FinishReplacement that failed.
enum class ReplaceStep { kNone, kWrite, kRename };

// Finishes replacing target with text through temp, a fresh file beside it that the caller created
// and passes open as fd: gives it exactly mode (the umask does not narrow it), writes text, flushes
// it to disk, closes it, renames it over target and flushes the directory entry. fd is closed
// either way. On failure temp is removed, target is as it was, *failed says which step failed
// (kWrite covers the mode, the write, the flush and the close) and the errno is returned; 0 on
// success.
int FinishReplacement(int fd, const std::string& temp, const std::string& target,
                      std::string_view text, mode_t mode, ReplaceStep* failed);

}  // namespace platform
