// The line trace a host may start on an engine: every call, return and line of the script's own
// Lua functions, with the source line echoed, appended to ".z7-debug-tracing.txt".
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "files/filesys.h"
#include "files/pathsys.h"
#include "script/engine/impl53.h"
#include "support/datetime.h"
#include "support/messages/msgscript.h"

z7script::impl53::Debug::Debug() { thread_.Set(std::to_string(CurrentThreadId()).c_str()); }

z7script::impl53::Debug::~Debug() { End(); }

void z7script::impl53::Debug::Prefix() {
  line_.Append(std::to_string(seconds_).c_str());
  line_.Append(".");
  line_.Append(std::to_string(nanoseconds_).c_str());
  line_.Append(" ");
  line_.Append(thread_);
  line_.Append(" ");
  line_.Append(scriptName_);
  line_.Append(" ");
}

bool z7script::impl53::Debug::Write(Error* e) {
  if (!file_) return false;
  file_->Write(line_.Text(), static_cast<int>(line_.Length()), e);
  return !e->Test();
}

void z7script::impl53::Debug::Start(lua_State*, const char* scriptName, const char* directory,
                                    Error* e) {
  active_ = true;
  scriptName_.Set(scriptName);
  std::unique_ptr<PathSys> path = PathSys::MakeOwned();
  path->JoinLocal(StrPtr(directory), StrPtr(".z7-debug-tracing.txt"));
  file_.reset(FileSys::MakeForType(TYPE_TEXT | TYPE_M_APPEND));
  file_->SetPath(*path);
  file_->Open(FOM_RW, e);
  if (e->Test()) {
    // Without its file the trace stays off rather than failing the script at its first line.
    file_.reset();
    active_ = false;
    return;
  }
  PreciseTime now = PreciseTime::Now();
  seconds_ = now.Seconds();
  nanoseconds_ = now.Nanoseconds();
  line_.Clear();
  Prefix();
  line_.Append("Start of script\n");
  Write(e);
}

bool z7script::impl53::Debug::TraceCB(lua_State* L, lua_Debug* ar, Error* e) {
  if (!lua_getinfo(L, "nSl", ar)) return true;
  // C functions and main chunks are not the script's own functions.
  if (std::strcmp(ar->what, "Lua") != 0) return true;
  const std::string source = ar->source ? ar->source : "";
  if (source.size() > 1 && source.compare(1, 9, "Internal/") == 0) return true;

  if (!source.empty() && source[0] == '@' && !sources_.count(source)) {
    const std::string file = source.substr(1);
    std::ifstream in(file);
    if (!in) {
      const int code = errno;
      StrBuf text;
      text.Set("z7script::impl53::Debug::TraceCB() could not open source file '");
      text.Append(file.c_str());
      text.Append("': ");
      text.Append(std::strerror(code));
      e->Set(MsgScript::ScriptError).AddArg(text);
      return false;
    }
    std::vector<std::string>& lines = sources_[source];
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }

  int lineNo;
  switch (ar->event) {
    case LUA_HOOKCALL:
    case LUA_HOOKTAILCALL:
      lineNo = ar->linedefined;
      ++depth_;
      break;
    case LUA_HOOKRET:
      lineNo = ar->lastlinedefined;
      break;
    case LUA_HOOKLINE:
      lineNo = ar->currentline;
      break;
    default:
      return true;
  }
  // Returns lower the depth once, after their own line, so the indentation follows the nesting.
  const bool isReturn = ar->event == LUA_HOOKRET;
  if (lineNo == -1) {
    if (isReturn) --depth_;
    return true;
  }

  PreciseTime now = PreciseTime::Now();
  seconds_ = now.Seconds();
  nanoseconds_ = now.Nanoseconds();
  line_.Clear();
  if (source != lastSource_) {
    lastSource_ = source;
    Prefix();
    line_.Append(source.c_str());
    line_.Append("\n");
  }
  Prefix();
  char number[32];
  snprintf(number, sizeof number, "%5d ", lineNo);
  line_.Append(number);
  if (depth_ < 1) depth_ = 1;
  for (int i = 0; i < depth_; ++i) line_.Append(">>> ");
  line_.Append(" ");
  auto it = sources_.find(source);
  if (it != sources_.end() && lineNo >= 1 && static_cast<size_t>(lineNo) <= it->second.size()) {
    line_.Append(it->second[lineNo - 1].c_str());
  } else {
    line_.Append("unknown");
  }
  line_.Append("\n");
  if (isReturn) --depth_;
  return Write(e);
}

void z7script::impl53::Debug::End() {
  if (!file_) return;
  PreciseTime now = PreciseTime::Now();
  seconds_ = now.Seconds();
  nanoseconds_ = now.Nanoseconds();
  line_.Clear();
  Prefix();
  line_.Append("End of script\n\n");
  Error e;  // the trace is a diagnostic: its last line lost fails no command
  Write(&e);
  file_->Close(&e);
  file_.reset();
}
