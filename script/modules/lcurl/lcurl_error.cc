// The error objects of the lcurl modules: libcurl's easy, multi, share and form codes by name, and
// the userdata scripts get for a failed call (or make with lcurl.error).
#include <cstring>
#include <iterator>
#include <string>

#include "script/modules/lcurl/lcurl_internal.h"

namespace lcurl::internal {

namespace {

constexpr char kErrorType[] = "lcurl.error";
const char* const kCategories[] = {"CURL-EASY", "CURL-MULTI", "CURL-SHARE", "CURL-FORM"};
constexpr int kCategoryCount = 4;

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
#define M(n) Named{#n, CURLM_##n}
const Named kMultiErrors[] = {
    M(OK), M(CALL_MULTI_PERFORM), M(BAD_HANDLE), M(BAD_EASY_HANDLE), M(OUT_OF_MEMORY),
    M(INTERNAL_ERROR), M(BAD_SOCKET), M(UNKNOWN_OPTION), M(ADDED_ALREADY), M(RECURSIVE_API_CALL),
    M(WAKEUP_FAILURE), M(BAD_FUNCTION_ARGUMENT), M(ABORTED_BY_CALLBACK), M(UNRECOVERABLE_POLL),
};
#undef M
#define S(n) Named{#n, CURLSHE_##n}
const Named kShareErrors[] = {S(OK), S(BAD_OPTION), S(IN_USE), S(INVALID), S(NOMEM),
                              S(NOT_BUILT_IN)};
#undef S
#define F(n) Named{#n, CURL_FORMADD_##n}
const Named kFormErrors[] = {F(OK), F(MEMORY), F(OPTION_TWICE), F(NULL), F(UNKNOWN_OPTION),
                             F(INCOMPLETE), F(ILLEGAL_ARRAY), F(DISABLED)};
#undef F
// clang-format on

// The codes of a category and the prefix of their constants.
struct Table {
  const Named* names;
  size_t count;
  const char* prefix;
};
Table TableOf(int category) {
  switch (category) {
    case kMulti:
      return {kMultiErrors, std::size(kMultiErrors), "E_MULTI_"};
    case kShare:
      return {kShareErrors, std::size(kShareErrors), "E_SHARE_"};
    case kForm:
      return {kFormErrors, std::size(kFormErrors), "E_FORM_"};
    default:
      return {kErrors, std::size(kErrors), "E_"};
  }
}

const char* ErrorName(int category, long code) {
  const Table t = TableOf(category);
  for (size_t i = 0; i < t.count; ++i) {
    if (t.names[i].value == code) return t.names[i].name;
  }
  return "UNKNOWN";
}

const char* ErrorText(int category, long code) {
  switch (category) {
    case kMulti:
      return curl_multi_strerror(static_cast<CURLMcode>(code));
    case kShare:
      return curl_share_strerror(static_cast<CURLSHcode>(code));
    case kForm:
      // libcurl has no texts for these: the name says it.
      return code == CURL_FORMADD_OK ? "No error" : "Form error";
    default:
      return curl_easy_strerror(static_cast<CURLcode>(code));
  }
}

struct CurlError {
  int category;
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
  const CurlError& e = CheckError(L);
  lua_pushstring(L, ErrorName(e.category, e.code));
  return 1;
}
int ErrorMsg(lua_State* L) {
  const CurlError& e = CheckError(L);
  lua_pushstring(L, ErrorText(e.category, e.code));
  return 1;
}
int ErrorCategory(lua_State* L) {
  lua_pushstring(L, kCategories[CheckError(L).category]);
  return 1;
}
int ErrorToString(lua_State* L) {
  const CurlError& e = CheckError(L);
  lua_pushfstring(L, "[%s][%s] %s (%d)", kCategories[e.category], ErrorName(e.category, e.code),
                  ErrorText(e.category, e.code), static_cast<int>(e.code));
  return 1;
}
int ErrorEq(lua_State* L) {
  auto* a = static_cast<CurlError*>(luaL_testudata(L, 1, kErrorType));
  auto* b = static_cast<CurlError*>(luaL_testudata(L, 2, kErrorType));
  lua_pushboolean(L, a && b && a->code == b->code && a->category == b->category);
  return 1;
}

const luabind::FunctionEntry kErrorMethods[] = {
    {"no", luabind::Walled<ErrorNo>},
    {"name", luabind::Walled<ErrorNameFn>},
    {"msg", luabind::Walled<ErrorMsg>},
    {"category", luabind::Walled<ErrorCategory>},
};
const luabind::FunctionEntry kErrorMetaFunctions[] = {
    {"__tostring", luabind::Walled<ErrorToString>},
    {"__eq", luabind::Walled<ErrorEq>},
};

}  // namespace

void PushError(lua_State* L, Category category, long code) {
  auto* err = static_cast<CurlError*>(lua_newuserdata(L, sizeof(CurlError)));
  err->category = category;
  err->code = code;
  luaL_setmetatable(L, kErrorType);
}

int Fail(lua_State* L, bool safe, Category category, long code) {
  if (!safe) {
    PushError(L, category, code);
    return lua_error(L);
  }
  lua_pushnil(L);
  PushError(L, category, code);
  return 2;
}

// lcurl.error(category, code): the category as an ERROR_ constant (its text) or a number 0-3.
int ModuleError(lua_State* L) {
  int category = -1;
  if (lua_type(L, 1) == LUA_TSTRING) {
    for (int i = 0; i < kCategoryCount; ++i) {
      if (std::strcmp(lua_tostring(L, 1), kCategories[i]) == 0) category = i;
    }
  } else if (lua_isinteger(L, 1) && lua_tointeger(L, 1) >= 0 &&
             lua_tointeger(L, 1) < kCategoryCount) {
    category = static_cast<int>(lua_tointeger(L, 1));
  }
  if (category < 0)
    return luaL_argerror(L, 1, "an error category (lcurl.ERROR_EASY, ...) expected");
  PushError(L, static_cast<Category>(category), static_cast<long>(luaL_checkinteger(L, 2)));
  return 1;
}

void MakeErrorType(lua_State* L) {
  luabind::NewType(L, kErrorType, kErrorMethods, kErrorMetaFunctions,
                   luabind::MetatableLock::kName);
  lua_pop(L, 1);
}

void SetErrorConstants(lua_State* L, int module) {
  module = lua_absindex(L, module);
  for (int c = 0; c < kCategoryCount; ++c) {
    const Table t = TableOf(c);
    for (size_t i = 0; i < t.count; ++i) {
      lua_pushinteger(L, t.names[i].value);
      lua_setfield(L, module, (std::string(t.prefix) + t.names[i].name).c_str());
    }
  }
  const char* const names[] = {"ERROR_EASY", "ERROR_MULTI", "ERROR_SHARE", "ERROR_FORM"};
  for (int c = 0; c < kCategoryCount; ++c) {
    lua_pushstring(L, kCategories[c]);
    lua_setfield(L, module, names[c]);
  }
}

}  // namespace lcurl::internal
