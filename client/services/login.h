// The login services the server drives: the challenge answer ("client-Crypto"), a new password or
// ticket ("client-SetPassword"), single sign-on ("client-SSO"), the connection test
// ("client-Ping"), and the prompt ("client-Prompt") whose password answers are transformed before
// they are sent.
#pragma once

class Client;
class Error;
class Rpc;
class StrBuf;
class StrPtr;

// "client-Crypto": answers the server's "token" with MD5 digests of the resolved password (and of
// the password as given when that differs) to the function named by "confirm".
void ClientCrypto(Rpc* rpc, Error* e);
// "client-SetPassword": takes a new password or ticket (unmasked with "digest"), and stores it in
// the ticket file (login, logout), shows it ("output") or stores it as the protected Z7PASSWD.
void ClientSetPassword(Rpc* rpc, Error* e);
// "client-SSO": the single-sign-on answer, from the user's attached SsoHandler or the Z7LOGINSSO
// command, as "status" and "sso" to "confirm".
void ClientSSO(Rpc* rpc, Error* e);
// "client-Ping": "desc" of the asked size and the request's echo to "dm-Ping".
void ClientPing(Rpc* rpc, Error* e);
// "client-Prompt": asks the current user (or reuses the last answer) and replies with the answer,
// digested for a password prompt, transformed with "digest" or "mangle".
void ClientPrompt(Rpc* rpc, Error* e);

// The "digest"/"mangle" transformation of a non-empty prompt answer, reading those variables of the
// received message; answer becomes what is sent. False after a mangler failure (in e), when
// nothing may be sent.
bool TransformPromptAnswer(Client* client, StrBuf* answer, Error* e);

// The largest single-sign-on answer kept, in bytes.
inline constexpr int kSsoMaxAnswer = 131072;
