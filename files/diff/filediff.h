// FileDiff, the built-in two-file diff: builds the Sequences and the DiffAnalysis of two files and
// writes the result to a C stream in one of six styles (normal, context, unified, RCS, HTML,
// summary); it also writes a whole file as deleted, in unified style.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "files/diff/diffanalysis.h"
#include "files/diff/diffflags.h"
#include "files/diff/sequence.h"

class Error;
class FileSys;

// Calling order: parse the DiffFlags, SetInputs, SetOutputFile or SetOutputPath, WriteDiff (or
// WriteDeletedUnified), CloseOutput. One thread; the two files stay open in their sequences until
// the FileDiff goes. The writers check nothing: call them only after SetInputs succeeded. Write
// errors on the stream surface at CloseOutput.
class FileDiff {
 public:
  FileDiff() = default;
  ~FileDiff();
  FileDiff(const FileDiff&) = delete;
  FileDiff& operator=(const FileDiff&) = delete;

  // Reads both files (not owned; they must outlive this object) and runs the analysis; each step
  // runs only when e holds nothing worse than information.
  void SetInputs(FileSys* fileA, FileSys* fileB, const DiffFlags& flags, Error* e);
  // Writes to an existing stream (not owned); header lines end in "\n" and CR LF in units is
  // written as LF.
  void SetOutputFile(FILE* out);
  // Opens path for writing (binary, not inherited by child processes) as an owned output; units
  // are copied as they are. Its buffer starts small and grows with the output, so a short diff
  // costs little memory. A failure reports the system's error with "write" and the path.
  void SetOutputPath(const char* path, Error* e);
  // Takes over an open stream (owned from here on) as SetOutputPath does with the one it opens:
  // units are copied as they are, and CloseOutput or the destructor closes it.
  void SetOwnedOutput(FILE* out);
  // Writes the diff in flags' style; a style outside 0 to 5 writes nothing.
  void WriteDiff(const DiffFlags& flags);
  // Writes the whole file (opened and closed here) as one unified hunk of deleted lines. A file
  // that cannot be read leaves its error in e and nothing written.
  void WriteDeletedUnified(FileSys* file, Error* e);
  // Flushes and closes an owned output; a failure reports the system's error with "write" and
  // "diff" unless e already holds a warning or worse.
  void CloseOutput(Error* e);

  const DiffAnalysis* Analysis() const { return analysis_.get(); }

 private:
  // Lines [from, to) of s, each after prefix; then, when the last byte written was not LF, the
  // marker line that says so.
  void WriteGroup(Sequence* s, int32_t from, int32_t to, const char* prefix);
  // The same without the marker: whether nothing was written or the last byte was LF.
  bool WriteLines(Sequence* s, int32_t from, int32_t to, const char* prefix);

  void WriteNormal();
  void WriteHunks(int style, int32_t context);
  void WriteContextHunk(const DiffRun* s, const DiffRun* e, int32_t aFrom, int32_t aTo,
                        int32_t bFrom, int32_t bTo);
  void WriteUnifiedHunk(const DiffRun* s, const DiffRun* e, int32_t aFrom, int32_t aTo,
                        int32_t bFrom, int32_t bTo);
  void WriteRcs();
  void WriteHtml();
  void WriteSummary();

  std::unique_ptr<Sequence> a_;
  std::unique_ptr<Sequence> b_;
  std::unique_ptr<DiffAnalysis> analysis_;
  FILE* out_ = nullptr;
  bool ownsOutput_ = false;
  const DiffFlags* flags_ = nullptr;
  int unitLineEndingMode_ = 0;
  // What ends header lines: the host's line end (LF here) for a path opened by SetOutputPath.
  const char* newline_ = "\n";
  int quick_ = 0;
};
