// Feeds arbitrary per-server system-ignore settings (the first line of the input) and a path (the
// rest) to the Client's system ignore map, and traps when the trust file, which is always kept out
// of the workspace whatever the setting says, is not ignored.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/client.h"
#include "platform/testing/fuzz_tempdir.h"
#include "support/envsettings.h"

namespace {

Client* client = nullptr;
std::string trust;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every store the settings could reach points into a fresh directory of the fuzzer's own.
  const std::string root = platform::testing::FuzzTempDir("z7-systemignore-fuzz");
  setenv("Z7REGISTRY", (root + "/registry").c_str(), 1);
  setenv("HOME", root.c_str(), 1);
  setenv("Z7ENVIRO", (root + "/z7enviro.txt").c_str(), 1);
  setenv("Z7PORT", "srv:1666", 1);
  trust = root + "/z7trust.txt";
  setenv("Z7TRUST", trust.c_str(), 1);
  client = new Client;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t nl = all.find('\n');
  const std::string setting = all.substr(0, nl).c_str();  // a setting ends at a NUL
  const std::string path = nl == std::string::npos ? std::string() : all.substr(nl + 1);
  EnvSettings* enviro = client->GetEnviro();
  enviro->Override("Z7_srv:1666_SYSTEMIGNORE", setting.c_str());
  // A new generation makes the map rebuild from the setting.
  enviro->LoadConfig(client->GetCwd());
  client->IsSystemIgnored(StrPtr(path.data(), static_cast<uint32_t>(path.size())));
  if (!client->IsSystemIgnored(StrPtr(trust.c_str()))) __builtin_trap();
  return 0;
}
