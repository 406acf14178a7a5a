// The version banner that "identify" returns, and the identification texts it is built from.
#pragma once

#include "support/strbuf.h"

// The texts a program identifies itself by: an ident that begins with the marker "@(#)", and the
// build date written year/month/day.
struct VersionIdent {
  const char* ident;
  const char* date;
};

// The client library's release and change, shown in every ident.
inline constexpr char kLibraryRelease[] = "2025.1";
inline constexpr char kLibraryChange[] = "1000";

// Replaces out's text with the banner: product, rights, the OpenSSL notice and version, the licence
// pointer, the build-mode lines (mode 0: extensions and parallel sync; mode 2: no memory manager;
// other modes none) and "Rev. " + the ident after its marker + " (" + date + ").". Every line ends
// with a line feed. An ident shorter than the marker shows as empty.
void WriteVersionBanner(const VersionIdent& id, StrBuf* out, int mode);

// Builds "@(#)" program "/" platform tag "/" release "/" change " (" library release "/" library
// change " API)" into out, replacing its text.
void MakeVersionIdent(const char* program, const char* release, const char* change, StrBuf* out);

// The date this library was compiled, as "YYYY/MM/DD".
const char* BuildDate();
