// Console input echo: switching it off on a terminal while a secret is typed, and back.
#pragma once

#include <termios.h>
#include <unistd.h>

namespace platform {

// What ConsoleEchoOff changed, so ConsoleRestore can put it back.
struct ConsoleEchoState {
  bool changed = false;  // the terminal's mode was changed
  struct termios saved {};
};

// When fd is a terminal: saves its mode into *state and switches off the echo of typed characters
// (also of the line end), keeping line editing. When it is not a terminal, changes nothing and
// leaves state->changed false. Returns 0, or the errno of a terminal that refused the change.
int ConsoleEchoOff(ConsoleEchoState* state, int fd = STDIN_FILENO);

// Puts back the mode saved by ConsoleEchoOff when it changed anything. Safe to call from any
// thread, and more than once. Returns 0 or errno.
int ConsoleRestore(const ConsoleEchoState& state, int fd = STDIN_FILENO);

}  // namespace platform
