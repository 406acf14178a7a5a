// The userdata box and the class builder's type-independent half.
#include "script/luabind/object.h"

#include <algorithm>
#include <new>

namespace luabind {

namespace {

// The metatable field that marks a bound object's metatable; its value is the ClassInfo.
const char kBoxMark[] = "luabind.class";

// Ends the object as its ownership asks: an owned one goes through destroy, a borrowed one is left
// alone, and a box emptied by Transfer has a null ptr and nothing to delete.
int CollectBox(lua_State* L) {
  auto* box = static_cast<detail::Box*>(lua_touserdata(L, 1));
  if (box->ownership == Ownership::kOwned && box->ptr && box->destroy) box->destroy(box->ptr);
  // Lua frees only the raw memory, so the destructor has to be run by hand; for a shared object
  // this is what releases keep.
  box->~Box();
  return 0;
}

// Upvalue 1 the getters, 2 the setters, 3 the methods, 4 the class name.
int IndexObject(lua_State* L) {
  lua_settop(L, 2);
  lua_pushvalue(L, 2);
  // Methods are looked up first, so a method hides a property of the same name.
  if (lua_rawget(L, lua_upvalueindex(3)) != LUA_TNIL) return 1;
  lua_pushvalue(L, 2);
  if (lua_rawget(L, lua_upvalueindex(1)) != LUA_TNIL) {
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);
    return 1;
  }
  lua_pushvalue(L, 2);
  // Reached only when there is no getter, so finding a setter means the property is write-only; a
  // name in none of the three tables reads as nil.
  if (lua_rawget(L, lua_upvalueindex(2)) != LUA_TNIL) {
    return luaL_error(L, "property '%s' of '%s' is write-only", luaL_tolstring(L, 2, nullptr),
                      lua_tostring(L, lua_upvalueindex(4)));
  }
  lua_pushnil(L);
  return 1;
}

int NewIndexObject(lua_State* L) {
  lua_settop(L, 3);
  lua_pushvalue(L, 2);
  if (lua_rawget(L, lua_upvalueindex(2)) != LUA_TNIL) {
    // The setter is called with the object and the value only, which puts the value at index 2,
    // where AddSetter's closure expects it.
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 3);
    lua_call(L, 2, 0);
    return 0;
  }
  lua_pushvalue(L, 2);
  // Only getters are consulted here, so assigning to a method's name ends in the "has no property"
  // error below.
  if (lua_rawget(L, lua_upvalueindex(1)) != LUA_TNIL) {
    return luaL_error(L, "property '%s' of '%s' is read-only", luaL_tolstring(L, 2, nullptr),
                      lua_tostring(L, lua_upvalueindex(4)));
  }
  return luaL_error(L, "'%s' has no property '%s'", lua_tostring(L, lua_upvalueindex(4)),
                    luaL_tolstring(L, 2, nullptr));
}

// Copies every entry of the table at from into the table at to, keeping what to has already.
void CopyMissing(lua_State* L, int from, int to) {
  from = lua_absindex(L, from);
  to = lua_absindex(L, to);
  lua_pushnil(L);
  while (lua_next(L, from)) {
    lua_pushvalue(L, -2);
    if (lua_rawget(L, to) == LUA_TNIL) {
      lua_pop(L, 1);
      // The stack is key, value here. Pushing -2 twice copies first the key, then the value,
      // giving key, value, key, value; lua_rawset consumes the upper pair.
      lua_pushvalue(L, -2);
      lua_pushvalue(L, -2);
      lua_rawset(L, to);
    } else {
      lua_pop(L, 1);
    }
    // Drops the value but keeps the key, which lua_next needs to continue.
    lua_pop(L, 1);
  }
}

// A method, getter or meta function bound to a class: self is argument 1, cast to that class.
void PushBoundMethod(lua_State* L, const ClassInfo* self, detail::ErasedMethod m) {
  // The class is captured when the member is bound, not read from the object. A method copied into
  // a derived class therefore still casts to the base it was written for, and the check runs on
  // every call.
  PushFunction(L, [self, m = std::move(m)](lua_State* S) {
    void* p = detail::CastTo(detail::ToBox(S, 1), self);
    if (!p) detail::MissingSelf(S, 1, self);
    return m(S, p);
  });
}

}  // namespace

