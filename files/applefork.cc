// AppleSingle and AppleDouble streams: the resumable parser that hands entries to handlers, and the
// collector that writes them back as one stream.
#include "files/applefork.h"

#include <cstring>

#include "files/filesys.h"
#include "support/messages/msgfiles.h"
#include "support/strbuf.h"

namespace {

// Turns an AppleSingle or AppleDouble stream into begin, write and end calls per entry, and turns
// such calls back into a stream. On the way in, Feed gathers the header and the descriptors,
// checks them, then passes each entry's bytes to the first handler that wants its id; Finish must
// follow, since it reports failures and truncation. On the way out, descriptors and data are
// collected separately, and the first ReadOut seals the header before any byte leaves. Both sides
// keep 64-bit sums and compare them with this limit, the largest value a 32-bit field holds.
constexpr uint64_t kMaxField = 0xFFFFFFFFu;

StrBuf Number(uint64_t value) {
  StrBuf s;
  s << static_cast<unsigned long long>(value);
  return s;
}

}  // namespace

// Writes the most significant byte first whatever the host's byte order: 0x01020304 becomes the
// bytes 1, 2, 3, 4.
void ApplePutU32(char* at, uint32_t value) {
  at[0] = static_cast<char>(value >> 24);
  at[1] = static_cast<char>(value >> 16);
  at[2] = static_cast<char>(value >> 8);
  at[3] = static_cast<char>(value);
}

// Reads through unsigned char because a plain char may be signed, and a byte of 0x80 or above
// would then spread ones over the higher bits.
uint32_t AppleGetU32(const char* at) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(at);
  return (static_cast<uint32_t>(u[0]) << 24) | (static_cast<uint32_t>(u[1]) << 16) |
         (static_cast<uint32_t>(u[2]) << 8) | static_cast<uint32_t>(u[3]);
}

AppleFork::~AppleFork() = default;

// --- AppleForkSplit

AppleForkSplit::AppleForkSplit() { Reset(); }

// Forgets the handlers as well as the parse state, so they must be added again before the next
// stream.
void AppleForkSplit::Reset() {
  handlerCount_ = 0;
  header_.clear();
  need_ = kAppleHeaderSize;
  entryCount_ = 0;
  entryIndex_ = 0;
  current_ = nullptr;
  state_ = kHeader;
  failed_ = false;
  failure_.Clear();
}

// Order matters: the handler added first wins when several want the same id. Handlers beyond
// kMaxHandlers are ignored without an error.
void AppleForkSplit::AddHandler(AppleFork* handler) {
  if (handlerCount_ < kMaxHandlers) handlers_[handlerCount_++] = handler;
}

// Keeps its own copy so that Finish can still report the failure when it is given a different,
// empty Error.
void AppleForkSplit::Fail(Error* e) {
  failed_ = true;
  failure_.CopyFrom(*e);
}

uint32_t AppleForkSplit::Field(int offset) const { return AppleGetU32(header_.data() + offset); }

// Needs the whole fixed header in header_. On success need_ becomes the size of the descriptor
// table, which is 0 for a stream without entries.
void AppleForkSplit::CheckHeader(Error* e) {
  const uint32_t magic = Field(0);
  const unsigned char* count = reinterpret_cast<const unsigned char*>(header_.data() + 24);
  entryCount_ = (count[0] << 8) | count[1];
  if ((magic != kAppleSingleMagic && magic != kAppleDoubleMagic) || Field(4) != kAppleVersion ||
      entryCount_ > kAppleMaxEntries) {
    e->Set(MsgFiles::AppleBadHeader);
    return;
  }
  need_ = static_cast<uint64_t>(entryCount_) * kAppleDescriptorSize;
}

// Entry data is read as following the descriptors back to back, so each descriptor's offset must
// be exactly where the entries before it end; anything else (an overlap, a gap, an offset inside
// the header or one that wrapped past 4 GiB) would hand a handler bytes that belong elsewhere.
void AppleForkSplit::CheckDescriptors(Error* e) {
  // With two entries the data starts at 26 + 2 * 12 = 50; if the first is 32 bytes long, the
  // second must be at 82. The sum is 64 bits wide so that large lengths cannot wrap it back to a
  // plausible offset.
  uint64_t expected = static_cast<uint64_t>(kAppleHeaderSize) +
                      static_cast<uint64_t>(entryCount_) * kAppleDescriptorSize;
  for (int i = 0; i < entryCount_; ++i) {
    const int at = kAppleHeaderSize + i * kAppleDescriptorSize;
    const uint32_t id = Field(at);
    const uint32_t offset = Field(at + 4);
    const uint32_t length = Field(at + 8);
    for (int j = 0; j < i; ++j) {
      if (Field(kAppleHeaderSize + j * kAppleDescriptorSize) == id) {
        e->Set(MsgFiles::AppleEntryTwice).AddArg(Number(id));
        return;
      }
    }
    // An empty entry owns no bytes, so its offset is not checked.
    if (length != 0) {
      if (expected > kMaxField) {
        e->Set(MsgFiles::AppleEntryTooLarge).AddArg(Number(id));
        return;
      }
      if (offset != expected) {
        e->Set(MsgFiles::AppleEntryMisplaced).AddArg(Number(id)).AddArg(Number(offset));
        e->AddArg(Number(expected));
        return;
      }
    }
    expected += length;
  }
}

