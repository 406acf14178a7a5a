// RecordingClientUser: a ClientUser that writes nothing to the console and records, in order,
// every callback a command makes, so engine tests can compare what reached the user. Test code
// only.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/api/clientuser.h"
#include "support/error.h"
#include "support/messages/msgclientuser.h"
#include "support/strdict.h"

namespace client::testing {

// Every output callback appends one line to Events() ("error ", "info 1 ", "text ", "binary ",
// "stat name=value ...", "done" and so on); reported Errors are also kept whole in Errors() so a
// test can check their ids. Input comes from SetInput, prompt answers from AddAnswer (none left
// gives "EOF reading terminal." like the console at end of input).
class RecordingClientUser : public ClientUser {
 public:
  using ClientUser::Prompt;

  RecordingClientUser() : ClientUser(0) {}

  // --- What the test gives

  void SetInput(const std::string& input) { input_ = input; }
  void AddAnswer(const std::string& answer) { answers_.push_back(answer); }

  // --- What was recorded

  const std::vector<std::string>& Events() const { return events_; }
  // Copies of the Errors passed to HandleError, oldest first.
  const std::vector<std::unique_ptr<Error>>& Errors() const { return errors_; }
  // Everything OutputText and OutputBinary received, concatenated.
  const std::string& Output() const { return output_; }
  // The question texts of every prompt, in order.
  const std::vector<std::string>& Prompts() const { return prompts_; }
  void Reset() {
    events_.clear();
    errors_.clear();
    output_.clear();
    prompts_.clear();
  }

  // --- The callbacks

  void InputData(StrBuf* out, Error*) override {
    out->Set(input_.data(), static_cast<uint32_t>(input_.size()));
    events_.push_back("input");
  }
  void HandleError(Error* e) override {
    auto copy = std::make_unique<Error>();
    copy->CopyFrom(*e);
    errors_.push_back(std::move(copy));
    StrBuf text;
    e->Fmt(&text);
    events_.push_back(std::string("error ") + e->SeverityText() + " " + text.Text());
  }
  void OutputError(const char* text) override {
    events_.push_back(std::string("outputError ") + text);
  }
  void OutputInfo(char level, const char* text) override {
    events_.push_back(std::string("info ") + level + " " + text);
  }
  void OutputBinary(const char* data, int length) override {
    output_.append(data, static_cast<size_t>(length));
    events_.push_back("binary " + std::string(data, static_cast<size_t>(length)));
  }
  void OutputText(const char* data, int length) override {
    output_.append(data, static_cast<size_t>(length));
    events_.push_back("text " + std::string(data, static_cast<size_t>(length)));
  }
  void OutputStat(StrDict* record) override {
    std::string line = "stat";
    StrPtr name, value;
    for (int i = 0; record->EntryAt(i, &name, &value); ++i) {
      line += " " + name.ToString() + "=" + value.ToString();
    }
    events_.push_back(line);
  }
  void Prompt(const StrPtr& text, StrBuf* answer, int noEcho, int, Error* e) override {
    prompts_.push_back(text.ToString());
    events_.push_back(std::string(noEcho ? "prompt-noecho " : "prompt ") + text.Text());
    answer->Clear();
    if (answers_.empty()) {
      if (e) e->Set(MsgClientUser::EofReadingTerminal);
      return;
    }
    answer->Set(answers_.front().c_str());
    answers_.pop_front();
  }
  void CommandDone() override { events_.push_back("done"); }

 private:
  std::string input_;
  std::deque<std::string> answers_;
  std::vector<std::string> events_;
  std::vector<std::unique_ptr<Error>> errors_;
  std::string output_;
  std::vector<std::string> prompts_;
};

}  // namespace client::testing
