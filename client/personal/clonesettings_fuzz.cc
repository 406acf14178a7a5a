// The remote server's records as a personal server's clone reads them ("info", then the remote
// spec "remote-out"), and the "origin" spec the helper builds from them for the personal server.
// Traps when:
// - a record read without an error left a depot map entry that is not "//depot/stream/..." with
//   one depot for all, or left out one of the record's map or limit entries;
// - an error is not one of the reader's own;
// - the built spec, read line by line as the server's form reader does, holds a field the values
//   added (a value cut into lines of its own or ended early by a NUL), misses one, or gives back
//   other map lines, options or description than were read.
// Input: a byte telling how many entries go to "info", then entries: a name byte (from a table of
// the names these records hold, or raw), a length byte and the value's bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "client/personal/depotmap.h"
#include "client/personal/serverhelper.h"
#include "platform/testing/fuzz_check.h"
#include "platform/testing/fuzz_tempdir.h"
#include "support/error.h"
#include "support/messages/msgpersonal.h"
#include "support/strbufdict.h"

namespace {

using platform::testing::Check;

const char* const kNames[] = {"DepotMap0",      "DepotMap1",     "DepotMap2",    "ArchiveLimits0",
                              "ArchiveLimits1", "Description",   "Options",      "RemoteID",
                              "userName",       "serverAddress", "caseHandling", "allowFetch",
                              "unicode",        "security",      "Address",      "DepotMap"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

using Entries = ServerHelper::Entries;

// The spec text read as the form reader reads it: a line that does not begin with a tab or a
// blank opens a field "Name:"; the lines after it that begin with a tab are its value lines.
struct Field {
  std::string name;
  std::string inlineValue;
  std::vector<std::string> lines;
};

std::vector<Field> ReadSpec(const std::string& text) {
  std::vector<Field> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line[0] == '\t') {
      Check(!out.empty(), "the spec opens with a value line");
      out.back().lines.push_back(line.substr(1));
      continue;
    }
    const size_t colon = line.find(':');
    Check(colon != std::string::npos, "a spec line is neither a field nor a value line");
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    out.push_back({line.substr(0, colon), value, {}});
  }
  return out;
}

std::string Join(const Entries& entries) {
  std::string out;
  for (const auto& [n, v] : entries) out += v + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& base = platform::testing::FuzzTempDir("z7-clonesettings-fuzz");
  // Nothing of the helper's reaches the user's settings.
  setenv("Z7CONFIG", "z7config.txt", 1);
  setenv("HOME", base.c_str(), 1);
  setenv("Z7REGISTRY", (base + "/registry").c_str(), 1);
  setenv("XDG_CONFIG_HOME", base.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t* p = data;
  const uint8_t* const end = data + size;
  auto byte = [&] { return p < end ? *p++ : 0; };
  const size_t infoCount = byte() % 8;
  StrBufDict info, remote;
  Entries remoteEntries;
  for (size_t i = 0; p < end && i < 64; ++i) {
    const uint8_t n = byte();
    std::string name;
    if (n < 0xF0) {
      name = kNames[n % kNameCount];
    } else {
      const size_t length = std::min<size_t>(n - 0xF0, static_cast<size_t>(end - p));
      name.assign(reinterpret_cast<const char*>(p), length);
      p += length;
    }
    const size_t length = std::min<size_t>(byte(), static_cast<size_t>(end - p));
    const std::string value(reinterpret_cast<const char*>(p), length);
    p += length;
    StrBufDict* record = i < infoCount ? &info : &remote;
    record->StoreValue(StrPtr(name.data(), static_cast<uint32_t>(name.size())),
                       StrPtr(value.data(), static_cast<uint32_t>(value.size())));
    if (record == &remote) remoteEntries.emplace_back(name, value);
  }

  Error ce;
  ServerHelper helper(&ce);
  Check(!ce.Test(), "the helper could not start");
  helper.RemotePort().Set("remote:1666");
  helper.User().Set("bob");
  helper.SetCurrentCommand("info");
  helper.OutputStat(&info);
  helper.SetCurrentCommand("remote-out");
  helper.OutputStat(&remote);

  Error* read = helper.Err();
  if (read->Test()) {
    Check(read->CheckId(MsgPersonal::LineBreakInValue) ||
              read->CheckId(MsgPersonal::CloneSpecInvalid) ||
              read->CheckId(MsgPersonal::MultipleDepots) ||
              read->CheckId(MsgPersonal::NoStreamName),
          "the read failed with a message not its own");
    return 0;
  }
  // Read without an error: every map and limit entry was taken, the map in one depot.
  Entries maps, limits;
  std::string options, description;
  for (const auto& [n, v] : remoteEntries) {
    // A lookup-by-name record: only the first of a repeated name is seen by name, but the reader
    // walks every entry.
    if (StartsWith(n, "DepotMap")) maps.emplace_back(n, v);
    if (StartsWith(n, "ArchiveLimits")) limits.emplace_back(n, v);
    if (n == "Options") options += v;
    if (n == "Description") description += v;
  }
  Check(helper.DepotMap() == maps, "a depot map entry was lost or changed");
  Check(helper.ArchiveLimits() == limits, "an archive limit was lost or changed");
  for (const auto& [n, v] : maps) {
    const std::string local = MapLocalSide(v);
    const std::string depot = "//" + helper.DepotName().ToString() + "/";
    Check(StartsWith(local, depot.c_str()), "a map entry outside the one depot was taken");
    const size_t stream = local.find('/', depot.size());
    Check(stream != std::string::npos && stream > depot.size() && stream + 1 < local.size(),
          "a map entry without a stream and a path was taken");
  }

  Error be;
  helper.BuildOriginSpec(&be);
  if (be.Test()) {
    Check(be.CheckId(MsgPersonal::LineBreakInValue), "building failed with another message");
    return 0;
  }
  const std::string text = helper.SpecText().ToString();
  // The form reader stops at a NUL: whatever follows would be lost.
  Check(text.find('\0') == std::string::npos, "the spec holds a NUL that cuts it short");
  const std::vector<Field> fields = ReadSpec(text);
  std::map<std::string, const Field*> byName;
  for (const Field& f : fields) {
    Check(byName.emplace(f.name, &f).second, "a field appears twice in the spec");
  }
  for (const char* want : {"RemoteID", "Address", "Owner", "Options", "Description", "DepotMap"})
    Check(byName.count(want) == 1, "a field is missing from the spec");
  Check(fields.size() == 6 + (limits.empty() ? 0 : 1), "the spec holds a field nobody asked for");
  Check(byName["Options"]->inlineValue == options, "the options differ from the ones read");
  Check(byName["Options"]->lines.empty(), "the options went on over lines");
  std::string got = byName["Description"]->inlineValue + "\n";
  for (const std::string& line : byName["Description"]->lines) got += line + "\n";
  std::string want = description;
  if (want.empty() || want.back() != '\n') want += '\n';
  Check(got == want, "the description differs from the one read");
  std::string mapLines;
  for (const std::string& line : byName["DepotMap"]->lines) mapLines += line + "\n";
  Check(mapLines == Join(maps), "the map lines differ from the entries read");
  if (!limits.empty()) {
    std::string limitLines;
    for (const std::string& line : byName["ArchiveLimits"]->lines) limitLines += line + "\n";
    Check(limitLines == Join(limits), "the limit lines differ from the entries read");
  }
  return 0;
}
