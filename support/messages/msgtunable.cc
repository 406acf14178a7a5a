// Catalog records for checking tunable lists.
#include "support/messages/msgtunable.h"

// Subsystem 1 (support), subcodes from 1000 up so they stay clear of the support group's own.
const ErrorId MsgTunable::Unknown = {0x310007E8, "Unknown tunable '%name%'."};
const ErrorId MsgTunable::NoValue = {0x310007E9,
                                     "Tunable '%name%' needs a value, as in name=value."};
const ErrorId MsgTunable::NotNumber = {
    0x320007EA,
    "Tunable '%name%' takes a number (digits, an optional '-' and K or M suffix), not '%value%'."};
const ErrorId MsgTunable::OutOfRange = {
    0x340007EB, "Tunable '%name%' value '%value%' is outside its range %min% to %max%."};
