// Tests of console echo on a pseudo-terminal and on a descriptor that is no terminal.
#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

// A pseudo-terminal pair; the slave side is what a program's standard input would be.
struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
      slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  tcflag_t LocalFlags() const {
    struct termios t;
    return tcgetattr(slave, &t) == 0 ? t.c_lflag : 0;
  }
  int master = -1, slave = -1;
};

TEST(ConsoleEchoTest, OffAndBackOnATerminal) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  t.c_lflag |= ECHO | ECHOE | ICANON;
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
  const tcflag_t before = pty.LocalFlags();

  ConsoleEchoState state;
  ASSERT_EQ(ConsoleEchoOff(&state, pty.slave), 0);
  EXPECT_TRUE(state.changed);
  tcflag_t off = pty.LocalFlags();
  EXPECT_EQ(off & (ECHO | ECHOE | ECHOK | ECHONL), 0u);
  EXPECT_NE(off & ICANON, 0u) << "line editing stays on";

  // Typed text is not echoed back while echo is off. Terminal output keeps its order, so once echo
  // is back the first thing the terminal shows must be the next line typed, with nothing before it.
  ASSERT_EQ(write(pty.master, "secret\n", 7), 7);
  char line[16] = {};
  ASSERT_EQ(read(pty.slave, line, sizeof line), 7);
  EXPECT_STREQ(line, "secret\n");

  ASSERT_EQ(ConsoleRestore(state, pty.slave), 0);
  EXPECT_EQ(pty.LocalFlags(), before);
  ASSERT_EQ(ConsoleRestore(state, pty.slave), 0) << "restoring twice is harmless";
  EXPECT_EQ(pty.LocalFlags(), before);

  ASSERT_EQ(write(pty.master, "shown\n", 6), 6);
  ASSERT_EQ(read(pty.slave, line, sizeof line), 6);
  std::string shown;
  char buf[64];
  while (shown.find('\n') == std::string::npos) {
    ssize_t n = read(pty.master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    shown.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(shown, "shown\r\n");
}

TEST(ConsoleEchoTest, NotATerminalIsLeftAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ConsoleEchoState state;
  state.changed = true;
  EXPECT_EQ(ConsoleEchoOff(&state, fds[0]), 0);
  EXPECT_FALSE(state.changed);
  EXPECT_EQ(ConsoleRestore(state, fds[0]), 0);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace platform
