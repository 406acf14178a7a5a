// KeepAlive: the break callback a connection asks while it waits, so that a long receive can be
// stopped from outside (a user interrupt, a cancelled command), and the base of every transport.
#pragma once

// The class itself lives in support/, where the waits for child processes ask it too.
//
// The client engine hands one to a connection; the transports ask it after every wait of their
// duplex step while they want input, and end the step with "TCP receive interrupted by client."
// when it answers 0. The RPC layer and the transports never own it. A period below 1 leaves the
// asking transport on its own step (500 ms, or net.maxwait when that is shorter).
#include "support/keepalive.h"
