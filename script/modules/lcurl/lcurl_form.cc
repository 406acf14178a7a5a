// The lcurl form (libcurl's httppost lists) and mime objects. libcurl keeps pointers into both
// while a handle posts them, so an easy keeps the object it posts in its user value, free() only
// marks an object unusable for new posts, and the memory goes when the collector takes the object.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "script/modules/lcurl/lcurl_internal.h"

namespace lcurl::internal {
namespace {

struct Form {
  curl_httppost* first = nullptr;
  curl_httppost* last = nullptr;
  // Header lists of the parts: libcurl reads them until the form is freed.
  std::vector<curl_slist*> headers;
  bool safe = false;
  bool freed = false;

  void Release() {
    curl_formfree(first);
    first = last = nullptr;
    for (curl_slist* h : headers) curl_slist_free_all(h);
    headers.clear();
  }
};

Form& CheckForm(lua_State* L, int index) {
  Form& f = *static_cast<Form*>(luaL_checkudata(L, index, kFormType));
  if (f.freed) luaL_error(L, "lcurl.form: the form was freed");
  return f;
}

// A header table at index: a sequence of NUL-free lines, built without raising half-way.
curl_slist* CheckHeaders(lua_State* L, int index) {
  std::vector<std::string> lines;
  const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, index));
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_rawgeti(L, index, i);
    size_t len = 0;
    const char* s = luaL_checklstring(L, -1, &len);
    if (std::strlen(s) != len) luaL_error(L, "lcurl: a header line holds a NUL byte");
    lines.emplace_back(s, len);
    lua_pop(L, 1);
  }
  curl_slist* list = nullptr;
  if (!NewList(lines, &list)) luaL_error(L, "lcurl: not enough memory");
  return list;
}

// The optional arguments from index first on: up to `texts` strings in order (nil skips one) and a
// header table anywhere among them.
struct Optional {
  const char* text[3] = {};
  int headers = 0;
};
Optional ReadOptional(lua_State* L, int first, int texts) {
  Optional o;
  int t = 0;
  for (int i = first; i <= lua_gettop(L); ++i) {
    if (lua_istable(L, i)) {
      o.headers = i;
    } else if (t < texts) {
      o.text[t++] = lua_isnil(L, i) ? nullptr : luaL_checkstring(L, i);
    }
  }
  return o;
}

const char* CheckName(lua_State* L, int index) {
  size_t n = 0;
  const char* s = luaL_checklstring(L, index, &n);
  if (std::strlen(s) != n) luaL_argerror(L, index, "a NUL byte in the name");
  return s;
}

// Adds one part from the forms array (ended here); answers the form or the failure.
int AddPart(lua_State* L, Form& f, std::vector<curl_forms>& forms, curl_slist* headers) {
  if (headers) forms.push_back({CURLFORM_CONTENTHEADER, reinterpret_cast<char*>(headers)});
  forms.push_back({CURLFORM_END, nullptr});
  f.headers.reserve(f.headers.size() + 1);
  const CURLFORMcode rc =
      curl_formadd(&f.first, &f.last, CURLFORM_ARRAY, forms.data(), CURLFORM_END);
  if (rc != CURL_FORMADD_OK) {
    curl_slist_free_all(headers);
    return Fail(L, f.safe, kForm, rc);
  }
  if (headers) f.headers.push_back(headers);
  lua_settop(L, 1);
  return 1;
}

char* Length(size_t n) { return reinterpret_cast<char*>(static_cast<intptr_t>(n)); }

// add_content(name, content[, type][, headers])
int FormAddContent(lua_State* L) {
  Form& f = CheckForm(L, 1);
  const char* name = CheckName(L, 2);
  size_t n = 0;
  const char* content = luaL_checklstring(L, 3, &n);
  const Optional opt = ReadOptional(L, 4, 1);
  std::vector<curl_forms> forms{{CURLFORM_COPYNAME, const_cast<char*>(name)},
                                {CURLFORM_COPYCONTENTS, const_cast<char*>(content)},
                                {CURLFORM_CONTENTSLENGTH, Length(n)}};
  if (opt.text[0]) forms.push_back({CURLFORM_CONTENTTYPE, const_cast<char*>(opt.text[0])});
  return AddPart(L, f, forms, opt.headers ? CheckHeaders(L, opt.headers) : nullptr);
}

