// Catalog records of the RPC layer: message framing and parsing, the connection and its dispatcher.
#include "support/messages/msgrpc.h"

// Codes are written in hexadecimal: severity, argument count, generic code, then subsystem and
// subcode. Records follow in the order of the header.
const ErrorId MsgRpc::NotClientServer = {0x30260C06,
                                         "RpcTransport: partner is not a Quorvale client/server."};
const ErrorId MsgRpc::PartialMessage = {0x30260C08, "RpcTransport: partial message read"};
const ErrorId MsgRpc::BufferTooBig = {0x40260C12, "Rpc buffer too big to send!"};
const ErrorId MsgRpc::Reconnect = {0x40260C09, "Can't connect an existing connection!"};
const ErrorId MsgRpc::Unopened = {0x40260C14, "Connection attempt on unopened rpc!"};
const ErrorId MsgRpc::PartnerExited = {0x30260C01, "Partner exited unexpectedly."};
const ErrorId MsgRpc::Unregistered = {0x41260C13, "Internal function '%function%' unregistered!"};
const ErrorId MsgRpc::OperationFailed = {0x31260C07, "Operation '%operation%' failed."};
const ErrorId MsgRpc::MessageTooBig = {
    0x32260C80, "RpcTransport: message of %size% bytes is larger than rpc.recv.maxbody (%limit%)."};
const ErrorId MsgRpc::TooManyVariables = {
    0x31260C81, "RpcTransport: message has more than rpc.recv.maxvars (%limit%) variables."};
