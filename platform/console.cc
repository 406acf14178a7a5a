// Console input echo through the terminal's mode; a descriptor that is no terminal is left alone.
#include "platform/console.h"

#include <cerrno>

namespace platform {

int ConsoleEchoOff(ConsoleEchoState* state, int fd) {
  state->changed = false;
  if (!isatty(fd)) return 0;
  if (tcgetattr(fd, &state->saved) != 0) return errno;
  struct termios quiet = state->saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
  // Typed-ahead input is kept: the user may have started before the prompt appeared.
  while (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    if (errno != EINTR) return errno;
  }
  state->changed = true;
  return 0;
}

int ConsoleRestore(const ConsoleEchoState& state, int fd) {
  if (!state.changed) return 0;
  while (tcsetattr(fd, TCSANOW, &state.saved) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace platform
