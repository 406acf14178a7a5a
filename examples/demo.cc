// z7demo: a small host of the client engine. It connects to a server (by default the bundled test
// server, started as its child over standard streams), runs its "say" command, then syncs a small
// tree from it into a fresh directory, lists what arrived (bytes, mode, time), closes and removes
// the directory again. The server ends the sync with a tagged record. Usage: z7demo [address]
// [words...]; the test server's "say" command sends each word back as a line of output.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "client/api/clientapi.h"
#include "client/api/clientuser.h"
#include "client/client.h"
#include "net/rpc/rpcservice.h"
#include "support/banner.h"
#include "support/error.h"
#include "support/strbuf.h"

namespace {

constexpr char kDefaultAddress[] = "rsh:python3 -m testserver --stdio --scenario files";

void PrintBanner() {
  StrBuf ident;
  MakeVersionIdent("Z7DEMO", kLibraryRelease, kLibraryChange, &ident);
  StrBuf banner;
  // Mode 1: no build-mode lines, since this build has no script support.
  WriteVersionBanner(VersionIdent{ident.Text(), BuildDate()}, &banner, 1);
  std::fwrite(banner.Text(), 1, banner.Length(), stdout);
}

void PrintError(const Error& e) {
  StrBuf text;
  e.Fmt(&text, Error::kFmtNewline);
  std::fwrite(text.Text(), 1, text.Length(), stderr);
}

// Every regular file and link below root, with its size, mode and modification time.
void ListTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const fs::path& p : paths) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::printf("  %-16s %6lld bytes  mode %04o  mtime %lld\n", p.lexically_relative(root).c_str(),
                static_cast<long long>(st.st_size), static_cast<unsigned>(st.st_mode & 07777),
                static_cast<long long>(st.st_mtime));
  }
}

// Removes the demo's directory on every way out, so runs leave nothing in the temporary directory.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* address = argc > 1 ? argv[1] : kDefaultAddress;
  std::vector<const char*> words;
  for (int i = 2; i < argc; ++i) words.push_back(argv[i]);
  if (words.empty()) words = {"hello from the test server", "one line per word"};

  PrintBanner();
  std::printf("connecting to %s\n", address);
  std::fflush(stdout);

  // The tree goes into a directory of its own, which the client may write nothing outside of.
  std::string root = (std::filesystem::temp_directory_path() / "z7demo-XXXXXX").string();
  if (!::mkdtemp(root.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  RemoveOnExit removeRoot(root);
  ::setenv("Z7CLIENTPATH", root.c_str(), 1);

  ClientApi api;
  api.SetPort(address);
  // The test server does not know "discover"; naming the character set avoids asking it.
  api.SetCharset("none");
  api.SetProg("z7demo");
  Error e;
  api.Init(&e);
  if (e.Test()) {
    PrintError(e);
    return 1;
  }

  ClientUser console;
  api.SetArguments(static_cast<int>(words.size()), words.data());
  api.Run("say", &console);
  std::printf("server level %s\n",
              api.GetProtocol("server2") ? api.GetProtocol("server2")->Text() : "unknown");

  const char* syncArgs[] = {root.c_str()};
  api.SetArguments(1, syncArgs);
  // The acknowledgements and the tagged record need the dialogue services; a build without them
  // still syncs the tree, and the listing below shows what arrived.
  RpcService* services = api.GetClientObject()->GetService();
  if (services->Dispatchers()->Find("client-Ack")) api.Store("ack", "client-Ack");
  if (services->Dispatchers()->Find("client-FstatInfo")) api.Store("record", "1");
  std::printf("syncing into %s\n", root.c_str());
  std::fflush(stdout);
  api.Run("demo-sync", &console);
  std::fflush(stdout);
  ListTree(root);

  Error closing;
  int failed = api.Final(&closing);
  if (closing.Test()) PrintError(closing);
  std::printf("closed: %s\n", failed ? "with errors" : "ok");
  return failed;
}
