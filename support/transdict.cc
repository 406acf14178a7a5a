// The translating dictionaries: conversion through the cache, failure reports naming the bytes that
// would not convert.
#include "support/transdict.h"

#include "support/charcvt.h"
#include "support/error.h"
#include "support/messages/msgcharset.h"
#include "support/strops.h"

// With a null convert there is no reverse_ either; Convert then fails on whatever it is given and
// Report records NOMAPPING.
TransDict::TransDict(StrDict* source, CharSetCvt* convert, Error* e)
    : source_(source),
      convert_(convert),
      reverse_(convert ? convert->MakeReverse() : nullptr),
      error_(e) {}

TransDict::~TransDict() {
  delete convert_;
  delete reverse_;
}

bool TransDict::Convert(CharSetCvt* cvt, const StrPtr& text, StrBuf* out) {
  int n = 0;
  const char* r =
      cvt ? cvt->ConvertToOwnBuffer(text.Text(), static_cast<int>(text.Length()), &n) : nullptr;
  // Keeps the whole text, not just the character that failed, for ReportMissing to print; out is
  // left as it was.
  if (!r) {
    lastUntranslated_.Set(text);
    return false;
  }
  out->Clear();
  out->AppendBytes(r, n);
  return true;
}

void TransDict::Report(const StrPtr& name, CharSetCvt* cvt) {
  lastFailed_ = cvt ? cvt->ErrorState() : CharSetCvt::NOMAPPING;
  if (!error_) return;
  error_->Clear();
  if (lastFailed_) ReportMissing(name, error_);
}

const StrPtr* TransDict::LookupValue(const StrPtr& name) {
  // Reset before the cache is tried, so that a hit leaves no failure from an earlier call behind.
  if (convert_) convert_->ClearError();
  if (reverse_) reverse_->ClearError();
  if (error_) error_->Clear();
  lastFailed_ = 0;

  if (const StrPtr* cached = StrBufDict::LookupValue(name)) return cached;

  // The source is keyed in its own character set, so the caller's name goes through reverse_
  // first; if that fails, the source is not asked.
  StrBuf sourceName;
  if (!Convert(reverse_, name, &sourceName)) {
    Report(name, reverse_);
    return nullptr;
  }
  const StrPtr* value = source_->LookupValue(sourceName);
  const StrPtr* answer = nullptr;
  if (value) {
    StrBuf converted;
    if (Convert(convert_, *value, &converted)) {
      StrBufDict::StoreValue(name, converted);
      // Looked up again because the returned pointer must refer to the cached entry; converted
      // ends with this block.
      answer = StrBufDict::LookupValue(name);
    }
  }
  // Reached for an absent name as well: convert_ was cleared above and has not run since, so no
  // warning is set.
  Report(name, convert_);
  return answer;
}

void TransDict::StoreValue(const StrPtr& name, const StrPtr& value) {
  if (reverse_) reverse_->ClearError();
  StrBuf converted;
  if (Convert(reverse_, value, &converted)) {
    // Names are stored as given: only values cross character sets on the way out.
    source_->StoreValue(name, converted);
    StrBufDict::StoreValue(name, value);
  }
  Report(name, reverse_);
}

bool TransDict::EntryAt(int i, StrPtr* name, StrPtr* value) {
  StrPtr sourceName, sourceValue;
  if (!source_->EntryAt(i, &sourceName, &sourceValue)) return false;
  if (convert_) convert_->ClearError();

  int failed = 0;
  StrBuf callerName, callerValue;
  if (!Convert(convert_, sourceName, &callerName)) {
    failed = convert_ ? convert_->ErrorState() : CharSetCvt::NOMAPPING;
    callerName.Set("variable");
    callerName.AppendInt64(i);
  }
  // The name's failure must not be lost when the value then converts.
  StrBuf nameUntranslated;
  if (failed) nameUntranslated.Set(lastUntranslated_);
  // Cleared again so that the state read below is the value's own. If name and value both fail,
  // the report carries the value's bytes under the placeholder name.
  if (convert_) convert_->ClearError();
  if (!Convert(convert_, sourceValue, &callerValue)) {
    failed = convert_ ? convert_->ErrorState() : CharSetCvt::NOMAPPING;
    callerValue.Set("untranslatable");
  } else if (failed) {
    lastUntranslated_.Set(nameUntranslated);
  }

  lastFailed_ = failed;
  if (error_) {
    error_->Clear();
    if (lastFailed_) ReportMissing(callerName, error_);
  }
  StrBufDict::StoreValue(callerName, callerValue);
  return StrBufDict::EntryAt(StrBufDict::EntryCount() - 1, name, value);
}

void TransDict::ReportMissing(const StrPtr& name, Error* e) {
  if (!lastFailed_) {
    StrDict::ReportMissing(name, e);
    return;
  }
  StrBuf hex;
  // Two hex digits a byte: a 5 and the euro sign in UTF-8 give 35E282AC.
  HexInto(lastUntranslated_, &hex);
  e->Set(MsgCharSet::NoTrans).AddArg(name).AddArg(hex);
}

TransDictQues::TransDictQues(TransDict* from)
    : source_(from->Source()), convert_(from->Converter()) {}

// The name goes to the source unconverted, and the source is asked on each call; the inherited
// entries only hold the result so that a pointer to it can be returned.
const StrPtr* TransDictQues::LookupValue(const StrPtr& name) {
  const StrPtr* value = source_->LookupValue(name);
  if (!value || !convert_) return nullptr;
  convert_->ClearError();
  int n = 0;
  const char* r = convert_->ConvertReplacing(value->Text(), static_cast<int>(value->Length()), &n);
  if (!r) return nullptr;
  StrBufDict::StoreValue(name, StrPtr(r, n));
  return StrBufDict::LookupValue(name);
}

bool TransDictQues::EntryAt(int i, StrPtr* name, StrPtr* value) {
  StrPtr sourceName, sourceValue;
  if (!source_->EntryAt(i, &sourceName, &sourceValue) || !convert_) return false;
  convert_->ClearError();
  int n = 0;
  const char* r =
      convert_->ConvertToOwnBuffer(sourceValue.Text(), static_cast<int>(sourceValue.Length()), &n);
  // An unconvertible value gives the same false as a position past the end, so a loop that runs
  // until false stops here.
  if (!r) return false;
  StrBufDict::StoreValue(sourceName, StrPtr(r, n));
  return StrBufDict::EntryAt(StrBufDict::EntryCount() - 1, name, value);
}
