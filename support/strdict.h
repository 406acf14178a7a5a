// StrDict, the abstract dictionary of named text values that messages, forms, tagged output and
// Error variables are handed around as, with its iterators and the numbered-name helpers.
// The concrete dictionaries are StrBufDict (owns copies), StrPtrDict (views) and BufferDict (at
// most 20 entries in one buffer), each in its own header.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class Error;
class StrDict;

// A cursor over a dictionary. Views that Fetch hands out stay valid only until the dictionary
// changes.
class StrDictIterator {
 public:
  virtual ~StrDictIterator();
  // The current entry; false at the end.
  virtual bool Fetch(StrPtr* name, StrPtr* value) = 0;
  virtual void Advance() = 0;
  virtual void Rewind() = 0;
};

// The iterator every dictionary gets by default: walks StrDict::EntryAt from 0 up.
class StrDictBasicIterator : public StrDictIterator {
 public:
  explicit StrDictBasicIterator(StrDict* dict) : dict_(dict) {}
  bool Fetch(StrPtr* name, StrPtr* value) override;
  void Advance() override { ++index_; }
  void Rewind() override { index_ = 0; }

 private:
  int index_ = 0;
  StrDict* dict_;
};

// Numbered names: base + x, or base + x + "," + y, built in a caller's 64-byte area (at most 63
// bytes and a NUL). The returned view points into the area. When the result would not fit, the base
// name is cut so that the indexes are always complete.
inline constexpr int kNumberedNameSize = 64;
StrPtr MakeIndexedName(char (&area)[kNumberedNameSize], const StrPtr& base, int x);
StrPtr MakePairIndexedName(char (&area)[kNumberedNameSize], const StrPtr& base, int x, int y);

// The abstract dictionary. A dictionary has one iterator at a time (made on first use and owned):
// a second OpenIterator rewinds and returns the same one, so iterations over one dictionary cannot
// be nested. Views handed out by lookups stay valid only until the dictionary changes. Not
// synchronised.
//
// Names given as C strings are measured up to their NUL (StrPtr converts them). Numbers are stored
// as decimal text.
class StrDict {
 public:
  StrDict() = default;
  virtual ~StrDict();

  // The virtual operations, in the order every dictionary lays them out.
  virtual StrDictIterator* OpenIterator();
  // The value stored under the name, or null.
  virtual const StrPtr* LookupValue(const StrPtr& name) = 0;
  virtual void SetPairIndexedInt64(const StrPtr& name, int x, int y, int64_t value);
  virtual void SetIndexedInt64(const StrPtr& name, int x, int64_t value);
  virtual void SetPairIndexedInt(const StrPtr& name, int x, int y, int value);
  virtual void SetIndexedInt(const StrPtr& name, int x, int value);
  virtual void SetPairIndexedByte(const StrPtr& name, int x, int y, unsigned char value);
  virtual void SetIndexedByte(const StrPtr& name, int x, unsigned char value);
  // Unsigned 32-bit values are written as unsigned decimal (4294967295, never -1).
  virtual void SetPairIndexedInt(const StrPtr& name, int x, int y, unsigned value);
  virtual void SetIndexedInt(const StrPtr& name, int x, unsigned value);
  // StoreValue under base + x + "," + y.
  virtual void SetPairIndexed(const StrPtr& name, int x, int y, const StrPtr& value);
  // StoreValue under base + x.
  virtual void SetIndexed(const StrPtr& name, int x, const StrPtr& value);
  virtual void SetInt64(const StrPtr& name, int64_t value);
  virtual void SetInt(const StrPtr& name, int value);
  virtual void SetByte(const StrPtr& name, unsigned char value);
  virtual void SetInt(const StrPtr& name, unsigned value);
  // Adds an entry. The base does nothing.
  virtual void StoreValue(const StrPtr& name, const StrPtr& value);
  // Removes an entry. The base does nothing.
  virtual void DropValue(const StrPtr& name);
  // Entry i (0 first) as views; false past the end. The base has no entries.
  virtual bool EntryAt(int i, StrPtr* name, StrPtr* value);
  // Sets MsgSupport::NoParm ("Required parameter '%arg%' not set!") naming the variable.
  virtual void ReportMissing(const StrPtr& name, Error* e);
  // Empties the dictionary. The base does nothing.
  virtual void RemoveAll();
  // Empties the dictionary and lets a subclass free a buffer it keeps for reuse. The base does
  // nothing.
  virtual void ClearAndRelease();
  virtual int EntryCount() = 0;

  // LookupValue under another name: the most used read in the system.
  const StrPtr* Find(const StrPtr& name) { return LookupValue(name); }
  // As Find; when absent, ReportMissing into e and null.
  const StrPtr* FindRequired(const StrPtr& name, Error* e);
  // Lookup of base + x.
  const StrPtr* FindIndexed(const StrPtr& base, int x);
  // Stores a C-string value; a null value stores nothing.
  void Store(const StrPtr& name, const char* value);
  void StoreView(const StrPtr& name, const StrPtr& value) { StoreValue(name, value); }
  // A null pointer stores nothing.
  void StoreViewIfAny(const StrPtr& name, const StrPtr* value);
  void StoreEmpty(const StrPtr& name) { StoreValue(name, StrPtr()); }
  // Stores each string under the empty name, in order: the unnamed arguments of a command.
  void StoreArguments(int count, const char* const* args);
  void Drop(const StrPtr& name) { DropValue(name); }
  // A null value does nothing; otherwise a present name is dropped first, then the value stored.
  void Replace(const StrPtr& name, const char* value);
  // RemoveAll, then every entry of the other's iteration, in its order, duplicates included.
  // Uses the other's iterator; copying a dictionary into itself changes nothing.
  void CopyFrom(StrDict* other);

 protected:
  // Subclass copies share nothing with the source's iterator.
  StrDict(const StrDict&) {}
  StrDict& operator=(const StrDict&) { return *this; }

 private:
  StrDictIterator* iterator_ = nullptr;
};
