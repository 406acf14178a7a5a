// ExtensionHost: what a client-side extension may read of the client that runs it. The client
// engine implements it over its Client; the extension layer reads nothing else of the engine.
#pragma once

class EnvSettings;
class StrPtr;

// Owned by the client it describes and valid as long as that client. Every call runs on the thread
// that runs the client's commands; the texts returned stay valid until the setting changes.
class ExtensionHost {
 public:
  virtual ~ExtensionHost() = default;

  // The seven settings an extension copies into every client it makes, in the order they are
  // applied there.
  virtual const StrPtr& GetPort() = 0;
  virtual const StrPtr& GetLanguage() = 0;
  virtual const StrPtr& GetHost() = 0;
  virtual const StrPtr& GetUser() = 0;
  virtual const StrPtr& GetVersion() = 0;
  virtual const StrPtr& GetCharset() = 0;
  virtual const StrPtr& GetClient() = 0;

  // The working directory, where extension discovery starts.
  virtual const StrPtr& GetCwd() = 0;
  // The settings environment; its CharSet() is the character set of file and registry texts.
  virtual EnvSettings* GetEnviro() = 0;
  // The arguments of the command being run; GetArgv is null past the last one.
  virtual int GetArgc() = 0;
  virtual const StrPtr* GetArgv(int i) = 0;
  // The password or ticket the client would send.
  virtual const StrPtr& GetPassword() = 0;
  // The variable "zerosync" of the message being handled; null when it has none.
  virtual const StrPtr* ReceivedZeroSync() = 0;
};
