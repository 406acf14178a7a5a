// FileSys, the one abstraction through which the system touches local files: the file-type word and
// its decoding, open modes, permission kinds, status and path flags, the factory that picks a
// variant for a type word, and the whole-file operations (lines, digests, copies, comparisons)
// every variant inherits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "support/datetime.h"
#include "support/strbuf.h"

class CharSetCvt;
class EnvSettings;
class Error;
class FileHandle;
class FileLock;
class MD5;
class StrArray;
class StrDict;

// The file-type word. Bits 0-3 are the kind; TYPE_M_APPEND and TYPE_M_APPLE take part in the
// factory's choice together with the kind; the other fields only modify behaviour.
enum FileSysType : uint32_t {
  // Kinds (bits 0-3). 3, 4 and 13 are unused.
  TYPE_TEXT = 0x0001,        // text, line endings translated
  TYPE_BINARY = 0x0002,      // bytes as they are
  TYPE_DIRECTORY = 0x0005,   // a directory
  TYPE_SYMLINK = 0x0006,     // a symbolic link; content = the target text and "\n"
  TYPE_RESOURCE = 0x0007,    // a resource fork
  TYPE_SPECIAL = 0x0008,     // not a regular file (detection result)
  TYPE_MISSING = 0x0009,     // does not exist (detection result)
  TYPE_UNREADABLE = 0x000A,  // cannot be opened (detection result)
  TYPE_EMPTY = 0x000B,       // no content
  TYPE_UNICODE = 0x000C,     // text in the client's Unicode charset
  TYPE_UTF16 = 0x000E,       // UTF-16 text
  TYPE_UTF8 = 0x000F,        // UTF-8 text

  // Modifiers.
  TYPE_M_APPEND = 0x0010,  // append file (only with TYPE_TEXT)
  TYPE_M_EXCL = 0x0020,    // a plain open for writing creates the file exclusively
  TYPE_M_SYNC = 0x0040,    // Close calls SyncHook before closing the handle
  TYPE_M_EXEC = 0x0100,    // executable: permissions keep the execute bits
  TYPE_M_APPLE = 0x0200,   // AppleSingle/AppleDouble pair: data file plus resource-fork header file

  // Compression (bits 10-11).
  TYPE_C_RAW = 0x0400,     // stored unchanged, through the compressing variant
  TYPE_C_GZIP = 0x0800,    // stored gzip-compressed; callers read and write plain data
  TYPE_C_GUNZIP = 0x0C00,  // callers read and write gzip data; stored plain

  // Line endings (bits 12-15). Values 0x5000-0xF000 are taken as CRLF.
  TYPE_L_LOCAL = 0x0000,  // the host's line ending (LF here)
  TYPE_L_LF = 0x1000,
  TYPE_L_CR = 0x2000,
  TYPE_L_CRLF = 0x3000,
  TYPE_L_LFANY = 0x4000,  // LF written; CR, CRLF and LF read as LF
};

inline constexpr uint32_t kTypeKindMask = 0x000F;
inline constexpr uint32_t kTypeCompressMask = 0x0C00;
inline constexpr uint32_t kTypeLineEndMask = 0xF000;
// The bits the factory chooses a variant by.
inline constexpr uint32_t kTypeChoiceMask = 0x021F;

// The line-end modes of the buffered text variants.
enum LineEndMode : int {
  LineEndLF = 0,
  LineEndCR = 1,
  LineEndCRLF = 2,
  LineEndLFAny = 3,  // LF written; CR, CRLF and LF read as LF
};

// The fields of a type word, for the factory and the variants that act on the modifiers.
struct FileSysTypeFields {
  uint32_t kind;    // bits 0-3
  bool append;      // TYPE_M_APPEND
  bool exclusive;   // TYPE_M_EXCL
  bool sync;        // TYPE_M_SYNC
  bool executable;  // TYPE_M_EXEC
  bool apple;       // TYPE_M_APPLE (the resource-fork pair)
  // The compressing variant's mode: 0 none (no bits, or TYPE_C_RAW), 1 TYPE_C_GZIP (stored gzip),
  // 2 TYPE_C_GUNZIP (callers deal in gzip).
  int compressMode;
  uint32_t compressBits;  // bits 10-11 as they are
  LineEndMode lineEnd;    // from bits 12-15; TYPE_L_LOCAL follows the host
};