// add_buffer(name, filename, content[, type][, headers]): a file part from memory.
int FormAddBuffer(lua_State* L) {
  Form& f = CheckForm(L, 1);
  const char* name = CheckName(L, 2);
  const char* filename = CheckName(L, 3);
  size_t n = 0;
  const char* content = luaL_checklstring(L, 4, &n);
  const Optional opt = ReadOptional(L, 5, 1);
  // libcurl reads the buffer when posting: the string stays in the form's user value.
  lua_getuservalue(L, 1);
  lua_pushvalue(L, 4);
  lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
  lua_pop(L, 1);
  std::vector<curl_forms> forms{{CURLFORM_COPYNAME, const_cast<char*>(name)},
                                {CURLFORM_BUFFER, const_cast<char*>(filename)},
                                {CURLFORM_BUFFERPTR, const_cast<char*>(content)},
                                {CURLFORM_BUFFERLENGTH, Length(n)}};
  if (opt.text[0]) forms.push_back({CURLFORM_CONTENTTYPE, const_cast<char*>(opt.text[0])});
  return AddPart(L, f, forms, opt.headers ? CheckHeaders(L, opt.headers) : nullptr);
}

// add_file(name, path[, type][, filename][, headers])
int FormAddFile(lua_State* L) {
  Form& f = CheckForm(L, 1);
  const char* name = CheckName(L, 2);
  const char* path = CheckName(L, 3);
  const Optional opt = ReadOptional(L, 4, 2);
  std::vector<curl_forms> forms{{CURLFORM_COPYNAME, const_cast<char*>(name)},
                                {CURLFORM_FILE, const_cast<char*>(path)}};
  if (opt.text[0]) forms.push_back({CURLFORM_CONTENTTYPE, const_cast<char*>(opt.text[0])});
  if (opt.text[1]) forms.push_back({CURLFORM_FILENAME, const_cast<char*>(opt.text[1])});
  return AddPart(L, f, forms, opt.headers ? CheckHeaders(L, opt.headers) : nullptr);
}

size_t Append(void* arg, const char* buf, size_t len) {
  try {
    static_cast<std::string*>(arg)->append(buf, len);
    return len;
  } catch (...) {
    return 0;  // libcurl sees a short write and answers an error
  }
}

// get(): the form as it would be posted.
int FormGet(lua_State* L) {
  Form& f = CheckForm(L, 1);
  std::string out;
  if (curl_formget(f.first, &out, Append) != 0) return Fail(L, f.safe, kForm, CURL_FORMADD_MEMORY);
  lua_pushlstring(L, out.data(), out.size());
  return 1;
}

int FormFree(lua_State* L) {
  static_cast<Form*>(luaL_checkudata(L, 1, kFormType))->freed = true;
  return 0;
}

int FormGc(lua_State* L) {
  auto* f = static_cast<Form*>(luaL_checkudata(L, 1, kFormType));
  f->Release();
  f->~Form();
  return 0;
}

int FormToString(lua_State* L) {
  lua_pushfstring(L, "%s (%p)", kFormType, luaL_checkudata(L, 1, kFormType));
  return 1;
}

// --- Mime

struct Mime {
  curl_mime* m = nullptr;
  bool safe = false;
  bool freed = false;
  // Set once the mime became a part's subparts: the parent's tree frees it.
  Mime* parent = nullptr;
  std::vector<Mime*> children;

  // The tree is gone: this mime and every mime under it can no longer be used.
  void Forget() {
    m = nullptr;
    for (Mime* c : children) c->Forget();
  }
};

struct Part {
  Mime* mime;
  curl_mimepart* p;
};

Mime& CheckMime(lua_State* L, int index) {
  Mime& m = *static_cast<Mime*>(luaL_checkudata(L, index, kMimeType));
  if (!m.m || m.freed) luaL_error(L, "lcurl.mime: the mime was freed");
  return m;
}

Part& CheckPart(lua_State* L, int index) {
  Part& p = *static_cast<Part*>(luaL_checkudata(L, index, kPartType));
  if (!p.mime->m || p.mime->freed) luaL_error(L, "lcurl.mime_part: its mime was freed");
  return p;
}

int PartDone(lua_State* L, Part& p, CURLcode rc) {
  if (rc != CURLE_OK) return Fail(L, p.mime->safe, kEasy, rc);
  lua_settop(L, 1);
  return 1;
}

int PartName(lua_State* L) {
  Part& p = CheckPart(L, 1);
  return PartDone(L, p, curl_mime_name(p.p, lua_isnil(L, 2) ? nullptr : CheckName(L, 2)));
}

int PartFilename(lua_State* L) {
  Part& p = CheckPart(L, 1);
  return PartDone(L, p, curl_mime_filename(p.p, lua_isnil(L, 2) ? nullptr : CheckName(L, 2)));
}

int PartType(lua_State* L) {
  Part& p = CheckPart(L, 1);
  return PartDone(L, p, curl_mime_type(p.p, lua_isnil(L, 2) ? nullptr : CheckName(L, 2)));
}

int PartEncoder(lua_State* L) {
  Part& p = CheckPart(L, 1);
  return PartDone(L, p, curl_mime_encoder(p.p, lua_isnil(L, 2) ? nullptr : CheckName(L, 2)));
}

