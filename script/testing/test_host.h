// A host client for extension tests: every value an extension may read is a field the test sets.
// Test code only.
#pragma once

#include <string>
#include <vector>

#include "client/api/extensionhost.h"
#include "support/envsettings.h"
#include "support/strbuf.h"

namespace script::testing {

// Answers each host query straight from a public field, so a test changes what an extension sees
// by assigning that field. The getters hand out references or pointers into this object, which
// must therefore outlive their use. Two of them can answer null: GetArgv for an index outside
// args, and ReceivedZeroSync until hasZeroSync is set.
class TestHost : public ExtensionHost {
 public:
  explicit TestHost(const std::string& cwd) : cwd(cwd.c_str()) {}

  const StrPtr& GetPort() override { return port; }
  const StrPtr& GetLanguage() override { return language; }
  const StrPtr& GetHost() override { return host; }
  const StrPtr& GetUser() override { return user; }
  const StrPtr& GetVersion() override { return version; }
  const StrPtr& GetCharset() override { return charset; }
  const StrPtr& GetClient() override { return client; }
  const StrPtr& GetCwd() override { return cwd; }
  EnvSettings* GetEnviro() override { return &enviro; }
  int GetArgc() override { return static_cast<int>(args.size()); }
  const StrPtr* GetArgv(int i) override {
    // The pointer leads into the vector, so adding to args may invalidate it.
    return i >= 0 && i < static_cast<int>(args.size()) ? &args[static_cast<size_t>(i)] : nullptr;
  }
  const StrPtr& GetPassword() override { return password; }
  const StrPtr* ReceivedZeroSync() override { return hasZeroSync ? &zeroSync : nullptr; }

  StrBuf port{"ssl:server:1666"}, language{"en"}, host{"box"}, user{"alice"}, version{"2024.1"},
      charset{"utf8"}, client{"ws1"}, cwd, password{"TICKET42"}, zeroSync;
  // Tells a value that was never received from one that is empty.
  bool hasZeroSync = false;
  std::vector<StrBuf> args;
  EnvSettings enviro;
};

}  // namespace script::testing