FileSysTypeFields DecodeFileSysType(uint32_t type);
// The line-end mode of bits 12-15: LF 0, CR 1, LFANY 3, LOCAL the host's (LF), anything else
// CRLF 2.
LineEndMode LineEndModeForType(uint32_t type);

enum FileOpenMode : int {
  FOM_READ = 0,
  FOM_WRITE = 1,
  FOM_RW = 2,
  FOM_UWRITE = 3,  // untranslated write
};

// The operation text an open failure reports: "open for read", "open for write", "open for
// read/write", "open for untranslated write"; "open" for a value outside the table.
const char* FileOpenModeText(int mode);

enum PermKind : int {
  PERM_RO = 0,
  PERM_RW = 1,
  PERM_RO_PRIVATE = 2,
  PERM_RX_PRIVATE = 3,
  PERM_RW_PRIVATE = 4,
  PERM_RWX_PRIVATE = 5,
};

// Status bits of Stat.
enum FileStatBits : int {
  STAT_EXISTS = 1,
  STAT_WRITABLE = 2,  // the owner may write
  STAT_DIR = 4,
  STAT_SYMLINK = 8,
  STAT_SPECIAL = 16,  // not a regular file; directories have it too
  STAT_EXEC = 32,     // the owner may execute
  STAT_EMPTY = 64,    // size 0
};

// Path flags (the pathFlags field). The host's file calls ignore PATH_LONG and PATH_UNC: they only
// record what a system with a short path limit would need.
enum FilePathFlags : int {
  PATH_LONG = 1,     // the name needs the long-path form
  PATH_UNC = 2,      // a server-share path (long form with the UNC prefix)
  PATH_UNICODE = 4,  // the path charset is a Unicode one
};

// Digest kinds of FileSys::Digest.
enum FileDigestKind : int {
  DIGEST_MD5 = 1,           // 32 upper-case hex digits
  DIGEST_GITBLOB = 2,       // SHA-1 of "blob <size>\0" + content, 40 lower-case hex digits
  DIGEST_GITBLOB_STAT = 3,  // the same with the size from FileSize, in one pass
  DIGEST_SHA256 = 4,        // 64 lower-case hex digits
};

// The variant classes the factory chooses between.
enum class FileSysVariant : int {
  kNone = 0,  // the word names no file the factory makes
  kFileIOBuffer,
  kFileIOBinary,
  kFileIOCompress,
  kFileIODir,
  kFileIOSymlink,
  kFileIOResource,
  kFileIOEmpty,
  kFileIOUnicode,
  kFileIOUTF16,
  kFileIOUTF8,
  kFileIOAppend,
  kFileIOApple,
};

