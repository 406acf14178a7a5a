// Fuzz target for the East Asian converters: arbitrary bytes through either direction of one set,
// in small steps and whole, checking that cursors stay inside their ranges, that every stop makes
// sense, and that what one direction produces survives a trip through the other.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/testing/fuzz_check.h"
#include "support/charcvt.h"

namespace {

using platform::testing::Check;

using Cvt = std::unique_ptr<CharSetCvt>;

// Whole-text conversion; empty when it fails.
bool Whole(CharSetCvt* cvt, const std::string& in, std::string* out) {
  int len = -1;
  std::unique_ptr<char[]> buf(
      cvt->ConvertToNewBuffer(in.data(), static_cast<int>(in.size()), &len));
  if (!buf) {
    Check(cvt->ErrorState() == 1 || cvt->ErrorState() == 2);
    return false;
  }
  Check(len >= 0 && buf[len] == '\0' && buf[len + 1] == '\0');
  out->assign(buf.get(), static_cast<size_t>(len));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kSets[] = {CharSetApi::SHIFTJIS, CharSetApi::EUCJP, CharSetApi::CP949,
                              CharSetApi::CP936, CharSetApi::CP950};
  const int set = kSets[data[0] % 5];
  const bool decode = data[0] & 0x08;
  const bool begin_text = data[0] & 0x10;
  const size_t room = 1 + data[1] % 12;
  const std::string in(reinterpret_cast<const char*>(data + 2), size - 2);

  Cvt cvt(decode ? CharSetCvt::Create(set, CharSetApi::UTF_8)
                 : CharSetCvt::Create(CharSetApi::UTF_8, set));
  Check(cvt != nullptr);
  if (begin_text) cvt->BeginText();

  // Small steps into a heap block of exactly room bytes, so a write past it is caught.
  std::unique_ptr<char[]> block(new char[room]);
  const char* s = in.data();
  const char* const end = s + in.size();
  while (s < end) {
    const char* before = s;
    char* d = block.get();
    cvt->ConvertStep(&s, end, &d, block.get() + room);
    Check(s >= before && s <= end && d >= block.get() && d <= block.get() + room);
    const int error = cvt->ErrorState();
    Check(error >= 0 && error <= 2);
    cvt->ClearError();
    if (s != before) continue;
    Check(d == block.get() && error != 0);
    // Step over a byte that cannot be converted; any other stop (a character cut by the end, or one
    // wider than the room) ends the walk.
    if (error != 1) break;
    ++s;
  }

  int len = 0;
  const char* replaced = cvt->ConvertReplacing(in.data(), static_cast<int>(in.size()), &len);
  if (replaced) Check(len >= 0 && replaced[len] == '\0');

  Cvt back(cvt->MakeReverse());
  std::string once, there, again;
  if (!Whole(cvt.get(), in, &once)) return 0;
  // Every character read has a code to go back to, and that code reads as the same character;
  // whatever was written reads back to codes that are written the same way again.
  if (decode) {
    Check(Whole(back.get(), once, &there));
    Check(Whole(cvt.get(), there, &again));
    Check(again == once);
  } else if (Whole(back.get(), once, &there)) {
    Check(Whole(cvt.get(), there, &again));
    Check(again == once);
  }
  return 0;
}