namespace detail {

Box* PushBox(lua_State* L, const ClassInfo* info) {
  void* mem = lua_newuserdata(L, sizeof(Box));
  Box* box = new (mem) Box;
  box->info = info;
  // The metatable is set last, so __gc can only meet a constructed Box. If the look-up fails, the
  // error leaves before PushOwned has released its pointer, and the unique_ptr still owns the
  // object.
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, info) != LUA_TTABLE) {
    luaL_error(L, "class '%s' is not bound in this state", info->name.c_str());
  }
  lua_setmetatable(L, -2);
  return box;
}

Box* ToBox(lua_State* L, int index) {
  // Light userdata has a type of its own and is refused here, since it has no Box behind it.
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  // Raw: another library's metatable may have been given a metatable of its own by a script.
  lua_pushstring(L, kBoxMark);
  const bool marked = lua_rawget(L, -2) == LUA_TLIGHTUSERDATA;
  // Popping both values restores the stack, so a relative index names the same value again in the
  // line below.
  lua_pop(L, 2);
  return marked ? static_cast<Box*>(lua_touserdata(L, index)) : nullptr;
}

namespace {
// Searches the bases depth first and converts the pointer at each step, since a base may lie at
// another address within the object. For C derived from B derived from A, a C pointer becomes a B
// pointer, then an A pointer. The first path that reaches target wins.
void* Walk(const ClassInfo* from, void* p, const ClassInfo* target) {
  if (from == target) return p;
  for (const auto& [base, cast] : from->bases) {
    if (void* r = Walk(base, cast(p), target)) return r;
  }
  return nullptr;
}
}  // namespace

void* CastTo(const Box* box, const ClassInfo* target) {
  if (!box || !box->ptr) return nullptr;
  return Walk(box->info, box->ptr, target);
}

void MissingSelf(lua_State* L, int index, const ClassInfo* target) {
  luaL_error(L,
             "missing self: argument %d is not a live '%s' (call methods with ':'; an object "
             "handed over to the host can no longer be used)",
             index, target->name.c_str());
  // luaL_error does not return, but its declared type is int; this tells the compiler that control
  // ends here.
  __builtin_unreachable();
}

// --- ClassCore

ClassCore::ClassCore(lua_State* L, ClassInfo* info, const char* name) : L_(L), info_(info) {
  StackGuard guard(L);
  info->name = name;
  lua_newtable(L);
  methods_ = Ref(L, -1);
  lua_newtable(L);
  getters_ = Ref(L, -1);
  lua_newtable(L);
  setters_ = Ref(L, -1);
  lua_newtable(L);
  type_ = Ref(L, -1);

  lua_newtable(L);
  const int meta = lua_gettop(L);
  lua_pushlightuserdata(L, info);
  lua_setfield(L, meta, kBoxMark);
  lua_pushstring(L, name);
  lua_setfield(L, meta, "__name");
  lua_pushcfunction(L, CollectBox);
  lua_setfield(L, meta, "__gc");
  lua_pushboolean(L, 0);
  lua_setfield(L, meta, "__metatable");
  getters_.Push();
  setters_.Push();
  methods_.Push();
  lua_pushstring(L, name);
  // With getters, setters, methods and name on the stack, each push of -4 copies the next of them
  // in turn, giving a second set in the same order. __index consumes the upper set and __newindex
  // the lower, so both see the same upvalue numbers.
  lua_pushvalue(L, -4);
  lua_pushvalue(L, -4);
  lua_pushvalue(L, -4);
  lua_pushvalue(L, -4);
  lua_pushcclosure(L, Walled<IndexObject>, 4);
  lua_setfield(L, meta, "__index");
  lua_pushcclosure(L, Walled<NewIndexObject>, 4);
  lua_setfield(L, meta, "__newindex");
  // The member tables stay reachable from the metatable for classes derived later.
  methods_.Push();
  lua_setfield(L, meta, "luabind.methods");
  getters_.Push();
  lua_setfield(L, meta, "luabind.getters");
  setters_.Push();
  lua_setfield(L, meta, "luabind.setters");
  meta_ = Ref(L, meta);
  lua_pushvalue(L, meta);
  // The address of info is the key by which PushBox and AddBase find this metatable. Building the
  // class again in the same state replaces the entry for new boxes, while existing boxes keep
  // their old metatable.
  lua_rawsetp(L, LUA_REGISTRYINDEX, info);
}

