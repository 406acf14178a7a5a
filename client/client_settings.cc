// Client: the settings. Each getter resolves its value on first use (a set value, then the named
// setting, then a host fact or a default) and keeps it; the password resolution with its ticket
// lookups; and the system ignore map that keeps the client's own settings files out of the
// workspace.
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "files/map/mapentrytable.h"
#include "platform/platform.h"
#include "support/banner.h"
#include "support/charcvt.h"
#include "support/debug.h"
#include "support/envsettings.h"
#include "support/hostinfo.h"
#include "support/strops.h"
#include "support/ticketfile.h"

namespace {

char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether path, its backslashes read as slashes and its ASCII letters lowered, ends in one of the
// tails (lowered the same way).
bool EndsInAnyTail(const StrPtr& path, const std::vector<std::string>& tails) {
  const char* p = path.Text();
  const size_t n = path.Length();
  for (const std::string& tail : tails) {
    if (tail.size() > n) continue;
    const char* at = p + (n - tail.size());
    size_t i = 0;
    for (; i < tail.size(); ++i) {
      const char c = at[i] == '\\' ? '/' : LowerByte(at[i]);
      if (c != tail[i]) break;
    }
    if (i == tail.size()) return true;
  }
  return false;
}

// The per-server setting name: prefix, the address with every '=' written '@', suffix.
void PerServerName(const StrPtr& port, const char* suffix, StrBuf* out) {
  out->Set("Z7_");
  uint32_t start = out->Length();
  out->Append(port);
  ReplaceEachChar(out->Text() + start, out->Length() - start, '=', '@');
  out->Append(suffix);
}

// The value when set and not empty.
bool FromSetting(EnvSettings* enviro, const char* name, StrBuf* out) {
  const char* v = enviro->Get(name);
  if (!v || !*v) return false;
  out->Set(v);
  return true;
}

void BackslashToSlash(StrBuf* s) { ReplaceEachChar(s, '\\', '/'); }

}  // namespace

// --- Getters

const StrPtr& Client::GetCharset() {
  if (charset_.Length()) return charset_;
  if (FromSetting(enviro_, "Z7CHARSET", &charset_)) return charset_;
  PerServerName(GetPort(), "_CHARSET", &charsetVar_);
  FromSetting(enviro_, charsetVar_.Text(), &charset_);
  return charset_;
}

const StrPtr& Client::GetClient() {
  if (client_.Length()) return client_;
  if (FromSetting(enviro_, "Z7CLIENT", &client_)) return client_;
  const StrPtr& host = GetHost();
  const char* dot = static_cast<const char*>(std::memchr(host.Text(), '.', host.Length()));
  client_.Set(host.Text(), dot ? static_cast<uint32_t>(dot - host.Text()) : host.Length());
  return client_;
}

namespace {

// Whether Get of the setting whose entry this is answers null without looking anything up again:
// its lookup is done (or found nothing) and left an empty value.
bool SettingStaysEmpty(const EnvSetting* entry) {
  return entry->value.Length() == 0 && entry->source != SRC_UNKNOWN &&
         (entry->source == SRC_UNSET || entry->resolved);
}

}  // namespace

// Every file a service touches asks for the client path; without one set, the two lookups of the
// settings that could give it would be made again for each file.
bool Client::EmptyClientPathStands() const {
  const EmptyClientPath& known = emptyClientPath_;
  return known.known && known.enviro == enviro_ && known.generation == enviro_->ConfigLoadCount() &&
         known.caseMode == GetCaseMode() && known.initRootRead == (serverLevel_ > 38) &&
         initRoot_.Length() == 0 && SettingStaysEmpty(known.clientPathSetting) &&
         (!known.initRootRead || SettingStaysEmpty(known.initRootSetting));
}

const StrPtr& Client::GetClientPath() {
  if (clientPath_.Length() || EmptyClientPathStands()) return clientPath_;
  if (FromSetting(enviro_, "Z7CLIENTPATH", &clientPath_)) return clientPath_;
  const bool initRootRead = serverLevel_ > 38;
  if (initRootRead) clientPath_.Set(GetInitRoot());
  if (clientPath_.Length()) return clientPath_;
  // Entries stay where they are until the settings' generation grows, and the first entry of a
  // name stays the first while the case mode stands.
  EmptyClientPath& known = emptyClientPath_;
  known.enviro = enviro_;
  known.generation = enviro_->ConfigLoadCount();
  known.caseMode = GetCaseMode();
  known.initRootRead = initRootRead;
  known.clientPathSetting = enviro_->Lookup("Z7CLIENTPATH");
  known.initRootSetting = initRootRead ? enviro_->Lookup("Z7INITROOT") : nullptr;
  known.known = true;
  return clientPath_;
}

