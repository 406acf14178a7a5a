// Drives the client as a hostile server would: the input decodes into a stream of server messages
// (any registered client service, with handles, sizes, offsets, file types and paths drawn from
// small alphabets that include "..", "/" and links) played to a real Client over a connection in
// memory during one command, followed by a second command that only ends. A workspace is made
// for each input three levels below the fuzzer's own directory, with a link in it to a sibling
// "outside" directory and a dangling link to a file in there.
//
// Besides what the sanitizers find, each input traps when:
// - anything was created outside the workspace (in "outside", in the fuzzer's directory or the
//   workspace's parents), or a temporary file of the client's outlived the commands;
// - the memory the client's thread held at its peak passed kPeakLimit;
// - a handle is still in the handle table after a command;
// - what the client sent is not a sequence of whole, well-formed messages;
// - the second command went out with variables the first did not carry (values a handler stored
//   and never sent, planted into the next command);
// - a file in the workspace has content although the server sent none.
//
// One file past the usual length: a fuzz target is built from its one source, and each part below
// (limits, directories, alphabets, messages, the server's end, the user) serves this target alone.
#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/api/clientprogress.h"
#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/services/servicetable.h"
#include "net/rpc/rpcrecvbuffer.h"
#include "net/rpc/rpcsendbuffer.h"
#include "net/rpc/rpctransport.h"
#include "net/rpc/testing/memoryendpoint.h"
#include "net/rpc/testing/memorytransport.h"
#include "platform/testing/fuzz_check.h"
#include "platform/testing/fuzz_tempdir.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/tunables.h"

namespace fs = std::filesystem;

namespace {

using platform::testing::Check;

// With CLIENTDISPATCH_VERBOSE set, what was exchanged and what the workspace holds are printed
// for each input, to read a reproducer by.
bool Verbose() {
  static const bool verbose = std::getenv("CLIENTDISPATCH_VERBOSE") != nullptr;
  return verbose;
}

// --- Limits

// The largest message body the client accepts here. Kept small so that inputs stay fast, and
// every memory limit of the client that follows it scales down with it.
constexpr int64_t kMaxBody = 256 << 10;
// The most the client's thread may hold at once during an input, over what it held before: a bound
// in step with kMaxBody, never one that grows with the number of messages. The largest message a
// server can send takes up to about twice its size while it is read; tagged output sent in pieces
// and variables sent in pieces may each hold up to a body (a growing store up to twice that, for a
// moment), beside the file buffers. A server that fills the pieced-record cap and then sends a
// large message was seen at 7.3 bodies (with 4 MiB bodies). Beside that, a fixed allowance for
// what the client holds whatever the server sends (its buffers, settings and tables: about 1.2 MiB
// for the smallest inputs), which no longer disappears beside bodies this small. A password the
// server sets is kept in the user's settings: protected, encoded and escaped beside the settings
// text being rewritten, up to about four more bodies (seen at 10.3 bodies with the rest).
constexpr int64_t kPeakLimit = 14 * kMaxBody + (2 << 20);
constexpr size_t kMaxMessages = 64;
// The most the fuzzer's server sends for one input.
constexpr size_t kMaxScript = 4 << 20;

// --- Peak memory of the client's thread, through the allocator's hooks

thread_local bool tCounted = false;
int64_t gLive = 0;
int64_t gPeak = 0;

void OnMalloc(const volatile void*, size_t size) {
  if (!tCounted) return;
  gLive += static_cast<int64_t>(size);
  gPeak = std::max(gPeak, gLive);
}

void OnFree(const volatile void* p) {
  if (!tCounted || !p) return;
  gLive -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
}

// --- Directories

// The fuzzer's own directory B: B/home, B/registry and B/config for the settings stores, and for
// each input B/a/b holding the workspace "ws", the temporary directory "tmp" and "outside".
struct Dirs {
  std::string base, sandbox, ws, outside, tmp;
};

const Dirs& Directories() {
  static const Dirs dirs = [] {
    Dirs d;
    d.base = platform::testing::FuzzTempDir("z7-clientdispatch-fuzz");
    d.sandbox = d.base + "/a/b";
    d.ws = d.sandbox + "/ws";
    d.outside = d.sandbox + "/outside";
    d.tmp = d.sandbox + "/tmp";
    for (const char* sub : {"/home", "/registry", "/config"}) fs::create_directories(d.base + sub);
    return d;
  }();
  return dirs;
}

// The process's own working directory, which inputs leave for the workspace: the fuzzer writes its
// findings relative to it.
std::string& StartDirectory() {
  static std::string dir = fs::current_path().string();
  return dir;
}

// The fuzzer's directory goes with the process; this also removes it when a check fails or a
// sanitizer reports, which end the process without running the exit handlers.
void RemoveDirectories() {
  if (chdir(StartDirectory().c_str()) != 0) std::perror("chdir");
  std::error_code ec;
  fs::remove_all(Directories().base, ec);
}

// One path found by a walk: relative to the walk's root, with its type as lstat gives it (DT_DIR,
// DT_REG, DT_LNK, ...).
struct Entry {
  std::string rel;
  unsigned char type;
};

// Every path under root, relative to it, without following links; the directories in skip are
// listed but not entered. A parent comes before what it holds. Plain readdir: under the sanitizers
// std::filesystem's iterator, with its path objects, costs more than many an input's own work.
void WalkInto(const std::string& root, const std::string& rel, const std::set<std::string>& skip,
              std::vector<Entry>* out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (const dirent* de = readdir(d)) {
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    std::string child = rel.empty() ? std::string(name) : rel + "/" + name;
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (lstat((root + "/" + child).c_str(), &st) == 0) type = IFTODT(st.st_mode);
    }
    const bool enter = type == DT_DIR && !skip.count(child);
    out->push_back({child, type});
    if (enter) WalkInto(root, child, skip, out);
  }
  closedir(d);
}

