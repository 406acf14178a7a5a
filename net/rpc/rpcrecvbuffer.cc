// RpcRecvBuffer: the bounded parse of a received body into views.
#include "net/rpc/rpcrecvbuffer.h"

#include <algorithm>
#include <cstddef>

#include "net/rpc/rpctrace.h"
#include "net/rpc/rpcwire.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msgrpc.h"
#include "support/tunables.h"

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
  const char* name = text_.Text() + vars_[i];
  return static_cast<uint32_t>(rpc::internal::FindNul(name, text_.Text() + text_.Length()) - name);
}

inline StrPtr RpcRecvBuffer::ValueAt(uint32_t at, uint32_t nameLength) const {
  const char* lengthField = text_.Text() + at + nameLength + 1;
  return StrPtr(lengthField + 4, rpc::internal::GetLength(lengthField));
}

inline int RpcRecvBuffer::FindIndex(const StrPtr& name, uint32_t* nameLength) const {
  const uint32_t length = rpc::internal::NameLength(name);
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
    if (rpc::internal::SameBytes(at, asked, length)) return static_cast<int>(i);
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
  const uint32_t valueLength = rpc::internal::GetLength(text_.Text() + at + length + 1);
  *wire = StrPtr(text_.Text() + at, length + rpc::internal::kNameTail + valueLength + 1);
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
  const uint64_t maxVars =
      static_cast<uint64_t>(std::max(0, TunableTable::Value(kTuneRpcRecvMaxvars)));
  const char* base = text_.Text();
  const char* p = base;
  const char* end = p + text_.Length();
  // Which values the trace hides depends on the message's "func", wherever in the body it is.
  const bool tracing = DebugOn(kDebugRpc, 3);
  StrPtr func;
  const StrPtr* service = tracing && rpc::internal::FindFunc(text_, &func) ? &func : nullptr;
  while (p < end) {
    if (vars_.size() + args_.size() >= maxVars) {
      StrBuf limit;
      limit << maxVars;
      e->Set(MsgRpc::TooManyVariables).AddArg(limit);
      return false;
    }
    rpc::internal::WireVar var;
    if (rpc::internal::ReadVar(p, end, &var) != rpc::internal::WireCheck::kWhole) {
      if (DebugOn(kDebugRpc, 3))
        DebugOut::Printf("Rpc Buffer parse failure %.*s %lld!\n", static_cast<int>(var.nameLength),
                         p, static_cast<long long>(var.size) - static_cast<long long>(end - p));
      e->Set(MsgRpc::NotClientServer);
      return false;
    }
    const uint32_t at = static_cast<uint32_t>(p - base);
    const bool named = var.nameLength > 0;
    std::vector<uint32_t>& index = named ? vars_ : args_;
    if (index.size() == index.capacity()) {
      // Doubling, but never past the variables the rest of the body could still hold (6 bytes is
      // the smallest), so the index stays below the body's size however the body is made up.
      const uint64_t couldHold = index.size() + static_cast<uint64_t>(end - p) / 6 + 1;
      const size_t room = static_cast<size_t>(
          std::min<uint64_t>(std::max<uint64_t>(index.size() * 2, 16), couldHold));
      index.reserve(room);
      if (named) nameLengths_.reserve(room);
    }
    index.push_back(at);
    if (named)
      nameLengths_.push_back(var.nameLength < kLongName ? static_cast<uint8_t>(var.nameLength)
                                                        : kLongName);
    if (tracing) {
      const StrPtr name(p, var.nameLength);
      rpc::internal::TraceVarLine(
          "RpcRecvBuffer", true, name, StrPtr(p + var.ValueOffset(), var.valueLength),
          rpc::internal::IsHiddenVar(rpc::internal::TraceDirection::kReceived, service, name));
    }
    p += var.size;
  }
  return true;
}
