// The host's paths: the path class PathSys::Make gives on this system.
#pragma once

#include "files/pathsys.h"

// The host's paths: "/" the only separator, a leading "/" the root, bytes compared exactly. "\" is
// an ordinary byte of a name. "/" is never a trail byte of the multibyte sets the system handles,
// so the text is scanned byte by byte whatever its character set.
class PathPosix : public PathSys {
 public:
  PathPosix() = default;
  using PathSys::operator=;

  static const char* OsName();

  void JoinCanonical(const StrPtr& root, const StrPtr& canonical) override;
  void JoinLocal(const StrPtr& root, const StrPtr& local) override;
  bool ToCanonical(const StrPtr& root, StrBuf* out) override;
  bool StepToParent(StrBuf* last) override;
  bool IsUnder(const StrPtr& root) override;
  void SetPathCharset(int charset) override { charset_ = charset; }
};
