// Reading, matching and rewriting the records of a ticket or trust file.
#include "support/ticketfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "support/error.h"
#include "support/lockedreplace.h"

namespace {

bool StartsWithPseudoUser(std::string_view rest) {
  for (std::string_view pseudo :
       {std::string_view(TicketFile::kTrustedUser), std::string_view(TicketFile::kReplacementUser),
        std::string_view(TicketFile::kAnyUser)})
    if (rest.starts_with(pseudo)) return true;
  return false;
}

bool HasLineBreakOrNul(const StrPtr& s) {
  return s.View().find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The record as a line of the file, without its line end.
void FormatRecord(const StrPtr& address, const StrPtr& user, const StrPtr& value,
                  std::string* out) {
  out->append(address.View()).append("=").append(user.View()).append(":");
  out->append(value.View());
}

// Whether the record, written as a line, reads back as the same one record. A line break would add
// records of its own; an address with '=', a ticket with ':' beside an ordinary user, or a user
// that begins with a pseudo-user and holds ':' would move text from one field into another.
bool RecordReadsBack(const StrPtr& address, const StrPtr& user, const StrPtr& value) {
  if (HasLineBreakOrNul(address) || HasLineBreakOrNul(user) || HasLineBreakOrNul(value))
    return false;
  std::string line;
  FormatRecord(address, user, value, &line);
  TicketEntry back;
  return TicketFile::ParseLine(StrPtr(line.data(), static_cast<uint32_t>(line.size())), &back) &&
         back.address == address && back.user == user && back.value == value;
}

}  // namespace

TicketFile::TicketFile(const StrPtr& path) : path_(path) {}

TicketFile::~TicketFile() = default;

void TicketFile::NormalizeAddress(const StrPtr& address, StrBuf* out) {
  out->Clear();
  if (!std::memchr(address.Text(), ':', address.Length())) out->Append("localhost:");
  out->Append(address);
}

bool TicketFile::ParseLine(const StrPtr& line, TicketEntry* entry) {
  const std::string_view text = line.View();
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view rest = text.substr(eq + 1);
  size_t colon = StartsWithPseudoUser(rest) ? rest.find(':') : rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  entry->address.Set(text.data(), static_cast<uint32_t>(eq));
  entry->user.Set(rest.data(), static_cast<uint32_t>(colon));
  entry->value.Set(rest.data() + colon + 1, static_cast<uint32_t>(rest.size() - colon - 1));
  entry->removed = 0;
  return true;
}

bool TicketFile::Init() {
  if (used_) return false;
  used_ = true;
  if (path_.Length() == 0) return false;
  struct stat st;
  if (stat(path_.Text(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  entries_.clear();
  return true;
}

int TicketFile::ReadFile() {
  std::string text;
  int rc = ReadSmallFile(path_.Text(), &text);
  if (rc) return rc;
  for (std::string_view line : platform::registry::SplitLines(text)) {
    auto entry = std::make_unique<TicketEntry>();
    if (ParseLine(StrPtr(line.data(), static_cast<uint32_t>(line.size())), entry.get()))
      entries_.push_back(std::move(entry));
  }
  return 0;
}

TicketEntry* TicketFile::Match(const StrPtr& address, const StrPtr& user) {
  StrBuf want;
  NormalizeAddress(address, &want);
  const bool anyUser = user == kAnyUser;
  for (const auto& entry : entries_) {
    if (entry->removed || entry->address.CompareFolded(want) != 0) continue;
    // Fields read as C strings, as the address and user comparisons below do: a NUL ends the
    // pseudo-user too, or a record would match by address but not by user.
    if (anyUser || StrPtr(entry->user.Text()) == kAnyUser ||
        entry->user.CompareByCaseMode(user) == 0)
      return entry.get();
  }
  return nullptr;
}

const char* TicketFile::GetTicket(const StrPtr& address, const StrPtr& user) {
  if (!Init()) return nullptr;
  ReadFile();
  const TicketEntry* found = Match(address, user);
  return found ? found->value.Text() : nullptr;
}

void TicketFile::ListUser(const StrPtr& user, StrBuf* out) {
  if (!Init()) return;
  ReadFile();
  for (const auto& entry : entries_) {
    if (entry->user != user) continue;
    out->Append(entry->address).AppendChar(' ').Append(entry->value).AppendChar('\n');
  }
}

void TicketFile::UpdateTicket(const StrPtr& address, const StrPtr& user, const StrPtr& value,
                              int remove, Error* e) {
  if (!Init()) return;
  StrBuf stored;
  NormalizeAddress(address, &stored);
  // A removal writes nothing of its own; a stored record must read back as it was given.
  if (!remove && !RecordReadsBack(stored, user, value)) {
    e->SetOsError("write", path_.Text(), EINVAL);
    return;
  }
  FileLock lock;
  if (!lock.Acquire(path_, e)) return;
  int rc = ReadFile();
  if (rc && rc != ENOENT) {
    // Rewriting from a partial read would drop the records that were not read.
    e->SetOsError("open for read", path_.Text(), rc);
    return;
  }
  if (remove) {
    if (TicketEntry* found = Match(address, user)) found->removed = 1;
  } else if (TicketEntry* found = Match(address, user)) {
    found->value.Set(value);
    found->user.Set(user);
  } else {
    auto entry = std::make_unique<TicketEntry>();
    entry->address.Set(stored);
    entry->user.Set(user);
    entry->value.Set(value);
    entries_.push_back(std::move(entry));
  }
  WriteFile(e);
}

bool TicketFile::WriteFile(Error* e) {
  std::string text;
  for (const auto& entry : entries_) {
    if (entry->removed) continue;
    FormatRecord(entry->address, entry->user, entry->value, &text);
    text.append("\n");
  }
  return ReplaceFileText(path_.Text(), text, kFileMode, e);
}
