// Runs one path operation and describes its outcome as one line of text, so the path tests can be
// tables of operation, inputs and expected outcome. Test code only.
#pragma once

#include <memory>
#include <string>

#include "files/pathsys.h"

namespace files::testing {

enum class Op {
  kJoinCanonical,  // this = JoinCanonical(root, arg) -> the path
  kJoinLocal,      // this = JoinLocal(root, arg) -> the path
  kToCanonical,    // path.ToCanonical(root, out = "//client") -> "true <out>" or "false <out>"
  kStepToParent,   // path.StepToParent(&last) -> "true <path> [<last>]" or "false <path>"
  kIsUnder,        // path.IsUnder(root) -> "true" or "false"
};

struct Case {
  Op op;
  const char* path;  // this path before the operation (ignored by the joins)
  const char* root;
  const char* arg;  // the canonical or local path of the joins
  const char* want;
  int charset = 0;  // the CharSetApi number characters are stepped by
};

inline std::string Bool(bool b) { return b ? "true" : "false"; }

inline std::unique_ptr<PathSys> Make(PathSys::Kind kind, int charset) {
  std::unique_ptr<PathSys> p(PathSys::MakeOfKind(kind));
  p->SetPathCharset(charset);
  return p;
}

// Runs the case on a fresh path object of the kind.
inline std::string Run(PathSys::Kind kind, const Case& c) {
  const int charset = c.charset;
  std::unique_ptr<PathSys> p = Make(kind, charset);
  p->Set(c.path ? c.path : "");
  switch (c.op) {
    case Op::kJoinCanonical:
      p->Set("garbage before the join");
      p->JoinCanonical(c.root, c.arg);
      return p->ToString();
    case Op::kJoinLocal:
      p->Set("garbage before the join");
      p->JoinLocal(c.root, c.arg);
      return p->ToString();
    case Op::kToCanonical: {
      StrBuf out("//client");
      const bool ok = p->ToCanonical(c.root, &out);
      return Bool(ok) + " " + out.ToString();
    }
    case Op::kStepToParent: {
      StrBuf last("untouched");
      const bool ok = p->StepToParent(&last);
      std::string s = Bool(ok) + " " + p->ToString();
      if (ok) s += " [" + last.ToString() + "]";
      // Without an out the same cut happens.
      std::unique_ptr<PathSys> again = Make(kind, charset);
      again->Set(c.path);
      const bool ok2 = again->StepToParent(nullptr);
      if (ok2 != ok || *again != *p) s += " (differs without last: " + again->ToString() + ")";
      return s;
    }
    case Op::kIsUnder:
      return Bool(p->IsUnder(c.root));
  }
  return "?";
}

}  // namespace files::testing
