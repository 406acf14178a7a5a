// The lsqlite3 module's callbacks: user functions, aggregates and collations, the busy, progress
// and trace handlers, and the update, commit and rollback hooks. Every call from
// SQLite into Lua runs in a protected call on the thread of the library call in progress; a
// failure ends that library call and is raised once SQLite has returned (see DbCall).
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>

#include "script/luabind/core.h"
#include "script/modules/lsqlite3/lsqlite3_internal.h"

namespace lsqlite3::internal {

using luabind::Walled;

namespace {

// Instructions between two turns of the engine's limit check in a running statement.
constexpr int kEngineProgressPeriod = 1000;

// Runs body with arg (light userdata at 1) protected on d's current thread. False when no Lua may
// run now (no call in progress, or an earlier callback of this call failed) or when body failed,
// whose error value then stays parked on the thread's stack for the call to raise.
bool RunProtected(Db* d, lua_CFunction body, void* arg) {
  lua_State* L = d->call.Ready();
  if (!L || !d->call.Room(3)) return false;
  lua_pushcfunction(L, body);
  lua_pushlightuserdata(L, arg);
  return d->call.Call(1, 0);
}

// As RunProtected, with d marked as inside a callback during which SQLite forbids using it.
bool RunInside(Db* d, const char* what, lua_CFunction body, void* arg) {
  const char* saved = d->inside;
  d->inside = what;
  const bool ok = RunProtected(d, body, arg);
  d->inside = saved;
  return ok;
}

bool EngineTurn(Db* d) { return d->call.CountHookTurn(); }

void Unref(lua_State* L, int* ref) {
  if (*ref != LUA_NOREF && *ref != LUA_REFNIL) luaL_unref(L, LUA_REGISTRYINDEX, *ref);
  *ref = LUA_NOREF;
}

// Whether a hook's answer means yes: anything but nil, false and 0.
bool Truthy(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TNUMBER) return lua_tonumber(L, index) != 0;
  return lua_toboolean(L, index);
}

// --- Hooks

// One call of a script's hook: its kind, the values after the user value, the answer.
struct HookCall {
  Db* d;
  Hook hook;
  int tries;         // busy
  int op;            // update
  const char* name;  // update: database; trace: SQL
  const char* table;
  sqlite3_int64 rowid;
  bool answer;
};

int HookBody(lua_State* L) {
  auto* c = static_cast<HookCall*>(lua_touserdata(L, 1));
  Db* d = c->d;
  lua_rawgeti(L, LUA_REGISTRYINDEX, d->hookFn[c->hook]);
  lua_rawgeti(L, LUA_REGISTRYINDEX, d->hookData[c->hook]);
  int args = 1;
  switch (c->hook) {
    case kBusyHook:
      lua_pushinteger(L, c->tries);
      args = 2;
      break;
    case kTraceHook:
      lua_pushstring(L, c->name);
      args = 2;
      break;
    case kUpdateHook:
      lua_pushinteger(L, c->op);
      lua_pushstring(L, c->name);
      lua_pushstring(L, c->table);
      lua_pushinteger(L, c->rowid);
      args = 5;
      break;
    default:
      break;
  }
  lua_call(L, args, 1);
  c->answer = Truthy(L, -1);
  return 0;
}

const char* const kHookNames[kHooks] = {"busy handler", "progress handler", "trace callback",
                                        "update hook",  "commit hook",      "rollback hook"};

// Runs the script's hook; false when it did not run or failed.
bool CallHook(HookCall& c) {
  if (c.d->hookFn[c.hook] == LUA_NOREF) return false;
  return RunInside(c.d, kHookNames[c.hook], Walled<HookBody>, &c) && !c.d->call.Failed();
}

int BusyCallback(void* arg, int tries) {
  auto* d = static_cast<Db*>(arg);
  if (d->busyTimeoutMs > 0) {
    // SQLite's own schedule, in steps short enough for the engine's limit to end the wait.
    static const int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    const int n = static_cast<int>(std::size(kDelays));
    int64_t prior = 0;
    for (int i = 0; i < tries && i < n; ++i) prior += kDelays[i];
    if (tries >= n) prior += static_cast<int64_t>(tries - n + 1) * kDelays[n - 1];
    int delay = kDelays[tries < n ? tries : n - 1];
    if (prior + delay > d->busyTimeoutMs) delay = static_cast<int>(d->busyTimeoutMs - prior);
    if (delay <= 0) return 0;
    if (!EngineTurn(d)) return 0;
    sqlite3_sleep(delay);
    return 1;
  }
  HookCall c{d, kBusyHook, tries, 0, nullptr, nullptr, 0, false};
  return CallHook(c) && c.answer ? 1 : 0;
}

int ProgressCallback(void* arg) {
  auto* d = static_cast<Db*>(arg);
  if (d->call.Failed()) return 1;
  if (d->engineProgress && !EngineTurn(d)) return 1;
  if (d->hookFn[kProgressHook] == LUA_NOREF) return 0;
  d->progressCount += d->engineProgress && d->progressPeriod > kEngineProgressPeriod
                          ? kEngineProgressPeriod
                          : d->progressPeriod;
  if (d->progressCount < d->progressPeriod) return 0;
  d->progressCount = 0;
  HookCall c{d, kProgressHook, 0, 0, nullptr, nullptr, 0, false};
  const bool ran = CallHook(c);
  return d->call.Failed() || (ran && c.answer) ? 1 : 0;
}

int TraceCallback(unsigned type, void* arg, void* p, void* x) {
  auto* d = static_cast<Db*>(arg);
  if (type != SQLITE_TRACE_STMT || d->hookFn[kTraceHook] == LUA_NOREF || !d->call.Thread())
    return 0;
  const char* text = static_cast<const char*>(x);
  // A trigger's text starts with "--"; a statement is shown with its bound values.
  char* expanded = nullptr;
  if (!(text && text[0] == '-' && text[1] == '-')) {
    expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
  }
  HookCall c{d, kTraceHook, 0, 0, expanded ? expanded : text, nullptr, 0, false};
  CallHook(c);
  sqlite3_free(expanded);
  return 0;
}

void UpdateCallback(void* arg, int op, const char* name, const char* table, sqlite3_int64 rowid) {
  HookCall c{static_cast<Db*>(arg), kUpdateHook, 0, op, name, table, rowid, false};
  CallHook(c);
}

// A failing commit hook turns the commit into a rollback, as a true answer does.
int CommitCallback(void* arg) {
  auto* d = static_cast<Db*>(arg);
  if (d->call.Failed()) return 1;
  HookCall c{d, kCommitHook, 0, 0, nullptr, nullptr, 0, false};
  const bool ran = CallHook(c);
  return d->call.Failed() || (ran && c.answer) ? 1 : 0;
}

void RollbackCallback(void* arg) {
  HookCall c{static_cast<Db*>(arg), kRollbackHook, 0, 0, nullptr, nullptr, 0, false};
  CallHook(c);
}

// Stores fn (at index, nil or index 0 to remove) and its user value for the hook. Answers whether
// one is set.
bool SetHook(lua_State* L, Db* d, Hook hook, int fn, int data) {
  Unref(d->main, &d->hookFn[hook]);
  Unref(d->main, &d->hookData[hook]);
  if (fn == 0 || lua_isnoneornil(L, fn)) return false;
  luaL_checktype(L, fn, LUA_TFUNCTION);
  lua_pushvalue(L, data);
  const int dataRef = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushvalue(L, fn);
  d->hookFn[hook] = luaL_ref(L, LUA_REGISTRYINDEX);
  d->hookData[hook] = dataRef;
  return true;
}

int DbBusyHandler(lua_State* L) {
  Db* d = CheckDb(L, 1, DbUse::kCalls);
  lua_settop(L, 3);
  d->busyTimeoutMs = 0;
  const bool set = SetHook(L, d, kBusyHook, 2, 3);
  sqlite3_busy_handler(d->db, set ? BusyCallback : nullptr, d);
  return 0;
}

int DbBusyTimeout(lua_State* L) {
  Db* d = CheckDb(L, 1, DbUse::kCalls);
  const lua_Integer ms = luaL_checkinteger(L, 2);
  SetHook(L, d, kBusyHook, 0, 0);
  d->busyTimeoutMs = ms <= 0 ? 0 : ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
  lua_pushinteger(L, sqlite3_busy_handler(d->db, d->busyTimeoutMs ? BusyCallback : nullptr, d));
  return 1;
}

// progress_handler(n, func[, udata]): func(udata) every n instructions; a true answer interrupts.
int DbProgressHandler(lua_State* L) {
  Db* d = CheckDb(L, 1, DbUse::kCalls);
  const lua_Integer n = luaL_optinteger(L, 2, 0);
  lua_settop(L, 4);
  const bool set = SetHook(L, d, kProgressHook, n > 0 ? 3 : 0, 4);
  d->progressPeriod = set ? (n > INT32_MAX ? INT32_MAX : static_cast<int>(n)) : 0;
  d->progressCount = 0;
  // Forces SyncProgress to install the handler again with the new period.
  d->engineProgress = !d->engineProgress;
  SyncProgress(d);
  return 0;
}

int DbTrace(lua_State* L) {
  Db* d = CheckDb(L, 1, DbUse::kCalls);
  lua_settop(L, 3);
  const bool set = SetHook(L, d, kTraceHook, 2, 3);
  sqlite3_trace_v2(d->db, set ? SQLITE_TRACE_STMT : 0, set ? TraceCallback : nullptr, d);
  return 0;
}

int DbUpdateHook(lua_State* L) {
  Db* d = CheckDb(L, 1, DbUse::kCalls);
  lua_settop(L, 3);
  const bool set = SetHook(L, d, kUpdateHook, 2, 3);
  sqlite3_update_hook(d->db, set ? UpdateCallback : nullptr, d);
  return 0;
}

int DbCommitHook(lua_State* L) {
  Db* d = CheckDb(L, 1, DbUse::kCalls);
  lua_settop(L, 3);
  const bool set = SetHook(L, d, kCommitHook, 2, 3);
  sqlite3_commit_hook(d->db, set ? CommitCallback : nullptr, d);
  return 0;
}

int DbRollbackHook(lua_State* L) {
  Db* d = CheckDb(L, 1, DbUse::kCalls);
  lua_settop(L, 3);
  const bool set = SetHook(L, d, kRollbackHook, 2, 3);
  sqlite3_rollback_hook(d->db, set ? RollbackCallback : nullptr, d);
  return 0;
}

// --- User functions and aggregates

struct Context;

// One registered function, owned by SQLite (deleted by its destroy callback). Its Lua values live
// in the registry.
struct Func {
  Db* d;
  lua_State* main;
  int fnRef;     // the function, or an aggregate's step
  int finalRef;  // an aggregate's final function; LUA_NOREF for a plain function
  int dataRef;   // the user value
  int ctxRef;    // the context object handed to every call
  Context* ctx;
};

// The context object's userdata: live only during a call of its function.
struct Context {
  sqlite3_context* ctx;
  Func* f;
};

// What an aggregate keeps per group in SQLite's aggregate context.
struct AggState {
  int dataRef;  // 0: none set
  lua_Integer steps;
};

void DestroyFunc(void* p) {
  auto* f = static_cast<Func*>(p);
  f->ctx->f = nullptr;
  Unref(f->main, &f->fnRef);
  Unref(f->main, &f->finalRef);
  Unref(f->main, &f->dataRef);
  Unref(f->main, &f->ctxRef);
  delete f;
}

void PushArgs(lua_State* L, int argc, sqlite3_value** argv) {
  luaL_checkstack(L, argc, "too many arguments");
  for (int i = 0; i < argc; ++i) PushValue(L, argv[i]);
}

enum class FuncPart { kCall, kStep, kFinal };

struct FuncCall {
  sqlite3_context* ctx;
  int argc;
  sqlite3_value** argv;
  FuncPart part;
};

// Puts the context's previous call back when the function ends, also by an error (a nested query
// may call the same function from inside it).
class ContextCall {
 public:
  ContextCall(Context* c, sqlite3_context* ctx) : c_(c), saved_(c->ctx) { c->ctx = ctx; }
  ~ContextCall() { c_->ctx = saved_; }
  ContextCall(const ContextCall&) = delete;
  ContextCall& operator=(const ContextCall&) = delete;

