// RpcService: what a connection is made from (the dispatch tables, the endpoint made from the
// server address, the service's opening protocol variables), and the dispatch table types.
#pragma once

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/rpc/rpcsendbuffer.h"
#include "support/strbuf.h"

class Error;
class NetEndPoint;
class Rpc;

// A handler gets the connection itself (in the client engine, the Client) and the dispatch Error.
using RpcHandler = void (*)(Rpc* rpc, Error* e);

// One row of a dispatch table; a table is a static array ended by a row with a null name.
struct RpcDispatch {
  const char* name;
  RpcHandler handler;
};

// An ordered list of dispatch tables. A function is looked up in the tables from the last added to
// the first, rows in order, by exact comparison; the first match wins. Tables are not owned and
// must outlive the list. Lookups only read, so several threads may look up at once; adding a table
// must not overlap a lookup.
class RpcDispatcherList {
 public:
  void Add(const RpcDispatch* table);
  // The matching row, or null.
  const RpcDispatch* Find(const StrPtr& name) const;

 private:
  std::vector<const RpcDispatch*> tables_;
  // Name to the row that wins for it, rebuilt by Add so a lookup costs one hash and not a scan of
  // every row of every table.
  std::unordered_map<std::string_view, const RpcDispatch*> index_;
};

// The built-in table, first in every service's list: "compress1", "compress2", "echo", "flush1",
// "flush2", "protocol", "release", "release2".
const RpcDispatch* RpcBuiltinDispatch();

// Ownership: owns the endpoint and the protocol variables; not the tables. One thread at a time.
class RpcService {
 public:
  // Connection types.
  static constexpr int kAccept = 1;
  static constexpr int kConnect = 2;

  // Type kConnect, the built-in table in the list, no endpoint.
  RpcService();
  virtual ~RpcService();
  RpcService(const RpcService&) = delete;
  RpcService& operator=(const RpcService&) = delete;

  // The endpoint's credential fingerprint text; empty without an endpoint.
  virtual void GetFingerprint(StrBuf* out);
  // The endpoint's own address text (NetEndPoint::AddressText flags); null without an endpoint.
  virtual StrBuf* GetAddressText(int flags);

  void AddDispatchTable(const RpcDispatch* table) { dispatchers_.Add(table); }
  RpcDispatcherList* Dispatchers() { return &dispatchers_; }

  // Replaces the endpoint with one made from the address (NetEndPoint::Create); failures go to e.
  void SetEndpoint(const char* address, Error* e);
  // Replaces the endpoint with one made elsewhere, owned from then on, under the address text: a
  // transport that is no socket (the in-memory one of the fuzz targets).
  void AdoptEndpoint(NetEndPoint* endpoint, const char* address);
  NetEndPoint* Endpoint() { return endpoint_; }
  const StrBuf& AddressText() const { return address_; }

  // Adds a protocol variable. A name given again replaces the earlier value in its place, so a
  // host that sets its variables before every connect never grows the opening message.
  void SetProtocol(const char* name, const StrPtr& value) { SetProtocol(StrPtr(name), value); }
  void SetProtocol(const StrPtr& name, const StrPtr& value);
  // "name=value", split at the first "="; without "=" the whole text is the name and the value is
  // empty.
  void SetProtocolAssignment(const char* text);
  const RpcSendBuffer& ProtocolVars() const { return protocol_; }

  int Type() const { return type_; }
  void SetType(int type) { type_ = type; }
  // The accepting side: type kAccept and the endpoint listening (see NetEndPoint::Listen), so the
  // port is known (GetAddressText) before Rpc::Connect waits for the peer. Without an endpoint sets
  // "Connection attempt on unopened rpc!".
  void Listen(Error* e);

 private:
  int type_ = kConnect;
  RpcDispatcherList dispatchers_;
  NetEndPoint* endpoint_ = nullptr;
  StrBuf address_;
  // The variables in order of first setting; protocol_ is their encoded form, rebuilt on change.
  std::vector<std::pair<StrBuf, StrBuf>> protocolVars_;
  RpcSendBuffer protocol_;
};
