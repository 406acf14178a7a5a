// ClientUserProgress: a console ClientUser whose progress indicators are console lines.
#pragma once

#include "client/api/clientuser.h"

// A ClientProgressText for every indicator asked for (null while another line is showing), and a
// progress indicator sent with every command.
class ClientUserProgress : public ClientUser {
 public:
  ClientUserProgress() : ClientUser(0) {}
  ClientProgress* CreateProgress(int type) override;
  int ProgressIndicator() override;
};