// The base of every file object.
//
// Calling order: make the object (MakeForType), set its path (SetPath or SetPathChecked),
// optionally set perms_, modTime_, sizeHint_, delete-on-close or a digest, Open, Read/Write/Seek,
// Close, then Rename, Unlink, Chmod and the status operations as needed; status, rename, unlink and
// directory operations work on the path and need no open.
//
// Errors: every operation that takes an Error* reports into it and returns a neutral value; the
// caller tests the Error after each call. Where an operation's comment says "e may be null", a null
// Error drops the report.
//
// Threads: a file object is used by one thread at a time. The only other caller is the interrupt
// dispatcher: an object made by MakeForType is registered with it, and when Ctrl-C ends the process
// an object marked delete-on-close runs Cleanup on the dispatcher's thread. Variant destructors
// call StopInterruptCleanup first, so the callback never sees a half-destroyed object.
class FileSys {
 public:
  // --- The plain data part, read and set by callers directly
  // The mode of the last Open; kept after Close.
  int mode_ = FOM_READ;
  // Permission kind Close applies after a FOM_WRITE open.
  int perms_ = PERM_RO;
  // Last-write time (seconds) Close applies after a FOM_WRITE open; 0 = none.
  int64_t modTime_ = 0;
  // When not 0, an open of a plain file pre-extends the file to this size.
  int64_t sizeHint_ = 0;
  // The file's path, in the path charset.
  StrBuf path_;
  // The file-type word: TYPE_TEXT after construction, the requested word after MakeForType.
  uint32_t type_ = TYPE_TEXT;
  // When set, every byte read or written is fed to it as well. Not owned.
  MD5* digest_ = nullptr;
  // Set by SetFlag; nothing reads it.
  int flag_ = 0;
  // PATH_LONG, PATH_UNC, PATH_UNICODE, computed by SetPathFlags.
  int pathFlags_ = 0;
  // When not 0, Cleanup (and the interrupt clean-up) deletes the file.
  int deleteOnClose_ = 0;
  // When not 0, RemoveEmptyParents never removes the current directory.
  int keepCwd_ = 0;
  // When not empty, RemoveEmptyParents stops at this directory.
  StrBuf stopDir_;
  // Charset numbers of path texts and of the content; the calling thread's current charset at
  // construction.
  int pathCharset_;
  int contentCharset_;

  FileSys();
  FileSys(const FileSys&) = delete;
  FileSys& operator=(const FileSys&) = delete;

  // --- Virtual operations, in slot order

  // Nothing here; the buffered text variants resize their buffer while closed.
  virtual void SetBufferSize(int size);
  virtual void SetFlag();
  virtual void AttachDigest(MD5* digest);
  virtual MD5* AttachedDigest();
  // Takes the object off the interrupt list, deletes nothing it does not own and does not close:
  // the plain variants' destructors close (and delete a marked file) through Cleanup.
  virtual ~FileSys();
  // Computes the path flags for path (see the .cc for the rules).
  virtual void SetPathFlags(const StrPtr& path);
  virtual int PathFlags();
  // No atomic-rename mode exists: leaves the flags alone.
  virtual void CheckAtomicRename();
  // SetPath, then, when e is given, reports a path with a NUL byte (see RefuseNulPath), or, when
  // the flags are 0 and the path is longer than 260 bytes, MsgFiles::PathTooLong. The path is
  // stored in any case.
  virtual void SetPathChecked(const StrPtr& path, Error* e);
  // Computes the flags (unless the path begins with '-', which names a standard stream and keeps
  // the flags it had) and copies the text.
  virtual void SetPath(const StrPtr& path);
  virtual StrBuf* Path();
  // Always true: nothing in this system gives a file a delegate.
  virtual bool NoDelegate();
  // Nothing here; the Unicode variants take the content converter (not owned).
  virtual void SetTranslator(CharSetCvt* cvt);

