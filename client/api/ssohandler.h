// SsoHandler: the single-sign-on answerer a host may attach to its ClientUser, asked by
// "client-SSO" before any outside single-sign-on command.
#pragma once

class StrBuf;
class StrDict;

// Owned by the ClientUser it is attached to (ClientUser::AttachSsoHandler). Called on the thread
// that runs the command.
class SsoHandler {
 public:
  // The answers of Authorize.
  enum Status : int {
    kPass = 0,        // the answer in result logs the user in
    kFail = 1,        // refused; result may say why
    kUnset = 2,       // no single sign-on configured
    kExit = 3,        // stop the login without an answer
    kNotHandled = 4,  // go on with the configured outside command
  };

  virtual ~SsoHandler() = default;

  // Answers the server's request: variables holds the request's variables; at most maxLength bytes
  // go into result (the caller passes 131072).
  virtual int Authorize(StrDict* variables, int maxLength, StrBuf* result) = 0;
};
