// Type detection and text-mode reading over arbitrary file content: no read outside the sample or
// the buffers under any content charset and tunable setting, a detected type that is one of the
// answers detection gives, and text reads that agree with a plain translation of the same bytes
// whatever the size of the reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "files/fileiobinary.h"
#include "files/filesys.h"
#include "platform/testing/fuzz_check.h"
#include "support/charset.h"
#include "support/tunables.h"

namespace {

using platform::testing::Check;

const std::string& Path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/z7-filesniff-fuzz-" +
           std::to_string(getpid());
  }();
  return path;
}

bool WriteContent(const uint8_t* data, size_t size) {
  int fd = ::open(Path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  return ok;
}

// CR LF becomes LF; every other byte stays.
std::string Translate(const uint8_t* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') continue;
    out += static_cast<char>(data[i]);
  }
  return out;
}

void SetTunable(const char* name, int value) {
  std::string item = std::string(name) + "=" + std::to_string(value);
  TunableTable::SetList(StrPtr(item.c_str()));
}

}  // namespace

// Layout: one byte choosing the content charset, one byte for the tunables and the read size, then
// the file's content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int charset = data[0] % CharSetApi::kCharSetCount;
  const int knobs = data[1];
  data += 2;
  size -= 2;
  if (!WriteContent(data, size)) {
    ::unlink(Path().c_str());
    return 0;
  }

  SetTunable("filesys.detectutf8", knobs % 3);
  SetTunable("filesys.detectunicode", (knobs >> 2) & 1);
  SetTunable("filesys.binaryscan", (knobs & 8) ? 7 : 65536);
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
  f->SetPath(StrPtr(Path().c_str()));
  f->contentCharset_ = charset;
  const uint32_t type = f->SniffType();
  const uint32_t kind = type & kTypeKindMask;
  Check(kind == TYPE_TEXT || kind == TYPE_BINARY || kind == TYPE_EMPTY || kind == TYPE_UNICODE ||
        kind == TYPE_UTF16 || kind == TYPE_UTF8);
  Check((type & ~(kTypeKindMask | TYPE_M_EXEC | TYPE_C_RAW)) == 0);
  Check((size == 0) == (kind == TYPE_EMPTY));
  Check(f->contentCharset_ == charset || f->contentCharset_ == CharSetApi::UTF_16);

  // Reads of 1 to 16 bytes through a text handle give the translation of the whole content.
  SetTunable("filesys.bufsize", 4096);
  FileHandle* h = FileHandle::Open(Path().c_str(), OPEN_RDONLY, 0600, 0);
  Check(h != nullptr);
  const int chunk = 1 + ((knobs >> 4) & 15);
  std::string got;
  char buf[16];
  for (;;) {
    const int n = FileHandle::Read(h, buf, chunk);
    Check(n >= 0 && n <= chunk);
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  FileHandle::Close(h);
  // Gone after every run: nothing is left behind however the fuzzer stops.
  ::unlink(Path().c_str());
  Check(got == Translate(data, size));
  return 0;
}