  virtual void Open(int mode, Error* e) = 0;
  virtual void Write(const char* data, int length, Error* e) = 0;
  // Bytes read, 0 at the end, -1 on failure.
  virtual int Read(char* buffer, int length, Error* e) = 0;
  virtual void Close(Error* e) = 0;
  // Status bits (FileStatBits) of the path.
  virtual int Stat() = 0;
  virtual int AlwaysMinusOne();
  // Seconds since 1970, -1 on failure.
  virtual int64_t StatModeTime() = 0;
  virtual int64_t StatAccessTime() = 0;
  // {0, 0} here.
  virtual PreciseTime StatModeTimeHP();
  virtual void Truncate(int64_t length, Error* e) = 0;
  // To length 0.
  virtual void Truncate(Error* e) = 0;
  // e may be null.
  virtual void Unlink(Error* e) = 0;
  // One attempt; here the same as Unlink. e may be null.
  virtual void UnlinkOnce(Error* e);
  virtual void Rename(FileSys* target, Error* e) = 0;
  // e may be null.
  virtual void Chmod(int kind, Error* e) = 0;
  // Applies modTime_.
  virtual void ChmodTime(Error* e) = 0;
  virtual void ChmodTimeHP(const PreciseTime& time, Error* e);
  // Bit 0 of flags set makes the file hidden. Nothing here. e may be null.
  virtual void SetFileAttribute(int flags, Error* e);
  // A null value writes an empty one. Nothing here. e may be null.
  virtual void SetExtendedAttribute(const StrPtr& name, const StrPtr* value, Error* e);
  virtual void SetExtendedAttributes(StrDict* attrs, Error* e);
  virtual void GetExtendedAttribute(const StrPtr& name, StrBuf* value, Error* e);
  virtual void GetExtendedAttributes(StrDict* attrs, Error* e);
  // Called by Close before closing the handle when the type has TYPE_M_SYNC. Nothing, in every
  // variant.
  virtual void SyncHook();
  // True here, whatever the mode.
  virtual bool Usable(int mode);
  // The open handle of the plain variants; null here.
  virtual FileHandle* Handle();
  virtual int OwnerUid();
  virtual int64_t FileSize();
  // What Stat, StatModeTime and FileSize each answer, from one look at the path where the object
  // can: made here of the three calls; the host's plain variants take one status call (two for a
  // link, as Stat takes), so a caller that needs more than one of the answers asks here. A status
  // call that fails gives what the separate calls give then (no bits, a time and size of -1, or a
  // variant's own stand-ins).
  struct StatResult {
    int bits = 0;
    int64_t modTime = -1;
    int64_t size = -1;
  };
  virtual void StatAll(StatResult* out);
  // The same for the file named name (one component, NUL-terminated) in the directory open as
  // dirFd, which the caller vouches is the directory path_ names (a descriptor of HeldDirs will
  // do): the status then looks up one name instead of walking the whole path. Where nothing is at
  // the name in that directory and the directory has been removed since it was opened (another may
  // have been made at its path) the answer is StatAll's, by the path. Classes that answer StatAll
  // call by call are asked by the path too.
  virtual void StatAllAt(int dirFd, const char* name, StatResult* out);
  // A status taken at a path ahead of the file object that will answer for it, possibly on another
  // thread: the status bits as Stat gives them and, where a file was found, the time (seconds) and
  // size of what it names (a link's target). FileIO::LookAt takes one.
  struct PathStatus {
    int bits = 0;
    int64_t modTime = -1;
    int64_t size = -1;
  };
  // What StatAll answers, made from a status taken at path_ by FileIO::LookAt: false (nothing
  // set) where the class answers in its own way, so the caller asks StatAll.
  virtual bool StatAllFrom(const PathStatus& status, StatResult* out);
  // The modification time (as StatModeTime gives it) and size of the file as it was opened, from
  // its descriptor: one status call instead of two by path, and both describe the bytes being read
  // even when the path is replaced meanwhile. False, and nothing stored, where no descriptor is
  // open; the by-path calls answer then.
  virtual bool OpenStatus(int64_t* modTime, int64_t* size);
  // Starts writing what was written so far of the length bytes at offset (to the end when length
  // is 0) out to the disk, without waiting for it. Some file systems do that within the rename of a
  // new file over an old one, which then waits for it; a caller with time to spare before such a
  // rename can start it here, for the part it has finished as it goes. Nothing where no descriptor
  // is open for writing.
  virtual void StartWriteBack(int64_t offset, int64_t length);
  virtual int64_t SizeForAppend();
  virtual void Seek(int64_t offset, Error* e);
  virtual int64_t Tell();
  // Writes the size, -1 here.
  virtual void SizeInto(int64_t* out);
  // Sets the path to a fresh temporary name in the directory of path.
  virtual void SetTempNameBeside(const char* path);
  virtual void SetDeleteOnClose();
  virtual void ClearDeleteOnClose();
  // Whether the last failed open failed because the file exists or access was denied.
  virtual bool OpenFailedBusy();
  // The entry names of the directory at the path, except "." and ".."; a new array the caller
  // deletes. A missing directory gives an empty list; nothing is reported.
  virtual StrArray* ScanDirectory(Error* e);
  // Creates the missing directories above path. e must be given.
  virtual void MakeParentDirs(const StrPtr& path, Error* e);
  // Removes the directory and everything below it; a link is removed, never followed.
  virtual void RemoveTree(const char* directory, Error* e);
  // Removes the empty directories above path, from its parent up.
  virtual void RemoveEmptyParents(const StrPtr& path, Error* e);
  // One line without its "\n": 1 when it ended with "\n", -1 at end of file or at the length limit
  // (BufferSize), 0 when nothing at all was read. "\r" is kept.
  virtual int ReadLine(StrBuf* line, Error* e);
  // Reads the whole file; with out given, writes its MD5 as 32 upper-case hex digits (also after a
  // read error). Returns the number of bytes read. A file that cannot be opened leaves out as it
  // was: the digest of no bytes would name content the file does not have.
  virtual int64_t DigestMD5(StrBuf* out, Error* e);
  // Close, then Unlink when marked delete-on-close; errors are dropped.
  virtual void Cleanup();
  // One of FileDigestKind into out; any other kind does nothing.
  virtual void Digest(int kind, StrBuf* out, Error* e);
  // The size of the content as callers read it: the file size here; the compressing variants
  // count what a read of the whole file would deliver. -1 when it cannot be found.
  virtual int64_t ContentSize();
  // Writes the bytes as they are, past any compression or translation of the variant.
  virtual void WriteRaw(const char* data, int length, Error* e);
  // The size of the pieces DigestMD5 and Digest read.
  static constexpr int kDigestPieceSize = 1 << 20;

