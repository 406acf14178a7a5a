// z7demo: a small host of the client engine. It connects to a server (by default the bundled test
// server, started as its child over standard streams), runs one command, prints what the server
// sends through the console user and closes. Usage: z7demo [address] [words...]; the test server's
// "say" command sends each word back as a line of output.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/api/clientapi.h"
#include "client/api/clientuser.h"
#include "support/banner.h"
#include "support/error.h"
#include "support/strbuf.h"

namespace {

constexpr char kDefaultAddress[] = "rsh:python3 -m testserver --stdio --scenario engine";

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

}  // namespace

int main(int argc, char** argv) {
  const char* address = argc > 1 ? argv[1] : kDefaultAddress;
  std::vector<const char*> words;
  for (int i = 2; i < argc; ++i) words.push_back(argv[i]);
  if (words.empty()) words = {"hello from the test server", "one line per word"};

  PrintBanner();
  std::printf("connecting to %s\n", address);
  std::fflush(stdout);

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
  Error closing;
  int failed = api.Final(&closing);
  if (closing.Test()) PrintError(closing);
  std::printf("closed: %s\n", failed ? "with errors" : "ok");
  return failed;
}
