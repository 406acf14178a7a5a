// The console user's output, error and message operations, its file and progress factories and
// the small state operations; input and prompts are in clientuser_input.cc, the external tools in
// clientuser_tools.cc.
#include "client/api/clientuser.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "files/filesys.h"
#include "support/error.h"
#include "support/interrupts.h"
#include "support/messages/msgclientuser.h"
#include "support/strdict.h"

namespace {

// Below this many bytes a transfer gets no progress indicator.
constexpr int64_t kSizedProgressMinimum = 1024;

// The write goes by length, not up to a NUL, so data with embedded zero bytes arrives whole. A
// length of zero makes no call at all.
void WriteStdout(const char* data, size_t length) {
  if (length > 0) std::fwrite(data, 1, length, stdout);
}

}  // namespace

ClientUser::ClientUser(int interactive) : interactive_(interactive) {}

ClientUser::~ClientUser() = default;

// --- Errors and messages

void ClientUser::HandleError(Error* e) {
  // The final newline comes from kFmtNewline here, because OutputErrorStatus and OutputError write
  // the text exactly as given.
  StrBuf text;
  e->Fmt(&text, Error::kFmtNewline);
  OutputErrorStatus(text.Text());
}

// Reports the message first and only then settles the pending edit file. The two branches have
// opposite defaults: an info message deletes the file unless it is SpecNotCorrected, while a
// failure keeps it unless it is SpecError.
void ClientUser::Message(Error* e) {
  bool keepEditFile;
  if (e->IsInfo()) {
    StrBuf text;
    e->Fmt(&text);
    // The generic code becomes a level character: generic 1 gives '1', which OutputInfo shows as
    // the prefix "... ".
    OutputInfoStatus(static_cast<char>('0' + e->GetGeneric()), text.Text());
    keepEditFile = e->CheckId(MsgClientUser::SpecNotCorrected);
  } else {
    HandleError(e);
    keepEditFile = !e->CheckId(MsgClientUser::SpecError);
  }
  if (editFile_.Empty()) return;
  if (keepEditFile) {
    Error kept;
    kept.Set(MsgClientUser::EditedFileKept).AddArg(editFile_);
    // The name is forgotten while the file stays on disk, so that a later message cannot delete
    // what the user was just told is kept.
    editFile_.Clear();
    HandleError(&kept);
  } else {
    // The message is already printed at this point, so a failed unlink is not shown here; it is
    // added to e for the caller to find.
    DeleteEditFile(e);
  }
}

void ClientUser::DeleteEditFile(Error* e) {
  if (editFile_.Empty()) return;
  std::unique_ptr<FileSys> f(File(TYPE_UNICODE));
  if (f) {
    f->SetPath(editFile_);
    f->Unlink(e);
  }
  // The name is cleared even when the unlink failed or no file object was made, so the deletion is
  // tried once and not repeated by the next message.
  editFile_.Clear();
}

// --- Output

int ClientUser::OutputErrorStatus(const char* text) {
  OutputError(text);
  return 0;
}

void ClientUser::OutputError(const char* text) {
  // Flushing stdout first keeps the order right when both streams go to the same place; otherwise
  // buffered output written earlier would appear after the error.
  std::fflush(stdout);
  std::fputs(text, stderr);
  std::fflush(stderr);
}

int ClientUser::OutputInfoStatus(char level, const char* text) {
  OutputInfo(level, text);
  return 0;
}

void ClientUser::OutputInfo(char level, const char* text) {
  // Silence applies to info lines alone; errors, text, binary data and help are still written.
  if (quiet_) return;
  if (level == '1') {
    std::fputs("... ", stdout);
  } else if (level == '2') {
    std::fputs("... ... ", stdout);
  }
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
}

int ClientUser::OutputBinaryStatus(const char* data, int length) {
  OutputBinary(data, length);
  return 0;
}