// Input may be cut at any byte, since all progress lives in the members. An error already set on
// entry ends the stream like one of its own, and after a failure further data is ignored until
// Finish resets the parser.
void AppleForkSplit::Feed(const char* data, int length, Error* e) {
  if (failed_) return;
  if (e->Test()) {
    Fail(e);
    return;
  }
  const char* p = data;
  const char* const end = data + (length > 0 ? length : 0);
  for (;;) {
    switch (state_) {
      case kHeader:
      case kDescriptors: {
        const uint64_t avail = static_cast<uint64_t>(end - p);
        const size_t take = static_cast<size_t>(need_ < avail ? need_ : avail);
        // Header and descriptors go into one buffer, so Field can address both by their offset in
        // the stream.
        header_.append(p, take);
        p += take;
        need_ -= take;
        if (need_ > 0) return;
        if (state_ == kHeader) {
          CheckHeader(e);
          if (e->Test()) return Fail(e);
          state_ = kDescriptors;
          continue;
        }
        CheckDescriptors(e);
        if (e->Test()) return Fail(e);
        entryIndex_ = 0;
        state_ = kNextEntry;
        continue;
      }
      case kNextEntry: {
        // Bytes after the last entry make the stream corrupt, while an empty Feed here is
        // harmless.
        if (entryIndex_ == entryCount_) {
          if (p < end) {
            e->Set(MsgFiles::AppleCorrupted);
            Fail(e);
          }
          return;
        }
        const int at = kAppleHeaderSize + entryIndex_ * kAppleDescriptorSize;
        const uint32_t id = Field(at);
        current_ = nullptr;
        for (int h = 0; h < handlerCount_ && !current_; ++h)
          if (handlers_[h]->WantsEntry(id)) current_ = handlers_[h];
        // An entry nobody wants fails the stream instead of being skipped.
        if (!current_) {
          e->Set(MsgFiles::AppleMissingHandler);
          return Fail(e);
        }
        current_->BeginEntry(id, e);
        if (e->Test()) return Fail(e);
        need_ = Field(at + 8);
        state_ = kEntryData;
        continue;
      }
      case kEntryData: {
        // An empty entry skips the write and ends at once, even with no input left. A full one
        // ends in the same call that brings its last byte, so a complete stream is already in
        // kNextEntry when Finish looks.
        if (need_ > 0) {
          if (p == end) return;
          const uint64_t avail = static_cast<uint64_t>(end - p);
          const int take = static_cast<int>(need_ < avail ? need_ : avail);
          current_->WriteEntry(p, take, e);
          if (e->Test()) return Fail(e);
          p += take;
          need_ -= static_cast<uint64_t>(take);
          if (need_ > 0) return;
        }
        current_->EndEntry(e);
        if (e->Test()) return Fail(e);
        current_ = nullptr;
        ++entryIndex_;
        state_ = kNextEntry;
        continue;
      }
    }
  }
}

// Adds the stored failure only if e is still empty, so an error the caller already has is not
// reported twice. The parser is reset in either case.
void AppleForkSplit::Finish(Error* e) {
  if (failed_) {
    if (!e->Test()) e->MergeFrom(failure_);
  } else if (!e->Test() && !(state_ == kNextEntry && entryIndex_ == entryCount_)) {
    // Cut anywhere before the end of its last entry, the header included: what arrived is not the
    // whole file, and storing it would pass a short file off as complete.
    if (state_ == kEntryData && current_) current_->EndEntry(e);
    e->Set(MsgFiles::ApplePrematureEnd);
  }
  Reset();
}

// --- AppleForkCombine

AppleForkCombine::AppleForkCombine() { Reset(); }

AppleForkCombine::~AppleForkCombine() = default;

void AppleForkCombine::Reset() {
  header_.assign(kAppleHeaderSize, '\0');
  ApplePutU32(header_.data(), kAppleDoubleMagic);
  ApplePutU32(header_.data() + 4, kAppleVersion);
  memory_.clear();
  memory_.shrink_to_fit();
  // The spill file is marked delete-on-close: dropping the object removes it.
  spill_.reset();
  dataSize_ = 0;
  entryCount_ = 0;
  current_ = 0;
  dataFork_ = false;
  sealed_ = false;
  spillReading_ = false;
  outPosition_ = 0;
}

const char* AppleForkCombine::SpillPath() const {
  return spill_ ? spill_->Path()->Text() : nullptr;
}

void AppleForkCombine::PutField(size_t at, uint32_t value) {
  ApplePutU32(header_.data() + at, value);
}

uint32_t AppleForkCombine::GetField(size_t at) const { return AppleGetU32(header_.data() + at); }

