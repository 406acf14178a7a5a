// Tests of the dictionaries: duplicate names and drops, numbered names, the numeric setters,
// copying, the reuse of records, and the 20-entry limit of BufferDict.
#include "support/strdict.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/bufferdict.h"
#include "support/error.h"
#include "support/messages/msgsupport.h"
#include "support/strbufdict.h"
#include "support/strptrdict.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Walks EntryAt directly, which leaves the shared iterator alone, and copies the texts so that the
// result survives later changes to the dictionary.
Entries EntriesOf(StrDict* d) {
  Entries out;
  StrPtr name, value;
  for (int i = 0; d->EntryAt(i, &name, &value); ++i)
    out.emplace_back(name.ToString(), value.ToString());
  return out;
}

std::string FindText(StrDict* d, const char* name) {
  const StrPtr* v = d->Find(name);
  // A marker text keeps an absent name distinct from one stored with an empty value.
  return v ? v->ToString() : "<absent>";
}

// StrBufDict and StrPtrDict share every rule except who owns the texts; the names and values these
// tests store are literals, which outlive any dictionary.
template <typename T>
class ListDictTest : public ::testing::Test {
 protected:
  T dict_;
};
using ListDicts = ::testing::Types<StrBufDict, StrPtrDict>;
TYPED_TEST_SUITE(ListDictTest, ListDicts);

// A drop removes a single entry, the first match, so two entries named "a" need two drops.
TYPED_TEST(ListDictTest, DuplicateNamesAnswerTheFirstUntilDropped) {
  StrDict* d = &this->dict_;
  d->Store("a", "1");
  d->Store("a", "2");
  EXPECT_EQ(FindText(d, "a"), "1");
  EXPECT_EQ(d->EntryCount(), 2);
  EXPECT_EQ(EntriesOf(d), (Entries{{"a", "1"}, {"a", "2"}}));
  d->Drop("a");
  EXPECT_EQ(FindText(d, "a"), "2");
  d->Drop("a");
  EXPECT_EQ(FindText(d, "a"), "<absent>");
  EXPECT_EQ(d->EntryCount(), 0);
}

TYPED_TEST(ListDictTest, DropMovesTheLastEntryIntoThePlace) {
  StrDict* d = &this->dict_;
  for (const char* n : {"a", "b", "c", "d"}) d->Store(n, n);
  d->Drop("b");
  // Dropping "b" at index 1 moves the last entry, "d", into index 1, while "a" and "c" stay where
  // they are. Callers can't rely on insertion order after a drop.
  EXPECT_EQ(EntriesOf(d), (Entries{{"a", "a"}, {"d", "d"}, {"c", "c"}}));
  d->Drop("zz");
  EXPECT_EQ(d->EntryCount(), 3);
  d->Drop("c");  // the last one: nothing moves
  EXPECT_EQ(EntriesOf(d), (Entries{{"a", "a"}, {"d", "d"}}));
}

// Dropping "x" moves "z" to the front, giving z, y; the new "x" is then appended, giving z, y, x.
// Only the count and the last entry are checked.
TYPED_TEST(ListDictTest, ReplaceLeavesOneEntryAtTheEnd) {
  StrDict* d = &this->dict_;
  d->Store("x", "1");
  d->Store("y", "2");
  d->Store("z", "3");
  d->Replace("x", "new");
  EXPECT_EQ(d->EntryCount(), 3);
  EXPECT_EQ(FindText(d, "x"), "new");
  EXPECT_EQ(EntriesOf(d).back(), (std::pair<std::string, std::string>{"x", "new"}));
  d->Replace("w", "fresh");  // absent: just stored
  EXPECT_EQ(FindText(d, "w"), "fresh");
  d->Replace("w", nullptr);  // a null value does nothing at all
  EXPECT_EQ(FindText(d, "w"), "fresh");
  EXPECT_EQ(d->EntryCount(), 4);
}

TYPED_TEST(ListDictTest, NullValuesStoreNothingAndEmptyValuesAreViewsOfLengthZero) {
  StrDict* d = &this->dict_;
  d->Store("n", nullptr);
  d->StoreViewIfAny("p", nullptr);
  EXPECT_EQ(d->EntryCount(), 0);
  d->StoreEmpty("e");
  const StrPtr* v = d->Find("e");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Length(), 0u);
  // An empty value still has readable text that ends at once, so it can be used as a C string.
  EXPECT_EQ(v->Text()[0], '\0');
  StrPtr view("vv");
  d->StoreViewIfAny("p", &view);
  EXPECT_EQ(FindText(d, "p"), "vv");
}

