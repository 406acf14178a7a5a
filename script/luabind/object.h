// C++ objects in Lua: the userdata box that holds one (owned, borrowed or shared, and transferable
// out of Lua) and the class builder that gives a class its methods, properties, meta functions and
// bases. The type table a script sees (Class::Register) stays a plain table of static functions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "script/luabind/core.h"

namespace luabind {

// One per bound C++ class and process: its Lua name and how to reach each base from it.
struct ClassInfo {
  std::string name;
  // Base class and the cast from a pointer to this class to a pointer to that base.
  std::vector<std::pair<const ClassInfo*, void* (*)(void*)>> bases;
};

template <class T>
ClassInfo& InfoOf() {
  static ClassInfo info{typeid(T).name(), {}};
  return info;
}

// How a box holds its object.
enum class Ownership {
  kOwned,        // deleted when Lua collects the box
  kBorrowed,     // the host keeps it alive for as long as the script can reach it
  kShared,       // a std::shared_ptr held by the box
  kTransferred,  // taken out of Lua by Transfer; the box is empty
};

namespace detail {
// The box behind every bound object's userdata.
struct Box {
  void* ptr = nullptr;
  const ClassInfo* info = nullptr;
  Ownership ownership = Ownership::kBorrowed;
  void (*destroy)(void*) = nullptr;  // for kOwned
  std::shared_ptr<void> keep;        // for kShared
};
// Pushes a new box for info's class with the class's metatable; raises a Lua error when the class
// was never built in this state.
Box* PushBox(lua_State* L, const ClassInfo* info);
// The box at index, or null when the value is no bound object.
Box* ToBox(lua_State* L, int index);
// The box's object as a pointer to target (walking the bases), or null when the box is empty or
// its class is not target nor derived from it.
void* CastTo(const Box* box, const ClassInfo* target);
// Raises the missing-self error for target at argument index.
[[noreturn]] void MissingSelf(lua_State* L, int index, const ClassInfo* target);
}  // namespace detail

// Pushes a box owning obj; Lua deletes it when it collects the box (or Transfer takes it back).
template <class T>
void PushOwned(lua_State* L, std::unique_ptr<T> obj) {
  detail::Box* box = detail::PushBox(L, &InfoOf<T>());
  box->ownership = Ownership::kOwned;
  box->destroy = [](void* p) { delete static_cast<T*>(p); };
  box->ptr = obj.release();
}
// Pushes a box referring to obj, which the host keeps alive while the script can reach it.
template <class T>
void PushBorrowed(lua_State* L, T* obj) {
  detail::Box* box = detail::PushBox(L, &InfoOf<T>());
  box->ptr = obj;
}
template <class T>
void PushShared(lua_State* L, std::shared_ptr<T> obj) {
  detail::Box* box = detail::PushBox(L, &InfoOf<T>());
  box->ownership = Ownership::kShared;
  box->ptr = obj.get();
  box->keep = std::move(obj);
}

// The object at index as a T (its class or a class derived from it), or null: not a bound object,
// of another class, or transferred.
template <class T>
T* ToObject(lua_State* L, int index) {
  return static_cast<T*>(detail::CastTo(detail::ToBox(L, index), &InfoOf<T>()));
}
// As ToObject, raising the missing-self error ("calling '<method>' on bad self" style, naming the
// class) instead of answering null.
template <class T>
T& CheckSelf(lua_State* L, int index) {
  T* p = ToObject<T>(L, index);
  if (!p) detail::MissingSelf(L, index, &InfoOf<T>());
  return *p;
}
// Takes an owned object out of its box; the box is then empty and every later use of it gives the
// missing-self error. Null (and the box unchanged) when the value does not own a T of exactly that
// class.
template <class T>
std::unique_ptr<T> Transfer(lua_State* L, int index) {
  detail::Box* box = detail::ToBox(L, index);
  if (!box || box->ownership != Ownership::kOwned || box->info != &InfoOf<T>()) return nullptr;
  std::unique_ptr<T> out(static_cast<T*>(box->ptr));
  box->ptr = nullptr;
  box->destroy = nullptr;
  box->ownership = Ownership::kTransferred;
  return out;
}

// --- Class builder

namespace detail {
using ErasedMethod = std::function<int(lua_State*, void*)>;
using ErasedSetter = std::function<void(lua_State*, void*, int)>;
// The type-independent half of Class<T>; holds the class's tables in the registry while building.
class ClassCore {
 public:
  ClassCore(lua_State* L, ClassInfo* info, const char* name);
  ~ClassCore();
  ClassCore(const ClassCore&) = delete;
  ClassCore& operator=(const ClassCore&) = delete;
  void AddMethod(const char* name, const ClassInfo* self, ErasedMethod m);
  void AddMeta(const char* name, const ClassInfo* self, ErasedMethod m);
  void AddGetter(const char* name, const ClassInfo* self, ErasedMethod g);
  void AddSetter(const char* name, const ClassInfo* self, ErasedSetter s);
  void AddStatic(const char* name, Function fn);
  void AddBase(const ClassInfo* base, void* (*cast)(void*));
  void Register(int table);
  void PushTypeTable();

