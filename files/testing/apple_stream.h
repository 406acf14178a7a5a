// Builds AppleSingle and AppleDouble streams byte by byte for the tests, independently of the code
// under test, and the table of malformed streams both the parser's and the file's tests run. Test
// code only.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/errorid.h"
#include "support/messages/msgfiles.h"

namespace files::testing {

constexpr uint32_t kSingle = 0x00051600;
constexpr uint32_t kDouble = 0x00051607;

inline std::string U32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

struct Entry {
  uint32_t id;
  std::string data;
};

// One descriptor as it is written, whatever it says.
struct Descriptor {
  uint32_t id;
  uint32_t offset;
  uint32_t length;
};

// The header, the descriptors as given and then body, with nothing checked.
inline std::string Raw(uint32_t magic, uint32_t version, uint16_t count,
                       const std::vector<Descriptor>& descriptors, const std::string& body) {
  std::string s = U32(magic) + U32(version) + std::string(16, '\0');
  s += static_cast<char>(count >> 8);
  s += static_cast<char>(count);
  for (const Descriptor& d : descriptors) s += U32(d.id) + U32(d.offset) + U32(d.length);
  return s + body;
}

// A well-formed stream of the entries in the order given: the data back to back right after the
// descriptors, each offset where the entries before it end.
inline std::string Stream(uint32_t magic, const std::vector<Entry>& entries) {
  std::vector<Descriptor> descriptors;
  std::string body;
  uint32_t offset = 26 + 12 * static_cast<uint32_t>(entries.size());
  for (const Entry& e : entries) {
    descriptors.push_back({e.id, offset, static_cast<uint32_t>(e.data.size())});
    offset += static_cast<uint32_t>(e.data.size());
    body += e.data;
  }
  return Raw(magic, 0x00020000, static_cast<uint16_t>(entries.size()), descriptors, body);
}

// Whether e holds the record's message. Several of these records share the code 0x30000000, so
// the text tells them apart.
inline bool Says(const Error& e, const ErrorId& id) {
  for (int i = 0; i < e.GetErrorCount(); ++i) {
    const ErrorId* held = e.GetId(i);
    if (held->code == id.code && std::strcmp(held->fmt, id.fmt) == 0) return true;
  }
  return false;
}

// Finder information is 32 bytes.
inline std::string FinderInfo() { return std::string("TEXTttxt") + std::string(24, '\x01'); }

struct Malformed {
  const char* name;
  std::string stream;
  const ErrorId* error;
  // Whether the stream is refused from its header and descriptors alone, before any entry reaches
  // a handler.
  bool refusedUpFront;
};

// Streams that must be refused, each with the message that says why. Header offsets: 26 bytes of
// header, then 12 per descriptor.
inline std::vector<Malformed> MalformedStreams() {
  const std::string fi = FinderInfo();
  const std::string rsrc = "resource fork bytes";
  const std::string data = "data fork bytes";
  const uint32_t three = 26 + 3 * 12;  // where the data of a three-entry stream starts
  const std::string body = fi + rsrc + data;
  auto threeEntries = [&](uint32_t o9, uint32_t o2, uint32_t o1) {
    return Raw(kSingle, 0x00020000, 3,
               {{9, o9, 32},
                {2, o2, static_cast<uint32_t>(rsrc.size())},
                {1, o1, static_cast<uint32_t>(data.size())}},
               body);
  };
  const uint32_t at2 = three + 32;
  const uint32_t at1 = at2 + static_cast<uint32_t>(rsrc.size());
  const std::string good = Stream(kSingle, {{9, fi}, {2, rsrc}, {1, data}});
  auto patched = [&](size_t at, uint32_t value) {
    std::string s = good;
    s.replace(at, 4, U32(value));
    return s;
  };
  // Descriptors 9, 2, 1 with their offsets right for data laid out as 9, 1, 2.
  const std::string reordered =
      Raw(kSingle, 0x00020000, 3,
          {{9, three, 32},
           {2, at2 + static_cast<uint32_t>(data.size()), static_cast<uint32_t>(rsrc.size())},
           {1, at2, static_cast<uint32_t>(data.size())}},
          fi + data + rsrc);
  return {
      {"version 1", patched(4, 0x00010000), &MsgFiles::AppleBadHeader, true},
      {"wrong magic", patched(0, 0x00051601), &MsgFiles::AppleBadHeader, true},
      {"1001 entries", Raw(kDouble, 0x00020000, 1001, {}, ""), &MsgFiles::AppleBadHeader, true},
      {"entries overlap", threeEntries(three, three + 16, at1), &MsgFiles::AppleEntryMisplaced,
       true},
      {"gap between entries", threeEntries(three, at2 + 4, at1 + 4), &MsgFiles::AppleEntryMisplaced,
       true},
      {"offset inside the header", threeEntries(0, at2, at1), &MsgFiles::AppleEntryMisplaced, true},
      {"offset past the end", threeEntries(three, at2, 0xFFFFFF00), &MsgFiles::AppleEntryMisplaced,
       true},
      {"data in another order than the descriptors", reordered, &MsgFiles::AppleEntryMisplaced,
       true},
      // The next entry would start past what a 32-bit offset holds; its field shows the wrapped
      // value, which a reader that added in 32 bits would take for a valid offset.
      {"lengths wrap past 4 GiB",
       Raw(kSingle, 0x00020000, 2, {{2, 50, 0xFFFFFFF0}, {1, 50u + 0xFFFFFFF0u, 4}}, "abcd"),
       &MsgFiles::AppleEntryTooLarge, true},
      {"data fork twice", Raw(kSingle, 0x00020000, 2, {{1, 50, 2}, {1, 52, 2}}, "abcd"),
       &MsgFiles::AppleEntryTwice, true},
      {"resource fork twice", Raw(kDouble, 0x00020000, 2, {{2, 50, 2}, {2, 52, 2}}, "abcd"),
       &MsgFiles::AppleEntryTwice, true},
      {"empty stream", "", &MsgFiles::ApplePrematureEnd, true},
      {"header cut short", good.substr(0, 20), &MsgFiles::ApplePrematureEnd, true},
      {"descriptors cut short", good.substr(0, 26 + 12 + 5), &MsgFiles::ApplePrematureEnd, true},
      {"cut between descriptors and data", good.substr(0, three), &MsgFiles::ApplePrematureEnd,
       false},
      {"cut inside the resource fork", good.substr(0, at2 + 3), &MsgFiles::ApplePrematureEnd,
       false},
      {"cut inside the data fork", good.substr(0, good.size() - 1), &MsgFiles::ApplePrematureEnd,
       false},
      {"data fork longer than the stream",
       Raw(kSingle, 0x00020000, 2, {{9, 50, 32}, {1, 82, 0x7FFFFFFF}}, fi + "short"),
       &MsgFiles::ApplePrematureEnd, false},
      {"bytes after the last entry", good + "x", &MsgFiles::AppleCorrupted, false},
  };
}

}  // namespace files::testing
