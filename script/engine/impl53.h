// The Lua 5.3 engine part: the state with its accounting allocator and count hook, the real error
// of a failure, the runs of files, texts and functions, the changed os functions and the optional
// line trace.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "script/engine/z7script.h"

class FileSys;

class z7script::impl53 : public z7script::impl {
 public:
  static constexpr int kHookInterval = 32768;

  // The line trace of one engine. Inactive until Start.
  class Debug {
   public:
    Debug();
    ~Debug();
    Debug(const Debug&) = delete;
    Debug& operator=(const Debug&) = delete;

    bool Active() const { return active_; }
    // Opens "<directory>/.z7-debug-tracing.txt" for appending and writes the start line.
    void Start(lua_State* L, const char* scriptName, const char* directory, Error* e);
    // One call, return or line event; false (with e set) when the trace cannot go on.
    bool TraceCB(lua_State* L, lua_Debug* ar, Error* e);
    // Writes the end line and closes the file (nothing when no file is open).
    void End();

   private:
    void Prefix();
    bool Write(Error* e);

    bool active_ = false;
    StrBuf line_;
    StrBuf thread_;
    StrBuf scriptName_;
    int64_t seconds_ = 0;
    int64_t nanoseconds_ = 0;
    std::unique_ptr<FileSys> file_;
    int32_t depth_ = 0;
    std::string lastSource_;
    std::map<std::string, std::vector<std::string>> sources_;
  };

  // Small blocks the state gave back, kept by size class for its next allocations. Lua frees
  // garbage in bursts and allocates it again at once; handed back to malloc, the burst makes
  // glibc consolidate and trim its heap and the next allocations fault the pages in again. Every
  // block Lua holds of up to kLargest bytes was allocated at its class size (Rounded), so any of
  // them can serve any later request of its class. The cache and the state's own bytes together
  // stay within the most the state ever held (at least kFloor): a script that once needed that
  // much needs it again at its next collection cycle. Kept blocks count at the sizes the state
  // gave them back, the measure of its own bytes: counted at class sizes, a cycle's garbage came
  // to more than the state had held, and part of it went back to malloc every cycle, only to be
  // allocated from there again. At that bound, a freed block of a class in use takes the place
  // of kept blocks of classes out of use (see kOutOfUse): a script whose garbage changed shape
  // (other objects, other lengths) would otherwise find the cache full of the old shapes, every
  // allocation going to malloc and every free back to it for as long as those stayed.
  // Everything is freed with the engine.
  class BlockCache {
   public:
    static constexpr size_t kGranule = 16;
    static constexpr size_t kLargest = 512;
    // What the cache and the state may hold together, however little the state ever held.
    static constexpr int64_t kFloor = int64_t{4} << 20;

    BlockCache() = default;
    ~BlockCache() { Release(); }
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    // The size a block of n bytes is allocated at: its class for a small one, n for a larger.
    static constexpr size_t Rounded(size_t n) {
      return n > kLargest ? n : (n + kGranule - 1) & ~(kGranule - 1);
    }
    // A kept block of the class of n (n at most kLargest), or null. Either way the class counts
    // as asked for now.
    void* Take(size_t n);
    // Keeps a freed block of n bytes (n at most kLargest; inUse: the state's bytes without it)
    // unless the cache and inUse would pass max(kFloor, the most the state held) even after
    // freeing the kept blocks of classes out of use (none when n's class is out of use itself);
    // false when the caller is to free it.
    bool Keep(void* block, size_t n, int64_t inUse);
    // Frees every kept block.
    void Release();
    // The kept blocks' bytes, at the sizes they were given back.
    int64_t Bytes() const { return bytes_; }

   private:
    struct Free {
      Free* next;
      size_t size;  // as the state gave the block back
    };
    static_assert(sizeof(Free) <= kGranule, "the smallest block holds a Free");
    static constexpr size_t kClasses = kLargest / kGranule;
    static constexpr size_t ClassOf(size_t n) { return Rounded(n) / kGranule - 1; }
    // A class not asked for during this many Takes is taken to be out of use. Classes in use are
    // asked for every few allocations; a shorter horizon would have them give up their blocks to
    // each other in turn, each block given up one more malloc later.
    static constexpr uint64_t kOutOfUse = 4096;
    // Keep when the block does not fit within the bound as things stand.
    bool KeepPastBound(void* block, size_t n, int64_t inUse);
    // For a freed block of the class cls, in use, frees one kept block of the class out of use
    // for longest; false when there is none.
    bool EvictFor(size_t cls);

    Free* lists_[kClasses] = {};
    // When each class was last asked for, in Takes counted from the cache's making.
    uint64_t asked_[kClasses] = {};
    uint64_t takes_ = 0;
    // Before this many Takes no class with kept blocks can be out of use.
    uint64_t nextScan_ = 0;
    int64_t bytes_ = 0;
    int64_t highWater_ = 0;
  };

  // Makes the state in the engine's order (see z7script's constructor).
  impl53(z7script* owner, Error* e);
  ~impl53() override;

  bool SupportsTraceLevel(int level) override { return level < 2; }
  void StartTrace(int level, const char* scriptName, const char* directory, Error* e) override;
  bool RunFile(const char* path, Error* e) override;
  bool RunString(const char* text, Error* e) override;
  std::any RunFunction(const char* name, Error* e) override;
  bool HasFunction(const char* name) override;
  const char* EngineName() const override { return "Lua"; }
  const char* EngineVersion() const override { return "5.3.6"; }
  int OsExecute(z7script* owner, lua_State* L) override;
  bool CapabilityQuery() override { return false; }
  void debugHook(z7script* owner, lua_State* L, lua_Debug* ar) override;
  void SetRealError(Error* e) override;
  LuaStateHolder& LuaState() override { return state_; }
  void SetUpLibraries() override;

  // The bytes of the blocks the allocator keeps for reuse (not counted as the state's).
  int64_t CachedBytes() const { return cache_.Bytes(); }
  // Sets the state's hook for what the engine needs now: the count event while a limit is set or
  // the script is cancelled, and the call, return and line events while tracing. Without either
  // there is no hook at all: a count hook makes Lua leave its dispatch loop on every instruction,
  // which halves the speed of a tight loop, and without a limit it could never find anything.
  void UpdateHook();
  // The Lua allocation function; ud is the z7script.
  static void* Allocator(void* ud, void* block, size_t oldSize, size_t newSize);

 private:
  // Records "Script ran over <type> limit of <limit>[ <suffix>]." as the real error.
  void RecordBreach(bool time);
  // Shared end of RunFile and RunString after the protected run.
  bool RunChunk(bool isFile, const char* what, Error* e);
  // Moves a held real error into e (unless it is the exit marker and keepMarker is false).
  void ReportRealError(Error* e, bool keepMarker);

  // Declared first: it outlives the state, which is closed in the destructor's body.
  BlockCache cache_;
  Debug trace_;
  int hookInterval_ = kHookInterval;
  Error realError_;
  LuaStateHolder state_;
};
