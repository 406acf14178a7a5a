// Catalog records of the character-set layer.
#include "support/messages/msgcharset.h"

const ErrorId MsgCharSet::NoTrans = {0x22040401,
                                     "No Translation for parameter '%arg%' value '%value%'!"};
