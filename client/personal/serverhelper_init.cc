// ServerHelper: initialising a personal server (configuration file, server creation, server spec
// and first stream, ignore file) and undoing a failed attempt.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/personal/depotmap.h"
#include "client/personal/serverhelper.h"
#include "files/filesys.h"
#include "platform/platform.h"
#include "support/charcvt.h"
#include "support/charset.h"
#include "support/commandline.h"
#include "support/commandrunner.h"
#include "support/messages/msgclientinspect.h"
#include "support/messages/msgpersonal.h"
#include "support/strops.h"

namespace {

// Writes all of text to fd; false with errno set when it could not.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends text to the file at path (made when missing); the operating-system error otherwise.
void AppendText(const StrPtr& path, const std::string& text, Error* e) {
  int fd = open(path.Text(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    e->SetOsError("open for write", path.Text());
    return;
  }
  bool ok = WriteAll(fd, text);
  int code = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (!ok) e->SetOsError("write", path.Text(), code);
}

bool HasLineBreakOrNul(const StrPtr& text) {
  for (uint32_t i = 0; i < text.Length(); ++i)
    if (text[i] == '\n' || text[i] == '\r' || text[i] == '\0') return true;
  return false;
}

}  // namespace

int ServerHelper::InitLocalServer(ClientUser* ui, Error* e) {
  ui_ = ui;
  ChooseUserAndClient();
  if (state_ & (kInitDone | kInitFailed)) return 0;
  int result = 0;
  if (caseFlag_.Empty()) {
    e->Set(MsgPersonal::CaseFlag);
  } else if (unicode_ < 0) {
    e->Set(MsgPersonal::UnicodeFlag);
  } else if (!error_.Test()) {
    // A failure the directory test collected (the file-locking check) means no server can run
    // here: nothing is written.
    WriteConfigFile(e);
    if (!e->Test()) {
      result = StartServer(ui, e);
      if (result == 0 && CreateServerSpec(ui, e) == 0) WriteIgnoreFile(e);
    }
  }
  if (e->Test() && ui) {
    Error copy;
    copy.CopyFrom(*e);
    ui->Message(&copy);
  }
  if (error_.Test() && !e->Test()) e->CopyFrom(error_);
  if (e->Test() && result == 0) result = 1;
  if (result != 0) {
    UndoInit();
    Abandon();
  }
  state_ |= result != 0 ? kInitFailed : kInitDone;
  return result;
}

void ServerHelper::WriteConfigFile(Error* e) {
  // Every value goes into a line of its own: a line break would add a setting of its own choosing
  // (a second Z7PORT, say), and a double quote in the directory would end the quoted server root
  // once "$configdir" is expanded.
  const std::pair<const char*, const StrBuf*> names[] = {{"user", &user_}, {"client", &client_}};
  for (const auto& [kind, value] : names) {
    if (HasLineBreakOrNul(*value)) {
      e->Set(MsgPersonal::BadName).AddTextArg(kind).AddArg(*value);
      return;
    }
  }
  if (std::string(directory_.View()).find('"') != std::string::npos ||
      HasLineBreakOrNul(directory_)) {
    e->Set(MsgPersonal::QuoteInDirectory).AddArg(directory_);
    return;
  }
  StrBuf path = InDir(configName_.Text());
  struct stat st;
  configOldSize_ = -1;
  if (stat(path.Text(), &st) == 0) {
    configOldSize_ = st.st_size;
  } else if (errno != ENOENT) {
    e->SetOsError("stat", path.Text());
    return;
  }
  std::string text;
  text += "Z7IGNORE=" + ignoreSetting_.ToString() + "\n";
  text += std::string("Z7CHARSET=") + (unicode_ != 0 ? "auto" : "none") + "\n";
  text += "Z7INITROOT=$configdir\n";
  text += "Z7USER=" + user_.ToString() + "\n";
  text += "Z7PORT=rsh:" + serverExe_.ToString() + " -i -J off -r \"$configdir" +
          platform::kDirSepText + ".z7root\"\n";
  text += "Z7CLIENT=" + client_.ToString() + "\n";
  configWritten_ = true;
  AppendText(path, text, e);
}

void ServerHelper::UndoInit() {
  if (configWritten_) {
    StrBuf path = InDir(configName_.Text());
    // A file that had content was only appended to: cut it back. One this call made goes.
    if (configOldSize_ > 0) {
      if (truncate(path.Text(), configOldSize_) != 0) {
        // Nothing better can be done; the caller already has the failure that led here.
      }
    } else if (configOldSize_ < 0) {
      unlink(path.Text());
    } else if (truncate(path.Text(), 0) != 0) {
      // As above.
    }
    configWritten_ = false;
  }
  if (rootMade_) {
    StrBuf root = InDir(".z7root");
    std::unique_ptr<FileSys> dir(FileSys::MakeForType(TYPE_TEXT));
    Error ignored;  // best effort: the caller reports the failure that led here
    dir->RemoveTree(root.Text(), &ignored);
    rootMade_ = false;
  }
}

int ServerHelper::StartServer(ClientUser* ui, Error* e) {
  StrBuf root = InDir(".z7root");
  StrBuf userName(user_);
  if (unicode_ > 0) {
    int charset = CharSetApi::Lookup("auto");
    if (charset > 0 && charset != CharSetApi::UTF_8) {
      std::unique_ptr<CharSetCvt> cvt(CharSetCvt::Create(charset, CharSetApi::UTF_8));
      if (cvt) {
        for (StrBuf* name : {&userName, &client_}) {
          int length = 0;
          const char* out = cvt->ConvertToOwnBuffer(name->Text(), name->Length(), &length);
          if (!out) {
            e->Set(MsgClientInspect::TranslationFailed)
                .AddArg(*name)
                .AddTextArg(CharSetApi::Name(charset))
                .AddTextArg(CharSetApi::Name(CharSetApi::UTF_8));
            return 1;
          }
          name->Set(StrPtr(out, static_cast<uint32_t>(length)));
        }
      }
    }
  }
  CommandArgs args;
  args.Add(serverExe_);
  args.AddText("-r");
  args.Add(root);
  if (unicode_ > 0) {
    StrBuf escaped;
    PercentEscapeTo(userName, &escaped, true, true);
    args.AddText(escaped == userName ? "-xn" : "-xne");
    args.AddText("-u");
    args.Add(escaped);
  } else {
    args.AddText("-xnn");
    args.AddText("-u");
    args.Add(userName);
  }
  args.Add(caseFlag_);
  args.AddText("-q");
  args.AddText("-Joff");

  std::unique_ptr<FileSys> maker(FileSys::MakeForType(TYPE_TEXT));
  StrBuf id = InDir(".z7root/server.id");
  // Only a root this call makes is removed after a failure: a caller that skipped the directory
  // test must not lose a server that was already there.
  struct stat st;
  rootMade_ = lstat(root.Text(), &st) != 0;
  maker->MakeParentDirs(id, e);
  if (e->Test()) return 1;
  maker->SetPath(root);
  maker->SetFileAttribute(1, e);
  if (e->Test()) return 1;
  AppendText(id, client_.ToString() + "\n", e);
  if (e->Test()) return 1;

  PipedCommandRunner runner;
  StrBuf output;
  // A program that cannot be started is reported as a server that failed: that message names
  // what to do about it.
  Error runError;
  int code = runner.RunArgs(args, StrPtr(), &output, &runError);
  if (runError.Test() && code == 0) code = -1;
  std::string shown = output.ToString();
  size_t first = shown.find_first_not_of(" \t\r\n");
  shown = first == std::string::npos
              ? std::string()
              : shown.substr(first, shown.find_last_not_of(" \t\r\n") - first + 1);
  if (!shown.empty() && ui) {
    Error note;
    note.Set(MsgPersonal::ServerOutput).AddArg(StrPtr(shown.c_str()));
    ui->Message(&note);
  }
  if (code != 0) e->Set(MsgPersonal::ServerFailed);
  return code;
}

int ServerHelper::CreateServerSpec(ClientUser* ui, Error* e) {
  {
    Client client;
    if (!Connect(&client, false)) {
      e->CopyFrom(error_);
      return 1;
    }
    specText_.Set("\nServerID: ");
    specText_ << client_ << "\nType: server\nServices: local\nDescription:\n"
              << "\tDVCS local personal repo\n";
    RunCommand(&client, "server-in", "server", {"-i"}, ui);
    Error done;
    client.Final(&done);
    if (done.Test()) error_.MergeFrom(done);
    if (error_.Test()) {
      Error copy;
      copy.CopyFrom(error_);
      if (ui) ui->Message(&copy);
      return 1;
    }
  }
  Client client;
  if (!Connect(&client, false)) {
    return 1;
  }
  std::vector<std::vector<std::string>> switches = SwitchArguments(depotMap_);
  for (const std::vector<std::string>& args : switches) {
    RunCommand(&client, "switch", "switch", args, ui);
    if (error_.Test()) break;
  }
  if (switches.empty()) RunCommand(&client, "switch", "switch", {"-i"}, ui);
  Error done;
  client.Final(&done);
  if (done.Test() && !error_.Test()) error_.MergeFrom(done);
  if (error_.Test()) {
    Error copy;
    copy.CopyFrom(error_);
    if (ui) ui->Message(&copy);
    return 1;
  }
  return 0;
}

void ServerHelper::WriteIgnoreFile(Error* e) {
  StrBuf path = InDir(ignoreName_.Text());
  std::unique_ptr<FileSys> file(FileSys::MakeForType(TYPE_TEXT));
  file->SetPath(path);
  struct stat st;
  if (stat(path.Text(), &st) == 0 && st.st_size > 0) {
    if (state_ & kRemoteReady) return;
    Error readError;
    StrBuf content;
    file->ReadAll(&content, &readError);
    if (readError.Test()) {
      e->MergeFrom(readError);
      return;
    }
    std::string text = content.ToString();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (StrPtr(line.c_str()).CompareByCaseMode(StrPtr(".z7root")) == 0 && line.size() == 7)
        return;
      start = end + 1;
    }
  }
  std::string lines = configName_.ToString() + "\n" + ignoreSetting_.ToString() +
                      "\n.svn\n.git\n.DS_Store\n.z7root\n*.swp\n";
  AppendText(path, lines, e);
}
