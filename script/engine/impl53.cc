// The Lua 5.3 engine part: creating and closing the state, the accounting allocator, the count
// hook, the real error, and the runs of files, texts and global functions.
#include "script/engine/impl53.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "support/debug.h"
#include "support/messages/msgscript.h"

namespace {

void CountHook(lua_State* L, lua_Debug* ar) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  static_cast<z7script*>(ud)->debugCb(L, ar);
}

// The libraries scripts get, in the order they are opened; debug, utf8 and bit32 are left out.
const luaL_Reg kStandardLibraries[] = {
    {"_G", luaopen_base},
    {LUA_LOADLIBNAME, luaopen_package},
    {LUA_COLIBNAME, luaopen_coroutine},
    {LUA_STRLIBNAME, luaopen_string},
    {LUA_OSLIBNAME, luaopen_os},
    {LUA_MATHLIBNAME, luaopen_math},
    {LUA_TABLIBNAME, luaopen_table},
    {LUA_IOLIBNAME, luaopen_io},
};

// Opens the libraries and prepares the modules inside a protected call; upvalue 1 is the engine.
int OpenLibraries(lua_State* L) {
  auto* engine = static_cast<z7script::impl53*>(lua_touserdata(L, lua_upvalueindex(1)));
  for (const luaL_Reg& lib : kStandardLibraries) {
    luaL_requiref(L, lib.name, lib.func, 1);
    lua_pop(L, 1);
  }
  engine->SetUpLibraries();
  return 0;
}

// Fetches the global named by argument 1 inside a protected call (a metatable on the globals may
// run script code).
int FetchGlobal(lua_State* L) {
  lua_getglobal(L, lua_tostring(L, 1));
  return 1;
}

}  // namespace

z7script::impl53::impl53(z7script* owner, Error* e) : impl(owner) {
  // An Error that already failed is reported, and the engine is made all the same.
  owner->AlreadyFailed(e);
  owner->StartTiming();
  lua_State* L = lua_newstate(Allocator, owner);
  state_.L = L;
  if (!L) {
    e->Set(MsgScript::RuntimeError).AddTextArg("Lua").AddTextArg("not enough memory");
    return;
  }
  luabind::InstallHandlers(L);
  UpdateHook();
  try {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    state_.globals = luabind::Ref::Pop(L);
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, luabind::Walled<OpenLibraries>, 1);
    luabind::CallResult r = luabind::Call(L, 0);
    if (!r.Ok()) {
      e->Set(MsgScript::RuntimeError).AddTextArg("Lua").AddTextArg(r.Message().c_str());
    }
  } catch (const std::exception& ex) {
    e->Set(MsgScript::RuntimeError).AddTextArg("Lua").AddTextArg(ex.what());
  }
}

z7script::impl53::~impl53() {
  state_.globals.Reset();
  if (state_.L) lua_close(state_.L);
  state_.L = nullptr;
  trace_.End();
}

void z7script::impl53::UpdateHook() {
  lua_State* L = state_.L;
  if (!L) return;
  int mask = 0;
  if (owner_->HasLimits() || owner_->cancelled_) mask |= LUA_MASKCOUNT;
  if (trace_.Active()) mask |= LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE | LUA_MASKCOUNT;
  lua_sethook(L, mask ? CountHook : nullptr, mask, hookInterval_);
}

void z7script::impl53::RecordBreach(bool time) {
  z7script* s = owner_;
  realError_.Clear();
  if (time) {
    realError_.Set(MsgScript::OverLimit)
        .AddTextArg("time")
        .AddArg(FormatDuration(s->timeLimit_))
        .AddTextArg("");
  } else {
    StrBuf limit;
    limit.Set(std::to_string(s->memoryLimit_).c_str());
    realError_.Set(MsgScript::OverLimit).AddTextArg("memory").AddArg(limit).AddTextArg("bytes");
  }
  s->cancelled_ = true;
}

void* z7script::impl53::BlockCache::Take(size_t n) {
  const size_t cls = ClassOf(n);
  asked_[cls] = ++takes_;
  Free*& head = lists_[cls];
  Free* block = head;
  if (!block) return nullptr;
  head = block->next;
  // The next block of the class is read by the next Take, most likely soon: a freed block has
  // long left the processor's caches, and waiting for it was most of an allocation's time.
  __builtin_prefetch(head, 1);
  bytes_ -= static_cast<int64_t>(block->size);
  return block;
}

bool z7script::impl53::BlockCache::Keep(void* block, size_t n, int64_t inUse) {
  const auto size = static_cast<int64_t>(n);
  highWater_ = std::max(highWater_, inUse + size);
  // Past the bound, a call of its own: with the eviction inline, every Keep paid for the frame.
  if (inUse + bytes_ + size > std::max(kFloor, highWater_)) return KeepPastBound(block, n, inUse);
  Free*& head = lists_[ClassOf(n)];
  head = new (block) Free{head, n};
  bytes_ += size;
  return true;
}

