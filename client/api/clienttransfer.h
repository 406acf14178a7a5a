// ClientTransfer: the parallel file transfer a ClientUser may carry in place of the client's own
// threaded one.
#pragma once

class ClientApi;
class ClientUser;
class Error;
class StrArray;
class StrDict;

// Owned by the ClientUser it is attached to (ClientUser::AttachTransfer).
class ClientTransfer {
 public:
  virtual ~ClientTransfer() = default;

  // Runs the server command (here always "transmit") with the arguments and protocol variables on
  // threads extra connections made from api; reports through user and e. Returns the number of
  // tasks that failed.
  virtual int Transfer(ClientApi* api, ClientUser* user, const char* command, StrArray* arguments,
                       StrDict* variables, int threads, Error* e) = 0;
};
