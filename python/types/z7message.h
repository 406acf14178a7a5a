// The type Z7API.Z7Message: one message of a command, given to output handlers and kept in the
// message list. Its instance layout and NewZ7Message live with the payload
// (python/adapter/messagepayload.h); this file defines the type object.
#pragma once

#include "python/adapter/messagepayload.h"