const StrPtr& Client::GetCwd() {
  if (cwd_.Length()) return cwd_;
  HostInfo::GetCwd(&cwd_, enviro_);
  return cwd_;
}

void Client::SetCwd(const StrPtr& v) {
  AssignSetting(&cwd_, v);
  cwdExplicit_ = true;
  enviro_->LoadConfig(cwd_);
}

const StrPtr& Client::GetHost() {
  if (host_.Length()) return host_;
  if (FromSetting(enviro_, "Z7HOST", &host_)) return host_;
  if (HostInfo::GetHost(&host_) && host_.Length()) return host_;
  if (StrBuf* local = LocalAddressText(0)) {
    if (local->Length()) {
      host_.Set(*local);
      return host_;
    }
  }
  host_.Set("nohost");
  return host_;
}

const StrPtr& Client::GetIgnoreFile() {
  if (ignoreFile_.Length()) return ignoreFile_;
  if (FromSetting(enviro_, "Z7IGNORE", &ignoreFile_)) return ignoreFile_;
  StrBuf home;
  enviro_->HomeDir(&home);
  SetSubstituted(&ignoreFile_, StrPtr(".z7ignore;z7ignore.txt;$home/.z7ignore;$home/z7ignore.txt"),
                 StrPtr("$home"), home.Text());
  return ignoreFile_;
}

const StrPtr& Client::GetInitRoot() {
  if (initRoot_.Length()) return initRoot_;
  FromSetting(enviro_, "Z7INITROOT", &initRoot_);
  return initRoot_;
}

const StrPtr& Client::GetLanguage() {
  if (language_.Length()) return language_;
  FromSetting(enviro_, "Z7LANGUAGE", &language_);
  return language_;
}

const StrPtr& Client::GetLocale() {
  if (locale_.Length()) return locale_;
  GetLocaleName(&locale_);
  return locale_;
}

const StrPtr& Client::GetLoginSso() {
  if (loginSso_.Length()) return loginSso_;
  if (!FromSetting(enviro_, "Z7LOGINSSO", &loginSso_)) loginSso_.Set("unset");
  return loginSso_;
}

const StrPtr& Client::GetZeroSync() {
  if (zeroSync_.Length()) return zeroSync_;
  if (!FromSetting(enviro_, "Z7ZEROSYNC", &zeroSync_)) zeroSync_.Set("unset");
  return zeroSync_;
}

const StrPtr& Client::GetAltSync() {
  if (altSync_.Length()) return altSync_;
  if (!FromSetting(enviro_, "Z7ALTSYNC", &altSync_)) altSync_.Set("unset");
  return altSync_;
}

const StrPtr& Client::GetOs() {
  if (os_.Length() == 0) os_.Set(platform::kOsName);
  return os_;
}

const StrPtr& Client::GetPort() {
  if (port_.Length()) return port_;
  if (!FromSetting(enviro_, "Z7PORT", &port_)) port_.Set(kDefaultPort);
  return port_;
}

const StrPtr& Client::GetProg() {
  if (prog_.Length()) return prog_;
  prog_.Set("Z7API/");
  prog_.Append(platform::kPlatformTag);
  prog_.Append("/");
  prog_.Append(kLibraryRelease);
  prog_.Append("/");
  prog_.Append(kLibraryChange);
  return prog_;
}

const StrPtr& Client::GetTempDir() {
  if (tempDir_.Length()) return tempDir_;
  if (FromSetting(enviro_, "TEMP", &tempDir_) || FromSetting(enviro_, "TMP", &tempDir_) ||
      FromSetting(enviro_, "TMPDIR", &tempDir_))
    return tempDir_;
  tempDir_.Set("/tmp");
  return tempDir_;
}

const StrPtr& Client::GetTicketFile() {
  if (ticketFile_.Length()) return ticketFile_;
  HostInfo::GetTicketFile(&ticketFile_, enviro_);
  return ticketFile_;
}

