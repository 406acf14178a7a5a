// The FileSys base: construction, type decoding, the factory, path flags, the interrupt clean-up,
// lock files, and the defaults of the virtual operations that every variant inherits. Type
// detection, temporary names and trees, and the whole-file operations live in filesys_sniff.cc,
// filesys_tree.cc and filesys_content.cc.
#include "files/filesys.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "files/fileioappend.h"
#include "files/fileioapple.h"
#include "files/fileiobinary.h"
#include "files/fileiobuffer.h"
#include "files/fileiocompress.h"
#include "files/fileiodir.h"
#include "files/fileioempty.h"
#include "files/fileiosymlink.h"
#include "files/fileiounicode.h"
#include "platform/platform.h"
#include "support/charset.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/interrupts.h"
#include "support/lockedreplace.h"
#include "support/messages/msgfiles.h"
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

// Both slashes count on every host, so Windows and share paths are recognised everywhere.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Length of the working directory as the system reports it; 0 when it cannot be read.
uint32_t CwdLength() {
  std::string buf(4096, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return static_cast<uint32_t>(std::strlen(buf.c_str()));
    // Only ERANGE, a buffer too small, is worth another try. The size doubles from 4096 up to 1
    // MiB. With 0 as the answer, SetPathFlags judges a relative path by its own length alone.
    if (errno != ERANGE || buf.size() >= (1u << 20)) return 0;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// --- Type words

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
    // Takes TYPE_L_CRLF and also any line-end bits that match no case above.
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
  // 1 stands for gzip, 2 for gunzip and 0 for anything else. compressBits keeps the raw bits, so a
  // caller can still tell no compression from a setting that has no mode here.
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

FileSys::FileSys() : pathCharset_(GetCurrentCharSet()), contentCharset_(GetCurrentCharSet()) {}

// A registered object must leave the dispatcher before its memory goes, or an interrupt would call
// OnInterrupt with a dead pointer. For an object that never registered this returns at once.
FileSys::~FileSys() { StopInterruptCleanup(); }

void FileSys::StartInterruptCleanup() {
  // Marking an object twice must add it only once, so that the single Remove balances it.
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
  // The mark is read at the time of the interrupt. ClearDeleteOnClose can therefore just drop the
  // mark and leave the registration in place.
  if (f->deleteOnClose_) f->Cleanup();
}

// --- The factory

FileSysVariant FileSys::VariantForType(uint32_t type) {
  switch (type & kTypeChoiceMask) {
    case TYPE_TEXT:
      return FileSysVariant::kFileIOBuffer;
    case TYPE_BINARY:
      // Either compression direction gives the same variant. The direction is not passed to its
      // constructor, but stays readable in type_, which MakeForType sets.
      return (type & kTypeCompressMask) ? FileSysVariant::kFileIOCompress
                                        : FileSysVariant::kFileIOBinary;
    case TYPE_DIRECTORY:
      return FileSysVariant::kFileIODir;
    case TYPE_SYMLINK:
      // Where links cannot be made, a plain binary file object takes the link's place.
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
    // Append goes with text only. TYPE_BINARY with TYPE_M_APPEND matches no case and gives kNone,
    // for which MakeForType returns null.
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
  // Reached only by a value outside the enumeration. As the switch has no default label, the
  // compiler can warn when a new variant is not named here.
  return "none";
}

// The variants this build has: every one the factory chooses.
bool FileSys::VariantAvailable(FileSysVariant variant) {
  switch (variant) {
    case FileSysVariant::kFileIOBinary:
    case FileSysVariant::kFileIOResource:
    case FileSysVariant::kFileIODir:
    case FileSysVariant::kFileIOSymlink:
    case FileSysVariant::kFileIOEmpty:
    case FileSysVariant::kFileIOAppend:
    case FileSysVariant::kFileIOCompress:
    case FileSysVariant::kFileIOBuffer:
    case FileSysVariant::kFileIOUnicode:
    case FileSysVariant::kFileIOUTF16:
    case FileSysVariant::kFileIOUTF8:
    case FileSysVariant::kFileIOApple:
      return true;
    default:
      return false;
  }
}

// The caller owns the result and must give it a path before use. A type without a variant gives
// null. A new variant needs its case here, in VariantForType, in VariantName and in
// VariantAvailable.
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
    case FileSysVariant::kFileIOCompress:
      f = new FileIOCompress();
      break;
    case FileSysVariant::kFileIOBuffer:
      f = new FileIOBuffer(LineEndModeForType(type));
      break;
    case FileSysVariant::kFileIOUnicode:
      f = new FileIOUnicode(LineEndModeForType(type));
      break;
    case FileSysVariant::kFileIOUTF16:
      f = new FileIOUTF16(LineEndModeForType(type));
      break;
    case FileSysVariant::kFileIOUTF8:
      f = new FileIOUTF8(LineEndModeForType(type));
      break;
    case FileSysVariant::kFileIOApple:
      f = new FileIOApple();
      break;
    default:
      return nullptr;
  }
  // Set after construction, so a constructor cannot read the type; this is why the variants that
  // translate line ends get their mode as an argument.
  f->type_ = type;
  // Registered when first marked delete-on-close: only then has the callback anything to do, and
  // most objects (a status, a read) never are.
  f->cleanupOnInterrupt_ = true;
  return f;
}

void FileSys::MakeOwned(std::unique_ptr<FileSys>* holder, uint32_t type) {
  // The new object is made before the old one is deleted. An unknown type leaves the holder empty.
  holder->reset(MakeForType(type));
}

// --- Links probe

bool FileSys::SymlinksSupported() {
  static std::once_flag once;
  static bool supported = false;
  // The probe touches the disk, so it runs once per process and its answer stays, even if TEMP or
  // TMPDIR changes later. An empty variable counts as unset.
  std::call_once(once, [] {
    const char* dir = std::getenv("TEMP");
    if (!dir || !*dir) dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = P_tmpdir;
    // The pid keeps two processes probing the same directory at once from removing each other's
    // link and each concluding that links cannot be made.
    std::string pid = std::to_string(getpid());
    std::string link = std::string(dir) + "/z7_test_symlink." + pid;
    std::string target = std::string(dir) + "/z7_test_target." + pid;
    // A link left by an earlier process with the same pid would make symlink fail with EEXIST, and
    // links would wrongly be taken as unsupported.
    unlink(link.c_str());
    // The target never exists. A dangling link is enough to show that links can be made.
    supported = symlink(target.c_str(), link.c_str()) == 0;
    unlink(link.c_str());
  });
  return supported;
}

// --- Plain statics

bool FileSys::PathExists(const char* path) {
  if (!path) return false;
  std::unique_ptr<FileSys> f(MakeForType(TYPE_BINARY));
  if (!f) return false;
  f->SetPath(StrPtr(path));
  return (f->Stat() & STAT_EXISTS) != 0;
}

// True means refused. A system call stops at the first NUL, so "a\0b" would act on the file "a".
// The message spells the byte as a backslash and a zero to keep it visible. With a null e the path
// is refused all the same, without a message.
bool FileSys::RefuseNulPath(const StrPtr& path, Error* e) {
  if (path.Length() == 0 || !std::memchr(path.Text(), 0, path.Length())) return false;
  if (e) {
    StrBuf shown;
    for (uint32_t i = 0; i < path.Length(); ++i) {
      if (path[i] == 0)
        shown.Append("\\0");
      else
        shown.AppendChar(path[i]);
    }
    e->Set(MsgFiles::PathHasNul).AddArg(shown);
  }
  return true;
}

bool FileSys::PathIsRelative(const StrPtr& path) {
  if (path.Length() == 0) return true;
  if (IsSeparator(path[0])) return false;
  // A colon in second place counts as a drive, so "C:x" is treated as absolute, just as "C:/x" is.
  return !(path.Length() >= 2 && path[1] == ':');
}

bool FileSys::PermsIsRw(const char* perms) { return perms && std::strcmp(perms, "rw") == 0; }

int FileSys::BufferSize() { return TunableTable::Value(kTuneFilesysBufsize); }

unsigned FileSys::PermMode(int kind, uint32_t type) {
  // The executable bit adds 0111 to the open kinds: PERM_RW gives 0666, or 0777 with it. Of the
  // private kinds only PERM_RO_PRIVATE heeds it, going from 0400 to 0500. An unknown kind is
  // treated as PERM_RW. The creation mask is not applied here.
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
        // The number is octal, so "0022" gives 18; strtol skips the blank after the colon. A line
        // without digits leaves end at the start and mask at -1, which leads to the fallback
        // below.
        long v = std::strtol(line + 6, &end, 8);
        if (end != line + 6 && v >= 0 && v <= 0777) mask = static_cast<int>(v);
        break;
      }
    }
    std::fclose(f);
    if (mask >= 0) return mask;
  }
  // umask can only be read by setting it, so it is put back at once. This path serves systems
  // where the procfs file or its line is absent.
  mode_t old = umask(0);
  umask(old);
  return static_cast<int>(old & 0777);
}

}  // namespace

