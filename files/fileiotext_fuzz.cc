// The translated-file reader over arbitrary file bytes, in every line-end mode and several
// character sets: no crash, a failed read always leaves its error, the text read does not depend
// on the I/O buffer size or the caller's read size, and text read once comes back unchanged when
// written with the same settings and read again, except for a byte-order mark at its start.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "files/filesys.h"
#include "platform/testing/fuzz_check.h"
#include "platform/testing/fuzz_tempdir.h"
#include "support/charcvt.h"
#include "support/charset.h"
#include "support/error.h"

namespace {

using platform::testing::Check;

const uint32_t kLineEnds[] = {TYPE_L_LF, TYPE_L_CR, TYPE_L_CRLF, TYPE_L_LFANY};

// The file kind and, for FileIOUnicode, the converter's character set (0: none).
struct Kind {
  uint32_t type;
  int charset;
};
const Kind kKinds[] = {
    {TYPE_TEXT, 0},
    {TYPE_UTF16, 0},
    {TYPE_UTF8, 0},
    {TYPE_UNICODE, CharSetApi::SHIFTJIS},
    {TYPE_UNICODE, CharSetApi::EUCJP},
    {TYPE_UNICODE, CharSetApi::WIN_CP_1251},
    {TYPE_UNICODE, CharSetApi::UTF_16_BE},
};

const std::string& Path() {
  static const std::string path = platform::testing::FuzzTempDir("z7-fileiotext-fuzz") + "/text";
  return path;
}

bool Store(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(Path().c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

std::unique_ptr<FileSys> Make(uint32_t type, int bufferSize) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(type));
  Check(f != nullptr);
  f->SetPath(StrPtr(Path().c_str()));
  f->perms_ = PERM_RW;
  if (bufferSize > 0) f->SetBufferSize(bufferSize);
  return f;
}

// The whole file as the object reads it, in reads of chunk bytes; false when a read failed.
bool ReadText(uint32_t type, int charset, int bufferSize, int chunk, std::string* out) {
  out->clear();
  std::unique_ptr<FileSys> f = Make(type, bufferSize);
  std::unique_ptr<CharSetCvt> cvt;
  if (charset) {
    cvt.reset(CharSetCvt::Create(charset, CharSetApi::UTF_8));
    Check(cvt != nullptr);
    f->SetTranslator(cvt.get());
  }
  Error e;
  f->Open(FOM_READ, &e);
  Check(!e.Test());
  std::vector<char> buf(static_cast<size_t>(chunk));
  bool ok = true;
  for (;;) {
    const int n = f->Read(buf.data(), chunk, &e);
    Check(n <= chunk);
    if (n < 0) Check(e.Test());
    if (e.Test()) {
      ok = false;
      break;
    }
    if (n <= 0) break;
    out->append(buf.data(), static_cast<size_t>(n));
    Check(out->size() < (size_t{1} << 24));
  }
  Error closeError;
  f->Close(&closeError);
  return ok;
}

bool WriteText(uint32_t type, int charset, int bufferSize, const std::string& text) {
  std::unique_ptr<FileSys> f = Make(type, bufferSize);
  std::unique_ptr<CharSetCvt> cvt;
  if (charset) {
    cvt.reset(CharSetCvt::Create(CharSetApi::UTF_8, charset));
    Check(cvt != nullptr);
    f->SetTranslator(cvt.get());
  }
  Error e;
  f->Open(FOM_WRITE, &e);
  if (!e.Test()) f->Write(text.data(), static_cast<int>(text.size()), &e);
  Error closeError;
  f->Close(e.Test() ? &closeError : &e);
  return !e.Test();
}

// The UTF-8 and UTF-16 files, and the UTF-16 converters, drop the byte-order mark a file starts
// with when they read it, and a mark at the start of the text when they write it (the files
// writing a mark of their own first). Text that starts with U+FEFF, read from a file that began
// with two marks, therefore comes back from a round trip without it.
bool LosesLeadingMark(const Kind& kind, const std::string& text) {
  return (kind.type == TYPE_UTF8 || kind.type == TYPE_UTF16 ||
          kind.charset == CharSetApi::UTF_16_BE) &&
         text.rfind("\xEF\xBB\xBF", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 16)) return 0;
  const uint32_t lineEnd = kLineEnds[data[0] & 3];
  const Kind& kind = kKinds[(data[0] >> 2) % (sizeof kKinds / sizeof kKinds[0])];
  const int bufferSize = 4 + data[1] % 29;
  const int chunk = 1 + (data[1] >> 5) * 7;
  data += 2;
  size -= 2;
  const uint32_t type = kind.type | lineEnd;
  if (!Store(data, size)) return 0;

  std::string small, large;
  const bool smallOk = ReadText(type, kind.charset, bufferSize, chunk, &small);
  const bool largeOk = ReadText(type, kind.charset, 0, 4096, &large);
  // Where a read of invalid input stops depends on the buffer; text that reads cleanly must read
  // the same however it is cut.
  Check(smallOk == largeOk);
  if (!smallOk) return 0;
  Check(small == large);

  if (!WriteText(type, kind.charset, bufferSize, small)) return 0;
  std::string again;
  Check(ReadText(type, kind.charset, 0, 4096, &again));
  Check(again == (LosesLeadingMark(kind, small) ? small.substr(3) : small));
  return 0;
}
