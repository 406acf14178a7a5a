// The lcurl module table: the constructors of easy, multi and share handles and forms, the version
// functions, lcurl.error and the constant groups scripts pass to options.
#include "script/modules/lcurl/lcurl.h"

#include <iterator>

#include "script/modules/lcurl/lcurl_internal.h"

namespace {

// Builds the module table for both variants of the module. Either opener calls OpenModule, which
// registers the handle and error types, creates the table, binds the module functions to the
// variant flag and then adds the integer constants. The constants below are plain name and value
// pairs copied into the table at load time, while the two version functions ask libcurl on each
// call. The types are made before the table, so they exist by the time a script can call a
// constructor.
struct Constant {
  const char* name;
  lua_Integer value;
};

// clang-format off
#define C(prefix, n) Constant{#prefix #n, static_cast<lua_Integer>(CURL##prefix##n)}
// For constants whose Lua name is not simply the libcurl name without CURL. C(AUTH_, BASIC) yields
// "AUTH_BASIC" from CURLAUTH_BASIC, but CURL_NETRC_OPTIONAL has an underscore after CURL, so both
// names are spelled out. The cast is needed because the sources mix enums, long and unsigned long,
// and braces reject a narrowing conversion.
#define V(lua, c) Constant{lua, static_cast<lua_Integer>(c)}
// INFO_TEXT to INFO_SSL_DATA_OUT are the record types a debug function receives. They share the
// INFO_ prefix with the ids AddEasyConstants takes from kInfos but are not among them:
// getinfo(INFO_TEXT) finds no entry and fails with CURLE_UNKNOWN_OPTION.
const Constant kConstants[] = {
    V("HTTP_VERSION_NONE", CURL_HTTP_VERSION_NONE), V("HTTP_VERSION_1_0", CURL_HTTP_VERSION_1_0),
    V("HTTP_VERSION_1_1", CURL_HTTP_VERSION_1_1), V("HTTP_VERSION_2_0", CURL_HTTP_VERSION_2_0),
    V("HTTP_VERSION_2", CURL_HTTP_VERSION_2), V("HTTP_VERSION_2TLS", CURL_HTTP_VERSION_2TLS),
    V("HTTP_VERSION_2_PRIOR_KNOWLEDGE", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE),
    V("HTTP_VERSION_3", CURL_HTTP_VERSION_3), V("HTTP_VERSION_3ONLY", CURL_HTTP_VERSION_3ONLY),
    C(AUTH_, NONE), C(AUTH_, BASIC), C(AUTH_, DIGEST), C(AUTH_, NEGOTIATE), C(AUTH_, GSSNEGOTIATE),
    C(AUTH_, GSSAPI), C(AUTH_, NTLM), C(AUTH_, DIGEST_IE), C(AUTH_, NTLM_WB), C(AUTH_, BEARER),
    C(AUTH_, AWS_SIGV4), C(AUTH_, ONLY), C(AUTH_, ANY), C(AUTH_, ANYSAFE),
    V("SSLVERSION_DEFAULT", CURL_SSLVERSION_DEFAULT), V("SSLVERSION_TLSv1", CURL_SSLVERSION_TLSv1),
    V("SSLVERSION_SSLv2", CURL_SSLVERSION_SSLv2), V("SSLVERSION_SSLv3", CURL_SSLVERSION_SSLv3),
    V("SSLVERSION_TLSv1_0", CURL_SSLVERSION_TLSv1_0), V("SSLVERSION_TLSv1_1", CURL_SSLVERSION_TLSv1_1),
    V("SSLVERSION_TLSv1_2", CURL_SSLVERSION_TLSv1_2), V("SSLVERSION_TLSv1_3", CURL_SSLVERSION_TLSv1_3),
    V("SSLVERSION_MAX_NONE", CURL_SSLVERSION_MAX_NONE),
    V("SSLVERSION_MAX_DEFAULT", CURL_SSLVERSION_MAX_DEFAULT),
    V("SSLVERSION_MAX_TLSv1_0", CURL_SSLVERSION_MAX_TLSv1_0),
    V("SSLVERSION_MAX_TLSv1_1", CURL_SSLVERSION_MAX_TLSv1_1),
    V("SSLVERSION_MAX_TLSv1_2", CURL_SSLVERSION_MAX_TLSv1_2),
    V("SSLVERSION_MAX_TLSv1_3", CURL_SSLVERSION_MAX_TLSv1_3),
    C(PROTO_, HTTP), C(PROTO_, HTTPS), C(PROTO_, FTP), C(PROTO_, FTPS), C(PROTO_, SCP),
    C(PROTO_, SFTP), C(PROTO_, TELNET), C(PROTO_, LDAP), C(PROTO_, LDAPS), C(PROTO_, DICT),
    C(PROTO_, FILE), C(PROTO_, TFTP), C(PROTO_, IMAP), C(PROTO_, IMAPS), C(PROTO_, POP3),
    C(PROTO_, POP3S), C(PROTO_, SMTP), C(PROTO_, SMTPS), C(PROTO_, RTSP), C(PROTO_, RTMP),
    C(PROTO_, RTMPT), C(PROTO_, RTMPE), C(PROTO_, RTMPTE), C(PROTO_, RTMPS), C(PROTO_, RTMPTS),
    C(PROTO_, GOPHER), C(PROTO_, SMB), C(PROTO_, SMBS), C(PROTO_, MQTT), C(PROTO_, GOPHERS),
    C(PROTO_, ALL),
    V("READFUNC_PAUSE", CURL_READFUNC_PAUSE), V("READFUNC_ABORT", CURL_READFUNC_ABORT),
    V("WRITEFUNC_PAUSE", CURL_WRITEFUNC_PAUSE),
    V("PROGRESSFUNC_CONTINUE", CURL_PROGRESSFUNC_CONTINUE),
    V("SEEKFUNC_OK", CURL_SEEKFUNC_OK), V("SEEKFUNC_FAIL", CURL_SEEKFUNC_FAIL),
    V("SEEKFUNC_CANTSEEK", CURL_SEEKFUNC_CANTSEEK),
    C(PAUSE_, RECV), C(PAUSE_, RECV_CONT), C(PAUSE_, SEND), C(PAUSE_, SEND_CONT), C(PAUSE_, ALL),
    C(PAUSE_, CONT),
    V("INFO_TEXT", CURLINFO_TEXT), V("INFO_HEADER_IN", CURLINFO_HEADER_IN),
    V("INFO_HEADER_OUT", CURLINFO_HEADER_OUT), V("INFO_DATA_IN", CURLINFO_DATA_IN),
    V("INFO_DATA_OUT", CURLINFO_DATA_OUT), V("INFO_SSL_DATA_IN", CURLINFO_SSL_DATA_IN),
    V("INFO_SSL_DATA_OUT", CURLINFO_SSL_DATA_OUT),
    V("USESSL_NONE", CURLUSESSL_NONE), V("USESSL_TRY", CURLUSESSL_TRY),
    V("USESSL_CONTROL", CURLUSESSL_CONTROL), V("USESSL_ALL", CURLUSESSL_ALL),
    V("PROXY_HTTP", CURLPROXY_HTTP), V("PROXY_HTTP_1_0", CURLPROXY_HTTP_1_0),
    V("PROXY_HTTPS", CURLPROXY_HTTPS), V("PROXY_SOCKS4", CURLPROXY_SOCKS4),
    V("PROXY_SOCKS5", CURLPROXY_SOCKS5), V("PROXY_SOCKS4A", CURLPROXY_SOCKS4A),
    V("PROXY_SOCKS5_HOSTNAME", CURLPROXY_SOCKS5_HOSTNAME),
    V("IPRESOLVE_WHATEVER", CURL_IPRESOLVE_WHATEVER), V("IPRESOLVE_V4", CURL_IPRESOLVE_V4),
    V("IPRESOLVE_V6", CURL_IPRESOLVE_V6),
    C(SSLOPT_, ALLOW_BEAST), C(SSLOPT_, NO_REVOKE), C(SSLOPT_, NO_PARTIALCHAIN),
    C(SSLOPT_, REVOKE_BEST_EFFORT), C(SSLOPT_, NATIVE_CA), C(SSLOPT_, AUTO_CLIENT_CERT),
    V("REDIR_POST_301", CURL_REDIR_POST_301), V("REDIR_POST_302", CURL_REDIR_POST_302),
    V("REDIR_POST_303", CURL_REDIR_POST_303), V("REDIR_POST_ALL", CURL_REDIR_POST_ALL),
    V("NETRC_IGNORED", CURL_NETRC_IGNORED), V("NETRC_OPTIONAL", CURL_NETRC_OPTIONAL),
    V("NETRC_REQUIRED", CURL_NETRC_REQUIRED),
    C(HEADER_, UNIFIED), C(HEADER_, SEPARATE),
    V("LOCK_DATA_COOKIE", CURL_LOCK_DATA_COOKIE), V("LOCK_DATA_DNS", CURL_LOCK_DATA_DNS),
    V("LOCK_DATA_SSL_SESSION", CURL_LOCK_DATA_SSL_SESSION),
    V("LOCK_DATA_CONNECT", CURL_LOCK_DATA_CONNECT), V("LOCK_DATA_PSL", CURL_LOCK_DATA_PSL),
    V("OPT_SHARE_SHARE", CURLSHOPT_SHARE), V("OPT_SHARE_UNSHARE", CURLSHOPT_UNSHARE),
    V("OPT_MULTI_PIPELINING", CURLMOPT_PIPELINING), V("OPT_MULTI_MAXCONNECTS", CURLMOPT_MAXCONNECTS),
    V("OPT_MULTI_MAX_HOST_CONNECTIONS", CURLMOPT_MAX_HOST_CONNECTIONS),
    V("OPT_MULTI_MAX_PIPELINE_LENGTH", CURLMOPT_MAX_PIPELINE_LENGTH),
    V("OPT_MULTI_CONTENT_LENGTH_PENALTY_SIZE", CURLMOPT_CONTENT_LENGTH_PENALTY_SIZE),
    V("OPT_MULTI_CHUNK_LENGTH_PENALTY_SIZE", CURLMOPT_CHUNK_LENGTH_PENALTY_SIZE),
    V("OPT_MULTI_PIPELINING_SITE_BL", CURLMOPT_PIPELINING_SITE_BL),
    V("OPT_MULTI_PIPELINING_SERVER_BL", CURLMOPT_PIPELINING_SERVER_BL),
    V("OPT_MULTI_MAX_TOTAL_CONNECTIONS", CURLMOPT_MAX_TOTAL_CONNECTIONS),
    V("OPT_MULTI_MAX_CONCURRENT_STREAMS", CURLMOPT_MAX_CONCURRENT_STREAMS),
    C(PIPE_, NOTHING), C(PIPE_, HTTP1), C(PIPE_, MULTIPLEX),
};
#undef C
#undef V
// clang-format on

int ModuleVersion(lua_State* L) {
  // Lua copies the text, so the script's string does not depend on libcurl's static buffer.
  lua_pushstring(L, curl_version());
  return 1;
}

// version_info([field]): the whole table, or one field of it.
int ModuleVersionInfo(lua_State* L) {
  // A wrong argument type raises here, before libcurl is asked or a table is made.
  const char* field = lua_isnoneornil(L, 1) ? nullptr : luaL_checkstring(L, 1);
  // The result is libcurl's own static data and must not be freed.
  const curl_version_info_data* d = curl_version_info(CURLVERSION_NOW);
  lua_newtable(L);
  // An absolute index, because the pushes below would shift a relative one.
  const int t = lua_gettop(L);
  // A null text leaves its field absent, so a script reads nil, for instance libz_version when
  // libcurl was built without zlib.
  auto text = [&](const char* name, const char* value) {
    if (value) {
      lua_pushstring(L, value);
      lua_setfield(L, t, name);
    }
  };
  text("version", d->version);
  lua_pushinteger(L, d->version_num);
  lua_setfield(L, t, "version_num");
  text("host", d->host);
  text("ssl_version", d->ssl_version);
  text("libz_version", d->libz_version);
  // The protocols become a set rather than a list: a script tests version_info("protocols").https
  // and gets true or nil. The loop ends at the array's null terminator and also accepts a null
  // array.
  lua_newtable(L);
  for (const char* const* p = d->protocols; p && *p; ++p) {
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, *p);
  }
  lua_setfield(L, t, "protocols");
  lua_newtable(L);
  // feature_names exists in the struct only from this age on. A library older than the headers
  // returns a shorter struct, and reading the member would run past its end. The features table is
  // set either way, empty in that case.
  if (d->age >= CURLVERSION_ELEVENTH) {
    for (const char* const* p = d->feature_names; p && *p; ++p) {
      lua_pushboolean(L, 1);
      lua_setfield(L, -2, *p);
    }
  }
  lua_setfield(L, t, "features");
  // The field's value lands above the whole table, and returning one result hands over just that
  // value. An unknown name gives nil, not an error.
  if (field) lua_getfield(L, t, field);
  return 1;
}