  // --- Not virtual

  // A new file object of the variant for type, registered for the interrupt clean-up; null for a
  // word the factory does not handle, and for a variant that is not available in this build (see
  // VariantAvailable). The caller owns it.
  static FileSys* MakeForType(uint32_t type);
  // The same into an owning holder (emptied when nothing is made).
  static void MakeOwned(std::unique_ptr<FileSys>* holder, uint32_t type);

  // The variant MakeForType chooses for a word, by the kind and the append and apple bits (and, for
  // links, by SymlinksSupported).
  static FileSysVariant VariantForType(uint32_t type);
  // The class name of a variant ("FileIOBinary"); "none" for kNone.
  static const char* VariantName(FileSysVariant variant);
  // Whether this build can make the variant. MakeForType returns null for words whose variant is
  // not available; the variant list in filesys.cc says which those are.
  static bool VariantAvailable(FileSysVariant variant);

  // A fresh temporary name "t<pid>t<thread id>t<n>.tmp": the calling thread's counter n steps by a
  // random 1 to 100, modulo filesys.maxtmp. The counter is FormatTempFileName's, so names made here
  // and by the settings and ticket writers never repeat each other. buffer holds at least
  // kTempNameSize bytes.
  static constexpr int kTempNameSize = 40;
  static void FormatTempName(char* buffer);
  // Sets the path to a fresh temporary name in the temporary directory (see globaltempname.h).
  void SetGlobalTempName();
  // Whether the path lies under one of the directories of list (see permittedpaths.h); settings
  // give the working directory a relative path is taken below (a temporary EnvSettings when null).
  bool InsidePermittedPaths(const StrPtr& list, EnvSettings* settings = nullptr);

  // Whether a link can be made here; probed once per process (a link in the temporary directory:
  // TEMP, else TMPDIR, else the system's). Concurrent first callers wait for the one probe.
  static bool SymlinksSupported();

  // The lock of the file at this path, taken as FileLock takes it (see support/lockedreplace.h): a
  // file of the path with ".lck" appended, created exclusively, up to filesys.locktry - 1 attempts
  // about a second apart, and a lock file older than filesys.lockdelay seconds removed only when
  // no live holder keeps its lock. Returns an object of type TYPE_BINARY | TYPE_M_EXCL naming the
  // lock file and holding the lock (not open for I/O): the caller keeps it while it holds the lock
  // and deletes it to release. Null with LockTooManyTries (fatal) when the attempts are used up,
  // LockUnrecoverable for an unexpected failure, or the removal's error when a stale lock cannot
  // be removed.
  FileSys* CreateLockFile(Error* e);

