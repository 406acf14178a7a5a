// ClientAltSyncHandler: the connection to the command's alternate-sync agent, the outside program
// named by Z7ALTSYNC that may take file work over. It speaks newline-delimited JSON over the
// agent's standard streams or over a "pipe:" Unix-domain socket.
#pragma once

#include <memory>
#include <string>

#include "support/handletable.h"
#include "support/strbuf.h"

class Client;
class Error;
class PipeEndpoint;
class PipedCommandRunner;
class StrBufDict;
class StrDict;

// Every wait on the agent (a reply line, its exit after the quit line) is bounded by net.maxwait
// seconds when that is set, else by kDefaultWaitSeconds; an agent that overstays is terminated and
// the request fails with "AltSync Error: " and the reason. A reply line longer than
// rpc.recv.maxbody is an invalid reply.
//
// Lives in the command's handle table under "altSyncHandle"; deleting it stops the agent. Used on
// the command's thread only.
class ClientAltSyncHandler : public LastChance {
 public:
  static constexpr int kDefaultWaitSeconds = 300;

  // client is not owned and must outlive the handler.
  explicit ClientAltSyncHandler(Client* client);
  // Stops the agent (its failures are dropped).
  ~ClientAltSyncHandler() override;

  // Stops an agent started before, then starts the agent of the setting: connects to a "pipe:"
  // socket, or runs the expanded template with pipes to its standard input and output. A failure
  // adds "AltSync Error: Failed to start AltSync agent."; the handler counts as started either way.
  void Start(Error* e);
  bool IsAlive();
  // Sends one request built from the message being handled and reads one reply line. 0 when the
  // agent did the job or answered "pass" (*pass set, when given), non-zero otherwise: -1 when the
  // request could not be sent (the reason stays in e), 1 for any other failure, which has been
  // shown through the user's Message and cleared. answer (when given) receives the reply's members.
  int SendRequest(Error* e, StrDict* answer, bool* pass);
  // Writes the quit line to a live agent and ends the connection: for a child, its exit code
  // (waiting at most the bound, then terminating it), for a pipe 1 when closing failed. 0 when not
  // started.
  int Stop(Error* e);
  // The request variables, in order: the message's variables (those named by "altSyncVars" when
  // it has that), without the framing ones, then "port", "client", "user" and "server".
  void BuildRequest(StrBufDict* out);
  // The "clientRoot" of the last successful "check" request.
  const StrBuf& ClientRoot() const { return clientRoot_; }

  // The request line of the variables: a compact JSON object, members in ascending name order,
  // each value typed by its text, invalid UTF-8 replaced, ending in "\n".
  static std::string RequestLine(StrBufDict* vars);
  static constexpr const char kQuitLine[] = "{\"altSync\":\"quit\"}\n";
  // One reply line (without its line end) to a request of the kind ("altSync"): 0 for done or pass
  // (*pass set, when given), 1 for a failure, with the reason, when there is one to show, in e.
  // answer (when given) receives the members of a successful reply. Never throws.
  static int ParseReply(const StrPtr& line, const StrPtr& kind, StrDict* answer, bool* pass,
                        Error* e);
  // The bound of one wait, in milliseconds.
  static int64_t WaitBoundMs();

 private:
  // The reply reader's fuzz target reads lines through a socket of its own.
  friend class AltSyncReaderFuzz;
  // Reads one line (without "\n" and then "\r") within the bound: 1 for a line, 0 when the agent
  // closed its output with nothing pending, -1 when the bound passed or the line grew too long
  // (reason in e).
  int ReadReplyLine(StrBuf* line, Error* e);
  int Descriptor() const;
  void WriteText(const std::string& text, Error* e);
  void Kill();

  int started_ = 0;
  Client* client_;
  std::unique_ptr<PipedCommandRunner> child_;
  std::unique_ptr<PipeEndpoint> pipe_;
  StrBuf lineBuffer_;
  StrBuf clientRoot_;
};
