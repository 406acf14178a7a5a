// RecordingProgress: a progress indicator for engine tests that appends every call it is given,
// and its deletion, to a list the test reads back. Test code only.
#pragma once

#include <string>
#include <vector>

#include "client/api/clientprogress.h"
#include "support/strbuf.h"

namespace client::testing {

// Lines: "progress desc <text> <units>", "progress total <n>", "progress update <n>",
// "progress done <status>", "progress deleted".
class RecordingProgress : public ClientProgress {
 public:
  explicit RecordingProgress(std::vector<std::string>* events) : events_(events) {}
  ~RecordingProgress() override { events_->push_back("progress deleted"); }
  void SetDescription(const StrPtr& d, int units) override {
    events_->push_back("progress desc " + d.ToString() + " " + std::to_string(units));
  }
  void SetTotal(int total) override {
    events_->push_back("progress total " + std::to_string(total));
  }
  int Update(int position) override {
    events_->push_back("progress update " + std::to_string(position));
    return 0;
  }
  void Done(int status) override { events_->push_back("progress done " + std::to_string(status)); }

 private:
  std::vector<std::string>* events_;
};

}  // namespace client::testing
