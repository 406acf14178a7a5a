// Operations the workspace inspection services share.
#include "client/services/inspectcommon.h"

#include <cctype>
#include <climits>
#include <memory>

#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/filetypes.h"
#include "files/filesys.h"
#include "files/ignore/ignorerules.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/strarray.h"

namespace services::internal {

// Gives the inspection services their file objects, directory counts, ignore verdicts and numbers,
// and records failed handles. Settings and message variables are read from the Client on each
// call, and nothing is kept here between calls. The two number readers share one parser: ReadInt64
// first checks the whole text, while AtoI64 takes whatever number the text starts with.
void MarkHandleFailed(Client* client, const StrPtr* handle) {
  if (!handle) return;
  auto* mark = new LastChance;
  if (!client->Handles()->Install(*handle, mark, nullptr)) {
    delete mark;
    return;
  }
  mark->SetErrorFlag(1);
  delete mark;
}

int CountDirectoryEntries(const StrPtr& path, Error* e) {
  std::unique_ptr<FileSys> dir(FileSys::MakeForType(TYPE_BINARY));
  if (!dir) return 0;
  dir->SetPath(path);
  const int st = dir->Stat();
  // A symbolic link counts as 0 even if it is also reported as a directory, so its target is not
  // listed.
  if (!(st & STAT_DIR) || (st & STAT_SYMLINK)) return 0;
  std::unique_ptr<StrArray> names(dir->ScanDirectory(e));
  if (e->Test() || !names) return 0;
  return names->Size();
}

bool Ignored(Client* client, const StrPtr& path, bool directory) {
  IgnoreRules* rules = client->GetIgnore();
  if (!rules) return false;
  // Asked for every name a scan meets: the settings are read in place, not copied.
  const StrPtr& files = client->GetIgnoreFile();
  const char* config = client->GetEnviro() ? client->GetEnviro()->Get("Z7CONFIG") : nullptr;
  const StrPtr configName(config ? config : "");
  // An unset variable goes on as a null pointer, which keeps it distinct from one set to an empty
  // text.
  const StrPtr* name = config ? &configName : nullptr;
  return directory ? rules->RejectDir(path, files, name, nullptr)
                   : rules->RejectFile(path, files, name, nullptr);
}

namespace {

// Leading blanks, one sign, digits; saturates at the 64-bit range and says so.
int64_t ParseLeading(const StrPtr* value, bool* overflow) {
  *overflow = false;
  const char* p = value->Text();
  const char* end = p + value->Length();
  while (p < end &&
         (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f'))
    ++p;
  bool negative = false;
  // Takes one sign at most: "+-5" stops at the minus and gives 0.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  uint64_t v = 0;
  // The negative side reaches one further: 9223372036854775808 fits only after a minus.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > limit) {
      *overflow = true;
      v = limit;
      break;
    }
  }
  // The magnitude 2^63 has no positive int64_t form to negate, so INT64_MIN is returned directly.
  if (negative) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace

int64_t ReadInt64(const StrPtr* value, int64_t def, bool* ok) {
  // Cleared first, so every early return reports failure.
  if (ok) *ok = false;
  if (!value || !value->IsDecimalNumber(false)) return def;
  bool overflow = false;
  const int64_t v = ParseLeading(value, &overflow);
  if (overflow) return def;
  if (ok) *ok = true;
  return v;
}

int64_t AtoI64(const StrPtr* value) {
  if (!value) return 0;
  bool overflow = false;
  // The overflow flag is dropped here. "12abc" gives 12, where ReadInt64 returns def.
  return ParseLeading(value, &overflow);
}

FileSys* MakeProbe(Client* client, const StrPtr& path) {
  FileSys* f = client->CurrentUser()->File(TYPE_BINARY);
  // The user object is asked first; the stock file object is the fallback when it supplies none.
  if (!f) f = FileSys::MakeForType(TYPE_BINARY);
  f->contentCharset_ = client->ContentCharset();
  f->SetPath(path);
  return f;
}

FileSys* MakeFileFromMessage(Client* client, const StrPtr& path, Error* e) {
  const StrPtr* typeCode = client->Find("type");
  const StrPtr* utf8bom = client->Find("utf8bom");
  // Kept apart from e, so an older server's unparsed type leaves e untouched and the type
  // ParseFileType returned is still used.
  Error typeError;
  const uint32_t type = ParseFileType(typeCode, &typeError);
  if (typeError.Test()) {
    if (client->ServerLevel() >= 54) {
      e->MergeFrom(typeError);
      return nullptr;
    }
  }
  return client->MakeClientFile(path, type, utf8bom, e);
}

}  // namespace services::internal
