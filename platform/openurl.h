// Opening a file or a web address with the desktop's default application, as the host's shell
// would.
#pragma once

#include <string_view>

namespace platform {

// The program that hands a target to the desktop's default application, looked up on PATH.
inline constexpr char kUrlOpener[] = "xdg-open";

// Starts kUrlOpener with the target as its one argument (an argument vector; no shell ever reads
// the target), in a session of its own so the terminal's Ctrl-C does not reach it, with standard
// input from /dev/null and the signals a host may have ignored put back to their defaults. Does not
// wait for it: the child is reaped in the background, and what the opener does later is not
// reported. A target that begins with "-" is passed as "./" + target so it cannot be taken for an
// option. Returns 0 once the opener runs, EINVAL for an empty target or one holding a NUL, ENOMEM
// without memory for the argument, or the errno of the start (ENOENT when no opener is installed,
// EACCES when it is not executable). Throws nothing.
int OpenUrl(std::string_view target);

}  // namespace platform
