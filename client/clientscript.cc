// ClientScript: the maker a host installs, the search path and the discovery of script files. The
// loading and the hooks are the extension layer's.
#include "client/api/clientscript.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "client/api/extensionhost.h"
#include "files/filesys.h"
#include "files/pathsys.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/messagelog.h"
#include "support/messages/msgscript.h"

namespace {

// Process-wide: set once by the host before it makes clients.
std::atomic<ClientScript::Maker> maker{nullptr};

bool IsBlank(char c) { return c == ' '; }

// Whether another user than the caller and root could have changed what st describes.
bool OthersCouldWrite(const struct stat& st) {
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return true;
  return st.st_uid != ::geteuid() && st.st_uid != 0;
}

void LogSkipped(const StrPtr& path, const char* why) {
  Error e;
  StrBuf text;
  text << "skipped extension script '" << path << "': " << why;
  e.Set(MsgScript::ScriptError).AddArg(text);
  MessageLog::Report(&e, MessageLog::kHeader);
}

}  // namespace

void ClientScript::SetMaker(Maker m) { maker.store(m); }

ClientScript* ClientScript::Make(ExtensionHost* host) {
  Maker m = maker.load();
  return m ? m(host) : nullptr;
}

ClientScript::ClientScript(ExtensionHost* host) : host_(host) {
  const char* value = host_->GetEnviro()->Get("Z7EXTENSIONS");
  if (value && *value) ParseSearchPath(StrPtr(value));
}

ClientScript::~ClientScript() = default;

void ClientScript::ParseSearchPath(const StrPtr& text) {
  const char* p = text.Text();
  const char* end = p + text.Length();
  const char* comma = std::find(p, end, ',');
  if (comma == end) {
    searchPath_.Add(text);
    return;
  }
  while (comma != end) {
    const char* b = p;
    const char* e = comma;
    while (b < e && IsBlank(*b)) ++b;
    while (e > b && IsBlank(e[-1])) --e;
    if (e > b) searchPath_.Add(StrPtr(b, static_cast<uint32_t>(e - b)));
    p = comma + 1;
    comma = std::find(p, end, ',');
  }
  if (p == end) return;
  while (p < end && IsBlank(*p)) ++p;
  searchPath_.Add(StrPtr(p, static_cast<uint32_t>(end - p)));
}

int ClientScript::ScriptType(const StrPtr& path) {
  // The last two dot-separated parts must be exactly "53" and "lua", each free of white space;
  // with those two fixed, that is the path ending in ".53.lua".
  static constexpr char kSuffix[] = ".53.lua";
  return path.HasSuffix(StrPtr(kSuffix)) ? kLua53 : 0;
}

std::vector<ScriptEntry> ClientScript::FindScripts(const StrPtr& base, bool climb, Error* e) {
  std::vector<ScriptEntry> found;
  if (!HasSearchPaths()) return found;
  std::unique_ptr<PathSys> dir = PathSys::MakeOwned();
  const int charset = host_->GetEnviro()->CharSet();
  if (charset != 0) dir->SetPathCharset(charset);

  for (int i = 0; i < searchPath_.Size(); ++i) {
    const StrBuf& entry = *searchPath_.At(i);
    const char* t = entry.Text();
    const uint32_t n = entry.Length();
    const bool relative = n == 0 || (t[0] != '/' && t[0] != '\\' && !(n >= 2 && t[1] == ':'));
    StrBuf prefix;
    if (relative) {
      dir->Set(base);
      prefix.Set(entry);
    } else {
      dir->Set(entry);
      dir->StepToParent(&prefix);
    }
    if (n && (t[n - 1] == '/' || t[n - 1] == '\\')) continue;
    ScanDirectory(*dir, prefix, relative && climb, &found, e);
  }
  e->Clear();
  return found;
}

void ClientScript::ScanDirectory(const StrPtr& directory, const StrPtr& prefix, bool climb,
                                 std::vector<ScriptEntry>* out, Error* e) {
  std::unique_ptr<PathSys> dir = PathSys::MakeOwned();
  std::unique_ptr<PathSys> file = PathSys::MakeOwned();
  const int charset = host_->GetEnviro()->CharSet();
  if (charset != 0) {
    dir->SetPathCharset(charset);
    file->SetPathCharset(charset);
  }
  dir->Set(directory);

  for (;;) {
    e->Clear();
    // The directory-scan operation answers an empty list for a directory it cannot list as well
    // as for an empty one; only the first ends the scan.
    DIR* probe = ::opendir(dir->Text());
    if (!probe) return;
    ::closedir(probe);
    std::unique_ptr<FileSys> lister(FileSys::MakeForType(TYPE_TEXT));
    if (charset != 0) lister->pathCharset_ = charset;
    lister->SetPath(*dir);
    std::unique_ptr<StrArray> names(lister->ScanDirectory(e));
    if (!names) return;

    std::vector<const StrBuf*> sorted;
    for (int i = 0; i < names->Size(); ++i) sorted.push_back(names->At(i));
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const StrBuf* a, const StrBuf* b) { return a->CompareByCaseMode(*b) < 0; });

    struct stat dirStat;
    const bool dirUnsafe = ::stat(dir->Text(), &dirStat) != 0 || OthersCouldWrite(dirStat);
    for (const StrBuf* name : sorted) {
      if (name->Length() < prefix.Length() ||
          std::memcmp(name->Text(), prefix.Text(), prefix.Length()) != 0)
        continue;
      file->JoinLocal(*dir, *name);
      std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_TEXT));
      if (charset != 0) f->pathCharset_ = charset;
      f->SetPath(*file);
      f->Open(FOM_READ, e);
      if (e->Test()) {
        e->Clear();
        continue;
      }
      const int kind = ScriptType(*f->Path());
      f->Close(e);
      if (e->Test()) return;
      if (kind == 0) continue;
      // A directory opens for reading too, but is no script.
      struct stat st;
      if (::stat(file->Text(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (dirUnsafe) {
        LogSkipped(*file, "its directory is writable by others or owned by another user");
        continue;
      }
      if (OthersCouldWrite(st)) {
        LogSkipped(*file, "the file is writable by others or owned by another user");
        continue;
      }
      out->push_back(ScriptEntry{kind, *file});
    }
    if (!climb || !dir->StepToParent(nullptr)) return;
  }
}