TYPED_TEST(ListDictTest, ArgumentsAreStoredUnderTheEmptyName) {
  StrDict* d = &this->dict_;
  const char* args[] = {"one", "two", "three"};
  d->StoreArguments(3, args);
  EXPECT_EQ(EntriesOf(d), (Entries{{"", "one"}, {"", "two"}, {"", "three"}}));
  // The three arguments share one name, so a lookup reaches just the first; the others are read by
  // iterating.
  EXPECT_EQ(FindText(d, ""), "one");
}

TYPED_TEST(ListDictTest, NamesCompareUpToTheirNul) {
  StrDict* d = &this->dict_;
  // The length is passed explicitly below, because a conversion from a C string would stop at the
  // inner NUL and never hand over the full 5 bytes.
  static const char kNameWithNul[] = "ab\0cd";
  d->StoreValue(StrPtr(kNameWithNul, 5), "v");
  EXPECT_EQ(FindText(d, "ab"), "v");
  EXPECT_EQ(FindText(d, "a"), "<absent>");
  EXPECT_EQ(FindText(d, "abc"), "<absent>");
  // Exact bytes: no case folding, whatever the case mode.
  ScopedCaseMode mode(1);
  EXPECT_EQ(FindText(d, "AB"), "<absent>");
}

// The second round stores a short text after a long one and a long one after a short one, and adds
// a third entry. A leftover length or text from the first round would show in the comparison.
TYPED_TEST(ListDictTest, RemoveAllKeepsRecordsForReuse) {
  StrDict* d = &this->dict_;
  d->Store("first", "a fairly long value that needed its own allocation");
  d->Store("second", "2");
  d->RemoveAll();
  EXPECT_EQ(d->EntryCount(), 0);
  // Records kept for reuse must not be found by a lookup.
  EXPECT_EQ(d->Find("first"), nullptr);
  d->Store("x", "short");
  d->Store("y", "a longer value than the record held before");
  d->Store("z", "3");
  EXPECT_EQ(
      EntriesOf(d),
      (Entries{{"x", "short"}, {"y", "a longer value than the record held before"}, {"z", "3"}}));
}

TYPED_TEST(ListDictTest, OpenIteratorRewindsTheOneIterator) {
  StrDict* d = &this->dict_;
  d->Store("a", "1");
  d->Store("b", "2");
  StrDictIterator* it = d->OpenIterator();
  StrPtr name, value;
  ASSERT_TRUE(it->Fetch(&name, &value));
  it->Advance();
  ASSERT_TRUE(it->Fetch(&name, &value));
  EXPECT_EQ(name, "b");
  it->Advance();
  EXPECT_FALSE(it->Fetch(&name, &value));
  // This call also rewinds, which is why the Fetch after it sees "a" again through the old
  // pointer.
  EXPECT_EQ(d->OpenIterator(), it);
  ASSERT_TRUE(it->Fetch(&name, &value));
  EXPECT_EQ(name, "a");
}

TEST(StrBufDictTest, OwnsCopiesOfItsTexts) {
  StrBufDict d;
  {
    StrBuf name("name"), value("value");
    d.StoreView(name, value);
    // The source is changed and then destroyed before the lookup, so the value can only come from
    // the dictionary's own copy.
    value.Set("changed");
  }
  EXPECT_EQ(FindText(&d, "name"), "value");
}

TEST(StrBufDictTest, StoringALookedUpValueAgainKeepsIt) {
  // A dropped record waits for reuse with its texts; storing its own old value into it must not
  // lose it.
  StrBufDict d;
  d.Store("a", "kept");
  // This copies the view, not the bytes: v still points at the text of the record that the next
  // line drops.
  StrPtr v = *d.Find("a");
  d.Drop("a");
  d.StoreView("b", v);
  EXPECT_EQ(FindText(&d, "b"), "kept");
}

TEST(StrPtrDictTest, KeepsViewsNotCopies) {
  StrPtrDict d;
  StrBuf value("abc");
  d.StoreView("v", value);
  // Equal pointers show that no copy was made.
  EXPECT_EQ(d.Find("v")->Text(), value.Text());
  // Writing in place keeps the buffer where it is, so the stored view stays valid and sees the new
  // byte.
  value.Text()[0] = 'X';
  EXPECT_EQ(FindText(&d, "v"), "Xbc");
}

TEST(StrDictTest, FindRequiredReportsTheMissingName) {
  StrBufDict d;
  d.Store("present", "yes");
  Error e;
  ASSERT_NE(d.FindRequired("present", &e), nullptr);
  // A successful lookup must leave the error untouched.
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(d.FindRequired("clientName", &e), nullptr);
  EXPECT_TRUE(e.IsFatal());
  EXPECT_TRUE(e.CheckId(MsgSupport::NoParm));
  EXPECT_EQ(e.FmtText().ToString(), "Required parameter 'clientName' not set!");
}

