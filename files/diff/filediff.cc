// The diff writers.
#include "files/diff/filediff.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "files/diff/difffilereader.h"
#include "files/diff/diffoutput.h"
#include "files/filesys.h"
#include "support/error.h"

namespace {
// The leading line feed ends the unfinished line first: a removed last line "b" comes out as "-b",
// then the marker on a line of its own.
constexpr char kNoNewlineMarker[] = "\n\\ No newline at end of file\n";
// A short diff, the common case (a resolve diffs many small files), fits the first buffer; a long
// one is written in blocks of the largest, which keeps the write calls few.
constexpr size_t kOutputBufferFirst = size_t{16} << 10;
constexpr size_t kOutputBufferMost = size_t{1} << 20;
}  // namespace

// analysis_ was built on raw pointers to both sequences, so it goes before them. The result of
// fclose is dropped here; CloseOutput is the call that reports a failed write.
FileDiff::~FileDiff() {
  analysis_.reset();
  a_.reset();
  b_.reset();
  if (ownsOutput_ && out_) std::fclose(out_);
}

// Comes before WriteDiff, which needs the analysis made here. The address of flags is kept, not a
// copy, so the object has to outlive its use. On a first call, an error leaves analysis_ null, and
// WriteDiff then writes nothing.
void FileDiff::SetInputs(FileSys* fileA, FileSys* fileB, const DiffFlags& flags, Error* e) {
  flags_ = &flags;
  a_ = std::make_unique<Sequence>(fileA, flags, e);
  if (e->Test()) return;
  b_ = std::make_unique<Sequence>(fileB, flags, e);
  if (e->Test()) return;
  analysis_ = std::make_unique<DiffAnalysis>(a_.get(), b_.get(), quick_);
}

// The stream stays the caller's: neither CloseOutput nor the destructor closes it.
void FileDiff::SetOutputFile(FILE* out) {
  out_ = out;
  ownsOutput_ = false;
  newline_ = "\n";
  unitLineEndingMode_ = 2;
}

void FileDiff::SetOutputPath(const char* path, Error* e) {
  FILE* f = OpenGrowingOutput(path, kOutputBufferFirst, kOutputBufferMost);
  if (!f) {
    e->SetOsError("write", path, errno);
    return;
  }
  SetOwnedOutput(f);
}

// Takes over the stream, which CloseOutput or else the destructor closes.
void FileDiff::SetOwnedOutput(FILE* out) {
  out_ = out;
  ownsOutput_ = true;
}

// The first failure found is the one reported, and an error already in e is kept. The stream is
// closed whatever happened before, and out_ is cleared so that the destructor does not close it
// again.
void FileDiff::CloseOutput(Error* e) {
  if (!ownsOutput_ || !out_) return;
  int code = 0;
  if (std::fflush(out_) != 0) code = errno;
  // An earlier write may have failed with its errno long overwritten, so a general code stands for
  // it.
  if (!code && std::ferror(out_)) code = EIO;
  // For a stream from SetOutputPath, fflush only moves bytes into the growing buffer. A short diff
  // reaches the file here, so a full disk may show only now.
  if (std::fclose(out_) != 0 && !code) code = errno;
  out_ = nullptr;
  ownsOutput_ = false;
  if (code && !e->Test()) e->SetOsError("write", "diff", code);
}

// Writes units from (counted from 0) up to but not including to, seeking once and then moving
// forward. An empty range returns true, so WriteGroup adds no marker for it. The unlocked writes
// rely on the lock WriteDiff holds.
bool FileDiff::WriteLines(Sequence* s, int32_t from, int32_t to, const char* prefix) {
  bool endsWithLF = true;
  if (from >= to) return endsWithLF;
  s->SeekUnit(from);
  const size_t prefixLength = std::strlen(prefix);
  for (int32_t i = from; i < to; ++i) {
    if (prefixLength) fwrite_unlocked(prefix, 1, prefixLength, out_);
    endsWithLF = s->WriteUnits(out_, i + 1, unitLineEndingMode_);
  }
  return endsWithLF;
}

