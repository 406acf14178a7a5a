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
//
// This is StrBuf's markup expansion. It lives here, as a free function, so that the text type does
// not depend on the dictionaries.
void AppendMarkupExpanded(StrBuf* out, const StrPtr& format, StrDict* dict);

// Appends the format with every "%'text'%" replaced by text; "%%", "%name%" and an unclosed quote
// stay as they are. The form formats travel in when sent to the server.
void AppendMarkupUnquoted(StrBuf* out, const StrPtr& format);

// One element of the markup as every reader of it (the expander, the unquoter and Error's
// positional arguments) sees it: the next '%' at or after a position and what it opens.
struct MarkupElement {
  enum Kind {
    kEnd,       // no further '%': the rest is plain text
    kPercent,   // "%%"
    kQuoted,    // "%'text'%"; body is the text
    kVariable,  // "%name%"; body is the name
    kUnclosed,  // a quote or a variable that is never closed: malformed from pct on
  };
  Kind kind;
  const char* pct;  // the '%' that opens the element (end for kEnd)
  const char* body;
  const char* bodyEnd;
  const char* next;  // just past the element's closing '%'
};

// The next element of the markup in [p, end). Reads nothing at or past end.
MarkupElement NextMarkupElement(const char* p, const char* end);
