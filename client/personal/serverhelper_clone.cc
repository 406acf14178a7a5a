// ServerHelper: reading a remote server's settings and remote spec, preparing the depot map, and
// cloning (the "origin" remote spec, the fetch and the rebuilt spec).
#include <cstdlib>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/personal/depotmap.h"
#include "client/personal/serverhelper.h"
#include "support/messages/msgpersonal.h"
#include "support/strdict.h"

namespace {

// A lone carriage return counts too, not just a newline.
bool HasLineBreak(const std::string& value) {
  return value.find_first_of("\r\n") != std::string::npos;
}

// A form reader stops at a NUL: the fields after it would be lost.
bool HasNul(const std::string& value) { return value.find('\0') != std::string::npos; }

// Searching backwards from position 0 can match at the start alone, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The record's variables in order.
ServerHelper::Entries EntriesOf(StrDict* record) {
  ServerHelper::Entries out;
  StrPtr name;
  StrPtr value;
  // EntryAt ends the loop by returning false. The pairs are copied into strings of their own, so
  // they can be kept in fields after the callback returns.
  for (int i = 0; record->EntryAt(i, &name, &value); ++i)
    out.emplace_back(name.ToString(), value.ToString());
  return out;
}

// "Description: " and the value, every line break but a final one followed by a tab.
std::string DescriptionField(const std::string& value) {
  // The tab marks a line as a continuation, so description text cannot start a field of its own.
  // "a\nb" becomes "Description: a\n\tb\n", and "a\n" gets neither a tab nor a second newline.
  std::string out = "Description: ";
  for (size_t i = 0; i < value.size(); ++i) {
    out += value[i];
    if (value[i] == '\n' && i + 1 < value.size()) out += '\t';
  }
  if (out.back() != '\n') out += '\n';
  return out;
}

// Refuses a value that would add lines of its own choosing to a form, or cut it short.
bool CheckSingleLine(const std::string& field, const std::string& value, Error* e) {
  // A NUL is refused with the same message as a line break.
  if (!HasLineBreak(value) && !HasNul(value)) return true;
  e->Set(MsgPersonal::LineBreakInValue).AddArg(StrPtr(field.c_str())).AddArg(StrPtr(value.c_str()));
  return false;
}

}  // namespace

// --- Records

void ServerHelper::OutputStat(StrDict* record) {
  // The branch depends on the name given to RunCommand, not on the server command. "remote-out"
  // and "remote-out2" both run "remote -o", but the first is checked and split into fields while
  // the second is kept whole. Records under other names are dropped.
  if (command_ == "info") {
    ReadInfo(record);
  } else if (command_ == "remotes") {
    // A filled remoteName_ is how PrepareToCloneRemote learns that the remote spec exists.
    if (const StrPtr* id = record->Find(StrPtr("RemoteID"))) remoteName_.Set(*id);
  } else if (command_ == "remote-out") {
    ReadRemoteSpec(record);
  } else if (command_ == "remote-out2") {
    // This replaces the map lines with every variable of the record; CloneFromRemote then walks
    // depotMap_ as a complete spec.
    depotMap_ = EntriesOf(record);
  } else if (command_ == "fetch") {
    if (silent_) return;
    const StrPtr* changes = record->Find(StrPtr("changeCount"));
    const StrPtr* revs = record->Find(StrPtr("totalFileCount"));
    Error note;
    note.Set(MsgPersonal::Fetched)
        .AddArg(changes ? *changes : StrPtr("0"))
        .AddArg(revs ? *revs : StrPtr("0"));
    Tell(&note);
  } else if (command_ == "counter") {
    // Text that is not a number gives 0, which CloneFromRemote takes as nothing fetched.
    if (const StrPtr* value = record->Find(StrPtr("value"))) lastChange_ = std::atoi(value->Text());
  }
}

void ServerHelper::ReadInfo(StrDict* record) {
  // The presence of the variable decides here and in the next line; its value is not looked at.
  unicode_ = record->Find(StrPtr("unicode")) ? 1 : 0;
  security_ = record->Find(StrPtr("security")) ? 1 : 0;
  if (const StrPtr* v = record->Find(StrPtr("userName"))) serverUser_.Set(*v);
  if (const StrPtr* v = record->Find(StrPtr("serverAddress"))) serverAddress_.Set(*v);
  const StrPtr* handling = record->Find(StrPtr("caseHandling"));
  // A record without "caseHandling" counts as case-sensitive. A value matching none of the
  // branches leaves caseFlag_ as it was.
  if (!handling || *handling == "sensitive") {
    caseFlag_.Set("-C0");
  } else if (*handling == "insensitive") {
    caseFlag_.Set("-C1");
  } else if (*handling == "hybrid") {
    caseFlag_.Set("-C2");
  }
  // "2" gives 1, while "1" and "0" give 0, which PrepareCommon refuses. Without the variable
  // allowFetch_ keeps its initial -1, and that is let through.
  if (const StrPtr* v = record->Find(StrPtr("allowFetch"))) allowFetch_ = std::atoi(v->Text()) > 1;
}

