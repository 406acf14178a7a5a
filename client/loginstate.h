// LoginState: what the login dialogue keeps on the Client between the server's messages: where
// tickets are looked up, which ticket the password came from, and the last prompt answer and
// password digest that a later prompt or a new password may build on.
#pragma once

#include "support/strbuf.h"

// Owned by the Client; used on the thread that runs its commands.
struct LoginState {
  // "serverAddress" of the last "client-Crypto" (empty when it named none): the address tickets
  // are looked up under before the Client's own port.
  StrBuf ticketPort;
  // The address and user of the last ticket found or stored; while they match the lookup, the
  // password is that ticket and the ticket file is not read again.
  StrBuf ticketCachePort;
  StrBuf ticketCacheUser;
  // The last answer given at a prompt, reused by a prompt with "noprompt".
  StrBuf lastAnswer;
  // MD5 (32 upper-case hex digits) of the last password typed at a "digest" prompt, kept for
  // servers of level 20 and above.
  StrBuf lastDigest;

  // What an error forgets: a prompt answer or digest must not outlive a failed exchange.
  void ForgetAnswers() {
    lastAnswer.Clear();
    lastDigest.Clear();
  }
  void ForgetTicketCache() {
    ticketCachePort.Clear();
    ticketCacheUser.Clear();
  }
};
