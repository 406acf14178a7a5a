// The error objects of the lcurl modules: libcurl's CURLcode values by name, and the userdata
// scripts get for a failed call.
#include "script/modules/lcurl/lcurl_error.h"

#include <curl/curl.h>

#include <string>

#include "script/luabind/core.h"

namespace {

constexpr char kErrorType[] = "lcurl.error";
constexpr char kEasyCategory[] = "CURL-EASY";

struct Named {
  const char* name;
  long value;
};

// clang-format off
#define E(n) Named{#n, CURLE_##n}
const Named kErrors[] = {
    E(OK), E(UNSUPPORTED_PROTOCOL), E(FAILED_INIT), E(URL_MALFORMAT), E(NOT_BUILT_IN),
    E(COULDNT_RESOLVE_PROXY), E(COULDNT_RESOLVE_HOST), E(COULDNT_CONNECT), E(WEIRD_SERVER_REPLY),
    E(REMOTE_ACCESS_DENIED), E(FTP_ACCEPT_FAILED), E(FTP_WEIRD_PASS_REPLY), E(FTP_ACCEPT_TIMEOUT),
    E(FTP_WEIRD_PASV_REPLY), E(FTP_WEIRD_227_FORMAT), E(FTP_CANT_GET_HOST), E(HTTP2),
    E(FTP_COULDNT_SET_TYPE), E(PARTIAL_FILE), E(FTP_COULDNT_RETR_FILE), E(QUOTE_ERROR),
    E(HTTP_RETURNED_ERROR), E(WRITE_ERROR), E(UPLOAD_FAILED), E(READ_ERROR), E(OUT_OF_MEMORY),
    E(OPERATION_TIMEDOUT), E(FTP_PORT_FAILED), E(FTP_COULDNT_USE_REST), E(RANGE_ERROR),
    E(HTTP_POST_ERROR), E(SSL_CONNECT_ERROR), E(BAD_DOWNLOAD_RESUME), E(FILE_COULDNT_READ_FILE),
    E(LDAP_CANNOT_BIND), E(LDAP_SEARCH_FAILED), E(FUNCTION_NOT_FOUND), E(ABORTED_BY_CALLBACK),
    E(BAD_FUNCTION_ARGUMENT), E(INTERFACE_FAILED), E(TOO_MANY_REDIRECTS), E(UNKNOWN_OPTION),
    E(SETOPT_OPTION_SYNTAX), E(GOT_NOTHING), E(SSL_ENGINE_NOTFOUND), E(SSL_ENGINE_SETFAILED),
    E(SEND_ERROR), E(RECV_ERROR), E(SSL_CERTPROBLEM), E(SSL_CIPHER), E(PEER_FAILED_VERIFICATION),
    E(BAD_CONTENT_ENCODING), E(FILESIZE_EXCEEDED), E(USE_SSL_FAILED), E(SEND_FAIL_REWIND),
    E(SSL_ENGINE_INITFAILED), E(LOGIN_DENIED), E(TFTP_NOTFOUND), E(TFTP_PERM), E(REMOTE_DISK_FULL),
    E(TFTP_ILLEGAL), E(TFTP_UNKNOWNID), E(REMOTE_FILE_EXISTS), E(TFTP_NOSUCHUSER),
    E(SSL_CACERT_BADFILE), E(REMOTE_FILE_NOT_FOUND), E(SSH), E(SSL_SHUTDOWN_FAILED), E(AGAIN),
    E(SSL_CRL_BADFILE), E(SSL_ISSUER_ERROR), E(FTP_PRET_FAILED), E(RTSP_CSEQ_ERROR),
    E(RTSP_SESSION_ERROR), E(FTP_BAD_FILE_LIST), E(CHUNK_FAILED), E(NO_CONNECTION_AVAILABLE),
    E(SSL_PINNEDPUBKEYNOTMATCH), E(SSL_INVALIDCERTSTATUS), E(HTTP2_STREAM), E(RECURSIVE_API_CALL),
    E(AUTH_ERROR), E(HTTP3), E(QUIC_CONNECT_ERROR), E(PROXY), E(SSL_CLIENTCERT),
    E(UNRECOVERABLE_POLL),
#if LIBCURL_VERSION_NUM >= 0x080600
    E(TOO_LARGE),
#endif
};
#undef E
// clang-format on

const char* ErrorName(long code) {
  for (const Named& e : kErrors) {
    if (e.value == code) return e.name;
  }
  return "UNKNOWN";
}

struct CurlError {
  long code;
};

CurlError& CheckError(lua_State* L) {
  return *static_cast<CurlError*>(luaL_checkudata(L, 1, kErrorType));
}

int ErrorNo(lua_State* L) {
  lua_pushinteger(L, CheckError(L).code);
  return 1;
}
int ErrorNameFn(lua_State* L) {
  lua_pushstring(L, ErrorName(CheckError(L).code));
  return 1;
}
int ErrorMsg(lua_State* L) {
  lua_pushstring(L, curl_easy_strerror(static_cast<CURLcode>(CheckError(L).code)));
  return 1;
}
int ErrorCategory(lua_State* L) {
  CheckError(L);
  lua_pushstring(L, kEasyCategory);
  return 1;
}
int ErrorToString(lua_State* L) {
  const long code = CheckError(L).code;
  lua_pushfstring(L, "[%s][%s] %s (%d)", kEasyCategory, ErrorName(code),
                  curl_easy_strerror(static_cast<CURLcode>(code)), static_cast<int>(code));
  return 1;
}
int ErrorEq(lua_State* L) {
  auto* a = static_cast<CurlError*>(luaL_testudata(L, 1, kErrorType));
  auto* b = static_cast<CurlError*>(luaL_testudata(L, 2, kErrorType));
  lua_pushboolean(L, a && b && a->code == b->code);
  return 1;
}

}  // namespace

namespace lcurl {

void PushError(lua_State* L, long code) {
  auto* err = static_cast<CurlError*>(lua_newuserdata(L, sizeof(CurlError)));
  err->code = code;
  luaL_setmetatable(L, kErrorType);
}

// A libcurl failure: raised as an error object, or nil and the object from the safe variant.
int Fail(lua_State* L, bool safe, long code) {
  if (!safe) {
    PushError(L, code);
    return lua_error(L);
  }
  lua_pushnil(L);
  PushError(L, code);
  return 2;
}

void MakeErrorType(lua_State* L) {
  if (luaL_newmetatable(L, kErrorType)) {
    const int meta = lua_gettop(L);
    lua_newtable(L);
    luabind::SetWalled<ErrorNo>(L, -1, "no");
    luabind::SetWalled<ErrorNameFn>(L, -1, "name");
    luabind::SetWalled<ErrorMsg>(L, -1, "msg");
    luabind::SetWalled<ErrorCategory>(L, -1, "category");
    lua_setfield(L, meta, "__index");
    luabind::SetWalled<ErrorToString>(L, meta, "__tostring");
    luabind::SetWalled<ErrorEq>(L, meta, "__eq");
    lua_pushstring(L, kErrorType);
    lua_setfield(L, meta, "__metatable");
  }
  lua_pop(L, 1);
}

void SetErrorConstants(lua_State* L, int module) {
  module = lua_absindex(L, module);
  for (const Named& e : kErrors) {
    lua_pushinteger(L, e.value);
    lua_setfield(L, module, ("E_" + std::string(e.name)).c_str());
  }
}

}  // namespace lcurl
