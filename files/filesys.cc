// The FileSys base: construction, type decoding, the factory, path flags, the interrupt clean-up,
// and the defaults of the virtual operations that every variant inherits.
#include "files/filesys.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "files/digest.h"
#include "files/fileiobinary.h"
#include "files/pathsys.h"
#include "platform/platform.h"
#include "support/charset.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/interrupts.h"
#include "support/messages/msgfiles.h"
#include "support/strarray.h"
#include "support/tunables.h"

namespace {

// The longest path a system with the short limit takes without the long form, and the length from
// which SetPathFlags asks for that form.
constexpr uint32_t kShortPathLimit = 260;
constexpr uint32_t kLongFormFrom = 256;

// The host's line ending decides what TYPE_L_LOCAL means.
constexpr LineEndMode kLocalLineEnd =
    (platform::kLocalLineEnd[0] == '\n' && platform::kLocalLineEnd[1] == 0) ? LineEndLF
                                                                            : LineEndCRLF;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Length of the working directory as the system reports it; 0 when it cannot be read.
uint32_t CwdLength() {
  std::string buf(4096, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return static_cast<uint32_t>(std::strlen(buf.c_str()));
    if (errno != ERANGE || buf.size() >= (1u << 20)) return 0;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// --- Type words
// -------------------------------------------------------------------------------------

LineEndMode LineEndModeForType(uint32_t type) {
  switch (type & kTypeLineEndMask) {
    case TYPE_L_LOCAL:
      return kLocalLineEnd;
    case TYPE_L_LF:
      return LineEndLF;
    case TYPE_L_CR:
      return LineEndCR;
    case TYPE_L_LFANY:
      return LineEndLFAny;
    default:
      return LineEndCRLF;
  }
}

FileSysTypeFields DecodeFileSysType(uint32_t type) {
  FileSysTypeFields f{};
  f.kind = type & kTypeKindMask;
  f.append = (type & TYPE_M_APPEND) != 0;
  f.exclusive = (type & TYPE_M_EXCL) != 0;
  f.sync = (type & TYPE_M_SYNC) != 0;
  f.executable = (type & TYPE_M_EXEC) != 0;
  f.apple = (type & TYPE_M_APPLE) != 0;
  f.compressBits = type & kTypeCompressMask;
  f.compressMode = f.compressBits == TYPE_C_GZIP ? 1 : f.compressBits == TYPE_C_GUNZIP ? 2 : 0;
  f.lineEnd = LineEndModeForType(type);
  return f;
}

const char* FileOpenModeText(int mode) {
  switch (mode) {
    case FOM_READ:
      return "open for read";
    case FOM_WRITE:
      return "open for write";
    case FOM_RW:
      return "open for read/write";
    case FOM_UWRITE:
      return "open for untranslated write";
    default:
      return "open";
  }
}

// --- Construction and the interrupt clean-up
// -----------------------------------------------------------

FileSys::FileSys() : pathCharset_(GetCurrentCharSet()), contentCharset_(GetCurrentCharSet()) {}

FileSys::~FileSys() { StopInterruptCleanup(); }

void FileSys::StartInterruptCleanup() {
  if (registered_) return;
  InterruptDispatcher::Add(&FileSys::OnInterrupt, this);
  registered_ = true;
}

void FileSys::StopInterruptCleanup() {
  if (!registered_) return;
  // Remove waits for callbacks that are running, so after it returns the dispatcher no longer
  // touches this object.
  InterruptDispatcher::Remove(this);
  registered_ = false;
}

void FileSys::OnInterrupt(void* self) {
  FileSys* f = static_cast<FileSys*>(self);
  if (f->deleteOnClose_) f->Cleanup();
}

// --- The factory
// ------------------------------------------------------------------------------------

FileSysVariant FileSys::VariantForType(uint32_t type) {
  switch (type & kTypeChoiceMask) {
    case TYPE_TEXT:
      return FileSysVariant::kFileIOBuffer;
    case TYPE_BINARY:
      return (type & kTypeCompressMask) ? FileSysVariant::kFileIOCompress
                                        : FileSysVariant::kFileIOBinary;
    case TYPE_DIRECTORY:
      return FileSysVariant::kFileIODir;
    case TYPE_SYMLINK:
      return SymlinksSupported() ? FileSysVariant::kFileIOSymlink : FileSysVariant::kFileIOBinary;
    case TYPE_RESOURCE:
      return FileSysVariant::kFileIOResource;
    case TYPE_EMPTY:
      return FileSysVariant::kFileIOEmpty;
    case TYPE_UNICODE:
      return FileSysVariant::kFileIOUnicode;
    case TYPE_UTF16:
      return FileSysVariant::kFileIOUTF16;
    case TYPE_UTF8:
      return FileSysVariant::kFileIOUTF8;
    case TYPE_TEXT | TYPE_M_APPEND:
      return FileSysVariant::kFileIOAppend;
    case TYPE_TEXT | TYPE_M_APPLE:
    case TYPE_BINARY | TYPE_M_APPLE:
      return FileSysVariant::kFileIOApple;
    default:
      return FileSysVariant::kNone;
  }
}

const char* FileSys::VariantName(FileSysVariant variant) {
  switch (variant) {
    case FileSysVariant::kNone:
      return "none";
    case FileSysVariant::kFileIOBuffer:
      return "FileIOBuffer";
    case FileSysVariant::kFileIOBinary:
      return "FileIOBinary";
    case FileSysVariant::kFileIOCompress:
      return "FileIOCompress";
    case FileSysVariant::kFileIODir:
      return "FileIODir";
    case FileSysVariant::kFileIOSymlink:
      return "FileIOSymlink";
    case FileSysVariant::kFileIOResource:
      return "FileIOResource";
    case FileSysVariant::kFileIOEmpty:
      return "FileIOEmpty";
    case FileSysVariant::kFileIOUnicode:
      return "FileIOUnicode";
    case FileSysVariant::kFileIOUTF16:
      return "FileIOUTF16";
    case FileSysVariant::kFileIOUTF8:
      return "FileIOUTF8";
    case FileSysVariant::kFileIOAppend:
      return "FileIOAppend";
    case FileSysVariant::kFileIOApple:
      return "FileIOApple";
  }
  return "none";
}

// The variants this build has. The others (text, compressed, Unicode, append, directory, link,
// resource, empty and Apple files) arrive with their own classes; until then the factory makes
// nothing for their words rather than a stand-in that would lose their behaviour.
bool FileSys::VariantAvailable(FileSysVariant variant) {
  switch (variant) {
    case FileSysVariant::kFileIOBinary:
      return true;
    default:
      return false;
  }
}

FileSys* FileSys::MakeForType(uint32_t type) {
  FileSysVariant variant = VariantForType(type);
  FileSys* f = nullptr;
  switch (variant) {
    case FileSysVariant::kFileIOBinary:
      f = new FileIOBinary();
      break;
    default:
      return nullptr;
  }
  f->type_ = type;
  f->StartInterruptCleanup();
  return f;
}

void FileSys::MakeOwned(std::unique_ptr<FileSys>* holder, uint32_t type) {
  holder->reset(MakeForType(type));
}

// --- Links probe
// ------------------------------------------------------------------------------------

bool FileSys::SymlinksSupported() {
  static std::once_flag once;
  static bool supported = false;
  std::call_once(once, [] {
    const char* dir = std::getenv("TEMP");
    if (!dir || !*dir) dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = P_tmpdir;
    // The pid keeps two processes probing the same directory at once from removing each other's
    // link and each concluding that links cannot be made.
    std::string pid = std::to_string(getpid());
    std::string link = std::string(dir) + "/z7_test_symlink." + pid;
    std::string target = std::string(dir) + "/z7_test_target." + pid;
    unlink(link.c_str());
    supported = symlink(target.c_str(), link.c_str()) == 0;
    unlink(link.c_str());
  });
  return supported;
}

// --- Plain statics
// ----------------------------------------------------------------------------------

bool FileSys::PathExists(const char* path) {
  if (!path) return false;
  std::unique_ptr<FileSys> f(MakeForType(TYPE_BINARY));
  if (!f) return false;
  f->SetPath(StrPtr(path));
  return (f->Stat() & STAT_EXISTS) != 0;
}

bool FileSys::PathIsRelative(const StrPtr& path) {
  if (path.Length() == 0) return true;
  if (IsSeparator(path[0])) return false;
  return !(path.Length() >= 2 && path[1] == ':');
}

bool FileSys::PermsIsRw(const char* perms) { return perms && std::strcmp(perms, "rw") == 0; }

int FileSys::BufferSize() { return TunableTable::Value(kTuneFilesysBufsize); }

unsigned FileSys::PermMode(int kind, uint32_t type) {
  const bool exec = (type & TYPE_M_EXEC) != 0;
  const unsigned x = exec ? 0111 : 0;
  switch (kind) {
    case PERM_RO:
      return 0444 | x;
    case PERM_RO_PRIVATE:
      return exec ? 0500 : 0400;
    case PERM_RX_PRIVATE:
      return 0500;
    case PERM_RW_PRIVATE:
      return 0600;
    case PERM_RWX_PRIVATE:
      return 0700;
    case PERM_RW:
    default:
      return 0666 | x;
  }
}

namespace {

// -1 until read.
std::atomic<int> g_creation_mask{-1};

int ReadCreationMask() {
  // The procfs line reads the mask without changing it, so no other thread can create a file with
  // a 0 mask in between.
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    int mask = -1;
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        char* end = nullptr;
        long v = std::strtol(line + 6, &end, 8);
        if (end != line + 6 && v >= 0 && v <= 0777) mask = static_cast<int>(v);
        break;
      }
    }
    std::fclose(f);
    if (mask >= 0) return mask;
  }
  mode_t old = umask(0);
  umask(old);
  return static_cast<int>(old & 0777);
}

}  // namespace

