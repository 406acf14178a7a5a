// ViewRecord: the tagged record that reads its message in place until it is asked to be a copy.
#include "support/viewrecord.h"

int ViewRecord::EntryCount() {
  if (copied_) return copy_->EntryCount();
  // Counted the way the copy would hold them: a source's own count may leave out entries its
  // EntryAt shows (or the other way round).
  int n = 0;
  StrPtr name, value;
  while (source_->EntryAt(n, &name, &value)) ++n;
  return n;
}

const StrPtr* ViewRecord::LookupValue(const StrPtr& name) {
  if (!copied_) {
    // The value found is handed out from the copy: a view that stays valid as the copy promises.
    StrPtr n, v;
    bool held = false;
    for (int i = 0; !held && source_->EntryAt(i, &n, &v); ++i) held = n == name;
    if (!held) return nullptr;
  }
  return Own()->LookupValue(name);
}

RecordDict* ViewRecord::Own() {
  if (!copied_) {
    copy_->RemoveAll();
    StrPtr name, value;
    for (int i = 0; source_->EntryAt(i, &name, &value); ++i) copy_->StoreValue(name, value);
    copied_ = true;
  }
  return copy_;
}
