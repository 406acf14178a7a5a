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
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/digest.h"
#include "files/fileioappend.h"
#include "files/fileiobinary.h"
#include "files/fileiodir.h"
#include "files/fileioempty.h"
#include "files/fileiosymlink.h"
#include "files/globaltempname.h"
#include "files/pathsys.h"
#include "files/permittedpaths.h"
#include "platform/platform.h"
#include "support/charcvt.h"
#include "support/charcvt_unicode.h"
#include "support/charset.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/interrupts.h"
#include "support/lockedreplace.h"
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

// The variants this build has. The others (text, compressed, Unicode and Apple files) arrive with
// their own classes; until then the factory makes nothing for their words rather than a stand-in
// that would lose their behaviour.
bool FileSys::VariantAvailable(FileSysVariant variant) {
  switch (variant) {
    case FileSysVariant::kFileIOBinary:
    case FileSysVariant::kFileIOResource:
    case FileSysVariant::kFileIODir:
    case FileSysVariant::kFileIOSymlink:
    case FileSysVariant::kFileIOEmpty:
    case FileSysVariant::kFileIOAppend:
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
    case FileSysVariant::kFileIOResource:
      f = new FileIOResource();
      break;
    case FileSysVariant::kFileIODir:
      f = new FileIODir();
      break;
    case FileSysVariant::kFileIOSymlink:
      f = new FileIOSymlink();
      break;
    case FileSysVariant::kFileIOEmpty:
      f = new FileIOEmpty();
      break;
    case FileSysVariant::kFileIOAppend:
      f = new FileIOAppend(LineEndModeForType(type));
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

void FileSys::FormatTempName(char* buffer) { FormatTempFileName(buffer, kTempNameSize); }

void FileSys::SetGlobalTempName() { ::SetGlobalTempName(this); }

bool FileSys::InsidePermittedPaths(const StrPtr& list, EnvSettings* settings) {
  return ::InsidePermittedPaths(this, list, settings);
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

namespace {

// Whether path names the process's working directory (the same directory, however spelled).
bool IsWorkingDirectory(const char* path) {
  struct stat here, there;
  return ::stat(".", &here) == 0 && ::stat(path, &there) == 0 && here.st_dev == there.st_dev &&
         here.st_ino == there.st_ino;
}

// On this host a directory's own permissions decide whether its entries can be deleted: the owner
// gets write and search permission before the entries go.
void LetOwnerEmpty(const char* directory) {
  struct stat st;
  if (::lstat(directory, &st) == 0 && S_ISDIR(st.st_mode) &&
      (st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR))
    ::chmod(directory, (st.st_mode & 07777) | S_IRWXU);
}

// The path without separators at its end (a lone "/" stays).
StrBuf WithoutTrailingSeparators(const StrPtr& path) {
  uint32_t n = path.Length();
  while (n > 1 && path[n - 1] == platform::kDirSep) --n;
  return StrBuf(StrPtr(path.Text(), n));
}

}  // namespace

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
  LetOwnerEmpty(directory);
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
  // The system this follows cannot remove a directory some process works in; this one can, and
  // would leave the process in a directory that no longer exists.
  int rc = -1;
  if (IsWorkingDirectory(directory))
    errno = EBUSY;
  else
    rc = ::rmdir(directory);
  // The argument is the system's text for the failure, as the C run-time's rmdir reports it.
  if (rc != 0) e->SetOsError("rmdir", std::strerror(errno));
}

// Walks up from the parent of path removing empty directories. It never removes the stop
// directory or anything that is not below it (a stop directory given with a trailing separator
// included), nor the working directory (with keepCwd_ as the text compares, and always as the same
// directory: removing it would strand the process), nor a linked directory.
void FileSys::RemoveEmptyParents(const StrPtr& path, Error* e) {
  const StrBuf stop = WithoutTrailingSeparators(stopDir_);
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
    if (stop.Length()) {
      if (WithoutTrailingSeparators(q).CompareByCaseMode(stop) == 0) return;
      // Above or beside the stop directory. (A relative path and an absolute stop directory cannot
      // be compared as texts; there only equality stops the walk.)
      if (PathIsRelative(q) == PathIsRelative(stop) && !p->IsUnder(stop)) return;
    }
    struct stat st;
    // A linked directory is never removed.
    if (lstat(q.Text(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if (IsWorkingDirectory(q.Text())) return;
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

// --- Lock files
// -------------------------------------------------------------------------------------

FileSys* FileSys::CreateLockFile(Error* e) {
  auto held = std::make_unique<FileLock>();
  if (!held->Acquire(path_, e)) return nullptr;
  std::unique_ptr<FileSys> lock(MakeForType(TYPE_BINARY | TYPE_M_EXCL));
  if (!lock) return nullptr;
  lock->SetPath(StrPtr(held->LockPath().c_str(), static_cast<uint32_t>(held->LockPath().size())));
  lock->heldLock_ = std::move(held);
  return lock.release();
}

// --- Type detection
// ---------------------------------------------------------------------------------

namespace {

constexpr int kDefaultSample = 65536;

bool ValidUtf8(const unsigned char* s, int n) {
  CharSetUTF8Valid valid;
  // 3: valid, ending inside a sequence the sample cut off.
  return valid.Check(reinterpret_cast<const char*>(s), n, nullptr) != 0;
}

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Converts the sample from charset to UTF-8 into out (room for factor times the sample). False when
// a character cannot be converted or the text ends inside one (unless the sample was cut off
// there, which says nothing about the file). *haveConverter says whether the pair has a converter
// at all.
bool ConvertSample(int charset, const unsigned char* s, int n, size_t factor, bool cut,
                   std::string* out, bool* haveConverter) {
  std::unique_ptr<CharSetCvt> cvt(CharSetCvt::Create(charset, CharSetApi::UTF_8));
  *haveConverter = cvt != nullptr;
  if (!cvt) return false;
  out->assign(static_cast<size_t>(n) * factor + 16, '\0');
  const char* src = reinterpret_cast<const char*>(s);
  const char* end = src + n;
  char* dst = out->data();
  char* dstEnd = dst + out->size();
  while (src < end) {
    const char* before = src;
    cvt->ConvertStep(&src, end, &dst, dstEnd);
    const int state = cvt->ErrorState();
    if (state == CharSetCvt::NOMAPPING) return false;
    if (state == CharSetCvt::PARTIALCHAR) {
      if (!cut) return false;
      break;
    }
    if (src == before) return false;
  }
  out->resize(static_cast<size_t>(dst - out->data()));
  return true;
}

// The white-space test of a sample converted to UTF-8: text has at least one white-space character
// in 40.
bool ConvertedLooksLikeText(int charset, const unsigned char* s, int n, bool cut) {
  std::string utf8;
  bool haveConverter = false;
  if (!ConvertSample(charset, s, n, 2, cut, &utf8, &haveConverter)) return !haveConverter;
  int64_t chars = 0, spaces = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++chars;
    if (IsAsciiSpace(c)) ++spaces;
  }
  return spaces * 40 >= chars;
}

bool IsUtf16Set(int c) {
  return c == CharSetApi::UTF_16 || (c >= CharSetApi::UTF_16_LE && c <= CharSetApi::UTF_16_BOM);
}

bool IsUtf32Set(int c) { return c >= CharSetApi::UTF_32 && c <= CharSetApi::UTF_32_BOM; }

// Formats that are compressed already.
bool CompressedMagic(const unsigned char* s, int n) {
  static const struct {
    unsigned char bytes[4];
    int length;
  } kMagic[] = {
      {{0x47, 0x49, 0x46}, 3},
      {{0xFF, 0xD8, 0xFF, 0xEE}, 4},
      {{0xFF, 0xD8, 0xFF, 0xE0}, 4},
      {{0xFF, 0xD8, 0xFF, 0xE1}, 4},
      {{0x1F, 0x8B}, 2},
      {{0x50, 0x4B, 0x03, 0x04}, 4},
      {{0xFF, 0x1F}, 2},
      {{0x1F, 0x9D}, 2},
  };
  for (const auto& m : kMagic)
    if (n >= m.length && std::memcmp(s, m.bytes, static_cast<size_t>(m.length)) == 0) return true;
  return false;
}

// The type of a sample of n bytes (n > 0) of an existing regular file; exec: the owner may execute
// it; cut: the file goes on past the sample. *charset is the content charset, set to utf16-nobom
// for a UTF-16 byte-order mark.
uint32_t SniffSample(const unsigned char* s, int n, bool exec, bool cut, int* charset) {
  bool high = false, nul = false, ctrl = false;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    if (c >= 0x80) {
      high = true;
    } else {
      if (c == 0) nul = true;
      if ((c < 0x20 || c == 0x7F) && !IsAsciiSpace(c)) ctrl = true;
    }
  }
  auto binary = [&]() -> uint32_t {
    if (n >= 5 && !exec && CompressedMagic(s, n)) return TYPE_BINARY | TYPE_C_RAW;
    return exec ? TYPE_BINARY | TYPE_M_EXEC : TYPE_BINARY;
  };
  auto unit16 = [&](int at) { return static_cast<unsigned>(s[at] | (s[at + 1] << 8)); };
  const int detectUtf8 = TunableTable::Value(kTuneFilesysDetectutf8);

  if (n >= 5 && std::memcmp(s, "%PDF-", 5) == 0) return binary();

  uint32_t t = TYPE_TEXT;
  bool bom8 = false;
  if (n >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) {
    bom8 = true;
    if (ctrl) return binary();
    if (detectUtf8 > 0 && ValidUtf8(s, n)) t = TYPE_UTF8;
  }

  const bool mark16 = n >= 2 && (unit16(0) == 0xFEFF || unit16(0) == 0xFFFE);
  // FF FE 00 00 is the UTF-32 mark, not UTF-16 text.
  if (mark16 && !(n >= 4 && unit16(2) == 0)) {
    *charset = CharSetApi::UTF_16;
    if (!ConvertedLooksLikeText(*charset, s, n, cut)) return binary();
    t = TYPE_UTF16;
  } else {
    const int c = *charset;
    const bool plain = !nul && !high && !ctrl;
    if (c == CharSetApi::NOCONV) {
      if (ctrl) return binary();
    } else if (c == CharSetApi::UTF_8 || c == CharSetApi::UTF_8_BOM) {
      if (ctrl) return binary();
      if (high && t == TYPE_TEXT && ValidUtf8(s, n)) t = TYPE_UNICODE;
    } else if (IsUtf16Set(c)) {
      if (!plain && !bom8) {
        t = TYPE_UNICODE;
        if (mark16 || (n >= 2 && unit16(0) == 0)) return binary();
        if (!ConvertedLooksLikeText(c, s, n, cut)) return binary();
      }
    } else if (IsUtf32Set(c)) {
      if (!plain && !bom8) {
        t = TYPE_UNICODE;
        const unsigned unit32 = n >= 4 ? unit16(0) | (unit16(2) << 16) : 1;
        if (unit32 == 0x0000FEFF || unit32 == 0xFFFE0000) {
          // A UTF-32 byte-order mark: Unicode text.
        } else if (mark16) {
          return binary();
        } else if (!ConvertedLooksLikeText(c, s, n, cut)) {
          return binary();
        }
      }
    } else {
      if (ctrl) return binary();
      if (high && !bom8) {
        std::string utf8;
        bool haveConverter = false;
        if (ConvertSample(c, s, n, 3, cut, &utf8, &haveConverter)) t = TYPE_UNICODE;
      }
    }
  }

  if (t == TYPE_UNICODE) {
    if (high && detectUtf8 == 1 && ValidUtf8(s, n)) t = TYPE_UTF8;
    if (TunableTable::Value(kTuneFilesysDetectunicode) == 0 && t == TYPE_UNICODE) t = TYPE_TEXT;
  }
  return exec ? t | TYPE_M_EXEC : t;
}

}  // namespace

uint32_t FileSys::SniffType(int sampleSize) {
  int64_t size = TunableTable::Value(kTuneFilesysBinaryscan);
  if (sampleSize >= 0 && size == 0) size = sampleSize;
  // No sample would type every file as empty.
  if (size <= 0) size = kDefaultSample;

  const int st = Stat();
  if (st & STAT_SYMLINK) return TYPE_SYMLINK;
  if (!(st & STAT_EXISTS)) return TYPE_MISSING;
  if (st & STAT_DIR) return TYPE_DIRECTORY;
  if (st & STAT_SPECIAL) return TYPE_SPECIAL;
  if (st & STAT_EMPTY) return TYPE_EMPTY;
  const bool exec = (st & STAT_EXEC) != 0;

  // The sample is read as bytes, whatever this object's variant would make of them.
  FileIOBinary f;
  f.SetPath(path_);
  Error e;
  f.Open(FOM_READ, &e);
  if (e.Test()) return TYPE_UNREADABLE;
  // Never more room than the file has bytes.
  const int64_t fileSize = f.FileSize();
  if (fileSize > 0 && fileSize < size) size = fileSize;
  std::unique_ptr<unsigned char[]> sample(new unsigned char[static_cast<size_t>(size)]);
  int64_t got = 0;
  while (got < size) {
    const int want = static_cast<int>(size - got < (1 << 30) ? size - got : (1 << 30));
    const int n = f.Read(reinterpret_cast<char*>(sample.get()) + got, want, &e);
    if (n <= 0 || e.Test()) break;
    got += n;
  }
  Error closeError;
  f.Close(&closeError);
  // A file whose bytes cannot be read is unreadable, not empty.
  if (e.Test()) return TYPE_UNREADABLE;
  if (got == 0) return TYPE_EMPTY;
  // More bytes beyond the sample: a character cut at its end says nothing about the file.
  const bool cut = got == size && (fileSize < 0 || fileSize > got);
  return SniffSample(sample.get(), static_cast<int>(got), exec, cut, &contentCharset_);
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
  Error closeError;
  Close(e->Test() ? &closeError : e);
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
