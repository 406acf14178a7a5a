// Windows paths, computed on any host: the class the server's Windows-form paths and the Windows
// examples of the system are handled with.
#pragma once

#include "files/pathsys.h"

// Windows paths: drive letters, UNC heads, "\" and "/" both separators, ASCII letters compared
// without regard to case, characters stepped with the path's character set so that a trail byte
// equal to "\" is never taken for a separator. Local paths are written with "\".
class PathNT : public PathSys {
 public:
  PathNT() = default;
  using PathSys::operator=;

  static const char* OsName() { return "NT"; }

  void JoinCanonical(const StrPtr& root, const StrPtr& canonical) override;
  // A drive-relative local path such as "D:name": on the root's own drive it is resolved against
  // the root; on another drive it stays as it is (that drive's current directory is the system's to
  // know).
  void JoinLocal(const StrPtr& root, const StrPtr& local) override;
  bool ToCanonical(const StrPtr& root, StrBuf* out) override;
  bool StepToParent(StrBuf* last) override;
  bool IsUnder(const StrPtr& root) override;
  void SetPathCharset(int charset) override { charset_ = charset; }
};
