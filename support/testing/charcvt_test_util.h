// Helpers shared by the converter tests: the C library's iconv(3) as an independent oracle, and a
// one-step conversion that reports where it stopped. Test code only.
#pragma once

#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/charcvt.h"

namespace support::testing {

// One iconv descriptor, kept open for many conversions (converting every character of a set one by
// one would otherwise open one per character).
class IconvSession {
 public:
  IconvSession(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvSession() {
    if (Ok()) iconv_close(cd_);
  }
  IconvSession(const IconvSession&) = delete;
  IconvSession& operator=(const IconvSession&) = delete;
  bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The whole input converted from the initial state, or nothing when iconv refuses any part of it.
  std::optional<std::string> Convert(std::string_view in) {
    if (!Ok()) return std::nullopt;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    size_t rc = iconv(cd_, &src, &src_left, &dst, &dst_left);
    if (rc != static_cast<size_t>(-1)) rc = iconv(cd_, nullptr, nullptr, &dst, &dst_left);
    if (rc == static_cast<size_t>(-1) || src_left != 0) return std::nullopt;
    out.resize(out.size() - dst_left);
    return out;
  }

 private:
  iconv_t cd_;
};

// The whole input converted by iconv, or nothing when iconv refuses any part of it.
inline std::optional<std::string> Iconv(const char* to, const char* from, std::string_view in) {
  return IconvSession(to, from).Convert(in);
}

struct StepResult {
  std::string out;
  int error;
  size_t consumed;  // source bytes before the source cursor
};

// One ConvertStep over the whole input into room bytes (default: plenty), on a copy of the input in
// its own allocation so a read past its end is caught by the sanitizers.
inline StepResult Step(CharSetCvt* cvt, std::string_view in, size_t room = SIZE_MAX) {
  if (room == SIZE_MAX) room = in.size() * 4 + 16;
  std::vector<char> src(in.begin(), in.end());
  std::vector<char> dst(room + 1);
  const char* s = src.data();
  char* d = dst.data();
  cvt->ConvertStep(&s, src.data() + src.size(), &d, dst.data() + room);
  return {std::string(dst.data(), d), cvt->ErrorState(), static_cast<size_t>(s - src.data())};
}

// The UTF-8 form of a code point.
inline std::string Utf8(uint32_t v) {
  std::string s;
  if (v < 0x80) {
    s += static_cast<char>(v);
  } else if (v < 0x800) {
    s += static_cast<char>(0xC0 | (v >> 6));
    s += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    s += static_cast<char>(0xE0 | (v >> 12));
    s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (v >> 18));
    s += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (v & 0x3F));
  }
  return s;
}

// Bytes written as a C string literal cannot hold NUL easily; this takes them as numbers.
inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Bytes as upper-case hexadecimal pairs with a space between them, for failure messages.
inline std::string SpacedHex(std::string_view s) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : s) {
    if (!h.empty()) h += ' ';
    h += kDigits[c >> 4];
    h += kDigits[c & 15];
  }
  return h;
}

}  // namespace support::testing
