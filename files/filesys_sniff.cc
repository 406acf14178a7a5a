// FileSys's type detection: the status of the path and a sample of its content decide whether a
// file is text (and which kind), binary, or something that is not a regular file.
#include <cstring>
#include <memory>
#include <string>

#include "files/fileiobinary.h"
#include "files/filesys.h"
#include "support/charcvt.h"
#include "support/charcvt_unicode.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/tunables.h"

// --- Type detection

namespace {

constexpr int kDefaultSample = 65536;

bool ValidUtf8(const unsigned char* s, int n) {
  CharSetUTF8Valid valid;
  // 3: valid, ending inside a sequence the sample cut off.
  return valid.Check(reinterpret_cast<const char*>(s), n, nullptr) != 0;
}

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Converts the sample from charset to UTF-8 into out (room for factor times the sample). False when
// a character cannot be converted or the text ends inside one (unless the sample was cut off
// there, which says nothing about the file). *haveConverter says whether the pair has a converter
// at all.
bool ConvertSample(int charset, const unsigned char* s, int n, size_t factor, bool cut,
                   std::string* out, bool* haveConverter) {
  std::unique_ptr<CharSetCvt> cvt(CharSetCvt::Create(charset, CharSetApi::UTF_8));
  *haveConverter = cvt != nullptr;
  if (!cvt) return false;
  // The sample is the start of the file: a byte-order mark there sets the byte order.
  cvt->BeginText();
  out->assign(static_cast<size_t>(n) * factor + 16, '\0');
  const char* src = reinterpret_cast<const char*>(s);
  const char* end = src + n;
  char* dst = out->data();
  char* dstEnd = dst + out->size();
  while (src < end) {
    const char* before = src;
    cvt->ConvertStep(&src, end, &dst, dstEnd);
    const int state = cvt->ErrorState();
    if (state == CharSetCvt::NOMAPPING) return false;
    if (state == CharSetCvt::PARTIALCHAR) {
      if (!cut) return false;
      break;
    }
    if (src == before) return false;
  }
  out->resize(static_cast<size_t>(dst - out->data()));
  return true;
}

// The white-space test of a sample converted to UTF-8: text has at least one white-space character
// in 40.
bool ConvertedLooksLikeText(int charset, const unsigned char* s, int n, bool cut) {
  std::string utf8;
  bool haveConverter = false;
  if (!ConvertSample(charset, s, n, 2, cut, &utf8, &haveConverter)) return !haveConverter;
  int64_t chars = 0, spaces = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++chars;
    if (IsAsciiSpace(c)) ++spaces;
  }
  return spaces * 40 >= chars;
}

bool IsUtf16Set(int c) {
  return c == CharSetApi::UTF_16 || (c >= CharSetApi::UTF_16_LE && c <= CharSetApi::UTF_16_BOM);
}

bool IsUtf32Set(int c) { return c >= CharSetApi::UTF_32 && c <= CharSetApi::UTF_32_BOM; }

// Formats that are compressed already.
bool CompressedMagic(const unsigned char* s, int n) {
  static const struct {
    unsigned char bytes[4];
    int length;
  } kMagic[] = {
      {{0x47, 0x49, 0x46}, 3},
      {{0xFF, 0xD8, 0xFF, 0xEE}, 4},
      {{0xFF, 0xD8, 0xFF, 0xE0}, 4},
      {{0xFF, 0xD8, 0xFF, 0xE1}, 4},
      {{0x1F, 0x8B}, 2},
      {{0x50, 0x4B, 0x03, 0x04}, 4},
      {{0xFF, 0x1F}, 2},
      {{0x1F, 0x9D}, 2},
  };
  for (const auto& m : kMagic)
    if (n >= m.length && std::memcmp(s, m.bytes, static_cast<size_t>(m.length)) == 0) return true;
  return false;
}

