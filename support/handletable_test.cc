// Tests of the handle table: slot reuse, the ten-slot limit, errors recorded under a name, object
// ownership and the trace lines.
#include "support/handletable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/debug.h"
#include "support/error.h"
#include "support/errorid.h"
#include "support/messages/msghandle.h"
#include "support/tunables.h"

namespace {

// Counts its own destruction so tests can see who deleted what, and how often.
class Counted : public LastChance {
 public:
  explicit Counted(int* deleted) : deleted_(deleted) {}
  ~Counted() override { ++*deleted_; }
  int* deleted() const { return deleted_; }

 private:
  int* deleted_;
};

std::string Text(const Error& e) { return e.FmtText().ToString(); }

std::string Name(const char* prefix, int i) { return prefix + std::to_string(i); }

TEST(HandleTableTest, MessageRecords) {
  struct Case {
    const ErrorId* id;
    int subcode;
    const char* fmt;
  };
  for (const Case& c : std::vector<Case>{{&MsgHandle::TooMany, 5, "%handle%: too many handles!"},
                                         {&MsgHandle::Deleted, 6, "%handle%: deleted handled!"},
                                         {&MsgHandle::NoSuch, 7, "%handle%: no such handle!"}}) {
    SCOPED_TRACE(c.fmt);
    EXPECT_EQ(c.id->code, MakeErrorCode(E_FATAL, 33, 0, c.subcode, 1));
    EXPECT_STREQ(c.id->fmt, c.fmt);
  }
}

TEST(HandleTableTest, InstallAndGet) {
  int deleted = 0;
  HandleTable t;
  Counted* a = new Counted(&deleted);
  Error e;
  ASSERT_TRUE(t.Install("a", a, &e));
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(t.Get("a", &e), a);
  EXPECT_EQ(a->Entry(), t.FindEntry("a", nullptr));
  EXPECT_EQ(t.Count(), 1);

  EXPECT_EQ(t.Get("b", &e), nullptr);
  EXPECT_TRUE(e.CheckId(MsgHandle::NoSuch));
  EXPECT_EQ(Text(e), "b: no such handle!");
  // Without an Error the answer alone tells.
  EXPECT_EQ(t.Get("b", nullptr), nullptr);
  EXPECT_EQ(t.FindEntry("A", nullptr), nullptr);
}

TEST(HandleTableTest, InstallingUnderAUsedNameReplacesTheObject) {
  int deleted = 0;
  HandleTable t;
  Counted* first = new Counted(&deleted);
  Counted* second = new Counted(&deleted);
  t.Install("a", first, nullptr);
  t.Install("a", second, nullptr);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(t.Count(), 1);
  EXPECT_EQ(t.Get("a", nullptr), second);

  // The object the slot already holds is not deleted.
  ASSERT_TRUE(t.Install("a", second, nullptr));
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(t.Get("a", nullptr), second);
}

TEST(HandleTableTest, AGoneObjectLeavesItsNameAndAnError) {
  int deleted = 0;
  HandleTable t;
  Counted* a = new Counted(&deleted);
  t.Install("a", a, nullptr);
  delete a;
  EXPECT_EQ(t.Count(), 1);

  Error e;
  EXPECT_EQ(t.Get("a", &e), nullptr);
  EXPECT_TRUE(e.CheckId(MsgHandle::Deleted));
  EXPECT_EQ(Text(e), "a: deleted handled!");
  // Each such Get counts.
  EXPECT_EQ(t.Get("a", nullptr), nullptr);
  EXPECT_EQ(t.AnyErrors("a"), 2);
  EXPECT_EQ(t.AnyErrors("a"), 0);
  EXPECT_EQ(t.AnyErrors("never"), 0);
}

TEST(HandleTableTest, ErrorFlagsReachTheSlotOnce) {
  struct Case {
    const char* name;
    int flag;
    int want;
  };
  for (const Case& c : std::vector<Case>{{"clean", 0, 0}, {"failed", 1, 1}, {"bits", 6, 6}}) {
    SCOPED_TRACE(c.name);
    HandleTable t;
    LastChance* marker = new LastChance;
    t.Install(c.name, marker, nullptr);
    marker->SetErrorFlag(c.flag);
    delete marker;
    EXPECT_EQ(t.AnyErrors(c.name), c.want);
    EXPECT_EQ(t.AnyErrors(c.name), 0);
  }

  // Flags of successive objects under one name are or-ed until read.
  HandleTable t;
  for (int flag : {1, 2}) {
    LastChance* o = new LastChance;
    t.Install("x", o, nullptr);
    o->SetErrorFlag(flag);
    delete o;
  }
  EXPECT_EQ(t.AnyErrors("x"), 3);
}

TEST(HandleTableTest, TenNamesAtMostAndFreedSlotsAreReused) {
  int deleted = 0;
  HandleTable t;
  std::vector<Counted*> objects;
  for (int i = 0; i < HandleTable::kMaxHandles; ++i) {
    objects.push_back(new Counted(&deleted));
    ASSERT_TRUE(t.Install(("h" + std::to_string(i)).c_str(), objects.back(), nullptr));
  }
  EXPECT_EQ(t.Count(), 10);

  Counted* extra = new Counted(&deleted);
  Error e;
  EXPECT_FALSE(t.Install("eleventh", extra, &e));
  EXPECT_TRUE(e.CheckId(MsgHandle::TooMany));
  EXPECT_EQ(e.GetSeverity(), E_FATAL);
  EXPECT_EQ(Text(e), "eleventh: too many handles!");
  EXPECT_EQ(t.Get("eleventh", nullptr), nullptr);
  EXPECT_EQ(extra->Entry(), nullptr);

  // A slot whose object is gone with an error recorded is not free until the error is read.
  objects[3]->SetErrorFlag(1);
  delete objects[3];
  Error e2;
  EXPECT_FALSE(t.Install("eleventh", extra, &e2));
  EXPECT_TRUE(e2.CheckId(MsgHandle::TooMany));
  EXPECT_EQ(t.AnyErrors("h3"), 1);

  Error e3;
  ASSERT_TRUE(t.Install("eleventh", extra, &e3));
  EXPECT_FALSE(e3.Test());
  EXPECT_EQ(t.Count(), 10);
  EXPECT_EQ(t.Get("eleventh", nullptr), extra);
  EXPECT_EQ(t.Get("h3", nullptr), nullptr);
  EXPECT_EQ(t.FindEntry("eleventh", nullptr), extra->Entry());
  EXPECT_EQ(deleted, 1);
}

TEST(HandleTableTest, AnEarlierFreeSlotTakesANameUsedLater) {
  int deleted = 0;
  HandleTable t;
  Counted* a = new Counted(&deleted);
  Counted* b = new Counted(&deleted);
  t.Install("a", a, nullptr);
  t.Install("b", b, nullptr);
  delete a;  // slot 0 is free: no object, no error

  Counted* b2 = new Counted(&deleted);
  t.Install("b", b2, nullptr);
  EXPECT_EQ(t.Count(), 2);
  EXPECT_EQ(t.Get("b", nullptr), b2);
  EXPECT_EQ(t.FindEntry("b", nullptr), b2->Entry());
  EXPECT_EQ(t.Get("a", nullptr), nullptr);
  // The earlier object stays in its slot, owned by the table, and goes with it.
  EXPECT_EQ(deleted, 1);
}

TEST(HandleTableTest, TheTableDeletesWhatItStillHoldsOnce) {
  int deleted = 0;
  {
    HandleTable t;
    Counted* kept = new Counted(&deleted);
    Counted* gone = new Counted(&deleted);
    Counted* twice = new Counted(&deleted);
    t.Install("kept", kept, nullptr);
    t.Install("gone", gone, nullptr);
    delete gone;
    // One object under two names moves to the second; it must not be deleted twice.
    t.Install("one", twice, nullptr);
    t.Install("two", twice, nullptr);
    EXPECT_EQ(t.Get("two", nullptr), twice);
    EXPECT_EQ(t.Get("one", nullptr), nullptr);
    EXPECT_EQ(deleted, 1);
  }
  EXPECT_EQ(deleted, 3);

  // An object never installed tells no table anything when it goes.
  LastChance loose;
  loose.SetErrorFlag(1);
  EXPECT_EQ(loose.Entry(), nullptr);
}

// Deletes another object when it goes, as an object owning a companion in the same table might.
class DeletesAnother : public Counted {
 public:
  DeletesAnother(int* deleted, LastChance* other) : Counted(deleted), other_(other) {}
  ~DeletesAnother() override { delete other_; }

