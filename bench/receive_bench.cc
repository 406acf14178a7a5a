// Receiving files as the server writes them into the workspace, through ClientApi::Run of a command
// whose replies the test server replays from frames built in advance ("client-OpenFile", a
// "client-WriteFile" per 64 KiB piece, "client-CloseFile" with "commit", and a "client-Ack" behind
// each file that the server does not wait for). Each row stands beside a reference doing the same
// work in the same round:
//   - one long file (--bytes, default 1 GiB), digest checked, against OpenSSL's MD5 of the same
//     bytes from memory in 64 KiB blocks; beside it the floor: one thread receiving the bytes over
//     loopback, hashing and writing them;
//   - a tree of small files (--files, default 10,000, of --min_file to --max_file bytes) into an
//     empty workspace, against the same tree as one tar stream into tar -x over a loopback socket;
//   - the long file with filesys.client.nullsync=1, against the plain socket loop of bench_util.h
//     moving the same wire bytes in writes as large as the server's.
// Before those, the server alone: a raw reader drains each stream and answers its Acks, so its rate
// shows the server is not what the client rows measure. Every round checks the output against the
// reference's (every byte of every file), and the rows report the median ratio of --rounds rounds
// (default 5) with the smallest and largest, and the load average, since the machine may be shared.
// It stays one file over 800 lines: every row measures the same receive path against one server
// process that keeps the prepared streams between rows, and the data, the references and the replay
// driver (most of the file) serve all of them; split, they would be one header with one user.
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/peer_util.h"
#include "client/api/clientapi.h"
#include "client/api/clientuser.h"
#include "client/services/servicetable.h"
#include "net/rpc/testing/testserverprocess.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/tunables.h"

extern char** environ;

namespace {

int64_t g_bytes = int64_t{1} << 30;
int64_t g_files = 10000;
int64_t g_minFile = 1 << 10;
int64_t g_maxFile = 16 << 10;
int64_t g_rounds = 5;
// 0 measures the references and the server alone, without the client rows.
int64_t g_client = 1;

constexpr size_t kPiece = 64 << 10;
// Distinct pieces the long file cycles through; prime, so no period lines up with a batch.
constexpr size_t kPool = 67;
constexpr int64_t kFileTime = 1700000000;
constexpr int kFilesPerDir = 100;

// --- Data

uint64_t SplitMix(uint64_t* s) {
  uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void FillRandom(char* p, size_t n, uint64_t* seed) {
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = SplitMix(seed);
    std::memcpy(p + i, &v, std::min<size_t>(8, n - i));
  }
}

// The long file: piece i is pool[i % kPool], the last one cut to what is left.
struct LongFile {
  std::vector<std::string> pool;
  int64_t total = 0;
  const std::string& Piece(int64_t i) const { return pool[static_cast<size_t>(i) % pool.size()]; }
  size_t PieceLength(int64_t i) const {
    return static_cast<size_t>(std::min<int64_t>(kPiece, total - i * static_cast<int64_t>(kPiece)));
  }
  int64_t Pieces() const { return (total + static_cast<int64_t>(kPiece) - 1) / kPiece; }
};

struct TreeFile {
  std::string rel;
  size_t at = 0;
  size_t size = 0;
};

struct Tree {
  std::vector<TreeFile> files;
  std::vector<std::string> dirs;
  std::string blob;  // every file's content, back to back
};

Tree MakeTree(int64_t count, int64_t least, int64_t most) {
  Tree t;
  if (most < least) std::swap(most, least);
  uint64_t seed = 20;
  char name[64];
  for (int64_t i = 0; i < count; ++i) {
    if (i % kFilesPerDir == 0) {
      std::snprintf(name, sizeof name, "d%04lld", static_cast<long long>(i / kFilesPerDir));
      t.dirs.push_back(name);
    }
    std::snprintf(name, sizeof name, "%s/f%06lld", t.dirs.back().c_str(),
                  static_cast<long long>(i));
    const size_t size =
        static_cast<size_t>(least + static_cast<int64_t>(SplitMix(&seed) % (most - least + 1)));
    t.files.push_back({name, t.blob.size(), size});
    t.blob.resize(t.blob.size() + size);
    FillRandom(t.blob.data() + t.files.back().at, size, &seed);
  }
  return t;
}

// --- Files and directories

bool WriteFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p) == 0 ? 0 : 0; },
      64, FTW_DEPTH | FTW_PHYS);
}