const StrPtr& Client::GetTrustFile() {
  if (trustFile_.Length()) return trustFile_;
  HostInfo::GetTrustFile(&trustFile_, enviro_);
  return trustFile_;
}

const StrPtr& Client::GetUser() {
  if (user_.Length() == 0 && !FromSetting(enviro_, "Z7USER", &user_) &&
      !(HostInfo::GetUser(&user_, enviro_) && user_.Length()))
    user_.Set("nouser");
  // Blanks never reach the server: a name given with one is sent with '_'.
  ReplaceEachChar(&user_, ' ', '_');
  return user_;
}

void Client::SetUser(const StrPtr& v) {
  AssignSetting(&user_, v);
  outstandingAllowed_ = false;
}

void Client::SetPassword(const StrPtr& v) {
  AssignSetting(&password_, v);
  AssignSetting(&passwordAsGiven_, password_);
  login_.ForgetTicketCache();
  outstandingAllowed_ = false;
}

void Client::UseTicket(const StrPtr& address, const StrPtr& user, const StrPtr& ticket) {
  AssignSetting(&password_, ticket);
  login_.ticketCachePort.Set(address);
  login_.ticketCacheUser.Set(user);
}

void Client::SetVersion(const StrPtr& v) {
  AssignSetting(&version_, v);
  StoreView("version", version_);
}

// --- The password

const StrPtr& Client::GetPassword(const StrPtr* user) {
  lookupName_.Set(user ? *user : GetUser());
  if (!user && outputCharset_ != 0) {
    // Tickets are recorded under the name as the server knows it, in UTF-8.
    if (CharSetCvt* cvt = converters_->Get(outputCharset_, CharSetApi::UTF_8)) {
      cvt->ClearError();
      int length = 0;
      const char* text =
          cvt->ConvertToOwnBuffer(user_.Text(), static_cast<int>(user_.Length()), &length);
      if (text) lookupName_.Set(text, static_cast<uint32_t>(length));
    }
  }
  if (nocase_) LowerAscii(&lookupName_);

  if (password_.Length() && login_.ticketCachePort == login_.ticketPort &&
      login_.ticketCacheUser == lookupName_)
    return password_;

  if (login_.ticketPort.Length()) {
    TicketFile tickets(GetTicketFile());
    if (const char* t = tickets.GetTicket(login_.ticketPort, lookupName_)) {
      password_.Set(t);
      login_.ticketCachePort.Set(login_.ticketPort);
      login_.ticketCacheUser.Set(lookupName_);
    }
  }
  if (password_.Length() == 0) {
    TicketFile tickets(GetTicketFile());
    if (const char* t = tickets.GetTicket(GetPort(), lookupName_)) {
      password_.Set(t);
      login_.ticketCachePort.Set(GetPort());
      login_.ticketCacheUser.Set(lookupName_);
    }
  }

  const char* stored = enviro_->Get("Z7PASSWD");
  // A password kept in the registry is not offered to a server that asks for stronger security.
  if (stored && *stored && (security_ < 2 || !enviro_->FromRegistry("Z7PASSWD"))) {
    if (password_.Length() == 0) password_.Set(stored);
    if (passwordAsGiven_.Length() == 0) passwordAsGiven_.Set(stored);
  }
  return password_;
}

const StrPtr& Client::GetPasswordAsGiven() {
  if (passwordAsGiven_.Length() == 0) GetPassword();
  return passwordAsGiven_;
}

// --- The system ignore map

void Client::InsertDefaultIgnores(MapEntryTable* map) {
  static const char* const kDefaults[] = {".../.z7enviro", ".../z7enviro.txt", ".../.z7config",
                                          ".../z7config.txt"};
  for (const char* d : kDefaults) map->Insert(StrPtr(d), StrPtr(d), kMapInclude);
  if (const char* enviro = enviro_->EnviroFile()) {
    StrBuf path(enviro);
    BackslashToSlash(&path);
    map->Insert(path, path, kMapInclude);
  }
  StrBuf config(enviro_->ConfigFile());
  BackslashToSlash(&config);
  map->Insert(config, config, kMapInclude);
}