unsigned FileSys::CreationMask() {
  int mask = g_creation_mask.load(std::memory_order_acquire);
  if (mask < 0) {
    static std::once_flag once;
    std::call_once(once,
                   [] { g_creation_mask.store(ReadCreationMask(), std::memory_order_release); });
    mask = g_creation_mask.load(std::memory_order_acquire);
  }
  return static_cast<unsigned>(mask);
}

// --- Virtual defaults
// -------------------------------------------------------------------------------

void FileSys::SetBufferSize(int) {}
void FileSys::SetFlag() { flag_ = 1; }
void FileSys::AttachDigest(MD5* digest) { digest_ = digest; }
MD5* FileSys::AttachedDigest() { return digest_; }

// A system with a short path limit needs the long form for an absolute path of 256 bytes or more,
// and for a relative one when it and the working directory together reach that; filesys.windows.lfn
// 10 asks for it always, 0 never. Earlier bits stay, so an object that once had a long path keeps
// PATH_LONG: the long form works for every absolute name.
void FileSys::SetPathFlags(const StrPtr& path) {
  const int lfn = TunableTable::Value(kTuneFilesysWindowsLfn);
  if (lfn != 0) {
    bool longForm;
    if (!PathIsRelative(path))
      longForm = lfn == 10 || path.Length() >= kLongFormFrom;
    else
      longForm = lfn == 10 || static_cast<uint64_t>(CwdLength()) + path.Length() >= kLongFormFrom;
    if (longForm) pathFlags_ = PATH_LONG;
    if (pathFlags_ != 0 && path.Length() > 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
      for (uint32_t i = 2; i < path.Length(); ++i) {
        if (IsSeparator(path[i])) {
          pathFlags_ |= PATH_UNC;
          break;
        }
      }
    }
  }
  if (CharSetApi::IsUnicode(pathCharset_)) pathFlags_ |= PATH_UNICODE;
}

