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

RecordDict* ViewRecord::Own() {
  if (!copied_) {
    copy_->RemoveAll();
    StrPtr name, value;
    for (int i = 0; source_->EntryAt(i, &name, &value); ++i) copy_->StoreValue(name, value);
    copied_ = true;
  }
  return copy_;
}