 private:
  Context* c_;
  sqlite3_context* saved_;
};

int FuncBody(lua_State* L) {
  auto* c = static_cast<FuncCall*>(lua_touserdata(L, 1));
  auto* f = static_cast<Func*>(sqlite3_user_data(c->ctx));
  lua_rawgeti(L, LUA_REGISTRYINDEX, c->part == FuncPart::kFinal ? f->finalRef : f->fnRef);
  lua_rawgeti(L, LUA_REGISTRYINDEX, f->ctxRef);
  PushArgs(L, c->argc, c->argv);
  ContextCall call(f->ctx, c->ctx);
  lua_call(L, c->argc + 1, 0);
  return 0;
}

// A failed call ends the statement with the error, which the scope raises after the step.
// Numbers and NULLs as arguments: pushing them cannot raise, so the script's function itself is
// the protected call, without a C function in between (a third of the cost of a short function).
bool CallDirect(Func* f, sqlite3_context* ctx, int argc, sqlite3_value** argv, FuncPart part) {
  Db* d = f->d;
  lua_State* L = d->call.Ready();
  if (!L) return false;
  for (int i = 0; i < argc; ++i) {
    const int type = sqlite3_value_type(argv[i]);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT && type != SQLITE_NULL) return false;
  }
  if (argc > 200 || !lua_checkstack(L, argc + 3)) return false;
  lua_rawgeti(L, LUA_REGISTRYINDEX, part == FuncPart::kFinal ? f->finalRef : f->fnRef);
  lua_rawgeti(L, LUA_REGISTRYINDEX, f->ctxRef);
  for (int i = 0; i < argc; ++i) {
    switch (sqlite3_value_type(argv[i])) {
      case SQLITE_INTEGER:
        lua_pushinteger(L, sqlite3_value_int64(argv[i]));
        break;
      case SQLITE_FLOAT:
        lua_pushnumber(L, sqlite3_value_double(argv[i]));
        break;
      default:
        lua_pushnil(L);
    }
  }
  ContextCall call(f->ctx, ctx);
  if (!d->call.Call(argc + 1, 0)) sqlite3_result_error(ctx, "error in a Lua function", -1);
  return true;
}

void RunFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv, FuncPart part) {
  auto* f = static_cast<Func*>(sqlite3_user_data(ctx));
  if (CallDirect(f, ctx, argc, argv, part)) return;
  Db* d = f->d;
  FuncCall c{ctx, argc, argv, part};
  if (!RunProtected(d, Walled<FuncBody>, &c) && (d->call.Failed() || !d->call.Thread())) {
    sqlite3_result_error(ctx, d->call.Thread() ? "error in a Lua function" : "Lua cannot run here",
                         -1);
  }
}

void FuncCallback(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  RunFunc(ctx, argc, argv, FuncPart::kCall);
}

void StepCallback(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* agg = static_cast<AggState*>(sqlite3_aggregate_context(ctx, sizeof(AggState)));
  if (!agg) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  ++agg->steps;
  RunFunc(ctx, argc, argv, FuncPart::kStep);
}

// Also called when a statement ends early (reset, finalize, an error), when Lua may not run; the
// group's data is dropped in every case.
void FinalCallback(sqlite3_context* ctx) {
  auto* f = static_cast<Func*>(sqlite3_user_data(ctx));
  auto* agg = static_cast<AggState*>(sqlite3_aggregate_context(ctx, sizeof(AggState)));
  if (f->d->call.Ready()) RunFunc(ctx, 0, nullptr, FuncPart::kFinal);
  if (agg && agg->dataRef != 0) {
    luaL_unref(f->main, LUA_REGISTRYINDEX, agg->dataRef);
    agg->dataRef = 0;
  }
}