// Covers each numeric setter, with the sign, the widths and the zero index. The list compared at
// the end also checks that entries stay in the order of the calls.
TEST(StrDictTest, NumericSettersWriteDecimalUnderNumberedNames) {
  StrBufDict d;
  d.SetPairIndexed("depotFile", 3, 12, "v");
  d.SetIndexedByte("x", 0, 200);
  d.SetInt("n", -1);
  // The u suffix picks the unsigned overload; the int overload is the one used for -1 above.
  d.SetInt("u", 4294967295u);
  // The longest 64-bit text: a sign and 19 digits.
  d.SetInt64("big", INT64_MIN);
  d.SetByte("b", 255);
  d.SetIndexedInt("i", 7, -7);
  d.SetIndexedInt("ui", 1, 3000000000u);
  d.SetIndexedInt64("l", 2, 1LL << 40);
  d.SetPairIndexedInt("p", -1, -2, 5);
  d.SetPairIndexedInt("q", 0, 1, 4000000000u);
  d.SetPairIndexedInt64("r", 1, 2, -9);
  d.SetPairIndexedByte("s", 9, 9, 0);
  EXPECT_EQ(EntriesOf(&d), (Entries{{"depotFile3,12", "v"},
                                    {"x0", "200"},
                                    {"n", "-1"},
                                    {"u", "4294967295"},
                                    {"big", "-9223372036854775808"},
                                    {"b", "255"},
                                    {"i7", "-7"},
                                    {"ui1", "3000000000"},
                                    {"l2", "1099511627776"},
                                    {"p-1,-2", "5"},
                                    {"q0,1", "4000000000"},
                                    {"r1,2", "-9"},
                                    {"s9,9", "0"}}));
  ASSERT_NE(d.FindIndexed("i", 7), nullptr);
  EXPECT_EQ(*d.FindIndexed("i", 7), "-7");
  EXPECT_EQ(d.FindIndexed("i", 8), nullptr);
}

