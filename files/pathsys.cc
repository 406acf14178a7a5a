// The path base class and the factories that choose a path class.
#include "files/pathsys.h"

#include "files/pathnt.h"
#include "files/pathposix.h"
#include "support/charset.h"

// Make and MakeOwned both end in MakeOfKind, so construction and the initial character set are
// handled in one place.
PathSys::~PathSys() = default;

void PathSys::SetPathCharset(int) {}

PathSys* PathSys::Make() { return MakeOfKind(kHostKind); }

std::unique_ptr<PathSys> PathSys::MakeOwned() { return std::unique_ptr<PathSys>(Make()); }

PathSys* PathSys::MakeOfKind(Kind kind) {
  PathSys* path = nullptr;
  switch (kind) {
    case Kind::kNT:
      path = new PathNT;
      break;
    case Kind::kPosix:
      path = new PathPosix;
      break;
  }
  // A new Kind needs its own case above, since path would still be null here.
  path->SetPathCharset(GetCurrentCharSet());
  return path;
}

// Names PathPosix directly rather than consulting kHostKind, so the two must change together.
const char* PathSys::OsName() { return PathPosix::OsName(); }