// Appends a descriptor with only the id filled in. EndEntry adds the length, and Seal the offset,
// which depends on how many descriptors there will be.
void AppleForkCombine::BeginEntry(uint32_t id, Error*) {
  if (id == kAppleDataForkId) dataFork_ = true;
  const size_t at = header_.size();
  header_.append(kAppleDescriptorSize, '\0');
  PutField(at, id);
  current_ = 0;
}

void AppleForkCombine::WriteEntry(const char* data, int length, Error* e) {
  if (length <= 0) return;
  // Checked before anything is stored, so that the length still fits the descriptor's 32-bit
  // field.
  if (current_ + static_cast<uint64_t>(length) > kMaxField) {
    e->Set(MsgFiles::AppleEntryTooLarge)
        .AddArg(Number(GetField(header_.size() - kAppleDescriptorSize)));
    return;
  }
  // The size is tested before the new bytes are added: the write that crosses kSpillAbove still
  // lands in memory, and the next one moves everything to the file. If that move fails, memory_
  // keeps its contents.
  if (!spill_ && memory_.size() > static_cast<size_t>(kSpillAbove)) {
    spill_.reset(FileSys::MakeForType(TYPE_BINARY));
    spill_->SetGlobalTempName();
    spill_->SetDeleteOnClose();
    spill_->Open(FOM_WRITE, e);
    if (!e->Test()) spill_->Write(memory_.data(), static_cast<int>(memory_.size()), e);
    if (e->Test()) {
      spill_.reset();
      return;
    }
    memory_.clear();
    memory_.shrink_to_fit();
  }
  if (spill_) {
    spill_->Write(data, length, e);
    if (e->Test()) return;
  } else {
    memory_.append(data, static_cast<size_t>(length));
  }
  // Counted only once the bytes are stored, so a failed write leaves both totals unchanged.
  current_ += static_cast<uint64_t>(length);
  dataSize_ += static_cast<uint64_t>(length);
}

void AppleForkCombine::EndEntry(Error*) {
  PutField(header_.size() - kAppleDescriptorSize + 8, static_cast<uint32_t>(current_));
  ++entryCount_;
  current_ = 0;
}

// Lays the entries out back to back after the descriptors, the layout CheckDescriptors demands.
// Three entries of 10, 0 and 5 bytes give a header of 26 + 36 = 62 and offsets 62, 72 and 72.
// Later calls do nothing.
void AppleForkCombine::Seal(Error* e) {
  if (sealed_) return;
  const size_t descriptors = (header_.size() - kAppleHeaderSize) / kAppleDescriptorSize;
  uint64_t offset = header_.size();
  for (size_t i = 0; i < descriptors; ++i) {
    const size_t at = kAppleHeaderSize + i * kAppleDescriptorSize;
    if (offset > kMaxField) {
      e->Set(MsgFiles::AppleEntryTooLarge).AddArg(Number(GetField(at)));
      return;
    }
    PutField(at + 4, static_cast<uint32_t>(offset));
    offset += GetField(at + 8);
  }
  PutField(0, dataFork_ ? kAppleSingleMagic : kAppleDoubleMagic);
  header_[24] = static_cast<char>(descriptors >> 8);
  header_[25] = static_cast<char>(descriptors);
  sealed_ = true;
}

// Returns the number of bytes copied, 0 once everything has been read, or -1 on error. The first
// successful call fixes the header, so all entries must have ended before it.
int AppleForkCombine::ReadOut(char* buffer, int length, Error* e) {
  Seal(e);
  if (e->Test()) return -1;
  int copied = 0;
  while (copied < length) {
    const uint64_t want = static_cast<uint64_t>(length - copied);
    if (outPosition_ < header_.size()) {
      const uint64_t left = header_.size() - outPosition_;
      const size_t n = static_cast<size_t>(left < want ? left : want);
      std::memcpy(buffer + copied, header_.data() + outPosition_, n);
      copied += static_cast<int>(n);
      outPosition_ += n;
      continue;
    }
    // One position runs over header and data together: with a 62-byte header, position 70 is data
    // byte 8.
    const uint64_t dataAt = outPosition_ - header_.size();
    if (dataAt >= dataSize_) break;
    const uint64_t left = dataSize_ - dataAt;
    const int n = static_cast<int>(left < want ? left : want);
    if (!spill_) {
      std::memcpy(buffer + copied, memory_.data() + dataAt, static_cast<size_t>(n));
    } else {
      // Switches the file from writing to reading once; after that, reads simply continue where
      // the last one stopped.
      if (!spillReading_) {
        spill_->Close(e);
        if (!e->Test()) spill_->Open(FOM_READ, e);
        if (e->Test()) return -1;
        spillReading_ = true;
      }
      const int r = spill_->Read(buffer + copied, n, e);
      if (e->Test()) return -1;
      // The spill file holds exactly what was collected; coming up short, it was changed under us.
      if (r <= 0) {
        e->Set(MsgFiles::UnexpectedEof);
        return -1;
      }
      // A short read is fine: the loop asks again for the rest.
      copied += r;
      outPosition_ += static_cast<uint64_t>(r);
      continue;
    }
    copied += n;
    outPosition_ += static_cast<uint64_t>(n);
  }
  return copied;
}
