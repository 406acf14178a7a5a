// Feeds arbitrary bytes to every converter, in steps with small and large destinations and through
// the whole-text wrappers; also to the UTF-8 validator and the steppers. Cursors must stay inside
// their ranges, the wrappers' results inside their bound, and nothing may be read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/testing/fuzz_check.h"
#include "support/charcvt.h"
#include "support/charcvt_unicode.h"

namespace {

using platform::testing::Check;

// The 73 pairs the factory makes: UTF-8 to each set, then each set but UTF-8 itself to UTF-8.
void PairOf(int n, int* from, int* to) {
  n %= 73;
  if (n < 37) {
    *from = 1;
    *to = n + 1;
  } else {
    *from = n - 37 + 2;
    *to = 1;
  }
}

void Steps(CharSetCvt* cvt, const char* in, size_t size, size_t room, size_t chunk) {
  std::unique_ptr<char[]> out(new char[room]);
  const char* s = in;
  const char* const end = in + size;
  int stalls = 0;
  while (s < end && stalls < 3) {
    const char* chunk_end = end - s > static_cast<ptrdiff_t>(chunk) ? s + chunk : end;
    const char* before = s;
    char* d = out.get();
    cvt->ConvertStep(&s, chunk_end, &d, out.get() + room);
    Check(s >= before && s <= chunk_end);
    Check(d >= out.get() && d <= out.get() + room);
    const int err = cvt->ErrorState();
    Check(err >= 0 && err <= 2);
    if (s != before) {
      stalls = 0;
      cvt->ClearError();
      continue;
    }
    // No progress: skip what the converter refuses, widen the chunk for a cut character, and give
    // up when even that does not help (the destination is too small for one character).
    ++stalls;
    if (err == CharSetCvt::NOMAPPING) {
      ++s;
      stalls = 0;
    } else if (chunk_end != end) {
      chunk *= 2;
    } else if (err == CharSetCvt::PARTIALCHAR && d < out.get() + room) {
      ++s;
    }
    cvt->ClearError();
  }
}

// What one step into ample room makes of the whole text, on a fresh copy of the converter: the
// answer every whole-text wrapper must give.
struct Reference {
  bool done;
  int error;
  std::vector<char> out;
};

Reference OneStep(const CharSetCvt& proto, bool beginText, const char* in, size_t size) {
  std::unique_ptr<CharSetCvt> cvt(proto.Copy());
  if (beginText) cvt->BeginText();
  std::vector<char> out(4 * size + 16);
  const char* s = in;
  char* d = out.data();
  cvt->ConvertStep(&s, in + size, &d, out.data() + out.size());
  out.resize(static_cast<size_t>(d - out.data()));
  return {s == in + size, cvt->ErrorState(), out};
}

void WholeText(const CharSetCvt& proto, bool beginText, const char* in, size_t size, int how) {
  const Reference ref = OneStep(proto, beginText, in, size);
  std::unique_ptr<CharSetCvt> cvt(proto.Copy());
  if (beginText) cvt->BeginText();
  int len = -1;
  const int n = static_cast<int>(size);
  char* out = nullptr;
  std::unique_ptr<char[]> owned;
  switch (how) {
    case 0:
      out = cvt->ConvertToNewBuffer(in, n, &len);
      owned.reset(out);
      break;
    case 1:
      out = cvt->ConvertToOwnBuffer(in, n, &len);
      break;
    default:
      out = cvt->ConvertReplacing(in, n, &len);
      break;
  }
  if (!out) {
    Check(cvt->ErrorState() == CharSetCvt::NOMAPPING ||
          cvt->ErrorState() == CharSetCvt::PARTIALCHAR);
    // A text that converts in one step converts whole; replacing fails only on a cut character.
    Check(!ref.done);
    if (how == 2) Check(cvt->ErrorState() == CharSetCvt::PARTIALCHAR);
    return;
  }
  // No converter more than quadruples a text; a mark adds at most four bytes.
  Check(len >= 0 && static_cast<size_t>(len) <= 4 * size + 4);
  Check(out[len] == '\0' && out[len + 1] == '\0');
  if (ref.done) {
    Check(static_cast<size_t>(len) == ref.out.size());
    Check(len == 0 || std::memcmp(out, ref.out.data(), ref.out.size()) == 0);
  } else if (how != 2) {
    // Only a replacing conversion gets past what a step stops at.
    Check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int from, to;
  PairOf(data[0], &from, &to);
  const uint8_t mode = data[1];
  const size_t room = 1 + data[2] % 16 * (mode & 0x80 ? 64 : 1);
  // The text in an allocation of its own size, so a read past it is caught.
  std::vector<char> text(data + 3, data + size);
  text.shrink_to_fit();
  const char* in = text.data();
  const size_t n = text.size();

  std::unique_ptr<CharSetCvt> cvt(CharSetCvt::Create(from, to));
  Check(cvt != nullptr);
  if (mode & 1) cvt->BeginText();
  Steps(cvt.get(), in, n, room, 1 + (mode >> 1) % 8);

  WholeText(*cvt, mode & 2, in, n, (mode >> 2) % 3);
  std::unique_ptr<CharSetCvt> reverse(cvt->MakeReverse());
  WholeText(*reverse, false, in, n, 2);

  CharSetUTF8Valid valid;
  const char* pos = nullptr;
  const size_t half = n / 2;
  const int first = valid.Check(in, static_cast<int>(half), &pos);
  Check(pos >= in && pos <= in + half);
  if (first != 0) {
    valid.Check(in + half, static_cast<int>(n - half), &pos);
    Check(pos >= in && pos <= in + n);
  }

  // Steppers expect NUL-terminated text; a UTF-8 stepper may jump up to six bytes by its lead byte.
  std::vector<char> padded(text);
  padded.resize(n + 8, '\0');
  const int charsets[] = {1, 4, 5, 27, 28, 6};
  std::unique_ptr<CharStep> step(CharStep::Create(padded.data(), charsets[mode % 6]));
  while (step->Ptr() < padded.data() + n) {
    const char* before = step->Ptr();
    Check(step->Next() > before);
  }
  return 0;
}
