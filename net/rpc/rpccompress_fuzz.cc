// A peer that switches compression on in the middle of a connection: the server side writes some
// messages plain, then "compress1", then the rest raw deflate, as a server does; the connecting
// Rpc reads it all over an in-memory transport handed out in pieces of the input's size, and may
// find a few bytes of the deflated part changed. Traps when:
// - an untouched stream does not arrive message for message, variable for variable, or leaves a
//   receive error, or leaves the client's sides not compressing after "compress1";
// - what the client sent is not whole plain messages up to its "compress2" and whole deflated
//   messages after it;
// - a changed stream leaves neither the release nor a receive error (the dispatch must end one way
//   or the other), or the plain messages before the switch do not arrive as they were sent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "net/rpc/rpc.h"
#include "net/rpc/rpcrecvbuffer.h"
#include "net/rpc/rpcsendbuffer.h"
#include "net/rpc/rpcservice.h"
#include "net/rpc/rpctransport.h"
#include "net/rpc/testing/memoryendpoint.h"
#include "net/rpc/testing/memorytransport.h"
#include "platform/testing/fuzz_check.h"
#include "support/error.h"
#include "support/tunables.h"

namespace {

using platform::testing::Check;

struct Message {
  std::string func;
  std::vector<std::pair<std::string, std::string>> vars;
  bool operator==(const Message&) const = default;
};

std::vector<Message> gReceived;
bool gReleased = false;

void Record(Rpc* rpc, Error*) {
  Message m;
  StrPtr name, value;
  for (int i = 0; rpc->EntryAt(i, &name, &value); ++i) {
    if (name == "func")
      m.func = value.ToString();
    else
      m.vars.emplace_back(name.ToString(), value.ToString());
  }
  gReceived.push_back(std::move(m));
}

void Release(Rpc* rpc, Error* e) {
  gReleased = true;
  static const RpcDispatch* const kBuiltins = RpcBuiltinDispatch();
  for (const RpcDispatch* row = kBuiltins; row->name; ++row)
    if (StrPtr(row->name) == "release") row->handler(rpc, e);
}

const RpcDispatch kTable[] = {
    {"client-A", &Record}, {"client-B", &Record}, {"release", &Release}, {nullptr, nullptr}};
const char* const kFuncs[] = {"client-A", "client-B"};

void Write(RpcTransport* t, const Message& m) {
  RpcSendBuffer body;
  for (const auto& [n, v] : m.vars)
    body.AddVar(StrPtr(n.c_str()), StrPtr(v.data(), static_cast<uint32_t>(v.size())));
  body.AddVar("func", StrPtr(m.func.c_str()));
  Error re, se;
  t->WriteMessage(&body, &re, &se);
  Check(!se.Test(), "the server side could not write");
}

// Reads every whole message of a client's output: plain up to "compress2", deflated after it.
std::vector<std::string> ClientFuncs(const std::string& out) {
  RpcTransport t(new net::testing::MemoryTransport(out));
  std::vector<std::string> funcs;
  for (;;) {
    RpcRecvBuffer body;
    Error re, se;
    const int r = t.ReadMessage(body.Text(), &re, &se);
    if (r == 0) break;
    Check(r == 1, "the client sent a message that does not read back");
    Error pe;
    Check(body.Parse(&pe), "the client sent a body that does not parse");
    std::string func;
    StrPtr name, value;
    for (int i = 0; body.EntryAt(i, &name, &value); ++i)
      if (name == "func") func = value.ToString();
    Check(!func.empty(), "the client sent a message without a function");
    funcs.push_back(func);
    if (func == "compress2") {
      Error ce;
      t.StartRecvCompression(&ce);
      Check(!ce.Test(), "inflating the client's output");
    }
  }
  return funcs;
}

}  // namespace

