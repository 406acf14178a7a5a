// ClientUserZ7Lua: the user every command of a script-side client object reports to. Output,
// messages, forms and diffs go into its result store as Lua values; input and prompts are answered
// from values the script queued. ClientTransferZ7Lua runs a parallel receive inline on one extra
// connection.
#pragma once

#include <cstdint>
#include <deque>
#include <lua.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "client/api/clienttransfer.h"
#include "client/api/clientuser.h"
#include "script/luabind/core.h"
#include "script/luabind/textcache.h"
#include "script/z7/results.h"
#include "script/z7/specmanager.h"
#include "support/keepalive.h"
#include "support/strbuf.h"

namespace Z7Lua {

class Z7Lua;

// Threads: the thread of the Lua state, which runs the command, every callback and the inline
// transfer.
//
// Lua values are made only while a run has given the adapter its state (SetState), and always
// inside a protected call of their own: a Lua error raised while they are made (out of memory, a
// finaliser that fails) never unwinds through the client's frames. The first such failure of a
// command is kept (PendingError) for the owner to raise once the command has ended.
class ClientUserZ7Lua : public ClientUser, public KeepAlive {
 public:
  // specs and owner outlive the adapter. Attaches a ClientTransferZ7Lua.
  ClientUserZ7Lua(SpecManagerZ7Lua* specs, Z7Lua* owner);
  ~ClientUserZ7Lua() override;

  // --- ClientUser
  // The next queued value: a table is formatted as a form of the command's type, a text copied;
  // other values are skipped. Nothing queued: the failed message "No user-input supplied.".
  void InputData(StrBuf* answer, Error* e) override;
  // Files the message; a fatal client error is recorded for the owner (TakeFatal), which closes the
  // connection once the command has returned: the engine is still dispatching it here.
  void HandleError(Error* e) override;
  void Message(Error* e) override;
  // A line of output: the text into the output list, as the other output operations do (the
  // console default would write it to the host's standard output, out of the script's reach).
  void OutputInfo(char level, const char* text) override;
  void OutputBinary(const char* data, int length) override;
  // With tracking on, text of "--- " lines goes to the tracking lines (see the .cc).
  void OutputText(const char* data, int length) override;
  // A record with "specdef" and "data" or "specFormatted" becomes a form table; any other one a
  // plain table by the numbered-name rules.
  void OutputStat(StrDict* record) override;
  using ClientUser::Prompt;
  void Prompt(const StrPtr& text, StrBuf* answer, int noEcho, Error* e) override;
  void Prompt(Error* question, StrBuf* answer, int noEcho, Error* e) override;
  using ClientUser::Diff;
  // Text-like files: the diff's lines into the output; others: "(... files differ ...)" when their
  // contents differ.
  void Diff(FileSys* left, FileSys* right, int page, const char* diffFlags, Error* e) override;
  using ClientUser::Resolve;
  // Merges are never resolved here: 0 (quit).
  MergeStatus Resolve(ActionResolveDialog* dialog, int preview, Error* e) override;
  MergeStatus Resolve(ClientMerge* merge, Error* e) override;
  ClientProgress* CreateProgress(int type) override;
  int ProgressIndicator() override;
  // Drops every queued input value.
  void CommandDone() override;

  // --- KeepAlive: 1 once a command has started (Reset).
  int ShouldContinue() override { return alive_; }

  // --- Own operations
  // Empties the result store and sets the alive flag.
  void Reset();
  // Forgets a kept Lua failure and a recorded fatal error: the start of a command.
  void BeginCommand();
  // Queues the Lua value at index of L: a text as one value per line (the empty lines between two
  // newlines included, nothing after a final newline), any other value as it is.
  void SetInput(lua_State* L, int index);
  void SetCommand(const char* name) { command_.Set(name); }
  // The Lua state of the running command, null outside a run.
  void SetState(lua_State* L) { L_ = L; }
  void SetDebug(int level) { debug_ = level; }
  void SetTrack(bool on) { track_ = on ? 1 : 0; }
  // Whether a fatal client error was reported since the last call; clears the record.
  bool TakeFatal();
  // The first Lua failure of the command, empty when none; cleared by BeginCommand.
  const std::string& PendingError() const { return pendingError_; }
  bool HasPendingError() const { return hasPending_; }

  ResultsZ7Lua& Results() { return results_; }

 private:
  friend class ClientTransferZ7Lua;
  struct Thunk {
    void (*call)(void*, lua_State*);
    void* context;
  };
  static int ThunkEntry(lua_State* L);
  // Runs fn(L) in a protected call when a run is in progress; false when it did not run or failed.
  template <class F>
  bool InLua(F&& fn) {
    Thunk t{[](void* c, lua_State* L) { (*static_cast<std::remove_reference_t<F>*>(c))(L); }, &fn};
    return RunProtected(&t);
  }
  bool RunProtected(Thunk* t);
  // Adds the message to the result store.
  void FileMessage(Error* e);
  void Park(const char* text, size_t length);
  // "[Z7] <text>" and a newline on standard error when the debug level is above threshold.
  void Trace(int threshold, const StrPtr& text) const;

  StrBuf command_;
  SpecManagerZ7Lua* specs_;
  // OutputStat's views of the record in hand, kept for their room.
  std::vector<SpecManagerZ7Lua::Entry> entries_;
  // The names of the records' variables, which recur from record to record.
  luabind::TextCache names_;
  ResultsZ7Lua results_;
  std::deque<luabind::Ref> input_;
  int32_t debug_ = 0;
  int32_t alive_ = 0;
  uint8_t track_ = 0;
  Z7Lua* owner_;
  lua_State* L_ = nullptr;
  bool fatal_ = false;
  bool hasPending_ = false;
  std::string pendingError_;
};

// The parallel receive of a script-side client: the whole transfer on the calling thread, over one
// new connection whatever thread count it is given. Owned by the ClientUserZ7Lua it is attached to.
class ClientTransferZ7Lua : public ClientTransfer {
 public:
  // Runs command on a new connection with the calling client's address, user, workspace, password
  // to use, program and version; output and messages go to user. 1 when the connection or the
  // command failed (the reason in e or filed through user), else 0.
  int Transfer(ClientApi* api, ClientUser* user, const char* command, StrArray* arguments,
               StrDict* variables, int threads, Error* e) override;
};

}  // namespace Z7Lua