bool z7script::impl53::BlockCache::KeepPastBound(void* block, size_t n, int64_t inUse) {
  const auto size = static_cast<int64_t>(n);
  const size_t cls = ClassOf(n);
  while (inUse + bytes_ + size > std::max(kFloor, highWater_)) {
    if (!EvictFor(cls)) return false;
  }
  Free*& head = lists_[cls];
  head = new (block) Free{head, n};
  bytes_ += size;
  return true;
}

bool z7script::impl53::BlockCache::EvictFor(size_t cls) {
  // Nothing is given up for a class out of use itself, and there is no scan before a class can
  // have gone out of use since the last one found none.
  if (takes_ < nextScan_ || asked_[cls] + kOutOfUse < takes_) return false;
  size_t victim = kClasses;
  uint64_t oldest = takes_ > kOutOfUse ? takes_ - kOutOfUse : 0;
  uint64_t soonest = UINT64_MAX;
  for (size_t c = 0; c < kClasses; ++c) {
    if (!lists_[c]) continue;
    if (asked_[c] < oldest) {
      oldest = asked_[c];
      victim = c;
    }
    soonest = std::min(soonest, asked_[c] + kOutOfUse + 1);
  }
  if (victim == kClasses) {
    nextScan_ = soonest;
    return false;
  }
  Free* block = lists_[victim];
  lists_[victim] = block->next;
  bytes_ -= static_cast<int64_t>(block->size);
  std::free(block);
  return true;
}

void z7script::impl53::BlockCache::Release() {
  for (Free*& head : lists_) {
    while (head) {
      Free* next = head->next;
      std::free(head);
      head = next;
    }
  }
  bytes_ = 0;
}

namespace {

// Allocates, or resizes, a block at its cache class size. With the engine made, a fresh small
// block comes from the cache first, and a failure frees the cache and tries once more.
void* Obtain(z7script::impl53::BlockCache* cache, void* block, size_t oldSize, size_t newSize) {
  using Cache = z7script::impl53::BlockCache;
  const size_t want = Cache::Rounded(newSize);
  if (block && oldSize <= Cache::kLargest && want <= Cache::kLargest &&
      Cache::Rounded(oldSize) == want) {
    return block;  // the block already has its class's size
  }
  // A large block resized within what malloc gave it stays where it is, down to half of that.
  // Lua halves its string table when a collection finds it a quarter full and doubles it again
  // as strings come in: through realloc, each turn remaps the block and faults its pages in anew.
  if (block && oldSize > Cache::kLargest && want > Cache::kLargest) {
    constexpr size_t kPage = 4096;
    const size_t room = malloc_usable_size(block);
    if (want <= room && 2 * want + kPage >= room) return block;
  }
  if (!block && cache && want <= Cache::kLargest) {
    if (void* kept = cache->Take(want)) return kept;
  }
  void* out = std::realloc(block, want);
  if (!out && cache && cache->Bytes() > 0) {
    cache->Release();
    out = std::realloc(block, want);
  }
  return out;
}

}  // namespace

void* z7script::impl53::Allocator(void* ud, void* block, size_t oldSize, size_t newSize) {
  auto* s = static_cast<z7script*>(ud);
  auto* engine = static_cast<impl53*>(s->impl_.get());
  BlockCache* cache = engine ? &engine->cache_ : nullptr;
  // A free always goes through: Lua takes the block as gone whatever is answered. The count
  // keeps Lua's own sizes, not the class sizes, so the limit sees what the script holds.
  if (newSize == 0) {
    if (!block) return nullptr;
    s->bytesInUse_ -= static_cast<int64_t>(oldSize);
    if (!cache || oldSize > BlockCache::kLargest || !cache->Keep(block, oldSize, s->bytesInUse_)) {
      std::free(block);
    }
    return nullptr;
  }
  // While the engine part is being made (and the state closed) there is none to record into.
  // Without a time limit the clock is not read: the elapsed total comes out the same at the next
  // accumulation, and a clock read on every allocation costs a fifth of a table's making.
  if (engine && !s->cancelled_ && s->timeLimit_ > 0 && s->TimeExceeded()) {
    engine->RecordBreach(true);
    if (DebugOn(kDebugScript, 4)) {
      DebugOut::Printf("SCRIPT z7script::impl53::allocator scriptCancel block\n");
    }
    return nullptr;
  }
  // Without a block, oldSize is the kind of object Lua makes, not a size.
  const int64_t before = block ? static_cast<int64_t>(oldSize) : 0;
  if (!engine || s->cancelled_ || !s->MemoryExceeded() || engine->realError_.Test()) {
    void* out = Obtain(cache, block, block ? oldSize : 0, newSize);
    if (out) s->bytesInUse_ += static_cast<int64_t>(newSize) - before;
    return out;
  }
  engine->RecordBreach(false);
  if (DebugOn(kDebugScript, 4)) {
    DebugOut::Printf("SCRIPT z7script::impl53::allocator checkMem block\n");
  }
  return nullptr;
}

