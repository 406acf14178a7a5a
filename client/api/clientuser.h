// ClientUser: the object through which a running command talks to whoever started it. The base
// class is the console user (standard streams, the terminal, external tools); hosts derive from it
// and replace what they need.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "client/api/clientprogress.h"
#include "client/api/clienttransfer.h"
#include "client/api/ssohandler.h"
#include "support/strbuf.h"

class ActionResolveDialog;
class ClientMerge;
class EnvSettings;
class Error;
class FileSys;
class StrDict;

// The result of merge and resolve decisions; resolvers see them as "q", "s", "am", "ae", "at",
// "ay".
enum MergeStatus : int {
  kMergeQuit = 0,
  kMergeSkip = 1,
  kMergeAcceptMerged = 2,
  kMergeAcceptEdited = 3,
  kMergeAcceptTheirs = 4,
  kMergeAcceptYours = 5,
};

// The client services call the "Status" operations, which call their plain twin and return 0;
// hosts override the plain ones. The virtual operations keep this order in every subclass.
//
// Prompt has four overloads: a subclass that overrides one brings the others back into scope with
// `using ClientUser::Prompt;` (likewise Diff and Resolve).
//
// Threads: a command calls its user on the thread that runs the command. Only SetVarList and
// SetEnviro lock (mutex_); the parallel transfer serialises the other calls itself.
//
// Failure: the console operations report into the Error they are given and return; they never
// stop the command themselves.
class ClientUser {
 public:
  // interactive is read only by CanPromptInteractively; every user of the system passes 0.
  explicit ClientUser(int interactive = 0);
  // Deletes the attached transfer and single-sign-on handler.
  virtual ~ClientUser();
  ClientUser(const ClientUser&) = delete;
  ClientUser& operator=(const ClientUser&) = delete;

  // --- Input and errors

  // Reads all of standard input into out (emptied first; a NUL follows the text).
  virtual void InputData(StrBuf* out, Error* e);
  // Writes every message of e, newest first, a newline after the last, through OutputErrorStatus.
  virtual void HandleError(Error* e);
  // Informational messages to OutputInfoStatus, all others to HandleError; then keeps or deletes
  // the file last given to Edit (unlink failures go into e).
  virtual void Message(Error* e);

  // --- Output

  virtual int OutputErrorStatus(const char* text);
  // Flushes standard output, then writes text to standard error (no newline added).
  virtual void OutputError(const char* text);
  virtual int OutputInfoStatus(char level, const char* text);
  // Unless silent: "... " for level '1', "... ... " for level '2', then text and a newline, to
  // standard output.
  virtual void OutputInfo(char level, const char* text);
  virtual int OutputBinaryStatus(const char* data, int length);
  // Writes the bytes to standard output, switching it to binary mode for a non-empty block and
  // back to text mode for an empty one.
  virtual void OutputBinary(const char* data, int length);
  virtual int OutputTextStatus(const char* data, int length);
  // Writes exactly length bytes to standard output.
  virtual void OutputText(const char* data, int length);
  // One info line "name value" per variable of the record (level '2' for names starting "other",
  // else '1'; "func" and "specFormatted" left out), then an empty line.
  virtual void OutputStat(StrDict* record);
  // 0: "client-FstatPartial" keeps gathering variables.
  virtual int OutputStatPartial(StrDict* record);

  // --- Dialogue

  // Writes text (unless noOutput) and reads one line of at most 2047 bytes from standard input,
  // echo off when noEcho; one trailing line feed and then one carriage return are removed. At end
  // of input the answer is empty and e gets "EOF reading terminal.".
  virtual void Prompt(const StrPtr& text, StrBuf* answer, int noEcho, int noOutput, Error* e);
  virtual void Prompt(const StrPtr& text, StrBuf* answer, int noEcho, Error* e);
  // The question is formatted without flags.
  virtual void Prompt(Error* question, StrBuf* answer, int noEcho, int noOutput, Error* e);
  virtual void Prompt(Error* question, StrBuf* answer, int noEcho, Error* e);
  // Shows text, waits for return, then deletes the file last given to Edit, if any.
  virtual void ErrorPause(const char* text, Error* e);

  // --- External tools
  //
  // The programs come from the settings (Z7EDITOR, Z7DIFF, Z7PAGER, Z7MERGE and their variants).
  // Every value the client adds to a command line (paths, server names, flags) arrives as exactly
  // one argument; no line is read by a shell. A tool runs on the calling thread, which waits for
  // it with Ctrl-C ignored while the tool itself can be interrupted. A tool that cannot be started
  // reports "Execution Failed" into e; its exit code is not looked at.

