// Fuzzes the command-line splitter on arbitrary bytes, and checks that arguments joined into a
// line split back into the same arguments and that the command-text pieces rebuild their text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/commandline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const uint32_t n = static_cast<uint32_t>(size);

  // The input as a line: the splitter reads only inside it.
  StrArray argv;
  SplitCommandLine(StrPtr(text, n), &argv);

  // The input as arguments cut at 0x01 (NUL ends a line, so it cannot be part of an argument).
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 1) {
      words.emplace_back();
    } else {
      words.back() += data[i] ? static_cast<char>(data[i]) : 'z';
    }
  }
  CommandArgs args;
  for (const std::string& w : words) args.Add(StrPtr(w.data(), static_cast<uint32_t>(w.size())));
  StrBuf line;
  args.Join(&line);
  StrArray back;
  SplitCommandLine(line, &back);
  if (back.Size() != static_cast<int>(words.size())) std::abort();
  for (size_t i = 0; i < words.size(); ++i) {
    std::string expected = words[i];
    // A program name cannot carry a quote; Join leaves them out.
    if (i == 0) std::erase(expected, '"');
    if (back.At(static_cast<int>(i))->View() != expected) std::abort();
  }

  // The pieces of a command text are cut at blanks, so blanks rebuild the text.
  CommandArgs pieces;
  pieces.AddSplit(StrPtr(text, n));
  std::string rebuilt;
  for (int i = 0; i < pieces.Count(); ++i) {
    if (i > 0) rebuilt += ' ';
    rebuilt += pieces.At(i)->View();
  }
  if (rebuilt != std::string(text, size)) std::abort();
  return 0;
}
