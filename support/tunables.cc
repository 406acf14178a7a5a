// The built-in tunable rows and the list parser that sets them.
#include "support/tunables.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "support/error.h"
#include "support/messages/msgtunable.h"

namespace {

constexpr int32_t kMax = 2147483647;

}  // namespace

// Rows in index order, from support/tunables.def.
constexpr TunableDef kTunableDefs[kNumericTunableCount] = {
#define Z7_DEBUG_AREA(id, name, value, minimum, maximum, granularity, unit) \
  {name, value, minimum, maximum, granularity, unit},
#define Z7_TUNABLE(id, name, value, minimum, maximum, granularity, unit) \
  {name, value, minimum, maximum, granularity, unit},
#define Z7_TUNABLE_RESERVED(n) {nullptr, 0, 0, 0, 1, 1},
#define Z7_STRING_TUNABLE(id, name, value, allowed)
#include "support/tunables.def"
};

constexpr StringTunableDef kStringTunableDefs[kStringTunableCount] = {
#define Z7_DEBUG_AREA(id, ...)
#define Z7_TUNABLE(id, ...)
#define Z7_TUNABLE_RESERVED(n)
#define Z7_STRING_TUNABLE(id, name, value, allowed) {name, value, allowed},
#include "support/tunables.def"
};

namespace {

// Debug output goes to standard output; once anyone tunes anything, it must appear at once.
void UnbufferStdout() {
  std::fflush(stdout);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

int32_t Load(const int32_t& word) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(word)).load(std::memory_order_relaxed);
}

void Store(int32_t& word, int32_t value) {
  std::atomic_ref<int32_t>(word).store(value, std::memory_order_relaxed);
}

// Magnitudes stay far below int64 overflow while every step still saturates past int32.
constexpr int64_t kCap = int64_t{1} << 40;

int64_t Capped(int64_t n) { return n > kCap ? kCap : (n < -kCap ? -kCap : n); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits from *p (moving it past them), saturating far beyond int32 so that
// the caller's clamp picks the limit instead of a wrapped value. No digits give 0.
int64_t ReadDigits(const char** p, const char* end) {
  int64_t n = 0;
  for (; *p < end && IsDigit(**p); ++*p) n = Capped(n * 10 + (**p - '0'));
  return n;
}

// The full syntax the numeric parser understands: -?digits[Kk]?[Mm]? and nothing more.
bool IsNumberText(const StrPtr& value) {
  const char* p = value.Text();
  const char* end = p + value.Length();
  if (p < end && *p == '-') ++p;
  const char* digits = p;
  while (p < end && IsDigit(*p)) ++p;
  if (p == digits) return false;
  if (p < end && (*p == 'K' || *p == 'k')) ++p;
  if (p < end && (*p == 'M' || *p == 'm')) ++p;
  return p == end;
}

}  // namespace

namespace support::internal {

constinit thread_local int32_t t_debug_overrides[kDebugAreaCount] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

constinit ProcessTunables process_tunables;

}  // namespace support::internal

TunableStore::~TunableStore() {
  for (char*& text : stringText_) {
    delete[] text;
    text = nullptr;
  }
}

int TunableStore::Lookup(const StrPtr& name) const {
  // Every line of a settings file is looked up here, so the names are hashed once rather than
  // compared one by one. Names are unique across both tables.
  static const std::unordered_map<std::string_view, int>* const kByName = [] {
    auto* map = new std::unordered_map<std::string_view, int>;
    for (int i = 0; i < kNumericTunableCount; ++i)
      if (kTunableDefs[i].name) map->emplace(kTunableDefs[i].name, i);
    for (int i = 0; i < kStringTunableCount; ++i)
      map->emplace(kStringTunableDefs[i].name, kStringTunableFirst + i);
    return map;
  }();
  auto found = kByName->find(name.View());
  return found == kByName->end() ? -1 : found->second;
}

int TunableStore::IsKnown(const StrPtr& name) const {
  int index = Lookup(name);
  if (index < 0) return 0;
  return index < kNumericTunableCount ? 1 : 2;
}

int32_t TunableStore::StoredValue(int index) const {
  if (index < 0 || index >= kNumericTunableCount) return 0;
  return Load(slots_[index].value);
}

int32_t TunableStore::ValueBeforeFirstSet(int index) const {
  if (index < 0 || index >= kNumericTunableCount) return 0;
  return Load(slots_[index].beforeFirstSet);
}

int TunableStore::RawValue(int index) const {
  if (index >= 0 && index < kNumericTunableCount) return Load(slots_[index].set);
  int s = index - kStringTunableFirst;
  if (s >= 0 && s < kStringTunableCount) return stringSet_[s].load(std::memory_order_relaxed);
  return 0;
}

StrBuf TunableStore::GetString(int index) const {
  StrBuf out;
  int s = index - kStringTunableFirst;
  if (s < 0 || s >= kStringTunableCount) return out;
  std::lock_guard<std::mutex> lock(stringsMu_);
  if (stringText_[s]) {
    out.Set(stringText_[s], stringLength_[s]);
  } else if (kStringTunableDefs[s].value) {
    out.Set(kStringTunableDefs[s].value);
  }
  return out;
}

