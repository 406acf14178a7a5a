// TransDict and TransDictQues: dictionaries in front of a UTF-8 source dictionary that convert
// every value passing through them to and from the caller's character set, keeping the converted
// values.
#pragma once

#include "support/strbuf.h"
#include "support/strbufdict.h"

class CharSetCvt;
class Error;

// The inherited entries are the cache of converted (name, value) pairs, in the caller's character
// set; it grows with every converted read or store and is emptied only by RemoveAll. The source is
// not owned; both converters are. When an Error is given, it describes the last operation only:
// cleared before each, and holding the no-translation warning when that operation could not
// convert. Not synchronised.
class TransDict : public StrBufDict {
 public:
  // convert: from the source's character set to the caller's. The reverse converter is made from
  // it.
  TransDict(StrDict* source, CharSetCvt* convert, Error* e);
  ~TransDict() override;

  const StrPtr* LookupValue(const StrPtr& name) override;
  void StoreValue(const StrPtr& name, const StrPtr& value) override;
  bool EntryAt(int i, StrPtr* name, StrPtr* value) override;
  void ReportMissing(const StrPtr& name, Error* e) override;

  // The error state of the converter used last (0 when it converted).
  int LastFailed() const { return lastFailed_; }
  StrDict* Source() const { return source_; }
  CharSetCvt* Converter() const { return convert_; }

 private:
  // Records the converter's state and refreshes the caller's Error from it.
  void Report(const StrPtr& name, CharSetCvt* cvt);
  // Converts text with cvt into out; false (and lastUntranslated_ set) when it cannot.
  bool Convert(CharSetCvt* cvt, const StrPtr& text, StrBuf* out);

  StrDict* source_;
  CharSetCvt* convert_;
  CharSetCvt* reverse_;
  int lastFailed_ = 0;
  Error* error_;
  StrBuf lastUntranslated_;
};

// A lenient read-only view over a TransDict's source and converter, for the server's messages and
// prompts: an unconvertible character in a looked-up value becomes '?' instead of failing. Shares
// the TransDict's source and converter, which must outlive it.
class TransDictQues : public StrBufDict {
 public:
  explicit TransDictQues(TransDict* from);

  const StrPtr* LookupValue(const StrPtr& name) override;
  bool EntryAt(int i, StrPtr* name, StrPtr* value) override;

 private:
  StrDict* source_;
  CharSetCvt* convert_;
};