unsigned FileSys::CreationMask() {
  int mask = g_creation_mask.load(std::memory_order_acquire);
  // After the first call this load is all the work. The value is read once per process, so a later
  // change of the mask is not seen.
  if (mask < 0) {
    static std::once_flag once;
    std::call_once(once,
                   [] { g_creation_mask.store(ReadCreationMask(), std::memory_order_release); });
    // Loaded again because another thread may have run the lambda; call_once returns only after
    // its store is done.
    mask = g_creation_mask.load(std::memory_order_acquire);
  }
  return static_cast<unsigned>(mask);
}

// --- Virtual defaults

void FileSys::SetBufferSize(int) {}
void FileSys::SetFlag() { flag_ = 1; }
// The pointer is borrowed: the destructor here does not free the digest, so it must outlive its
// use by this object.
void FileSys::AttachDigest(MD5* digest) { digest_ = digest; }
MD5* FileSys::AttachedDigest() { return digest_; }

// A system with a short path limit needs the long form for an absolute path of 256 bytes or more,
// and for a relative one when it and the working directory together reach that; filesys.windows.lfn
// 10 asks for it always, 0 never. Earlier bits stay, so an object that once had a long path keeps
// PATH_LONG: the long form works for every absolute name.
void FileSys::SetPathFlags(const StrPtr& path) {
  // With values other than 0 and 10 the length decides. A relative path of 60 bytes in a working
  // directory of 200 makes 260, which is at least 256, so it gets the long form; the same 60 bytes
  // as an absolute path do not.
  const int lfn = TunableTable::Value(kTuneFilesysWindowsLfn);
  if (lfn != 0) {
    bool longForm;
    if (!PathIsRelative(path))
      longForm = lfn == 10 || path.Length() >= kLongFormFrom;
    else
      longForm = lfn == 10 || static_cast<uint64_t>(CwdLength()) + path.Length() >= kLongFormFrom;
    if (longForm) pathFlags_ = PATH_LONG;
    // A share path starts with two separators and has another after the server name: "//srv/share"
    // qualifies, "//srv" does not. The bit is added only to an object that already has a flag.
    if (pathFlags_ != 0 && path.Length() > 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
      for (uint32_t i = 2; i < path.Length(); ++i) {
        if (IsSeparator(path[i])) {
          pathFlags_ |= PATH_UNC;
          break;
        }
      }
    }
  }
  // Outside the block above, so the Unicode bit is set even when the long form is turned off.
  if (CharSetApi::IsUnicode(pathCharset_)) pathFlags_ |= PATH_UNICODE;
}

