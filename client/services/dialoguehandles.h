// The objects the output and dialogue services keep in the Client's handle table between messages:
// a progress indicator the server drives, and a variable the server sends in pieces.
#pragma once

#include <cstdint>
#include <memory>

#include "client/api/clientprogress.h"
#include "support/handletable.h"
#include "support/strbuf.h"

class Error;

// One progress indicator under the name the server gave; owns it.
class ProgressHandle : public LastChance {
 public:
  explicit ProgressHandle(ClientProgress* progress) : progress_(progress) {}
  ClientProgress* Progress() const { return progress_.get(); }

 private:
  std::unique_ptr<ClientProgress> progress_;
};

// One variable assembled from pieces. The value's memory is taken only when pieces arrive, only as
// far as they reach and never past the declared size, so a declared size alone costs nothing.
// While it lives, its declared size counts in the command's total of declared sizes (the counter
// given, which must outlive the handle), so the server cannot hold more than one cap's worth across
// all of a command's variables.
class ClientVarHandle : public LastChance {
 public:
  // size must be 0 to 4294967295; it is added to *declaredTotal until the handle goes.
  ClientVarHandle(int32_t count, int64_t size, int64_t* declaredTotal);
  ~ClientVarHandle() override;

  // Copies the piece at offset; false when it lies outside the declared size or count (nothing is
  // copied then).
  bool AddPiece(int64_t offset, int64_t sequence, const StrPtr& data);
  // Marks the handle failed: its later pieces are ignored and its acknowledgement declines.
  void Fail();
  bool Failed() const { return ErrorFlag() != 0; }

  // The value as assembled: the declared size, with bytes no piece reached left zero.
  const StrPtr& Value();
  int32_t Count() const { return count_; }
  int32_t Received() const { return received_; }
  int64_t Size() const { return size_; }
  int64_t Total() const { return total_; }

 private:
  // Lengthens the value to length (at most the declared size), zero-filling what it adds; the
  // buffer grows by half again each time but never past the declared size and its terminator.
  void Extend(uint32_t length);

  StrBuf value_;
  int32_t count_;
  int32_t received_ = 0;
  int64_t size_;
  int64_t total_ = 0;
  int64_t* declaredTotal_;
};

// The assembled value under the name, or null when the name holds no live, unfailed variable.
const StrPtr* FindAssembledVar(HandleTable* handles, const StrPtr& name);
