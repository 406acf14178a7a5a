// The per-command objects a server refers to by name across several messages: LastChance, their
// base, and the HandleTable of ten named slots that holds them.
#pragma once

#include "support/strbuf.h"

class Error;
class LastChance;

// One slot of a HandleTable. A slot keeps its name after its object is gone; it is free for reuse
// once it holds no object and no recorded error.
struct HandleEntry {
  StrBuf name;
  // Errors recorded under the name: the objects' error flags or-ed in, plus 1 for every Get that
  // found the object gone. Read and reset by HandleTable::AnyErrors.
  int anyError = 0;
  // Owned by the table; null when the object has gone or was never there.
  LastChance* object = nullptr;
};

// The base of every object a HandleTable holds. Its destructor tells the slot that the object is
// gone and passes on the error flag, so a later message can ask whether anything went wrong under
// that name. To record an error without keeping an object, install a plain LastChance, set its
// flag and delete it at once.
class LastChance {
 public:
  LastChance() = default;
  virtual ~LastChance();
  LastChance(const LastChance&) = delete;
  LastChance& operator=(const LastChance&) = delete;

  // Set by the owner when the object's work failed.
  void SetErrorFlag(int flag) { errorFlag_ = flag; }
  int ErrorFlag() const { return errorFlag_; }
  // The slot holding the object, or null when it is not installed.
  HandleEntry* Entry() const { return entry_; }

 private:
  friend class HandleTable;
  HandleEntry* entry_ = nullptr;
  int errorFlag_ = 0;
};

// Ten named slots of LastChance objects, which the table owns: it deletes an object when another is
// installed under its name and when the table itself is destroyed. An owner may delete its object
// at any time; the slot learns of it. Not synchronised: used on the thread that runs the command.
class HandleTable {
 public:
  static constexpr int kMaxHandles = 10;

  HandleTable() = default;
  // Deletes the objects still held.
  ~HandleTable();
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Puts the object into the first slot in use that has the name or is free, or into a new slot;
  // an object held there before is deleted first (unless it is this very object). With ten slots in
  // use and none taken, e (when given) receives MsgHandle::TooMany, the answer is false and the
  // caller keeps the object. An object installed elsewhere already leaves its old slot.
  bool Install(const StrPtr& name, LastChance* object, Error* e);
  // The object of the first slot with the name. Null when there is none (MsgHandle::NoSuch in e) or
  // when its object is gone (MsgHandle::Deleted in e, and 1 added to the slot's anyError).
  LastChance* Get(const StrPtr& name, Error* e);
  // The first slot in use whose name equals the name exactly; null, with MsgHandle::NoSuch in e
  // when given, when there is none.
  HandleEntry* FindEntry(const StrPtr& name, Error* e);
  // The errors recorded under the name, which are then reset to 0; 0 when there is no such slot.
  int AnyErrors(const StrPtr& name);

  // Ends the command's handles: deletes every object still held and frees all ten slots, their
  // names and recorded errors included, so the next command starts with an empty table. An object
  // whose destructor deletes or installs another is handled too.
  void DropAll();

  // Slots in use, 0 to kMaxHandles.
  int Count() const { return count_; }

 private:
  int count_ = 0;
  HandleEntry slots_[kMaxHandles];
};
