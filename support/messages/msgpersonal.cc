// Catalog records of the personal-server helper.
#include "support/messages/msgpersonal.h"

// 0x23E0 is 8 * 1024 + 0x3E0. The records below take the subcodes that follow, in order and
// without a gap, so a new one continues after the last.
const ErrorId MsgPersonal::RefersToRemote = {
    0x300023E0, "ServerHelperApi already refers to a remote Quorvale Server."};
const ErrorId MsgPersonal::RefersToLocal = {
    0x300023E1, "ServerHelperApi already refers to a local Quorvale Server."};
const ErrorId MsgPersonal::CaseFlag = {0x300023E2, "CaseFlag must be set to -C0 or -C1"};
const ErrorId MsgPersonal::UnicodeFlag = {0x300023E3, "Unicode must be set to 0 or 1"};
const ErrorId MsgPersonal::ChdirFailed = {0x310023E4, "Failed to change to direcitory '%dir%'."};
// Severity 1, so finding an existing tree is reported as information and not as a failure.
const ErrorId MsgPersonal::ExistingTree = {0x110023E5,
                                           "Nothing to do - existing dvcs tree at %dir%"};
const ErrorId MsgPersonal::LockCheckFailed = {
    0x300023E6, "File locking check failed, Quorvale server can not run."};
// The adjacent literals are joined into one text, so the space after "later" is needed to keep the
// words apart.
const ErrorId MsgPersonal::ServerFailed = {0x300023E7,
                                           "\nz7d server failed to initialize.  A 2015.1 or later "
                                           "z7d server\nmust be in your path and runable."};
// The text is nothing but its argument, so whatever is passed as %output% makes up the entire
// message.
const ErrorId MsgPersonal::ServerOutput = {0x110023E8, "%output%"};
const ErrorId MsgPersonal::NoFetch = {
    0x310023E9, "Remote server '%port%' not configured to clone (server.allowfetch)."};
const ErrorId MsgPersonal::RemoteCached = {0x310023EA, "Remote '%remote%' is already cached"};
// With user "ann" and port "1666" this reads: run 'z7 -u ann -p 1666 login' to authenticate.
const ErrorId MsgPersonal::LoginHint = {0x320023EB,
                                        "run 'z7 -u %user% -p %port% login' to authenticate"};
const ErrorId MsgPersonal::NotLoggedIn = {0x320023EC,
                                          "'%user%' is not currently logged in to '%port%'"};
const ErrorId MsgPersonal::NoRemoteSpec = {
    0x320023ED, "Remote server '%port%' does not have a remote spec '%remote%'"};
const ErrorId MsgPersonal::CloneSpecInvalid = {0x300023EE, "Remote clone spec invalid!"};
// However many depots there are, they go in as one argument, %depots%, so the count stays 1.
const ErrorId MsgPersonal::MultipleDepots = {
    0x310023EF, "Remote spec references multiple depots on the left hand side of map : %depots%"};
// The names in angle brackets are literal text for the reader; only %path% is replaced, which is
// why the count is 1.
const ErrorId MsgPersonal::NoStreamName = {
    0x310023F0,
    "Remote map entry '%path%' cannot be allocated a stream name:\nClone requires at least "
    "//<depotname>/<streamname>/ on the left hand side of the map\n"};
const ErrorId MsgPersonal::CannotMap = {0x310023F1, "Filepath '%path%' cannot be mapped"};
const ErrorId MsgPersonal::TooWideOpen = {0x310023F2, "Filepath '%path%' is too wide open"};
// The list of characters itself holds a percent sign, so it stands between %' and '% to be taken
// literally and not as the start of a parameter. Only %path% counts as an argument.
const ErrorId MsgPersonal::IllegalChars = {
    0x310023F3, "Filepath '%path%' contains illegal characters %'[@%#*]'%"};
const ErrorId MsgPersonal::EmbeddedWildcard = {0x310023F4,
                                               "Filepath '%path%' contains embedded wildcard"};
const ErrorId MsgPersonal::NoRemoteInCache = {0x300023F5, "No remote in cache"};
const ErrorId MsgPersonal::Cloning = {0x110023F6, "Cloning from '%port%'..."};
const ErrorId MsgPersonal::Fetched = {
    0x120023F7,
    "%changes% change(s) containing a total of %revs% file revision(s) were successfully fetched."};
const ErrorId MsgPersonal::LineBreakInValue = {
    0x320023F8,
    "The remote spec's %field% value '%value%' holds a line break or NUL character; it cannot be "
    "copied into a form."};
const ErrorId MsgPersonal::BadName = {0x320023F9,
                                      "The %kind% name '%name%' holds a line break or NUL "
                                      "character; it cannot go into a configuration file."};
// Subcode 0x3FA is close to the end of the ten-bit field: five more fit, up to 0x3FF. One further
// would be 0x2400, which reads as subsystem 9, subcode 0.
const ErrorId MsgPersonal::QuoteInDirectory = {
    0x310023FA,
    "The directory '%dir%' holds a double quote, which the server address in the configuration "
    "file cannot carry."};
