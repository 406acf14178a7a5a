// The server identity check against a trust file the input writes, for a peer whose fingerprint,
// numeric address and address as written the input chooses (a connection without credentials, so
// the chain is never consulted). The verdict is checked against a second reading of the trust file
// made here from the record rules alone: accepted when the fingerprint recorded for either address
// (numeric first) is the peer's, or a replacement recorded for it is (and then the file records the
// fingerprint as trusted); "identity changed" when a different one is recorded; otherwise
// "unknown". Input: fingerprint, numeric address, address as written and the trust file, separated
// by NUL bytes.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "net/rpc/rpc.h"
#include "net/rpc/rpcservice.h"
#include "net/rpc/testing/memoryendpoint.h"
#include "net/rpc/testing/memorytransport.h"
#include "platform/testing/fuzz_check.h"
#include "platform/testing/fuzz_tempdir.h"
#include "support/error.h"
#include "support/messages/msgssl.h"

namespace {

using platform::testing::Check;

// A peer with a fingerprint and two address texts.
class PeerTransport : public net::testing::MemoryTransport {
 public:
  PeerTransport(std::string fp, std::string numeric, std::string written)
      : fp_(fp.c_str()), numeric_(numeric.c_str()), written_(written.c_str()) {}
  void PeerFingerprint(StrBuf* out) override { out->Set(fp_); }
  StrBuf* PeerAddressText(int flags) override {
    return (flags & NetTransport::kAddrAsWritten) ? &written_ : &numeric_;
  }

 private:
  StrBuf fp_, numeric_, written_;
};

struct Record {
  std::string address, user, value;
};

const std::string kTrusted = "**++**", kReplacement = "++++++", kAny = "******";

std::vector<Record> ReadRecords(const std::string& text) {
  std::vector<Record> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string rest = line.substr(eq + 1);
    const bool pseudo = rest.rfind(kTrusted, 0) == 0 || rest.rfind(kReplacement, 0) == 0 ||
                        rest.rfind(kAny, 0) == 0;
    const size_t colon = pseudo ? rest.find(':') : rest.rfind(':');
    if (colon == std::string::npos) continue;
    out.push_back({line.substr(0, eq), rest.substr(0, colon), rest.substr(colon + 1)});
  }
  return out;
}

// The trust file is read as C strings: a field ends at its first NUL.
std::string UpToNul(const std::string& s) { return s.substr(0, s.find('\0')); }

std::string Folded(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The first record for the address and user; its value as a C string reads it (up to a NUL).
const std::string* Lookup(const std::vector<Record>& records, const std::string& address,
                          const std::string& user, std::string* value) {
  const std::string want =
      Folded(address.find(':') == std::string::npos ? "localhost:" + address : address);
  for (const Record& r : records) {
    if (Folded(UpToNul(r.address)) != want) continue;
    const std::string who = UpToNul(r.user);
    if (who != kAny && who != user && user != kAny) continue;
    *value = r.value.substr(0, r.value.find('\0'));
    return value;
  }
  return nullptr;
}

std::string Slurp(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (size_t at = 0; parts.size() < 3;) {
    const size_t nul = input.find('\0', at);
    if (nul == std::string::npos) return 0;
    parts.push_back(input.substr(at, nul - at));
    at = nul + 1;
    if (parts.size() == 3) parts.push_back(input.substr(at));
  }
  const std::string& fp = parts[0];
  const std::string& numeric = parts[1];
  const std::string& written = parts[2];
  const std::string& trust = parts[3];
  // Texts the transport hands out as C strings.
  if (fp.find('\0') != std::string::npos || numeric.empty() || written.empty()) return 0;

  static const std::string dir = platform::testing::FuzzTempDir("z7-rpcidentity-fuzz");
  const std::string path = dir + "/trust";
  std::remove(path.c_str());
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(trust.data(), 1, trust.size(), f);
    std::fclose(f);
  }
  const std::vector<Record> records = ReadRecords(trust);

  RpcService service;
  auto* endpoint = new net::testing::MemoryEndPoint;
  endpoint->SetNext(new PeerTransport(fp, numeric, written));
  service.AdoptEndpoint(endpoint, "memory");
  Rpc rpc(&service);
  Error ce;
  rpc.Connect(&ce);
  Check(!ce.Test(), "connect");
  Error e;
  rpc.CheckHostIdentity(&e, StrPtr(path.c_str()));
  rpc.Disconnect();

  if (fp.empty()) {
    Check(!e.Test(), "a peer without a fingerprint was refused");
    return 0;
  }
  // The second reading.
  enum { kAccept, kPromote, kChanged, kUnknown } verdict = kUnknown;
  std::string promotedFor;
  for (const std::string* key : {&numeric, &written}) {
    std::string value;
    bool mismatched = false;
    if (Lookup(records, *key, kTrusted, &value)) {
      if (value == fp) {
        verdict = kAccept;
        break;
      }
      mismatched = true;
    }
    if (Lookup(records, *key, kReplacement, &value) && value == fp) {
      verdict = kPromote;
      promotedFor = *key;
      break;
    }
    if (mismatched) {
      verdict = kChanged;
      break;
    }
  }
  switch (verdict) {
    case kAccept:
      Check(!e.Test(), "a recorded fingerprint was refused");
      Check(Slurp(path) == trust, "accepting a recorded fingerprint changed the trust file");
      break;
    case kPromote:
      // A promotion may fail to write the file (a record that would not read back); then the
      // reason is reported and nothing else.
      Check(!e.CheckId(MsgSsl::HostKeyChanged) && !e.CheckId(MsgSsl::HostKeyUnknown),
            "a fingerprint recorded as the replacement was refused");
      if (!e.Test()) {
        std::string value;
        Check(Lookup(ReadRecords(Slurp(path)), promotedFor, kTrusted, &value) && value == fp,
              "a promoted replacement is not recorded as trusted");
      }
      break;
    case kChanged:
      Check(e.CheckId(MsgSsl::HostKeyChanged), "a different recorded fingerprint was accepted");
      Check(Slurp(path) == trust, "a refusal changed the trust file");
      break;
    case kUnknown:
      Check(e.CheckId(MsgSsl::HostKeyUnknown), "an unrecorded fingerprint was not unknown");
      Check(Slurp(path) == trust, "a refusal changed the trust file");
      break;
  }
  chmod(path.c_str(), 0600);
  return 0;
}