int FileSys::PathFlags() { return pathFlags_; }
void FileSys::CheckAtomicRename() {}

void FileSys::SetPathChecked(const StrPtr& path, Error* e) {
  SetPath(path);
  if (e && pathFlags_ == 0 && path_.Length() > kShortPathLimit) {
    e->Set(MsgFiles::PathTooLong).AddArg(path_).AddIntArg(static_cast<int>(path_.Length()));
    e->AddIntArg(static_cast<int>(kShortPathLimit));
  }
}

void FileSys::SetPath(const StrPtr& path) {
  if (path.Length() == 0 || path[0] != '-') SetPathFlags(path);
  path_.Set(path);
}

StrBuf* FileSys::Path() { return &path_; }
bool FileSys::NoDelegate() { return true; }
void FileSys::SetTranslator(CharSetCvt*) {}
int FileSys::AlwaysMinusOne() { return -1; }
PreciseTime FileSys::StatModeTimeHP() { return PreciseTime(0, 0); }
void FileSys::UnlinkOnce(Error* e) { Unlink(e); }
void FileSys::ChmodTimeHP(const PreciseTime&, Error*) {}
void FileSys::SetFileAttribute(int, Error*) {}
void FileSys::SetExtendedAttribute(const StrPtr&, const StrPtr*, Error*) {}
void FileSys::SetExtendedAttributes(StrDict*, Error*) {}
void FileSys::GetExtendedAttribute(const StrPtr&, StrBuf*, Error*) {}
void FileSys::GetExtendedAttributes(StrDict*, Error*) {}
void FileSys::SyncHook() {}
bool FileSys::Usable(int) { return true; }
FileHandle* FileSys::Handle() { return nullptr; }
int FileSys::OwnerUid() { return 0; }
int64_t FileSys::FileSize() { return 0; }
int64_t FileSys::SizeForAppend() { return 0; }
void FileSys::Seek(int64_t, Error*) {}
int64_t FileSys::Tell() { return 0; }
void FileSys::SizeInto(int64_t* out) { *out = -1; }
void FileSys::SetDeleteOnClose() { deleteOnClose_ = 1; }
void FileSys::ClearDeleteOnClose() { deleteOnClose_ = 0; }
bool FileSys::OpenFailedBusy() { return false; }

