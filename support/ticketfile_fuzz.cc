// Feeds arbitrary bytes to the ticket-record parser, one line at a time, and traps when a record
// written back in the file's form does not read back as the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "support/ticketfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  for (std::string_view line : platform::registry::SplitLines(all)) {
    TicketEntry entry;
    if (!TicketFile::ParseLine(StrPtr(line.data(), static_cast<uint32_t>(line.size())), &entry))
      continue;
    if (entry.address.Length() + entry.user.Length() + entry.value.Length() + 2 != line.size())
      __builtin_trap();
    std::string again;
    again.append(entry.address.View()).append("=").append(entry.user.View()).append(":");
    again.append(entry.value.View());
    if (again != line) __builtin_trap();
    TicketEntry reread;
    if (!TicketFile::ParseLine(StrPtr(again.data(), static_cast<uint32_t>(again.size())),
                               &reread) ||
        reread.address != entry.address || reread.user != entry.user || reread.value != entry.value)
      __builtin_trap();
  }
  return 0;
}
