// Translated text files written and read through the file objects beside a plain loop doing the
// same work in the same run: write() or read() in 64 KB pieces, the line-end translation done by
// hand, and iconv for the character set. Three kinds: plain text with CR LF line ends
// (FileIOBuffer), UTF-16 through FileIOUTF16 (its byte-order mark, LF line ends), and Shift-JIS
// with CR LF line ends through FileIOUnicode and a converter (iconv's CP932 on the reference side).
// Before timing, each side's file (writes) or text (reads) must equal the other's; every timed run
// is checked again.
//
// Flag (removed before Google Benchmark reads the rest): --bytes=N, the size of the UTF-8 text
// (default 64M).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "files/filesys.h"
#include "support/charcvt.h"
#include "support/charset.h"
#include "support/error.h"

namespace {

int64_t g_bytes = 64 << 20;
constexpr size_t kPiece = 64 << 10;

enum Kind { kCrLf, kUtf16, kShiftJis };
const char* const kKindNames[] = {"CR LF text", "UTF-16", "Shift-JIS CR LF"};

struct KindInfo {
  uint32_t type;
  int charset;            // the converter's side for FileIOUnicode, 0 for none
  const char* iconvName;  // the file's character set as iconv names it, null for none
  bool crlf;              // the file holds CR LF line ends
  const char* mark;       // bytes the file starts with
};

const KindInfo kKinds[] = {
    {TYPE_TEXT | TYPE_L_CRLF, 0, nullptr, true, ""},
    {TYPE_UTF16 | TYPE_L_LF, 0, "UTF-16LE", false, "\xFF\xFE"},
    {TYPE_UNICODE | TYPE_L_CRLF, CharSetApi::SHIFTJIS, "CP932", true, ""},
};

uint64_t g_state = 0x2545F4914F6CDD1Dull;
uint64_t Next() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  return g_state;
}

void PutUtf8(uint32_t v, std::string* out) {
  *out += static_cast<char>(0xE0 | (v >> 12));
  *out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
  *out += static_cast<char>(0x80 | (v & 0x3F));
}

// UTF-8 lines of 20 to 90 characters: ASCII letters and blanks, or (japanese) a mix with kana and
// a few kanji, all of which Shift-JIS holds.
std::string MakeText(bool japanese) {
  static const uint32_t kKanji[] = {0x65E5, 0x672C, 0x8A9E, 0x6587, 0x5B57, 0x5217, 0x6642, 0x9593};
  std::string text;
  text.reserve(static_cast<size_t>(g_bytes) + 400);
  while (static_cast<int64_t>(text.size()) < g_bytes) {
    for (int n = 20 + static_cast<int>(Next() % 71); n > 0; --n) {
      const uint64_t r = Next() % 40;
      if (japanese && r < 12) {
        PutUtf8(0x3041 + static_cast<uint32_t>(Next() % 83), &text);
      } else if (japanese && r < 14) {
        PutUtf8(kKanji[Next() % 8], &text);
      } else {
        text += r < 34 ? static_cast<char>('a' + r % 26) : ' ';
      }
    }
    text += '\n';
  }
  return text;
}

// --- The reference: plain calls and iconv

std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/z7-textfile-bench-" +
         std::to_string(getpid()) + "-" + name;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// iconv of one piece after what the last piece left over (a character cut at its end); the output
// is appended to out and the cut character stays in carry. False on invalid input.
bool IconvPiece(iconv_t cd, std::string* carry, const char* data, size_t n, std::vector<char>* room,
                size_t* outLength) {
  carry->append(data, n);
  char* s = carry->data();
  size_t left = carry->size();
  if (room->size() < left * 4 + 16) room->resize(left * 4 + 16);
  char* d = room->data();
  size_t space = room->size();
  if (iconv(cd, &s, &left, &d, &space) == static_cast<size_t>(-1) && errno != EINVAL) return false;
  *outLength = static_cast<size_t>(d - room->data());
  carry->erase(0, carry->size() - left);
  return true;
}

