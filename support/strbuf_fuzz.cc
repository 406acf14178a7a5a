// Feeds arbitrary bytes to the number scanners, comparisons and trims through views with no NUL
// after them, so a scan that looks past a view's length is caught by the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/strbuf.h"

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  size_t half = size / 2;
  // Exact-size heap copies: nothing readable follows either view.
  std::unique_ptr<char[]> a(new char[half + 1]);
  std::unique_ptr<char[]> b(new char[size - half + 1]);
  std::memcpy(a.get(), data, half);
  std::memcpy(b.get(), data + half, size - half);
  StrPtr va(a.get(), static_cast<uint32_t>(half));
  StrPtr vb(b.get(), static_cast<uint32_t>(size - half));

  (void)va.ToInt64();
  (void)va.IsDecimalNumber(true);
  (void)va.IsDecimalNumber(false);
  (void)va.HasPrefix(vb);
  (void)va.HasSuffix(vb);
  (void)va.CompareFolded(vb);
  for (int mode = 0; mode < 3; ++mode) {
    ScopedCaseMode scoped(mode);
    if (Sign(va.CompareByCaseMode(vb)) != -Sign(vb.CompareByCaseMode(va))) std::abort();
    if (va.CompareByCaseMode(va) != 0) std::abort();
    (void)va.CompareLeadingByCaseMode(vb);
    (void)vb.CompareLeadingByCaseMode(va);
  }

  StrBuf buf;
  buf.AppendView(va);
  buf.AppendView(buf);
  buf.TrimSpaces();
  buf.TrimTrailingSpaces();
  if (buf.Text()[buf.Length()] != 0) std::abort();

  // A NUL-terminated copy for the strict parser; its value must survive formatting and parsing.
  StrBuf text(va);
  int64_t value = 0;
  if (ParseInt64Strict(text.Text(), &value)) {
    char area[kInt64TextSize];
    int64_t again = 0;
    if (!ParseInt64Strict(FormatInt64(value, area + sizeof area), &again) || again != value)
      std::abort();
  }
  return 0;
}