  // The file type of the existing file at this path, from its status and a sample of its content
  // read in the content charset (contentCharset_): TYPE_SYMLINK, TYPE_MISSING, TYPE_DIRECTORY,
  // TYPE_SPECIAL, TYPE_EMPTY, TYPE_UNREADABLE, a text kind (TYPE_TEXT, TYPE_UNICODE, TYPE_UTF8,
  // TYPE_UTF16; with TYPE_M_EXEC for an executable file) or TYPE_BINARY (TYPE_BINARY | TYPE_C_RAW
  // for formats that are compressed already, TYPE_BINARY | TYPE_M_EXEC for an executable one). The
  // sample is filesys.binaryscan bytes, or sampleSize when that tunable is 0 and sampleSize is not
  // negative; a sample size that comes out 0 or less uses 65536. A UTF-16 byte-order mark sets
  // contentCharset_ to utf16-nobom. Reports nothing.
  uint32_t SniffType(int sampleSize = -1);
  // What SniffType answers for a regular file of fileSize (> 0) bytes whose first n (> 0) bytes
  // are sample, when n is the number of bytes SniffType would have read: min(fileSize,
  // SniffSampleSize(sampleSize)), or fewer when the file ended early (more bytes are ignored).
  // exec: the owner may execute it. Changes contentCharset_ as SniffType does.
  uint32_t SniffSample(const char* sample, int64_t n, int64_t fileSize, bool exec,
                       int sampleSize = -1);
  // The most bytes SniffType(sampleSize) samples.
  static int64_t SniffSampleSize(int sampleSize = -1);

  // FileSys's own ScanDirectory (whatever a variant makes of ScanDirectory), with what the listing
  // says of each name: kinds[i] is the EntryKind of the i-th name, kEntryUnknown where the file
  // system does not say. A link is kEntryOther, whatever it points at. The kinds are as old as the
  // listing: a caller that acts on one must cope with a name that has changed since.
  enum EntryKind : uint8_t { kEntryUnknown = 0, kEntryFile, kEntryDir, kEntryOther };
  StrArray* ScanDirectoryKinds(std::vector<uint8_t>* kinds, Error* e);

  // Whether Stat, StatModeTime, FileSize and ScanDirectory of this object are the host's own,
  // decided from its exact class: the binary, text, Unicode and compressing variants, not a
  // subclass of one. A caller may then take a status call or a listing's word in their place.
  bool HostStatus() const;

  // Whether Read gives the bytes of the file at path_ exactly as they are stored, decided
  // conservatively from the object's class and type word: the plain binary variant, the
  // compressing variant storing unchanged, or the text variant with LF line ends and no
  // compression; never with a digest attached or on the standard streams ("-"). A caller may then
  // read the file's bytes itself in place of a pass through this object.
  bool ReadsStoredBytes() const;

  // One pass over the regular file at path_ for its modification time (as StatModeTime gives it),
  // its type (as SniffType gives it, changing contentCharset_ the same way), its size and, with
  // digest given, its MD5 (as DigestMD5 gives it). accept is asked with the type once the first
  // block is read: when it answers true the rest of the file is read into the digest. False (with
  // nothing set) when the path is not a regular non-empty file (links are not followed), cannot
  // be opened or read, or accept declined: the caller then takes the usual separate calls.
  struct QuickDigest {
    int64_t modTime = -1;
    uint32_t type = 0;
    int64_t size = 0;
  };
  bool QuickTypeAndDigest(const std::function<bool(uint32_t type)>& accept, StrBuf* digest,
                          QuickDigest* out, int sampleSize = -1);
  // The same for the file named name (one component, its text NUL-terminated as a StrBuf's is) in
  // the directory open as dirFd (a
  // descriptor of HeldDirs will do), which the caller vouches is the directory path_ names: the
  // open then looks up one name instead of walking the whole path. The file read is the one in that
  // directory, even when another has taken the directory's path since it was opened.
  bool QuickTypeAndDigestAt(int dirFd, const StrPtr& name,
                            const std::function<bool(uint32_t type)>& accept, StrBuf* digest,
                            QuickDigest* out, int sampleSize = -1);

