// The engine's front: construction by kind, the binding lists, the runs wrapped in the thread's
// character-set mode, the timing and the shared message helpers.
#include "script/engine/z7script.h"

#include "script/engine/impl53.h"
#include "support/charset.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/messages/msgscript.h"

namespace {

// Now in nanoseconds of the performance counter.
int64_t NowNanoseconds() {
  const int64_t ticks = PerformanceCounter();
  const int64_t freq = PerformanceFrequency();
  // Whole seconds and the remainder are scaled apart, because ticks * 1000000000 would overflow 64
  // bits after about 9.2 seconds of a 1 GHz counter. With freq 10000000 and ticks 25000001 this
  // gives 2000000000 + 500000100.
  return ticks / freq * 1000000000 + ticks % freq * 1000000000 / freq;
}

// The thread's own character set for the duration of a run.
class ThreadCharSetScope {
 public:
  ThreadCharSetScope() { UseThreadCharSet(true); }
  ~ThreadCharSetScope() { UseThreadCharSet(false); }
  // A copy's destructor would switch the mode off while the run was still going.
  ThreadCharSetScope(const ThreadCharSetScope&) = delete;
  ThreadCharSetScope& operator=(const ThreadCharSetScope&) = delete;
};

void AddRuntimeError(const char* lang, const char* label, const char* text, Error* e) {
  StrBuf error;
  error.Set(label);
  error.Append(": ");
  error.Append(text);
  e->Set(MsgScript::RuntimeError).AddTextArg(lang).AddArg(error);
}

}  // namespace

// The constant initialiser takes effect before any dynamic initialisation, so a set-up installed
// from another file's static initialiser is not overwritten by this null.
std::atomic<z7script::LibrarySetUp> z7script::librarySetUp_{nullptr};

void z7script::SetLibrarySetUp(LibrarySetUp setUp) { librarySetUp_.store(setUp); }

StrBuf FormatDuration(int64_t ns) {
  const int64_t total = ns / 1000000000;
  char buf[64];
  // Fractions of a second are cut off, not rounded, and hours are not wrapped into days: 3723
  // seconds give 01:02:03, and 360000 give 100:00:00.
  snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(total / 3600),
           static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  StrBuf out;
  out.Set(buf);
  return out;
}

bool CheckScriptCallResult(const luabind::CallResult& result, const char* lang, const char* label,
                           Error* e) {
  // True means failure here, the reverse of Ok(): a call that succeeded still answers true when e
  // came in with an error.
  if (result.Ok()) return e->Test();
  AddRuntimeError(lang, label, result.Message().c_str(), e);
  return true;
}

void ReportScriptException(const luabind::Error& ex, const char* lang, const char* label,
                           Error* e) {
  AddRuntimeError(lang, label, ex.what(), e);
}

// --- z7script

z7script::z7script(int kind, int apiLevel, Error* e) : apiLevel_(apiLevel), kind_(kind) {
  if (kind == kEngineLua53) {
    // impl_ stays null until the impl53 constructor returns, so anything that constructor calls
    // back on this object, such as State() or EngineName(), answers as if there were no engine.
    impl_ = std::make_unique<impl53>(this, e);
  } else {
    e->Set(MsgScript::InternalError).AddTextArg("z7script::z7script() bad case!");
  }
}

// The engine part closes the state, whose allocator still reads this object's counters.
z7script::~z7script() { impl_.reset(); }

// The message is added to the error already held, which stays in e. The run methods ask this
// before looking at impl_, so a used Error is reported even by an engine without a state.
bool z7script::AlreadyFailed(Error* e) {
  if (!e->Test()) return false;
  e->Set(MsgScript::ErrorAlreadySet);
  return true;
}

