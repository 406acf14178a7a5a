// Path texts that follow the rules of one operating system: joining a root with a canonical or a
// local path, the canonical form of a path below a root, stepping to the parent and the
// under-a-root test. The classes only compute; none of them touches the file system.
#pragma once

#include <memory>

#include "support/strbuf.h"

// The path text is the object's own buffer (Set, Text, Length as for any StrBuf). A root whose text
// is exactly "null" stands for no root in JoinCanonical, JoinLocal and ToCanonical.
//
// Root and path arguments may be views of this object's own text or of the out buffer: every
// operation copies what it needs before it writes. Not synchronised: one thread at a time.
class PathSys : public StrBuf {
 public:
  // The path classes the system knows; the host's is kHostKind.
  enum class Kind { kNT, kPosix };
  static constexpr Kind kHostKind = Kind::kPosix;

  // A new path object of the host's class with the calling thread's current character set; the
  // caller owns it.
  static PathSys* Make();
  static std::unique_ptr<PathSys> MakeOwned();
  // A path object of the chosen class with the calling thread's current character set, for code and
  // tests that handle another system's paths; the caller owns it.
  static PathSys* MakeOfKind(Kind kind);
  // The operating-system name of the host's class, the one the client reports.
  static const char* OsName();

  PathSys() = default;
  virtual ~PathSys();
  PathSys(const PathSys&) = delete;
  PathSys& operator=(const PathSys&) = delete;
  using StrBuf::operator=;

  // This path becomes root joined with a path in canonical form (forward slashes), written in local
  // form.
  virtual void JoinCanonical(const StrPtr& root, const StrPtr& canonical) = 0;
  // This path becomes the local path resolved against root: an absolute local path stands as it is;
  // a relative one is appended to root, its leading ".." components stepping root up (never above
  // root's own root part) and its leading "." components dropped. A ".." with nothing left to step
  // over (an empty root, or one that already ends in "." or "..") stays in the result.
  virtual void JoinLocal(const StrPtr& root, const StrPtr& local) = 0;
  // Appends this path, taken relative to root, to out in canonical form, after a "/" unless the
  // relative part is empty or already starts with one. False, with out unchanged, when this path is
  // not under root.
  virtual bool ToCanonical(const StrPtr& root, StrBuf* out) = 0;
  // Cuts the last component (a trailing separator goes with it). last, when given, receives what
  // was cut off, without the separator in front of it. False when the path is already its root
  // part.
  virtual bool StepToParent(StrBuf* last) = 0;
  // Whether this path is root or lies below it, component by component: "/ws" is under "/ws" and
  // holds "/ws/x" but not "/wsx".
  virtual bool IsUnder(const StrPtr& root) = 0;
  // The character set (a CharSetApi number) whose characters the path is stepped by. Does nothing
  // here; the classes that step characters keep it.
  virtual void SetPathCharset(int charset);
  int PathCharset() const { return charset_; }

 protected:
  int charset_ = 0;
};
