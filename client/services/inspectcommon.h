// Operations the workspace inspection services share (file services, reconcile, matching and the
// alternate-sync agent): internal to client/services.
#pragma once

#include <cstdint>
#include <memory>

#include "support/strbuf.h"

class Client;
class Error;
class FileSys;

namespace services::internal {

// Records a failure under the handle name (no object kept), for "client-Ack" to read.
void MarkHandleFailed(Client* client, const StrPtr* handle);

// The number of names in the directory at path; 0 when it is not a directory. A listing that
// fails leaves its reason in e.
int CountDirectoryEntries(const StrPtr& path, Error* e);

// Whether the ignore rules reject the path as a file (directory false) or directory; reads the
// ignore-file setting and the configuration-file name of the client.
bool Ignored(Client* client, const StrPtr& path, bool directory);

// The value as a 64-bit decimal (blanks, one sign, digits and nothing else); def when absent, not
// a decimal or beyond the 64-bit range. ok (when given) says whether it was one.
int64_t ReadInt64(const StrPtr* value, int64_t def, bool* ok = nullptr);

// "atoi" of a text: leading blanks, an optional sign, decimal digits; 0 when there are none.
// Saturates at the 64-bit range.
int64_t AtoI64(const StrPtr* value);

// A binary file object at path with the client's content character set (the caller owns it).
FileSys* MakeProbe(Client* client, const StrPtr& path);

// "path" of the received message made into a file object of "type" (parsed; a parse error is
// cleared below server level 54 and means no file object at 54 or above, left in e) and
// "utf8bom". Null when refused (already reported, e clear) or on a parse error.
FileSys* MakeFileFromMessage(Client* client, const StrPtr& path, Error* e);

}  // namespace services::internal
