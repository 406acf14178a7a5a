// Catalog records of the network layer: server addresses, endpoints, transports and the byte
// stream.
#include "support/messages/msgnet.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and
// subcode. Records follow in the order of the header.
const ErrorId MsgNet::BadZ7Port = {0x41260C46, "Z7PORT for this server is not valid: %z7port%."};
const ErrorId MsgNet::NoPortInAddress = {
    0x31011EA0, "This network address '%addr%' does not include a port name or number."};
const ErrorId MsgNet::TcpRecvFailed = {0x30260C0F, "TCP receive failed."};
const ErrorId MsgNet::TcpSendFailed = {0x30260C10, "TCP send failed."};
const ErrorId MsgNet::TcpRecvInterrupted = {0x30260C15, "TCP receive interrupted by client."};
const ErrorId MsgNet::TcpMaxWait = {
    0x32260C27, "TCP %operation% exceeded maximum configured duration of %seconds% seconds."};
const ErrorId MsgNet::TcpNotSsl = {0x30260C1F,
                                   "Failed client SSL connection setup, server not using SSL."};
const ErrorId MsgNet::TcpAcceptFailed = {0x30260C0B, "TCP connection accept failed."};
const ErrorId MsgNet::TcpConnectFailed = {0x31260C0C, "TCP connect to %host% failed."};
const ErrorId MsgNet::TcpListenFailed = {0x31260C0E, "TCP listen on %service% failed."};
const ErrorId MsgNet::TcpPortRange = {0x31260C16, "TCP port number %service% is out of range."};
const ErrorId MsgNet::LookupFailed = {0x31260C25, "%errortext%"};
const ErrorId MsgNet::DeflateFailed = {0x40210410, "Deflate failed!"};
const ErrorId MsgNet::DeflateInitFailed = {0x40210412, "DeflateInit failed!"};
const ErrorId MsgNet::InflateFailed = {0x40210413, "Inflate failed!"};
const ErrorId MsgNet::InflateInitFailed = {0x40210414, "InflateInit failed!"};
