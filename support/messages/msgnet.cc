// Catalog records of the network layer: server addresses, endpoints, transports and the byte
// stream.
#include "support/messages/msgnet.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and
// subcode. Records follow in the order of the header.
const ErrorId MsgNet::BadZ7Port = {0x41260C46, "Z7PORT for this server is not valid: %z7port%."};
const ErrorId MsgNet::NoPortInAddress = {
    0x31011EA0, "This network address '%addr%' does not include a port name or number."};