// The value a numeric item asks for, before clamping and rounding (saturated at 64-bit extremes).
static int64_t RequestedValue(const TunableDef& def, const StrPtr& value) {
  const char* p = value.Text();
  const char* end = p + value.Length();

  bool negative = p < end && *p == '-';
  if (negative) ++p;
  int64_t n = ReadDigits(&p, end);
  if (negative) n = -n;
  // A 32-bit word would wrap here and turn a huge size into a tiny or negative one; saturating
  // lets the clamp below pick the maximum instead.
  if (p < end && (*p == 'K' || *p == 'k')) {
    n = Capped(n * def.unit);
    ++p;
  }
  if (p < end && (*p == 'M' || *p == 'm')) n = Capped(Capped(n * def.unit) * def.unit);
  return n;
}

int32_t TunableStore::ParseValue(int index, const StrPtr& value) {
  if (index < 0 || index >= kNumericTunableCount) return 0;
  const TunableDef& def = kTunableDefs[index];
  int64_t n = RequestedValue(def, value);
  if (n < def.minimum) n = def.minimum;
  if (n > def.maximum) n = def.maximum;
  int64_t g = def.granularity > 0 ? def.granularity : 1;
  int64_t rounded = (n + g - 1) & -g;
  // Rounding up past the maximum (a maximum that is no multiple of the granularity) would wrap to
  // a negative word; the largest multiple within range is the sound choice.
  if (rounded > def.maximum) rounded = n & -g;
  return static_cast<int32_t>(rounded);
}

void TunableStore::SetNumeric(int index, const StrPtr& value) {
  int32_t n = ParseValue(index, value);
  Slot& slot = slots_[index];
  if (Load(slot.set) == 0) Store(slot.beforeFirstSet, Load(slot.value));
  Store(slot.value, n);
  Store(slot.set, 1);
  UnbufferStdout();
}

void TunableStore::SetString(int index, const StrPtr& value) {
  int s = index - kStringTunableFirst;
  char* copy = new char[value.Length() + 1];
  std::memcpy(copy, value.Text(), value.Length());
  copy[value.Length()] = '\0';
  char* old;
  {
    std::lock_guard<std::mutex> lock(stringsMu_);
    old = stringText_[s];
    stringText_[s] = copy;
    stringLength_[s] = value.Length();
    stringSet_[s].store(1, std::memory_order_relaxed);
  }
  delete[] old;
  UnbufferStdout();
}

void TunableStore::SetList(const StrPtr& text) {
  ForEachTunableItem(text, [this](const TunableItem& item) {
    int index = Lookup(item.name);
    if (index >= 0 && index < kNumericTunableCount) {
      SetNumeric(index, item.value);
    } else if (index >= kStringTunableFirst) {
      SetString(index, item.value);
    }
  });
}

bool TunableStore::CheckList(const StrPtr& text, Error* e) {
  // One message only: an Error's messages share one set of variables, so a second item's name
  // would show the first one's.
  bool good = true;
  ForEachTunableItem(text, [e, &good](const TunableItem& item) {
    if (!good || (item.name.Empty() && !item.hasValue)) return;
    int index = TunableTable::Lookup(item.name);
    if (index < 0) {
      e->Set(MsgTunable::Unknown).AddArg(item.name);
      good = false;
    } else if (!item.hasValue) {
      e->Set(MsgTunable::NoValue).AddArg(item.name);
      good = false;
    } else if (index < kNumericTunableCount && !IsNumberText(item.value)) {
      e->Set(MsgTunable::NotNumber).AddArg(item.name).AddArg(item.value);
      good = false;
    } else if (index < kNumericTunableCount) {
      // The setter clamps silently; a list checked first is told what it would have lost.
      const TunableDef& def = kTunableDefs[index];
      const int64_t n = RequestedValue(def, item.value);
      if (n < def.minimum || n > def.maximum) {
        e->Set(MsgTunable::OutOfRange)
            .AddArg(item.name)
            .AddArg(item.value)
            .AddArg(StrBuf() << def.minimum)
            .AddArg(StrBuf() << def.maximum);
        good = false;
      }
    }
  });
  return good;
}

void TunableStore::Set(const StrPtr& text) {
  if (std::memchr(text.Text(), '=', text.Length())) {
    SetList(text);
    return;
  }
  const char* p = text.Text();
  const char* end = p + text.Length();
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  int64_t n = ReadDigits(&p, end);
  if (negative) n = -n;
  if (n > kMax) n = kMax;
  if (n < -kMax - 1) n = -kMax - 1;
  for (int i = 0; i < kDebugAreaCount; ++i) {
    Store(slots_[i].value, static_cast<int32_t>(n));
  }
  UnbufferStdout();
}

int32_t TunableTable::ThreadOverride(int area) {
  if (area < 0 || area >= kDebugAreaCount) return -1;
  return support::internal::t_debug_overrides[area];
}

void TunableTable::SetThreadOverride(int area, int32_t level) {
  if (area < 0 || area >= kDebugAreaCount) return;
  support::internal::t_debug_overrides[area] = level;
}
