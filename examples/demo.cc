// z7demo: prints the version banner, then applies the tunables given as its one argument
// ("name=value,name=value") and shows the value each one ended up with. A mistyped list is refused
// whole, with the reason, before anything is changed.
#include <cstdio>

#include "support/banner.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/tunables.h"

namespace {

void PrintBanner() {
  StrBuf ident;
  MakeVersionIdent("Z7DEMO", kLibraryRelease, kLibraryChange, &ident);
  StrBuf banner;
  WriteVersionBanner(VersionIdent{ident.Text(), BuildDate()}, &banner, 0);
  std::fwrite(banner.Text(), 1, banner.Length(), stdout);
}

// One line per item, in the order given: the value after clamping and rounding, or the text.
void PrintResults(const StrPtr& list) {
  ForEachTunableItem(list, [](const TunableItem& item) {
    int index = TunableTable::Lookup(item.name);
    if (index < 0) return;
    if (index < kNumericTunableCount) {
      std::printf("%s=%d\n", item.name.ToString().c_str(), TunableTable::Value(index));
    } else {
      std::printf("%s=%s\n", item.name.ToString().c_str(), TunableTable::GetString(index).Text());
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: z7demo [name=value,name=value...]\n");
    return 2;
  }
  PrintBanner();
  if (argc < 2) return 0;

  StrPtr list(argv[1]);
  Error e;
  if (!TunableTable::CheckList(list, &e)) {
    std::fprintf(stderr, "z7demo: %s\n", e.FmtText().Text());
    return 1;
  }
  TunableTable::SetList(list);
  std::printf("\nTunables set:\n");
  PrintResults(list);
  return 0;
}
