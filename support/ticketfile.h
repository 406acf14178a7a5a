// The ticket and trust files: one record per line, "address=user:value", holding the tickets of
// logins (ticket file) and the accepted key fingerprints of TLS servers (trust file).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/strbuf.h"

class Error;

struct TicketEntry {
  StrBuf address;
  StrBuf user;
  StrBuf value;
  int32_t removed = 0;
};

// One object serves one operation: the first GetTicket, ListUser or UpdateTicket prepares it, and
// any later operation on the same object does nothing (and returns none). Callers make a new object
// for every operation. An empty path or one that names a directory makes every operation do
// nothing.
//
// Reading a record: the address is the text before the first '='. When the text after it begins
// with a pseudo-user ("**++**", "++++++" or "******") the user ends at the first ':' after the '=',
// so a fingerprint may hold colons; otherwise at the last ':' of the line, so a user name may hold
// colons and a ticket may not. Lines without '=', or without ':' after it, are skipped; a line may
// end in LF or CR LF.
//
// Matching (address, user): an address without ':' is given "localhost:" in front; the entry's
// address must equal it ignoring ASCII case, and its user must equal the given one under the case
// mode, unless either is "******". The first match in file order wins.
//
// Concurrency: updates hold the file's lock (the path + ".lck", see support/lockedreplace.h) from
// the read to the rename of the rewritten file, so a concurrent update never loses another's
// record; reads take no lock and see the old or the new file whole.
class TicketFile {
 public:
  // The pseudo-users.
  static constexpr char kTrustedUser[] = "**++**";
  static constexpr char kReplacementUser[] = "++++++";
  static constexpr char kAnyUser[] = "******";

  explicit TicketFile(const StrPtr& path);
  ~TicketFile();
  TicketFile(const TicketFile&) = delete;
  TicketFile& operator=(const TicketFile&) = delete;

  // The value of the first matching entry, or null. The text lives as long as the object.
  const char* GetTicket(const StrPtr& address, const StrPtr& user);
  // Appends address + " " + value + "\n" for every entry whose user is exactly user.
  void ListUser(const StrPtr& user, StrBuf* out);
  // Under the file's lock: with remove, marks the first matching entry removed; otherwise gives
  // the first matching entry the value and this user, or appends a new entry. Then rewrites the
  // file (a temporary file beside it renamed over it; the file ends owner-read-only). Errors: the
  // lock messages (nothing is touched then), "open for read" when an existing file cannot be read
  // (it is not rewritten, so no record is lost), "write" with EINVAL for a record that would not
  // read back as written (a field that holds a line break or NUL, an address that holds '=', a
  // value with ':' beside a user that is not a pseudo-user, a pseudo-user followed by ':'), and
  // the write and rename messages of support/lockedreplace.h.
  void UpdateTicket(const StrPtr& address, const StrPtr& user, const StrPtr& value, int remove,
                    Error* e);

  // Parses one line (without its line end) into entry; false for a line that holds no record.
  static bool ParseLine(const StrPtr& line, TicketEntry* entry);
  // The address as records store it: "localhost:" in front when it has no ':'.
  static void NormalizeAddress(const StrPtr& address, StrBuf* out);

  // The mode the file is left with.
  static constexpr unsigned kFileMode = 0400;

 private:
  bool Init();
  // 0, ENOENT for a missing file (an empty list), or the errno of a file that cannot be read.
  int ReadFile();
  bool WriteFile(Error* e);
  TicketEntry* Match(const StrPtr& address, const StrPtr& user);

  StrBuf path_;
  bool used_ = false;
  std::vector<std::unique_ptr<TicketEntry>> entries_;
};