// A result holds at most 63 bytes: 62 + 1 for the single digit, 52 + 11 for one lowest int, and 40
// + 23 for a pair of them. In each cut row the base gives way and the indexes stay whole.
TEST(StrDictTest, NumberedNamesNeverExceed63Bytes) {
  struct Row {
    std::string base;
    int x;
    bool pair;
    int y;
    std::string want;
  };
  const std::string b70(70, 'b');
  const std::vector<Row> rows = {
      {"fmt", 0, false, 0, "fmt0"},
      {"fmt", 19, false, 0, "fmt19"},
      {"d", INT32_MIN, true, INT32_MAX, "d-2147483648,2147483647"},
      {std::string(63, 'a'), 5, false, 0, std::string(62, 'a') + "5"},
      {b70, -2147483647 - 1, false, 0, std::string(52, 'b') + "-2147483648"},
      {b70, -2147483647 - 1, true, -2147483647 - 1,
       std::string(40, 'b') + "-2147483648,-2147483648"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    // The returned view points into this array, so it must live until the checks below are done.
    char area[kNumberedNameSize];
    StrPtr got = r.pair ? MakePairIndexedName(area, StrPtr(r.base.c_str()), r.x, r.y)
                        : MakeIndexedName(area, StrPtr(r.base.c_str()), r.x);
    EXPECT_EQ(got.ToString(), r.want);
    EXPECT_LE(got.Length(), 63u);
    EXPECT_EQ(got.Text()[got.Length()], '\0');
  }
}

TEST(StrDictTest, CopyFromEmptiesFirstAndKeepsOrderAndDuplicates) {
  StrBufDict src;
  src.Store("a", "1");
  src.Store("b", "2");
  src.Store("a", "3");
  StrBufDict dst;
  dst.Store("old", "x");
  dst.CopyFrom(&src);
  EXPECT_EQ(EntriesOf(&dst), (Entries{{"a", "1"}, {"b", "2"}, {"a", "3"}}));
  // A self-copy that emptied first would leave 0 entries here.
  dst.CopyFrom(&dst);
  EXPECT_EQ(dst.EntryCount(), 3);
  BufferDict buf;
  buf.CopyFrom(&src);
  // The order and the duplicate "a" survive in a BufferDict too.
  EXPECT_EQ(EntriesOf(&buf), EntriesOf(&src));
}

TEST(StrDictTest, TheBaseStoresNothing) {
  // A dictionary that only answers lookups (like a read-only view) gets the base's do-nothing
  // stores.
  class Fixed : public StrDict {
   public:
    const StrPtr* LookupValue(const StrPtr& name) override {
      return name == "k" ? &value_ : nullptr;
    }
    // The count is independent of EntryAt, which the class leaves to the base: it reports 1 while
    // iteration finds nothing.
    int EntryCount() override { return 1; }

   private:
    StrPtr value_{"v"};
  } d;
  d.Store("a", "1");
  d.SetInt("n", 3);
  d.Drop("k");
  d.RemoveAll();
  d.ClearAndRelease();
  // Neither the drop nor the two clearing calls reach value_, because the base versions do
  // nothing.
  EXPECT_EQ(FindText(&d, "k"), "v");
  StrPtr name, value;
  EXPECT_FALSE(d.OpenIterator()->Fetch(&name, &value));
}

TEST(BufferDictTest, TheTwentyFirstStoreReplacesTheTwentieth) {
  BufferDict d;
  // The names v0 to v19 fill the 20 places; v20 then overwrites v19 in the last one.
  for (int i = 0; i < 21; ++i) d.SetIndexedInt("v", i, i);
  EXPECT_EQ(d.EntryCount(), BufferDict::kMaxEntries);
  Entries e = EntriesOf(&d);
  ASSERT_EQ(e.size(), 20u);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(e[i].first, "v" + std::to_string(i));
  EXPECT_EQ(e[19], (std::pair<std::string, std::string>{"v20", "20"}));
  EXPECT_EQ(d.FindIndexed("v", 19), nullptr);
  // Each further store overwrites the last place again, so v39 is what remains there.
  for (int i = 21; i < 40; ++i) d.SetIndexedInt("v", i, i);
  EXPECT_EQ(d.EntryCount(), 20);
  EXPECT_EQ(*d.FindIndexed("v", 39), "39");
}

// While "b" is last, dropping "a" changes nothing. Once "b" is gone, "a" is last and can be
// dropped; dropping it again from the empty dictionary is harmless.
TEST(BufferDictTest, DropRemovesOnlyAMatchingLastEntry) {
  BufferDict d;
  d.Store("a", "1");
  d.Store("b", "2");
  d.Drop("a");
  d.Drop("zz");
  EXPECT_EQ(d.EntryCount(), 2);
  d.Drop("b");
  EXPECT_EQ(EntriesOf(&d), (Entries{{"a", "1"}}));
  d.Drop("a");
  d.Drop("a");
  EXPECT_EQ(d.EntryCount(), 0);
}

TEST(BufferDictTest, LookupMatchesLengthAndBytesAndReusesOneView) {
  BufferDict d;
  d.Store("ab", "1");
  d.Store("a", "2");
  // Here the name counts with all 3 bytes, so "n" alone does not find it, unlike in the list
  // dictionaries, where names end at their NUL.
  d.StoreValue(StrPtr("n\0x", 3), "3");
  EXPECT_EQ(FindText(&d, "a"), "2");
  EXPECT_EQ(FindText(&d, "n"), "<absent>");
  EXPECT_EQ(*d.Find(StrPtr("n\0x", 3)), "3");
  const StrPtr* first = d.Find("ab");
  const StrPtr* second = d.Find("a");
  // Both lookups return the same view object, and the second overwrites what the first showed. A
  // caller that needs two values at once must copy the StrPtr or its text in between.
  EXPECT_EQ(first, second);
  EXPECT_EQ(*first, "2");
}

// The value passed in is a view of the dictionary's own text, which may move as it grows. Names
// run from 200 to 1650 bytes; the first 19 stores fill the places after "seed", and the later ones
// replace the last place.
TEST(BufferDictTest, StoringItsOwnValueWhileTheTextGrows) {
  BufferDict d;
  d.Store("seed", std::string(300, 's').c_str());
  for (int i = 0; i < 30; ++i) {
    // It is looked up anew in each round, since the store before may have moved the text.
    StrPtr v = *d.Find("seed");
    // The name is long enough that appending it moves the text before the value is copied.
    d.StoreValue(StrPtr(std::string(200 + i * 50, 'n').c_str()), v);
  }
  StrPtr name, value;
  // Starts at 1 to skip "seed" itself; each other entry must hold the full 300 bytes.
  for (int i = 1; d.EntryAt(i, &name, &value); ++i)
    EXPECT_EQ(value.ToString(), std::string(300, 's'));
}

TEST(BufferDictTest, CopiesAreIndependentAndRemoveAllEmpties) {
  BufferDict d;
  d.Store("a", "1");
  d.Store("b", "2");
  BufferDict copy(d);
  d.RemoveAll();
  EXPECT_EQ(d.EntryCount(), 0);
  EXPECT_EQ(d.Find("a"), nullptr);
  // Emptying the source after the copy shows that the two share no text.
  EXPECT_EQ(EntriesOf(&copy), (Entries{{"a", "1"}, {"b", "2"}}));
  BufferDict assigned;
  assigned.Store("z", "9");
  assigned = copy;
  // The earlier "z" is gone: assignment replaces the contents and does not add to them.
  EXPECT_EQ(EntriesOf(&assigned), (Entries{{"a", "1"}, {"b", "2"}}));
  // An emptied dictionary can be filled again, and no old entry comes back.
  d.Store("c", "3");
  EXPECT_EQ(EntriesOf(&d), (Entries{{"c", "3"}}));
}

}  // namespace
