// ClientUserNULL: a ClientUser that keeps quiet. Text, info and error output are dropped and each
// error reported to it is copied into the caller's Error, replacing the one before.
#pragma once

#include "client/api/clientuser.h"

class Error;

// Used where a command's output must not reach anyone (the client's internal "discover" command).
// Informational messages are dropped with the rest; binary output still goes to standard output.
class ClientUserNULL : public ClientUser {
 public:
  // e (not owned, may be null) receives a copy of every reported error.
  explicit ClientUserNULL(Error* e = nullptr) : ClientUser(0), error_(e) {}

  void HandleError(Error* e) override;
  void OutputError(const char* text) override;
  void OutputInfo(char level, const char* text) override;
  void OutputText(const char* data, int length) override;

 private:
  Error* error_;
};
