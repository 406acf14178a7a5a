// CatchOutOfMemory: the wall the engine's entry points put around their work, so that an allocation
// that fails ends the operation with an error instead of ending the process.
#pragma once

#include <new>
#include <stdexcept>
#include <utility>

// Runs work; true when it ran out of memory: a failed allocation (std::bad_alloc, which StrBuf also
// throws for a text past 32 bits) or a standard container asked to pass its size limit
// (std::length_error). Whatever work had built is unwound; the caller reports the failure. Any
// other exception passes through.
template <typename Work>
bool CatchOutOfMemory(Work&& work) {
  try {
    std::forward<Work>(work)();
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::length_error&) {
    return true;
  }
  return false;
}
