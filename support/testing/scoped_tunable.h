// A numeric tunable of the process set for one scope, for tests of any layer that reads one. Test
// code only.
#pragma once

#include <string>

#include "support/strbuf.h"
#include "support/tunables.h"

namespace support::testing {

// Sets one numeric tunable through the same path a "-v name=value" takes and puts the stored
// value back when the scope ends. Not thread-safe: the process table is shared.
class ScopedTunable {
 public:
  ScopedTunable(const char* name, int value) : name_(name) {
    saved_ = TunableTable::Process().StoredValue(TunableTable::Lookup(StrPtr(name)));
    Apply(value);
  }
  ~ScopedTunable() { Apply(saved_); }
  ScopedTunable(const ScopedTunable&) = delete;
  ScopedTunable& operator=(const ScopedTunable&) = delete;

 private:
  void Apply(int value) {
    std::string item = name_ + "=" + std::to_string(value);
    TunableTable::SetList(StrPtr(item.c_str()));
  }
  std::string name_;
  int saved_;
};

}  // namespace support::testing
