// The diff step the client users of the script bindings share: temporary output, FileDiff, reading
// the result back, clean-up.
#include "files/diff/difflines.h"

#include <memory>

#include "files/diff/diffflags.h"
#include "files/diff/filediff.h"
#include "files/filesys.h"
#include "support/error.h"

bool DiffableAsText(const FileSys* file) {
  switch (file->type_ & kTypeKindMask) {
    case TYPE_TEXT:
    case TYPE_UNICODE:
    case TYPE_UTF16:
    case TYPE_UTF8:
      return true;
    default:
      return false;
  }
}

void DiffToLines(FileSys* left, FileSys* right, const char* diffFlags, std::vector<StrBuf>* lines,
                 Error* e) {
  if (!DiffableAsText(left) || !DiffableAsText(right)) {
    if (left->ContentDiffers(right, e)) lines->emplace_back(StrPtr(kFilesDifferLine));
    return;
  }

  // The inputs are read as bytes (the diff itself handles line ends); the output is read back in
  // the left file's type so that its line ends and charset come out as the user's file has them.
  std::unique_ptr<FileSys> a(FileSys::MakeForType(TYPE_BINARY));
  std::unique_ptr<FileSys> b(FileSys::MakeForType(TYPE_BINARY));
  std::unique_ptr<FileSys> out(FileSys::MakeForType(left->type_));
  if (!out) out.reset(FileSys::MakeForType(TYPE_TEXT));
  a->SetPath(*left->Path());
  b->SetPath(*right->Path());
  out->SetGlobalTempName();
  out->SetDeleteOnClose();
  DiffFlags flags(diffFlags);
  {
    FileDiff diff;
    diff.SetInputs(a.get(), b.get(), flags, e);
    if (!e->Test()) diff.SetOutputPath(out->Path()->Text(), e);
    if (!e->Test()) {
      diff.WriteDiff(flags);
      diff.CloseOutput(e);
    }
  }
  if (!e->Test()) {
    out->Open(FOM_READ, e);
    StrBuf line;
    int got;
    while (!e->Test() && (got = out->ReadLine(&line, e)) != 0) {
      if (got > 0 || !line.Empty()) lines->push_back(line);
    }
    Error ignored;  // a file only read from: its close loses nothing
    out->Close(&ignored);
  }
  out->Cleanup();
}
