// StrBufDict, the dictionary that owns copies of its names and values. Records are kept for reuse,
// so a dictionary refilled message after message stops allocating.
#pragma once

#include "support/listdict.h"

// Storing never looks for the name: a second store of a name adds a second entry, lookups answer
// the first until it is dropped, and iteration shows both. Dropping moves the last entry into the
// dropped one's place. Names compare byte for byte up to their first NUL.
class StrBufDict : public ListDict<StrBuf> {
 public:
  StrBufDict() = default;
};
