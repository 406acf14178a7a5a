// The process-wide table of tunables: named numeric and text knobs that set limits, buffer sizes,
// time-outs, protocol behaviour and the per-area debug levels, set from "name=value,..." lists.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "support/strbuf.h"

class Error;

namespace support::internal {

// Every row's position in the list; the enumerators below take their values from here.
enum NumericRow : int {
#define Z7_DEBUG_AREA(id, ...) kRow_##id,
#define Z7_TUNABLE(id, ...) kRow_##id,
#define Z7_TUNABLE_RESERVED(n) kRowReserved##n,
#define Z7_STRING_TUNABLE(id, ...)
#include "support/tunables.def"
  kNumericRowCount
};
enum StringRow : int {
#define Z7_DEBUG_AREA(id, ...)
#define Z7_TUNABLE(id, ...)
#define Z7_TUNABLE_RESERVED(n)
#define Z7_STRING_TUNABLE(id, ...) kStringRow_##id,
#include "support/tunables.def"
  kStringRowCount
};
inline constexpr int kDebugRowCount = 0
#define Z7_DEBUG_AREA(id, ...) +1
#define Z7_TUNABLE(id, ...)
#define Z7_TUNABLE_RESERVED(n)
#define Z7_STRING_TUNABLE(id, ...)
#include "support/tunables.def"
    ;

}  // namespace support::internal

// The debug areas are the first numeric tunables. A trace statement of an area runs only when
// TunableTable::Value(area) reaches the statement's own threshold.
enum DebugArea : int {
#define Z7_DEBUG_AREA(id, ...) id = support::internal::kRow_##id,
#define Z7_TUNABLE(id, ...)
#define Z7_TUNABLE_RESERVED(n)
#define Z7_STRING_TUNABLE(id, ...)
#include "support/tunables.def"
};
inline constexpr int kDebugAreaCount = support::internal::kDebugRowCount;

// Indexes of the numeric tunables after the debug areas. Slots 441 to 443 hold the receive limits
// of a message and the cap on parallel-transfer connections, added after the rest so that no
// earlier index moved.
enum TunableIndex : int {
#define Z7_DEBUG_AREA(id, ...)
#define Z7_TUNABLE(id, ...) id = support::internal::kRow_##id,
#define Z7_TUNABLE_RESERVED(n)
#define Z7_STRING_TUNABLE(id, ...)
#include "support/tunables.def"
};
// Indexes 0-443; 444 belongs to no tunable.
inline constexpr int kNumericTunableCount = support::internal::kNumericRowCount;

// Indexes of the text tunables.
inline constexpr int kStringTunableFirst = kNumericTunableCount + 1;
enum StringTunableIndex : int {
#define Z7_DEBUG_AREA(id, ...)
#define Z7_TUNABLE(id, ...)
#define Z7_TUNABLE_RESERVED(n)
#define Z7_STRING_TUNABLE(id, ...) id = kStringTunableFirst + support::internal::kStringRow_##id,
#include "support/tunables.def"
};
inline constexpr int kStringTunableCount = support::internal::kStringRowCount;

static_assert(kDebugAreaCount == 47 && kNumericTunableCount == 444 && kStringTunableFirst == 445 &&
                  kStringTunableCount == 10,
              "the tunable indexes are part of the interface: a row added or removed moves them");

// A built-in numeric row. Parsed values are clamped to [minimum, maximum] and rounded up to the
// granularity (a power of two); a K suffix multiplies by the unit, an M suffix by its square.
struct TunableDef {
  const char* name;  // null for a reserved slot
  int32_t value;     // the built-in default
  int32_t minimum;
  int32_t maximum;
  int32_t granularity;
  int32_t unit;  // 1, 1000 or 1024
};

// A built-in text row.
struct StringTunableDef {
  const char* name;
  const char* value;    // the default text, or null
  const char* allowed;  // the values the tunable documents, or null; nothing checks them
};

extern const TunableDef kTunableDefs[kNumericTunableCount];
extern const StringTunableDef kStringTunableDefs[kStringTunableCount];

// One item of a tunable list: the name runs to the first '=' of the item, the value from there to
// the item's end. An item without '=' is a name alone (hasValue false, value empty).
struct TunableItem {
  StrPtr name;
  StrPtr value;
  bool hasValue;
};

// Calls visit(const TunableItem&) for every comma-separated item of the text, empty items included
// except after a trailing comma, exactly as SetList reads them. Reads only inside the text.
template <typename Visit>
void ForEachTunableItem(const StrPtr& text, Visit&& visit) {
  const char* p = text.Text();
  const char* end = p + text.Length();
  while (p < end) {
    const char* item_end =
        static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    if (!item_end) item_end = end;
    const char* eq =
        static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(item_end - p)));
    TunableItem item{StrPtr(p, static_cast<uint32_t>((eq ? eq : item_end) - p)), StrPtr(),
                     eq != nullptr};
    if (eq) item.value = StrPtr(eq + 1, static_cast<uint32_t>(item_end - eq - 1));
    visit(item);
    p = item_end + 1;
  }
}

// One table of tunable values. The process has one (TunableTable below); tests make their own so
// that setting a value there leaves the process-wide one alone.
//
// Threads: no lock guards the numbers. Each numeric value is one 32-bit word, written and read
// whole, so a reader on another thread sees the old or the new value. The text tunables are
// guarded by a mutex of their own, so GetString never sees a text being replaced.
class TunableStore {
 public:
  // A table holding the built-in values, nothing set.
  constexpr TunableStore() {
    for (int i = 0; i < kNumericTunableCount; ++i) {
      slots_[i].value = kTunableDefs[i].value;
      slots_[i].beforeFirstSet = kTunableDefs[i].value;
    }
  }
  ~TunableStore();
  TunableStore(const TunableStore&) = delete;
  TunableStore& operator=(const TunableStore&) = delete;

