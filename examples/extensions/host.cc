// z7exthost: a C++ host of the client engine that runs client-side Lua extensions. It installs the
// extension layer, switches extensions on, connects, runs each command named on its command line
// (default: "info", then "obliterate") and prints what the server and the extensions' hooks said.
// Usage: z7exthost ADDRESS [command...], with Z7EXTENSIONS naming the scripts' file-name prefix.
// Exit status 1 when connecting or closing failed; a refused command is not a failure of the host.
#include <cstdio>
#include <cstring>

#include "client/api/clientapi.h"
#include "client/api/clientuser.h"
#include "script/clientscriptlua.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/strdict.h"

namespace {

// Every message (the hooks' ClientMsg and ClientError, a refusal) on standard output, marked with
// its kind, so what the hooks did reads in order with the command's own output.
class PrintingUser : public ClientUser {
 public:
  void Message(Error* e) override {
    std::printf("%s: %s", e->IsInfo() ? "message" : "error", e->FmtText(Error::kFmtNewline).Text());
  }
  void OutputInfo(char, const char* text) override { std::printf("info: %s\n", text); }
  void OutputError(const char* text) override { std::printf("error: %s", text); }
  void OutputStat(StrDict* record) override {
    StrPtr name, value;
    for (int i = 0; record->EntryAt(i, &name, &value); ++i) {
      // "func" names the service that carried the record, not a field of it.
      if (name != "func") std::printf("  %s = %s\n", name.Text(), value.Text());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: z7exthost ADDRESS [command...]\n");
    return 2;
  }
  // Once, before the first ClientApi: every client made from now on can carry extensions.
  InstallClientExtensions();

  ClientApi client;
  client.SetPort(argv[1]);
  // The test server answers without Unicode; naming the character set skips asking it.
  client.SetCharset("none");
  Error e;
  // Before Init: the scripts are found and loaded while Init connects.
  client.EnableExtensions(&e);
  if (!e.Test()) client.Init(&e);
  if (e.Test()) {
    std::fprintf(stderr, "%s", e.FmtText(Error::kFmtNewline).Text());
    return 1;
  }

  PrintingUser user;
  const char* fallback[] = {"info", "obliterate"};
  const bool given = argc > 2;
  const int count = given ? argc - 2 : 2;
  for (int i = 0; i < count; ++i) {
    const char* command = given ? argv[i + 2] : fallback[i];
    std::printf("== %s\n", command);
    client.Run(command, &user);
  }

  // A refused command counts as an error of the run, which is what the example shows; the exit
  // status reports only a failure to connect or to close.
  const int errors = client.GetErrors();
  Error closed;
  client.Final(&closed);
  if (closed.Test()) {
    std::fprintf(stderr, "%s", closed.FmtText(Error::kFmtNewline).Text());
    return 1;
  }
  std::printf("== closed: %d command error(s)\n", errors);
  return 0;
}