void ClientUser::OutputBinary(const char* data, int length) {
  // Linux writes text and binary alike; the mode is kept so that hosts and the stream see the
  // same switches, each one after a flush of what the other mode wrote.
  int wantBinary = length > 0 ? 1 : 0;
  // A length of zero or less acts as the switch back to text mode. Lengths 5, 5, 0, 5 leave the
  // mode at 1, 1, 0, 1 and flush on the first, third and fourth call.
  if (length > 0 ? !binaryStdout_ : binaryStdout_) {
    std::fflush(stdout);
    binaryStdout_ = wantBinary;
  }
  if (length > 0) WriteStdout(data, static_cast<size_t>(length));
}

int ClientUser::OutputTextStatus(const char* data, int length) {
  OutputText(data, length);
  return 0;
}

void ClientUser::OutputText(const char* data, int length) {
  if (length > 0) WriteStdout(data, static_cast<size_t>(length));
}

void ClientUser::OutputStat(StrDict* record) {
  StrPtr name, value;
  for (int i = 0; record->EntryAt(i, &name, &value); ++i) {
    if (name == "func" || name == "specFormatted") continue;
    StrBuf line;
    line << name << ' ' << value;
    OutputInfoStatus(name.HasPrefix("other", 5) ? '2' : '1', line.Text());
  }
  // The empty line that ends the record calls OutputInfo directly, so an override of
  // OutputInfoStatus sees the variables but not this line.
  OutputInfo('0', "");
}

int ClientUser::OutputStatPartial(StrDict*) { return 0; }

// --- Help, files, progress

int ClientUser::ShowHelpStatus(const char* const* lines) {
  ShowHelp(lines);
  return 0;
}

void ClientUser::ShowHelp(const char* const* lines) {
  // The array ends at a null pointer, and a null array prints nothing. An empty string is an
  // ordinary blank line.
  for (; lines && *lines; ++lines) {
    std::fputs(*lines, stdout);
    std::fputc('\n', stdout);
  }
}

FileSys* ClientUser::File(uint32_t type) { return FileSys::MakeForType(type); }

ClientProgress* ClientUser::CreateProgress(int) { return nullptr; }

ClientProgress* ClientUser::CreateSizedProgress(int type, int64_t size) {
  // A size of 1023 gets no indicator and 1024 does; negative sizes are refused too. Callers must
  // accept null.
  if (size < kSizedProgressMinimum) return nullptr;
  return CreateProgress(type);
}

int ClientUser::ProgressIndicator() { return 0; }

int ClientUser::ProgressFromThreads() { return 0; }

// --- Command life and settings

void ClientUser::CommandDone() {}

void ClientUser::SetTerminalCharSet(int charset) { terminalCharSet_ = charset; }

void ClientUser::DisableTmpCleanup() { InterruptDispatcher::SetExitAtOnce(); }

void ClientUser::SetSilent() { quiet_ = 1; }

int ClientUser::CanPromptInteractively() {
  return interactive_ && !quiet_ && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) &&
                 isatty(STDERR_FILENO)
             ? 1
             : 0;
}

int ClientUser::ReservedFlag() { return reservedFlag_; }

void ClientUser::AttachTransfer(ClientTransfer* transfer) {
  // Resetting a unique_ptr to the pointer it already holds would delete the object and leave the
  // member dangling, so attaching the same transfer again does nothing.
  if (transfer != transfer_.get()) transfer_.reset(transfer);
}

ClientTransfer* ClientUser::AttachedTransfer() { return transfer_.get(); }

void ClientUser::AttachSsoHandler(SsoHandler* handler) {
  if (handler != ssoHandler_.get()) ssoHandler_.reset(handler);
}

SsoHandler* ClientUser::AttachedSsoHandler() { return ssoHandler_.get(); }

void ClientUser::SetVarList(StrDict* vars) {
  // The lock covers the pointer alone. The dictionary stays the caller's, and its contents are not
  // protected by this mutex.
  std::lock_guard<std::mutex> hold(mutex_);
  varList_ = vars;
}

void ClientUser::SetEnviro(EnvSettings* settings) {
  std::lock_guard<std::mutex> hold(mutex_);
  enviro_ = settings;
}

StrDict* ClientUser::VarList() {
  std::lock_guard<std::mutex> hold(mutex_);
  return varList_;
}

EnvSettings* ClientUser::Enviro() {
  std::lock_guard<std::mutex> hold(mutex_);
  return enviro_;
}
