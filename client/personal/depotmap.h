// The depot map of a personal server: the "switch" command lines that give it one stream per depot,
// and the map line made from a depot path.
#pragma once

#include <string>
#include <utility>
#include <vector>

class Error;

// depotMap: (name, map line) in order. For each stream named by a map line's local side (its
// first two path components, a leading "-" and double quotes skipped), in order of first use: the
// arguments "-i" for the first stream, "-m" "-c" for later ones; then "-s" and the rest of the
// local side after the stream for that line and every later line of the same stream; last the
// stream. Lines whose local side names no stream are left out. Empty when no line names one.
std::vector<std::vector<std::string>> SwitchArguments(
    const std::vector<std::pair<std::string, std::string>>& depotMap);

// The local side of a map line without a leading "-" and quotes, up to a closing quote or blank.
std::string MapLocalSide(const std::string& line);

// The map line for cloning the depot path p into stream: a directory path ("/..." at its end and
// nowhere before) maps below the stream; a deep path (//depot/stream/more) maps as it is; a single
// file near the top maps to the stream and its last component. False with the refusal in e (the
// path cannot be mapped, is too wide open, holds one of "#%*@" or an embedded "...").
bool FilepathMapLine(const std::string& p, const std::string& stream, std::string* line, Error* e);
