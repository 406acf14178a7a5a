// NetSslTransport: the RPC byte stream over TLS on a TCP socket (OpenSSL 3.0), with its own
// handshake loop and time-out, the non-blocking TLS duplex step and the TLS close; and the two
// process-wide contexts every TLS connection is made from.
#pragma once

#include <openssl/ssl.h>

#include "net/nettcptransport.h"
#include "support/strbuf.h"

class Error;
class NetSslCredentials;
class TickTimer;

// The socket, its options, the address texts, the shutdown and the FIN wait are the TCP
// transport's. A connection is never used in the clear: until the handshake has succeeded the
// duplex step moves no application byte, a failed handshake leaves no SSL object (the next step
// tries again and fails the same way), and a peer that closes without a TLS close notification is
// an error, not an end of data. The one exception is the accepting side's plain-TCP peer, which
// gets the refusal message in the clear.
//
// Secrets: nothing of the session (keys, the key log's lines, application data) is traced at any
// debug level; traces name steps, versions, ciphers, certificate names and byte counts only.
//
// Waits: a duplex step first reads and writes without asking the system; only a pass that moved
// nothing waits, in a poll, or, when the step only receives, inside the receive on the socket made
// blocking with the wait's limit as its receive time-out. Every other transfer passes MSG_DONTWAIT
// (see netsslsocketbio.h). Input the library or the BIO already holds is read without a wait. The
// break callback is asked as the TCP transport asks it: after the waits of a step that wants input,
// and before a step once a poll period has passed since the last question.
//
// Threads: a transport and its SSL object are used by one thread; the contexts are shared by all
// connections and created once, each under its own mutex.
class NetSslTransport : public NetTcpTransport {
 public:
  // The connecting side; makes and owns empty credentials.
  NetSslTransport(int socket, bool accepted);
  // The accepting side; uses the endpoint's credentials without owning them (makes its own when
  // given none).
  NetSslTransport(int socket, bool accepted, NetSslCredentials* credentials);
  ~NetSslTransport() override;

  // NetTransport / NetTcpTransport.
  void SetupSocket() override;
  void MoreSetupSocket() override;
  int CheckAcceptHandshake(Error* e) override;
  void DoHandshake(Error* e) override;
  int Close() override;
  void EncryptionText(StrBuf* out) override { out->Set(encryptionText_); }
  void PeerFingerprint(StrBuf* out) override;
  NetSslCredentials* SslCredentials() override { return credentials_; }
  // A TLS write can need the peer's input first, which a writable socket does not show.
  bool CanSendWithoutWaiting() override { return false; }
  int SendOrReceive(NetIoWindow& window, Error* sendError, Error* recvError) override;
  void SetNagle(int mode) override;
  // Also alive while input taken from the socket waits to be read, whatever the socket shows.
  int ShouldContinue() override;

  // The negotiated protocol ("TLSv1.3") and cipher; empty before the handshake.
  StrBuf ProtocolText() const;
  StrBuf CipherText() const;
  bool HandshakeDone() const { return ssl_ != nullptr; }

  // --- The process-wide contexts

  // Makes the client context if it does not exist yet.
  static void SslClientInit(Error* e);
  // Makes the server context from this transport's credentials if it does not exist or a reload
  // was requested.
  void SslServerInit(Error* e);
  // A context with the shared settings; name is "Client" or "Server". Null on failure.
  static SSL_CTX* CreateContext(const char* name);
  // Trusted roots: ssl.client.ca.path (a file or a hashed directory), else the system's default
  // locations (SSL_CERT_FILE / SSL_CERT_DIR when set).
  static void LoadSystemCACerts(SSL_CTX* ctx);
  static void RequestServerReload();
  // "major.minor.patch" of an OpenSSL version number.
  static StrBuf FormatOpenSslVersion(unsigned long version);
  // The contexts, null until made (for tests and the identity check's chain store).
  static SSL_CTX* ClientContext();
  static SSL_CTX* ServerContext();
  // Frees both contexts, so the next connections make them again from the tunables and
  // credentials as they are then. For tests only, while no connection exists.
  static void ResetContextsForTest();

 private:
  void InitTls(NetSslCredentials* credentials, bool owns);
  bool SslHandshake(Error* e);
  void HandshakeFailed(Error* e);
  void Trace(int level, const char* label, bool ok);
  // Whether the library or the BIO holds input taken from the socket and not yet read.
  bool HoldsInput() const;
  // The duplex step's checks after a wait: each sets its message and returns true when it ends
  // the step.
  bool MaxWaitExpired(TickTimer& timer, int maxwait, bool doRead, Error* sendError,
                      Error* recvError);
  bool Interrupted(bool doRead, Error* recvError);

  BIO* bio_ = nullptr;
  SSL* ssl_ = nullptr;
  StrBuf encryptionText_;
  bool peerNotTls_ = false;
  bool ownsCredentials_ = false;
  NetSslCredentials* credentials_ = nullptr;
  StrBuf cipherList_;
  StrBuf cipherSuites_;
  // Steps since a read tried without waiting found nothing (0: the last one found input).
  int idleReads_ = 0;
};