int Register(lua_State* L, Db* d, bool aggregate) {
  const char* name = luaL_checkstring(L, 2);
  const lua_Integer nargs = luaL_checkinteger(L, 3);
  luaL_argcheck(L, nargs >= -1 && nargs <= 127, 3, "argument count out of range");
  luaL_checktype(L, 4, LUA_TFUNCTION);
  if (aggregate) luaL_checktype(L, 5, LUA_TFUNCTION);
  const int dataIndex = aggregate ? 6 : 5;
  lua_settop(L, dataIndex);
  auto* cx = static_cast<Context*>(lua_newuserdata(L, sizeof(Context)));
  *cx = Context{nullptr, nullptr};
  luaL_setmetatable(L, kContextMeta);
  const int ctxRef = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushvalue(L, dataIndex);
  const int dataRef = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushvalue(L, 4);
  const int fnRef = luaL_ref(L, LUA_REGISTRYINDEX);
  int finalRef = LUA_NOREF;
  if (aggregate) {
    lua_pushvalue(L, 5);
    finalRef = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  auto* f = new (std::nothrow) Func{d, d->main, fnRef, finalRef, dataRef, ctxRef, cx};
  if (!f) {
    for (int ref : {ctxRef, dataRef, fnRef, finalRef}) luaL_unref(L, LUA_REGISTRYINDEX, ref);
    return luaL_error(L, "not enough memory");
  }
  cx->f = f;
  // SQLite calls DestroyFunc itself when it fails.
  const int rc = sqlite3_create_function_v2(
      d->db, name, static_cast<int>(nargs), SQLITE_UTF8, f, aggregate ? nullptr : FuncCallback,
      aggregate ? StepCallback : nullptr, aggregate ? FinalCallback : nullptr, DestroyFunc);
  lua_pushboolean(L, rc == SQLITE_OK);
  return 1;
}

// create_function(name, nargs, func[, udata]): func(ctx, ...) per call.
int DbCreateFunction(lua_State* L) { return Register(L, CheckDb(L, 1, DbUse::kCalls), false); }

// create_aggregate(name, nargs, step, final[, udata]): step(ctx, ...) per row, final(ctx) per
// group.
int DbCreateAggregate(lua_State* L) { return Register(L, CheckDb(L, 1, DbUse::kCalls), true); }

// --- Collations

struct Collation {
  Db* d;
  lua_State* main;
  int fnRef;
};

struct CompareCall {
  Collation* c;
  int n1;
  const void* s1;
  int n2;
  const void* s2;
  int answer;
};

int CompareBody(lua_State* L) {
  auto* c = static_cast<CompareCall*>(lua_touserdata(L, 1));
  lua_rawgeti(L, LUA_REGISTRYINDEX, c->c->fnRef);
  lua_pushlstring(L, static_cast<const char*>(c->s1), static_cast<size_t>(c->n1));
  lua_pushlstring(L, static_cast<const char*>(c->s2), static_cast<size_t>(c->n2));
  lua_call(L, 2, 1);
  const lua_Number r = lua_tonumber(L, -1);
  c->answer = r < 0 ? -1 : r > 0 ? 1 : 0;
  return 0;
}

// A failed comparison answers "equal" for the rest of the call: SQLite has no way to stop a sort
// from here, and the scope raises the error once the step returns.
int CompareCallback(void* arg, int n1, const void* s1, int n2, const void* s2) {
  auto* coll = static_cast<Collation*>(arg);
  CompareCall c{coll, n1, s1, n2, s2, 0};
  RunInside(coll->d, "collation", Walled<CompareBody>, &c);
  return c.answer;
}

void DestroyCollation(void* p) {
  auto* c = static_cast<Collation*>(p);
  Unref(c->main, &c->fnRef);
  delete c;
}

// create_collation(name, func): func(a, b) answers a negative, zero or positive number; nil
// removes the collation.
int DbCreateCollation(lua_State* L) {
  Db* d = CheckDb(L, 1, DbUse::kCalls);
  const char* name = luaL_checkstring(L, 2);
  if (lua_isnoneornil(L, 3)) {
    lua_pushboolean(L, sqlite3_create_collation_v2(d->db, name, SQLITE_UTF8, nullptr, nullptr,
                                                   nullptr) == SQLITE_OK);
    return 1;
  }
  luaL_checktype(L, 3, LUA_TFUNCTION);
  lua_pushvalue(L, 3);
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  auto* c = new (std::nothrow) Collation{d, d->main, ref};
  if (!c) {
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    return luaL_error(L, "not enough memory");
  }
  const int rc =
      sqlite3_create_collation_v2(d->db, name, SQLITE_UTF8, c, CompareCallback, DestroyCollation);
  // Unlike functions, a failed registration does not call the destroy callback.
  if (rc != SQLITE_OK) DestroyCollation(c);
  lua_pushboolean(L, rc == SQLITE_OK);
  return 1;
}

// --- The function context

Context* CheckContext(lua_State* L) {
  auto* c = static_cast<Context*>(luabind::CheckUserdata(L, 1, kContextMeta));
  if (!c->ctx || !c->f) luaL_error(L, "the function context is used outside its function's call");
  return c;
}

AggState* CheckAggregate(lua_State* L, Context* c) {
  if (c->f->finalRef == LUA_NOREF) luaL_error(L, "not an aggregate function's context");
  auto* agg = static_cast<AggState*>(sqlite3_aggregate_context(c->ctx, sizeof(AggState)));
  if (!agg) luaL_error(L, "not enough memory");
  return agg;
}

int CtxResult(lua_State* L) {
  Context* c = CheckContext(L);
  switch (lua_type(L, 2)) {
    case LUA_TNUMBER:
      if (lua_isinteger(L, 2)) {
        sqlite3_result_int64(c->ctx, lua_tointeger(L, 2));
      } else {
        sqlite3_result_double(c->ctx, lua_tonumber(L, 2));
      }
      break;
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, 2, &len);
      sqlite3_result_text64(c->ctx, s, len, SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case LUA_TBOOLEAN:
      sqlite3_result_int(c->ctx, lua_toboolean(L, 2));
      break;
    case LUA_TNIL:
    case LUA_TNONE:
      sqlite3_result_null(c->ctx);
      break;
    default:
      return luaL_error(L, "cannot return a %s to SQL", luaL_typename(L, 2));
  }
  return 0;
}

int CtxResultNull(lua_State* L) {
  sqlite3_result_null(CheckContext(L)->ctx);
  return 0;
}

// An integer as it is, another number cut towards zero.
int CtxResultInt(lua_State* L) {
  Context* c = CheckContext(L);
  lua_Integer v = 0;
  if (!lua_isinteger(L, 2)) {
    const lua_Number n = luaL_checknumber(L, 2);
    luaL_argcheck(L, n > -9.2233720368547758e18 && n < 9.2233720368547758e18, 2,
                  "number out of integer range");
    v = static_cast<lua_Integer>(n);
  } else {
    v = lua_tointeger(L, 2);
  }
  sqlite3_result_int64(c->ctx, v);
  return 0;
}

int CtxResultNumber(lua_State* L) {
  Context* c = CheckContext(L);
  sqlite3_result_double(c->ctx, luaL_checknumber(L, 2));
  return 0;
}

int CtxResultText(lua_State* L) {
  Context* c = CheckContext(L);
  size_t len = 0;
  const char* s = luaL_checklstring(L, 2, &len);
  sqlite3_result_text64(c->ctx, s, len, SQLITE_TRANSIENT, SQLITE_UTF8);
  return 0;
}

int CtxResultBlob(lua_State* L) {
  Context* c = CheckContext(L);
  size_t len = 0;
  const char* s = luaL_checklstring(L, 2, &len);
  sqlite3_result_blob64(c->ctx, s, len, SQLITE_TRANSIENT);
  return 0;
}

int CtxResultError(lua_State* L) {
  Context* c = CheckContext(L);
  size_t len = 0;
  const char* s = luaL_checklstring(L, 2, &len);
  sqlite3_result_error(c->ctx, s, len > INT32_MAX ? INT32_MAX : static_cast<int>(len));
  return 0;
}

int CtxUserData(lua_State* L) {
  Context* c = CheckContext(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, c->f->dataRef);
  return 1;
}

int CtxAggregateCount(lua_State* L) {
  Context* c = CheckContext(L);
  lua_pushinteger(L, CheckAggregate(L, c)->steps);
  return 1;
}

int CtxGetAggregateData(lua_State* L) {
  Context* c = CheckContext(L);
  AggState* agg = CheckAggregate(L, c);
  if (agg->dataRef == 0) {
    lua_pushnil(L);
  } else {
    lua_rawgeti(L, LUA_REGISTRYINDEX, agg->dataRef);
  }
  return 1;
}

int CtxSetAggregateData(lua_State* L) {
  Context* c = CheckContext(L);
  AggState* agg = CheckAggregate(L, c);
  lua_settop(L, 2);
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  if (agg->dataRef != 0) luaL_unref(L, LUA_REGISTRYINDEX, agg->dataRef);
  agg->dataRef = ref == LUA_REFNIL ? 0 : ref;
  return 0;
}

int CtxToString(lua_State* L) {
  lua_pushfstring(L, "sqlite function context (%p)", lua_touserdata(L, 1));
  return 1;
}

int CtxGc(lua_State*) { return 0; }

const luabind::FunctionEntry kContextMethods[] = {
    {"result", Walled<CtxResult>},
    {"result_null", Walled<CtxResultNull>},
    {"result_int", Walled<CtxResultInt>},
    {"result_number", Walled<CtxResultNumber>},
    {"result_double", Walled<CtxResultNumber>},
    {"result_text", Walled<CtxResultText>},
    {"result_blob", Walled<CtxResultBlob>},
    {"result_error", Walled<CtxResultError>},
    {"user_data", Walled<CtxUserData>},
    {"aggregate_count", Walled<CtxAggregateCount>},
    {"get_aggregate_data", Walled<CtxGetAggregateData>},
    {"set_aggregate_data", Walled<CtxSetAggregateData>},
};

const luabind::FunctionEntry kContextMetaFunctions[] = {
    {"__gc", Walled<CtxGc>},
    {"__tostring", Walled<CtxToString>},
};

}  // namespace

