// The quiet user: reported errors go to the caller's Error, all other output nowhere.
#include "client/user/clientusernull.h"

#include "support/error.h"

void ClientUserNULL::HandleError(Error* e) {
  // A caller reporting its own Error back must not copy it onto itself.
  if (!error_ || !e || e == error_) return;
  error_->CopyFrom(*e);
  error_->Snap();
}

void ClientUserNULL::OutputError(const char*) {}

void ClientUserNULL::OutputInfo(char, const char*) {}

void ClientUserNULL::OutputText(const char*, int) {}
