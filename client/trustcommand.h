// The local "trust" command: shows, adds and removes the fingerprints of a TLS server's key in the
// trust file, so that later connections can check the server's identity. It never reaches the
// server; Client::RunTag hands it the open connection with the command's arguments.
#pragma once

class Client;
class ClientUser;
class Error;
class StrPtr;

// Runs "trust" with the arguments readable as the received message of client (Client::RunTag
// loops them back first). Output goes to ui; trust-file failures stay in e for the caller to
// report; a refused key counts one error on the client.
void RunTrustCommand(Client* client, ClientUser* ui, Error* e);

// True when text is a key fingerprint as the trust file records it: 20 byte pairs of hexadecimal
// digits separated by ':'. Either case is accepted.
bool IsKeyFingerprint(const StrPtr& text);