 private:
  LastChance* other_;
};

// Installs a fresh object when it goes.
class InstallsAnother : public Counted {
 public:
  InstallsAnother(int* deleted, HandleTable* table) : Counted(deleted), table_(table) {}
  ~InstallsAnother() override { table_->Install("late", new Counted(deleted()), nullptr); }

 private:
  HandleTable* table_;
};

TEST(HandleTableTest, DropAllDeletesEveryObjectAndFreesEverySlot) {
  int deleted = 0;
  HandleTable t;
  // Ten slots: plain objects, objects whose destructors delete or install another, a failure flag
  // without an object, and an object that failed.
  Counted* companion = new Counted(&deleted);
  ASSERT_TRUE(t.Install("owner", new DeletesAnother(&deleted, companion), nullptr));
  ASSERT_TRUE(t.Install("companion", companion, nullptr));
  ASSERT_TRUE(t.Install("installer", new InstallsAnother(&deleted, &t), nullptr));
  LastChance* flagOnly = new LastChance;
  ASSERT_TRUE(t.Install("flag", flagOnly, nullptr));
  flagOnly->SetErrorFlag(1);
  delete flagOnly;
  Counted* failed = new Counted(&deleted);
  ASSERT_TRUE(t.Install("failed", failed, nullptr));
  failed->SetErrorFlag(1);
  for (int i = 0; t.Count() < HandleTable::kMaxHandles; ++i) {
    ASSERT_TRUE(t.Install(Name("h", i).c_str(), new Counted(&deleted), nullptr));
  }
  const int held = 9;  // every slot but "flag"
  Error e;
  EXPECT_FALSE(t.Install("eleventh", nullptr, &e));

  t.DropAll();
  // Each held object once, and the one installed while dropping.
  EXPECT_EQ(deleted, held + 1);
  EXPECT_EQ(t.Count(), 0);
  for (const char* name : {"companion", "owner", "installer", "flag", "failed", "late", "h0"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(t.FindEntry(name, nullptr), nullptr);
    EXPECT_EQ(t.AnyErrors(name), 0);
  }

  // All ten slots take new names, with no error carried over.
  std::vector<Counted*> fresh;
  for (int i = 0; i < HandleTable::kMaxHandles; ++i) {
    fresh.push_back(new Counted(&deleted));
    ASSERT_TRUE(t.Install(Name("n", i).c_str(), fresh.back(), nullptr)) << i;
  }
  EXPECT_EQ(t.Get("n9", nullptr), fresh.back());
  EXPECT_EQ(t.AnyErrors("n0"), 0);

  // Dropping twice, and then destroying the table, deletes nothing twice.
  t.DropAll();
  t.DropAll();
  EXPECT_EQ(deleted, held + 1 + HandleTable::kMaxHandles);
}

class CaptureSink : public DebugSink {
 public:
  void Emit() override { lines_ += Buffer().ToString(); }
  std::string lines_;
};

TEST(HandleTableTest, TracesAboveHandleLevelZero) {
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    CaptureSink sink;
    DebugSink* old = DebugOut::SetThreadSink(&sink);
    TunableTable::SetThreadOverride(kDebugHandle, level);
    {
      HandleTable t;
      LastChance* o = new LastChance;
      t.Install("h", o, nullptr);
      t.Get("h", nullptr);
      o->SetErrorFlag(1);
      delete o;
      t.AnyErrors("h");
    }
    TunableTable::SetThreadOverride(kDebugHandle, -1);
    DebugOut::SetThreadSink(old);
    EXPECT_EQ(sink.lines_,
              level ? "set handle h\nget handle h\nfinish handle h\nanyError handle h = 1\n" : "");
  }
}

}  // namespace