int PartHeaders(lua_State* L) {
  Part& p = CheckPart(L, 1);
  curl_slist* list =
      lua_isnil(L, 2) ? nullptr : (luaL_checktype(L, 2, LUA_TTABLE), CheckHeaders(L, 2));
  const CURLcode rc = curl_mime_headers(p.p, list, 1);
  if (rc != CURLE_OK) curl_slist_free_all(list);
  return PartDone(L, p, rc);
}

// The optional type, name (and for filedata filename) and headers after the first argument.
CURLcode ApplyOptional(lua_State* L, Part& p, int first, bool filename) {
  const Optional opt = ReadOptional(L, first, filename ? 3 : 2);
  CURLcode rc = CURLE_OK;
  if (opt.text[0]) rc = curl_mime_type(p.p, opt.text[0]);
  if (rc == CURLE_OK && opt.text[1]) rc = curl_mime_name(p.p, opt.text[1]);
  if (rc == CURLE_OK && filename && opt.text[2]) rc = curl_mime_filename(p.p, opt.text[2]);
  if (rc == CURLE_OK && opt.headers) {
    curl_slist* list = CheckHeaders(L, opt.headers);
    rc = curl_mime_headers(p.p, list, 1);
    if (rc != CURLE_OK) curl_slist_free_all(list);
  }
  return rc;
}

// data(bytes[, type][, name][, headers])
int PartData(lua_State* L) {
  Part& p = CheckPart(L, 1);
  size_t n = 0;
  const char* s = luaL_checklstring(L, 2, &n);
  CURLcode rc = curl_mime_data(p.p, s, n);
  if (rc == CURLE_OK) rc = ApplyOptional(L, p, 3, false);
  return PartDone(L, p, rc);
}

// filedata(path[, type][, name][, filename][, headers])
int PartFiledata(lua_State* L) {
  Part& p = CheckPart(L, 1);
  CURLcode rc = curl_mime_filedata(p.p, CheckName(L, 2));
  if (rc == CURLE_OK) rc = ApplyOptional(L, p, 3, true);
  return PartDone(L, p, rc);
}

// subparts(mime[, type][, name][, headers]): the mime becomes this part's (and is no longer the
// script's to post or free on its own).
int PartSubparts(lua_State* L) {
  Part& p = CheckPart(L, 1);
  Mime& sub = CheckMime(L, 2);
  if (sub.parent) return luaL_error(L, "lcurl.mime: the mime is already a part's subparts");
  if (&sub == p.mime) return luaL_error(L, "lcurl.mime: a mime cannot be its own part");
  p.mime->children.reserve(p.mime->children.size() + 1);
  CURLcode rc = curl_mime_subparts(p.p, sub.m);
  if (rc != CURLE_OK) return PartDone(L, p, rc);
  sub.parent = p.mime;
  p.mime->children.push_back(&sub);
  // The parent's object keeps the sub mime's object (the parts' Lua handles point into it).
  lua_getuservalue(L, 1);  // the part's: its mime object
  lua_getuservalue(L, -1);
  lua_pushvalue(L, 2);
  lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
  lua_pop(L, 2);
  return PartDone(L, p, ApplyOptional(L, p, 3, false));
}

int PartToString(lua_State* L) {
  lua_pushfstring(L, "%s (%p)", kPartType, luaL_checkudata(L, 1, kPartType));
  return 1;
}

// addpart([options]): a new part; options may hold data, filedata, name, filename, type,
// encoder, headers and subparts.
int MimeAddpart(lua_State* L) {
  Mime& m = CheckMime(L, 1);
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TTABLE);
  auto* part = static_cast<Part*>(lua_newuserdata(L, sizeof(Part)));
  const int self = lua_gettop(L);
  part->mime = &m;
  part->p = nullptr;
  luaL_setmetatable(L, kPartType);
  lua_pushvalue(L, 1);
  lua_setuservalue(L, self);
  part->p = curl_mime_addpart(m.m);
  if (!part->p) return Fail(L, m.safe, kEasy, CURLE_OUT_OF_MEMORY);
  if (lua_istable(L, 2)) {
    for (const char* field :
         {"data", "filedata", "subparts", "name", "filename", "type", "encoder", "headers"}) {
      if (lua_getfield(L, 2, field) == LUA_TNIL) {
        lua_pop(L, 1);
        continue;
      }
      const int value = lua_gettop(L);
      lua_getfield(L, self, field);  // the part's method
      lua_pushvalue(L, self);
      lua_pushvalue(L, value);
      lua_call(L, 2, 2);
      if (lua_isnil(L, -2)) return 2;  // the safe variant's nil and error
      lua_settop(L, self);
    }
  }
  lua_settop(L, self);
  return 1;
}

