// FileSys's whole-file operations: lines, digests, reading and writing a file whole, comparing
// and copying contents, and the chmod that falls back to a copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "files/digest.h"
#include "files/fileiobinary.h"
#include "files/fileiobuffer.h"
#include "files/fileiocompress.h"
#include "files/fileiounicode.h"
#include "files/filesys.h"
#include "support/error.h"

// --- Lines, digests and whole files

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
  // A digest does not depend on the piece size; large pieces mean few system calls.
  const int size = kDigestPieceSize;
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

bool FileSys::HostStatus() const {
  const std::type_info& cls = typeid(*this);
  return cls == typeid(FileIOBinary) || cls == typeid(FileIOBuffer) ||
         cls == typeid(FileIOCompress) || cls == typeid(FileIOUnicode) ||
         cls == typeid(FileIOUTF16) || cls == typeid(FileIOUTF8) || cls == typeid(FileIOResource);
}

bool FileSys::ReadsStoredBytes() const {
  if (digest_ || path_ == "-") return false;
  // Exact classes only: a subclass may read in its own way.
  const std::type_info& cls = typeid(*this);
  const uint32_t compress = type_ & kTypeCompressMask;
  const bool stored = compress == 0 || compress == TYPE_C_RAW;
  if (cls == typeid(FileIOBinary)) return true;
  if (cls == typeid(FileIOCompress)) return stored;
  if (cls == typeid(FileIOBuffer))
    return stored && static_cast<const FileIOBuffer*>(this)->LineEnd() == LineEndLF;
  return false;
}

