// ServerHelperApi: sets up a personal server, one that runs out of a workspace directory and that
// the client reaches through the standard streams of a child process, and fills it from a remote
// server. One object stands either for a local personal server (a directory is set) or for a
// remote server (an address is set), never both.
#pragma once

#include <memory>

#include "support/strbuf.h"

class ClientUser;
class Error;
class ServerHelper;

// Threads: one thread at a time. Every operation reports its failure into the Error it is given;
// the ClientUser arguments are borrowed for the duration of the call and receive the operation's
// informational messages. Exists changes the process's working directory while it runs and puts
// it (and the "PWD" setting) back before it returns.
class ServerHelperApi {
 public:
  // The address a personal server copies its case handling and Unicode mode from when nothing
  // else is given: the one the client falls back to when no setting names a server.
  static const char* DefaultAddress();

  explicit ServerHelperApi(Error* e);
  ~ServerHelperApi();
  ServerHelperApi(const ServerHelperApi&) = delete;
  ServerHelperApi& operator=(const ServerHelperApi&) = delete;

  // 1 and sets the directory (null: empty); 0 with "ServerHelperApi already refers to a remote
  // Quorvale Server." when an address is set.
  int SetDirectory(const char* directory, Error* e);
  // 1 and sets the address (null: empty); 0 with "ServerHelperApi already refers to a local
  // Quorvale Server." when a directory is set.
  int SetPort(const char* address, Error* e);
  const StrPtr& GetPort() const { return port_; }
  void SetUser(const char* user);
  void SetClient(const char* client);
  void SetUnicode(int unicode);
  // "-C" is skipped and the rest read as atoi reads it; 0, 1 and 2 set "-C0", "-C1" or "-C2".
  // Anything else: "CaseFlag must be set to -C0 or -C1".
  void SetCaseFlag(const char* flag, Error* e);

  // 1 when the directory already holds a personal server (ui, which may be null, is told so
  // unless silent); 0 otherwise. A missing directory is created.
  int Exists(ClientUser* ui, Error* e);
  // Writes the configuration file, creates the server, its spec and first stream and the ignore
  // file. 0 on success. A failure leaves no server root and no file this call created, and puts
  // a configuration file that was appended to back as it was.
  int InitLocalServer(ClientUser* ui, Error* e);
  // After a failure before InitLocalServer succeeded (InitLocalServer's own failure does this
  // itself): the settings file this object stored Z7CONFIG in gets its old content back (or goes,
  // when the store made it) and a directory Exists made is removed. Best effort; nothing after a
  // successful InitLocalServer.
  void Abandon();

  // Cloning. remote (may be null) is the remote server's object, whose address is used.
  // 1 when "info" ran on the remote server.
  int CopyConfiguration(ServerHelperApi* remote, ClientUser* ui, Error* e);
  // 1 when the depot map was read from the remote server's remote spec of that name.
  int PrepareToCloneRemote(ServerHelperApi* remote, const char* name, ClientUser* ui, Error* e);
  // 1 when a depot map was made from the depot path.
  int PrepareToCloneFilepath(ServerHelperApi* remote, const char* path, ClientUser* ui, Error* e);
  // 1 when the fetch ran and the "origin" remote spec was updated. depth 0: no limit; verbose:
  // only its presence counts (may be null).
  int CloneFromRemote(int depth, int noArchive, const char* verbose, ClientUser* ui, Error* e);

  // The worker, for tests.
  ServerHelper* Helper() { return helper_.get(); }

 private:
  std::unique_ptr<ServerHelper> helper_;
  StrBuf port_;
};