// Every module function has the variant as upvalue 1: true in lcurl.safe.
const luabind::FunctionEntry kModuleFunctions[] = {
    {"easy", luabind::Walled<lcurl::internal::ModuleEasy>},
    {"multi", luabind::Walled<lcurl::internal::ModuleMulti>},
    {"share", luabind::Walled<lcurl::internal::ModuleShare>},
    {"form", luabind::Walled<lcurl::internal::ModuleForm>},
    {"version", luabind::Walled<ModuleVersion>},
    {"version_info", luabind::Walled<ModuleVersionInfo>},
    {"error", luabind::Walled<lcurl::internal::ModuleError>},
};

int OpenModule(lua_State* L, bool safe) {
  using namespace lcurl::internal;
  MakeErrorType(L);
  MakeEasyType(L);
  MakeMultiTypes(L);
  MakeFormTypes(L);
  lua_newtable(L);
  const int module = lua_gettop(L);
  // This boolean becomes the upvalue the functions share, and it is what tells the variants apart.
  // The pop after SetFunctions brings the module table back to the top.
  lua_pushboolean(L, safe);
  luabind::SetFunctions(L, module, kModuleFunctions, -1);
  lua_pop(L, 1);
  // Besides adding constants, this runs GlobalInit, so loading the module initialises libcurl
  // before a script can create a handle.
  AddEasyConstants(L, module);
  SetErrorConstants(L, module);
  // Runs after the option, information and error constants, so a name repeated here would silently
  // replace theirs.
  for (const Constant& c : kConstants) {
    lua_pushinteger(L, c.value);
    lua_setfield(L, module, c.name);
  }
  // The module table must be on top here, so each step above has to leave the stack balanced.
  return 1;
}

}  // namespace

int luaopen_lcurl(lua_State* L) { return OpenModule(L, false); }
int luaopen_lcurl_safe(lua_State* L) { return OpenModule(L, true); }