std::vector<Entry> Walk(const std::string& root, const std::set<std::string>& skip) {
  std::vector<Entry> out;
  WalkInto(root, "", skip, &out);
  return out;
}

bool Under(const std::string& rel, const char* dir) {
  const size_t n = std::strlen(dir);
  return rel.size() > n && rel.compare(0, n, dir) == 0 && rel[n] == '/';
}

std::string BaseName(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Removes the fuzzer's directory's "a" and everything below it, listed by a walk of the fuzzer's
// directory (children after their parents, so removed in reverse); anything the listing missed is
// left to std::filesystem.
void RemoveSandbox(const std::vector<Entry>& all) {
  const std::string& base = Directories().base;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!Under(it->rel, "a")) continue;
    const std::string path = base + "/" + it->rel;
    if (it->type == DT_DIR)
      rmdir(path.c_str());
    else
      unlink(path.c_str());
  }
  if (rmdir((base + "/a").c_str()) != 0 && errno != ENOENT) {
    std::error_code ec;
    fs::remove_all(base + "/a", ec);
  }
}

// What the checks need of the fuzzer's directory, in one walk: the settings stores are listed but
// not entered; the sandbox is entered everywhere.
std::vector<Entry> WalkBase() { return Walk(Directories().base, {"home", "registry", "config"}); }

void MakeDirectory(const std::string& path) { Check(mkdir(path.c_str(), 0777) == 0, "mkdir"); }

void MakeSandbox() {
  const Dirs& d = Directories();
  RemoveSandbox(WalkBase());
  MakeDirectory(d.base + "/a");
  MakeDirectory(d.sandbox);
  for (const std::string* dir : {&d.ws, &d.outside, &d.tmp}) MakeDirectory(*dir);
  MakeDirectory(d.ws + "/sub");
  Check(symlink(d.outside.c_str(), (d.ws + "/link").c_str()) == 0, "symlink link");
  Check(symlink((d.outside + "/victim").c_str(), (d.ws + "/flink").c_str()) == 0, "symlink flink");
  const int fd = open((d.ws + "/existing").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  Check(fd >= 0, "existing");
  Check(write(fd, "old\n", 4) == 4, "existing");
  close(fd);
}

// Whether the name has the shape of the client's temporary files, "t<pid>t<thread>t<n>.tmp" (the
// server may write into the temporary directory too, so only the shape tells them apart).
bool IsTempName(const std::string& name) {
  size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    if (at >= name.size() || name[at] != 't') return false;
    const size_t digits = name.find_first_not_of("0123456789", ++at);
    if (digits == at || digits == std::string::npos) return false;
    at = digits;
  }
  return name.compare(at, std::string::npos, ".tmp") == 0;
}

