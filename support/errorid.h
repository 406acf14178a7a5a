// ErrorId, the static message record of the catalog, and the severities every Error is graded by.
// A record is named in code by its catalog entry (MsgSupport::NoParm), never found by its code.
#pragma once

#include <cstdint>

// Severities, ordered: adding a message never lowers an Error's severity.
enum ErrorSeverity {
  E_EMPTY = 0,
  E_INFO = 1,
  E_WARN = 2,
  E_FAILED = 3,
  E_FATAL = 4,
};

// The name of a severity in text: "empty", "info", "warning", "error" (E_FAILED and E_FATAL alike).
// Values outside the table (a peer may send any number) read as "error" above E_FATAL and "empty"
// below E_EMPTY.
const char* ErrorSeverityName(int severity);

// Packs the fields of a message code. Catalog sources write codes in hexadecimal; this is for tests
// and for readers that rebuild a code from separate fields.
constexpr uint32_t MakeErrorCode(int severity, int generic, int subsystem, int subcode,
                                 int argCount) {
  return (static_cast<uint32_t>(severity & 0xF) << 28) |
         (static_cast<uint32_t>(argCount & 0xF) << 24) |
         (static_cast<uint32_t>(generic & 0xFF) << 16) |
         (static_cast<uint32_t>(subsystem & 0x3F) << 10) | static_cast<uint32_t>(subcode & 0x3FF);
}

// A message record: a 32-bit code and a NUL-terminated format in the markup that Error::Fmt
// expands. Catalog records are constant and live for the whole run; an Error copies the two fields,
// so a record read from a peer may point into a dictionary or a buffer (see Error).
struct ErrorId {
  uint32_t code;
  const char* fmt;

  // Bits 0-9: the message's number within its subsystem.
  int SubCode() const { return static_cast<int>(code & 0x3FF); }
  // Bits 10-15.
  int SubSystem() const { return static_cast<int>((code >> 10) & 0x3F); }
  // Bits 16-23: a small category number, 0 when none.
  int Generic() const { return static_cast<int>((code >> 16) & 0xFF); }
  // Bits 24-27: how many positional arguments the format takes.
  int ArgCount() const { return static_cast<int>((code >> 24) & 0xF); }
  // Bits 28-31.
  int Severity() const { return static_cast<int>((code >> 28) & 0xF); }
  // Bits 0-15: subsystem and subcode together; what Error::CheckId compares.
  int UniqueCode() const { return static_cast<int>(code & 0xFFFF); }
};