void z7script::ConfigBinding(int kind, std::any value, Error* e) {
  std::any held = std::move(value);
  try {
    switch (kind) {
      case kBindClientSetUp:
        // any_cast needs the exact std::function type, so a bare lambda in the holder is refused.
        // It throws before push_back is entered, which leaves the list as it was.
        clientSetUps_.push_back(std::any_cast<ClientSetUp>(std::move(held)));
        return;
      case kBindClientUserSetUp:
        clientUserSetUps_.push_back(std::any_cast<ClientUserSetUp>(std::move(held)));
        return;
      case kBindOptionCheck:
        optionChecks_.push_back(std::any_cast<OptionCheck>(std::move(held)));
        return;
      default:
        e->Set(MsgScript::InternalError).AddTextArg("z7script::ConfigBinding() bad case!");
        return;
    }
  } catch (const std::exception& ex) {
    StrBuf text;
    text.Set("z7script::ConfigBinding() error! ");
    text.Append(ex.what());
    e->Set(MsgScript::InternalError).AddArg(text);
  }
}

bool z7script::RunFile(const char* path, Error* e) {
  if (AlreadyFailed(e) || !impl_) return false;
  // Made only after the early return, so a refused run leaves the thread's mode alone; the
  // destructor ends the mode on every way out.
  ThreadCharSetScope charset;
  return impl_->RunFile(path, e);
}

bool z7script::RunString(const char* text, Error* e) {
  if (AlreadyFailed(e) || !impl_) return false;
  ThreadCharSetScope charset;
  return impl_->RunString(text, e);
}

std::any z7script::RunFunction(const char* name, Error* e) {
  // The empty any stands for failure. A function that returned nothing still gives a filled one,
  // holding a reference to nil.
  if (AlreadyFailed(e) || !impl_) return {};
  ThreadCharSetScope charset;
  return impl_->RunFunction(name, e);
}

bool z7script::HasFunction(const char* name) { return impl_ && impl_->HasFunction(name); }

const char* z7script::EngineName() const {
  return impl_ ? impl_->EngineName() : "no scripting engine";
}

const char* z7script::EngineVersion() const {
  return impl_ ? impl_->EngineVersion() : "no scripting engine version";
}

lua_State* z7script::State() { return impl_ ? impl_->LuaState().L : nullptr; }

void z7script::SetRealError(Error* e) {
  // Besides an unknown kind, this catches a call made while the engine part is still being built,
  // when kind_ is already set but impl_ is null.
  if (kind_ != kEngineLua53 || !impl_) {
    DebugOut::Printf("z7script::SetRealError() bad case!\n");
    return;
  }
  impl_->SetRealError(e);
}

void z7script::debugCb(lua_State* L, lua_Debug* ar) {
  if (kind_ != kEngineLua53 || !impl_) {
    DebugOut::Printf("z7script::debugCb() bad case!\n");
    return;
  }
  impl_->debugHook(this, L, ar);
}

int z7script::os_execute(lua_State* L) {
  if (kind_ != kEngineLua53 || !impl_) {
    DebugOut::Printf("z7script::os_execute() bad case!\n");
    return 1;
  }
  return impl_->OsExecute(this, L);
}

// elapsed_ is not reset, so the time limit covers the sum of all runs. Without this call after a
// pause, the next AccumulateTime() would count the idle time too.
void z7script::StartTiming() { sliceStart_ = NowNanoseconds(); }

void z7script::AccumulateTime() {
  const int64_t now = NowNanoseconds();
  elapsed_ += now - sliceStart_;
  // Moving the start forward keeps time from being counted twice: started at 100, calls at 150 and
  // 170 add 50 and then 20.
  sliceStart_ = now;
}

void z7script::SetLimitsForTest(int64_t memoryBytes, int64_t timeNanoseconds) {
  memoryLimit_ = memoryBytes;
  timeLimit_ = timeNanoseconds;
  // UpdateHook() is not part of the impl interface, hence the cast, which the kind check makes
  // valid. It runs after both limits are stored so that it can see the new values.
  if (kind_ == kEngineLua53 && impl_) static_cast<impl53*>(impl_.get())->UpdateHook();
}

bool z7script::TimeExceeded() {
  // Asking also books the current slice, so elapsed_ grows even with no limit set. Reaching the
  // limit exactly counts as exceeding it.
  AccumulateTime();
  return timeLimit_ > 0 && elapsed_ >= timeLimit_;
}
