// The services that keep state in the Client's handle table for the rest of a command:
// "client-Progress" (an indicator the server drives) and "client-WriteVarPartial" (a variable sent
// in pieces), with the two handle classes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/services/dialoguehandles.h"
#include "client/services/servicetable.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/messages/msgclient.h"
#include "support/tunables.h"

namespace {

// Decimal text of a server value, saturated into the 32 bits the indicator takes: sizes and
// positions of files past 2 GiB must not wrap into negative or small numbers.
int Clamp32(const StrPtr& v) {
  int64_t n = v.ToInt64();
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int>(n);
}

// Strict decimal: an optional '-' and digits, nothing else. A value that does not fit in 64 bits
// or is not a number is refused rather than wrapped, so it cannot pass a bounds check by accident.
bool ParseDecimal64(const StrPtr& v, int64_t* out) {
  const char* p = v.Text();
  const char* end = p + v.Length();
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  if (p == end) return false;
  uint64_t n = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (n > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *out = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  return true;
}

// The most that the variables sent in pieces of one command may declare together. The protocol
// allows 4 GiB for each; a value that large is never needed, so all of them together are held to
// what one received message may carry.
int64_t MaxDeclaredTotal() { return TunableTable::Value(kTuneRpcRecvMaxbody); }

}  // namespace

// A refused piece or declaration fails its variable and is reported at once (e holds the reason).
// Left to the dispatcher it would end the command and drop the connection, and the acknowledgement
// that is to decline the variable would never be read.
static void Refuse(Client* client, ClientVarHandle* var, Error* e) {
  var->Fail();
  client->ReportHandlerError(e);
}

// --- ClientVarHandle

ClientVarHandle::ClientVarHandle(int32_t count, int64_t size, int64_t* declaredTotal)
    : count_(count), size_(size), declaredTotal_(declaredTotal) {
  *declaredTotal_ += size_;
}

ClientVarHandle::~ClientVarHandle() { *declaredTotal_ -= size_; }

void ClientVarHandle::Extend(uint32_t length) {
  const uint32_t old = value_.Length();
  if (length <= old) return;
  if (length >= value_.Size()) {
    // Room for the text and its terminator, by half again as pieces arrive in order, but a piece
    // that reaches far only takes what it reaches, and nothing past the declared size is taken.
    uint64_t half = static_cast<uint64_t>(value_.Size()) + value_.Size() / 2;
    uint64_t room = std::max<uint64_t>(static_cast<uint64_t>(length) + 1, half);
    room = std::min<uint64_t>(room, static_cast<uint64_t>(size_) + 1);
    room = std::min<uint64_t>(room, std::numeric_limits<uint32_t>::max());
    // Made apart and moved in, so an allocation that fails leaves the value as it was.
    StrBuf grown;
    grown.SetLength(static_cast<uint32_t>(room));
    grown.RegrowExact(0);
    if (old) std::memcpy(grown.Text(), value_.Text(), old);
    grown.SetLength(old);
    value_ = std::move(grown);
  }
  value_.SetLength(length);
  std::memset(value_.Text() + old, 0, length - old);
}

bool ClientVarHandle::AddPiece(int64_t offset, int64_t sequence, const StrPtr& data) {
  const int64_t length = data.Length();
  if (count_ < received_ || count_ < sequence || offset < 0 || length > size_ ||
      offset > size_ - length)
    return false;
  Extend(static_cast<uint32_t>(offset + length));
  if (length) std::memcpy(value_.Text() + offset, data.Text(), static_cast<size_t>(length));
  total_ += length;
  ++received_;
  return true;
}

void ClientVarHandle::Fail() {
  SetErrorFlag(1);
  // The slot learns of the failure now, not only when the object goes, so an acknowledgement that
  // comes while the handle still lives declines.
  if (HandleEntry* slot = Entry()) slot->anyError |= 1;
}

const StrPtr& ClientVarHandle::Value() {
  Extend(static_cast<uint32_t>(size_));
  value_.PutTerminator();
  return value_;
}

const StrPtr* FindAssembledVar(HandleTable* handles, const StrPtr& name) {
  HandleEntry* slot = handles->FindEntry(name, nullptr);
  auto* var = slot ? dynamic_cast<ClientVarHandle*>(slot->object) : nullptr;
  if (!var || var->Failed()) return nullptr;
  return &var->Value();
}

// --- The services

void ClientProgressService(Rpc* rpc, Error* e) {
  auto* client = static_cast<Client*>(rpc);
  client->ResetTranslatedDicts();
  const StrPtr* handle = client->FindRequired("handle", e);
  if (!handle) return;

  ProgressHandle* held = nullptr;
  if (HandleEntry* slot = client->Handles()->FindEntry(*handle, nullptr))
    held = dynamic_cast<ProgressHandle*>(slot->object);
  std::unique_ptr<ClientProgress> made;
  ClientProgress* progress;
  if (held) {
    progress = held->Progress();
  } else {
    const StrPtr* type = client->FindRequired("type", e);
    if (!type) return;
    made.reset(client->CurrentUser()->CreateProgress(Clamp32(*type)));
    if (!made) return;
    progress = made.get();
  }

  StrDict* view = client->TranslatedDict();
  if (const StrPtr* desc = view->Find("desc")) {
    const StrPtr* units = client->Find("units");
    progress->SetDescription(*desc, units ? Clamp32(*units) : 0);
  }
  if (const StrPtr* total = client->Find("total")) progress->SetTotal(Clamp32(*total));
  if (const StrPtr* update = client->Find("update")) progress->Update(Clamp32(*update));

  if (const StrPtr* done = client->Find("done")) {
    progress->Done(done->ToInt64() != 0 ? kProgressFailed : kProgressDone);
    // The handle's destructor deletes its indicator; one made here goes with `made`.
    delete held;
    return;
  }
  if (made) {
    auto* wrapped = new ProgressHandle(made.get());
    if (client->Handles()->Install(*handle, wrapped, e)) {
      made.release();
    } else {
      // The table keeps nothing beyond its ten handles; the indicator goes with the wrapper.
      made.release();
      delete wrapped;
    }
  }
}

void ClientWriteVarPartial(Rpc* rpc, Error* e) {
  auto* client = static_cast<Client*>(rpc);
  const StrPtr* handle = client->FindRequired("handle", e);
  const StrPtr* data = client->FindRequired("data", e);
  const StrPtr* offset = client->FindRequired("offset", e);
  const StrPtr* size = client->FindRequired("size", e);
  const StrPtr* sequence = client->FindRequired("sequence", e);
  const StrPtr* count = client->FindRequired("count", e);
  if (!handle || !data || !offset || !size || !sequence || !count) return;

  HandleTable* handles = client->Handles();
  ClientVarHandle* var = nullptr;
  if (HandleEntry* slot = handles->FindEntry(*handle, nullptr))
    var = dynamic_cast<ClientVarHandle*>(slot->object);
  if (!var) {
    int64_t declared = -1;
    bool valid = ParseDecimal64(*size, &declared) && declared >= 0 && declared <= 0xFFFFFFFFLL;
    const int64_t held = *client->DeclaredVarBytes();
    const int64_t limit = MaxDeclaredTotal();
    bool fits = valid && declared <= limit - held;
    var = new ClientVarHandle(Clamp32(*count), fits ? declared : 0, client->DeclaredVarBytes());
    if (!handles->Install(*handle, var, e)) {
      delete var;
      return;
    }
    if (!valid) {
      e->Set(MsgClient::DataOutOfBounds);
      Refuse(client, var, e);
      return;
    }
    if (!fits) {
      StrBuf total, cap;
      total.AppendInt64(held + declared);
      cap.AppendInt64(limit);
      e->Set(MsgClient::PartialVarsTooBig).AddArg(*handle).AddArg(total).AddArg(cap);
      Refuse(client, var, e);
      return;
    }
  }
  if (var->Failed()) return;

  int64_t position = -1;
  int64_t piece = 0;
  bool numbers = ParseDecimal64(*offset, &position) && ParseDecimal64(*sequence, &piece);
  if (!numbers || !var->AddPiece(position, piece, *data)) {
    e->Set(MsgClient::DataOutOfBounds);
    Refuse(client, var, e);
  }
}
