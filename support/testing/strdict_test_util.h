// What a test compares of any StrDict: its entries in order, and the value a lookup finds.
#pragma once

#include <string>
#include <vector>

#include "support/strdict.h"

namespace support::testing {

// Every entry as "name=value", in the dictionary's order.
inline std::vector<std::string> Entries(StrDict* d) {
  std::vector<std::string> out;
  StrPtr n, v;
  for (int i = 0; d->EntryAt(i, &n, &v); ++i) out.push_back(n.ToString() + "=" + v.ToString());
  return out;
}

// The value Find gives for name, or "<absent>".
inline std::string Lookup(StrDict* d, const char* name) {
  const StrPtr* v = d->Find(name);
  return v ? v->ToString() : "<absent>";
}

}  // namespace support::testing