// The marker keeps the next line of the output (a header, or "---") from being joined to a last
// line that has no line end.
void FileDiff::WriteGroup(Sequence* s, int32_t from, int32_t to, const char* prefix) {
  if (!WriteLines(s, from, to, prefix)) std::fputs(kNoNewlineMarker, out_);
}

void FileDiff::WriteDiff(const DiffFlags& flags) {
  if (!out_ || !analysis_) return;
  // The writers use the unlocked stream calls; the stream is held for them here.
  flockfile(out_);
  // Each writer has to return here so that the lock is released. A style outside the list writes
  // nothing.
  switch (flags.style) {
    case DiffFlags::kNormal:
      WriteNormal();
      break;
    case DiffFlags::kContext:
    case DiffFlags::kUnified:
      WriteHunks(flags.style, flags.ContextLines());
      break;
    case DiffFlags::kRcs:
      WriteRcs();
      break;
    case DiffFlags::kHtml:
      WriteHtml();
      break;
    case DiffFlags::kSummary:
      WriteSummary();
      break;
    default:
      break;
  }
  funlockfile(out_);
}

// --- Normal

void FileDiff::WriteNormal() {
  // A run is a stretch common to both files, and a change is the gap between one run and the next.
  // Run ends are exclusive and count from 0, so an end is also the number, from 1, of the last
  // line before it. With a, b, c against a, B, c the gap is 1 to 2 on both sides, which gives
  // "2c2".
  for (const DiffRun* p = analysis_->FirstRun(); p && p->next; p = p->next) {
    const DiffRun* n = p->next;
    const bool hasA = n->aStart > p->aEnd, hasB = n->bStart > p->bEnd;
    if (!hasA && !hasB) continue;
    char letter;
    int32_t a1, b1;
    if (hasA && hasB) {
      letter = 'c', a1 = p->aEnd + 1, b1 = p->bEnd + 1;
    } else if (hasA) {
      // The side without lines is numbered by the line before the gap: dropping the second of two
      // lines gives "2d1".
      letter = 'd', a1 = p->aEnd + 1, b1 = p->bEnd;
    } else {
      letter = 'a', a1 = p->aEnd, b1 = p->bEnd + 1;
    }
    std::fprintf(out_, "%d", a1);
    if (a1 < n->aStart) std::fprintf(out_, ",%d", n->aStart);
    std::fprintf(out_, "%c%d", letter, b1);
    if (b1 < n->bStart) std::fprintf(out_, ",%d", n->bStart);
    std::fputs(newline_, out_);
    WriteGroup(a_.get(), p->aEnd, n->aStart, "< ");
    if (letter == 'c') std::fprintf(out_, "---%s", newline_);
    WriteGroup(b_.get(), p->bEnd, n->bStart, "> ");
  }
}

// --- Context and unified

void FileDiff::WriteHunks(int style, int32_t context) {
  // The context count can be the largest 32-bit value, so doubling it or adding it to a line
  // number needs 64 bits.
  const int64_t c = context;
  const int32_t na = a_->Count(), nb = b_->Count();
  const DiffRun* s = analysis_->FirstRun();
  while (s && s->next) {
    // The hunk grows over each common run of at most 2 * c lines, because the context on its two
    // sides would meet or overlap. With c = 3, six common lines join two changes and seven part
    // them. The last run always ends the hunk.
    const DiffRun* e = s->next;
    while (e->next && static_cast<int64_t>(e->aEnd) - e->aStart <= 2 * c) e = e->next;
    const int32_t aFrom = static_cast<int32_t>(std::max<int64_t>(s->aEnd - c, 0));
    const int32_t aTo = static_cast<int32_t>(std::min<int64_t>(e->aStart + c, na));
    const int32_t bFrom = static_cast<int32_t>(std::max<int64_t>(s->bEnd - c, 0));
    const int32_t bTo = static_cast<int32_t>(std::min<int64_t>(e->bStart + c, nb));
    if (style == DiffFlags::kContext) {
      WriteContextHunk(s, e, aFrom, aTo, bFrom, bTo);
    } else {
      WriteUnifiedHunk(s, e, aFrom, aTo, bFrom, bTo);
    }
    // The closing run also opens the next hunk, giving context to both.
    s = e;
  }
}

