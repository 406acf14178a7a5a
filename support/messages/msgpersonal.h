// Catalog records of the personal-server helper: setting one up, checking a directory and cloning
// from a remote server.
#pragma once

#include "support/errorid.h"

// Our own codes: subsystem 8 (the client), subcodes from 0x3E0 up.
struct MsgPersonal {
  // "ServerHelperApi already refers to a remote Quorvale Server."
  static const ErrorId RefersToRemote;
  // "ServerHelperApi already refers to a local Quorvale Server."
  static const ErrorId RefersToLocal;
  // "CaseFlag must be set to -C0 or -C1"
  static const ErrorId CaseFlag;
  // "Unicode must be set to 0 or 1"
  static const ErrorId UnicodeFlag;
  // "Failed to change to direcitory '%dir%'."
  static const ErrorId ChdirFailed;
  // "Nothing to do - existing dvcs tree at %dir%"
  static const ErrorId ExistingTree;
  // "File locking check failed, Quorvale server can not run."
  static const ErrorId LockCheckFailed;
  // "\nz7d server failed to initialize.  A 2015.1 or later z7d server\nmust be in your path and
  // runable."
  static const ErrorId ServerFailed;
  // "%output%"
  static const ErrorId ServerOutput;
  // "Remote server '%port%' not configured to clone (server.allowfetch)."
  static const ErrorId NoFetch;
  // "Remote '%remote%' is already cached"
  static const ErrorId RemoteCached;
  // "run 'z7 -u %user% -p %port% login' to authenticate"
  static const ErrorId LoginHint;
  // "'%user%' is not currently logged in to '%port%'"
  static const ErrorId NotLoggedIn;
  // "Remote server '%port%' does not have a remote spec '%remote%'"
  static const ErrorId NoRemoteSpec;
  // "Remote clone spec invalid!"
  static const ErrorId CloneSpecInvalid;
  // "Remote spec references multiple depots on the left hand side of map : %depots%"
  static const ErrorId MultipleDepots;
  // "Remote map entry '%path%' cannot be allocated a stream name:\nClone requires at least
  // //<depotname>/<streamname>/ on the left hand side of the map\n"
  static const ErrorId NoStreamName;
  // "Filepath '%path%' cannot be mapped"
  static const ErrorId CannotMap;
  // "Filepath '%path%' is too wide open"
  static const ErrorId TooWideOpen;
  // "Filepath '%path%' contains illegal characters [@%#*]"
  static const ErrorId IllegalChars;
  // "Filepath '%path%' contains embedded wildcard"
  static const ErrorId EmbeddedWildcard;
  // "No remote in cache"
  static const ErrorId NoRemoteInCache;
  // "Cloning from '%port%'..."
  static const ErrorId Cloning;
  // "%changes% change(s) containing a total of %revs% file revision(s) were successfully fetched."
  static const ErrorId Fetched;
  // "The remote spec's %field% value '%value%' holds a line break; it cannot be copied into a
  // form."
  static const ErrorId LineBreakInValue;
  // "The %kind% name '%name%' holds a line break or NUL character; it cannot go into a
  // configuration file."
  static const ErrorId BadName;
  // "The directory '%dir%' holds a double quote, which the server address in the configuration file
  // cannot carry."
  static const ErrorId QuoteInDirectory;
};