// LF to CR LF.
size_t ToCrLf(const char* p, size_t n, char* out) {
  char* d = out;
  for (const char* end = p + n; p < end;) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const size_t take = nl ? static_cast<size_t>(nl - p) : static_cast<size_t>(end - p);
    std::memcpy(d, p, take);
    d += take;
    p += take;
    if (nl) {
      *d++ = '\r';
      *d++ = '\n';
      ++p;
    }
  }
  return static_cast<size_t>(d - out);
}

// CR LF to LF (a lone CR stays), a CR that ends the piece held in *pendingCr for the next one.
void FromCrLf(const char* p, size_t n, bool* pendingCr, std::string* out) {
  const char* end = p + n;
  if (*pendingCr) {
    *pendingCr = false;
    if (p == end || *p != '\n') out->push_back('\r');
  }
  while (p < end) {
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', end - p));
    if (!cr) {
      out->append(p, end);
      return;
    }
    out->append(p, cr);
    p = cr + 1;
    if (p == end) {
      *pendingCr = true;
      return;
    }
    if (*p != '\n') out->push_back('\r');
  }
}

bool ReferenceWrite(const KindInfo& k, const std::string& text, const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  iconv_t cd = k.iconvName ? iconv_open(k.iconvName, "UTF-8") : reinterpret_cast<iconv_t>(-1);
  if (k.iconvName && cd == reinterpret_cast<iconv_t>(-1)) ok = false;
  const size_t markLength = std::strlen(k.mark);
  if (markLength && write(fd, k.mark, markLength) != static_cast<ssize_t>(markLength)) ok = false;
  std::vector<char> lines(2 * kPiece), room;
  std::string carry;
  for (size_t at = 0; ok && at < text.size(); at += kPiece) {
    const size_t n = std::min(kPiece, text.size() - at);
    const char* p = text.data() + at;
    size_t length = n;
    if (k.crlf) {
      length = ToCrLf(p, n, lines.data());
      p = lines.data();
    }
    if (k.iconvName) {
      ok = IconvPiece(cd, &carry, p, length, &room, &length);
      p = room.data();
    }
    ok = ok && write(fd, p, length) == static_cast<ssize_t>(length);
  }
  if (k.iconvName && cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  return close(fd) == 0 && ok && carry.empty();
}

bool ReferenceRead(const KindInfo& k, const std::string& path, std::string* out) {
  out->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  iconv_t cd = k.iconvName ? iconv_open("UTF-8", k.iconvName) : reinterpret_cast<iconv_t>(-1);
  if (k.iconvName && cd == reinterpret_cast<iconv_t>(-1)) ok = false;
  std::vector<char> piece(kPiece), room;
  std::string carry;
  bool pendingCr = false;
  size_t skip = std::strlen(k.mark);
  for (ssize_t n; ok && (n = read(fd, piece.data(), kPiece)) > 0;) {
    const char* p = piece.data();
    size_t length = static_cast<size_t>(n);
    const size_t dropped = std::min(skip, length);
    p += dropped;
    length -= dropped;
    skip -= dropped;
    if (k.iconvName) {
      ok = IconvPiece(cd, &carry, p, length, &room, &length);
      p = room.data();
    }
    if (k.crlf) {
      FromCrLf(p, length, &pendingCr, out);
    } else {
      out->append(p, length);
    }
  }
  if (pendingCr) out->push_back('\r');
  if (k.iconvName && cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  return close(fd) == 0 && ok && carry.empty();
}

// --- Ours: the file objects

std::unique_ptr<FileSys> MakeFile(const KindInfo& k, const std::string& path) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(k.type));
  f->SetPath(StrPtr(path.c_str()));
  f->perms_ = PERM_RW;
  return f;
}

bool OursWrite(const KindInfo& k, const std::string& text, const std::string& path) {
  std::unique_ptr<FileSys> f = MakeFile(k, path);
  std::unique_ptr<CharSetCvt> cvt;
  if (k.charset) {
    cvt.reset(CharSetCvt::Create(CharSetApi::UTF_8, k.charset));
    f->SetTranslator(cvt.get());
  }
  Error e;
  f->Open(FOM_WRITE, &e);
  for (size_t at = 0; !e.Test() && at < text.size(); at += kPiece) {
    f->Write(text.data() + at, static_cast<int>(std::min(kPiece, text.size() - at)), &e);
  }
  f->Close(&e);
  return !e.Test();
}

