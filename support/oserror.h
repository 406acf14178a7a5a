// Operating-system and socket failures as text and as catalog messages: the system's own text for
// an error code, and the Error messages that name an operation, its argument and that text.
#pragma once

#include "support/strbuf.h"

// Codes. Socket failures speak the Windows Sockets numbering (10004 interrupted, 10035 would block,
// 10061 refused, 11001 host not found ...): errno values and address-lookup codes are mapped into
// it once, in platform/wsaerror.h, so the name table, the ranges and the retry rules keep their
// numbers. A code below 10000 is an ordinary system error code (an errno). The "last error" of the
// calling thread is errno: the socket error is errno read through that mapping, and setting one
// stores the errno it stands for (or the number itself when it has none, such as the lookup codes).
//
// Threads: every operation reads and writes only the calling thread's errno.

// out = the system's text for code (strerror, or gai_strerror for the lookup numbers); empty when
// the system has none. Code 0 while errno is EMFILE gives the text of EMFILE, so a caller that lost
// the code of a failed open still reports the usual cause. While the thread's current character set
// is UTF-8 the text is in UTF-8; otherwise it is in the process locale's own encoding.
void FormatOsError(StrBuf* out, int code);
// FormatOsError with the calling thread's errno.
void FormatLastOsError(StrBuf* out);
// FormatOsError with the calling thread's socket error.
void FormatSocketError(StrBuf* out);
// The calling thread's socket error in the socket numbering (errno mapped; 0 when errno is 0).
int GetSocketError();
// Whether the socket error is not 0.
bool SocketErrorPending();
// Stores code as the calling thread's socket error; GetSocketError answers it afterwards.
void SetSocketErrorCode(int code);

// The Windows Sockets constant name of a code from 10001 to 11033 ("WSAECONNREFUSED" for 10061,
// "WSAHOST_NOT_FOUND" for 11001), "NO_ERROR" for a code in that range without a name, and null for
// any other code.
const char* SocketErrorName(int code);

// The Error operations SetOsError, SetSocketError and SetSocketError2 are declared in
// support/error.h and defined with these functions. Each reads the error code before anything else
// and leaves errno as it found it, so a caller may report a failure and still read the code
// afterwards.
