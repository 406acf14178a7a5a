// The console user's input: all of standard input for "client-InputData", one line for a prompt,
// and the pause after an error.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "client/api/clientuser.h"
#include "files/filesys.h"
#include "support/error.h"
#include "support/interrupts.h"
#include "support/messages/msgclientuser.h"

namespace {

// The longest prompt answer; the rest of a longer line stays unread on standard input.
constexpr int kPromptLineMax = 2047;

// One read of standard input, retried when a signal interrupts it: an interrupted read is not the
// end of the input. Returns what read returns, with the error number in *code when it is -1.
ssize_t ReadStdin(char* buffer, size_t size, int* code) {
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) {
      *code = errno;
      return -1;
    }
  }
}

}  // namespace

void ClientUser::InputData(StrBuf* out, Error* e) {
  out->Clear();
  const int block = FileSys::BufferSize() > 0 ? FileSys::BufferSize() : 65536;
  for (;;) {
    uint32_t before = out->Length();
    char* room = out->AddSpace(static_cast<uint32_t>(block));
    int code = 0;
    ssize_t n = ReadStdin(room, static_cast<size_t>(block), &code);
    out->SetLength(before + static_cast<uint32_t>(n > 0 ? n : 0));
    if (n < 0) e->SetOsError("read", "stdin", code);
    if (n <= 0) break;
  }
  out->PutTerminator();
}

void ClientUser::Prompt(const StrPtr& text, StrBuf* answer, int noEcho, int noOutput, Error* e) {
  if (!noOutput) std::fwrite(text.Text(), 1, text.Length(), stdout);
  std::fflush(stdout);

  // Typed-ahead input is not an answer to a question not yet shown.
  struct stat st;
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode)) tcflush(STDIN_FILENO, TCIFLUSH);

  // Byte by byte from the descriptor, so that nothing past the line is taken from standard input:
  // what follows the answer stays there for the next reader (a later prompt or InputData).
  answer->Clear();
  int code = 0;
  ssize_t last = 0;
  {
    std::unique_ptr<EchoOff> echo;
    if (noEcho) echo = std::make_unique<EchoOff>();
    char c = 0;
    while (answer->Length() < static_cast<uint32_t>(kPromptLineMax)) {
      last = ReadStdin(&c, 1, &code);
      if (last <= 0) break;
      answer->AppendChar(c);
      if (c == '\n') break;
    }
  }
  if (answer->Empty() && last <= 0) {
    answer->Clear();
    if (last < 0) {
      e->SetOsError("read", "stdin", code);
    } else {
      e->Set(MsgClientUser::EofReadingTerminal);
    }
    return;
  }
  if (answer->Length() > 0 && (*answer)[answer->Length() - 1] == '\n') {
    answer->Truncate(answer->Length() - 1);
  }
  if (answer->Length() > 0 && (*answer)[answer->Length() - 1] == '\r') {
    answer->Truncate(answer->Length() - 1);
  }
}

void ClientUser::Prompt(const StrPtr& text, StrBuf* answer, int noEcho, Error* e) {
  Prompt(text, answer, noEcho, 0, e);
}

void ClientUser::Prompt(Error* question, StrBuf* answer, int noEcho, int noOutput, Error* e) {
  StrBuf text;
  question->Fmt(&text);
  Prompt(StrPtr(text), answer, noEcho, noOutput, e);
}

void ClientUser::Prompt(Error* question, StrBuf* answer, int noEcho, Error* e) {
  StrBuf text;
  question->Fmt(&text);
  Prompt(StrPtr(text), answer, noEcho, e);
}

void ClientUser::ErrorPause(const char* text, Error* e) {
  OutputErrorStatus(text);
  StrBuf answer;
  Prompt(StrPtr("Hit return to continue..."), &answer, 0, e);
  DeleteEditFile(e);
}
