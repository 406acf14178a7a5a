// The form manager of the script-side Z7 object: its built-in definitions, the store over Lua
// tables, and the conversions between form text, Lua tables and tagged records.
#include "script/z7/specmanager.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "files/spec/specdef.h"
#include "support/error.h"
#include "support/errorid.h"
#include "support/strdict.h"

namespace {

// Converts between form text, Lua tables and tagged records, guided by definitions stored by type
// name. A form conversion finds its definition, has Parsed build or reuse the SpecDefinition, and
// runs that over SpecDataZ7Lua, which reads and writes fields in a Lua table on the stack. Records
// can also be converted without a definition: Insert then files each variable under its name or,
// when the name ends in numbers, in nested tables. Parsed remembers one definition only, so its
// result must not be kept across a call for another. Methods that produce a table leave it on top
// of the stack.
struct BuiltinSpec {
  const char* type;
  const char* definition;
};

// The definitions a Z7 object starts with and returns to at each disconnect, in loading order.
// Twin of python/adapter/specmanager_forms.cc's, kept apart: this one lacks its extra fields.
const BuiltinSpec kBuiltinSpecs[] = {
    {"branch",
     "Branch;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;"
     "Access;code:303;type:date;ro;fmt:L;len:20;;Owner;code:304;fmt:R;len:32;;"
     "Description;code:306;type:text;len:128;;"
     "Options;code:309;type:line;len:32;val:unlocked/locked;;"
     "View;code:311;type:wlist;words:2;len:64;;"},
    {"change",
     "Change;code:201;rq;ro;fmt:L;seq:1;len:10;;"
     "Date;code:202;type:date;ro;fmt:R;seq:3;len:20;;Client;code:203;ro;fmt:L;seq:2;len:32;;"
     "User;code:204;ro;fmt:L;seq:4;len:32;;Status;code:205;ro;fmt:R;seq:5;len:10;;"
     "Type;code:211;seq:6;type:select;fmt:L;len:10;val:public/restricted;;"
     "ImportedBy;code:212;type:line;ro;fmt:L;len:32;;Identity;code:213;type:line;;"
     "Description;code:206;type:text;rq;seq:7;;JobStatus;code:207;fmt:I;type:select;seq:9;;"
     "Jobs;code:208;type:wlist;seq:8;len:32;;Stream;code:214;type:line;len:64;;"
     "Files;code:210;type:llist;len:64;;"},
    {"client",
     "Client;code:301;rq;ro;seq:1;len:32;;Update;code:302;type:date;ro;seq:2;fmt:L;len:20;;"
     "Access;code:303;type:date;ro;seq:4;fmt:L;len:20;;Owner;code:304;seq:3;fmt:R;len:32;;"
     "Host;code:305;seq:5;fmt:R;len:32;;Description;code:306;type:text;len:128;;"
     "Root;code:307;rq;type:line;len:64;;AltRoots;code:308;type:llist;len:64;;"
     "Options;code:309;type:line;len:64;val:noallwrite/allwrite,noclobber/clobber,nocompress/"
     "compress,unlocked/locked,nomodtime/modtime,normdir/rmdir;;"
     "SubmitOptions;code:313;type:select;fmt:L;len:25;val:submitunchanged/submitunchanged+reopen/"
     "revertunchanged/revertunchanged+reopen/leaveunchanged/leaveunchanged+reopen;;"
     "LineEnd;code:310;type:select;fmt:L;len:12;val:local/unix/mac/win/share;;"
     "Stream;code:314;type:line;len:64;;StreamAtChange;code:316;type:line;len:64;;"
     "ServerID;code:315;type:line;ro;len:64;;"
     "Type;code:318;type:select;len:10;val:writeable/readonly/graph/partitioned;;"
     "Backup;code:319;type:select;len:10;val:enable/disable;;"
     "View;code:311;type:wlist;words:2;len:64;;ChangeView;code:317;type:llist;len:64;;"},
    {"depot",
     "Depot;code:251;rq;ro;len:32;;Owner;code:252;len:32;;Date;code:253;type:date;ro;len:20;;"
     "Description;code:254;type:text;len:128;;Type;code:255;rq;len:10;;"
     "Address;code:256;len:64;;Suffix;code:258;len:64;;StreamDepth;code:260;len:64;;"
     "Map;code:257;rq;len:64;;SpecMap;code:259;type:wlist;len:64;;"},
    {"group",
     "Group;code:401;rq;ro;len:32;;MaxResults;code:402;type:word;len:12;;"
     "MaxScanRows;code:403;type:word;len:12;;MaxLockTime;code:407;type:word;len:12;;"
     "MaxOpenFiles;code:413;type:word;len:12;;Timeout;code:406;type:word;len:12;;"
     "PasswordTimeout;code:409;type:word;len:12;;LdapConfig;code:410;type:line;len:128;;"
     "LdapSearchQuery;code:411;type:line;len:128;;"
     "LdapUserAttribute;code:412;type:line;len:128;;"
     "LdapUserDNAttribute;code:414;type:line;len:128;;"
     "Subgroups;code:404;type:wlist;len:32;opt:default;;"
     "Owners;code:408;type:wlist;len:32;opt:default;;"
     "Users;code:405;type:wlist;len:32;opt:default;;"},
    {"job",
     "Job;code:101;rq;len:32;;"
     "Status;code:102;type:select;rq;len:10;pre:open;val:open/suspended/closed;;"
     "User;code:103;rq;len:32;pre:$user;;Date;code:104;type:date;ro;len:20;pre:$now;;"
     "Description;code:105;type:text;rq;pre:$blank;;"},
    {"label",
     "Label;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;"
     "Access;code:303;type:date;ro;fmt:L;len:20;;Owner;code:304;fmt:R;len:32;;"
     "Description;code:306;type:text;len:128;;"
     "Options;code:309;type:line;len:64;val:unlocked/locked,noautoreload/autoreload;;"
     "Revision;code:312;type:word;words:1;len:64;;ServerID;code:315;type:line;ro;len:64;;"
     "View;code:311;type:wlist;len:64;;"},
    {"ldap",
     "Name;code:801;rq;len:32;;Host;code:802;rq;type:word;words:1;len:128;;"
     "Port;code:803;rq;type:word;words:1;len:5;;"
     "Encryption;code:804;rq;len:10;val:none/ssl/tls;;"
     "BindMethod;code:805;rq;len:10;val:simple/search/sasl;;"
     "Options;code:816;type:line;len:64;val:nodowncase/downcase,nogetattrs/"
     "getattrs,norealminusername/realminusername;;"
     "SimplePattern;code:806;type:line;len:128;;SearchBaseDN;code:807;type:line;len:128;;"
     "SearchFilter;code:808;type:line;len:128;;"
     "SearchScope;code:809;len:10;val:baseonly/children/subtree;;"
     "SearchBindDN;code:810;type:line;len:128;;SearchPasswd;code:811;type:line;len:128;;"
     "SaslRealm;code:812;type:word;words:1;len:128;;GroupBaseDN;code:813;type:line;len:128;;"
     "GroupSearchFilter;code:814;type:line;len:128;;"
     "GroupSearchScope;code:815;len:10;val:baseonly/children/subtree;;"
     "AttributeUid;code:817;type:word;len:128;;AttributeName;code:818;type:line;len:128;;"
     "AttributeEmail;code:819;type:word;len:128;;"},
    {"protect",
     "SubPath;code:502;ro;len:64;;Update;code:503;type:date;ro;fmt:L;len:20;;"
     "Protections;code:501;fmt:C;type:wlist;words:5;opt:default;z;len:64;;"},
    {"remote",
     "RemoteID;code:851;rq;ro;fmt:L;len:32;;Address;code:852;rq;type:line;len:32;;"
     "Owner;code:853;fmt:R;len:32;;RemoteUser;code:861;fmt:R;len:32;;"
     "Options;code:854;type:line;len:32;val:unlocked/locked,nocompress/compress,copyrcs/nocopyrcs;;"
     "Update;code:855;type:date;ro;fmt:L;len:20;;Access;code:856;type:date;ro;fmt:L;len:20;;"
     "Description;code:857;type:text;len:128;;LastFetch;code:858;fmt:L;len:10;;"
     "LastPush;code:859;fmt:L;len:10;;DepotMap;code:860;type:wlist;words:2;len:64;;"
     "ArchiveLimits;code:862;type:wlist;words:2;len:64;;"},
    {"repo",
     "Repo;code:1001;rq;ro;fmt:L;len:128;;Owner;code:1002;fmt:R;len:32;;"
     "Created;code:1003;type:date;ro;fmt:L;len:20;;"
     "Pushed;code:1004;type:date;ro;fmt:R;len:20;;ForkedFrom;code:1005;ro;fmt:L;len:128;;"
     "Description;code:1006;type:text;len:128;;DefaultBranch;code:1007;fmt:L;len:32;;"
     "MirroredFrom;code:1008;fmt:R;len:32;;"
     "Options;code:1009;type:select;len:10;val:lfs/nolfs;;"
     "ZolenMirrorServerId;code:1010;fmt:L;len:32;;"},
    {"server",
     "ServerID;code:751;rq;ro;len:32;;Type;code:752;rq;len:32;;"
     "Name;code:753;type:line;len:32;;Address;code:754;type:line;len:32;;"
     "ExternalAddress;code:755;type:line;len:32;;Services;code:756;rq;len:128;;"
     "Options;code:764;type:line;len:32;val:nomandatory/mandatory;;"
     "ReplicatingFrom;code:765;type:line;len:32;;Description;code:757;type:text;len:128;;"
     "User;code:761;type:line;len:64;;AllowedAddresses;code:763;type:wlist;len:64;;"
     "UpdateCachedRepos;code:766;type:wlist;len:64;;"
     "ClientDataFilter;code:758;type:wlist;len:64;;"
     "RevisionDataFilter;code:759;type:wlist;len:64;;"
     "ArchiveDataFilter;code:760;type:wlist;len:64;;"
     "DistributedConfig;code:762;type:text;len:128;;"},
    {"spec",
     "Fields;code:351;type:wlist;words:5;rq;;Words;code:352;type:wlist;words:2;;"
     "Formats;code:353;type:wlist;words:3;;Values;code:354;type:wlist;words:2;;"
     "Presets;code:355;type:wlist;words:2;;Openable;code:362;type:wlist;words:2;;"
     "Maxwords;code:361;type:wlist;words:2;;Comments;code:356;type:text;;"},
    {"stream",
     "Stream;code:701;rq;ro;len:64;;Update;code:705;type:date;ro;fmt:L;len:20;;"
     "Access;code:706;type:date;ro;fmt:L;len:20;;Owner;code:704;len:32;open:isolate;;"
     "Name;code:703;rq;type:line;len:32;open:isolate;;Parent;code:702;rq;len:64;open:isolate;;"
     "Type;code:708;rq;len:32;open:isolate;;"
     "Description;code:709;type:text;len:128;open:isolate;;"
     "Options;code:707;type:line;len:64;val:allsubmit/ownersubmit,unlocked/locked,toparent/"
     "notoparent,fromparent/nofromparent,mergedown/mergeany;open:isolate;;"
     "ParentView;code:NNN;rq;open:isolate;pre:inherit;val:noinherit/inherit;;"
     "Paths;code:710;rq;type:wlist;words:2;maxwords:3;len:64;open:propagate;fmt:C;;"
     "Remapped;code:711;type:wlist;words:2;len:64;open:propagate;fmt:C;;"
     "Ignored;code:712;type:wlist;words:1;len:64;open:propagate;fmt:C;;"
     "View;code:713;type:wlist;words:2;len:64;;ChangeView;code:714;type:llist;ro;len:64;;"},
    {"triggers", "Triggers;code:551;type:wlist;words:4;len:64;opt:default;z;;"},
    {"typemap", "TypeMap;code:601;type:wlist;words:2;len:64;opt:default;z;;"},
    {"user",
     "User;code:651;rq;ro;seq:1;len:32;;Type;code:659;ro;fmt:R;len:10;;"
     "Email;code:652;fmt:R;rq;seq:3;len:32;;Update;code:653;fmt:L;type:date;ro;seq:2;len:20;;"
     "Access;code:654;fmt:L;type:date;ro;len:20;;FullName;code:655;fmt:R;type:line;rq;len:32;;"
     "JobView;code:656;type:line;len:64;;Password;code:657;len:32;;"
     "AuthMethod;code:662;fmt:L;len:10;val:quorvale/quorvale+2fa/ldap/ldap+2fa;;"
     "Reviews;code:658;type:wlist;len:64;;"},
};

constexpr ErrorId kNoSpecDefinition{MakeErrorCode(E_FAILED, 0, 0, 0, 1),
                                    "No spec definition for %type% objects."};
constexpr ErrorId kNoSpecdef{MakeErrorCode(E_FAILED, 0, 0, 0, 0),
                             "No specdef available. Cannot convert hash to a Quorvale form"};

// Warnings count as failure, so a parse that merely warned has its table thrown away as well.
bool Failed(const Error& e) { return e.GetSeverity() >= E_WARN; }

// Passes the length along, so text with NUL bytes inside reaches Lua whole; Lua makes its own
// copy.
void PushText(lua_State* L, const StrPtr& text) { lua_pushlstring(L, text.Text(), text.Length()); }

// Debug lines carry server text: written as bytes, never through a format.
void Trace(const StrBuf& text) { std::fwrite(text.Text(), 1, text.Length(), stderr); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the index of a name begins: before its longest tail of digits and commas, or at its end
// when it has none or is made of nothing else.
// Twin of python/adapter/specmanager.cc's, kept apart: here any digit-and-comma tail is an index.
uint32_t IndexStart(const StrPtr& name) {
  const char* text = name.Text();
  const uint32_t length = name.Length();
  uint32_t start = length;
  while (start > 0 && (IsDigit(text[start - 1]) || text[start - 1] == ',')) --start;
  // "View2,1" gives 4, so the base is "View" and the index "2,1". "12" scans down to 0 and gives 2
  // instead: the whole name is then the base and the index is empty, so a numbered variable never
  // has an empty base.
  return start == 0 ? length : start;
}

// One number of an index text and the text it was read from.
struct IndexPart {
  lua_Integer number;
  // A view into the name's own characters, so it lasts only as long as they do. Insert uses it for
  // trace output, where leading zeros show as they were written.
  StrPtr text;
};

// The numbers of an index text ("2,1"), each one below the largest Lua integer so that it can be
// stored at number + 1. An empty number reads as 0. False when one does not fit.
bool ReadIndex(const StrPtr& index, std::vector<IndexPart>* parts) {
  lua_Integer value = 0;
  uint32_t start = 0;
  // Goes one step past the last character so that the final number is closed by the same branch as
  // one before a comma: "2,1" gives 2 and 1, "2," gives 2 and 0. The length is tested first, so
  // that extra step reads no character.
  for (uint32_t i = 0; i <= index.Length(); ++i) {
    if (i == index.Length() || index.Text()[i] == ',') {
      parts->push_back({value, StrPtr(index.Text() + start, i - start)});
      value = 0;
      start = i + 1;
      continue;
    }
    // Needs no check of its own: IndexStart lets only digits and commas into an index, and commas
    // were handled above.
    const int digit = index.Text()[i] - '0';
    // Tested before the multiplication, which could itself overflow. With 64-bit integers
    // 9223372036854775806 is the last number accepted; adding 1 for the Lua position still fits.
    // On false, parts holds just the numbers read before the one that failed.
    if (value > (LUA_MAXINTEGER - 1 - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Whether the numbers lead through tables only: from the entry on top of the stack (a table or
// nil), each number but the last must meet nil or a table. Reads only; the stack is left as it
// was.
bool PathFits(lua_State* L, const std::vector<IndexPart>& parts) {
  // With nothing under the base yet, every table on the way can be created.
  if (lua_isnil(L, -1)) return true;
  lua_pushvalue(L, -1);
  bool fits = true;
  // The last number is left out because whatever sits there is replaced by the new value. With
  // "Files0" already stored as text, "Files0,1" meets that text at entry 1 and does not fit.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    lua_rawgeti(L, -1, parts[i].number + 1);
    // Drops the parent, so exactly one extra value is on the stack at every exit and the single
    // pop below is right for all of them.
    lua_remove(L, -2);
    // From a missing entry on, Insert creates the tables itself, so nothing further down can be in
    // the way.
    if (lua_isnil(L, -1)) break;
    if (!lua_istable(L, -1)) {
      fits = false;
      break;
    }
  }
  lua_pop(L, 1);
  return fits;
}

}  // namespace

// --- SpecDataZ7Lua

SpecDataZ7Lua::SpecDataZ7Lua(lua_State* L, int tableIndex)
    : L_(L), table_(lua_absindex(L, tableIndex)), isTable_(lua_istable(L, tableIndex)) {}

SpecDataZ7Lua::~SpecDataZ7Lua() = default;

// Reads one line of a field: for a list type the entry at index + 1 of the field's table,
// otherwise the field's own value. The text is copied into line_, since the Lua string may be
// collected once popped; the pointer returned is therefore good only until the next GetLine on
// this object.
const StrPtr* SpecDataZ7Lua::GetLine(const SpecField* field, int index, const char** comment) {
  *comment = nullptr;
  // If the value given to the constructor was no table, every field reads as absent here and
  // SetLine writes nothing, instead of raw access running on something that is not a table.
  if (!isTable_ || index < 0) return nullptr;
  luaL_checkstack(L_, 2, nullptr);
  PushText(L_, field->tag);
  // Raw access, so a metatable on a script's table cannot run code or supply fields in the middle
  // of a conversion.
  lua_rawget(L_, table_);
  if (field->IsListType()) {
    if (!lua_istable(L_, -1)) {
      lua_pop(L_, 1);
      return nullptr;
    }
    lua_rawgeti(L_, -1, static_cast<lua_Integer>(index) + 1);
    lua_remove(L_, -2);
  }
  // A number is no text here: lua_tolstring would turn it into one in place.
  const StrPtr* line = nullptr;
  if (lua_type(L_, -1) == LUA_TSTRING) {
    size_t length = 0;
    const char* text = lua_tolstring(L_, -1, &length);
    line_.Set(text, static_cast<uint32_t>(length));
    line = &line_;
  }
  lua_pop(L_, 1);
  return line;
}

// Writes one line under the field's tag, as text for a single field and into a nested table for a
// list type. The nested table is created by the first line that needs it, so a list field without
// lines stays absent rather than becoming an empty table.
void SpecDataZ7Lua::SetLine(const SpecField* field, int index, const StrPtr& line, Error*) {
  if (!isTable_ || index < 0) return;
  // Four slots are the most used at once: the tag and the new list, then a copy of each for the
  // store.
  luaL_checkstack(L_, 4, nullptr);
  PushText(L_, field->tag);
  if (!field->IsListType()) {
    PushText(L_, line);
    lua_rawset(L_, table_);
    return;
  }
  // The lookup consumes this copy; the original tag stays below in case the list has to be created
  // and stored under it.
  lua_pushvalue(L_, -1);
  lua_rawget(L_, table_);
  if (!lua_istable(L_, -1)) {
    lua_pop(L_, 1);
    lua_newtable(L_);
    // Both pushes say -2 but mean different slots: the first copies the tag and, with the stack
    // one higher, the second copies the list. The store consumes the copies and leaves tag and
    // list in place.
    lua_pushvalue(L_, -2);
    lua_pushvalue(L_, -2);
    lua_rawset(L_, table_);
  }
  PushText(L_, line);
  lua_rawseti(L_, -2, static_cast<lua_Integer>(index) + 1);
  lua_pop(L_, 2);
}

// Leaves e untouched, so this class refuses no line, whatever the field or the text.
void SpecDataZ7Lua::CheckLine(const SpecField*, int, const StrPtr&, Error*) {}

// --- SpecManagerZ7Lua

SpecManagerZ7Lua::SpecManagerZ7Lua() { Reset(); }

SpecManagerZ7Lua::~SpecManagerZ7Lua() = default;

// Drops the kinds learnt since and restores built-in definitions that were replaced. lastParsed_
// can stay: it is matched by definition text, not by type, so it never stands for a definition
// that has changed.
void SpecManagerZ7Lua::Reset() {
  definitions_.clear();
  for (const BuiltinSpec& spec : kBuiltinSpecs) AddSpecDef(spec.type, spec.definition);
}

// Replaces an earlier definition of the type, built-in ones included. The text is not parsed here,
// so a malformed one is reported only by the first conversion that uses it.
void SpecManagerZ7Lua::AddSpecDef(const StrPtr& type, const StrPtr& definition) {
  definitions_[std::string(type.View())].Set(definition);
}

bool SpecManagerZ7Lua::HaveSpecDef(const StrPtr& type) const { return GetSpecDef(type) != nullptr; }

// The pointer leads into the map: use it before the next AddSpecDef or Reset, which may change or
// remove the text behind it.
const StrPtr* SpecManagerZ7Lua::GetSpecDef(const StrPtr& type) const {
  auto it = definitions_.find(type.View());
  return it == definitions_.end() ? nullptr : &it->second;
}

// Pushes one table on success and nothing on failure. A missing or malformed definition returns
// before the table exists, so only a failed parse has one to pop.
bool SpecManagerZ7Lua::StringToSpec(lua_State* L, const StrPtr& type, const StrPtr& form,
                                    Error* e) {
  const StrPtr* definition = GetSpecDef(type);
  if (!definition) {
    e->Set(kNoSpecDefinition).AddArg(type);
    return false;
  }
  const SpecDefinition* parsed = Parsed(*definition, e);
  if (!parsed) return false;
  lua_newtable(L);
  {
    // The constructor turns -1 into an absolute index, so it still means the new table while the
    // parse pushes keys and values above it.
    SpecDataZ7Lua data(L, -1);
    parsed->Parse(form, &data, e, 0);
  }
  if (Failed(*e)) {
    lua_pop(L, 1);
    return false;
  }
  return true;
}

// Formats the table at tableIndex into out and leaves the stack level as it was. Without a usable
// definition out is not written and e holds the reason. Format is given no Error, so fields that
// are missing or not strings are not reported through e.
void SpecManagerZ7Lua::SpecToString(lua_State* L, const StrPtr& type, int tableIndex, StrBuf* out,
                                    Error* e) {
  const StrPtr* definition = GetSpecDef(type);
  if (!definition) {
    e->Set(kNoSpecdef);
    return;
  }
  const SpecDefinition* parsed = Parsed(*definition, e);
  if (!parsed) return;
  SpecDataZ7Lua data(L, tableIndex);
  parsed->Format(&data, out);
}

// Returns the SpecDefinition for a definition text, building it only when the text differs from
// the last one, which spares a run of records of one kind the repeated work. The manager owns the
// result.
const SpecDefinition* SpecManagerZ7Lua::Parsed(const StrPtr& definition, Error* e) {
  if (lastParsed_ && lastParsed_->Definition() == definition) return lastParsed_.get();
  // Released before the new one is built, so an earlier result is gone even if this definition
  // fails; the next call then builds afresh.
  lastParsed_.reset();
  auto parsed = std::make_unique<SpecDefinition>(definition, StrPtr(), e);
  // Looks at e as a whole, so e should arrive without a warning or error: an old one would make a
  // good definition look bad.
  if (Failed(*e)) return nullptr;
  lastParsed_ = std::move(parsed);
  return lastParsed_.get();
}

// Goes through form text: the record is formatted by the definition and the text parsed into a new
// table, so the result has the same shape as one from StringToSpec. As there, the table is on the
// stack only when the result is true.
bool SpecManagerZ7Lua::StrDictToSpec(lua_State* L, StrDict* record, const StrPtr& definition) {
  Error e;  // false tells the caller to deliver the record as it came
  const SpecDefinition* parsed = Parsed(definition, &e);
  if (!parsed) return false;
  StrBuf text;
  {
    SpecDataTable table(record);
    parsed->Format(&table, &text);
  }
  lua_newtable(L);
  const int spec = lua_gettop(L);
  {
    SpecDataZ7Lua data(L, spec);
    parsed->Parse(text, &data, &e, 0);
  }
  if (Failed(e)) {
    lua_pop(L, 1);
    return false;
  }
  // Fields outside the definition are lost on the way through the text and are added here from the
  // record. "extraTag0" holds a name, and the variable of that name holds the value. Numbers must
  // run on from 0, as the first one missing ends the loop; a tag whose variable is absent is
  // merely skipped.
  for (int n = 0;; ++n) {
    StrBuf name;
    name << "extraTag" << n;
    const StrPtr* tag = record->Find(name);
    if (!tag) break;
    const StrPtr* value = record->Find(*tag);
    // Goes by the naming rules, so a tag equal to a field already parsed is stored with an "s"
    // added instead of replacing it.
    if (value) InsertItem(L, spec, *tag, *value);
  }
  return true;
}

void SpecManagerZ7Lua::StrDictToTable(lua_State* L, StrDict* record) {
  // Sized for the variables at once: a table grown one key at a time is rebuilt at each power of
  // two, and most records are a short flat set of plain names. Capped, as numbered names share one
  // key and a table keeps the room it was given.
  constexpr int kMaxPresized = 64;
  lua_createtable(L, 0, std::clamp(record->EntryCount(), 0, kMaxPresized));
  const int table = lua_gettop(L);
  StrPtr name, value;
  // Record order matters: of two variables that clash, the earlier keeps the plain place and the
  // later is moved aside by Insert.
  for (int i = 0; record->EntryAt(i, &name, &value); ++i) {
    if (name == "specdef" || name == "func" || name == "specFormatted") continue;
    InsertItem(L, table, name, value);
  }
}

// Does the work of StrDictToTable for variables already gathered into an array, with an optional
// cache for the name strings. The entries are views, so the record behind them must stay unchanged
// until this returns.
void SpecManagerZ7Lua::EntriesToTable(lua_State* L, const Entry* entries, size_t count,
                                      luabind::TextCache* names) {
  const int namesTable = names ? names->Open(L) : 0;
  // Sized as StrDictToTable's.
  constexpr size_t kMaxPresized = 64;
  lua_createtable(L, 0, static_cast<int>(std::min(count, kMaxPresized)));
  const int table = lua_gettop(L);
  for (size_t i = 0; i < count; ++i) {
    const StrPtr& name = entries[i].name;
    if (name == "specdef" || name == "func" || name == "specFormatted") continue;
    // The place passed on counts skipped names too, so records with the same layout give a name
    // the same place each time.
    Insert(L, table, name, entries[i].value, names, namesTable, static_cast<int>(i));
  }
  // The names table lies beneath the result, so it is taken out by index, which leaves the result
  // on top.
  if (names) lua_remove(L, namesTable);
}

// With no cache given, Insert looks at neither the names table nor the place, so the zeros have no
// meaning.
void SpecManagerZ7Lua::InsertItem(lua_State* L, int tableIndex, const StrPtr& name,
                                  const StrPtr& value) const {
  Insert(L, tableIndex, name, value, nullptr, 0, 0);
}

// Stores one variable in one of three ways: under its plain name, under the name plus "s" if that
// is taken, or at the nested position its numbers give. A numbered name that cannot be followed is
// stored whole. Each branch leaves the stack at the height it found.
void SpecManagerZ7Lua::Insert(lua_State* L, int tableIndex, const StrPtr& name, const StrPtr& value,
                              luabind::TextCache* names, int namesTable, int place) const {
  const int table = lua_absindex(L, tableIndex);
  const bool tracing = debug_ > 2;
  luaL_checkstack(L, 4, nullptr);
  // Views of the name, not copies: every variable of every record comes through here.
  const uint32_t split = IndexStart(name);
  const StrPtr base(name.Text(), split);
  const StrPtr index(name.Text() + split, name.Length() - split);

  if (index.Empty()) {
    if (names) {
      names->Push(L, namesTable, place, name.Text(), name.Length());
    } else {
      PushText(L, name);
    }
    // The lookup consumes the copy; the original remains as the key for the store at the end of
    // this branch.
    lua_pushvalue(L, -1);
    if (lua_rawget(L, table) == LUA_TNIL) {
      lua_pop(L, 1);
      if (tracing) Trace(StrBuf() << "... " << name << " -> " << value << "\n");
    } else {
      // Removes the value found and the key. If "View0" has already made "View" a table, a plain
      // "View" goes to "Views". That second key is not looked up, so another plain "View" replaces
      // what "Views" holds.
      lua_pop(L, 2);
      StrBuf key(name);
      key << "s";
      if (tracing) Trace(StrBuf() << "... " << key << " -> " << value << "\n");
      PushText(L, key);
    }
    if (names && value.Empty()) {
      names->PushEmpty(L, namesTable);
    } else {
      PushText(L, value);
    }
    lua_rawset(L, table);
    return;
  }

  std::vector<IndexPart> parts;
  // On false the parts are incomplete; the condition below tests fits first, so PathFits never
  // walks a partial list.
  const bool fits = ReadIndex(index, &parts);
  PushText(L, base);
  lua_rawget(L, table);
  // The server chooses the names: a number past the integers, or a value in the way where a table
  // is needed, keeps the variable whole rather than wrapping round or indexing the value.
  if (!fits || !(lua_isnil(L, -1) || lua_istable(L, -1)) || !PathFits(L, parts)) {
    // Nothing has been written at this point, so the base keeps exactly what it held. If "View" is
    // already text, "View0" becomes a key of its own beside it.
    lua_pop(L, 1);
    if (tracing) Trace(StrBuf() << "... " << name << " -> " << value << "\n");
    PushText(L, name);
    PushText(L, value);
    lua_rawset(L, table);
    return;
  }
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    PushText(L, base);
    // Stores a copy, so that the new table itself stays on the stack as the start of the walk.
    lua_pushvalue(L, -2);
    lua_rawset(L, table);
  }
  StrBuf trail;
  if (tracing) trail << "... " << base << " -> [";
  // Walks to the table that takes the value, creating missing ones. For "Files2,1" it goes from
  // Files to its entry 3, and the value is then stored as entry 2 of that table.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    lua_rawgeti(L, -1, parts[i].number + 1);
    // PathFits has already refused any other value on the way, so what is not a table here is nil
    // and nothing gets overwritten.
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      lua_newtable(L);
      lua_pushvalue(L, -1);
      lua_rawseti(L, -3, parts[i].number + 1);
    }
    // Drops the parent, so the table just reached is on top for the next number.
    lua_remove(L, -2);
    if (tracing) trail << parts[i].text << "][";
  }
  if (tracing) {
    // The last number is printed as read, without leading zeros. "View2,1" with value x traces as
    // "... View -> [2][1] = x".
    trail.AppendInt64(parts.back().number);
    trail << "] = " << value << "\n";
    Trace(trail);
  }
  PushText(L, value);
  // Replaces whatever is at the final position, even a table: after "Files0,0", a variable
  // "Files0" puts its text where the nested table was. A non-empty index always gives at least one
  // part, so back() is valid.
  lua_rawseti(L, -2, parts.back().number + 1);
  lua_pop(L, 1);
}

// Applies the split Insert uses but copies both halves, so they do not depend on the name's
// storage. "View2,1" gives "View" and "2,1"; "12" gives "12" and an empty index.
void SpecManagerZ7Lua::SplitKey(const StrPtr& name, StrBuf* base, StrBuf* index) {
  const uint32_t split = IndexStart(name);
  base->Set(name.Text(), split);
  index->Set(name.Text() + split, name.Length() - split);
}