namespace {

// read(2) past interruptions.
ssize_t ReadSome(int fd, char* buf, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

bool FileSys::QuickTypeAndDigest(const std::function<bool(uint32_t type)>& accept, StrBuf* digest,
                                 QuickDigest* out, int sampleSize) {
  return QuickTypeAndDigestAt(AT_FDCWD, path_, accept, digest, out, sampleSize);
}

bool FileSys::QuickTypeAndDigestAt(int dirFd, const StrPtr& name,
                                   const std::function<bool(uint32_t type)>& accept, StrBuf* digest,
                                   QuickDigest* out, int sampleSize) {
  if (RefuseNulPath(nullptr) || RefuseNulPath(name, nullptr) || path_ == "-" || name.Empty())
    return false;
  const int64_t sampleMax = SniffSampleSize(sampleSize);
  const int piece = kDigestPieceSize;
  if (sampleMax > piece) return false;
  // Not following a link, and never waiting on a FIFO: those are for the usual calls to answer.
  int fd;
  do {
    fd = ::openat(dirFd, name.Text(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  const int64_t fileSize = st.st_size;

  // One buffer per thread for every file it reads this way: an allocation of this size per file
  // would go back to the system and come again each time.
  thread_local std::unique_ptr<char[]> piecesOfThisThread;
  if (!piecesOfThisThread) piecesOfThisThread.reset(new char[static_cast<size_t>(piece)]);
  char* const buffer = piecesOfThisThread.get();
  const int64_t need = fileSize < sampleMax ? fileSize : sampleMax;
  int64_t got = 0;
  bool ended = false;
  while (got < need) {
    const ssize_t n = ReadSome(fd, buffer + got, static_cast<size_t>(piece - got));
    if (n < 0) return false;
    if (n == 0) {
      ended = true;
      break;
    }
    got += n;
    // A read that stopped short of the room given, having brought every byte the status counted,
    // met the end of the file: asking again would only be told so.
    if (got == fileSize && got < piece) {
      ended = true;
      break;
    }
  }
  if (got == 0) return false;

  const int charset = contentCharset_;
  const uint32_t type = SniffSample(buffer, got, fileSize, (st.st_mode & S_IXUSR) != 0, sampleSize);
  // The first block goes into the digest before accept runs: whatever accept does on this thread
  // may use the buffer too, and may digest another file this way, so the digest is taken out of
  // the thread's spare while it is in use.
  thread_local std::unique_ptr<MD5> spareDigest;
  std::unique_ptr<MD5> md5;
  if (digest) md5 = spareDigest ? std::move(spareDigest) : std::make_unique<MD5>();
  if (md5) md5->UpdateBytes(buffer, static_cast<size_t>(got));
  // A digest left part-way is dropped with its object: only a finished one (which starts afresh)
  // goes back to the spare.
  if (!accept(type)) {
    contentCharset_ = charset;
    return false;
  }
  int64_t total = got;
  while (!ended) {
    const ssize_t n = ReadSome(fd, buffer, static_cast<size_t>(piece));
    if (n < 0) {
      contentCharset_ = charset;
      return false;
    }
    if (n == 0) break;
    total += n;
    if (md5) md5->UpdateBytes(buffer, static_cast<size_t>(n));
  }
  out->modTime = PreciseTime::ToLocal(st.st_mtim.tv_sec);
  out->type = type;
  out->size = total;
  if (md5) {
    md5->Final(digest);
    spareDigest = std::move(md5);
  }
  return true;
}

namespace {

constexpr int kShaChunk = FileSys::kDigestPieceSize;

// Feeds the git blob header "blob <size>\0" to a SHA-1.
void FeedBlobHeader(SHA1* sha, int64_t size) {
  StrBuf header;
  header << "blob " << static_cast<long long>(size);
  header.AppendChar('\0');
  sha->Update(header);
}

// The blob digest of the file's content behind a header of size, in one more pass; out stays as it
// was on a failure.
void HashBlobContent(FileSys* f, int64_t size, char* buf, StrBuf* out, Error* e) {
  SHA1 sha;
  FeedBlobHeader(&sha, size);
  f->Open(FOM_READ, e);
  if (e->Test()) return;
  for (;;) {
    int n = f->Read(buf, kShaChunk, e);
    if (n <= 0 || e->Test()) break;
    sha.Update(StrPtr(buf, static_cast<uint32_t>(n)));
  }
  // A digest of part of the content would name the wrong object: on a read error out stays as it
  // was.
  if (e->Test()) {
    Error ce;
    f->Close(&ce);
    return;
  }
  f->Close(e);
  if (e->Test()) return;
  SHA1Digest record{};
  sha.Final(&record);
  SHA1::ToHex(record, out);
}

}  // namespace

void FileSys::Digest(int kind, StrBuf* out, Error* e) {
  switch (kind) {
    case DIGEST_MD5:
      DigestMD5(out, e);
      return;
    case DIGEST_GITBLOB: {
      const bool link = type_ == TYPE_SYMLINK;
      std::unique_ptr<char[]> piece(new char[kShaChunk]);
      char* const buf = piece.get();
      int64_t size = 0;
      // The header needs the size of the content before the content. The open file's size is the
      // likely one: the content is hashed behind a header of that size, and when exactly that many
      // bytes come the digest is the one two passes give, in one. Otherwise (a file that changed,
      // a variant that translates) the bytes counted make the header of a second pass.
      Open(FOM_READ, e);
      if (e->Test()) return;
      if (!link) {
        struct stat st;
        FileHandle* const handle = Handle();
        if (handle && ::fstat(handle->fd(), &st) == 0 && S_ISREG(st.st_mode)) {
          SHA1 sha;
          FeedBlobHeader(&sha, st.st_size);
          for (;;) {
            int n = Read(buf, kShaChunk, e);
            if (n <= 0 || e->Test()) break;
            size += n;
            sha.Update(StrPtr(buf, static_cast<uint32_t>(n)));
          }
          if (e->Test()) {
            Error ce;
            Close(&ce);
            return;
          }
          Close(e);
          if (e->Test()) return;
          if (size == st.st_size) {
            SHA1Digest record{};
            sha.Final(&record);
            SHA1::ToHex(record, out);
            return;
          }
          HashBlobContent(this, size, buf, out, e);
          return;
        }
      }
      // First pass: the size. A link's content is its target text and "\n"; the newline is not part
      // of the link's object, and the text is short, so it is kept and hashed from memory.
      StrBuf content;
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
        HashBlobContent(this, size, buf, out, e);
        return;
      }
      SHA1Digest record{};
      sha.Final(&record);
      SHA1::ToHex(record, out);
      return;
    }
    case DIGEST_GITBLOB_STAT: {
      SHA1 sha;
      FeedBlobHeader(&sha, FileSize());
      std::unique_ptr<char[]> piece(new char[kShaChunk]);
      char* const buf = piece.get();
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
      std::unique_ptr<char[]> piece(new char[kShaChunk]);
      char* const buf = piece.get();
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