void FileDiff::WriteContextHunk(const DiffRun* s, const DiffRun* e, int32_t aFrom, int32_t aTo,
                                int32_t bFrom, int32_t bTo) {
  std::fprintf(out_, "***************%s", newline_);
  std::fprintf(out_, "*** %d,%d ****%s", aFrom + 1, aTo, newline_);
  int32_t position = aFrom;
  bool any = false;
  for (const DiffRun* p = s; p != e; p = p->next) {
    const DiffRun* n = p->next;
    // A pure insertion has nothing to show on this side. Position stays put, so the common lines
    // around it come out together with the next group.
    if (n->aStart == p->aEnd) continue;
    WriteGroup(a_.get(), position, p->aEnd, "  ");
    WriteGroup(a_.get(), p->aEnd, n->aStart, n->bStart > p->bEnd ? "! " : "- ");
    position = n->aStart;
    any = true;
  }
  // A side without changes of its own gets its header alone.
  if (any) WriteGroup(a_.get(), position, aTo, "  ");

  std::fprintf(out_, "--- %d,%d ----%s", bFrom + 1, bTo, newline_);
  position = bFrom;
  any = false;
  for (const DiffRun* p = s; p != e; p = p->next) {
    const DiffRun* n = p->next;
    if (n->bStart == p->bEnd) continue;
    WriteGroup(b_.get(), position, p->bEnd, "  ");
    WriteGroup(b_.get(), p->bEnd, n->bStart, n->aStart > p->aEnd ? "! " : "+ ");
    position = n->bStart;
    any = true;
  }
  if (any) WriteGroup(b_.get(), position, bTo, "  ");
}

void FileDiff::WriteUnifiedHunk(const DiffRun* s, const DiffRun* e, int32_t aFrom, int32_t aTo,
                                int32_t bFrom, int32_t bTo) {
  // An empty range is numbered by the line before it, as readers of this format (patch among
  // them) take it; numbering it by the line after would put a hunk without context one line late.
  const int32_t aCount = aTo - aFrom, bCount = bTo - bFrom;
  // Appending b after a single line a with no context gives "@@ -1,0 +2,1 @@".
  std::fprintf(out_, "@@ -%d,%d +%d,%d @@%s", aCount ? aFrom + 1 : aFrom, aCount,
               bCount ? bFrom + 1 : bFrom, bCount, newline_);
  int32_t position = aFrom;
  for (const DiffRun* p = s; p != e; p = p->next) {
    const DiffRun* n = p->next;
    // Common lines are taken from the first file, so where the comparison ignores blanks its
    // spelling is the one shown.
    WriteGroup(a_.get(), position, p->aEnd, " ");
    WriteGroup(a_.get(), p->aEnd, n->aStart, "-");
    WriteGroup(b_.get(), p->bEnd, n->bStart, "+");
    position = n->aStart;
  }
  WriteGroup(a_.get(), position, aTo, " ");
}

// --- RCS, HTML, summary

void FileDiff::WriteRcs() {
  for (const DiffRun* p = analysis_->FirstRun(); p && p->next; p = p->next) {
    const DiffRun* n = p->next;
    if (n->aStart > p->aEnd) {
      std::fprintf(out_, "d%d %d%s", p->aEnd + 1, n->aStart - p->aEnd, newline_);
    }
    if (n->bStart > p->bEnd) {
      std::fprintf(out_, "a%d %d%s", n->aStart, n->bStart - p->bEnd, newline_);
      // The command's count covers just these lines, so no marker is added for a missing line end.
      WriteLines(b_.get(), p->bEnd, n->bStart, "");
    }
  }
}