  // Index 0-443 of a numeric tunable, 445-454 of a text tunable, -1 when unknown. Exact,
  // case-sensitive; numeric rows first.
  int Lookup(const StrPtr& name) const;
  // 1 numeric, 2 text, 0 unknown.
  int IsKnown(const StrPtr& name) const;

  // The effective value of a numeric tunable. For a debug area the calling thread's override wins
  // when it is higher. 0 for an index outside 0-443.
  inline int32_t Value(int index) const;
  // The stored value without the per-thread override; 0 for an index outside 0-443.
  int32_t StoredValue(int index) const;
  // The value a numeric tunable held when it was first set by a list; its built-in value while it
  // has never been set.
  int32_t ValueBeforeFirstSet(int index) const;
  // The set flag: 1 once the list parser has set the tunable (numeric or text), else 0; 0 for an
  // index that names no tunable.
  int RawValue(int index) const;
  // A text tunable's set text when set, else its default, else empty; empty for any other index.
  StrBuf GetString(int index) const;

  // Applies a comma-separated list of name=value items. Unknown names are skipped, numbers are
  // read as far as they go, then clamped and rounded; nothing is reported. Every item applied
  // switches standard output to unbuffered mode.
  void SetList(const StrPtr& text);
  // SetList when the text holds an '='; otherwise the text's integer becomes the level of every
  // debug area (unclamped, set flags untouched).
  void Set(const StrPtr& text);

  // Checks a list before it is applied, for callers that want to refuse a mistyped list rather than
  // have SetList skip parts of it silently. Every item must name a known tunable and carry '='; a
  // numeric tunable's value must be an optional '-', at least one digit and optionally K and then M
  // (either case) with nothing after. Empty items pass. The first bad item sets one message in e
  // (MsgTunable::Unknown, NoValue or NotNumber) and the rest are not looked at; true when the list
  // is good.
  static bool CheckList(const StrPtr& text, Error* e);

  // The value SetList would store for the value text of numeric tunable `index` (0-443): sign,
  // digits, K/M suffixes, clamping and granularity. Saturates instead of wrapping on overflow.
  static int32_t ParseValue(int index, const StrPtr& value);

 private:
  // Plain words so the table can be built at compile time; every access goes through
  // std::atomic_ref, so a reader on another thread sees a whole old or new value.
  struct Slot {
    int32_t set = 0;
    int32_t value = 0;
    int32_t beforeFirstSet = 0;
  };

  void SetNumeric(int index, const StrPtr& value);
  void SetString(int index, const StrPtr& value);

  Slot slots_[kNumericTunableCount];
  mutable std::mutex stringsMu_;
  // Owned copies of the set texts (new[]), null until set; guarded by stringsMu_.
  char* stringText_[kStringTunableCount] = {};
  uint32_t stringLength_[kStringTunableCount] = {};
  // Set flags of the text tunables; read without the mutex by RawValue.
  std::atomic<int32_t> stringSet_[kStringTunableCount] = {};
};

namespace support::internal {

// The calling thread's debug-level overrides, -1 for none; only TunableTable writes them.
extern constinit thread_local int32_t t_debug_overrides[kDebugAreaCount];

// Holds the process-wide table and never destroys it, so code running during exit can still read
// it.
union ProcessTunables {
  constexpr ProcessTunables() : store() {}
  ~ProcessTunables() {}
  TunableStore store;
};
extern constinit ProcessTunables process_tunables;

}  // namespace support::internal

// Inline so that a read with a constant index compiles to one load (and, for a debug area, one
// more from the thread's own block).
int32_t TunableStore::Value(int index) const {
  if (index < 0 || index >= kNumericTunableCount) return 0;
  int32_t value = std::atomic_ref<int32_t>(const_cast<int32_t&>(slots_[index].value))
                      .load(std::memory_order_relaxed);
  if (index < kDebugAreaCount) {
    int32_t mine = support::internal::t_debug_overrides[index];
    if (mine != -1 && value < mine) return mine;
  }
  return value;
}

// The process-wide table. Every operation works on the one table every subsystem reads; it is
// initialised before any other code runs, so it may be read from static constructors.
class TunableTable {
 public:
  static TunableStore& Process() { return support::internal::process_tunables.store; }

  static int Lookup(const StrPtr& name) { return Process().Lookup(name); }
  static int IsKnown(const StrPtr& name) { return Process().IsKnown(name); }
  static int32_t Value(int index) { return Process().Value(index); }
  static int RawValue(int index) { return Process().RawValue(index); }
  static StrBuf GetString(int index) { return Process().GetString(index); }
  static void SetList(const StrPtr& text) { Process().SetList(text); }
  static void Set(const StrPtr& text) { Process().Set(text); }
  static bool CheckList(const StrPtr& text, Error* e) { return TunableStore::CheckList(text, e); }

  // The calling thread's override of a debug area's level; -1 means none. An override only ever
  // raises the level the thread sees. Out-of-range areas are ignored (and read as -1).
  static int32_t ThreadOverride(int area);
  static void SetThreadOverride(int area, int32_t level);
};

// The effective level of a debug area for the calling thread: the test every trace statement
// makes before it formats anything.
inline int32_t DebugLevel(DebugArea area) { return TunableTable::Value(area); }