void z7script::impl53::debugHook(z7script* owner, lua_State* L, lua_Debug* ar) {
  if (ar->event != LUA_HOOKCOUNT) {
    if (!trace_.Active()) return;
    Error e;
    if (!trace_.TraceCB(L, ar, &e)) {
      SetRealError(&e);
      owner->cancelled_ = true;
      lua_pushstring(L, "debugHook");
      lua_error(L);
    }
    return;
  }
  if (owner->cancelled_) {
    // The stop is certain: once cancelled, every instruction of this thread and of the main
    // thread raises again, so no protected call can catch the error and carry on.
    lua_sethook(L, lua_gethook(L), lua_gethookmask(L) | LUA_MASKCOUNT, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    if (main && main != L) lua_sethook(main, lua_gethook(L), lua_gethookmask(L), 1);
    lua_pushstring(L, "debugHook");
    lua_error(L);
  }
  if (!owner->TimeExceeded()) return;
  RecordBreach(true);
  if (DebugOn(kDebugScript, 4)) {
    DebugOut::Printf("SCRIPT z7script::impl53::debugHook scriptCancelMsg block\n");
  }
  lua_sethook(L, lua_gethook(L), lua_gethookmask(L) | LUA_MASKCOUNT, 1);
  lua_pushstring(L, "debugHook");
  lua_error(L);
}

void z7script::impl53::SetRealError(Error* e) {
  if (realError_.CheckId(MsgScript::OsExecuteCalled)) {
    for (const OptionCheck& check : owner_->optionChecks_) {
      if (!check(SCR_BINDING_LUA_OPTS_EXIT_REPLACEABLE)) return;
    }
  }
  realError_.Clear();
  realError_.CopyFrom(*e);
  realError_.Snap();
}

void z7script::impl53::ReportRealError(Error* e, bool keepMarker) {
  if (keepMarker || !realError_.CheckId(MsgScript::OsExecuteCalled)) {
    e->CopyFrom(realError_);
    e->Snap();
  }
  realError_.Clear();
}

bool z7script::impl53::RunChunk(bool isFile, const char* what, Error* e) {
  if (owner_->AlreadyFailed(e)) return false;
  if (!state_.L) return false;
  owner_->StartTiming();
  bool ok = true;
  try {
    if (isFile) {
      luabind::RunFile(state_.L, what);
    } else {
      luabind::RunText(state_.L, what);
    }
  } catch (const std::exception& ex) {
    ok = false;
    if (realError_.Test()) {
      ReportRealError(e, false);
    } else {
      e->Set(MsgScript::RuntimeError).AddTextArg(EngineName()).AddTextArg(ex.what());
    }
  }
  owner_->AccumulateTime();
  return ok;
}

bool z7script::impl53::RunFile(const char* path, Error* e) { return RunChunk(true, path, e); }

bool z7script::impl53::RunString(const char* text, Error* e) { return RunChunk(false, text, e); }

std::any z7script::impl53::RunFunction(const char* name, Error* e) {
  if (DebugOn(kDebugExts, 3)) DebugOut::Printf("Executing script function '%s'.\n", name);
  if (owner_->AlreadyFailed(e) || !state_.L) return {};
  owner_->StartTiming();
  lua_State* L = state_.L;
  std::any out;
  try {
    luabind::CallResult r = luabind::CallGlobal(L, name);
    if (r.Ok()) {
      out = r.At(0);
    } else if (realError_.Test()) {
      ReportRealError(e, true);
    } else {
      e->Set(MsgScript::RuntimeError).AddTextArg(EngineName()).AddTextArg(r.Message().c_str());
    }
  } catch (const std::exception& ex) {
    if (realError_.Test()) ReportRealError(e, true);
    e->Set(MsgScript::RuntimeError).AddTextArg(EngineName()).AddTextArg(ex.what());
    out.reset();
  }
  owner_->AccumulateTime();
  return out;
}

bool z7script::impl53::HasFunction(const char* name) {
  lua_State* L = state_.L;
  if (!L) return false;
  try {
    luabind::StackGuard guard(L);
    lua_pushcfunction(L, FetchGlobal);
    lua_pushstring(L, name);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) return false;
    return lua_type(L, -1) == LUA_TFUNCTION;
  } catch (const std::exception&) {
    return false;
  }
}

void z7script::impl53::StartTrace(int level, const char* scriptName, const char* directory,
                                  Error* e) {
  if (level != 1 || !state_.L) return;
  trace_.Start(state_.L, scriptName, directory, e);
  UpdateHook();
}
