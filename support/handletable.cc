// HandleTable and LastChance: named per-command objects and the errors recorded under their names.
#include "support/handletable.h"

#include "support/debug.h"
#include "support/error.h"
#include "support/messages/msghandle.h"

LastChance::~LastChance() {
  if (!entry_) return;
  if (entry_->object == this) entry_->object = nullptr;
  entry_->anyError |= errorFlag_;
  if (DebugOn(kDebugHandle, 1)) DebugOut::Printf("finish handle %s\n", entry_->name.Text());
}

HandleTable::~HandleTable() {
  for (int i = 0; i < count_; ++i) {
    // The object's destructor empties the slot.
    delete slots_[i].object;
  }
}

void HandleTable::DropAll() {
  // A destructor may delete another held object (its slot is then empty when reached) or install
  // a new one, so sweep until a pass finds nothing left.
  for (bool deleted = true; deleted;) {
    deleted = false;
    for (int i = 0; i < count_; ++i) {
      if (LastChance* object = slots_[i].object) {
        delete object;
        deleted = true;
      }
    }
  }
  for (int i = 0; i < count_; ++i) {
    slots_[i].name.Clear();
    slots_[i].anyError = 0;
    slots_[i].object = nullptr;
  }
  count_ = 0;
}

bool HandleTable::Install(const StrPtr& name, LastChance* object, Error* e) {
  HandleEntry* slot = nullptr;
  for (int i = 0; i < count_ && !slot; ++i) {
    HandleEntry& s = slots_[i];
    if (s.name == name || (!s.object && s.anyError == 0)) slot = &s;
  }
  if (!slot) {
    if (count_ >= kMaxHandles) {
      if (e) e->Set(MsgHandle::TooMany).AddArg(name);
      return false;
    }
    slot = &slots_[count_++];
    slot->anyError = 0;
    slot->object = nullptr;
  }

  if (slot->object && slot->object != object) {
    delete slot->object;
    slot->object = nullptr;
  }
  // One object, one slot: held in two, it would be deleted twice.
  if (object && object->entry_ && object->entry_ != slot && object->entry_->object == object) {
    object->entry_->object = nullptr;
  }

  slot->name.Set(name);
  slot->object = object;
  if (object) object->entry_ = slot;
  if (DebugOn(kDebugHandle, 1)) DebugOut::Printf("set handle %s\n", slot->name.Text());
  return true;
}

HandleEntry* HandleTable::FindEntry(const StrPtr& name, Error* e) {
  for (int i = 0; i < count_; ++i) {
    if (slots_[i].name == name) return &slots_[i];
  }
  if (e) e->Set(MsgHandle::NoSuch).AddArg(name);
  return nullptr;
}

LastChance* HandleTable::Get(const StrPtr& name, Error* e) {
  HandleEntry* slot = FindEntry(name, e);
  if (!slot) return nullptr;
  if (DebugOn(kDebugHandle, 1)) DebugOut::Printf("get handle %s\n", slot->name.Text());
  if (slot->object) return slot->object;
  if (e) e->Set(MsgHandle::Deleted).AddArg(slot->name);
  slot->anyError += 1;
  return nullptr;
}

int HandleTable::AnyErrors(const StrPtr& name) {
  HandleEntry* slot = FindEntry(name, nullptr);
  if (!slot) return 0;
  int errors = slot->anyError;
  slot->anyError = 0;
  if (DebugOn(kDebugHandle, 1)) {
    DebugOut::Printf("anyError handle %s = %d\n", slot->name.Text(), errors);
  }
  return errors;
}
