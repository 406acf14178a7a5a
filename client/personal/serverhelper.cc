// ServerHelper: construction, the ClientUser callbacks, choosing user and client, connecting and
// running a command, and the directory test with its file-locking check.
#include "client/personal/serverhelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/user/clientprogresstext.h"
#include "files/fileiobinary.h"
#include "files/filesys.h"
#include "files/ignore/ignorerules.h"
#include "files/pathsys.h"
#include "platform/platform.h"
#include "support/banner.h"
#include "support/messages/msgpersonal.h"
#include "support/strarray.h"
#include "support/strdict.h"

namespace {

std::string CurrentDir() {
  std::string out(4096, '\0');
  for (;;) {
    if (getcwd(out.data(), out.size()) != nullptr) {
      out.resize(std::char_traits<char>::length(out.c_str()));
      return out;
    }
    if (errno != ERANGE) return std::string();
    out.resize(out.size() * 2);
  }
}

bool IsLoginText(const StrPtr& text) {
  return text.HasPrefix(StrPtr("Quorvale password")) ||
         text.HasPrefix(StrPtr("Your session has expired"));
}

// Blanks (0x20 and tabs) off both ends.
std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The bytes of the file at path; false when it could not be read (a missing file among them).
bool ReadWholeFile(const char* path, std::string* out) {
  out->clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// Replaces the content of the file at path with text, in place (its mode and owner stay).
void RewriteFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

ServerHelper::ServerHelper(Error* e) {
  program_.Set("z7api");
  version_ << kLibraryRelease << "/" << platform::kPlatformTag << "/" << kLibraryChange;
  ignoreSetting_.Set("z7ignore.txt");
  serverExe_.Set(platform::kServerExecutable);
  stream_.Set("//stream/main");
  if (const char* config = enviro_.Get("Z7CONFIG")) {
    configName_.Set(config);
  } else {
    configName_.Set("z7config.txt");
    // The personal server's settings are found through this name from every directory below it,
    // so it is kept for later processes too. A warning (the environment also defines it) stores
    // all the same and is no failure.
    if (const char* file = enviro_.EnviroFile()) {
      settingsFile_.Set(file);
      settingsFileExisted_ = ReadWholeFile(file, &settingsFileText_);
    }
    Error stored;
    enviro_.Set("Z7CONFIG", "z7config.txt", &stored);
    settingStored_ = !stored.IsError();
    if (stored.IsError() && e) e->MergeFrom(stored);
  }
  cwd_.Set(CurrentDir().c_str());
}

ServerHelper::~ServerHelper() = default;

void ServerHelper::Abandon() {
  if (state_ & kInitDone) return;
  if (settingStored_) {
    // Put back byte for byte: another process that changed the file meanwhile loses that change,
    // which is no worse than a setting it did not ask for staying behind.
    if (settingsFile_.Empty()) {
      Error ignored;  // best effort: the failure that led here is what the caller reports
      enviro_.Set("Z7CONFIG", nullptr, &ignored);
    } else if (settingsFileExisted_) {
      RewriteFile(settingsFile_.Text(), settingsFileText_);
    } else {
      unlink(settingsFile_.Text());
    }
    settingStored_ = false;
  }
  if (!directoryMade_.Empty()) {
    std::unique_ptr<FileSys> dir(FileSys::MakeForType(TYPE_TEXT));
    Error ignored;  // best effort, as above: a tree left behind is only clutter
    dir->RemoveTree(directoryMade_.Text(), &ignored);
    directoryMade_.Clear();
  }
}

// --- ClientUser

void ServerHelper::InputData(StrBuf* out, Error*) {
  out->Clear();
  if (command_ == "remote-in" || command_ == "server-in") out->Set(specText_);
}

void ServerHelper::OutputError(const char* text) {
  if ((command_ == "remotes" || command_ == "login-s") && IsLoginText(StrPtr(text))) {
    ++loginNeeded_;
    return;
  }
  if (ui_) ui_->OutputError(text);
}

void ServerHelper::HandleError(Error* e) {
  // The server's failures are collected rather than shown, so the operation that ran the command
  // reports them once, as its own failure.
  if (command_ == "remotes" || command_ == "login-s") {
    StrBuf text;
    e->Fmt(&text);
    if (IsLoginText(text)) {
      ++loginNeeded_;
      return;
    }
  }
  if (e->Test()) {
    error_.MergeFrom(*e);
    error_.Snap();
  } else if (ui_) {
    ui_->HandleError(e);
  }
}

void ServerHelper::Message(Error* e) {
  if (e->IsInfo()) {
    StrBuf text;
    e->Fmt(&text);
    OutputInfo('0', text.Text());
    return;
  }
  HandleError(e);
}

void ServerHelper::OutputInfo(char level, const char* text) {
  if (command_ == "remote-in" || command_ == "switch") return;
  if (ui_) ui_->OutputInfo(level, text);
}

void ServerHelper::OutputText(const char* data, int length) {
  if (ui_) ui_->OutputText(data, length);
}

ClientProgress* ServerHelper::CreateProgress(int type) {
  if (ui_) return ui_->CreateProgress(type);
  return ClientProgressText::Create();
}

int ServerHelper::ProgressIndicator() { return ui_ ? ui_->ProgressIndicator() : 1; }

void ServerHelper::SetSilent() { silent_ = true; }

void ServerHelper::Tell(Error* e) {
  if (ui_) ui_->Message(e);
  e->Clear();
}

StrBuf ServerHelper::InDir(const char* name) const {
  std::unique_ptr<PathSys> path = PathSys::MakeOwned();
  path->JoinLocal(directory_, StrPtr(name));
  return StrBuf(*path);
}

// --- Choosing user and client, connecting, running

void ServerHelper::ChooseUserAndClient() {
  std::string user = Trimmed(user_.Text());
  if (user.empty()) {
    Client defaults;
    user = defaults.GetUser().ToString();
  }
  user_.Set(user.c_str());
  std::string client = Trimmed(client_.Text());
  if (client.empty()) {
    client = user + "-dvcs-" + std::to_string(static_cast<long long>(time(nullptr)));
  }
  client_.Set(client.c_str());
}

bool ServerHelper::Connect(Client* client, bool remote) {
  Error connect;
  ConfigureConnection(client, remote, &connect);
  if (!connect.Test()) return true;
  error_.MergeFrom(connect);
  error_.Snap();
  return false;
}

void ServerHelper::ConfigureConnection(Client* client, bool remote, Error* e) {
  if (remote) {
    if (port_.Empty()) port_.Set(client->GetPort());
    ChooseUserAndClient();
    client->SetPort(port_);
    client->SetUser(user_);
    client->SetClient(client_);
  }
  client->SetProtocol("tag", StrPtr());
  client->SetProtocol("enableStreams", StrPtr());
  if (!directory_.Empty()) client->SetCwd(directory_);
  client->SetProg(program_);
  client->SetVersion(version_);
  client->Init(e);
}

void ServerHelper::RunCommand(Client* client, const char* name, const char* command,
                              const std::vector<std::string>& args, ClientUser* ui) {
  command_.Set(name);
  ui_ = ui;
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  client->SetArguments(static_cast<int>(argv.size()), argv.data());
  client->Run(command, this);
  command_.Clear();
}

// --- The directory test

namespace {

// Puts the process's working directory and the "PWD" setting back as they were.
class WorkingDirGuard {
 public:
  WorkingDirGuard(EnvSettings* enviro) : enviro_(enviro), dir_(CurrentDir()) {
    if (const char* pwd = enviro_->Get("PWD")) pwd_ = pwd;
  }
  ~WorkingDirGuard() {
    if (!dir_.empty() && chdir(dir_.c_str()) != 0) {
      // The old directory went away meanwhile; nothing better to go back to.
    }
    enviro_->Override("PWD", pwd_.c_str());
  }
  WorkingDirGuard(const WorkingDirGuard&) = delete;
  WorkingDirGuard& operator=(const WorkingDirGuard&) = delete;

 private:
  EnvSettings* enviro_;
  std::string dir_;
  std::string pwd_;
};

}  // namespace

int ServerHelper::Exists(ClientUser* ui, Error* e) {
  ui_ = ui;
  if (directory_.Empty()) directory_.Set(cwd_);
  std::unique_ptr<PathSys> path = PathSys::MakeOwned();
  path->JoinLocal(cwd_, directory_);
  StrBuf dir(*path);
  struct stat st;
  if (stat(dir.Text(), &st) != 0) {
    // The outermost of the directories about to be made, for Abandon.
    std::string outermost = dir.ToString();
    for (;;) {
      const size_t slash = outermost.find_last_of('/');
      if (slash == std::string::npos || slash == 0) break;
      const std::string parent = outermost.substr(0, slash);
      if (stat(parent.c_str(), &st) == 0) break;
      outermost = parent;
    }
    std::unique_ptr<FileSys> maker(FileSys::MakeForType(TYPE_TEXT));
    StrBuf file = dir;
    file << platform::kDirSepText << "file";
    maker->MakeParentDirs(file, e);
    if (stat(outermost.c_str(), &st) == 0) directoryMade_.Set(outermost.c_str());
    if (e->Test()) return 0;
  }
  WorkingDirGuard guard(&enviro_);
  if (chdir(dir.Text()) != 0) {
    e->Set(MsgPersonal::ChdirFailed).AddArg(dir);
    return 0;
  }
  enviro_.Override("PWD", dir.Text());
  enviro_.LoadConfig(dir);
  directory_.Set(dir);

  if (const char* charset = enviro_.Get("Z7CHARSET"))
    unicode_ = StrPtr(charset).CompareFolded(StrPtr("none")) == 0 ? 0 : 1;

  if (const char* ignore = enviro_.Get("Z7IGNORE")) ignoreSetting_.Set(ignore);
  IgnoreRules rules;
  StrArray names;
  if (rules.ListIgnoreFiles(ignoreSetting_, false, true, &names) > 0) {
    ignoreName_.Set(*names.At(0));
  } else {
    ignoreSetting_ << ";z7ignore.txt";
    ignoreName_.Set("z7ignore.txt");
  }

  const char* initRoot = enviro_.Get("Z7INITROOT");
  StrBuf root = InDir(".z7root");
  if (initRoot || lstat(root.Text(), &st) == 0) {
    if (!silent_) {
      Error note;
      note.Set(MsgPersonal::ExistingTree).AddArg(initRoot ? StrPtr(initRoot) : StrPtr(root));
      Tell(&note);
    }
    return 1;
  }
  if (!e->Test() && CheckFileLocking(&error_) != 0) error_.Set(MsgPersonal::LockCheckFailed);
  if (error_.Test()) {
    Error copy;
    copy.CopyFrom(error_);
    if (ui) ui->Message(&copy);
  }
  return 0;
}

int ServerHelper::CheckFileLocking(Error* e) {
  StrBuf name = InDir("db.check");
  FileHandle* writer =
      FileHandle::Open(name.Text(), OPEN_WRONLY | OPEN_CREAT | OPEN_BINARY, 0666, 0);
  FileHandle* reader =
      writer ? FileHandle::Open(name.Text(), OPEN_RDONLY | OPEN_BINARY, 0, 0) : nullptr;
  int failed = 0;
  int code = errno;
  if (!writer || !reader) {
    failed = 1;
  } else {
    // Each step: the handle, the lock kind, and whether it must succeed.
    struct Step {
      FileHandle* h;
      int kind;
      bool succeeds;
    };
    const Step steps[] = {{writer, 4, true}, {reader, 3, false}, {writer, 0, true},
                          {reader, 3, true}, {writer, 4, false}, {reader, 0, true}};
    for (const Step& s : steps) {
      int r = FileHandle::Lock(s.h, s.kind);
      if ((r == 0) != s.succeeds) {
        code = r == 0 ? EINVAL : errno;
        failed = 1;
        break;
      }
    }
  }
  if (failed) e->SetOsError("lockFile", "db.check", code ? code : EINVAL);
  if (reader) FileHandle::Close(reader);
  if (writer) FileHandle::Close(writer);
  // A probe that cannot be taken away would stay in the user's directory; a directory that keeps
  // what is removed is no place for a server either.
  if (unlink(name.Text()) != 0 && errno != ENOENT && !failed) {
    e->SetOsError("unlink", "db.check", errno);
    failed = 1;
  }
  return failed;
}
