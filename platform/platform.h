// Facts about the host that the rest of the system compares against, kept in one place so tests and
// code use the same constants.
#pragma once

namespace platform {

// The operating-system name the client reports to the server.
inline constexpr const char kOsName[] = "UNIX";
// The platform tag in version texts.
inline constexpr const char kPlatformTag[] = "LINUXX64";
// The personal server's executable, started by name from PATH.
inline constexpr const char kServerExecutable[] = "z7d";
// Executables carry no suffix here.
inline constexpr const char kExeSuffix[] = "";
// The separator used when joining local paths.
inline constexpr char kDirSep = '/';
inline constexpr const char kDirSepText[] = "/";
// Local line endings follow the host: LF.
inline constexpr const char kLocalLineEnd[] = "\n";
// The editor the console user runs when no setting names one.
inline constexpr const char kDefaultEditor[] = "vi";

// Turns "\" into "/" in a local name in place. Linux names may hold "\", so this is the identity
// here; every caller that would convert goes through it so the choice stays in one place.
inline void SlashToLocal(char*, unsigned) {}

}  // namespace platform
