// RpcRecvBuffer: the bounded parse of a received body into views.
#include "net/rpc/rpcrecvbuffer.h"

#include <cstring>

#include "net/rpc/rpctrace.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgrpc.h"

namespace {

// A value length at or above this is malformed: no body can hold it.
constexpr uint32_t kMaxValueLength = 0x80000000u;

uint32_t GetLength(const char* at) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(at);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
         (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

}  // namespace

int RpcRecvBuffer::FindIndex(const StrPtr& name) const {
  uint32_t length = static_cast<uint32_t>(strnlen(name.Text(), name.Length()));
  for (size_t i = 0; i < vars_.size(); ++i) {
    const StrPtr& n = vars_[i].name;
    if (n.Length() == length && std::memcmp(n.Text(), name.Text(), length) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

const StrPtr* RpcRecvBuffer::Lookup(const StrPtr& name) {
  int i = FindIndex(name);
  return i < 0 ? nullptr : &vars_[static_cast<size_t>(i)].value;
}

bool RpcRecvBuffer::EntryAt(int i, StrPtr* name, StrPtr* value) const {
  if (i < 0 || i >= EntryCount()) return false;
  *name = vars_[static_cast<size_t>(i)].name;
  *value = vars_[static_cast<size_t>(i)].value;
  return true;
}

void RpcRecvBuffer::Drop(const StrPtr& name) {
  int i = FindIndex(name);
  if (i < 0) return;
  vars_[static_cast<size_t>(i)] = vars_.back();
  vars_.pop_back();
}

bool RpcRecvBuffer::Parse(Error* e) {
  vars_.clear();
  args_.Clear();
  const char* p = text_.Text();
  const char* end = p + text_.Length();
  while (p < end) {
    // The scan is bounded by the body: a body that was cut or forged need not hold a NUL after it.
    const char* nul = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    uint32_t name_length = static_cast<uint32_t>((nul ? nul : end) - p);
    StrPtr name(p, name_length);
    // Offsets are measured from p in 64 bits, so a hostile length cannot wrap a pointer.
    uint64_t room = static_cast<uint64_t>(end - p);
    uint64_t value_start = static_cast<uint64_t>(name_length) + 5;
    bool bad = !nul || value_start > room;
    uint64_t next = value_start;
    uint32_t length = 0;
    if (!bad) {
      length = GetLength(nul + 1);
      next = value_start + length + 1;
      bad = length >= kMaxValueLength || next > room || p[next - 1] != 0;
    }
    if (bad) {
      if (DebugOn(kDebugRpc, 3))
        DebugOut::Printf("Rpc Buffer parse failure %.*s %lld!\n", static_cast<int>(name_length), p,
                         static_cast<long long>(next) - static_cast<long long>(room));
      e->Set(MsgRpc::NotClientServer);
      return false;
    }
    StrPtr value(p + value_start, length);
    if (name_length > 0) {
      vars_.push_back(Var{name, value});
    } else if (!args_.Add(value, e)) {
      return false;
    }
    rpc_internal::TraceVar("RpcRecvBuffer", true, name, value);
    p += next;
  }
  return true;
}