// Input: a mode byte (bits 0-4 the piece size less one, 0x20 pieces of 64 KiB, bits 6-7 how many
// messages go before the switch), a byte of changes (its low two bits a count; each change is two
// bytes of offset into the deflated part and a byte to xor there), then messages: a function byte,
// a variable count byte and per variable a length byte and that many bytes of value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kSetUp = [] {
    TunableTable::SetList("net.rcvbufsize=4096,net.bufsize=4096,rpc.recv.maxbody=65536");
    return true;
  }();
  (void)kSetUp;
  if (size < 2 || size > 16384) return 0;
  const uint8_t* p = data;
  const uint8_t* const end = data + size;
  auto byte = [&] { return p < end ? *p++ : 0; };
  const uint8_t mode = byte();
  const size_t piece = (mode & 0x20) ? size_t{1} << 16 : (mode & 0x1F) + 1u;
  const size_t plainCount = mode >> 6;
  std::vector<std::pair<size_t, uint8_t>> changes;
  for (int n = byte() & 3; n > 0; --n) {
    const size_t at = byte() | (static_cast<size_t>(byte()) << 8);
    changes.emplace_back(at, byte());
  }
  std::vector<Message> sent;
  while (p < end && sent.size() < 32) {
    Message m;
    m.func = kFuncs[byte() % 2];
    for (int n = byte() % 8, i = 0; i < n; ++i) {
      const size_t length = std::min<size_t>(byte(), static_cast<size_t>(end - p));
      m.vars.emplace_back("v" + std::to_string(i),
                          std::string(reinterpret_cast<const char*>(p), length));
      p += length;
    }
    sent.push_back(std::move(m));
  }

  // The server's stream, with the offset where deflate begins.
  auto* serverOut = new net::testing::MemoryTransport;
  RpcTransport server(serverOut);
  size_t switchAt = std::string::npos;
  Error re, se;
  for (size_t i = 0; i <= sent.size(); ++i) {
    if (i == plainCount || (i == sent.size() && switchAt == std::string::npos)) {
      Write(&server, Message{"compress1", {}});
      server.Flush(&re, &se);
      switchAt = serverOut->Output().size();
      server.StartSendCompression(&se);
      Check(!se.Test(), "the server side could not deflate");
    }
    if (i < sent.size()) Write(&server, sent[i]);
  }
  Write(&server, Message{"release", {}});
  server.Flush(&re, &se);
  std::string stream = serverOut->Output();
  bool changed = false;
  const size_t deflated = stream.size() - switchAt;
  for (const auto& [at, x] : changes) {
    if (deflated == 0 || x == 0) continue;
    stream[switchAt + at % deflated] ^= static_cast<char>(x);
    changed = true;
  }

  gReceived.clear();
  gReleased = false;
  RpcService service;
  service.AddDispatchTable(kTable);
  auto* endpoint = new net::testing::MemoryEndPoint;
  auto* clientSide = new net::testing::MemoryTransport(stream, piece);
  endpoint->SetNext(clientSide);
  service.AdoptEndpoint(endpoint, "memory");
  Rpc client(&service);
  Error ce;
  client.Connect(&ce);
  Check(!ce.Test(), "the client did not connect");
  client.DispatchToEnd();
  Check(gReleased || client.RecvError()->Test(), "the dispatch ended without release or error");

  // Whatever was changed, the messages before the switch arrive as they went.
  const size_t before = std::min(plainCount, sent.size());
  for (size_t i = 0; i < before; ++i) {
    Check(i < gReceived.size(), "a plain message before the switch was lost");
    Check(gReceived[i] == sent[i], "a plain message before the switch arrived changed");
  }
  if (!changed) {
    if (client.RecvError()->Test())
      std::fprintf(stderr, "rpccompress: %s\n", client.RecvError()->FmtText().Text());
    Check(!client.RecvError()->Test(), "an untouched stream left a receive error");
    Check(gReleased, "an untouched stream did not reach its release");
    Check(gReceived == sent, "an untouched stream did not arrive message for message");
    Check(client.Transport() && client.Transport()->RecvCompressed() &&
              client.Transport()->SendCompressed(),
          "the client does not compress both ways after compress1");
    Error fe;
    client.Transport()->Flush(&fe, &fe);
    const std::vector<std::string> funcs = ClientFuncs(clientSide->Output());
    bool answered = false;
    for (const std::string& f : funcs) answered = answered || f == "compress2";
    Check(answered, "the client did not answer compress2");
  } else if (client.Transport()) {
    Error fe;
    client.Transport()->Flush(&fe, &fe);
    ClientFuncs(clientSide->Output());
  }
  client.Disconnect();
  return 0;
}