bool OursRead(const KindInfo& k, const std::string& path, std::string* out) {
  out->clear();
  std::unique_ptr<FileSys> f = MakeFile(k, path);
  std::unique_ptr<CharSetCvt> cvt;
  if (k.charset) {
    cvt.reset(CharSetCvt::Create(k.charset, CharSetApi::UTF_8));
    f->SetTranslator(cvt.get());
  }
  Error e;
  f->Open(FOM_READ, &e);
  std::vector<char> piece(kPiece);
  for (int n; !e.Test() && (n = f->Read(piece.data(), static_cast<int>(kPiece), &e)) > 0;) {
    out->append(piece.data(), static_cast<size_t>(n));
  }
  Error closeError;
  f->Close(&closeError);
  return !e.Test();
}

struct Texts {
  std::string plain, japanese;
  Texts() : plain(MakeText(false)), japanese(MakeText(true)) {}
  const std::string& For(Kind kind) const { return kind == kShiftJis ? japanese : plain; }
};

const Texts& TheTexts() {
  static const Texts texts;
  return texts;
}

// Ends a round: the fault, or the kind's label and both sides' throughput.
void Report(benchmark::State& state, const std::string& fault, Kind kind, size_t bytes,
            const bench::Times& t) {
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  state.SetLabel(kKindNames[kind]);
  state.counters["ours_MBps"] = bench::MBps(static_cast<double>(bytes), t.ours_ns);
  state.counters["reference_MBps"] = bench::MBps(static_cast<double>(bytes), t.reference_ns);
}

void BM_Write(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const KindInfo& k = kKinds[kind];
  const std::string& text = TheTexts().For(kind);
  const std::string ours = TempPath("ours"), reference = TempPath("reference");
  std::string fault;
  if (!OursWrite(k, text, ours) || !ReferenceWrite(k, text, reference)) {
    fault = "a write failed";
  } else if (ReadAll(ours) != ReadAll(reference)) {
    fault = "our file differs from the reference's";
  }
  const bench::Times t = fault.empty() ? bench::Compare(
                                             state,
                                             [&] {
                                               if (!OursWrite(k, text, ours)) fault = "ours failed";
                                             },
                                             [&] {
                                               if (!ReferenceWrite(k, text, reference))
                                                 fault = "the reference failed";
                                             })
                                       : bench::Times{};
  if (fault.empty() && ReadAll(ours) != ReadAll(reference)) fault = "the files differ after timing";
  std::remove(ours.c_str());
  std::remove(reference.c_str());
  Report(state, fault, kind, text.size(), t);
}
BENCHMARK(BM_Write)->Arg(kCrLf)->Arg(kUtf16)->Arg(kShiftJis)->Iterations(5)->Unit(
    benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const KindInfo& k = kKinds[kind];
  const std::string& text = TheTexts().For(kind);
  const std::string path = TempPath("stored");
  std::string fault, ours, reference;
  ours.reserve(text.size());
  reference.reserve(text.size());
  // The stored file comes from the reference's writer, so our reader is checked against bytes our
  // writer did not make.
  if (!ReferenceWrite(k, text, path)) {
    fault = "cannot write the file";
  } else if (!OursRead(k, path, &ours) || !ReferenceRead(k, path, &reference)) {
    fault = "a read failed";
  } else if (ours != text || reference != text) {
    fault = "a read did not give the text back";
  }
  const bench::Times t = fault.empty() ? bench::Compare(
                                             state,
                                             [&] {
                                               if (!OursRead(k, path, &ours)) fault = "ours failed";
                                             },
                                             [&] {
                                               if (!ReferenceRead(k, path, &reference))
                                                 fault = "the reference failed";
                                             })
                                       : bench::Times{};
  if (fault.empty() && (ours != text || reference != text)) fault = "a timed read differs";
  std::remove(path.c_str());
  Report(state, fault, kind, text.size(), t);
}
BENCHMARK(BM_Read)->Arg(kCrLf)->Arg(kUtf16)->Arg(kShiftJis)->Iterations(5)->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv, {{"--bytes", &g_bytes, 1 << 10}});
}
