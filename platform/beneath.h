// Opening a path below a directory with the kernel's promise that the lookup never leaves it: no
// "..", absolute path or symbolic link on the way may lead out. Used to check that a path a server
// names stays inside the directories a client is limited to.
#pragma once

namespace platform {

// Opens path relative to the directory dirfd (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS; O_CLOEXEC is always added). Returns the new descriptor, or -1 with the
// errno in *err: EXDEV when the lookup would leave dirfd's directory (an absolute link always
// does, even one that points back inside), ENOSYS when the kernel offers no such call (or it is
// switched off, see SetOpenBeneathEnabled), otherwise what openat reports. A lookup that a
// concurrent rename disturbed (EAGAIN) is tried again a few times.
int OpenBeneath(int dirfd, const char* path, int flags, int* err);

// Tests switch the call off to reach their callers' other route; on by default. Process-wide.
void SetOpenBeneathEnabled(bool enabled);

}  // namespace platform
