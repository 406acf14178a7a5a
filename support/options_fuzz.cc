// Parses arbitrary argument lists: each argument is an exact-size heap copy with no NUL after it,
// so a scan past an argument's length is caught; checks what the parser stores and leaves behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "support/error.h"
#include "support/errorid.h"
#include "support/messages/msgoptions.h"
#include "support/options.h"

namespace {

const ErrorId kUsage = {0x30010BFF, "usage"};

const char* const kShortSpecs[] = {"hyndflri:", "ab:c#d$e+f.", "", "x+y.z#"};

std::vector<int> EveryCode() {
  std::vector<int> codes;
  for (int i = 0; i < LongOptionCount(); ++i) codes.push_back(kLongOptions[i].code);
  codes.push_back(0);
  return codes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  static const std::vector<int> allCodes = EveryCode();
  static const int trustCodes[] = {kOptDelete, kOptForce, kOptStatus,      kOptYes,
                                   kOptNo,     kOptValue, kOptReplacement, 0};
  // One option of every kind, and a name shared by two records.
  static const std::vector<int> someCodes = {FindLongOption("max")->code,
                                             FindLongOption("diff-flags")->code,
                                             FindLongOption("port")->code,
                                             FindLongOption("run")->code,
                                             2350,
                                             2351,
                                             kOptValue,
                                             0};

  const int allowed = data[0] & 0x1F;
  const char* shortOpts = kShortSpecs[(data[1] >> 0) & 3];
  const int* longOpts = nullptr;
  switch ((data[1] >> 2) & 3) {
    case 0:
      longOpts = trustCodes;
      break;
    case 1:
      longOpts = someCodes.data();
      break;
    case 2:
      longOpts = allCodes.data();
      break;
    default:
      break;
  }
  const bool twice = data[1] & 0x10;
  data += 2;
  size -= 2;

  // Arguments are the pieces between newlines.
  std::vector<std::unique_ptr<char[]>> texts;
  std::vector<StrPtr> views;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != '\n') continue;
    size_t n = i - start;
    texts.emplace_back(new char[n ? n : 1]);
    std::memcpy(texts.back().get(), data + start, n);
    views.emplace_back(texts.back().get(), static_cast<uint32_t>(n));
    start = i + 1;
  }

  OptionParser parser;
  Error e;
  for (int round = 0; round < (twice ? 2 : 1); ++round) {
    int argc = static_cast<int>(views.size());
    StrPtr* argv = views.data();
    e.Clear();
    parser.Parse(&argc, &argv, shortOpts, longOpts, allowed, kUsage, &e);
    if (argc < 0 || argv != views.data() + (views.size() - argc)) std::abort();
    // Every failure but the option limit ends with the usage message.
    if (e.Test() && !e.CheckIds(kUsage) && !e.CheckIds(MsgOptions::TooManyOptions)) std::abort();
    StrBuf text;
    e.Fmt(&text);
  }
  if (parser.Count() < 0 || parser.Count() > OptionParser::kMaxOptions) std::abort();

  // Each value is "true" or lies inside one argument.
  for (int i = 0; i < parser.Count(); ++i) {
    const StrPtr& v = parser.Value(i);
    if (v == "true" && v.Length() == 4) continue;
    bool inside = v.Length() == 0;
    for (size_t a = 0; a < views.size() && !inside; ++a) {
      const char* begin = views[a].Text();
      inside = v.Text() >= begin && v.Text() + v.Length() <= begin + views[a].Length();
    }
    if (!inside) std::abort();
    if (parser.GetValue(parser.Key(i), parser.FlagChar(i), 0) == nullptr) std::abort();
  }
  return 0;
}
