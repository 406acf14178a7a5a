// Fuzzes the markup: the input is a format (and, after a "\0\0", "name=value" lines for its
// variables); it is expanded, unquoted, and walked by positional arguments as an Error's format.
// The expansion and the unquoting are checked against a second reading of the markup written here
// from the header's description alone, on std::string and indexes; and any text quoted as
// "%'text'%" (when it holds no "'%") expands back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/fuzz_check.h"
#include "support/error.h"
#include "support/markup.h"
#include "support/strbufdict.h"

namespace {

using platform::testing::Check;

using Vars = std::vector<std::pair<std::string, std::string>>;

// A name as the dictionary compares it: up to its first NUL.
std::string UpToNul(const std::string& s) { return s.substr(0, s.find('\0')); }

// The first entry whose name matches the first 63 bytes of name.
const std::string* RefLookup(const Vars* vars, const std::string& name) {
  if (!vars) return nullptr;
  const std::string key = UpToNul(name.substr(0, 63));
  for (const auto& [n, v] : *vars)
    if (UpToNul(n) == key) return &v;
  return nullptr;
}

std::string RefExpand(const std::string& f, const Vars* vars) {
  const size_t npos = std::string::npos;
  std::string out;
  size_t i = 0;
  while (i < f.size()) {
    const size_t pct = f.find('%', i);
    if (pct == npos) break;
    if (pct + 1 < f.size() && f[pct + 1] == '%') {
      out += f.substr(i, pct - i) + "%";
      i = pct + 2;
      continue;
    }
    if (pct + 1 < f.size() && f[pct + 1] == '\'') {
      const size_t close = f.find("'%", pct + 2);
      if (close == npos) break;
      out += f.substr(i, pct - i) + f.substr(pct + 2, close - pct - 2);
      i = close + 2;
      continue;
    }
    const size_t nameEnd = f.find('%', pct + 1);
    if (nameEnd == npos) break;
    const std::string name = f.substr(pct + 1, nameEnd - pct - 1);
    const std::string* value = RefLookup(vars, name);
    const size_t bracket = f.find('[', i);
    if (bracket == npos || bracket > pct) {
      out += f.substr(i, pct - i);
      if (value) out += *value;
      i = nameEnd + 1;
      continue;
    }
    const size_t close = f.find(']', nameEnd + 1);
    if (close == npos) break;
    out += f.substr(i, bracket - i);
    size_t bar = f.find('|', nameEnd + 1);
    if (bar > close) bar = npos;
    if (value && !value->empty())
      out += f.substr(bracket + 1, pct - bracket - 1) + *value +
             f.substr(nameEnd + 1, (bar == npos ? close : bar) - nameEnd - 1);
    else if (bar != npos)
      out += f.substr(bar + 1, close - bar - 1);
    i = close + 1;
  }
  return out + f.substr(i);
}

std::string RefUnquote(const std::string& f) {
  const size_t npos = std::string::npos;
  std::string out;
  size_t i = 0;
  while (i < f.size()) {
    const size_t pct = f.find('%', i);
    if (pct == npos) break;
    if (pct + 1 < f.size() && f[pct + 1] == '%') {
      out += f.substr(i, pct + 2 - i);
      i = pct + 2;
    } else if (pct + 1 < f.size() && f[pct + 1] == '\'') {
      const size_t close = f.find("'%", pct + 2);
      if (close == npos) break;
      out += f.substr(i, pct - i) + f.substr(pct + 2, close - pct - 2);
      i = close + 2;
    } else {
      const size_t nameEnd = f.find('%', pct + 1);
      if (nameEnd == npos) break;
      out += f.substr(i, nameEnd + 1 - i);
      i = nameEnd + 1;
    }
  }
  return out + f.substr(i);
}

std::string Text(const StrBuf& b) { return std::string(b.Text(), b.Length()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFF0u) return 0;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  const char* split = nullptr;
  for (const char* q = p; q + 1 < end; ++q)
    if (q[0] == '\0' && q[1] == '\0') {
      split = q;
      break;
    }
  StrBufDict vars;
  Vars ref = {{"user", "bob"}, {"empty", ""}, {"pct", "%x% [a|b] %'q'%"}};
  for (const auto& [n, v] : ref) vars.Store(n.c_str(), v.c_str());
  const char* formatEnd = split ? split : end;
  for (const char* q = split ? split + 2 : end; q < end;) {
    const char* eol = static_cast<const char*>(std::memchr(q, '\n', end - q));
    if (!eol) eol = end;
    const char* eq = static_cast<const char*>(std::memchr(q, '=', eol - q));
    if (eq) {
      vars.StoreValue(StrPtr(q, static_cast<uint32_t>(eq - q)),
                      StrPtr(eq + 1, static_cast<uint32_t>(eol - eq - 1)));
      ref.emplace_back(std::string(q, eq), std::string(eq + 1, eol));
    }
    q = eol + 1;
  }

  // The format is handed over with its exact length: nothing after it may be read.
  const StrPtr format(p, static_cast<uint32_t>(formatEnd - p));
  const std::string f(p, formatEnd);
  StrBuf out;
  AppendMarkupExpanded(&out, format, &vars);
  Check(Text(out) == RefExpand(f, &ref), "the expansion differs from the second reading");
  out.Clear();
  AppendMarkupExpanded(&out, format, nullptr);
  Check(Text(out) == RefExpand(f, nullptr), "the expansion without variables differs");
  StrBuf unquoted;
  AppendMarkupUnquoted(&unquoted, format);
  Check(Text(unquoted) == RefUnquote(f), "the unquoting differs from the second reading");
  // Quoting is a way to carry any text that does not hold its closing mark.
  if (f.find("'%") == std::string::npos) {
    const std::string quoted = "%'" + f + "'%";
    StrBuf back;
    AppendMarkupExpanded(&back, StrPtr(quoted.data(), static_cast<uint32_t>(quoted.size())), &vars);
    Check(Text(back) == f, "a quoted text did not expand to itself");
    back.Clear();
    AppendMarkupUnquoted(&back, StrPtr(quoted.data(), static_cast<uint32_t>(quoted.size())));
    Check(Text(back) == f, "a quoted text did not unquote to itself");
  }

  // As a catalog format (NUL-terminated, like every format an Error holds).
  const ErrorId id = {0x32000001u, f.c_str()};
  Error e;
  e.Set(id);
  for (int i = 0; i < 25; ++i) e.AddIntArg(i);
  e.Fmt(&out, 0);
  return 0;
}
