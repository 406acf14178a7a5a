// AppleSingle and AppleDouble streams: AppleFork, the handler of one kind of entry; AppleForkSplit,
// which parses a stream and hands each entry to a handler; AppleForkCombine, which collects entries
// and gives them back as one stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/error.h"

class FileSys;

// The layout both kinds of stream share (numbers big-endian): magic, version, 16 zero bytes, the
// entry count (16 bits), then per entry its id, offset from the start of the stream and length
// (32 bits each), then the entries' data.
inline constexpr uint32_t kAppleSingleMagic = 0x00051600;
inline constexpr uint32_t kAppleDoubleMagic = 0x00051607;
inline constexpr uint32_t kAppleVersion = 0x00020000;
inline constexpr int kAppleHeaderSize = 26;
inline constexpr int kAppleDescriptorSize = 12;
inline constexpr int kAppleMaxEntries = 1000;
// Entry 1 is the data fork (2 the resource fork, 9 the Finder information).
inline constexpr uint32_t kAppleDataForkId = 1;

// The handler of the entries it wants. Calls for one entry: BeginEntry, WriteEntry any number of
// times, EndEntry. A handler reports into the Error it is given; the splitter stops at the first
// report.
class AppleFork {
 public:
  virtual ~AppleFork();
  virtual bool WantsEntry(uint32_t id) = 0;
  virtual void BeginEntry(uint32_t id, Error* e) = 0;
  virtual void WriteEntry(const char* data, int length, Error* e) = 0;
  virtual void EndEntry(Error* e) = 0;
};

// Parses a stream fed in pieces of any size and hands each entry to the first installed handler
// that wants its id.
//
// Entry data is taken to follow the descriptors one entry after another in descriptor order. A
// stream whose descriptors say otherwise (an entry that overlaps another, leaves a gap, lies inside
// the header or past what 32-bit offsets address) or that names one id twice would be split into
// the wrong pieces, so it is refused once its descriptors are in, before any entry reaches a
// handler. An entry of length 0 carries no data, and its offset is not checked.
//
// After the first failure (its own or a handler's) further data is ignored until Finish; the
// failure is kept, so a caller that passes a fresh Error to every call still sees it at Finish.
class AppleForkSplit {
 public:
  static constexpr int kMaxHandlers = 5;

  AppleForkSplit();

  // Installs a handler after those installed already (not owned). At most kMaxHandlers.
  void AddHandler(AppleFork* handler);
  // Parses the next piece of the stream. Does nothing once the Error holds a warning or worse
  // (the stream then counts as failed, its piece being lost).
  void Feed(const char* data, int length, Error* e);
  // Ends the stream and returns the splitter to its start (no handlers, nothing collected). A
  // stream that did not reach the end of its last entry is "Premature end of AppleSingle/Double
  // data." (the handler of an entry cut short gets its EndEntry first). A failure already reported
  // is put into the Error again when it holds none, and nothing more is said.
  void Finish(Error* e);
  // Drops everything (handlers, the stream so far, a failure) without a word.
  void Reset();

  bool Failed() const { return failed_; }

 private:
  enum State { kHeader = 0, kDescriptors = 1, kNextEntry = 2, kEntryData = 3 };

  void Fail(Error* e);
  // Checks bytes 0-25 of header_; sets need_ for the descriptors.
  void CheckHeader(Error* e);
  // Checks where the descriptors put the entries.
  void CheckDescriptors(Error* e);
  uint32_t Field(int offset) const;

  AppleFork* handlers_[kMaxHandlers];
  int handlerCount_ = 0;
  std::string header_;
  uint64_t need_ = 0;  // bytes still needed for the header, the descriptors or the entry
  int entryCount_ = 0;
  int entryIndex_ = 0;
  AppleFork* current_ = nullptr;
  State state_ = kHeader;
  bool failed_ = false;
  Error failure_;
};

// Collects entries (it wants every id) and gives them back as one stream: an AppleDouble header
// whose descriptors give fresh offsets, the entries' data one after another, with the AppleSingle
// magic when entry 1 (the data fork) is among them.
//
// Entry data is held in memory up to kSpillAbove bytes; past that it moves to a spill file in the
// temporary directory (FileSys::SetGlobalTempName), which is deleted by Reset, by the destructor,
// and on an interrupt.
class AppleForkCombine : public AppleFork {
 public:
  static constexpr int kSpillAbove = 102400;

  AppleForkCombine();
  ~AppleForkCombine() override;

  bool WantsEntry(uint32_t) override { return true; }
  void BeginEntry(uint32_t id, Error* e) override;
  // An entry that would grow past a 32-bit length is AppleEntryTooLarge, and nothing more of it is
  // kept.
  void WriteEntry(const char* data, int length, Error* e) override;
  void EndEntry(Error* e) override;

  // Fills in the header: each descriptor's offset, the entry count and the magic.
  // AppleEntryTooLarge when an offset does not fit 32 bits. ReadOut calls it on its first call;
  // calling it earlier reports a stream that cannot be written before any of it is read.
  void Seal(Error* e);
  // Copies the next bytes of the stream into buffer: the count, 0 once everything was delivered,
  // -1 on failure.
  int ReadOut(char* buffer, int length, Error* e);
  // Drops every entry and the spill file and starts empty.
  void Reset();

  bool HasDataFork() const { return dataFork_; }
  int EntryCount() const { return entryCount_; }
  // The size of the stream ReadOut delivers.
  uint64_t StreamSize() const { return header_.size() + dataSize_; }
  // The spill file's path while there is one, else null.
  const char* SpillPath() const;

 private:
  void PutField(size_t at, uint32_t value);
  uint32_t GetField(size_t at) const;

  std::string header_;  // 26 bytes, then 12 per entry begun
  std::string memory_;  // entry data held in memory
  std::unique_ptr<FileSys> spill_;
  uint64_t dataSize_ = 0;  // entry data collected, in memory or spilled
  int entryCount_ = 0;
  uint64_t current_ = 0;  // length of the entry being collected
  bool dataFork_ = false;
  bool sealed_ = false;
  bool spillReading_ = false;
  uint64_t outPosition_ = 0;
};

// Big-endian fields of the stream layout.
void ApplePutU32(char* at, uint32_t value);
uint32_t AppleGetU32(const char* at);