  // Shows "Navigate to URL" and, unless Z7USEBROWSER is "false" or "no", opens the address.
  virtual void OpenUrl(const StrPtr& url);
  // Edits a text-like file (others: the can't-edit error) and records it as the edit file that
  // Message and ErrorPause settle; the file is no longer deleted on close.
  virtual void Edit(FileSys* file, Error* e);
  // The diff program of the settings, or the built-in diff (into output when given); with page,
  // through the pager. Files that are not text-like and have no program only say whether they
  // differ. output, diffFlags may be null.
  virtual void Diff(FileSys* left, FileSys* right, FileSys* output, int page, const char* diffFlags,
                    Error* e);
  virtual void Diff(FileSys* left, FileSys* right, int page, const char* diffFlags, Error* e);
  // base may be null. Without a merge program e gets "No merge program specified".
  virtual void RunMergeTool(FileSys* base, FileSys* theirs, FileSys* yours, FileSys* result,
                            Error* e);
  // The console dialogues: ActionResolveDialog::Run and ClientMerge::AskUser.
  virtual MergeStatus Resolve(ActionResolveDialog* dialog, int preview, Error* e);
  virtual MergeStatus Resolve(ClientMerge* merge, Error* e);

  // --- Help, files, progress

  virtual int ShowHelpStatus(const char* const* lines);
  // Each text of the null-terminated list and a newline, to standard output.
  virtual void ShowHelp(const char* const* lines);
  // A new file object of the type (a FileSysType word); the caller owns it. Null for a word the
  // file factory does not make.
  virtual FileSys* File(uint32_t type);
  // Null: the console user shows no progress. The caller owns what it gets.
  virtual ClientProgress* CreateProgress(int type);
  // Null below 1024 bytes, else CreateProgress(type).
  virtual ClientProgress* CreateSizedProgress(int type, int64_t size);
  // Non-zero is sent with each command as "progress".
  virtual int ProgressIndicator();
  // Non-zero lets the parallel transfer create indicators through the wrapped user.
  virtual int ProgressFromThreads();

  // --- Command life and settings

  // After the last reply of each command is dispatched.
  virtual void CommandDone();
  virtual void SetTerminalCharSet(int charset);
  // From now on the process exits at once on Ctrl-C and temporary-file clean-up callbacks are
  // neither registered nor removed.
  virtual void DisableTmpCleanup();
  virtual void SetSilent();
  // 1 when interactive, not silent, and standard input, output and error are terminals.
  virtual int CanPromptInteractively();
  virtual int ReservedFlag();
  // The user owns the transfer from now on (deleting one attached before).
  virtual void AttachTransfer(ClientTransfer* transfer);
  virtual ClientTransfer* AttachedTransfer();
  // The user owns the handler from now on (deleting one attached before).
  virtual void AttachSsoHandler(SsoHandler* handler);
  virtual SsoHandler* AttachedSsoHandler();

  // --- Not virtual

  // Both called by the command set-up before a command is sent; each stores its pointer (not
  // owned) under mutex_.
  void SetVarList(StrDict* vars);
  void SetEnviro(EnvSettings* settings);

  StrDict* VarList();
  EnvSettings* Enviro();
  int TerminalCharSet() const { return terminalCharSet_; }
  // 1 while standard output is in binary mode.
  int BinaryOutput() const { return binaryStdout_; }
  // The path last given to Edit, empty when none is pending.
  const StrBuf& EditFile() const { return editFile_; }

 protected:
  // Records path as the edit file Message and ErrorPause settle (what Edit does once it ran).
  void SetEditFile(const StrPtr& path) { editFile_.Set(path); }
  // Deletes the recorded edit file (unlink failures into e) and forgets it.
  void DeleteEditFile(Error* e);

  StrDict* varList_ = nullptr;     // guarded by mutex_ when set; not owned
  EnvSettings* enviro_ = nullptr;  // guarded by mutex_ when set; not owned
  int binaryStdout_ = 0;
  int quiet_ = 0;
  int interactive_;
  std::mutex mutex_;
  int terminalCharSet_ = 0;
  StrBuf editFile_;
  int reservedFlag_ = 0;
  std::unique_ptr<ClientTransfer> transfer_;  // a subclass may set it when constructed
  std::unique_ptr<SsoHandler> ssoHandler_;
};