// Values are appended to the fields until the first one that is refused. What was read before
// stays there, so the caller has to test error_ before using any of it.
void ServerHelper::ReadRemoteSpec(StrDict* record) {
  const Entries entries = EntriesOf(record);
  for (const auto& [name, value] : entries) {
    if (StartsWith(name, "ArchiveLimits")) {
      if (!CheckSingleLine(name, value, &error_)) return;
      archiveLimits_.emplace_back(name, value);
    } else if (name == "Description") {
      description_ << value;
    } else if (name == "Options") {
      if (!CheckSingleLine(name, value, &error_)) return;
      options_ << value;
    } else if (StartsWith(name, "DepotMap")) {
      if (!CheckSingleLine(name, value, &error_)) return;
      std::string local = MapLocalSide(value);
      // For "//depot/main/..." end is 7, the slash after the depot, and depot becomes characters 2
      // to 6, "depot". Without a second slash the rest of the text is the depot; without a leading
      // "//" it is empty.
      size_t end = local.compare(0, 2, "//") == 0 ? local.find('/', 2) : std::string::npos;
      std::string depot = local.compare(0, 2, "//") == 0
                              ? local.substr(2, end == std::string::npos ? end : end - 2)
                              : std::string();
      if (StartsWith(depot, "...")) {
        error_.Set(MsgPersonal::CloneSpecInvalid);
        return;
      }
      // The first map line fixes the depot and every later one must name the same. Otherwise all
      // map lines are gathered for the message, each on a line of its own.
      if (depotName_.Empty()) {
        depotName_.Set(depot.c_str());
      } else if (depotName_ != StrPtr(depot.c_str())) {
        std::string all;
        for (const auto& [n, v] : entries)
          if (StartsWith(n, "DepotMap")) all += "\n" + v;
        error_.Set(MsgPersonal::MultipleDepots).AddArg(StrPtr(all.c_str()));
        return;
      }
      // "//" depot "/" stream "/" more, nothing empty.
      size_t streamEnd = end == std::string::npos ? end : local.find('/', end + 1);
      // In "//depot/main/..." streamEnd is 12 of 16 characters, which passes. "//depot/..." has no
      // slash after the stream, "//depot//x" has an empty stream, and "//depot/main/" has nothing
      // behind it, so all three are refused.
      if (depot.empty() || streamEnd == std::string::npos || streamEnd == end + 1 ||
          streamEnd + 1 >= local.size()) {
        error_.Set(MsgPersonal::NoStreamName).AddArg(StrPtr(local.c_str()));
        return;
      }
      depotMap_.emplace_back(name, value);
    }
  }
}

// --- Preparing

int ServerHelper::CopyConfiguration(const StrPtr* remotePort, ClientUser* ui, Error*) {
  ui_ = ui;
  if (remotePort && *remotePort != port_) port_.Set(*remotePort);
  Client client;
  // Connect has already put its failure into error_, which is where the caller finds it.
  if (!Connect(&client, true)) {
    return 0;
  }
  RunCommand(&client, "info", "info", {}, ui);
  // From now on PrepareCommon skips its own "info" and ignores the port passed to it, because the
  // settings read belong to port_.
  state_ |= kInfoRan;
  Error done;  // closing: the commands have given their outcome already
  client.Final(&done);
  return 1;
}

