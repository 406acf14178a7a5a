// The per-thread flags: plain thread-local values, zero when a thread starts.
#include "support/threadflags.h"

namespace {

constinit thread_local int t_null_sync = 0;

}  // namespace

int GetThreadNullSync() { return t_null_sync; }

void SetThreadNullSync(int value) { t_null_sync = value; }
