// The depot map of a personal server: its "switch" command lines and the map line of a depot path.
#include "client/personal/depotmap.h"

#include <algorithm>

#include "support/error.h"
#include "support/messages/msgpersonal.h"

// Turns depot map lines into switch commands, and depot paths into map lines. MapLocalSide cuts
// the local side out of a line, StreamOf takes the stream from it and SwitchArguments groups the
// lines by stream. FilepathMapLine works apart from these, and no state is kept between calls.
std::string MapLocalSide(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == '-' || line[i] == '"')) ++i;
  // The last character skipped decides the end: after a quote, blanks belong to the path, so
  // -"//depot/main/a b/..." yields //depot/main/a b/...
  bool quoted = i > 0 && line[i - 1] == '"';
  size_t end = line.find(quoted ? '"' : ' ', i);
  if (end == std::string::npos) end = line.size();
  return line.substr(i, end - i);
}

namespace {

// The stream ("//depot/name") of a local side, empty when it has no slash after two components.
std::string StreamOf(const std::string& local) {
  if (local.compare(0, 2, "//") != 0) return std::string();
  size_t first = local.find('/', 2);
  if (first == std::string::npos || first == 2) return std::string();
  size_t second = local.find('/', first + 1);
  if (second == std::string::npos || second == first + 1) return std::string();
  // For "//depot/main/..." the slashes are at 7 and 12, which gives "//depot/main".
  return local.substr(0, second);
}

}  // namespace

std::vector<std::vector<std::string>> SwitchArguments(
    const std::vector<std::pair<std::string, std::string>>& depotMap) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> done;
  for (size_t i = 0; i < depotMap.size(); ++i) {
    std::string stream = StreamOf(MapLocalSide(depotMap[i].second));
    if (stream.empty() || std::find(done.begin(), done.end(), stream) != done.end()) continue;
    done.push_back(stream);
    std::vector<std::string> args;
    // Tests out, not i, so that the first stream still gets "-i" when lines without a stream come
    // before it.
    if (out.empty()) {
      args.push_back("-i");
    } else {
      args.push_back("-m");
      args.push_back("-c");
    }
    // Starting at i is enough: an earlier line of this stream would have put it in done.
    for (size_t j = i; j < depotMap.size(); ++j) {
      std::string local = MapLocalSide(depotMap[j].second);
      // The added slash keeps //depot/main from taking the lines of //depot/main2.
      if (local.compare(0, stream.size() + 1, stream + "/") != 0) continue;
      args.push_back("-s");
      args.push_back(local.substr(stream.size() + 1));
    }
    args.push_back(stream);
    out.push_back(std::move(args));
  }
  return out;
}

bool FilepathMapLine(const std::string& p, const std::string& stream, std::string* line, Error* e) {
  // The first "/..." must be the closing one; the size test keeps the subtraction from wrapping.
  const bool dirPath = p.size() >= 4 && p.find("/...") == p.size() - 4;
  bool deep = false;
  if (p.compare(0, 2, "//") == 0) {
    size_t first = p.find('/', 2);
    if (first != std::string::npos && first > 2) {
      size_t second = p.find('/', first + 1);
      deep = second != std::string::npos && second + 1 < p.size();
    }
  }
  std::string last;
  if (!dirPath && !deep) {
    size_t lastSlash = p.rfind('/');
    // The prefix test comes first, so back() is not reached on an empty path.
    if (p.compare(0, 2, "//") != 0 || lastSlash == std::string::npos || lastSlash < 2 ||
        p.back() == '/') {
      e->Set(MsgPersonal::CannotMap).AddArg(StrPtr(p.c_str()));
      return false;
    }
    last = p.substr(lastSlash);
  } else if (!deep) {
    e->Set(MsgPersonal::TooWideOpen).AddArg(StrPtr(p.c_str()));
    return false;
  }
  // The last four characters may be the "/..." of a directory path; a shorter path has nothing
  // before them to look at.
  const size_t head = p.size() >= 4 ? p.size() - 4 : 0;
  for (size_t i = 0; i < head; ++i) {
    if (p[i] == '#' || p[i] == '%' || p[i] == '*' || p[i] == '@') {
      e->Set(MsgPersonal::IllegalChars).AddArg(StrPtr(p.c_str()));
      return false;
    }
    if (p.compare(i, 3, "...") == 0 && i + 3 <= head) {
      e->Set(MsgPersonal::EmbeddedWildcard).AddArg(StrPtr(p.c_str()));
      return false;
    }
  }
  std::string local;
  // With stream //stream/main, //depot/readme gets the local side //stream/main/readme; last
  // brings its own slash.
  if (!last.empty()) {
    local = stream + last;
  } else if (!dirPath) {
    local = p;
  } else {
    local = stream + "/...";
  }
  const bool quote = dirPath && p.substr(0, head).find(' ') != std::string::npos;
  *line = local + " " + (quote ? "\"" + p + "\"" : p);
  return true;
}