// Callers set ui_ first, since "info" runs with it. After a 1 they must close the connection with
// Final; after a 0 there is nothing left for them to close.
int ServerHelper::PrepareCommon(Client* client, const StrPtr* remotePort, bool filepath, Error* e) {
  Error early;
  if ((state_ & kInfoRan) && allowFetch_ == 0) {
    early.Set(MsgPersonal::NoFetch).AddArg(port_);
    if (filepath) e->MergeFrom(early);
  }
  if (remotePort && !(state_ & kInfoRan)) port_.Set(*remotePort);
  // A remote name left by an earlier preparation stops a second one, which would otherwise append
  // to the same spec fields.
  if (!remoteName_.Empty()) early.Set(MsgPersonal::RemoteCached).AddArg(remoteName_);
  if (early.Test()) {
    // A failure already in e, such as the one merged above for a filepath, is not overwritten.
    if (!e->Test()) e->CopyFrom(early);
    return 0;
  }
  if (!Connect(client, true)) {
    return 0;
  }
  if (!(state_ & kInfoRan)) {
    RunCommand(client, "info", "info", {}, ui_);
    state_ |= kInfoRan;
    // This can be tested only now when "info" had not run before; the unknown state, -1, goes on.
    if (allowFetch_ == 0) {
      e->Set(MsgPersonal::NoFetch).AddArg(port_);
      Error done;  // closing: the commands have given their outcome already
      client->Final(&done);
      return 0;
    }
  }
  return 1;
}

int ServerHelper::PrepareToCloneRemote(const StrPtr* remotePort, const StrPtr& name, ClientUser* ui,
                                       Error* e) {
  ui_ = ui;
  Client client;
  if (!PrepareCommon(&client, remotePort, false, e)) return 0;
  Error done;  // closing: the commands have given their outcome already
  RunCommand(&client, "remotes", "remotes", {"-E", name.ToString()}, ui);
  // OutputError and HandleError count login texts during this command instead of showing them, so
  // the count is the only sign that a login is missing.
  if (loginNeeded_) {
    e->Set(MsgPersonal::LoginHint).AddArg(user_).AddArg(port_);
    e->Set(MsgPersonal::NotLoggedIn).AddArg(user_).AddArg(port_);
    client.Final(&done);
    return 0;
  }
  if (!remoteName_.Empty()) {
    RunCommand(&client, "remote-out", "remote", {"-o", name.ToString()}, ui);
    client.Final(&done);
    // error_ holds failures sent by the server as well as those ReadRemoteSpec found in the
    // record.
    if (error_.Test()) {
      e->CopyFrom(error_);
      return 0;
    }
    state_ |= kRemoteReady;
    return 1;
  }
  // When the command itself failed, that failure stays in error_ and no missing spec is reported
  // on top.
  if (!error_.Test()) e->Set(MsgPersonal::NoRemoteSpec).AddArg(port_).AddArg(name);
  client.Final(&done);
  return 0;
}

int ServerHelper::PrepareToCloneFilepath(const StrPtr* remotePort, const StrPtr& path,
                                         ClientUser* ui, Error* e) {
  ui_ = ui;
  Client client;
  if (!PrepareCommon(&client, remotePort, true, e)) return 0;
  Error done;  // closing: the commands have given their outcome already
  std::string line;
  // For "//depot/main/..." and the default stream the line is "//stream/main/...
  // //depot/main/...". A refused path ends here, with the reason in e, before the login is
  // checked.
  if (!FilepathMapLine(path.ToString(), stream_.ToString(), &line, e)) {
    client.Final(&done);
    return 0;
  }
  // No other command here would reveal a missing login, so the login status is asked for
  // explicitly.
  RunCommand(&client, "login-s", "login", {"-s"}, ui);
  client.Final(&done);
  if (loginNeeded_) {
    e->Set(MsgPersonal::LoginHint).AddArg(user_).AddArg(port_);
    e->Set(MsgPersonal::NotLoggedIn).AddArg(user_).AddArg(port_);
    return 0;
  }
  depotMap_.clear();
  // BuildOriginSpec writes the value of every entry under its own heading, so this name shows up
  // only in a refusal message.
  depotMap_.emplace_back("depotMap", line);
  description_.Set("auto-generated from clone command");
  remoteName_.Set("origin");
  state_ |= kRemoteReady;
  return 1;
}

// --- Cloning

