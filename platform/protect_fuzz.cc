// Feeds arbitrary stored texts to the unprotect step (under a private key in a temporary root):
// nothing may read outside the input, and anything that opens must have been a plain value.
// Protecting the input and opening it again must give the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/protect.h"
#include "platform/registry.h"
#include "platform/testing/fuzz_tempdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    platform::registry::SetRootForTesting(platform::testing::FuzzTempDir("z7-protect-fuzz"));
    return true;
  }();
  (void)ready;
  if (size > (1u << 20)) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string clear;
  int e = platform::UnprotectValue("Z7PASSWD", input, &clear);
  if (e == 0 && platform::IsProtectedValue(input)) std::abort();  // random bytes never pass the tag
  if (e == 0 && clear != input) std::abort();
  std::string stored;
  if (platform::ProtectValue("Z7PASSWD", input, &stored) != 0) std::abort();
  if (platform::UnprotectValue("z7passwd", stored, &clear) != 0 || clear != input) std::abort();
  return 0;
}