void FileDiff::WriteHtml() {
  const DiffRun* p = analysis_->FirstRun();
  for (; p && p->next; p = p->next) {
    const DiffRun* n = p->next;
    WriteLines(a_.get(), p->aStart, p->aEnd, "");
    std::fputs("<font color=red>", out_);
    WriteLines(a_.get(), p->aEnd, n->aStart, "");
    std::fputs("</font><font color=blue>", out_);
    WriteLines(b_.get(), p->bEnd, n->bStart, "");
    std::fputs("</font>", out_);
  }
  // The loop stops at the last run with its common lines still unwritten.
  if (p) WriteLines(a_.get(), p->aStart, p->aEnd, "");
}

void FileDiff::WriteSummary() {
  int added = 0, addedLines = 0, deleted = 0, deletedLines = 0;
  int changed = 0, changedA = 0, changedB = 0;
  for (const DiffRun* p = analysis_->FirstRun(); p && p->next; p = p->next) {
    const DiffRun* n = p->next;
    // A gap with lines on both sides is one changed chunk, counted separately for each file;
    // otherwise it is an addition or a deletion.
    const int32_t la = n->aStart - p->aEnd, lb = n->bStart - p->bEnd;
    if (la && lb) {
      ++changed, changedA += la, changedB += lb;
    } else if (lb) {
      ++added, addedLines += lb;
    } else if (la) {
      ++deleted, deletedLines += la;
    }
  }
  std::fprintf(out_,
               "add %d chunks %d lines\ndeleted %d chunks %d lines\nchanged %d chunks %d / %d "
               "lines\n",
               added, addedLines, deleted, deletedLines, changed, changedA, changedB);
}

// --- A whole file deleted

// Lines are cut at LF only (a CR stays in its line) and may be of any length; a last line without
// a line end gets the marker, as in every hunk.
void FileDiff::WriteDeletedUnified(FileSys* file, Error* e) {
  if (!out_) return;
  DiffFileReader reader;
  reader.Open(file, e);
  if (e->Test()) return;
  // The header needs the line count before any text, so the file is read twice: once to count,
  // once to write.
  int64_t lines = 0;
  bool open = false;
  for (;;) {
    const char* p = reader.Cursor();
    if (p == reader.End()) {
      if (reader.Fill() == 0) break;
      continue;
    }
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', reader.End() - p));
    if (nl) {
      ++lines;
      open = false;
      reader.SetCursor(nl + 1);
    } else {
      // A line may span several fills, so it is only noted as open and counted once, at its line
      // feed or after the loop.
      open = true;
      reader.SetCursor(reader.End());
    }
  }
  if (open) ++lines;
  // Fill returns 0 on a failure as well as at the end, so the error is checked before anything is
  // written.
  if (reader.ReadError()->Test()) {
    e->MergeFrom(*reader.ReadError());
    return;
  }
  reader.Seek(0);
  std::fprintf(out_, "@@ -%d,%lld +0,0 @@\n", lines ? 1 : 0, static_cast<long long>(lines));
  bool atLineStart = true;
  for (;;) {
    const char* p = reader.Cursor();
    if (p == reader.End()) {
      if (reader.Fill() == 0) break;
      continue;
    }
    // A line continued from the previous fill gets no second prefix.
    if (atLineStart) std::fputc('-', out_);
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', reader.End() - p));
    const char* stop = nl ? nl + 1 : reader.End();
    std::fwrite(p, 1, static_cast<size_t>(stop - p), out_);
    reader.SetCursor(stop);
    atLineStart = nl != nullptr;
  }
  if (!atLineStart) std::fputs(kNoNewlineMarker, out_);
  // A failure in this second pass leaves the part already written in the output.
  if (reader.ReadError()->Test()) e->MergeFrom(*reader.ReadError());
}
