// The fixture of the engine tests that talk to the scripted test server: isolated settings, no
// character-set discovery, the test server's modules on PYTHONPATH, and a transcript file whose
// messages Dump writes out for a failure's message.
#pragma once

#include <string>

#include "client/testing/engine_test_util.h"
#include "platform/testing/test_paths.h"
#include "support/testing/settings_test_util.h"

namespace client::testing {

class ScriptedServerTest : public support::testing::IsolatedSettingsTest {
 protected:
  void SetUp() override {
    IsolatedSettingsTest::SetUp();
    // No "discover" unless a test asks for it.
    SetEnv("Z7CHARSET", "none");
    SetEnv("PYTHONPATH", platform::testing::SourceDir());
    transcript_ = Path("transcript.jsonl");
  }

  // Every message of the transcript as "dir func[note] name=value ...", a line each; values are
  // cut to valueWidth characters.
  std::string Dump(size_t valueWidth = std::string::npos) {
    std::string out;
    for (const Record& r : ReadTranscript(transcript_)) {
      out += r.dir + " " + r.func + r.note;
      for (const auto& [n, v] : r.vars) out += " " + n + "=" + v.substr(0, valueWidth);
      out += "\n";
    }
    return out;
  }

  std::string transcript_;
};

}  // namespace client::testing