ClassCore::~ClassCore() = default;

void ClassCore::AddMethod(const char* name, const ClassInfo* self, ErasedMethod m) {
  StackGuard guard(L_);
  methods_.Push();
  PushBoundMethod(L_, self, std::move(m));
  lua_setfield(L_, -2, name);
}

// Writes straight into the metatable, so a name the constructor has set, such as __index or __gc,
// would be replaced.
void ClassCore::AddMeta(const char* name, const ClassInfo* self, ErasedMethod m) {
  StackGuard guard(L_);
  meta_.Push();
  PushBoundMethod(L_, self, std::move(m));
  lua_setfield(L_, -2, name);
}

void ClassCore::AddGetter(const char* name, const ClassInfo* self, ErasedMethod g) {
  StackGuard guard(L_);
  getters_.Push();
  PushBoundMethod(L_, self, std::move(g));
  lua_setfield(L_, -2, name);
}

void ClassCore::AddSetter(const char* name, const ClassInfo* self, ErasedSetter s) {
  StackGuard guard(L_);
  setters_.Push();
  PushFunction(L_, [self, s = std::move(s)](lua_State* S) {
    void* p = CastTo(ToBox(S, 1), self);
    if (!p) MissingSelf(S, 1, self);
    s(S, p, 2);
    return 0;
  });
  lua_setfield(L_, -2, name);
}

// Goes into the type table only; IndexObject does not look there, so a static function is not
// found through an object.
void ClassCore::AddStatic(const char* name, Function fn) {
  StackGuard guard(L_);
  type_.Push();
  SetFunction(L_, -1, name, std::move(fn));
}

// Copies the base's members as they are at this moment: what the base gains later does not reach
// this class, and names this class already has are kept.
void ClassCore::AddBase(const ClassInfo* base, void* (*cast)(void*)) {
  StackGuard guard(L_);
  if (lua_rawgetp(L_, LUA_REGISTRYINDEX, base) != LUA_TTABLE) {
    throw Error("base class '" + base->name + "' of '" + info_->name + "' is not bound yet");
  }
  const int baseMeta = lua_gettop(L_);
  // ClassInfo is shared by the whole process while the tables belong to one state, so building the
  // class in a second state would otherwise list the same base twice.
  const bool known = std::any_of(info_->bases.begin(), info_->bases.end(),
                                 [base](const auto& b) { return b.first == base; });
  if (!known) info_->bases.emplace_back(base, cast);
  const std::pair<const char*, const Ref*> members[] = {{"luabind.methods", &methods_},
                                                        {"luabind.getters", &getters_},
                                                        {"luabind.setters", &setters_}};
  for (const auto& [field, ours] : members) {
    // These field names must match the ones the constructor stores in each metatable.
    lua_getfield(L_, baseMeta, field);
    ours->Push();
    CopyMissing(L_, -2, -1);
    lua_pop(L_, 2);
  }
  // Meta functions the derived class has not defined itself (__tostring, __eq...); its own
  // __index, __newindex, __gc and marks are already there and stay.
  meta_.Push();
  CopyMissing(L_, baseMeta, -1);
}

void ClassCore::Register(int table) {
  // Resolved before the push: with -1, the type table would otherwise be stored into itself.
  table = lua_absindex(L_, table);
  type_.Push();
  lua_setfield(L_, table, info_->name.c_str());
}

void ClassCore::PushTypeTable() { type_.Push(); }

}  // namespace detail

}  // namespace luabind
