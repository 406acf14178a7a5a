// StrPtrDict, the dictionary of views into texts owned elsewhere, so a received message can be read
// without copying a byte.
#pragma once

#include "support/listdict.h"

// Behaves as StrBufDict but copies only the views: the texts must stay unchanged for as long as the
// dictionary is read. The destructor frees its records, never the texts.
class StrPtrDict : public ListDict<StrPtr> {
 public:
  StrPtrDict() = default;
};
