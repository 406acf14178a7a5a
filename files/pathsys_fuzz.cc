// Path operations over arbitrary bytes from the server or the user: no read outside the texts under
// any character set's stepper, and the few properties every path class keeps.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "files/pathsys.h"
#include "platform/testing/fuzz_check.h"
#include "support/charset.h"

namespace {

using platform::testing::Check;

bool IsPrefix(const StrPtr& p, const StrPtr& of) {
  return p.Length() <= of.Length() && std::memcmp(p.Text(), of.Text(), p.Length()) == 0;
}

}  // namespace

// Layout: one byte choosing the class and character set, then the path, the root and the other
// argument, separated by 0xFF bytes (a byte never needed inside them to reach any branch).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kCharsets[] = {CharSetApi::NOCONV, CharSetApi::UTF_8, CharSetApi::SHIFTJIS,
                                  CharSetApi::EUCJP,  CharSetApi::CP949, CharSetApi::CP936};
  const PathSys::Kind kind = (data[0] & 1) ? PathSys::Kind::kNT : PathSys::Kind::kPosix;
  const int charset = kCharsets[(data[0] >> 1) % (sizeof kCharsets / sizeof kCharsets[0])];
  const char* p = reinterpret_cast<const char*>(data + 1);
  const char* end = reinterpret_cast<const char*>(data + size);
  StrPtr parts[3];
  for (StrPtr& part : parts) {
    const char* stop = static_cast<const char*>(std::memchr(p, 0xFF, static_cast<size_t>(end - p)));
    if (!stop) stop = end;
    // Views into the input, not NUL-terminated: the classes must copy before they step.
    part = StrPtr(p, static_cast<uint32_t>(stop - p));
    p = stop < end ? stop + 1 : end;
  }
  const StrPtr& path = parts[0];
  const StrPtr& root = parts[1];
  const StrPtr& arg = parts[2];

  std::unique_ptr<PathSys> a(PathSys::MakeOfKind(kind));
  a->SetPathCharset(charset);

  a->JoinCanonical(root, arg);
  if (root != "null") Check(IsPrefix(root, *a));
  a->JoinLocal(root, arg);

  a->Set(path);
  Check(a->IsUnder(path));
  StrBuf out("x");
  if (!a->ToCanonical(root, &out)) Check(out == "x");
  const StrBuf before(*a);
  StrBuf last;
  if (a->StepToParent(&last)) {
    Check(a->Length() < before.Length());
    Check(IsPrefix(*a, before));
    Check(last.Length() <= before.Length() &&
          std::memcmp(last.Text(), before.Text() + before.Length() - last.Length(),
                      last.Length()) == 0);
  } else {
    Check(*a == before);
  }
  a->Set(path);
  a->IsUnder(root);
  a->JoinLocal(*a, root);
  return 0;
}
