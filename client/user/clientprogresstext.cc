// The console progress line: drawn in place with backspaces, redrawn whole now and then so a line
// garbled by other output recovers.
#include "client/user/clientprogresstext.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

// Set while an indicator is showing. Lines are drawn only from the command's thread; the atomic
// only keeps two commands on different threads from both taking the line.
std::atomic<bool> showing{false};

constexpr uint32_t kRedrawEvery = 40;
constexpr char kSpinner[] = "|/-\\";

void Write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

ClientProgressText* ClientProgressText::Create() {
  bool expected = false;
  if (!showing.compare_exchange_strong(expected, true)) return nullptr;
  return new ClientProgressText();
}

ClientProgressText::~ClientProgressText() {
  if (!done_) showing.store(false);
}

bool ClientProgressText::Showing() { return showing.load(); }

void ClientProgressText::SetDescription(const StrPtr& description, int units) {
  description_.Set(description);
  Write(description_.ToString() + " ");
  std::fflush(stdout);
  counter_ = 0;
  total_ = 0;
  shown_ = 0;
  units_ = units;
}

void ClientProgressText::SetTotal(int total) { total_ = total; }

int ClientProgressText::Update(int position) {
  if (done_) return 0;
  if (counter_ >= kRedrawEvery) {
    // Built by appending: a literal prepended to a temporary string makes g++ 12 at -O3 warn of an
    // overlapping copy (-Wrestrict) inside the standard library's operator+.
    std::string line = "\r";
    line += description_.ToString();
    line += ' ';
    Write(line);
    counter_ = 0;
    shown_ = 0;
  }
  std::string text;
  if (total_) {
    text = std::to_string(static_cast<int64_t>(position * 100.0 / total_)) + "%";
  } else if (units_) {
    text = std::to_string(position);
  }
  text += ' ';
  text += kSpinner[counter_ % 4];
  ++counter_;
  Write(std::string(shown_, '\b') + text);
  shown_ = static_cast<int>(text.size());
  std::fflush(stdout);
  return 0;
}

void ClientProgressText::Done(int status) {
  if (shown_) Write("\b");
  Write(status == kProgressFailed ? "failed!\n" : "finishing\n");
  std::fflush(stdout);
  if (!done_) showing.store(false);
  done_ = true;
}
