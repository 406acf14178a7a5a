// ViewRecord: a tagged record read straight from the dictionary it arrived in (a received message),
// copied only when someone asks for more than its entries in order.
#pragma once

#include "support/recorddict.h"
#include "support/strdict.h"

// Behaves exactly as a RecordDict filled with every entry of the source (EntryAt from 0, in order)
// at construction, without making that copy while the record is only read: EntryAt, EntryCount
// and a lookup of a name it does not hold read the source. The first lookup that finds a value,
// store, drop or RemoveAll fills the copy from the source and from then on the record is the copy;
// the source is never changed through the record.
//
// Ownership: source and copy are not owned and must outlive the record; the copy is emptied when it
// is filled (its buffers are reused). The source must not change while the record is in use: views
// from EntryAt are the source's own. Not synchronised.
class ViewRecord : public StrDict {
 public:
  ViewRecord(StrDict* source, RecordDict* copy) : source_(source), copy_(copy) {}
  ViewRecord(const ViewRecord&) = delete;
  ViewRecord& operator=(const ViewRecord&) = delete;

  // A name the record does not hold is answered from the source without a copy.
  const StrPtr* LookupValue(const StrPtr& name) override;
  void StoreValue(const StrPtr& name, const StrPtr& value) override {
    Own()->StoreValue(name, value);
  }
  void DropValue(const StrPtr& name) override { Own()->DropValue(name); }
  bool EntryAt(int i, StrPtr* name, StrPtr* value) override {
    return copied_ ? copy_->EntryAt(i, name, value) : source_->EntryAt(i, name, value);
  }
  void RemoveAll() override { Own()->RemoveAll(); }
  void ClearAndRelease() override { Own()->RemoveAll(); }
  int EntryCount() override;

  // Whether the record became its copy.
  bool Copied() const { return copied_; }

 private:
  RecordDict* Own();

  StrDict* source_;
  RecordDict* copy_;
  bool copied_ = false;
};