// The type of a sample of n bytes (n > 0) of an existing regular file; exec: the owner may execute
// it; cut: the file goes on past the sample. *charset is the content charset, set to utf16-nobom
// for a UTF-16 byte-order mark.
uint32_t SampleType(const unsigned char* s, int n, bool exec, bool cut, int* charset) {
  bool high = false, nul = false, ctrl = false;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    if (c >= 0x80) {
      high = true;
    } else {
      if (c == 0) nul = true;
      if ((c < 0x20 || c == 0x7F) && !IsAsciiSpace(c)) ctrl = true;
    }
  }
  auto binary = [&]() -> uint32_t {
    if (n >= 5 && !exec && CompressedMagic(s, n)) return TYPE_BINARY | TYPE_C_RAW;
    return exec ? TYPE_BINARY | TYPE_M_EXEC : TYPE_BINARY;
  };
  auto unit16 = [&](int at) { return static_cast<unsigned>(s[at] | (s[at + 1] << 8)); };
  const int detectUtf8 = TunableTable::Value(kTuneFilesysDetectutf8);

  if (n >= 5 && std::memcmp(s, "%PDF-", 5) == 0) return binary();

  uint32_t t = TYPE_TEXT;
  bool bom8 = false;
  if (n >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) {
    bom8 = true;
    if (ctrl) return binary();
    if (detectUtf8 > 0 && ValidUtf8(s, n)) t = TYPE_UTF8;
  }

  const bool mark16 = n >= 2 && (unit16(0) == 0xFEFF || unit16(0) == 0xFFFE);
  // FF FE 00 00 is the UTF-32 mark, not UTF-16 text.
  if (mark16 && !(n >= 4 && unit16(2) == 0)) {
    *charset = CharSetApi::UTF_16;
    if (!ConvertedLooksLikeText(*charset, s, n, cut)) return binary();
    t = TYPE_UTF16;
  } else {
    const int c = *charset;
    const bool plain = !nul && !high && !ctrl;
    if (c == CharSetApi::NOCONV) {
      if (ctrl) return binary();
    } else if (c == CharSetApi::UTF_8 || c == CharSetApi::UTF_8_BOM) {
      if (ctrl) return binary();
      if (high && t == TYPE_TEXT && ValidUtf8(s, n)) t = TYPE_UNICODE;
    } else if (IsUtf16Set(c)) {
      if (!plain && !bom8) {
        t = TYPE_UNICODE;
        if (mark16 || (n >= 2 && unit16(0) == 0)) return binary();
        if (!ConvertedLooksLikeText(c, s, n, cut)) return binary();
      }
    } else if (IsUtf32Set(c)) {
      if (!plain && !bom8) {
        t = TYPE_UNICODE;
        const unsigned unit32 = n >= 4 ? unit16(0) | (unit16(2) << 16) : 1;
        if (unit32 == 0x0000FEFF || unit32 == 0xFFFE0000) {
          // A UTF-32 byte-order mark: Unicode text.
        } else if (mark16) {
          return binary();
        } else if (!ConvertedLooksLikeText(c, s, n, cut)) {
          return binary();
        }
      }
    } else {
      if (ctrl) return binary();
      if (high && !bom8) {
        std::string utf8;
        bool haveConverter = false;
        if (ConvertSample(c, s, n, 3, cut, &utf8, &haveConverter)) t = TYPE_UNICODE;
      }
    }
  }

  if (t == TYPE_UNICODE) {
    if (high && detectUtf8 == 1 && ValidUtf8(s, n)) t = TYPE_UTF8;
    if (TunableTable::Value(kTuneFilesysDetectunicode) == 0 && t == TYPE_UNICODE) t = TYPE_TEXT;
  }
  return exec ? t | TYPE_M_EXEC : t;
}

}  // namespace

int64_t FileSys::SniffSampleSize(int sampleSize) {
  int64_t size = TunableTable::Value(kTuneFilesysBinaryscan);
  if (sampleSize >= 0 && size == 0) size = sampleSize;
  // No sample would type every file as empty.
  if (size <= 0) size = kDefaultSample;
  return size;
}

uint32_t FileSys::SniffSample(const char* sample, int64_t n, int64_t fileSize, bool exec,
                              int sampleSize) {
  int64_t size = SniffSampleSize(sampleSize);
  if (fileSize > 0 && fileSize < size) size = fileSize;
  if (n > size) n = size;
  if (n <= 0) return TYPE_EMPTY;
  // More bytes beyond the sample: a character cut at its end says nothing about the file.
  const bool cut = n == size && (fileSize < 0 || fileSize > n);
  return SampleType(reinterpret_cast<const unsigned char*>(sample), static_cast<int>(n), exec, cut,
                    &contentCharset_);
}

uint32_t FileSys::SniffType(int sampleSize) {
  int64_t size = SniffSampleSize(sampleSize);

  // No file has such a name.
  if (RefuseNulPath(nullptr)) return TYPE_MISSING;
  const int st = Stat();
  if (st & STAT_SYMLINK) return TYPE_SYMLINK;
  if (!(st & STAT_EXISTS)) return TYPE_MISSING;
  if (st & STAT_DIR) return TYPE_DIRECTORY;
  if (st & STAT_SPECIAL) return TYPE_SPECIAL;
  if (st & STAT_EMPTY) return TYPE_EMPTY;
  const bool exec = (st & STAT_EXEC) != 0;

  // The sample is read as bytes, whatever this object's variant would make of them.
  FileIOBinary f;
  f.SetPath(path_);
  Error e;
  f.Open(FOM_READ, &e);
  if (e.Test()) return TYPE_UNREADABLE;
  // Never more room than the file has bytes.
  const int64_t fileSize = f.FileSize();
  if (fileSize > 0 && fileSize < size) size = fileSize;
  std::unique_ptr<unsigned char[]> sample(new unsigned char[static_cast<size_t>(size)]);
  int64_t got = 0;
  while (got < size) {
    const int want = static_cast<int>(size - got < (1 << 30) ? size - got : (1 << 30));
    const int n = f.Read(reinterpret_cast<char*>(sample.get()) + got, want, &e);
    if (n <= 0 || e.Test()) break;
    got += n;
  }
  Error closeError;
  f.Close(&closeError);
  // A file whose bytes cannot be read is unreadable, not empty.
  if (e.Test()) return TYPE_UNREADABLE;
  if (got == 0) return TYPE_EMPTY;
  // More bytes beyond the sample: a character cut at its end says nothing about the file.
  const bool cut = got == size && (fileSize < 0 || fileSize > got);
  return SampleType(sample.get(), static_cast<int>(got), exec, cut, &contentCharset_);
}
