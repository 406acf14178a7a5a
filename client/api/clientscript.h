// ClientScript: the client-side extensions of one client. It keeps the search path of Z7EXTENSIONS,
// finds the script files along it, and (in the extension layer, which implements the virtual
// operations) loads them and runs their hooks. The client engine calls only this interface; a host
// that wants extensions installs the extension layer's maker once (SetMaker), and without one the
// engine reports that it has no script support.
#pragma once

#include <vector>

#include "support/strarray.h"
#include "support/strbuf.h"

class ClientUser;
class Error;
class ExtensionHost;
class StrDict;

// A script file discovery found: its engine kind (1 = Lua 5.3) and path.
struct ScriptEntry {
  int kind;
  StrBuf path;
};

// The folded answer of one hook run: how many extensions had the hook called (the one that ended
// the run included) and the action.
struct HookResult {
  int count;
  int action;
};

// Ownership: made by the maker for one client, owned by it and never outliving its host.
// Threads: runs on the thread that runs the client's commands; nothing is locked.
class ClientScript {
 public:
  // The answers of a hook. Run also gives 0 for an answer of kPreDebug or above.
  enum Action : int {
    kFail = 1,
    kPass = 2,
    kReplace = 3,
    kPreDebug = 4,
    kAbort = 5,
    kEarlyReturn = 6,
  };
  // The engine kind of a Lua 5.3 script file.
  static constexpr int kLua53 = 1;

  // Makes the ClientScript of a client. Set once by a host before it makes clients (the extension
  // layer's installer does it); a client made before that has no extensions.
  using Maker = ClientScript* (*)(ExtensionHost* host);
  static void SetMaker(Maker maker);
  // A new ClientScript over the host, or null when no maker is installed. The caller owns it.
  static ClientScript* Make(ExtensionHost* host);

  // Reads Z7EXTENSIONS through the host's settings environment into the search path.
  explicit ClientScript(ExtensionHost* host);
  virtual ~ClientScript();
  ClientScript(const ClientScript&) = delete;
  ClientScript& operator=(const ClientScript&) = delete;

  // Appends the entries of a comma-separated list. Each piece followed by a comma is trimmed of
  // blanks at both ends and kept when not empty; the piece after the last comma loses its leading
  // blanks only and is kept even when nothing remains of it; a text without a comma is kept whole.
  void ParseSearchPath(const StrPtr& text);
  bool HasSearchPaths() const { return searchPath_.Size() != 0; }
  const StrArray& SearchPath() const { return searchPath_; }

  // The script files along the search path. A relative entry looks in base (and, with climb, in
  // each of its parents up to the root) for names that begin with the entry; an absolute one looks
  // in its parent for names that begin with its last component; one ending in a separator finds
  // nothing. A directory's names come sorted by the case mode. A script file, or the directory it
  // is in, that another user could have changed (writable by group or others, owned by neither the
  // user nor root) is skipped, and each skip is written to the error log. Discovery never reports
  // a failure: e is clear afterwards.
  std::vector<ScriptEntry> FindScripts(const StrPtr& base, bool climb, Error* e);
  // 1 for a Lua 5.3 script file name (the last two dot-separated parts "53" and "lua", neither
  // holding white space), else 0.
  static int ScriptType(const StrPtr& path);

  // Discovers from the host's working directory and loads each script found, in order; a failure
  // stops the loading with its message in e and keeps the extensions loaded before it.
  virtual void LoadScripts(bool climb, Error* e) = 0;
  // Runs the hook in each loaded extension in load order until the first answer other than kPass.
  // function names the command (null keeps the name of the last run that gave one); with
  // replaceRefused a kReplace answer is a coding error. Failures are in e, with action kFail.
  virtual HookResult Run(const char* hook, const char* function, ClientUser* ui,
                         bool replaceRefused, Error* e) = 0;
  // The number of extensions loaded.
  virtual int LoadedCount() const = 0;
  // Asks the first loaded extension's single-sign-on function; true (with its answer in result)
  // when it accepted. Failures, a missing function included, answer false, the reason in e.
  virtual bool LoginSSO(const StrPtr& data, StrBuf* result, int argc, const StrArray& words,
                        StrDict* variables, Error* e) = 0;

 protected:
  ExtensionHost* Host() const { return host_; }

 private:
  // Appends the scripts of one entry's directory, then, with climb, of its parents.
  void ScanDirectory(const StrPtr& directory, const StrPtr& prefix, bool climb,
                     std::vector<ScriptEntry>* out, Error* e);

  ExtensionHost* host_;
  StrArray searchPath_;
};