 private:
  lua_State* L_;
  ClassInfo* info_;
  Ref meta_, methods_, getters_, setters_, kinds_, type_;
};
}  // namespace detail

// Builds the Lua face of T in one state. Members are reached with ':' (methods) or '.'
// (properties): reading a write-only property raises "property '<p>' of '<Class>' is write-only",
// writing a read-only one "property '<p>' of '<Class>' is read-only", writing a name the class does
// not have "'<Class>' has no property '<p>'"; reading an unknown name gives nil. A base must be
// built first; its members are copied in at Base<B>(), so members added later override them.
template <class T>
class Class {
 public:
  using Method = std::function<int(lua_State*, T&)>;
  using Getter = std::function<int(lua_State*, T&)>;  // pushes the value, answers 1
  using Setter = std::function<void(lua_State*, T&, int valueIndex)>;

  Class(lua_State* L, const char* name) : core_(L, &InfoOf<T>(), name) {}

  // A method called as obj:name(...): self is argument 1, the rest follow.
  Class& Fn(const char* name, Method m) {
    core_.AddMethod(name, &InfoOf<T>(), Erase(std::move(m)));
    return *this;
  }
  // A meta function (__tostring, __eq, __len, __call...): self is argument 1.
  Class& Meta(const char* name, Method m) {
    core_.AddMeta(name, &InfoOf<T>(), Erase(std::move(m)));
    return *this;
  }
  Class& Property(const char* name, Getter g, Setter s) {
    core_.AddGetter(name, &InfoOf<T>(), Erase(std::move(g)));
    core_.AddSetter(name, &InfoOf<T>(), EraseSetter(std::move(s)));
    return *this;
  }
  Class& ReadOnly(const char* name, Getter g) {
    core_.AddGetter(name, &InfoOf<T>(), Erase(std::move(g)));
    return *this;
  }
  Class& WriteOnly(const char* name, Setter s) {
    core_.AddSetter(name, &InfoOf<T>(), EraseSetter(std::move(s)));
    return *this;
  }
  // A function of the type table (Type.name(...)), constructors included.
  Class& Static(const char* name, Function fn) {
    core_.AddStatic(name, std::move(fn));
    return *this;
  }
  template <class B>
  Class& Base() {
    static_assert(std::is_base_of_v<B, T>);
    core_.AddBase(&InfoOf<B>(),
                  [](void* p) -> void* { return static_cast<B*>(static_cast<T*>(p)); });
    return *this;
  }
  // Stores the type table under the class's name in the table at index.
  void Register(int table) { core_.Register(table); }
  // Pushes the type table.
  void PushTypeTable() { core_.PushTypeTable(); }

 private:
  static detail::ErasedMethod Erase(Method m) {
    return [m = std::move(m)](lua_State* L, void* self) { return m(L, *static_cast<T*>(self)); };
  }
  static detail::ErasedSetter EraseSetter(Setter s) {
    return [s = std::move(s)](lua_State* L, void* self, int v) { s(L, *static_cast<T*>(self), v); };
  }
  detail::ClassCore core_;
};

}  // namespace luabind
