// Fuzzes the diff of two arbitrary inputs. The first byte picks the context lines and a unit, the
// next two the length of the first file; the rest is the second file. With line units every style
// that can be read back (normal, context, unified, RCS) must turn the first file into the second;
// with every unit the run list must keep its invariants.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "files/diff/diffanalysis.h"
#include "files/diff/diffflags.h"
#include "files/diff/filediff.h"
#include "files/diff/sequence.h"
#include "files/diff/testing/diff_apply.h"
#include "files/filesys.h"
#include "platform/testing/fuzz_tempdir.h"
#include "support/error.h"

namespace {

// Writes two inputs to files, runs them through FileDiff once per style and rebuilds the second
// file from the outputs that can be read back. After that it builds two Sequences and a
// DiffAnalysis directly and walks the run list, which checks the units whose output is not read
// back. The files a, b and out are overwritten on each call, so nothing carries over between
// inputs. A failed check ends the process with abort.
const std::string& Dir() { return platform::testing::FuzzTempDir("z7-filediff-fuzz"); }

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete before anything opens it.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<FileSys> Binary(const std::string& path) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_BINARY));
  f->SetPath(StrPtr(path.c_str()));
  return f;
}

// Runs are the stretches both files share, and the gaps between them are the changes. The first
// must start at unit 0 of both files even if it is empty, and the last must end at both counts;
// otherwise a change at either end would be lost.
void CheckRuns(const DiffAnalysis& analysis, Sequence* a, Sequence* b) {
  const DiffRun* r = analysis.FirstRun();
  if (!r || r->aStart != 0 || r->bStart != 0) std::abort();
  for (; r; r = r->next) {
    if (r->aEnd - r->aStart != r->bEnd - r->bStart || r->aStart > r->aEnd) std::abort();
    for (int32_t k = 0; k < r->aEnd - r->aStart; ++k) {
      if (!a->Equal(r->aStart + k, b, r->bStart + k)) std::abort();
    }
    if (r->next) {
      // A gap may be empty on one side, as for a pure insertion, but a run may not step back into
      // the one before it.
      if (r->next->aStart < r->aEnd || r->next->bStart < r->bEnd) std::abort();
    } else if (r->aEnd != a->Count() || r->bEnd != b->Count()) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int context = data[0] & 7;
  const int unit = (data[0] >> 3) % 6;
  // The length is cut to what is left: with 6 bytes in all and a stored length of 5, the first
  // file gets all 3 remaining bytes and the second is empty.
  const size_t aLength = std::min<size_t>((data[1] << 8) | data[2], size - 3);
  const std::string a(reinterpret_cast<const char*>(data) + 3, aLength);
  const std::string b(reinterpret_cast<const char*>(data) + 3 + aLength, size - 3 - aLength);
  const std::string pa = Dir() + "/a", pb = Dir() + "/b", out = Dir() + "/out";
  Write(pa, a);
  Write(pb, b);
  auto fa = Binary(pa), fb = Binary(pb);

  const std::string c = std::to_string(context);
  const std::string styles[] = {"", "u" + c, "c" + c, "n", "s", "h", "v"};
  for (const std::string& style : styles) {
    std::string letters = style;
    if (unit == 2) letters += "l";
    if (unit == 3) letters += "b";
    if (unit == 4) letters += "w";
    DiffFlags flags(letters.c_str());
    Error e;
    {
      FileDiff diff;
      diff.SetInputs(fa.get(), fb.get(), flags, &e);
      diff.SetOutputPath(out.c_str(), &e);
      if (e.Test()) std::abort();
      diff.WriteDiff(flags);
      diff.CloseOutput(&e);
      if (e.Test()) std::abort();
    }
    if (flags.unit != DiffFlags::kLines || flags.style > DiffFlags::kRcs) continue;
    const std::string text = Read(out);
    std::optional<std::string> back;
    switch (flags.style) {
      case DiffFlags::kNormal:
        back = files::testing::ApplyNormal(a, text);
        break;
      case DiffFlags::kUnified:
        back = files::testing::ApplyUnified(a, text);
        break;
      case DiffFlags::kContext:
        back = files::testing::ApplyContext(a, text);
        break;
      default:
        back = files::testing::ApplyRcs(a, text);
        break;
    }
    if (!back || *back != b) std::abort();
  }

  DiffFlags flags;
  // Set directly, since the letters above stand for units 2, 3 and 4 only.
  flags.unit = unit;
  Error e;
  Sequence sa(fa.get(), flags, &e), sb(fb.get(), flags, &e);
  if (e.Test()) std::abort();
  DiffAnalysis analysis(&sa, &sb, 0);
  CheckRuns(analysis, &sa, &sb);
  return 0;
}