void FileSys::Cleanup() {
  Error e;
  Close(&e);
  if (deleteOnClose_) {
    Error ue;
    Unlink(&ue);
  }
}

// --- Temporary names and directories
// ----------------------------------------------------------------

namespace {

// The calling thread's temporary-name counter.
thread_local int t_temp_counter = 0;

// The flags a fresh object would compute for path, for the length check of the directory walks.
bool PathTooLongForFreshObject(const StrPtr& path, Error* e) {
  FileIOBinary probe;
  probe.SetPathChecked(path, e);
  return e->Test();
}

// A new path object of the host's class stepping by charset.
std::unique_ptr<PathSys> MakePath(int charset, const StrPtr& text) {
  std::unique_ptr<PathSys> p = PathSys::MakeOwned();
  p->SetPathCharset(charset);
  p->Set(text);
  return p;
}

}  // namespace

void FileSys::FormatTempName(char* buffer) {
  int maxtmp = TunableTable::Value(kTuneFilesysMaxtmp);
  if (maxtmp < 1) maxtmp = 1;
  int64_t next = (static_cast<int64_t>(RandomInRange(1, 100)) + t_temp_counter) % maxtmp;
  t_temp_counter = static_cast<int>(next);
  std::snprintf(buffer, kTempNameSize, "t%dt%dt%d.tmp", CurrentProcessId(), CurrentThreadId(),
                t_temp_counter);
}

void FileSys::SetTempNameBeside(const char* path) {
  int tries = TunableTable::Value(kTuneFilesysMaketmp);
  if (tries < 1) tries = 1;
  for (int i = 0; i < tries; ++i) {
    char name[kTempNameSize];
    FormatTempName(name);
    std::unique_ptr<PathSys> p = MakePath(pathCharset_, StrPtr(path));
    p->StepToParent(nullptr);
    StrBuf parent(*p);
    p->JoinLocal(parent, StrPtr(name));
    SetPath(*p);
    if (!(Stat() & (STAT_EXISTS | STAT_SYMLINK))) return;
  }
}

