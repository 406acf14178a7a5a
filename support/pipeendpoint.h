// PipeEndpoint: the channel to an alternate-sync agent that is already running and named by a
// "pipe:" path. The agent listens on a Unix-domain stream socket at that path; the endpoint
// connects to it, tells how many bytes wait without reading them, reads lines and writes text.
#pragma once

#include "support/strbuf.h"

class Error;

// Failures are reported as the file layer reports them ("open for read/write", "read", "write",
// with the path as argument). An agent that has gone shows up as 0 bytes available and then as the
// end of input, never as an error of Available or ReadLine. Writes never raise SIGPIPE.
//
// An endpoint belongs to one thread.
class PipeEndpoint {
 public:
  explicit PipeEndpoint(const StrPtr& path);
  ~PipeEndpoint();
  PipeEndpoint(const PipeEndpoint&) = delete;
  PipeEndpoint& operator=(const PipeEndpoint&) = delete;

  // Connects to the socket at the path, retrying for a while when the agent's queue of waiting
  // connections is full. On success the endpoint is open. Returns whether e holds an error.
  bool Open(Error* e);
  // Closes the connection when open; not open afterwards.
  void Close(Error* e);
  // The number of bytes waiting, without reading them; 0 when not open or when the agent has gone.
  // Any other failure adds "PeekNamedPipe" / "stdio" and answers 0.
  int Available(Error* e);
  // Moves the next line, without its line feed, from the front of pending (kept by the caller
  // between calls) into line, reading more when pending holds no line feed. At the end of input
  // (or after a failed read, added to e) a last unterminated line is still returned. Returns the
  // line's length; 0 when not open.
  int ReadLine(StrBuf* line, StrBuf* pending, Error* e);
  // Writes all of text when open; nothing otherwise.
  void Write(const StrPtr& text, Error* e);

  bool IsOpen() const { return fd_ >= 0; }
  // The connected socket, -1 when not open: for a caller that waits on it with a time limit.
  int Descriptor() const { return fd_; }

 private:
  StrBuf path_;
  int fd_ = -1;
};