int64_t g_regularFiles = 0;
int64_t CountRegularFiles(const std::string& root) {
  g_regularFiles = 0;
  nftw(
      root.c_str(),
      [](const char*, const struct stat* st, int kind, struct FTW*) {
        if (kind == FTW_F && S_ISREG(st->st_mode)) ++g_regularFiles;
        return 0;
      },
      64, FTW_PHYS);
  return g_regularFiles;
}

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Every byte of the file at path is the long file's, and nothing follows.
bool SameAsLong(const std::string& path, const LongFile& f, std::string* fault) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *fault = path + " missing";
    return false;
  }
  std::vector<char> buf(kPiece);
  bool same = true;
  for (int64_t i = 0; same && i < f.Pieces(); ++i) {
    const size_t n = f.PieceLength(i);
    same = ReadFull(fd, buf.data(), n) && std::memcmp(buf.data(), f.Piece(i).data(), n) == 0;
  }
  char extra;
  same = same && read(fd, &extra, 1) == 0;
  close(fd);
  if (!same) *fault = path + " differs from the bytes sent";
  return same;
}

// Every file of the tree under root holds its bytes, and there is no other file.
bool SameAsTree(const std::string& root, const Tree& t, std::string* fault) {
  std::string buf;
  for (const TreeFile& f : t.files) {
    const std::string path = root + "/" + f.rel;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    buf.resize(f.size + 1);
    const bool same = fd >= 0 && ReadFull(fd, buf.data(), f.size) &&
                      std::memcmp(buf.data(), t.blob.data() + f.at, f.size) == 0 &&
                      read(fd, buf.data(), 1) == 0;
    if (fd >= 0) close(fd);
    if (!same) {
      *fault = path + " missing or differs from the bytes sent";
      return false;
    }
  }
  const int64_t n = CountRegularFiles(root);
  if (n != static_cast<int64_t>(t.files.size())) {
    *fault = root + " holds " + std::to_string(n) + " files, not " + std::to_string(t.files.size());
    return false;
  }
  return true;
}

// --- References

std::string Hex(const unsigned char* p, unsigned n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::string Md5Hex(const char* p, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(p, n, md, &len, EVP_md5(), nullptr);
  return Hex(md, len);
}

// MD5 of the long file's bytes from memory, fed in 64 KiB blocks.
std::string Md5FromMemory(const LongFile& f) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (int64_t i = 0; i < f.Pieces(); ++i)
    EVP_DigestUpdate(ctx, f.Piece(i).data(), f.PieceLength(i));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return Hex(md, n);
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The floor: a sender thread puts the long file's bytes on a loopback socket; this thread receives
// them in 64 KiB blocks, hashes each with MD5 and writes it to a new file. Seconds until the file
// is closed; the digest goes to *digest.
double Floor(const std::string& path, const LongFile& f, std::string* digest, std::string* fault) {
  int c, a;
  if (!bench::MakeLoopbackPair(&c, &a)) {
    *fault = "no loopback pair";
    return 0;
  }
  NetUtils::SetupSocketSizes(c, false);
  NetUtils::SetupSocketSizes(a, false);
  const auto t0 = bench::Clock::now();
  std::thread sender([&] {
    for (int64_t i = 0; i < f.Pieces(); ++i)
      if (!SendAll(c, f.Piece(i).data(), f.PieceLength(i))) break;
    shutdown(c, SHUT_WR);
  });
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buf(kPiece);
  int64_t got = 0;
  bool ok = fd >= 0;
  while (ok && got < f.total) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kPiece, f.total - got));
    size_t have = 0;
    while (have < want) {
      const ssize_t k = recv(a, buf.data() + have, want - have, 0);
      if (k <= 0) break;
      have += static_cast<size_t>(k);
    }
    EVP_DigestUpdate(ctx, buf.data(), have);
    ok = have == want && WriteAll(fd, buf.data(), have);
    got += static_cast<int64_t>(have);
  }
  ok = fd >= 0 && close(fd) == 0 && ok;
  const double seconds = bench::Seconds(t0, bench::Clock::now());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  close(a);
  sender.join();
  close(c);
  if (!ok) *fault = "the floor program did not receive and write every byte";
  *digest = Hex(md, n);
  return seconds;
}