void Client::BuildSystemIgnore() {
  systemIgnore_.reset(new MapEntryTable);
  MapEntryTable* map = systemIgnore_.get();
  systemIgnoreGeneration_ = enviro_->ConfigLoadCount();

  StrBuf name;
  PerServerName(GetPort(), "_SYSTEMIGNORE", &name);
  const char* setting = enviro_->GetNoRegistry(name.Text());
  if (!setting) {
    InsertDefaultIgnores(map);
  } else {
    StrBuf home;
    enviro_->HomeDir(&home);
    BackslashToSlash(&home);
    const char* p = setting;
    while (*p) {
      const char* end = std::strchr(p, ';');
      if (!end) end = p + std::strlen(p);
      StrPtr entry(p, static_cast<uint32_t>(end - p));
      p = *end ? end + 1 : end;
      if (entry.Length() == 0) continue;

      const char* s = entry.Text();
      const char* e = s + entry.Length();
      int kind = kMapInclude;
      if (*s == '!') {
        kind = kMapExclude;
        ++s;
      }
      StrBuf out;
      StrPtr rest(s, static_cast<uint32_t>(e - s));
      if (rest.HasPrefix(StrPtr("$home"))) {
        out.Set(home);
        s += 5;
      } else if (*s == '~') {
        out.Set(home);
        ++s;
      } else if (rest.HasPrefix(StrPtr("$Z7ENVIRO"))) {
        const char* enviro = enviro_->EnviroFile();
        if (!enviro) continue;
        out.Set(enviro);
        s += 9;
      } else if (rest.HasPrefix(StrPtr("$Z7CONFIG"))) {
        out.Set(enviro_->ConfigFile());
        s += 9;
      } else if (rest == "$defaults") {
        InsertDefaultIgnores(map);
        continue;
      } else if (rest == "$none") {
        map->Clear();
        continue;
      } else if (*s == '$') {
        continue;
      } else if (*s == '*') {
        // "*" stands for any directory: what follows its first separator is the name to match.
        const char* sep = s;
        while (sep < e && *sep != '/' && *sep != '\\') ++sep;
        out.Set(".../");
        s = sep < e ? sep + 1 : e;
      }
      out.Append(StrPtr(s, static_cast<uint32_t>(e - s)));
      BackslashToSlash(&out);
      if (out.Length()) map->Insert(out, out, kind);
    }
  }

  StrBuf trust(GetTrustFile());
  BackslashToSlash(&trust);
  if (trust.Length()) map->Insert(trust, trust, kMapInclude);

  StrBuf tickets(GetTicketFile());
  BackslashToSlash(&tickets);
  if (tickets.Length()) {
    if (tickets.Text()[0] != '/') {
      // A bare or relative name is the user's file in whatever directory it is found.
      const char* last = std::strrchr(tickets.Text(), '/');
      StrBuf any(".../");
      any.Append(last ? last + 1 : tickets.Text());
      map->Insert(any, any, kMapInclude);
    } else {
      map->Insert(tickets, tickets, kMapInclude);
    }
  }

  if (DebugOn(kDebugMap, 5)) map->Dump("systemIgnore", false);

  systemIgnoreTails_.clear();
  systemIgnoreTailsUsable_ = true;
  for (const MapEntry* entry = map->Head(); entry; entry = entry->next) {
    const MapPattern& pattern = entry->Left();
    const int end = pattern.EndIndex();
    int start = end;
    while (start > 0 && pattern.Token(start - 1).IsFixed()) --start;
    if (start == end) {
      systemIgnoreTailsUsable_ = false;
      break;
    }
    std::string tail;
    for (int i = start; i < end; ++i) tail.push_back(LowerByte(pattern.Token(i).ch));
    systemIgnoreTails_.push_back(std::move(tail));
  }
}

bool Client::IsSystemIgnored(const StrPtr& path) {
  if (!systemIgnore_ || systemIgnoreGeneration_ != enviro_->ConfigLoadCount()) BuildSystemIgnore();
  // Every file a service touches is checked: only a path with a backslash needs a copy to turn.
  if (systemIgnoreTailsUsable_ && !EndsInAnyTail(path, systemIgnoreTails_)) return false;
  MapEntry* m;
  if (path.Length() && std::memchr(path.Text(), '\\', path.Length())) {
    StrBuf p(path);
    BackslashToSlash(&p);
    m = systemIgnore_->FindMatch(0, p);
  } else {
    m = systemIgnore_->FindMatch(0, path);
  }
  return m && m->kind != kMapExclude;
}
