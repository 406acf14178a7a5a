// The message markup: expanding a format against a dictionary of variables. Error::Fmt uses it for
// every message; the client engine fills its external tools' command templates with it.
#pragma once

#include "support/strbuf.h"

class StrDict;

// Appends the format expanded against the dictionary (null: no variables):
//   "%%"                a single '%'
//   "%'text'%"          text, unexpanded; it ends at the first quote followed by '%'
//   "%name%"            the variable's value (looked up by at most the first 63 bytes of the name);
//                       nothing when absent
//   "[pre%name%suf|alt]"  pre, value and suf when the variable is present and not empty, else alt
//                       (nothing without '|'); only the first variable of a group is expanded
// Malformed markup (a '%' or a quote that is never closed, a group without ']' after its variable)
// ends the expansion: the rest of the format from the start of that element is copied unchanged.
// Never reads outside the format's length. The dictionary may hand back views that a later lookup
// overwrites; each is copied out before the next lookup.
void AppendMarkupExpanded(StrBuf* out, const StrPtr& format, StrDict* dict);

// Appends the format with every "%'text'%" replaced by text; "%%", "%name%" and an unclosed quote
// stay as they are. The form formats travel in when sent to the server.
void AppendMarkupUnquoted(StrBuf* out, const StrPtr& format);
