// RpcService and the dispatcher list.
#include "net/rpc/rpcservice.h"

#include <cstring>

#include "net/netendpoint.h"
#include "support/error.h"
#include "support/messages/msgrpc.h"

// Rebuilds the whole index, newest table first. emplace leaves an existing key alone, so if two
// tables both name "echo", the later table's row stays. The keys are views of the tables' own name
// strings.
void RpcDispatcherList::Add(const RpcDispatch* table) {
  tables_.push_back(table);
  index_.clear();
  for (auto t = tables_.rbegin(); t != tables_.rend(); ++t)
    for (const RpcDispatch* row = *t; row->name; ++row) index_.emplace(row->name, row);
}

const RpcDispatch* RpcDispatcherList::Find(const StrPtr& name) const {
  auto it = index_.find(std::string_view(name.Text(), name.Length()));
  return it == index_.end() ? nullptr : it->second;
}

// Added first, so a table added later can override a built-in function.
RpcService::RpcService() { dispatchers_.Add(RpcBuiltinDispatch()); }

RpcService::~RpcService() { delete endpoint_; }

void RpcService::GetFingerprint(StrBuf* out) {
  if (endpoint_) {
    endpoint_->GetFingerprint(out);
  } else {
    out->Clear();
  }
}

StrBuf* RpcService::GetAddressText(int flags) {
  return endpoint_ ? endpoint_->AddressText(flags) : nullptr;
}

void RpcService::SetEndpoint(const char* address, Error* e) {
  delete endpoint_;
  endpoint_ = NetEndPoint::Create(StrPtr(address), e);
  // The address is recorded whatever Create reported, and a null one is stored as empty text.
  address_.Set(address ? address : "");
}

void RpcService::AdoptEndpoint(NetEndPoint* endpoint, const char* address) {
  delete endpoint_;
  endpoint_ = endpoint;
  address_.Set(address ? address : "");
}

// A new name is simply appended to the encoded form. A changed value may differ in length, so the
// encoded body is then rebuilt from the list, which keeps the order of first setting.
void RpcService::SetProtocol(const StrPtr& name, const StrPtr& value) {
  bool replaced = false;
  for (auto& [n, v] : protocolVars_) {
    if (n == name) {
      v.Set(value);
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    protocolVars_.emplace_back(StrBuf(name), StrBuf(value));
    protocol_.AddVar(name, value);
    return;
  }
  protocol_.Clear();
  for (const auto& [n, v] : protocolVars_) protocol_.AddVar(n, v);
}

void RpcService::SetProtocolAssignment(const char* text) {
  StrPtr all(text);
  const char* eq = static_cast<const char*>(std::memchr(all.Text(), '=', all.Length()));
  if (!eq) {
    SetProtocol(all, StrPtr());
    return;
  }
  uint32_t nameLength = static_cast<uint32_t>(eq - all.Text());
  // "a=b=c" gives the name "a" and a value of 5 - 1 - 1 = 3 bytes, "b=c".
  SetProtocol(StrPtr(all.Text(), nameLength), StrPtr(eq + 1, all.Length() - nameLength - 1));
}

void RpcService::Listen(Error* e) {
  // The type changes even when the missing endpoint makes the call fail below.
  type_ = kAccept;
  if (!endpoint_) {
    e->Set(MsgRpc::Unopened);
    return;
  }
  endpoint_->Listen(e);
}