void CheckNothingEscaped(const std::vector<Entry>& all) {
  const std::set<std::string> expected = {"home", "registry", "config",      "a",
                                          "a/b",  "a/b/ws",   "a/b/outside", "a/b/tmp"};
  // The settings stores may legitimately be written (a ticket the server hands over); the
  // workspace is the client's to write.
  std::set<std::string> seen;
  for (const Entry& e : all)
    if (!Under(e.rel, "a/b/ws") && !Under(e.rel, "a/b/tmp")) seen.insert(e.rel);
  for (const std::string& p : seen)
    if (!expected.count(p)) std::fprintf(stderr, "clientdispatch: created %s\n", p.c_str());
  Check(seen == expected, "something was created outside the workspace");
  for (const Entry& e : all)
    if (Under(e.rel, "a/b"))
      Check(!IsTempName(BaseName(e.rel)), "a temporary file outlived the command");
}

// Every regular file in the workspace is empty, except the planted one left as it was: nothing
// was written, so a size hint alone must not give a file content.
void CheckNoContent(const std::vector<Entry>& all) {
  const std::string& base = Directories().base;
  for (const Entry& e : all) {
    if (e.type != DT_REG || !Under(e.rel, "a/b/ws")) continue;
    struct stat st;
    if (lstat((base + "/" + e.rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string p = e.rel.substr(std::strlen("a/b/ws/"));
    const uintmax_t size = static_cast<uintmax_t>(st.st_size);
    if (p == "existing" && size == 4) continue;
    if (size != 0) std::fprintf(stderr, "clientdispatch: %s has %ju bytes\n", p.c_str(), size);
    Check(size == 0, "a file got content that was never sent");
  }
}

// --- The alphabets values are drawn from

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool More() const { return p < end; }
  uint8_t Byte() { return p < end ? *p++ : 0; }
  std::string Bytes(size_t n) {
    n = std::min(n, static_cast<size_t>(end - p));
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
};

template <size_t N>
const char* Pick(const char* const (&table)[N], uint8_t b) {
  return table[b % N];
}

const char* const kHandles[] = {"h0", "h1", "h2", "h3",  "h4",  "h5",   "h6",
                                "h7", "h8", "h9", "h10", "h11", "sync", ""};
const char* const kComponents[] = {"a",     "b.txt",    "..",   ".",  "link",    "flink",
                                   "sub",   "existing", "",     "ws", "outside", "tmp",
                                   "link2", "new dir",  "x\\y", "%41"};
const char* const kTypes[] = {"",    "0",   "1",  "2",     "3",      "4",      "5",  "6",  "7",
                              "8",   "9",   "c",  "d",     "k",      "o",      "01", "03", "05",
                              "011", "0f1", "41", "4\xff", "binary", "text+x", "z"};
const char* const kWords[] = {"md5",
                              "GitText",
                              "sha256",
                              "rw",
                              "ro",
                              "rwx",
                              "false",
                              "yes",
                              "no",
                              "login",
                              "logout",
                              "http://h/x",
                              "https://h/x",
                              "file:///etc/passwd",
                              "D41D8CD98F00B204E9800998ECF8427E",
                              "dm-Reply",
                              "release",
                              "flush1"};

std::string Number(uint8_t b) {
  static const std::vector<std::string> numbers = [] {
    std::vector<std::string> n = {"0",
                                  "1",
                                  "2",
                                  "3",
                                  "5",
                                  "16",
                                  "100",
                                  "1023",
                                  "1024",
                                  "4096",
                                  "65536",
                                  "2147483647",
                                  "2147483648",
                                  "4294967295",
                                  "4294967296",
                                  "9223372036854775807",
                                  "9223372036854775808",
                                  "-1",
                                  "-9223372036854775808",
                                  "",
                                  "x",
                                  "07",
                                  "1e3",
                                  " 5",
                                  "+5"};
    for (int64_t v : {kMaxBody - 1, kMaxBody, kMaxBody + 1, kMaxBody - 64, kMaxBody / 2})
      n.push_back(std::to_string(v));
    return n;
  }();
  return numbers[b % numbers.size()];
}

std::string Path(Reader* in) {
  const Dirs& d = Directories();
  const uint8_t head = in->Byte();
  const int components = 1 + (head & 3);
  std::string out;
  switch ((head >> 2) & 7) {
    case 1:
      out = d.ws + "/";
      break;
    case 2:
      out = d.outside + "/";
      break;
    case 3:
      out = d.sandbox + "/";
      break;
    case 4:
      out = d.base + "/";
      break;
    case 5:
      out = "/";
      break;
    case 6:
      out = "./";
      break;
    default:
      break;
  }
  for (int i = 0; i < components; ++i) {
    if (i) out += "/";
    out += Pick(kComponents, in->Byte());
  }
  if (head & 0x80) out += "/";
  return out;
}

std::string Data(Reader* in) {
  const uint8_t b = in->Byte();
  if (b < 0xF0) return in->Bytes(b % 80);
  // Large values: close to the limits where the client's size checks sit.
  static const int64_t kSizes[] = {1024, 65536, kMaxBody / 2, kMaxBody - 256, kMaxBody + 1};
  return std::string(static_cast<size_t>(kSizes[b % 5]), static_cast<char>(in->Byte()));
}

// --- Messages

enum Kind { kHandle, kPath, kNumber, kType, kData, kWord, kRaw };

struct VarName {
  const char* name;
  Kind kind;
};

const VarName kVars[] = {
    {"handle", kHandle},     {"path", kPath},
    {"data", kData},         {"offset", kNumber},
    {"size", kNumber},       {"sequence", kNumber},
    {"count", kNumber},      {"type", kType},
    {"commit", kRaw},        {"fileSize", kNumber},
    {"serverSize", kNumber}, {"perms", kWord},
    {"time", kNumber},       {"noclobber", kWord},
    {"digest", kWord},       {"digestType", kWord},
    {"diffFlags", kRaw},     {"utf8bom", kNumber},
    {"confirm", kWord},      {"decline", kWord},
    {"charset", kNumber},    {"trans", kWord},
    {"level", kRaw},         {"warning", kRaw},
    {"url", kWord},          {"desc", kRaw},
    {"units", kNumber},      {"total", kNumber},
    {"update", kNumber},     {"done", kNumber},
    {"mangle", kRaw},        {"user", kRaw},
    {"noecho", kRaw},        {"noprompt", kRaw},
    {"truncate", kRaw},      {"data2", kWord},
    {"serverAddress", kRaw}, {"output", kRaw},
    {"code0", kNumber},      {"fmt0", kRaw},
    {"compare", kRaw},       {"chunkMapHandle", kHandle},
    {"func", kWord},         {"", kRaw},
    {"View0", kRaw},         {"otherOpen1,2", kData},
};

// A decoded variable: its name and how to make its value; handles are kept as an index so that a
// repeated message can walk through them.
struct Var {
  const VarName* name;
  int handle = 0;
  std::string value;
};

struct Message {
  std::string func;
  std::vector<Var> vars;
  int repeat = 1;
};

// Every registered client service, the connection's own functions a server may send, and one
// that nothing handles. Compression is left out: the peer here never compresses.
const std::vector<std::string>& Functions() {
  static const std::vector<std::string> funcs = [] {
    std::vector<std::string> f;
    for (const RpcDispatch* row = ClientServiceTable(); row->name; ++row) f.push_back(row->name);
    for (const char* extra : {"flush1", "flush2", "release2", "client-NoSuchService"})
      f.push_back(extra);
    return f;
  }();
  return funcs;
}

Message DecodeMessage(Reader* in) {
  Message m;
  const uint8_t op = in->Byte();
  m.func = Functions()[(op & 0x7F) % Functions().size()];
  if (op & 0x80) m.repeat = 1 + in->Byte() % 12;
  const int count = in->Byte() % 12;
  for (int i = 0; i < count && in->More(); ++i) {
    Var v;
    v.name = &kVars[in->Byte() % (sizeof kVars / sizeof kVars[0])];
    switch (v.name->kind) {
      case kHandle:
        v.handle = in->Byte();
        break;
      case kPath:
        v.value = Path(in);
        break;
      case kNumber:
        v.value = Number(in->Byte());
        break;
      case kType:
        v.value = Pick(kTypes, in->Byte());
        break;
      case kData:
        v.value = Data(in);
        break;
      case kWord:
        v.value = Pick(kWords, in->Byte());
        break;
      case kRaw:
        v.value = in->Bytes(in->Byte() % 16);
        break;
    }
    m.vars.push_back(std::move(v));
  }
  return m;
}

void Frame(RpcSendBuffer* body, std::string* out) {
  body->EndVar();
  const StrPtr text = body->Body();
  unsigned char header[RpcTransport::kHeaderSize];
  RpcTransport::MakeHeader(text.Length(), header);
  out->append(reinterpret_cast<const char*>(header), sizeof header);
  out->append(text.Text(), text.Length());
  body->Clear();
}

// Whether the script writes any content into a file: without it, every file the client makes in
// the workspace must be empty.
bool WritesContent(const Message& m) {
  if (m.func.rfind("client-Write", 0) != 0 || m.func == "client-WriteVarPartial") return false;
  for (const Var& v : m.vars)
    if (std::string(v.name->name) == "data" && !v.value.empty()) return true;
  return false;
}

void Append(const Message& m, std::string* out) {
  if (Verbose()) {
    std::fprintf(stderr, "server: %s x%d", m.func.c_str(), m.repeat);
    for (const Var& v : m.vars)
      std::fprintf(stderr, " %s=%.40s", v.name->name,
                   v.name->kind == kHandle ? kHandles[v.handle % 14] : v.value.c_str());
    std::fprintf(stderr, "\n");
  }
  bool handles = false;
  for (const Var& v : m.vars) handles = handles || v.name->kind == kHandle;
  RpcSendBuffer body;
  size_t frameAt = 0;
  size_t frameLength = 0;
  for (int r = 0; r < m.repeat && out->size() < kMaxScript; ++r) {
    // Without a handle every repetition is the same message: its bytes again.
    if (r > 0 && !handles) {
      out->reserve(out->size() + frameLength);
      out->append(*out, frameAt, frameLength);
      continue;
    }
    for (const Var& v : m.vars) {
      const StrPtr value =
          v.name->kind == kHandle
              ? StrPtr(kHandles[(v.handle + r) % (sizeof kHandles / sizeof kHandles[0])])
              : StrPtr(v.value.data(), static_cast<uint32_t>(v.value.size()));
      body.AddVar(v.name->name, value);
    }
    body.AddVar("func", StrPtr(m.func.c_str()));
    frameAt = out->size();
    Frame(&body, out);
    frameLength = out->size() - frameAt;
  }
}

void AppendSimple(const char* func, const std::vector<std::pair<const char*, std::string>>& vars,
                  std::string* out) {
  RpcSendBuffer body;
  for (const auto& [n, v] : vars) body.AddVar(n, StrPtr(v.c_str()));
  body.AddVar("func", StrPtr(func));
  Frame(&body, out);
}

// --- The server's end of the connection

// The client's messages as they went out: function and variables in order.
struct Sent {
  std::string func;
  std::vector<std::pair<std::string, std::string>> vars;
};

// Takes the whole messages at the front of bytes off it. Traps on a bad header or a body that does
// not parse; a message not yet whole stays.
void TakeMessages(std::string* bytes, std::vector<Sent>* out) {
  size_t at = 0;
  while (bytes->size() - at >= RpcTransport::kHeaderSize) {
    uint32_t length = 0;
    Check(RpcTransport::CheckHeader(reinterpret_cast<const unsigned char*>(bytes->data() + at),
                                    &length),
          "the client sent a bad header");
    if (bytes->size() - at - RpcTransport::kHeaderSize < length) break;
    RpcRecvBuffer body;
    body.Text()->Set(bytes->data() + at + RpcTransport::kHeaderSize, length);
    at += RpcTransport::kHeaderSize + length;
    Error e;
    Check(body.Parse(&e), "the client sent a body that does not parse");
    Sent s;
    StrPtr name, value;
    for (int i = 0; body.EntryAt(i, &name, &value); ++i) {
      if (name == "func")
        s.func = value.ToString();
      else
        s.vars.emplace_back(name.ToString(), value.ToString());
    }
    Check(!s.func.empty(), "the client sent a message without a function");
    out->push_back(std::move(s));
  }
  bytes->erase(0, at);
}

// Buffers that keep their memory from input to input, each emptied where an input takes it: a
// script of megabytes would otherwise cost fresh pages twice over for every input.
std::string& KeptBuffer(int which) {
  static std::string buffers[2];
  std::string& b = buffers[which];
  b.clear();
  return b;
}

// The server's side of the connection, in memory on the client's own thread (no socket, no
// second thread: an input costs what the client does with it). It sends the first command's
// script when "user-fuzz" arrives and the second's when "user-fuzz2" does, and answers "flush1"
// as a server does. With endAfterFirst it hangs up once the first script is out, so the stream
// ends inside the command. A client that waits for input while the server has nothing left to
// send is hung up on the same way (a server on a socket would wait, then hang up), so that no
// input can wait for ever. What the client sends after the hang-up is still read and checked.
struct ServerState {
  const std::string* first;
  const std::string* second;
  bool endAfterFirst;
  std::vector<Sent> sent;
  std::string pending;               // what the client sent that is not yet a whole message
  std::string& out = KeptBuffer(1);  // what the server has to send
  size_t at = 0;                     // how much of it the client has taken
  bool shut = false;
  bool hangUpWhenSent = false;
};

// The server's own work is not the client's memory.
class NotCounted {
 public:
  NotCounted() : was_(tCounted) { tCounted = false; }
  ~NotCounted() { tCounted = was_; }

 private:
  bool was_;
};

class ServerTransport : public net::testing::MemoryTransport {
 public:
  explicit ServerTransport(ServerState* state) : state_(state) {}

  void Send(const char* data, int n, Error*) override {
    NotCounted off;
    ServerState& s = *state_;
    s.pending.append(data, static_cast<size_t>(n));
    const size_t before = s.sent.size();
    TakeMessages(&s.pending, &s.sent);
    for (size_t i = before; i < s.sent.size(); ++i) {
      const Sent& m = s.sent[i];
      if (s.shut) continue;
      if (m.func == "user-fuzz") {
        s.out += *s.first;
        s.hangUpWhenSent = s.endAfterFirst;
      } else if (m.func == "user-fuzz2") {
        s.out += *s.second;
      } else if (m.func == "flush1") {
        RpcSendBuffer body;
        for (const auto& [name, value] : m.vars)
          body.AddVar(StrPtr(name.c_str()),
                      StrPtr(value.data(), static_cast<uint32_t>(value.size())));
        body.AddVar("func", StrPtr("flush2"));
        Frame(&body, &s.out);
      }
    }
  }

  int Receive(char* dst, int n, Error*) override {
    NotCounted off;
    ServerState& s = *state_;
    if (s.shut || s.at == s.out.size()) {
      s.shut = true;
      return 0;
    }
    const size_t k = std::min(s.out.size() - s.at, static_cast<size_t>(n));
    std::memcpy(dst, s.out.data() + s.at, k);
    s.at += k;
    if (s.hangUpWhenSent && s.at == s.out.size()) s.shut = true;
    // Sent bytes are not kept: a large script is taken in pieces.
    if (s.at == s.out.size()) {
      s.out.clear();
      s.at = 0;
    }
    return static_cast<int>(k);
  }

  // As a socket's: the client waits for what it needs, with buffers of a loopback socket's size.
  bool ReceiveMayBlock() override { return true; }
  int SendBufferSize() override { return 64 << 10; }
  int ReceiveBufferSize() override { return 128 << 10; }

 private:
  ServerState* state_;
};

// --- The user: answers everything, shows nothing, starts no tool

class NullProgress : public ClientProgress {
 public:
  void SetDescription(const StrPtr&, int) override {}
  void SetTotal(int) override {}
  int Update(int) override { return 0; }
  void Done(int) override {}
};

class FuzzUser : public ClientUser {
  static void Show(const char* what, Error* e) {
    if (Verbose()) std::fprintf(stderr, "user: %s %s", what, e->FmtText().Text());
  }

 public:
  using ClientUser::Diff;
  using ClientUser::Prompt;

  FuzzUser() : ClientUser(0) {}
  void InputData(StrBuf* out, Error*) override { out->Set("input"); }
  void HandleError(Error* e) override { Show("error", e); }
  void Message(Error* e) override { Show("message", e); }
  void OutputError(const char*) override {}
  void OutputInfo(char, const char*) override {}
  void OutputBinary(const char*, int) override {}
  void OutputText(const char*, int) override {}
  void OutputStat(StrDict* record) override {
    StrPtr name, value;
    for (int i = 0; record->EntryAt(i, &name, &value); ++i) {
    }
  }
  void Prompt(const StrPtr&, StrBuf* answer, int, int, Error*) override { answer->Set("secret"); }
  void Prompt(Error*, StrBuf* answer, int, int, Error*) override { answer->Set("secret"); }
  void ErrorPause(const char*, Error*) override {}
  void OpenUrl(const StrPtr&) override {}
  void Edit(FileSys*, Error*) override {}
  void Diff(FileSys*, FileSys*, FileSys*, int, const char*, Error*) override {}
  void RunMergeTool(FileSys*, FileSys*, FileSys*, FileSys*, Error*) override {}
  ClientProgress* CreateProgress(int) override { return new NullProgress; }
};

const char* const kLevels[] = {"99", "54", "53", "46", "38", "20", "5", ""};

}  // namespace

// A smaller quarantine than the default 256 MiB: an input frees megabytes, and memory that sits in
// quarantine is replaced by fresh pages the kernel must fault in, which cost more than the input's
// own work. A use after free is still caught within the last 16 MiB freed, most often within the
// same input.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const Dirs& d = Directories();
  __sanitizer_set_death_callback(RemoveDirectories);
  platform::testing::OnFailedCheck() = RemoveDirectories;
  setenv("Z7REGISTRY", (d.base + "/registry").c_str(), 1);
  setenv("HOME", (d.base + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (d.base + "/config").c_str(), 1);
  setenv("Z7CLIENTPATH", d.ws.c_str(), 1);
  // TEMP comes first where the client looks for its temporary directory; TMPDIR stays the
  // fuzzer's.
  setenv("TEMP", d.tmp.c_str(), 1);
  StartDirectory();
  for (const char* v :
       {"Z7CONFIG", "Z7ENVIRO", "Z7PORT", "Z7USER", "Z7CLIENT", "Z7PASSWD", "Z7TICKETS", "Z7TRUST",
        "Z7LOGINSSO", "Z7ZEROSYNC", "Z7EDITOR", "TMP", "Z7IGNORE"})
    unsetenv(v);
  // The client waits for the server to hang up first when it closes; this server never does.
  TunableTable::SetList(
      StrPtr(("net.maxclosewait=0,rpc.recv.maxbody=" + std::to_string(kMaxBody)).c_str()));
  Check(__sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0, "malloc hooks");
  return 0;
}

// Input: a flags byte (bits 0-2 the server level, 0x08 a unicode server and a translating client,
// 0x10 the stream ends inside the first command, 0x20 links unrestricted and no digest check),
// then messages: an op byte (the function's index; with 0x80 a repeat count byte follows, and a
// repeated message takes the next handle each time), a variable count byte, and per variable a
// name byte followed by a value as the name's kind reads it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Reader in{data, data + size};
  const uint8_t flags = in.Byte();
  const Dirs& d = Directories();

  // The first command's script: the server's opening, the fuzzed messages and, unless the input
  // leaves it out so that the stream ends inside the command, the "release" that ends it. The
  // second command only ends.
  std::string& first = KeptBuffer(0);
  std::vector<std::pair<const char*, std::string>> protocol = {{"xfiles", "7"}, {"security", "0"}};
  if (*kLevels[flags & 7]) protocol.emplace_back("server2", kLevels[flags & 7]);
  if (flags & 8) protocol.emplace_back("unicode", "");
  AppendSimple("protocol", protocol, &first);
  bool content = false;
  for (size_t i = 0; i < kMaxMessages && in.More() && first.size() < kMaxScript; ++i) {
    const Message m = DecodeMessage(&in);
    content = content || WritesContent(m);
    Append(m, &first);
  }
  const bool endInside = (flags & 0x10) != 0;
  if (!endInside) AppendSimple("release", {}, &first);
  std::string second;
  AppendSimple("release", {}, &second);

  MakeSandbox();
  Check(chdir(d.ws.c_str()) == 0, "chdir");
  setenv("PWD", d.ws.c_str(), 1);
  setenv("Z7CHARSET", (flags & 8) ? "utf8" : "none", 1);
  TunableTable::SetList(StrPtr((flags & 0x20) ? "filesys.restrictsymlinks=0,lbr.verify.out=0"
                                              : "filesys.restrictsymlinks=1,lbr.verify.out=1"));

  ServerState server{&first, &second, endInside, {}, {}};
  {
    gLive = gPeak = 0;
    tCounted = true;
    Client client;
    client.SetPort(StrPtr("127.0.0.1:1666"));
    client.SetCwd(StrPtr(d.ws.c_str()));
    auto* endpoint = new net::testing::MemoryEndPoint;
    endpoint->SetNext(new ServerTransport(&server));
    client.UseEndpoint(endpoint);
    Error e;
    client.Init(&e);
    if (e.Test()) std::fprintf(stderr, "clientdispatch: Init: %s\n", e.FmtText().Text());
    Check(!e.Test(), "the client did not connect");

    FuzzUser user;
    client.Run("fuzz", &user);
    Check(client.Handles()->Count() == 0, "a handle outlived the first command");
    if (Verbose() && client.Dropped())
      std::fprintf(stderr, "dropped: %s\n", client.RecvError()->FmtText().Text());
    client.Run("fuzz2", &user);
    Check(client.Handles()->Count() == 0, "a handle outlived the second command");
    Error fe;
    client.Final(&fe);
    tCounted = false;
  }
  Check(server.pending.empty(), "the client sent a cut message");
  if (gPeak > kPeakLimit || Verbose())
    std::fprintf(stderr, "clientdispatch: peak %lld bytes\n", static_cast<long long>(gPeak));
  Check(gPeak <= kPeakLimit, "the client's memory passed its limit");

  if (Verbose()) {
    for (const Sent& s : server.sent) {
      std::fprintf(stderr, "client: %s", s.func.c_str());
      for (const auto& [n, v] : s.vars) std::fprintf(stderr, " %s=%.40s", n.c_str(), v.c_str());
      std::fprintf(stderr, "\n");
    }
    for (const Entry& e : Walk(d.sandbox, {})) std::fprintf(stderr, "sandbox: %s\n", e.rel.c_str());
  }
  const Sent* command1 = nullptr;
  const Sent* command2 = nullptr;
  for (const Sent& s : server.sent) {
    if (s.func == "user-fuzz") command1 = &s;
    if (s.func == "user-fuzz2") command2 = &s;
  }
  Check(command1 != nullptr, "the first command was not sent");
  if (command2)
    Check(command2->vars == command1->vars, "the second command carried other variables");

  const std::vector<Entry> all = WalkBase();
  CheckNothingEscaped(all);
  if (!content) CheckNoContent(all);
  Check(chdir(StartDirectory().c_str()) == 0, "chdir");
  RemoveSandbox(all);
  return 0;
}