int MimeFree(lua_State* L) {
  auto* m = static_cast<Mime*>(luaL_checkudata(L, 1, kMimeType));
  if (m->parent) return luaL_error(L, "lcurl.mime: the mime belongs to a part (free its parent)");
  m->freed = true;
  return 0;
}

int MimeGc(lua_State* L) {
  auto* m = static_cast<Mime*>(luaL_checkudata(L, 1, kMimeType));
  if (!m->parent && m->m) {
    curl_mime_free(m->m);
    m->Forget();
  }
  m->~Mime();
  return 0;
}

int MimeToString(lua_State* L) {
  lua_pushfstring(L, "%s (%p)", kMimeType, luaL_checkudata(L, 1, kMimeType));
  return 1;
}

const luabind::FunctionEntry kFormMethods[] = {
    {"add_content", luabind::Walled<FormAddContent>},
    {"add_buffer", luabind::Walled<FormAddBuffer>},
    {"add_file", luabind::Walled<FormAddFile>},
    {"get", luabind::Walled<FormGet>},
    {"free", luabind::Walled<FormFree>},
};
const luabind::FunctionEntry kFormMetaFunctions[] = {
    {"__gc", luabind::Walled<FormGc>},
    {"__tostring", luabind::Walled<FormToString>},
};

const luabind::FunctionEntry kMimeMethods[] = {
    {"addpart", luabind::Walled<MimeAddpart>},
    {"free", luabind::Walled<MimeFree>},
};
const luabind::FunctionEntry kMimeMetaFunctions[] = {
    {"__gc", luabind::Walled<MimeGc>},
    {"__tostring", luabind::Walled<MimeToString>},
};

// A part has no finalizer: libcurl frees it with its mime.
const luabind::FunctionEntry kPartMethods[] = {
    {"name", luabind::Walled<PartName>},         {"filename", luabind::Walled<PartFilename>},
    {"type", luabind::Walled<PartType>},         {"encoder", luabind::Walled<PartEncoder>},
    {"headers", luabind::Walled<PartHeaders>},   {"data", luabind::Walled<PartData>},
    {"filedata", luabind::Walled<PartFiledata>}, {"subparts", luabind::Walled<PartSubparts>},
};
const luabind::FunctionEntry kPartMetaFunctions[] = {
    {"__tostring", luabind::Walled<PartToString>},
};

}  // namespace

// form(): upvalue 1 is true for the safe variant.
int ModuleForm(lua_State* L) {
  PushHandle<Form>(L, kFormType);
  lua_newtable(L);
  lua_setuservalue(L, -2);
  return 1;
}

// easy:mime(): a mime for posting through that handle.
int EasyMime(lua_State* L) {
  Easy& e = CheckEasy(L, 1);
  if (!e.curl) return luaL_error(L, "lcurl.easy: the handle is closed");
  auto* m = new (lua_newuserdata(L, sizeof(Mime))) Mime;
  const int self = lua_gettop(L);
  m->safe = e.safe;
  luaL_setmetatable(L, kMimeType);
  lua_createtable(L, 1, 0);
  lua_pushvalue(L, 1);
  lua_setfield(L, -2, "easy");
  lua_setuservalue(L, self);
  m->m = curl_mime_init(e.curl);
  if (!m->m) return Fail(L, e.safe, kEasy, CURLE_OUT_OF_MEMORY);
  return 1;
}

curl_httppost* CheckFormArg(lua_State* L, int index, const char* option) {
  auto* f = static_cast<Form*>(luaL_testudata(L, index, kFormType));
  if (!f) {
    luaL_error(L, "lcurl.easy: option '%s' expects a form, got %s", option,
               luaL_typename(L, index));
  }
  if (f->freed) luaL_error(L, "lcurl.form: the form was freed");
  return f->first;
}

curl_mime* CheckMimeArg(lua_State* L, int index, const char* option) {
  auto* m = static_cast<Mime*>(luaL_testudata(L, index, kMimeType));
  if (!m) {
    luaL_error(L, "lcurl.easy: option '%s' expects a mime, got %s", option,
               luaL_typename(L, index));
  }
  if (!m->m || m->freed) luaL_error(L, "lcurl.mime: the mime was freed");
  if (m->parent) luaL_error(L, "lcurl.mime: the mime belongs to a part");
  return m->m;
}

void MakeFormTypes(lua_State* L) {
  luabind::NewType(L, kFormType, kFormMethods, kFormMetaFunctions, luabind::MetatableLock::kName);
  lua_pop(L, 1);
  luabind::NewType(L, kMimeType, kMimeMethods, kMimeMetaFunctions, luabind::MetatableLock::kName);
  lua_pop(L, 1);
  luabind::NewType(L, kPartType, kPartMethods, kPartMetaFunctions, luabind::MetatableLock::kName);
  lua_pop(L, 1);
}

}  // namespace lcurl::internal