StrArray* FileSys::ScanDirectory(Error*) {
  StrArray* out = new StrArray();
  DIR* d = opendir(path_.Text());
  if (!d) return out;
  std::vector<std::string> names;
  while (struct dirent* ent = readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  closedir(d);
  // The system lists in hash order; byte order keeps walks and listings stable.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) out->Add(StrPtr(n.data(), static_cast<uint32_t>(n.size())));
  return out;
}

void FileSys::MakeParentDirs(const StrPtr& path, Error* e) {
  if (pathFlags_ == 0 && PathTooLongForFreshObject(path, e)) return;
  std::unique_ptr<PathSys> p = MakePath(pathCharset_, path);
  if (!p->StepToParent(nullptr) || p->Length() == 0) return;
  StrBuf parent(*p);
  struct stat st;
  if (lstat(parent.Text(), &st) == 0 && S_ISLNK(st.st_mode)) return;
  if (stat(parent.Text(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_nlink > 0) return;
  MakeParentDirs(parent, e);
  if (e->Test()) return;
  if (mkdir(parent.Text(), 0777) != 0) {
    int err = errno;
    if (stat(parent.Text(), &st) != 0 && err != EEXIST) {
      errno = err;
      e->SetOsError("mkdir", parent.Text());
    }
  }
}

void FileSys::RemoveTree(const char* directory, Error* e) {
  std::unique_ptr<FileSys> f(MakeForType(TYPE_BINARY));
  if (!f) return;
  f->SetPath(StrPtr(directory));
  int st = f->Stat();
  if (!(st & STAT_EXISTS)) return;
  if (st & STAT_SYMLINK) {
    f->Unlink(e);
    return;
  }
  std::unique_ptr<StrArray> names(f->ScanDirectory(e));
  for (int i = 0; i < names->Size() && !e->Test(); ++i) {
    std::unique_ptr<PathSys> p = MakePath(pathCharset_, StrPtr());
    p->JoinLocal(StrPtr(directory), *names->At(i));
    f->SetPath(*p);
    int est = f->Stat();
    if (est & STAT_SYMLINK)
      f->Unlink(e);
    else if (est & STAT_DIR)
      RemoveTree(p->Text(), e);
    else
      f->Unlink(e);
  }
  if (e->Test()) return;
  f->SetPath(StrPtr(directory));
  f->Chmod(PERM_RW, e);
  if (rmdir(directory) != 0) {
    // The argument is the system's text for the failure, as the C run-time's rmdir reports it.
    e->SetOsError("rmdir", std::strerror(errno));
  }
}

void FileSys::RemoveEmptyParents(const StrPtr& path, Error* e) {
  StrBuf current(path);
  for (;;) {
    if (pathFlags_ == 0 && PathTooLongForFreshObject(current, e)) return;
    std::unique_ptr<PathSys> p = MakePath(pathCharset_, current);
    if (!p->StepToParent(nullptr) || p->Length() == 0) return;
    StrBuf q(*p);
    if (keepCwd_) {
      char cwd[2048];
      if (!getcwd(cwd, sizeof cwd)) {
        e->SetOsError("getcwd", std::strerror(errno));
        return;
      }
      if (q.CompareByCaseMode(StrPtr(cwd)) == 0) return;
    }
    if (stopDir_.Length() && q == stopDir_) return;
    struct stat st;
    // A linked directory is never removed.
    if (lstat(q.Text(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if (rmdir(q.Text()) != 0) {
      // A directory that holds nothing but the Finder's .DS_Store counts as empty.
      std::unique_ptr<FileSys> probe(MakeForType(TYPE_BINARY));
      if (!probe) return;
      probe->SetPath(q);
      std::unique_ptr<StrArray> names(probe->ScanDirectory(e));
      if (names->Size() != 1 || *names->At(0) != ".DS_Store") return;
      std::unique_ptr<PathSys> ds = MakePath(pathCharset_, StrPtr());
      ds->JoinLocal(q, StrPtr(".DS_Store"));
      probe->SetPath(*ds);
      probe->Unlink(nullptr);
      if (rmdir(q.Text()) != 0) return;
    }
    current.Set(q);
  }
}

// --- Lines, digests and whole files
// -----------------------------------------------------------------

int FileSys::ReadLine(StrBuf* line, Error* e) {
  line->Clear();
  const uint32_t limit = static_cast<uint32_t>(BufferSize());
  bool any = false;
  int result = -1;
  while (line->Length() < limit) {
    char c;
    if (Read(&c, 1, e) != 1) break;
    any = true;
    if (c == '\n') {
      result = 1;
      break;
    }
    line->AppendChar(c);
  }
  line->PutTerminator();
  if (!any) return 0;
  return result;
}

int64_t FileSys::DigestMD5(StrBuf* out, Error* e) {
  Open(FOM_READ, e);
  if (e->Test()) return 0;
  std::unique_ptr<MD5> md5;
  if (out) md5 = std::make_unique<MD5>();
  const int size = BufferSize();
  std::unique_ptr<char[]> buf(new char[size]);
  int64_t total = 0;
  for (;;) {
    int n = Read(buf.get(), size, e);
    if (n <= 0 || e->Test()) break;
    total += n;
    if (md5) md5->UpdateBytes(buf.get(), static_cast<uint32_t>(n));
  }
  Error closeError;
  Close(e->Test() ? &closeError : e);
  if (md5) md5->Final(out);
  return total;
}

namespace {

constexpr int kShaChunk = 4096;

// Feeds the git blob header "blob <size>\0" to a SHA-1.
void FeedBlobHeader(SHA1* sha, int64_t size) {
  StrBuf header;
  header << "blob " << static_cast<long long>(size);
  header.AppendChar('\0');
  sha->Update(header);
}

}  // namespace

void FileSys::Digest(int kind, StrBuf* out, Error* e) {
  switch (kind) {
    case DIGEST_MD5:
      DigestMD5(out, e);
      return;
    case DIGEST_GITBLOB: {
      // First pass: the size. A link's content is its target text and "\n"; the newline is not part
      // of the link's object, and the text is short, so it is kept and hashed from memory.
      const bool link = type_ == TYPE_SYMLINK;
      StrBuf content;
      int64_t size = 0;
      char buf[kShaChunk];
      Open(FOM_READ, e);
      if (e->Test()) return;
      for (;;) {
        int n = Read(buf, kShaChunk, e);
        if (n <= 0 || e->Test()) break;
        size += n;
        if (link) content.Append(buf, static_cast<uint32_t>(n));
      }
      if (e->Test()) {
        Error ce;
        Close(&ce);
        return;
      }
      Close(e);
      if (e->Test()) return;
      SHA1 sha;
      if (link && content.Length() && content[content.Length() - 1] == '\n') {
        content.Truncate(content.Length() - 1);
        FeedBlobHeader(&sha, content.Length());
        sha.Update(content);
      } else if (link) {
        FeedBlobHeader(&sha, content.Length());
        sha.Update(content);
      } else {
        FeedBlobHeader(&sha, size);
        Open(FOM_READ, e);
        if (e->Test()) return;
        for (;;) {
          int n = Read(buf, kShaChunk, e);
          if (n <= 0 || e->Test()) break;
          sha.Update(StrPtr(buf, static_cast<uint32_t>(n)));
        }
        // A digest of part of the content would name the wrong object: on a read error out stays
        // as it was.
        if (e->Test()) {
          Error ce;
          Close(&ce);
          return;
        }
        Close(e);
        if (e->Test()) return;
      }
      SHA1Digest record{};
      sha.Final(&record);
      SHA1::ToHex(record, out);
      return;
    }
    case DIGEST_GITBLOB_STAT: {
      SHA1 sha;
      FeedBlobHeader(&sha, FileSize());
      char buf[kShaChunk];
      Open(FOM_READ, e);
      if (!e->Test()) {
        for (;;) {
          int n = Read(buf, kShaChunk, e);
          if (n <= 0 || e->Test()) break;
          sha.Update(StrPtr(buf, static_cast<uint32_t>(n)));
        }
        Error ce;
        Close(e->Test() ? &ce : e);
      }
      SHA1Digest record{};
      sha.Final(&record);
      SHA1::ToHex(record, out);
      return;
    }
    case DIGEST_SHA256: {
      SHA256 sha;
      char buf[kShaChunk];
      Open(FOM_READ, e);
      if (e->Test()) return;
      for (;;) {
        int n = Read(buf, kShaChunk, e);
        if (n <= 0 || e->Test()) break;
        sha.Update(StrPtr(buf, static_cast<uint32_t>(n)));
      }
      Error ce;
      Close(e->Test() ? &ce : e);
      if (e->Test()) return;
      SHA256Digest record{};
      sha.Final(&record);
      SHA256::ToHex(record, out);
      return;
    }
    default:
      return;
  }
}

void FileSys::ReadAll(StrBuf* out, Error* e) {
  Open(FOM_READ, e);
  if (e->Test()) return;
  out->Clear();
  const uint32_t chunk = static_cast<uint32_t>(BufferSize());
  for (;;) {
    uint32_t had = out->Length();
    char* space = out->AddSpace(chunk);
    int n = Read(space, static_cast<int>(chunk), e);
    out->SetLength(had + (n > 0 ? static_cast<uint32_t>(n) : 0));
    if (n <= 0 || e->Test()) break;
  }
  out->PutTerminator();
  if (!e->Test()) Close(e);
}

void FileSys::WriteAll(const StrPtr& text, Error* e) {
  Open(FOM_WRITE, e);
  if (e->Test()) return;
  Write(text.Text(), static_cast<int>(text.Length()), e);
  if (!e->Test()) Close(e);
}

int FileSys::ContentDiffers(FileSys* other, Error* e) {
  Open(FOM_READ, e);
  if (e->Test()) return 0;
  other->Open(FOM_READ, e);
  if (e->Test()) {
    Error ce;
    Close(&ce);
    return 0;
  }
  const int size = BufferSize();
  std::unique_ptr<char[]> a(new char[size]);
  std::unique_ptr<char[]> b(new char[size]);
  int differs = 0;
  for (;;) {
    int na = Read(a.get(), size, e);
    if (e->Test()) break;
    int nb = other->Read(b.get(), size, e);
    if (e->Test()) break;
    if (na != nb || (na > 0 && std::memcmp(a.get(), b.get(), static_cast<size_t>(na)) != 0)) {
      differs = 1;
      break;
    }
    if (na <= 0) break;
  }
  Error ce;
  Close(e->Test() ? &ce : e);
  other->Close(e->Test() ? &ce : e);
  return differs;
}

void FileSys::CopyContentTo(FileSys* target, int kind, Error* e) {
  Open(FOM_READ, e);
  if (e->Test()) return;
  target->perms_ = kind;
  target->Open(FOM_WRITE, e);
  if (e->Test()) {
    Error ce;
    Close(&ce);
    return;
  }
  const int size = BufferSize();
  std::unique_ptr<char[]> buf(new char[size]);
  for (;;) {
    int n = Read(buf.get(), size, e);
    if (n <= 0 || e->Test()) break;
    target->Write(buf.get(), n, e);
    if (e->Test()) break;
  }
  Error ce;
  Close(e->Test() ? &ce : e);
  target->Close(e->Test() ? &ce : e);
  target->Chmod(kind, e->Test() ? &ce : e);
}

void FileSys::CopyRange(int64_t sourceOffset, int64_t length, FileSys* target, int64_t targetOffset,
                        Error* e) {
  if (length == 0 || e->Test()) return;
  Seek(sourceOffset, e);
  if (e->Test()) return;
  target->Seek(targetOffset, e);
  if (e->Test()) return;
  const int size = BufferSize();
  std::unique_ptr<char[]> buf(new char[size]);
  int64_t left = length;
  while (left > 0) {
    int want = left < size ? static_cast<int>(left) : size;
    int n = Read(buf.get(), want, e);
    if (n <= 0 || e->Test()) return;
    target->Write(buf.get(), n, e);
    if (e->Test()) return;
    left -= n;
  }
}

void FileSys::ChmodOrCopy(int kind, Error* e) {
  Chmod(kind, e);
  if (!e->Test()) return;
  Error e2;
  std::unique_ptr<FileSys> copy(MakeForType(type_));
  if (!copy) return;
  copy->SetDeleteOnClose();
  copy->SetTempNameBeside(path_.Text());
  Open(FOM_READ, &e2);
  if (!e2.Test()) {
    copy->perms_ = kind;
    copy->Open(FOM_WRITE, &e2);
    if (e2.Test()) {
      Error ce;
      Close(&ce);
    } else {
      const int size = BufferSize();
      std::unique_ptr<char[]> buf(new char[size]);
      for (;;) {
        int n = Read(buf.get(), size, &e2);
        if (n <= 0 || e2.Test()) break;
        copy->Write(buf.get(), n, &e2);
        if (e2.Test()) break;
      }
      Error ce;
      Close(e2.Test() ? &ce : &e2);
      copy->Close(e2.Test() ? &ce : &e2);
      copy->Chmod(kind, e2.Test() ? &ce : &e2);
      if (!e2.Test()) copy->Rename(this, &e2);
    }
  }
  copy.reset();
  if (!e2.Test()) e->Clear();
}
