// The version banner text and the identification texts programs build it from.
#include "support/banner.h"

#include <openssl/opensslv.h>

#include <cstring>

#include "platform/platform.h"

namespace {

// Builds the version banner, the ident text and the build date. MakeVersionIdent puts the marker
// in front of an ident, and WriteVersionBanner later takes the same number of characters off
// without comparing them, so the two must agree on the marker's length. The build date is worked
// out during compilation and kept in a constant that BuildDate hands out.
constexpr char kIdentMarker[] = "@(#)";
// sizeof counts the terminating NUL as well, so 5 - 1 gives 4.
constexpr uint32_t kIdentMarkerLength = sizeof kIdentMarker - 1;

// __DATE__ is "Mmm dd yyyy" with a blank before a one-digit day.
struct DateText {
  // Ten characters of YYYY/MM/DD and the NUL.
  char text[11];
};

// Rearranges fixed positions of the compiler's date: "Mar  4 2025" has its year at 7 to 10, its
// month is found as 3 and its blank at 4 becomes '0', giving "2025/03/04".
constexpr DateText CompileDate() {
  constexpr const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* d = __DATE__;
  int month = 0;
  for (int m = 0; m < 12; ++m) {
    // Month m has its three letters at m * 3: "Mar" is at 6, so m is 2 and the month 3.
    if (d[0] == kMonths[m * 3] && d[1] == kMonths[m * 3 + 1] && d[2] == kMonths[m * 3 + 2])
      month = m + 1;
  }
  DateText out{};
  for (int i = 0; i < 4; ++i) out.text[i] = d[7 + i];
  out.text[4] = '/';
  out.text[5] = static_cast<char>('0' + month / 10);
  out.text[6] = static_cast<char>('0' + month % 10);
  out.text[7] = '/';
  out.text[8] = d[4] == ' ' ? '0' : d[4];
  out.text[9] = d[5];
  out.text[10] = '\0';
  return out;
}

constexpr DateText kBuildDate = CompileDate();

}  // namespace

void WriteVersionBanner(const VersionIdent& id, StrBuf* out, int mode) {
  out->Clear();
  *out << "Quorvale client library - the client side of a centralized version-control service.\n";
  *out << "Copyright (c) the Quorvale developers. All rights reserved.\n";
  *out << "This product includes software developed by the OpenSSL Project\n";
  *out << "for use in the OpenSSL Toolkit (https://www.openssl.org/)\n";
  *out << "Version of OpenSSL Libraries: " << OPENSSL_VERSION_TEXT << "\n";
  *out << "See 'z7 help [ -l ] legal' for additional license information on\n";
  *out << "these licenses and others.\n";
  if (mode == 0) {
    *out << "Extensions/scripting support built-in.\n";
    *out << "Parallel sync threading built-in.\n";
  } else if (mode == 2) {
    *out << "Using no memory manager.\n";
  }
  const char* ident = id.ident ? id.ident : "";
  // The length test keeps the pointer from stepping past the end of a short ident; one of exactly
  // four characters leaves an empty text.
  const char* after_marker =
      std::strlen(ident) >= kIdentMarkerLength ? ident + kIdentMarkerLength : "";
  *out << "Rev. " << after_marker << " (" << (id.date ? id.date : "") << ").\n";
}

// out is cleared before the arguments are read, so none of them may point into its text.
void MakeVersionIdent(const char* program, const char* release, const char* change, StrBuf* out) {
  out->Clear();
  *out << kIdentMarker << program << "/" << platform::kPlatformTag << "/" << release << "/"
       << change << " (" << kLibraryRelease << "/" << kLibraryChange << " API)";
}

// The pointer refers to static storage: it stays valid and the caller must not free it.
const char* BuildDate() { return kBuildDate.text; }