void ServerHelper::BuildOriginSpec(Error* e) {
  // All values are checked before any text is built, so a refusal leaves specText_ unchanged.
  const std::pair<const char*, const StrBuf*> single[] = {
      {"Address", &port_}, {"Owner", &user_}, {"Options", &options_}};
  for (const auto& [field, value] : single)
    if (!CheckSingleLine(field, value->ToString(), e)) return;
  for (const Entries* list : {&depotMap_, &archiveLimits_})
    for (const auto& [name, value] : *list)
      if (!CheckSingleLine(name, value, e)) return;
  // The description may go on over lines, but not end the form early.
  if (HasNul(description_.ToString())) {
    e->Set(MsgPersonal::LineBreakInValue).AddArg(StrPtr("Description")).AddArg(description_);
    return;
  }
  std::string text = "RemoteID: origin\n";
  text += "Address: " + port_.ToString() + "\n";
  text += "Owner: " + user_.ToString() + "\n";
  text += "Options: " + options_.ToString() + "\n";
  text += DescriptionField(description_.ToString());
  text += "DepotMap:\n";
  for (const auto& [name, value] : depotMap_) text += "\t" + value + "\n";
  if (!archiveLimits_.empty()) {
    text += "ArchiveLimits:\n";
    for (const auto& [name, value] : archiveLimits_) text += "\t" + value + "\n";
  }
  specText_.Set(StrPtr(text.data(), static_cast<uint32_t>(text.size())));
}

// The spec is stored twice. The "origin" spec goes in first because the fetch needs it; after the
// fetch it is read back and stored again with the newest change filled in. InputData hands over
// specText_ whenever the command name is "remote-in", so that text must be ready before each such
// run.
int ServerHelper::CloneFromRemote(int depth, int noArchive, const StrPtr* verbose, ClientUser* ui,
                                  Error* e) {
  ui_ = ui;
  if (remoteName_.Empty()) {
    error_.Set(MsgPersonal::NoRemoteInCache);
    return 0;
  }
  // Checked before anything runs: a refused value leaves the personal server as it was.
  BuildOriginSpec(e);
  if (e->Test()) return 0;
  Client client;
  if (!Connect(&client, false)) {
    return 0;
  }
  Error done;  // closing: the commands have given their outcome already
  RunCommand(&client, "remote-in", "remote", {"-i"}, ui);
  // error_ is not cleared between commands, so a failure collected earlier ends the clone here
  // too.
  if (error_.Test()) {
    Error copy;
    copy.CopyFrom(error_);
    if (ui) ui->Message(&copy);
    e->CopyFrom(error_);
    client.Final(&done);
    return 0;
  }
  Error cloning;
  cloning.Set(MsgPersonal::Cloning).AddArg(port_);
  Tell(&cloning);

  std::vector<std::string> args;
  // Only the presence of verbose matters; its text is not used.
  if (verbose) args.push_back("-v");
  if (depth != 0) {
    args.push_back("-m");
    args.push_back(std::to_string(depth));
  }
  if (noArchive) args.push_back("-A");
  RunCommand(&client, "fetch", "fetch", args, ui);
  RunCommand(&client, "counter", "counter", {"maxCommitChange"}, ui);
  // "counter" has just filled lastChange_. A 0 without a collected failure returns 0 and leaves e
  // untouched.
  if (lastChange_ == 0 || error_.Test()) {
    client.Final(&done);
    if (error_.Test()) e->CopyFrom(error_);
    return 0;
  }
  RunCommand(&client, "remote-out2", "remote", {"-o", "origin"}, ui);
  std::string text;
  // Numbered entries such as DepotMap0 and DepotMap1 share one heading, written before the first
  // of them. This relies on the record listing them next to each other.
  bool mapStarted = false;
  bool limitsStarted = false;
  for (const auto& [name, value] : depotMap_) {
    if (name == "specFormatted" || name == "func") continue;
    // Description may span lines because DescriptionField indents them. Any other value that is
    // refused ends the clone with the first "origin" spec still in place.
    if (name != "Description" && !CheckSingleLine(name, value, e)) {
      client.Final(&done);
      return 0;
    }
    if (name == "Description") {
      text += DescriptionField(value);
    } else if (StartsWith(name, "DepotMap")) {
      if (!mapStarted) text += "DepotMap:\n";
      mapStarted = true;
      text += "\t" + value + "\n";
    } else if (StartsWith(name, "ArchiveLimits")) {
      if (!limitsStarted) text += "ArchiveLimits:\n";
      limitsStarted = true;
      text += "\t" + value + "\n";
    } else if (name == "LastPush") {
      // The value read back is replaced by the counter: with lastChange_ 120 the form gets
      // "LastPush:" and, on the next line, a tab and 120.
      text += "LastPush:\n\t" + std::to_string(lastChange_) + "\n";
    } else {
      text += name + ":\n\t" + value + "\n";
    }
  }
  specText_.Set(StrPtr(text.data(), static_cast<uint32_t>(text.size())));
  RunCommand(&client, "remote-in", "remote", {"-i"}, ui);
  client.Final(&done);
  if (error_.Test()) {
    e->CopyFrom(error_);
    return 0;
  }
  return 1;
}
