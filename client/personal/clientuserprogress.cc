// ClientUserProgress: console progress lines for every indicator.
#include "client/personal/clientuserprogress.h"

#include "client/user/clientprogresstext.h"

ClientProgress* ClientUserProgress::CreateProgress(int) { return ClientProgressText::Create(); }

int ClientUserProgress::ProgressIndicator() { return 1; }
