// RpcRecvBuffer: the bounded parse of a received body into views.
#include "net/rpc/rpcrecvbuffer.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "net/rpc/rpctrace.h"
#include "net/rpc/rpcwire.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgrpc.h"
#include "support/tunables.h"

namespace {

// A value length at or above this is malformed: no body can hold it.
constexpr uint32_t kMaxValueLength = 0x80000000u;

uint32_t GetLength(const char* at) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(at);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
         (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

// The first NUL in [p, end), or null. The scan is bounded by the body: a body that was cut or
// forged need not hold a NUL after it. Names are short, so their first bytes are searched a word
// at a time (the lowest byte the test flags is the first NUL: a false flag only ever follows a
// true one), which finds nearly every NUL before a library call would have started.
const char* FindNul(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    for (int words = 0; words < 2 && end - p >= 8; ++words, p += 8) {
      const uint64_t v = rpc_internal::Load64(p);
      const uint64_t zero = (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
      if (zero != 0) return p + std::countr_zero(zero) / 8;
    }
  }
  return static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
}

}  // namespace

void RpcRecvBuffer::ForgetIndex() {
  vars_.clear();
  nameLengths_.clear();
  args_.clear();
  lookedUp_.clear();
  recentViews_.fill(nullptr);
  argViews_.Clear();
  argViewsBuilt_ = false;
}

inline uint32_t RpcRecvBuffer::NameLengthOf(size_t i) const {
  const uint8_t n = nameLengths_[i];
  if (n < kLongName) return n;
  // Parse saw the name's NUL inside the body.
  const uint32_t at = vars_[i];
  return static_cast<uint32_t>(strnlen(text_.Text() + at, text_.Length() - at));
}

inline StrPtr RpcRecvBuffer::ValueAt(uint32_t at, uint32_t nameLength) const {
  const char* length_field = text_.Text() + at + nameLength + 1;
  return StrPtr(length_field + 4, GetLength(length_field));
}

inline int RpcRecvBuffer::FindIndex(const StrPtr& name, uint32_t* nameLength) const {
  const uint32_t length = rpc_internal::NameLength(name);
  *nameLength = length;
  // An empty name is no variable's (those are the arguments).
  if (length == 0) return -1;
  const char* text = text_.Text();
  const char* asked = name.Text();
  const char first = asked[0];
  const uint8_t key = length < kLongName ? static_cast<uint8_t>(length) : kLongName;
  const uint8_t* lengths = nameLengths_.data();
  const size_t count = vars_.size();
  for (size_t i = 0; i < count; ++i) {
    // The length byte and then the first byte turn away nearly every other variable before the
    // body is compared.
    if (lengths[i] != key) continue;
    const char* at = text + vars_[i];
    if (at[0] != first) continue;
    if (key == kLongName && NameLengthOf(i) != length) continue;
    if (rpc_internal::SameBytes(at, asked, length)) return static_cast<int>(i);
  }
  return -1;
}

const StrPtr* RpcRecvBuffer::Lookup(const StrPtr& name) {
  uint32_t length;
  int i = FindIndex(name, &length);
  if (i < 0) return nullptr;
  StrPtr value = ValueAt(vars_[static_cast<size_t>(i)], length);
  // Handlers look the same few names up again and again: a recent view of the variable serves.
  for (const StrPtr* recent : recentViews_)
    if (recent && recent->Text() == value.Text()) return recent;
  lookedUp_.push_back(value);
  const StrPtr* view = &lookedUp_.back();
  recentViews_[recentNext_++ % recentViews_.size()] = view;
  return view;
}

bool RpcRecvBuffer::ValueOf(const StrPtr& name, StrPtr* value) const {
  uint32_t length;
  int i = FindIndex(name, &length);
  if (i < 0) return false;
  *value = ValueAt(vars_[static_cast<size_t>(i)], length);
  return true;
}

bool RpcRecvBuffer::EntryAt(int i, StrPtr* name, StrPtr* value) const {
  if (i < 0 || i >= EntryCount()) return false;
  const size_t k = static_cast<size_t>(i);
  const uint32_t at = vars_[k];
  const uint32_t length = NameLengthOf(k);
  *name = StrPtr(text_.Text() + at, length);
  *value = ValueAt(at, length);
  return true;
}

bool RpcRecvBuffer::WireAt(int i, StrPtr* wire, uint32_t* nameLength) const {
  if (i < 0 || i >= EntryCount()) return false;
  const size_t k = static_cast<size_t>(i);
  const uint32_t at = vars_[k];
  const uint32_t length = NameLengthOf(k);
  // Parse saw the whole variable, its value's NUL included, inside the body.
  const uint32_t value_length = GetLength(text_.Text() + at + length + 1);
  *wire = StrPtr(text_.Text() + at, length + rpc_internal::kNameTail + value_length + 1);
  *nameLength = length;
  return true;
}

void RpcRecvBuffer::Drop(const StrPtr& name) {
  uint32_t length;
  int i = FindIndex(name, &length);
  if (i < 0) return;
  const size_t k = static_cast<size_t>(i);
  vars_[k] = vars_.back();
  vars_.pop_back();
  nameLengths_[k] = nameLengths_.back();
  nameLengths_.pop_back();
}

const StrPtrArray& RpcRecvBuffer::Args() const {
  if (!argViewsBuilt_) {
    argViews_.Clear();
    // The count is bounded by rpc.recv.maxvars far below the array's own limit, so the growth
    // fails only where any allocation would.
    if (argViews_.Reserve(ArgCount(), nullptr)) {
      for (uint32_t at : args_) argViews_.Add(ValueAt(at, 0), nullptr);
    }
    argViewsBuilt_ = true;
  }
  return argViews_;
}

bool RpcRecvBuffer::Parse(Error* e) {
  ForgetIndex();
  const uint64_t max_vars =
      static_cast<uint64_t>(std::max(0, TunableTable::Value(kTuneRpcRecvMaxvars)));
  const char* base = text_.Text();
  const char* p = base;
  const char* end = p + text_.Length();
  // Which values the trace hides depends on the message's "func", wherever in the body it is.
  const bool tracing = DebugOn(kDebugRpc, 3);
  StrPtr func;
  const StrPtr* service = tracing && rpc_internal::FindFunc(text_, &func) ? &func : nullptr;
  while (p < end) {
    if (vars_.size() + args_.size() >= max_vars) {
      StrBuf limit;
      limit << max_vars;
      e->Set(MsgRpc::TooManyVariables).AddArg(limit);
      return false;
    }
    const char* nul = FindNul(p, end);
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
    uint32_t at = static_cast<uint32_t>(p - base);
    const bool named = name_length > 0;
    std::vector<uint32_t>& index = named ? vars_ : args_;
    if (index.size() == index.capacity()) {
      // Doubling, but never past the variables the rest of the body could still hold (6 bytes is
      // the smallest), so the index stays below the body's size however the body is made up.
      uint64_t could_hold = index.size() + static_cast<uint64_t>(end - p) / 6 + 1;
      size_t room = static_cast<size_t>(
          std::min<uint64_t>(std::max<uint64_t>(index.size() * 2, 16), could_hold));
      index.reserve(room);
      if (named) nameLengths_.reserve(room);
    }
    index.push_back(at);
    if (named)
      nameLengths_.push_back(name_length < kLongName ? static_cast<uint8_t>(name_length)
                                                     : kLongName);
    if (tracing)
      rpc_internal::TraceVarLine(
          "RpcRecvBuffer", true, name, StrPtr(p + value_start, length),
          rpc_internal::IsHiddenVar(rpc_internal::TraceDirection::kReceived, service, name));
    p += next;
  }
  return true;
}