int FileSys::PathFlags() { return pathFlags_; }
void FileSys::CheckAtomicRename() {}

void FileSys::SetPathChecked(const StrPtr& path, Error* e) {
  // The path is set first because both checks look at the stored path and at the flags SetPath
  // computes. It stays set when an error is reported, so the caller must test e. With a null e
  // neither check is made.
  SetPath(path);
  if (e && RefuseNulPath(e)) return;
  // A path of 260 bytes passes and one of 261 is refused, unless a flag is set: the long form and
  // the Unicode form are exempt from the limit.
  if (e && pathFlags_ == 0 && path_.Length() > kShortPathLimit) {
    e->Set(MsgFiles::PathTooLong).AddArg(path_).AddIntArg(static_cast<int>(path_.Length()));
    e->AddIntArg(static_cast<int>(kShortPathLimit));
  }
}

void FileSys::SetPath(const StrPtr& path) {
  // A path starting with '-' leaves the flags as they were. SetPathFlags runs before path_
  // changes, so it has to work from its argument.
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

// Three separate queries, so the fields may describe different moments if the file changes in
// between.
void FileSys::StatAll(StatResult* out) {
  out->bits = Stat();
  out->modTime = StatModeTime();
  out->size = FileSize();
}
void FileSys::StatAllAt(int, const char*, StatResult* out) { StatAll(out); }
// False tells the caller that nothing was filled in and that it must get the status another way.
bool FileSys::StatAllFrom(const PathStatus&, StatResult*) { return false; }
bool FileSys::OpenStatus(int64_t*, int64_t*) { return false; }
void FileSys::StartWriteBack(int64_t, int64_t) {}
int64_t FileSys::SizeForAppend() { return 0; }
void FileSys::Seek(int64_t, Error*) {}
int64_t FileSys::Tell() { return 0; }
// -1 means unknown, unlike FileSize, whose default is 0.
void FileSys::SizeInto(int64_t* out) { *out = -1; }
void FileSys::SetDeleteOnClose() {
  deleteOnClose_ = 1;
  // Registration waits for the first mark and happens only for objects whose cleanupOnInterrupt_
  // is set, as the factory does.
  if (cleanupOnInterrupt_) StartInterruptCleanup();
}
void FileSys::ClearDeleteOnClose() { deleteOnClose_ = 0; }
bool FileSys::OpenFailedBusy() { return false; }

int64_t FileSys::ContentSize() { return FileSize(); }

// The base knows no translation, so raw and ordinary writes are the same. A variant whose Write
// changes the bytes has to override this.
void FileSys::WriteRaw(const char* data, int length, Error* e) { Write(data, length, e); }

void FileSys::Cleanup() {
  Error e;
  // Closed before the unlink so that no handle is open on the name being removed. Each step has
  // its own Error, and both are dropped: a failed close does not stop the removal, and there is no
  // caller to report to when an interrupt leads here.
  Close(&e);
  if (deleteOnClose_) {
    Error ue;
    Unlink(&ue);
  }
}

// --- Lock files

FileSys* FileSys::CreateLockFile(Error* e) {
  // Checked before the lock is taken, since the lock file's name comes from this path and would be
  // cut short at a NUL.
  if (RefuseNulPath(e)) return nullptr;
  auto held = std::make_unique<FileLock>();
  if (!held->Acquire(path_, e)) return nullptr;
  // If no object can be made, the early return destroys held, so the acquired lock does not
  // outlive the failure.
  std::unique_ptr<FileSys> lock(MakeForType(TYPE_BINARY | TYPE_M_EXCL));
  if (!lock) return nullptr;
  lock->SetPath(StrPtr(held->LockPath().c_str(), static_cast<uint32_t>(held->LockPath().size())));
  // Moved only after LockPath has been read, as held is empty from here on. The lock now belongs
  // to the returned object, which the caller owns and must keep for as long as the lock is needed.
  lock->heldLock_ = std::move(held);
  return lock.release();
}
