// The units a diff compares: a Sequence reads one file through a DiffFileReader and a token reader
// (lines, words, lines read loosely, character-class tokens) and keeps a 32-bit hash and the file
// offset of every unit. The bytes stay in the file; exact comparisons and the output writers seek
// back into it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "files/diff/difffilereader.h"

class DiffFlags;
class Error;
class FileSys;
class Sequence;

// The comparison interface the analysis uses.
class VSequence {
 public:
  virtual ~VSequence() = default;
  virtual int32_t Count() const = 0;
  // Unit i of this equals unit j of other: hashes equal and the bytes confirm it.
  virtual bool Equal(int32_t i, VSequence* other, int32_t j) = 0;
  // The hashes of the two units are equal.
  virtual bool HashEqual(int32_t i, VSequence* other, int32_t j) = 0;
};

// A token reader: cuts its sequence's file into units (Load) and compares two units' bytes by its
// own rule (Equal). The hash of a unit is h = h * 293 + b over its hashed bytes, from 0, wrapping.
class Sequencer {
 public:
  explicit Sequencer(Sequence* sequence);
  virtual ~Sequencer() = default;
  // Exact comparison of unit i of this reader's sequence with unit j of other.
  virtual bool Equal(int32_t i, Sequence* other, int32_t j);
  // Reads the whole file and appends one unit per token.
  virtual void Load(Error* e);
  // Whether Equal is plain byte equality, so that a stretch of units of pairwise equal lengths
  // can be confirmed with one comparison of their bytes.
  virtual bool BytesExact() const { return true; }

 protected:
  // The unit's bytes into out.
  void ReadUnit(Sequence* s, int32_t i, std::string* out);

  Sequence* sequence_;
  DiffFileReader* reader_;
};

// Unit 0: a line up to and including "\n"; a last line without one.
class LineReader : public Sequencer {
 public:
  using Sequencer::Sequencer;
  void Load(Error* e) override;
};

// Unit 1: the bytes up to and including the next white-space byte (blank, tab, LF, VT, FF, CR).
class WordReader : public LineReader {
 public:
  using LineReader::LineReader;
  void Load(Error* e) override;
};

// Unit 5: a maximal run of one class: letters, digits and bytes 128 and above; other white space;
// other characters; a run of CRs with the LF after it; a lone LF.
class WClassReader : public LineReader {
 public:
  using LineReader::LineReader;
  void Load(Error* e) override;
};

// Unit 2: a line ended by CR, LF or CR LF; the line end is hashed as one LF (also where a last line
// has none), and two lines are equal when their bytes before the line end are.
class DifflReader : public Sequencer {
 public:
  using Sequencer::Sequencer;
  void Load(Error* e) override;
  bool Equal(int32_t i, Sequence* other, int32_t j) override;
  bool BytesExact() const override { return false; }

 protected:
  // Hashes one line's content byte (not its line end) into h.
  virtual void HashByte(uint32_t* h, unsigned char b, bool* pendingBlank) const;
  // Hashes what the line end adds.
  virtual void HashLineEnd(uint32_t* h, bool* pendingBlank) const;
  virtual bool EqualText(const std::string& a, const std::string& b) const;

  std::string a_, b_;
};

// Unit 3: as unit 2, but a run of blanks and tabs counts as one blank, a run that ends the line is
// dropped, and line ends do not count.
class DiffbReader : public DifflReader {
 public:
  using DifflReader::DifflReader;

 protected:
  void HashByte(uint32_t* h, unsigned char b, bool* pendingBlank) const override;
  void HashLineEnd(uint32_t* h, bool* pendingBlank) const override;
  bool EqualText(const std::string& a, const std::string& b) const override;
};

// Unit 4: as unit 2, but blanks, tabs and line ends do not count at all.
class DiffwReader : public DiffbReader {
 public:
  using DiffbReader::DiffbReader;

 protected:
  void HashByte(uint32_t* h, unsigned char b, bool* pendingBlank) const override;
  bool EqualText(const std::string& a, const std::string& b) const override;
};

// Frees the unit arrays, which come from malloc or aligned_alloc.
struct UnitArrayFree {
  void operator()(void* p) const;
};
template <typename T>
using UnitArray = std::unique_ptr<T[], UnitArrayFree>;

class Sequence : public VSequence {
 public:
  // Builds the token reader for flags' unit, opens file (not owned, read mode) and loads it.
  // Failures are left in e.
  Sequence(FileSys* file, const DiffFlags& flags, Error* e);
  // A copy of other's units with a fresh token reader and an unopened file reader, so another
  // thread can compare against the same units after OpenFile. Shares nothing with other.
  Sequence(const Sequence& other, const DiffFlags& flags);
  ~Sequence() override;
  Sequence& operator=(const Sequence&) = delete;

  void OpenFile(FileSys* file, Error* e);
  void CloseFile();

  int32_t Count() const override { return count_; }
  bool Equal(int32_t i, VSequence* other, int32_t j) override;
  bool HashEqual(int32_t i, VSequence* other, int32_t j) override;

  // Writes the file's bytes from the reader's position up to the start of unit toUnit (at most
  // the count), translated by mode as DiffFileReader::ReadTranslated does. True when nothing was
  // written or the last byte written was LF. Uses the unlocked stream calls: the caller holds the
  // stream (flockfile) when another thread may write to it.
  bool WriteUnits(FILE* out, int32_t toUnit, int lineEndingMode);
  // Moves the reader to the start of unit i (at most the count).
  void SeekUnit(int32_t i);

  // Appends a unit ending at the reader's current offset.
  void Push(uint32_t hash, Error* e) {
    if (count_ + 1 >= capacity_) {
      Grow(e);
      if (e->Test()) return;
    }
    hashes_[count_] = hash;
    offsets_[count_ + 1] = reader_.Offset();
    ++count_;
  }

  const uint32_t* Hashes() const { return hashes_.get(); }
  // offsets()[i] is unit i's first byte; offsets()[Count()] the end of the last unit.
  const int64_t* Offsets() const { return offsets_.get(); }
  int32_t Capacity() const { return capacity_; }
  int32_t GrowthCount() const { return growthCount_; }
  DiffFileReader* Reader() { return &reader_; }
  Sequencer* TokenReader() { return sequencer_.get(); }

 private:
  void MakeSequencer(int unit);
  void Grow(Error* e);

  int32_t count_ = 0;
  int32_t capacity_ = 0;
  int32_t growthCount_ = 0;
  UnitArray<uint32_t> hashes_;
  UnitArray<int64_t> offsets_;
  std::unique_ptr<Sequencer> sequencer_;
  DiffFileReader reader_;
};
