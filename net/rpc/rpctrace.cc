// The variable trace of the RPC buffers.
#include "net/rpc/rpctrace.h"

#include <cstring>

#include "support/debug.h"
#include "support/strops.h"

namespace rpc_internal {

namespace {

// The bytes before the first NUL: a value may hold NULs, and the trace shows only what a C string
// print of it would.
int PrintableLength(const StrPtr& s) { return static_cast<int>(strnlen(s.Text(), s.Length())); }

}  // namespace

void TraceVarLine(const char* label, bool received, const StrPtr& name, const StrPtr& value) {
  int level = DebugLevel(kDebugRpc);
  bool big = value.Length() >= kTraceBigValue;
  if (big && level >= 9) {
    StrBuf escaped;
    PercentEscapeTo(StrPtr(value.Text(), kTraceCutLength), &escaped, false, false);
    DebugOut::Printf(received ? "%s %.*s <truncated> %s\n" : "%s %.*s = <truncated> %s\n", label,
                     PrintableLength(name), name.Text(), escaped.Text());
    return;
  }
  if (big) {
    DebugOut::Printf("%s %.*s = <big>\n", label, PrintableLength(name), name.Text());
    return;
  }
  DebugOut::Printf("%s %.*s = %.*s\n", label, PrintableLength(name), name.Text(),
                   PrintableLength(value), value.Text());
}

}  // namespace rpc_internal