// The tree's floor: the same tar stream as tar gets, from a sender thread over a loopback socket;
// this thread does the work the client does per file with nothing of the protocol: each directory
// made and held open, each file created exclusively below it, written, hashed with MD5 and checked
// against its digest, its time and mode set, closed. Seconds until the last file is closed.
double TreeFloor(const std::string& root, const std::string& stream,
                 const std::vector<std::string>& digests, std::string* fault) {
  mkdir(root.c_str(), 0755);
  int c, a;
  if (!bench::MakeLoopbackPair(&c, &a)) {
    *fault = "no loopback pair";
    return 0;
  }
  NetUtils::SetupSocketSizes(c, false);
  NetUtils::SetupSocketSizes(a, false);
  const auto t0 = bench::Clock::now();
  std::thread sender([&] {
    SendAll(c, stream.data(), stream.size());
    shutdown(c, SHUT_WR);
  });
  // Receives exactly n bytes into buf; false at the end of the stream.
  auto recvAll = [&](char* buf, size_t n) {
    size_t have = 0;
    while (have < n) {
      const ssize_t k = recv(a, buf + have, n - have, 0);
      if (k <= 0) return false;
      have += static_cast<size_t>(k);
    }
    return true;
  };
  const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int dirFd = -1;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<char> data;
  char header[512];
  size_t files = 0;
  bool ok = rootFd >= 0;
  const struct timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
  while (ok && recvAll(header, sizeof header) && header[0] != '\0') {
    const std::string name(header, strnlen(header, 100));
    const size_t size = static_cast<size_t>(std::strtoull(header + 124, nullptr, 8));
    if (header[156] == '5') {
      const std::string dir = name.substr(0, name.size() - 1);
      if (dirFd >= 0) close(dirFd);
      ok = mkdirat(rootFd, dir.c_str(), 0755) == 0;
      dirFd = openat(rootFd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ok = ok && dirFd >= 0;
      continue;
    }
    const size_t padded = size + (512 - size % 512) % 512;
    if (data.size() < padded) data.resize(padded);
    ok = recvAll(data.data(), padded) && files < digests.size() && dirFd >= 0;
    if (!ok) break;
    const std::string leaf = name.substr(name.rfind('/') + 1);
    const int fd = openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), size);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    ok = fd >= 0 && WriteAll(fd, data.data(), size) && Hex(md, n) == digests[files] &&
         futimens(fd, times) == 0 && fchmod(fd, 0444) == 0;
    ok = fd >= 0 && close(fd) == 0 && ok;
    ++files;
  }
  const double seconds = bench::Seconds(t0, bench::Clock::now());
  EVP_MD_CTX_free(ctx);
  if (dirFd >= 0) close(dirFd);
  if (rootFd >= 0) close(rootFd);
  close(a);
  sender.join();
  close(c);
  if (!ok || files != digests.size()) *fault = "the tree's floor program did not write every file";
  return seconds;
}

// One ustar header block.
void TarHeader(std::string* out, const std::string& name, char type, size_t size, int mode) {
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 99));
  std::snprintf(h + 100, 8, "%07o", mode);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011llo", static_cast<unsigned long long>(kFileTime));
  std::memset(h + 148, ' ', 8);
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  unsigned sum = 0;
  for (unsigned char ch : h) sum += ch;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  out->append(h, sizeof h);
}