// --- Shared

void PushValue(lua_State* L, sqlite3_value* v) {
  const int type = sqlite3_value_type(v);
  switch (type) {
    case SQLITE_INTEGER:
      lua_pushinteger(L, sqlite3_value_int64(v));
      return;
    case SQLITE_FLOAT:
      lua_pushnumber(L, sqlite3_value_double(v));
      return;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v))
                                          : sqlite3_value_blob(v);
      const int n = sqlite3_value_bytes(v);
      if (!p && n > 0) luaL_error(L, "out of memory reading a value");
      lua_pushlstring(L, p ? static_cast<const char*>(p) : "", p ? static_cast<size_t>(n) : 0);
      return;
    }
    default:
      lua_pushnil(L);
  }
}

void SyncProgress(Db* d) {
  const bool engine = d->call.Thread() && luabind::CountHookSet(d->call.Thread());
  const bool script = d->hookFn[kProgressHook] != LUA_NOREF;
  if (engine == d->engineProgress && !script) return;
  d->engineProgress = engine;
  int period = 0;
  if (script) {
    period = engine && d->progressPeriod > kEngineProgressPeriod ? kEngineProgressPeriod
                                                                 : d->progressPeriod;
  } else if (engine) {
    period = kEngineProgressPeriod;
  }
  sqlite3_progress_handler(d->db, period, period ? ProgressCallback : nullptr, d);
}

void ReleaseHooks(Db* d) {
  for (int i = 0; i < kHooks; ++i) {
    Unref(d->main, &d->hookFn[i]);
    Unref(d->main, &d->hookData[i]);
  }
}

const luabind::FunctionEntry kCallbackDbMethods[] = {
    {"create_function", Walled<DbCreateFunction>},
    {"create_aggregate", Walled<DbCreateAggregate>},
    {"create_collation", Walled<DbCreateCollation>},
    {"busy_handler", Walled<DbBusyHandler>},
    {"busy_timeout", Walled<DbBusyTimeout>},
    {"progress_handler", Walled<DbProgressHandler>},
    {"trace", Walled<DbTrace>},
    {"update_hook", Walled<DbUpdateHook>},
    {"commit_hook", Walled<DbCommitHook>},
    {"rollback_hook", Walled<DbRollbackHook>},
};

luabind::Functions CallbackDbMethods() { return kCallbackDbMethods; }

void RegisterCallbackClasses(lua_State* L) {
  luabind::NewType(L, kContextMeta, kContextMethods, kContextMetaFunctions,
                   luabind::MetatableLock::kFalse);
  lua_pop(L, 1);
}

}  // namespace lsqlite3::internal