  // Whether path holds a NUL byte. The system would stop at the NUL and act on another file (for
  // "victim\0.txt" on "victim"), so every operation that takes a path refuses such a path: it
  // reports MsgFiles::PathHasNul (the NUL shown as "\0") into e when e is given, and does nothing
  // else. Operations without an Error answer as for a file that does not exist.
  static bool RefuseNulPath(const StrPtr& path, Error* e);
  // The same for path_.
  bool RefuseNulPath(Error* e) const { return RefuseNulPath(path_, e); }

  // False for a null path; otherwise whether a binary file object on it has STAT_EXISTS.
  static bool PathExists(const char* path);
  // True when the text is empty, or does not begin with '/' or '\' and has no ':' as its second
  // byte. (Also on this host "\x" and "c:x" count as absolute; harmless.)
  static bool PathIsRelative(const StrPtr& path);
  // True when the text is exactly "rw".
  static bool PermsIsRw(const char* perms);
  // The filesys.bufsize tunable: the chunk size of every copy and compare loop and the longest line
  // ReadLine returns.
  static int BufferSize();

  // The mode bits (before the file-creation mask) a permission kind gives for a type word. The
  // private kinds are exact: PERM_RO_PRIVATE 0400 (0500 with TYPE_M_EXEC), PERM_RX_PRIVATE 0500,
  // PERM_RW_PRIVATE 0600, PERM_RWX_PRIVATE 0700. PERM_RO is 0444 and PERM_RW (and any other value)
  // 0666, each with 0111 added for TYPE_M_EXEC: shared workspace files stay readable to group and
  // other as far as the umask allows.
  static unsigned PermMode(int kind, uint32_t type);
  // The process file-creation mask, read once (from the Umask line of /proc/self/status, else by
  // setting it to 0 and back) and kept for the rest of the run.
  static unsigned CreationMask();

  // Reads the whole file into out (NUL-terminated). The file is closed again also after a read
  // error.
  void ReadAll(StrBuf* out, Error* e);
  // MakeParentDirs that also adds each directory it created itself to made (outermost first), so
  // that a caller whose next step fails can take exactly those away again with RemoveMadeDirs. A
  // directory another process made at the same moment is not added. e must be given.
  void MakeParentDirsNoting(const StrPtr& path, StrArray* made, Error* e);
  // Removes the directories of made, innermost first, each only while it is empty. Reports nothing.
  static void RemoveMadeDirs(const StrArray& made);
  // Opens FOM_WRITE, writes the text in one Write, closes.
  void WriteAll(const StrPtr& text, Error* e);
  // 1 when the contents differ, else 0 (also when either cannot be opened; the Error says so).
  int ContentDiffers(FileSys* other, Error* e);
  // Copies the content into target, closes it (which applies kind) and Chmods it with kind.
  void CopyContentTo(FileSys* target, int kind, Error* e);
  // Both files open: copies length bytes from sourceOffset into target at targetOffset (fewer when
  // the source ends first), leaving each file's position after its range. Through Read and Write,
  // so attached digests and variants that translate see every byte.
  virtual void CopyRange(int64_t sourceOffset, int64_t length, FileSys* target,
                         int64_t targetOffset, Error* e);
  // Chmod; when that fails, rewrites the file through a temporary copy with the new permissions.
  // The copy route's errors are dropped; when it succeeds e is cleared, else e keeps the Chmod
  // failure.
  void ChmodOrCopy(int kind, Error* e);

 protected:
  // Takes the object off the interrupt dispatcher's list (idempotent). Variant destructors call it
  // before they tear anything down; ~FileSys calls it too.
  void StopInterruptCleanup();

 private:
  // The dispatcher's callback: Cleanup of an object marked delete-on-close.
  static void OnInterrupt(void* self);
  // Registers OnInterrupt for this object.
  void StartInterruptCleanup();

  bool registered_ = false;
  // Made by MakeForType: an interrupt deletes the file once it is marked delete-on-close.
  bool cleanupOnInterrupt_ = false;
  // The lock CreateLockFile took; released (its file deleted) when this object goes.
  std::unique_ptr<FileLock> heldLock_;
};