// The tree as one tar stream, built once, as the server's frames are.
std::string TarStream(const Tree& t) {
  std::string out;
  size_t next = 0;
  for (const std::string& d : t.dirs) {
    TarHeader(&out, d + "/", '5', 0, 0755);
    const std::string prefix = d + "/";
    for (; next < t.files.size() && t.files[next].rel.compare(0, prefix.size(), prefix) == 0;
         ++next) {
      const TreeFile& f = t.files[next];
      TarHeader(&out, f.rel, '0', f.size, 0444);
      out.append(t.blob, f.at, f.size);
      out.append((512 - f.size % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

// `tar -x -f - -C dir` reading the stream from a loopback socket. Seconds from starting tar to its
// exit.
double TarInto(const std::string& dir, const std::string& stream, std::string* fault) {
  mkdir(dir.c_str(), 0755);
  int c, a;
  if (!bench::MakeLoopbackPair(&c, &a)) {
    *fault = "no loopback pair";
    return 0;
  }
  const auto t0 = bench::Clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, a, STDIN_FILENO);
  std::string d = dir;
  const char* argv[] = {"tar", "-x", "-f", "-", "-C", d.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "tar", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(a);
  const bool sent = rc == 0 && SendAll(c, stream.data(), stream.size());
  close(c);
  int status = -1;
  if (rc == 0) waitpid(pid, &status, 0);
  const double seconds = bench::Seconds(t0, bench::Clock::now());
  if (rc != 0 || !sent || !WIFEXITED(status) || WEXITSTATUS(status) != 0) *fault = "tar -x failed";
  return seconds;
}

// --- The server and the client

// One variable of a message body: name, NUL, 32-bit little-endian length, value, NUL.
void AddVar(std::string* body, const std::string& name, const std::string& value) {
  body->append(name);
  body->push_back('\0');
  const uint32_t n = static_cast<uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) body->push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  body->append(value);
  body->push_back('\0');
}

std::string Frame(const std::string& body) {
  std::string out(5, '\0');
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out[0] = static_cast<char>(out[1] ^ out[2] ^ out[3] ^ out[4]);
  return out + body;
}

uint32_t Le32(const char* p) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return n;
}

// The value of a variable in a body ("" when absent or malformed).
std::string_view VarOf(std::string_view body, std::string_view want) {
  size_t at = 0;
  while (at < body.size()) {
    const size_t nul = body.find('\0', at);
    if (nul == std::string_view::npos || nul + 5 > body.size()) break;
    const uint32_t n = Le32(body.data() + nul + 1);
    if (nul + 5 + n + 1 > body.size()) break;
    if (body.substr(at, nul - at) == want) return body.substr(nul + 5, n);
    at = nul + 5 + n + 1;
  }
  return {};
}

std::string Field(const std::string& text, const std::string& name) {
  const size_t at = text.find(name + "=");
  if (at == std::string::npos) return std::string();
  const size_t from = at + name.size() + 1;
  return text.substr(from, text.find(' ', from) - from);
}

// The server's writes of the long file, as testserver/replay_files.py makes them:
// "client-OpenFile", a "client-WriteFile" per piece, "client-CloseFile" and "client-Ack", and the
// write frames of one pass over the pool prebuilt into one block that goes out in one write. `wire`
// is every byte of the stream, for checking the model against the server's own count.
struct LongFileWrites {
  size_t block = 0;
  int64_t wire = 0;
};

LongFileWrites ModelLongFileWrites(const std::string& path, const std::string& digest) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  auto frameSize = [](const Vars& vars) {
    std::string body;
    for (const auto& [name, value] : vars) AddVar(&body, name, value);
    return static_cast<int64_t>(Frame(body).size());
  };
  auto write = [&](size_t n) {
    return frameSize(
        {{"handle", "f"}, {"data", std::string(n, '\0')}, {"func", "client-WriteFile"}});
  };
  const int64_t whole = g_bytes / static_cast<int64_t>(kPiece);
  const size_t tail = static_cast<size_t>(g_bytes % static_cast<int64_t>(kPiece));
  LongFileWrites w;
  w.block = kPool * static_cast<size_t>(write(kPiece));
  w.wire = frameSize({{"path", path},
                      {"handle", "f"},
                      {"type", "1"},
                      {"time", std::to_string(kFileTime)},
                      {"fileSize", std::to_string(g_bytes)},
                      {"digest", digest},
                      {"func", "client-OpenFile"}}) +
           whole * write(kPiece) + (tail ? write(tail) : 0) +
           frameSize({{"handle", "f"}, {"commit", ""}, {"func", "client-CloseFile"}}) +
           frameSize({{"handle", "f"},
                      {"confirm", "dm-FileAck"},
                      {"decline", "dm-FileNack"},
                      {"func", "client-Ack"}});
  return w;
}

class BenchUser : public ClientUser {
 public:
  BenchUser() : ClientUser(0) {}
  void HandleError(Error* e) override { errors.push_back(e->FmtText().ToString()); }
  void Message(Error* e) override { errors.push_back(e->FmtText().ToString()); }
  void OutputInfo(char, const char* text) override { info.emplace_back(text); }
  void OutputError(const char* text) override { errors.emplace_back(text); }
  std::vector<std::string> info;
  std::vector<std::string> errors;
};

// The test server with the streams prepared once, and one client connection to it.
class Replay {
 public:
  static Replay& Get() {
    static Replay replay;
    return replay;
  }

  std::string fault;
  std::string work;  // a temporary directory for everything the benchmark writes
  std::string address;
  LongFile longFile;
  std::string longDigest;  // as the server computed it
  int64_t longWire = 0;
  // The bytes of the server's bulk writes of the long file.
  size_t longBlock = 0;
  Tree tree;
  std::string treeRoot;
  std::string longPath;

  // Runs a command and gives back its output lines; any error becomes the fault.
  std::vector<std::string> Run(const char* command, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    api_.SetArguments(static_cast<int>(argv.size()), argv.data());
    user_.info.clear();
    user_.errors.clear();
    api_.Run(command, &user_);
    if (!user_.errors.empty() && fault.empty())
      fault = std::string(command) + ": " + user_.errors.front();
    if (api_.ConnectionDropped() && fault.empty())
      fault = std::string(command) + ": the connection dropped";
    return user_.info;
  }

  // The server alone: a raw reader sends "user-receive NAME", drains every frame and answers each
  // Ack at once; the time stops at "release". Then "user-acks" has the server count the answers.
  // Seconds; the content bytes and files seen go to *content and *files, the server's output to
  // *sent ("sent ...") and *summary ("received ...").
  double Drain(const std::string& name, int64_t* content, int64_t* files, std::string* sent,
               std::string* summary) {
    *content = *files = 0;
    const size_t colon = address.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      fault = "cannot connect to the test server";
      return 0;
    }
    std::string body;
    AddVar(&body, "", name);
    AddVar(&body, "func", "user-receive");
    const std::string request = Frame(body);
    body.clear();
    AddVar(&body, "func", "user-acks");
    const std::string acks = Frame(body);
    const auto t0 = bench::Clock::now();
    auto t1 = t0;
    bool ok = SendAll(fd, request.data(), request.size());
    // Frames are taken from a buffer filled by large reads, as the client's transport does.
    std::vector<char> in(4 << 20);
    size_t have = 0, at = 0;
    int released = 0;
    while (ok && released < 2) {
      if (have - at < 5 || have - at < 5 + size_t{Le32(in.data() + at + 1)}) {
        const size_t need = have - at < 5 ? 5 : 5 + size_t{Le32(in.data() + at + 1)};
        std::memmove(in.data(), in.data() + at, have - at);
        have -= at;
        at = 0;
        if (in.size() < need) in.resize(need);
        const ssize_t k = recv(fd, in.data() + have, in.size() - have, 0);
        ok = k > 0;
        if (ok) have += static_cast<size_t>(k);
        continue;
      }
      const uint32_t n = Le32(in.data() + at + 1);
      const std::string_view msg(in.data() + at + 5, n);
      at += 5 + n;
      const std::string_view func = VarOf(msg, "func");
      if (func == "client-WriteFile") {
        *content += static_cast<int64_t>(VarOf(msg, "data").size());
      } else if (func == "client-OpenFile") {
        ++*files;
      } else if (func == "client-Ack") {
        std::string reply;
        AddVar(&reply, "handle", std::string(VarOf(msg, "handle")));
        AddVar(&reply, "func", std::string(VarOf(msg, "confirm")));
        const std::string framed = Frame(reply);
        ok = SendAll(fd, framed.data(), framed.size());
      } else if (func == "client-OutputInfo") {
        *(released == 0 ? sent : summary) = std::string(VarOf(msg, "data"));
      } else if (func == "release" && ++released == 1) {
        t1 = bench::Clock::now();
        ok = SendAll(fd, acks.data(), acks.size());
      }
    }
    const double seconds = bench::Seconds(t0, t1);
    close(fd);
    if (!ok) fault = "the server's stream broke off";
    return seconds;
  }

  ~Replay() {
    if (started_) {
      Error e;
      api_.Final(&e);
    }
    server_.Stop();
    if (!work.empty()) RemoveTree(work);
  }

 private:
  Replay() { Start(); }

  void Start() {
    char dir[] = "/tmp/receive_bench.XXXXXX";
    if (!mkdtemp(dir)) {
      fault = "no temporary directory";
      return;
    }
    work = dir;
    longPath = work + "/long/file";
    treeRoot = work + "/tree";
    mkdir((work + "/long").c_str(), 0755);

    uint64_t seed = 4140;
    longFile.total = g_bytes;
    longFile.pool.resize(kPool);
    for (std::string& p : longFile.pool) {
      p.resize(kPiece);
      FillRandom(p.data(), p.size(), &seed);
    }
    tree = MakeTree(g_files, g_minFile, g_maxFile);
    std::string pool, manifest;
    for (const std::string& p : longFile.pool) pool += p;
    for (const TreeFile& f : tree.files) manifest += std::to_string(f.size) + " " + f.rel + "\n";
    if (!WriteFile(work + "/pool", pool) || !WriteFile(work + "/manifest", manifest) ||
        !WriteFile(work + "/contents", tree.blob)) {
      fault = "cannot write the data for the server";
      return;
    }
    if (!server_.Start("",
                       {"--scenario", "receive-bench", "--timeout", "300", "--max-seconds", "0"})) {
      fault = "the test server did not start";
      return;
    }
    address = "127.0.0.1:" + server_.Port();
    api_.SetPort(address.c_str());
    api_.SetCharset("none");
    api_.SetCwd(work.c_str());
    Error e;
    api_.Init(&e);
    if (e.Test()) {
      fault = "connect failed: " + e.FmtText().ToString();
      return;
    }
    started_ = true;
    std::vector<std::string> out =
        Run("prepare", {"long", "long", longPath, work + "/pool", std::to_string(kPiece),
                        std::to_string(g_bytes), std::to_string(kFileTime)});
    if (out.size() == 1) {
      longDigest = Field(out[0], "digest");
      longWire = std::atoll(Field(out[0], "wire").c_str());
      const LongFileWrites model = ModelLongFileWrites(longPath, longDigest);
      longBlock = model.block;
      if (fault.empty() && model.wire != longWire)
        fault = "the server sends the long file in " + std::to_string(longWire) +
                " bytes, not the " + std::to_string(model.wire) + " of the frames modelled here";
    }
    out = Run("prepare", {"tree", "tree", treeRoot, work + "/manifest", work + "/contents",
                          std::to_string(kFileTime)});
    if (fault.empty() && (longDigest.empty() || out.size() != 1 ||
                          Field(out[0], "files") != std::to_string(g_files)))
      fault = "the server did not prepare its streams";
  }

  net::testing::TestServerProcess server_;
  ClientApi api_;
  BenchUser user_;
  bool started_ = false;
};

// The server's count of the answers to its Acks: every file confirmed.
bool AllConfirmed(const std::vector<std::string>& out, int64_t files, std::string* fault) {
  const std::string want = "received files=" + std::to_string(files) +
                           " confirmed=" + std::to_string(files) + " declined=0 other=-";
  if (out.size() == 1 && out[0] == want) return true;
  *fault = "the server saw: " + (out.empty() ? std::string("nothing") : out.back());
  return false;
}

// After a receive through the client: the server counts the answers.
bool ClientConfirmed(Replay& rp, int64_t files, std::string* fault) {
  const std::vector<std::string> out = rp.Run("acks", {});
  if (!rp.fault.empty()) *fault = rp.fault;
  return fault->empty() && AllConfirmed(out, files, fault);
}

// The client rows need the services a file arrives through; a client built without them has its
// rows off, as with --client=0, and says so.
const char* MissingService() {
  for (const char* name :
       {"client-OpenFile", "client-WriteFile", "client-CloseFile", "client-Ack"}) {
    bool found = false;
    for (const RpcDispatch* row = ClientServiceTable(); row->name && !found; ++row)
      found = std::strcmp(row->name, name) == 0;
    if (!found) return name;
  }
  return nullptr;
}

// Why the client rows are off, or empty.
std::string ClientOff() {
  if (!g_client) return "client rows off (--client=0)";
  if (const char* missing = MissingService())
    return std::string("client rows off: this client has no \"") + missing + "\" service";
  return std::string();
}

// --- Rounds and their report

struct Rounds {
  std::vector<double> ratio, ours, reference, extra;
  void Add(double ours_s, double reference_s) {
    ours.push_back(ours_s);
    reference.push_back(reference_s);
    ratio.push_back(bench::Ratio(ours_s, reference_s));
  }
};

void ReportLoad(benchmark::State& state, const double before[3]) {
  double after[3] = {0, 0, 0};
  getloadavg(after, 3);
  state.counters["load1_before"] = before[0];
  state.counters["load1_after"] = after[0];
}

// Median ratio with its extremes; median times and rates of both sides.
void ReportRounds(benchmark::State& state, const Rounds& r, double bytes) {
  if (r.ratio.empty()) return;
  state.counters["ratio"] = bench::Median(r.ratio);
  state.counters["ratio_min"] = *std::min_element(r.ratio.begin(), r.ratio.end());
  state.counters["ratio_max"] = *std::max_element(r.ratio.begin(), r.ratio.end());
  state.counters["ours_ns"] = bench::Median(r.ours) * 1e9;
  state.counters["reference_ns"] = bench::Median(r.reference) * 1e9;
  if (bytes > 0) {
    state.counters["ours_MBps"] = bench::MBps(bytes, bench::Median(r.ours) * 1e9);
    state.counters["reference_MBps"] = bench::MBps(bytes, bench::Median(r.reference) * 1e9);
  }
}

// The server alone, on the stream a client row receives: content MB/s and files/s of a reader that
// does nothing else.
void ServerAlone(benchmark::State& state, bool isLong) {
  Replay& rp = Replay::Get();
  std::vector<double> seconds, sendMs;
  for (auto _ : state) {
    for (int64_t i = 0; i < g_rounds && rp.fault.empty(); ++i) {
      int64_t content = 0, files = 0;
      std::string sent, summary;
      seconds.push_back(rp.Drain(isLong ? "long" : "tree", &content, &files, &sent, &summary));
      const int64_t wantFiles = isLong ? 1 : g_files;
      const int64_t wantBytes = isLong ? g_bytes : static_cast<int64_t>(rp.tree.blob.size());
      sendMs.push_back(std::atof(Field(sent, "send_ms").c_str()));
      std::string fault;
      if (rp.fault.empty() && (content != wantBytes || files != wantFiles ||
                               !AllConfirmed({summary}, wantFiles, &fault)))
        rp.fault = "the server's stream is not what was prepared: " + fault;
    }
  }
  if (!rp.fault.empty()) {
    state.SkipWithError(rp.fault.c_str());
    return;
  }
  const double median = bench::Median(seconds);
  const double bytes =
      isLong ? static_cast<double>(g_bytes) : static_cast<double>(rp.tree.blob.size());
  state.counters["server_MBps"] = bench::MBps(bytes, median * 1e9);
  state.counters["server_MBps_min"] =
      bench::MBps(bytes, *std::max_element(seconds.begin(), seconds.end()) * 1e9);
  state.counters["server_files_per_s"] = (isLong ? 1 : static_cast<double>(g_files)) / median;
  // How long the server's own writes took, the rest being the wait for the last answers.
  state.counters["server_send_ms"] = bench::Median(sendMs);
}

void BM_ServerAloneLongFile(benchmark::State& state) { ServerAlone(state, true); }
BENCHMARK(BM_ServerAloneLongFile)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ServerAloneTree(benchmark::State& state) { ServerAlone(state, false); }
BENCHMARK(BM_ServerAloneTree)->Iterations(1)->Unit(benchmark::kMillisecond);

// Removes what the last round wrote and lets write-back finish, so each side starts alike.
void Settle(const std::string& path) {
  RemoveTree(path);
  ::sync();
}

void BM_ReceiveLongFile(benchmark::State& state) {
  Replay& rp = Replay::Get();
  const std::string off = ClientOff();
  const bool client = off.empty();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  Rounds r;
  std::vector<double> floorSeconds;
  std::string fault = rp.fault;
  const std::string floorPath = rp.work + "/long/floor";
  for (auto _ : state) {
    for (int64_t i = 0; i < g_rounds && fault.empty(); ++i) {
      double ours = 0;
      if (client) {
        Settle(rp.longPath);
        const auto t0 = bench::Clock::now();
        rp.Run("receive", {"long"});
        ours = bench::Seconds(t0, bench::Clock::now());
        fault = rp.fault;
        if (ClientConfirmed(rp, 1, &fault)) SameAsLong(rp.longPath, rp.longFile, &fault);
      }
      const auto t1 = bench::Clock::now();
      const std::string md5 = Md5FromMemory(rp.longFile);
      const double reference = bench::Seconds(t1, bench::Clock::now());
      if (fault.empty() && md5 != rp.longDigest)
        fault = "the server's digest " + rp.longDigest + " is not the reference's " + md5;
      Settle(floorPath);
      std::string floorMd5;
      floorSeconds.push_back(Floor(floorPath, rp.longFile, &floorMd5, &fault));
      if (fault.empty() && floorMd5 != md5) fault = "the floor program's digest differs";
      if (fault.empty()) SameAsLong(floorPath, rp.longFile, &fault);
      if (client)
        r.Add(ours, reference);
      else
        r.reference.push_back(reference);
    }
  }
  RemoveTree(rp.longPath);
  RemoveTree(floorPath);
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  const double bytes = static_cast<double>(g_bytes);
  ReportRounds(state, r, bytes);
  state.counters["reference_MBps"] = bench::MBps(bytes, bench::Median(r.reference) * 1e9);
  state.counters["floor_MBps"] = bench::MBps(bytes, bench::Median(floorSeconds) * 1e9);
  // The floor beside the same reference: how near one plain thread comes to the goal.
  std::vector<double> floorRatio;
  for (size_t i = 0; i < floorSeconds.size(); ++i)
    floorRatio.push_back(bench::Ratio(floorSeconds[i], r.reference[i]));
  state.counters["ratio_floor"] = bench::Median(floorRatio);
  ReportLoad(state, load);
  if (!client) state.SetLabel(off);
}
BENCHMARK(BM_ReceiveLongFile)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReceiveTree(benchmark::State& state) {
  Replay& rp = Replay::Get();
  const std::string off = ClientOff();
  const bool client = off.empty();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  Rounds r;
  std::string fault = rp.fault;
  const std::string tarRoot = rp.work + "/tar";
  const std::string floorRoot = rp.work + "/treefloor";
  const std::string stream = fault.empty() ? TarStream(rp.tree) : std::string();
  std::vector<std::string> digests;
  for (const TreeFile& f : rp.tree.files)
    digests.push_back(Md5Hex(rp.tree.blob.data() + f.at, f.size));
  std::vector<double> floorSeconds, receivingCpu, clientCpu;
  for (auto _ : state) {
    for (int64_t i = 0; i < g_rounds && fault.empty(); ++i) {
      double ours = 0;
      if (client) {
        Settle(rp.treeRoot);
        const int64_t thread0 = bench::ThreadCpuNs(), process0 = bench::ProcessCpuNs(RUSAGE_SELF);
        const auto t0 = bench::Clock::now();
        rp.Run("receive", {"tree"});
        ours = bench::Seconds(t0, bench::Clock::now());
        receivingCpu.push_back(static_cast<double>(bench::ThreadCpuNs() - thread0));
        clientCpu.push_back(static_cast<double>(bench::ProcessCpuNs(RUSAGE_SELF) - process0));
        fault = rp.fault;
        if (ClientConfirmed(rp, g_files, &fault)) SameAsTree(rp.treeRoot, rp.tree, &fault);
      }
      Settle(tarRoot);
      const double reference = TarInto(tarRoot, stream, &fault);
      if (fault.empty()) SameAsTree(tarRoot, rp.tree, &fault);
      Settle(floorRoot);
      if (fault.empty()) floorSeconds.push_back(TreeFloor(floorRoot, stream, digests, &fault));
      if (fault.empty()) SameAsTree(floorRoot, rp.tree, &fault);
      if (client)
        r.Add(ours, reference);
      else
        r.reference.push_back(reference);
    }
  }
  RemoveTree(rp.treeRoot);
  RemoveTree(tarRoot);
  RemoveTree(floorRoot);
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  ReportRounds(state, r, static_cast<double>(rp.tree.blob.size()));
  state.counters["reference_files_per_s"] =
      static_cast<double>(g_files) / bench::Median(r.reference);
  if (!r.ours.empty())
    state.counters["ours_files_per_s"] = static_cast<double>(g_files) / bench::Median(r.ours);
  // The floor beside tar, and ours beside the floor, round by round: how near a plain thread doing
  // the client's per-file work (digest checked) comes to tar, and how near the client comes to it.
  state.counters["floor_files_per_s"] = static_cast<double>(g_files) / bench::Median(floorSeconds);
  std::vector<double> floorRatio, toFloor;
  for (size_t k = 0; k < floorSeconds.size(); ++k) {
    floorRatio.push_back(bench::Ratio(floorSeconds[k], r.reference[k]));
    if (k < r.ours.size()) toFloor.push_back(bench::Ratio(r.ours[k], floorSeconds[k]));
  }
  state.counters["ratio_floor"] = bench::Median(floorRatio);
  if (!toFloor.empty()) state.counters["ratio_to_floor"] = bench::Median(toFloor);
  // Processor time per file: the receiving thread's, and the whole client's (its workers too).
  if (!receivingCpu.empty()) {
    state.counters["receiving_cpu_us_per_file"] =
        bench::Median(receivingCpu) / 1e3 / static_cast<double>(g_files);
    state.counters["client_cpu_us_per_file"] =
        bench::Median(clientCpu) / 1e3 / static_cast<double>(g_files);
  }
  ReportLoad(state, load);
  if (!client) state.SetLabel(off);
}
BENCHMARK(BM_ReceiveTree)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReceiveNullSync(benchmark::State& state) {
  Replay& rp = Replay::Get();
  const std::string off = ClientOff();
  const bool client = off.empty();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  Rounds r;
  std::string fault = rp.fault;
  // The plain loop sends what the server sends, in writes of the size the server makes.
  const std::vector<char> src(rp.longBlock, 'x');
  for (auto _ : state) {
    for (int64_t i = 0; i < g_rounds && fault.empty(); ++i) {
      double ours = 0;
      if (client) {
        Settle(rp.longPath);
        TunableTable::SetList(StrBuf("filesys.client.nullsync=1"));
        const auto t0 = bench::Clock::now();
        rp.Run("receive", {"long"});
        ours = bench::Seconds(t0, bench::Clock::now());
        TunableTable::SetList(StrBuf("filesys.client.nullsync=0"));
        fault = rp.fault;
        struct stat st;
        if (ClientConfirmed(rp, 1, &fault) && lstat(rp.longPath.c_str(), &st) == 0)
          fault = "a file was written with filesys.client.nullsync=1";
        // The client still counts what it received, and says so after the command.
        const std::vector<std::string> stats = rp.Run("stats", {});
        const std::string want = "recvFileBytes=" + std::to_string(g_bytes);
        if (fault.empty() &&
            (stats.size() != 1 || Field(stats[0], "recvFileBytes") != std::to_string(g_bytes)))
          fault = "the client reported " +
                  (stats.empty() ? std::string("no statistics") : stats[0]) + ", not " + want;
      }
      const double reference = bench::PlainTransfer(
          rp.longWire, rp.longBlock, [&](int64_t, size_t*) { return src.data(); }, &fault);
      if (client)
        r.Add(ours, reference);
      else
        r.reference.push_back(reference);
    }
  }
  if (!fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  ReportRounds(state, r, static_cast<double>(rp.longWire));
  state.counters["reference_MBps"] =
      bench::MBps(static_cast<double>(rp.longWire), bench::Median(r.reference) * 1e9);
  state.counters["reference_write_bytes"] = static_cast<double>(rp.longBlock);
  ReportLoad(state, load);
  if (!client) state.SetLabel(off);
}
BENCHMARK(BM_ReceiveNullSync)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::FindSourceTree();
  return bench::RunBenchmarks(argc, argv,
                              {{"--bytes", &g_bytes},
                               {"--files", &g_files},
                               {"--min_file", &g_minFile},
                               {"--max_file", &g_maxFile},
                               {"--rounds", &g_rounds},
                               {"--client", &g_client, 0}});
}
