// A ClientScript without a script engine, for the client's tests: each hook answers what the test
// put into the shared FakeScriptPlan, and every call is recorded there with what the host view
// showed at the time. Installing it is process-wide; FakeScriptInstall puts the previous state
// back. Test code only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/api/clientscript.h"
#include "client/api/clientuser.h"
#include "client/api/extensionhost.h"
#include "support/error.h"
#include "support/messages/msgscript.h"
#include "support/strdict.h"

namespace client::testing {

struct FakeScriptPlan {
  struct Answer {
    HookResult result{1, ClientScript::kPass};
    // When set, the hook leaves this message (a fatal "Command rejected ...") in the Error.
    bool reject = false;
  };
  // Answers by hook name; a hook not named answers {0, kPass}, as with no extension defining it.
  std::map<std::string, Answer> answers;
  // LoadScripts: how many extensions it loads, and whether it fails.
  int loads = 1;
  bool loadFails = false;
  // LoginSSO's answer and result text; ssoError makes it fail with a runtime error.
  bool ssoAnswer = true;
  std::string ssoResult = "sso-token";
  bool ssoError = false;

  // What happened: one line per call.
  std::vector<std::string> calls;
  // Per hook call: "argc=N argv=a,b zerosync=<value|none>" as the host showed it.
  std::vector<std::string> views;
  // The search path of each ClientScript at LoadScripts, joined by "|".
  std::vector<std::string> loadedPaths;
};

inline FakeScriptPlan& Plan() {
  static FakeScriptPlan plan;
  return plan;
}

class FakeClientScript : public ClientScript {
 public:
  explicit FakeClientScript(ExtensionHost* host) : ClientScript(host) {}

  void LoadScripts(bool climb, Error* e) override {
    std::string path;
    for (int i = 0; i < SearchPath().Size(); ++i)
      path += (i ? "|" : "") + SearchPath().At(i)->ToString();
    Plan().loadedPaths.push_back(path);
    Plan().calls.push_back(std::string("load climb=") + (climb ? "1" : "0"));
    if (Plan().loadFails) {
      e->Set(MsgScript::RuntimeError).AddTextArg("Lua").AddTextArg("main chunk failed");
      return;
    }
    loaded_ += Plan().loads;
  }

  HookResult Run(const char* hook, const char* function, ClientUser* ui, bool replaceRefused,
                 Error* e) override {
    Plan().calls.push_back(std::string(hook) + " " + (function ? function : "<none>") +
                           (replaceRefused ? " refused" : " allowed") + (ui ? "" : " no-user"));
    std::string view = "argc=" + std::to_string(Host()->GetArgc()) + " argv=";
    for (int i = 0; const StrPtr* a = Host()->GetArgv(i); ++i)
      view += (i ? "," : "") + a->ToString();
    const StrPtr* zs = Host()->ReceivedZeroSync();
    view += " zerosync=" + (zs ? zs->ToString() : std::string("none"));
    Plan().views.push_back(view);
    auto it = Plan().answers.find(hook);
    if (loaded_ == 0 || it == Plan().answers.end()) return {0, kPass};
    if (it->second.reject) e->Set(MsgScript::CommandRejected).AddTextArg(hook).AddTextArg("fake");
    return it->second.result;
  }

  int LoadedCount() const override { return loaded_; }

  bool LoginSSO(const StrPtr& data, StrBuf* result, int argc, const StrArray& words,
                StrDict* variables, Error* e) override {
    std::string call = "sso data=" + data.ToString() + " argc=" + std::to_string(argc) + " words=";
    for (int i = 0; i < words.Size(); ++i) call += (i ? "," : "") + words.At(i)->ToString();
    const StrPtr* port = variables->Find(StrPtr("Z7PORT"));
    call += std::string(" port=") + (port ? "set" : "none");
    Plan().calls.push_back(call);
    if (Plan().ssoError) {
      e->Set(MsgScript::RuntimeError).AddTextArg("Lua").AddTextArg("loginSSO: boom");
      return false;
    }
    result->Set(Plan().ssoResult.c_str());
    return Plan().ssoAnswer;
  }

 private:
  int loaded_ = 0;
};

inline ClientScript* MakeFakeClientScript(ExtensionHost* host) {
  return new FakeClientScript(host);
}

// Installs the fake maker and a fresh plan for its lifetime; without a maker afterwards.
class FakeScriptInstall {
 public:
  FakeScriptInstall() {
    Plan() = FakeScriptPlan();
    ClientScript::SetMaker(MakeFakeClientScript);
  }
  ~FakeScriptInstall() { ClientScript::SetMaker(nullptr); }
  FakeScriptInstall(const FakeScriptInstall&) = delete;
  FakeScriptInstall& operator=(const FakeScriptInstall&) = delete;
};

}  // namespace client::testing
