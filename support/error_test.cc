// Tests of Error: severity and generic-code rules, positional arguments, the 20-message and
// 20-variable limits, formatting flags, copying, merging and snapping, and the three received forms
// with malformed input.
#include "support/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/messages/msgsupport.h"
#include "support/strbufdict.h"
#include "support/strdict.h"

namespace {

// Records for the tests, built like catalog records.
const ErrorId kInfo = {MakeErrorCode(E_INFO, 0, 8, 1, 1), "info %name%"};
const ErrorId kWarn = {MakeErrorCode(E_WARN, 17, 8, 2, 1), "warn %name%"};
const ErrorId kFailA = {MakeErrorCode(E_FAILED, 2, 8, 3, 0), "failure A"};
const ErrorId kFailB = {MakeErrorCode(E_FAILED, 5, 8, 4, 0), "failure B"};
const ErrorId kFatal = {MakeErrorCode(E_FATAL, 38, 3, 5, 0), "fatal"};
// A bracket with a variable in it prints its left side when that variable is set. "%!%" takes an
// argument without storing or printing it, so the arguments "swallowed" and 3 give "3 - file(s)
// not in client view."
const ErrorId kNotInView = {MakeErrorCode(E_WARN, 17, 8, 6, 2),
                            "%!%[%argc% - file(s)|File(s)] not in client view."};
const ErrorId kTwo = {MakeErrorCode(E_FAILED, 1, 8, 7, 2), "%first% and %second%"};
// "%'%x%'%" prints %x% as plain text and takes no argument, and "%%" prints one percent sign. The
// first argument therefore goes to what: "thing" gives "%x% is thing 100%".
const ErrorId kQuoted = {MakeErrorCode(E_FAILED, 1, 8, 8, 1), "%'%x%'% is [%what%|nothing] 100%%"};

std::string Text(const Error& e, int flags = 0) { return e.FmtText(flags).ToString(); }

// Declared here because a test of the first group needs it before its definition among the legacy
// tests. The default argument may stand only once, so the definition does not repeat it. A
// negative blockLength means the true size of block.
std::string Legacy(int severity, int generic, const std::vector<int>& offsets,
                   const std::string& block, int blockLength = -1);

// The marker "<absent>" keeps a missing variable, or a missing dictionary, apart from a variable
// that is set to an empty text.
std::string Var(const Error& e, const char* name) {
  StrDict* d = e.VarDict();
  const StrPtr* v = d ? d->Find(name) : nullptr;
  return v ? v->ToString() : "<absent>";
}

// A literal with its embedded NULs (without the one the compiler adds).
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // The length has to be passed, or the string would end at the first embedded NUL. For "x\0" N is
  // 3, and the result is the two bytes 'x' and NUL.
  return std::string(s, N - 1);
}

TEST(ErrorIdTest, CodeFieldsOfTheSupportRecords) {
  struct Row {
    const ErrorId* id;
    int severity, argCount, generic, subsystem, subcode;
  };
  for (const Row& r : {Row{&MsgSupport::NoParm, E_FATAL, 1, 33, 1, 9},
                       Row{&MsgSupport::TooBig, E_FATAL, 0, 39, 4, 33}}) {
    SCOPED_TRACE(r.id->fmt);
    EXPECT_EQ(r.id->Severity(), r.severity);
    EXPECT_EQ(r.id->ArgCount(), r.argCount);
    EXPECT_EQ(r.id->Generic(), r.generic);
    EXPECT_EQ(r.id->SubSystem(), r.subsystem);
    EXPECT_EQ(r.id->SubCode(), r.subcode);
    // For NoParm this is 1 << 10 | 9 = 1033, for TooBig 4 << 10 | 33 = 4129. Severity, generic
    // code and argument count take no part in the unique code.
    EXPECT_EQ(r.id->UniqueCode(), (r.subsystem << 10) | r.subcode);
    EXPECT_EQ(MakeErrorCode(r.severity, r.generic, r.subsystem, r.subcode, r.argCount), r.id->code);
  }
  EXPECT_STREQ(MsgSupport::NoParm.fmt, "Required parameter '%arg%' not set!");
  EXPECT_STREQ(MsgSupport::TooBig.fmt, "Request too large for server memory (try later?).");
}

TEST(ErrorIdTest, SeverityNames) {
  // The last two rows lie outside the table: a value above E_FATAL is named like an error, a
  // negative one like an empty Error.
  const std::vector<std::pair<int, const char*>> rows = {
      {E_EMPTY, "empty"}, {E_INFO, "info"}, {E_WARN, "warning"}, {E_FAILED, "error"},
      {E_FATAL, "error"}, {9, "error"},     {-1, "empty"}};
  for (const auto& [severity, name] : rows) {
    SCOPED_TRACE(severity);
    EXPECT_STREQ(ErrorSeverityName(severity), name);
  }
}

TEST(ErrorTest, ANewErrorIsEmptyAndAllocatesNothing) {
  Error e;
  EXPECT_EQ(e.GetSeverity(), E_EMPTY);
  EXPECT_EQ(e.GetGeneric(), 0);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(e.GetErrorCount(), 0);
  EXPECT_EQ(e.VarDict(), nullptr);
  EXPECT_EQ(e.GetId(0), nullptr);
  EXPECT_FALSE(e.CheckIds(kFailA));
  StrBuf out("untouched");
  // An empty Error must return before the buffer is emptied, so that a caller's earlier text
  // survives.
  e.Fmt(&out);
  EXPECT_EQ(out.ToString(), "untouched");
}

TEST(ErrorTest, SeverityNeverDropsAndTheNewestOfTheHighestGivesTheGenericCode) {
  struct Row {
    std::vector<const ErrorId*> ids;
    int severity;
    int generic;
  };
  // The two rows with kFailA and kFailB in either order show that at equal severity the later Set
  // wins, not the larger code. In the row with kFatal, the failure set after it changes neither
  // the severity nor the generic code 38.
  const std::vector<Row> rows = {
      {{&kWarn, &kInfo}, E_WARN, 17},
      {{&kInfo, &kWarn}, E_WARN, 17},
      {{&kFailA, &kFailB}, E_FAILED, 5},
      {{&kFailB, &kFailA}, E_FAILED, 2},
      {{&kFailA, &kWarn, &kInfo}, E_FAILED, 2},
      {{&kFailA, &kFatal, &kFailB}, E_FATAL, 38},
      {{&kInfo}, E_INFO, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ids.front()->fmt);
    Error e;
    for (const ErrorId* id : r.ids) e.Set(*id);
    EXPECT_EQ(e.GetSeverity(), r.severity);
    EXPECT_EQ(e.GetGeneric(), r.generic);
    EXPECT_EQ(e.GetErrorCount(), static_cast<int>(r.ids.size()));
  }
}

TEST(ErrorTest, SeverityTests) {
  // Test begins at a warning while IsError begins at a failure, so a warning passes the first and
  // not the second. A fatal message counts as an error too.
  struct Row {
    const ErrorId* id;
    bool test, info, warning, error, fatal;
  };
  for (const Row& r :
       {Row{&kInfo, false, true, false, false, false}, Row{&kWarn, true, false, true, false, false},
        Row{&kFailA, true, false, false, true, false},
        Row{&kFatal, true, false, false, true, true}}) {
    SCOPED_TRACE(r.id->fmt);
    Error e;
    e.Set(*r.id);
    EXPECT_EQ(e.Test(), r.test);
    EXPECT_EQ(e.IsInfo(), r.info);
    EXPECT_EQ(e.IsWarning(), r.warning);
    EXPECT_EQ(e.IsError(), r.error);
    EXPECT_EQ(e.IsFatal(), r.fatal);
  }
}

TEST(ErrorTest, ClearKeepsMessagesUntilTheNextSet) {
  Error e;
  e.Set(kWarn).AddArg("old");
  e.Clear();
  EXPECT_FALSE(e.Test());
  // Clear resets the severity alone, so the count still sees the old message. Code that asks
  // whether something failed must use Test, not the count.
  EXPECT_EQ(e.GetErrorCount(), 1);
  EXPECT_FALSE(e.CheckIds(kWarn));  // empty again, whatever it still holds
  // Set finds the severity empty and drops the old message and its variables first. Without that
  // the count would be 2 and name would still hold "old".
  e.Set(kFailA);
  EXPECT_EQ(e.GetErrorCount(), 1);
  EXPECT_TRUE(e.CheckId(kFailA));
  EXPECT_EQ(Var(e, "name"), "<absent>");
  EXPECT_EQ(e.GetGeneric(), 2);
}

TEST(ErrorTest, CheckIdLooksAtTheOldestAndCheckIdsAtAll) {
  Error e;
  e.Set(kFailA);
  e.Set(kFailB);
  EXPECT_TRUE(e.CheckId(kFailA));
  EXPECT_FALSE(e.CheckId(kFailB));
  EXPECT_TRUE(e.CheckIds(kFailB));
  EXPECT_FALSE(e.CheckIds(kFatal));
  // Only the unique code counts, not severity or format.
  const ErrorId sameUnique = {MakeErrorCode(E_INFO, 0, 8, 4, 0), "other text"};
  // Both codes give 8 << 10 | 4 = 8196.
  EXPECT_TRUE(e.CheckIds(sameUnique));
}

TEST(ErrorTest, PositionalArgumentsFollowTheFormatsVariables) {
  Error e;
  // The first argument meets "%!%", the 3 fills argc, and the last finds no variable left in the
  // format. Hence the single entry in the dictionary.
  e.Set(kNotInView).AddArg("swallowed").AddIntArg(3).AddArg("dropped");
  EXPECT_EQ(Var(e, "argc"), "3");
  EXPECT_EQ(e.VarDict()->EntryCount(), 1);
  EXPECT_EQ(Text(e), "3 - file(s) not in client view.");

  Error q;
  q.Set(kQuoted).AddTextArg("thing").AddTextArg("extra");
  EXPECT_EQ(Var(q, "what"), "thing");
  EXPECT_EQ(Var(q, "x"), "<absent>");
  EXPECT_EQ(Text(q), "%x% is thing 100%");

  // A variable that is never closed takes no argument, and nothing after it does either.
  const ErrorId unclosed = {MakeErrorCode(E_FAILED, 1, 8, 9, 2), "%a% then %'x'% and %open"};
  Error u;
  // "1" fills a. The walk then passes over the quoted x, finds no closing percent sign after open
  // and stops, so "2" and "3" are dropped. Fmt prints the unclosed part as it stands.
  u.Set(unclosed).AddArg("1").AddArg("2").AddArg("3");
  EXPECT_EQ(Var(u, "a"), "1");
  EXPECT_EQ(u.VarDict()->EntryCount(), 1);
  EXPECT_EQ(Text(u), "1 then x and %open");

  Error none;
  // With no message there is no format to walk, so the argument is dropped and no private part is
  // made for it.
  none.AddArg("before any Set");
  EXPECT_EQ(none.VarDict(), nullptr);
}

TEST(ErrorTest, ArgumentsGoToTheNewestMessage) {
  Error e;
  e.Set(kTwo).AddArg("a");
  // A Set moves the walk to the new message for good: %second% of the older one can no longer be
  // filled by position and prints as nothing.
  e.Set(kWarn).AddArg("w");
  e.AddArg("nothing left");
  EXPECT_EQ(Var(e, "first"), "a");
  EXPECT_EQ(Var(e, "second"), "<absent>");
  EXPECT_EQ(Var(e, "name"), "w");
  EXPECT_EQ(Text(e), "warn w\na and ");
}

TEST(ErrorTest, TheTwentyFirstMessageReplacesTheTwentieth) {
  std::vector<ErrorId> ids;
  std::vector<std::string> texts;
  for (int i = 0; i < 21; ++i) texts.push_back("message " + std::to_string(i));
  // A second loop, because texts must have stopped growing before c_str() is taken: a push_back
  // can move the strings and leave the stored pointers dangling.
  for (int i = 0; i < 21; ++i)
    ids.push_back({MakeErrorCode(E_FAILED, 0, 8, 100 + i, 0), texts[i].c_str()});
  Error e;
  for (const ErrorId& id : ids) e.Set(id);
  EXPECT_EQ(e.GetErrorCount(), Error::kMaxMessages);
  // ids[0] to ids[18] keep places 0 to 18. ids[19] took the last place, 19, and ids[20] then
  // overwrote it, so ids[19] is no longer found.
  EXPECT_EQ(e.GetId(18)->code, ids[18].code);
  EXPECT_EQ(e.GetId(19)->code, ids[20].code);
  EXPECT_EQ(e.GetId(20), nullptr);
  EXPECT_EQ(e.GetId(-1), nullptr);
  EXPECT_FALSE(e.CheckIds(ids[19]));
}

TEST(ErrorTest, TheOwnDictionaryKeepsTwentyVariables) {
  // The Error refers to this text without copying it, so the string must outlive the Error and
  // stay unchanged once its c_str() is in the record.
  static std::string format;
  format.clear();
  for (int i = 0; i < 22; ++i) format += "%v" + std::to_string(i) + "%";
  // The argument count in the code is 0 although the format names 22 variables. Arguments are
  // placed by walking the format, not by this count.
  const ErrorId many = {MakeErrorCode(E_FAILED, 0, 8, 9, 0), format.c_str()};
  Error e;
  e.Set(many);
  // v0 to v18 fill 19 places. From v19 on each new variable replaces the one in the twentieth
  // place, so v21 is the one left there.
  for (int i = 0; i < 22; ++i) e.AddIntArg(i);
  EXPECT_EQ(e.VarDict()->EntryCount(), 20);
  EXPECT_EQ(Var(e, "v18"), "18");
  EXPECT_EQ(Var(e, "v19"), "<absent>");
  EXPECT_EQ(Var(e, "v20"), "<absent>");
  EXPECT_EQ(Var(e, "v21"), "21");
}

TEST(ErrorTest, FmtOrderAndFlags) {
  const ErrorId a = {MakeErrorCode(E_FAILED, 0, 8, 1, 0), "A"};
  const ErrorId b = {MakeErrorCode(E_FAILED, 0, 3, 2, 0), "B"};
  Error e;
  e.Set(a);
  e.Set(b);
  struct Row {
    int flags;
    std::string want;
  };
  // The unique codes are 3 << 10 | 2 = 3074 for B and 8 << 10 | 1 = 8193 for A. With both flags
  // the code comes before the tab.
  const std::vector<Row> rows = {
      {0, "B\nA"},
      {Error::kFmtNewline, "B\nA\n"},
      {Error::kFmtIndent, "\tB\n\tA"},
      {Error::kFmtCode, "3074:B\n8193:A"},
      {Error::kFmtCode | Error::kFmtIndent | Error::kFmtNewline, "3074:\tB\n8193:\tA\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flags);
    // The earlier text is there to be discarded: it must not show in any row, whereas the
    // informational Error further down keeps it.
    StrBuf out("previous text ");
    e.Fmt(&out, r.flags);
    EXPECT_EQ(out.ToString(), r.want);
  }
  Error info;
  info.Set(kInfo).AddArg("x");
  StrBuf out("previous ");
  info.Fmt(&out);
  EXPECT_EQ(out.ToString(), "previous info x");
}

TEST(ErrorTest, WriteToDictWritesCodesFormatsAndTheOtherVariables) {
  const ErrorId negative = {0xF0000001u, "top bit %name%"};
  Error e;
  e.Set(kQuoted).AddArg("w");
  e.Set(negative).AddArg("n");
  // Stored directly, past the positional walk. The names codec and fmtx show that the filter looks
  // at the beginning of a name, not for "code" or "fmt" followed by a number.
  e.VarDict()->Store("codec", "skipped");
  e.VarDict()->Store("fmtx", "skipped");
  e.VarDict()->Store("func", "skipped");
  e.VarDict()->Store("kept", "yes");
  struct Row {
    bool keepQuotes;
    const char* fmt0;
  };
  // Dropping the quote marks leaves "%%" and the bracket alone, since what is written is still a
  // format and not finished text.
  for (const Row& r : {Row{false, "%x% is [%what%|nothing] 100%%"}, Row{true, kQuoted.fmt}}) {
    SCOPED_TRACE(r.keepQuotes);
    StrBufDict d;
    e.WriteToDict(&d, r.keepQuotes);
    StrPtr name, value;
    std::vector<std::string> names;
    for (int i = 0; d.EntryAt(i, &name, &value); ++i) names.push_back(name.ToString());
    // The order counts as well: the pairs from the oldest message on, then the variables in the
    // order they were stored.
    EXPECT_EQ(names,
              (std::vector<std::string>{"code0", "fmt0", "code1", "fmt1", "what", "name", "kept"}));
    EXPECT_EQ(d.Find("code0")->ToInt64(), static_cast<int64_t>(kQuoted.code));
    // Codes travel as signed 32-bit numbers. 0xF0000001 is 4026531841 unsigned, and less
    // 4294967296 that is -268435455.
    EXPECT_EQ(*d.Find("code1"), "-268435455");
    EXPECT_EQ(*d.Find("fmt0"), r.fmt0);
    EXPECT_EQ(*d.Find("fmt1"), "top bit %name%");
  }
  Error empty;
  StrBufDict d;
  empty.WriteToDict(&d, false);
  EXPECT_EQ(d.EntryCount(), 0);
}

TEST(ErrorTest, ReadFromDictRoundTripAndLocalFormats) {
  Error e;
  e.Set(kQuoted).AddArg("thing");
  e.Set(kWarn).AddArg("w");
  StrBufDict d;
  // The quotes are kept so that both Errors print the same text. Without them the reader would
  // take %x% for a variable, find none and print nothing in its place.
  e.WriteToDict(&d, true);
  d.Store("func", "client-Message");

  Error r;
  r.ReadFromDict(&d);
  EXPECT_EQ(r.GetErrorCount(), 2);
  EXPECT_EQ(r.GetSeverity(), E_FAILED);
  EXPECT_EQ(r.GetGeneric(), 1);
  EXPECT_EQ(r.VarDict(), &d);
  EXPECT_EQ(Text(r), Text(e));
  // The formats are the dictionary's own texts.
  EXPECT_EQ(r.GetId(0)->fmt, d.Find("fmt0")->Text());

  // The replacement is looked up when the text is formatted, so storing it after ReadFromDict
  // still takes effect. Message 0 has no lfmt0 and keeps its own format.
  d.Store("lfmt1", "local %name%");
  EXPECT_EQ(Text(r), "local w\n%x% is thing 100%");
  EXPECT_EQ(Text(r, Error::kFmtNoLocalFmt), Text(e));

  // No walk after reading: arguments without a Set go nowhere.
  int before = d.EntryCount();
  r.AddArg("ignored");
  EXPECT_EQ(d.EntryCount(), before);
  // A Set after reading stores its arguments in the read dictionary.
  r.Set(kInfo).AddArg("later");
  // kInfo also names its variable name, which the dictionary already holds. The new value is added
  // as a further entry, and Find still returns the first one, "w".
  EXPECT_EQ(*d.Find("name"), "w");
  EXPECT_EQ(d.EntryCount(), before + 1);
}

TEST(ErrorTest, ReadFromDictStopsAtTheFirstGapAndAtTwenty) {
  struct Row {
    int pairs;
    int gapAt;  // -1: none; otherwise fmt of that index is missing
    int want;
    int severity;
    int generic;
  };
  // Message 2 is the only fatal one; its generic code is 2.
  for (const Row& r : {Row{3, -1, 3, E_FATAL, 2}, Row{3, 1, 1, E_WARN, 0},
                       Row{25, -1, 20, E_FATAL, 2}, Row{0, -1, 0, E_EMPTY, 0}}) {
    SCOPED_TRACE(r.pairs);
    StrBufDict d;
    for (int i = 0; i < r.pairs; ++i) {
      d.SetIndexedInt("code", i,
                      static_cast<int>(MakeErrorCode(i == 2 ? E_FATAL : E_WARN, i, 8, i, 0)));
      // With the gap at 1, message 0 alone is read: the fatal message 2 lies behind the gap and
      // must affect neither severity nor generic code.
      if (i != r.gapAt) d.SetIndexed("fmt", i, "text");
    }
    Error e;
    // Gives the Error something to lose. Reading replaces its content, so even a dictionary
    // without any pair must leave it empty.
    e.Set(kFailA);
    e.ReadFromDict(&d);
    EXPECT_EQ(e.GetErrorCount(), r.want);
    EXPECT_EQ(e.GetSeverity(), r.severity);
    EXPECT_EQ(e.GetGeneric(), r.generic);
  }
}

TEST(ErrorTest, CopyFromMakesAnIndependentCopyAndKeepsTheWalk) {
  Error copy;
  {
    auto d = std::make_unique<StrBufDict>();
    d->SetIndexedInt("code", 0, static_cast<int>(kTwo.code));
    d->SetIndexed("fmt", 0, "%first% then %second%");
    d->Store("first", "1st");
    Error read;
    read.ReadFromDict(d.get());
    copy.CopyFrom(read);
    // Overwrite the dictionary's records in place before freeing it.
    d->RemoveAll();
    for (int i = 0; i < 4; ++i) d->Store("zzzzzzzz", "zzzzzzzzzzzzzzzzzzzz");
  }
  EXPECT_EQ(Text(copy), "1st then ");
  EXPECT_TRUE(copy.CheckId(kTwo));

  Error src;
  src.Set(kTwo).AddArg("a");
  Error dst;
  dst.Set(kFatal);
  // A copy replaces what was there and does not merge: the severity goes down from fatal to that
  // of the source.
  dst.CopyFrom(src);
  dst.AddArg("b");  // continues where the source stopped
  EXPECT_EQ(Text(dst), "a and b");
  EXPECT_EQ(Text(src), "a and ");
  EXPECT_EQ(dst.GetSeverity(), E_FAILED);

  Error cleared;
  cleared.Set(kWarn);
  cleared.Clear();
  // Copying a cleared Error also takes over its empty severity, so the failure dst held before is
  // gone.
  dst.CopyFrom(cleared);
  EXPECT_FALSE(dst.Test());
}

TEST(ErrorTest, SnapDetachesFromTheDictionaryAndEndsTheWalk) {
  Error e;
  {
    StrBufDict d;
    d.SetIndexedInt("code", 0, static_cast<int>(kWarn.code));
    d.SetIndexed("fmt", 0, "snapped %name%");
    d.Store("name", "value");
    e.ReadFromDict(&d);
    // Has to happen while the dictionary is alive, because until then the Error's formats and
    // variables are read from it.
    e.Snap();
  }
  EXPECT_EQ(Text(e), "snapped value");
  EXPECT_NE(e.VarDict(), nullptr);

  Error s;
  s.Set(kTwo).AddArg("a");
  s.Snap();
  EXPECT_NE(s.GetId(0)->fmt, kTwo.fmt);  // static formats are copied too
  // Unlike CopyFrom, Snap ends the walk. The argument goes nowhere and %second% prints as nothing.
  s.AddArg("b");
  EXPECT_EQ(Text(s), "a and ");
}

TEST(ErrorTest, MergeFromAppendsUpToTwentyAndTakesTheHigherSeverity) {
  Error a;
  a.Set(kWarn).AddArg("one");
  Error b;
  b.Set(kFailA);
  b.Set(kTwo).AddArg("x").AddArg("y");
  // The other's severity is higher, so its generic code comes along: 1, from kTwo, the newest of
  // its two failures.
  a.MergeFrom(b);
  EXPECT_EQ(a.GetErrorCount(), 3);
  EXPECT_EQ(a.GetSeverity(), E_FAILED);
  EXPECT_EQ(a.GetGeneric(), 1);
  EXPECT_EQ(Text(a), "x and y\nfailure A\nwarn one");

  Error lower;
  lower.Set(kInfo).AddArg("i");
  // The message is appended although it is less severe, which makes four. Only the severity and
  // generic code stay as they were.
  a.MergeFrom(lower);
  EXPECT_EQ(a.GetSeverity(), E_FAILED);
  EXPECT_EQ(a.GetGeneric(), 1);

  Error many;
  // Four messages are held already, so 16 of these 19 fit and the last three are left out.
  for (int i = 0; i < 19; ++i) many.Set(kFailB);
  a.MergeFrom(many);
  EXPECT_EQ(a.GetErrorCount(), 20);
  EXPECT_EQ(a.GetId(19)->code, kFailB.code);

  Error empty;
  a.MergeFrom(empty);
  EXPECT_EQ(a.GetErrorCount(), 20);

  Error fresh;
  fresh.MergeFrom(b);  // no private part yet: a copy
  EXPECT_EQ(Text(fresh), Text(b));
  // Source and target are the same list here. The merge must stop after the two messages held at
  // the start, not follow the list as it grows.
  fresh.MergeFrom(fresh);
  EXPECT_EQ(fresh.GetErrorCount(), 4);
}

TEST(ErrorTest, MergeFromSkipsDuplicatesThatWereAlreadyHeld) {
  Error a;
  a.Set(kFailA);
  a.Set(kFailB);
  Error b;
  b.Set(kFailB);
  b.Set(kFatal);
  b.Set(kFailB);
  // Both copies of kFailB in b match the one already in a, so only kFatal is added: 2 + 1 = 3.
  a.MergeFrom(b, true);
  ASSERT_EQ(a.GetErrorCount(), 3);
  EXPECT_EQ(a.GetId(2)->code, kFatal.code);
  a.MergeFrom(b, false);
  EXPECT_EQ(a.GetErrorCount(), 6);
  // Same code but another format text is not a duplicate.
  const ErrorId twin = {kFailA.code, "failure A, another text"};
  Error c;
  c.Set(kFailA);
  Error d;
  d.Set(twin);
  c.MergeFrom(d, true);
  // Formats are compared by pointer and not by content, so a message whose format was copied, as
  // Snap does, is not recognised as a duplicate of the catalog record either.
  EXPECT_EQ(c.GetErrorCount(), 2);
}

TEST(ErrorTest, MergeKeepsTheVariablesOfAnErrorReadFromADictionary) {
  StrBufDict d;
  d.SetIndexedInt("code", 0, static_cast<int>(kWarn.code));
  d.SetIndexed("fmt", 0, "server says %name%");
  d.Store("name", "hello");
  Error a;
  a.ReadFromDict(&d);
  Error b;
  b.Set(kTwo).AddArg("x").AddArg("y");
  // The variables of b must join name from the dictionary and not replace it, or the older message
  // would print "server says " with nothing after it.
  a.MergeFrom(b);
  EXPECT_EQ(Text(a), "x and y\nserver says hello");
}

TEST(ErrorTest, MergeCopiesFormatsThatLiveOutsideTheOther) {
  Error a;
  a.Set(kWarn).AddArg("mine");
  {
    StrBufDict d;
    d.SetIndexedInt("code", 0, static_cast<int>(kFailA.code));
    d.SetIndexed("fmt", 0, "remote %what%");
    d.Store("what", "text");
    Error b;
    b.ReadFromDict(&d);
    // The format and the value of what live in d, which ends with this block together with b. The
    // merge must therefore copy both texts.
    a.MergeFrom(b);
  }
  EXPECT_EQ(Text(a), "remote text\nwarn mine");
}

TEST(ErrorTest, ACopiedFormatSetAgainAfterClearIsStillCopiedOut) {
  auto read = std::make_unique<Error>();
  const std::string data = Legacy(3, 0, {0}, Bytes("again %s\0x\0"));
  read->ReadLegacyText(StrPtr(data.data(), static_cast<uint32_t>(data.size())));
  read->Clear();
  // The argument is a reference into the very list that this Set discards, so the record has to be
  // taken over before the old messages go. Its format is a text the Error owns, not a catalog one.
  read->Set(*read->GetId(0));
  Error copy;
  copy.CopyFrom(*read);
  // Frees the text that the format pointer came from. If CopyFrom had taken it for a static
  // format, the copy would now point to freed memory.
  read.reset();
  EXPECT_EQ(Text(copy), "again x");
}

TEST(ErrorTest, DumpPrintsEveryField) {
  // Read by hexadecimal digits: severity 3, argument count 3, generic 0x21 = 33, subsystem 0,
  // subcode 1. Dump shows the count from the code, although this format names only two variables.
  const ErrorId id = {0x33210001, "%operation%: %arg%"};
  Error e;
  e.Set(id).AddArg("open").AddArg("/tmp/x");
  testing::internal::CaptureStdout();
  e.Dump("label");
  std::string got = testing::internal::GetCapturedStdout();
  char address[64];
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(&e));
  EXPECT_EQ(got, std::string("Error label ") + address +
                     "\n\tSeverity 3 (error)\n\tGeneric 33\n\tCount 1\n"
                     "\t\t0: 857800705 (sub 1 sys 0 gen 33 args 3 sev 3 code 1)\n"
                     "\t\t0: %operation%: %arg%\n"
                     "\t\toperation = open\n\t\targ = /tmp/x\n");
  Error empty;
  testing::internal::CaptureStdout();
  // An Error without a private part prints nothing after its generic code, so no count line
  // appears.
  empty.Dump("none");
  got = testing::internal::GetCapturedStdout();
  EXPECT_NE(got.find("\tSeverity 0 (empty)\n"), std::string::npos);
  EXPECT_EQ(got.find("Count"), std::string::npos);
}

// The old text form: NUL-ended decimal fields, then a counted block of printf formats and
// arguments.
std::string Legacy(int severity, int generic, const std::vector<int>& offsets,
                   const std::string& block, int blockLength) {
  std::string s;
  // Adding the character '\0' to the string appends a real NUL byte, which ends each decimal
  // field.
  auto field = [&s](long long v) { s += std::to_string(v) + '\0'; };
  field(severity);
  field(generic);
  field(static_cast<long long>(offsets.size()));
  for (int o : offsets) {
    // Each message takes two fields. These tests put 0 in the first, and the second is the offset
    // of the message's format in the block.
    field(0);
    field(o);
  }
  // An explicit length lets a test declare a block size that disagrees with the bytes that follow.
  field(blockLength < 0 ? static_cast<long long>(block.size()) : blockLength);
  s += block;
  return s;
}

TEST(ErrorLegacyTest, PrintfFormatsBecomeLiteralMessages) {
  struct Row {
    std::string name;
    std::string block;
    std::vector<int> offsets;
    std::vector<std::string> want;  // newest first is how Fmt prints; listed oldest first here
  };
  // 17 characters and a NUL, then 5 and a NUL: 24 bytes. Offset 24 is thus the first one outside
  // the block.
  const std::string b1 = Bytes("file %s not found\0foo.c\0");
  // Literals are split where a digit follows \0, or "\050" would be read as one octal escape. In
  // the row with two messages the offset 11 is 9 bytes for "first %s" and its NUL plus 2 for "a".
  // A conversion without an argument left stays as text, and markup in an argument is not
  // interpreted.
  const std::vector<Row> rows = {
      {"one argument", b1, {0}, {"file foo.c not found"}},
      {"argument with percent",
       Bytes("%s\0"
             "50%\0"),
       {0},
       {"50%"}},
      {"percent pair and missing argument",
       Bytes("100%% %d of %s\0"
             "7\0"),
       {0},
       {"100% 7 of %s"}},
      {"markup in argument stays literal", Bytes("%s\0%user% [x|y]\0"), {0}, {"%user% [x|y]"}},
      {"two messages", Bytes("first %s\0a\0second\0"), {0, 11}, {"first a", "second"}},
      {"offset outside the block", b1, {0, 24, -3, 1000}, {"file foo.c not found"}},
      {"format without its NUL", Bytes("tail %s"), {0}, {"tail %s"}},
      {"argument without its NUL", Bytes("x %s\0arg"), {0}, {"x arg"}},
      {"conversion at the very end", Bytes("end %\0a\0"), {0}, {"end a"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Error e;
    e.ReadLegacyText(
        StrPtr(Legacy(3, 2, r.offsets, r.block).data(), 0));  // empty input: empty Error
    EXPECT_FALSE(e.Test());
    const std::string data = Legacy(3, 2, r.offsets, r.block);
    e.ReadLegacyText(StrPtr(data.data(), static_cast<uint32_t>(data.size())));
    EXPECT_EQ(e.GetSeverity(), E_FAILED);
    EXPECT_EQ(e.GetGeneric(), 2);
    ASSERT_EQ(e.GetErrorCount(), static_cast<int>(r.want.size()));
    for (size_t i = 0; i < r.want.size(); ++i) {
      // The old form carries severity and generic code once for all messages and no further
      // numbers, so subsystem, subcode and argument count are 0.
      EXPECT_EQ(e.GetId(static_cast<int>(i))->code, MakeErrorCode(E_FAILED, 2, 0, 0, 0));
      Error one;
      // Each message is set alone in a new Error to see its text by itself. No variables are
      // needed, as the arguments are already part of the format.
      one.Set(*e.GetId(static_cast<int>(i)));
      EXPECT_EQ(Text(one), r.want[i]);
    }
  }
}

TEST(ErrorLegacyTest, SeverityZeroCountsAndBlockBounds) {
  Error e;
  std::string zero = Legacy(0, 5, {0}, Bytes("x\0"));
  e.ReadLegacyText(StrPtr(zero.data(), static_cast<uint32_t>(zero.size())));
  EXPECT_EQ(e.GetSeverity(), E_EMPTY);
  EXPECT_EQ(e.GetErrorCount(), 0);

  // 25 declared messages: 20 kept, and the block is still found after all 25 pairs.
  std::string many = Legacy(2, 1, std::vector<int>(25, 0), Bytes("warned\0"));
  // All 25 pairs must be stepped over. Stopping at 20 would take the first field of the next pair,
  // 0, for the block length.
  e.ReadLegacyText(StrPtr(many.data(), static_cast<uint32_t>(many.size())));
  EXPECT_EQ(e.GetSeverity(), E_WARN);
  ASSERT_EQ(e.GetErrorCount(), 20);
  EXPECT_STREQ(e.GetId(19)->fmt, "warned");

  // A block longer than the data is cut to the data; severities outside the table read as fatal.
  std::string longBlock = Legacy(9, 300, {0}, "short", 100000);
  e.ReadLegacyText(StrPtr(longBlock.data(), static_cast<uint32_t>(longBlock.size())));
  EXPECT_EQ(e.GetSeverity(), E_FATAL);
  // 300 does not fit the eight bits of a generic code and reads as 0, not as its low byte 44.
  EXPECT_EQ(e.GetGeneric(), 0);
  EXPECT_EQ(Text(e), "short");

  // A negative count reads no pairs.
  std::string negative = Bytes(
      "3\0"
      "1\0"
      "-5\0"
      "4\0"
      "abc\0");
  e.ReadLegacyText(StrPtr(negative.data(), static_cast<uint32_t>(negative.size())));
  // The severity comes from the header and not from the messages, so an Error can report a failure
  // and hold no message at all.
  EXPECT_TRUE(e.IsError());
  EXPECT_EQ(e.GetErrorCount(), 0);
}

TEST(ErrorLegacyTest, EveryTruncationReadsInsideTheData) {
  const std::string full = Legacy(3, 2, {0, 11}, Bytes("first %s\0a\0second\0"));
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    // An exact-size heap copy, so a read past the end is caught by the address sanitizer.
    std::unique_ptr<char[]> copy(new char[n ? n : 1]);
    std::memcpy(copy.get(), full.data(), n);
    Error e;
    e.ReadLegacyText(StrPtr(copy.get(), static_cast<uint32_t>(n)));
    EXPECT_LE(e.GetErrorCount(), 2);
    // Called for its reads, not its result: formatting goes through every format and would run
    // past one that was not properly ended.
    Text(e);
  }
}

// The packed form: little-endian 32-bit numbers and counted strings.
std::string U32(uint32_t v) {
  // The lowest byte goes first: 1000, which is 0x3E8, becomes E8 03 00 00.
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}
std::string Counted(const std::string& s) { return U32(static_cast<uint32_t>(s.size())) + s; }
std::string Message(uint32_t code, const std::string& fmt) {
  // The length counts the text alone, and the NUL follows as one extra byte: "x" gives the code,
  // the length 1, 'x' and NUL.
  return U32(code) + Counted(fmt) + '\0';
}

TEST(ErrorBinaryTest, ReadsMessagesVariablesAndTheWalk) {
  // Severity, generic code and message count come first, then the messages, then name and value
  // pairs up to the end of the data. Offset 8 lies between "%first%", which is seven characters
  // long, and "%second%".
  const std::string data = U32(E_FAILED) + U32(6) + U32(2) + Message(kFailA.code, "first %a%") +
                           Message(kTwo.code, "%first% and %second%") + Counted("a") +
                           Counted("A") + Counted("first") + Counted("1") +
                           Counted("errorMarshall2WalkOffset") + Counted("8");
  Error e;
  e.ReadBinary(StrPtr(data.data(), static_cast<uint32_t>(data.size())));
  EXPECT_EQ(e.GetSeverity(), E_FAILED);
  EXPECT_EQ(e.GetGeneric(), 6);  // from the header, not from the codes
  ASSERT_EQ(e.GetErrorCount(), 2);
  EXPECT_EQ(e.GetId(1)->code, kTwo.code);
  // The walk offset travels as an ordinary pair but is taken out on reading, so it never shows up
  // among the variables.
  EXPECT_EQ(Var(e, "errorMarshall2WalkOffset"), "<absent>");
  e.AddArg("2");  // the walk stood after "%first%"
  EXPECT_EQ(Text(e), "1 and 2\nfirst A");
}

TEST(ErrorBinaryTest, MalformedInput) {
  struct Row {
    std::string name;
    std::string data;
    int severity;
    int count;
    std::string text;
  };
  const std::string vars = Counted("v") + Counted("V");
  // The variables follow the messages, so the five surplus messages must be read past to reach v.
  // The newest one kept is then "m19 %v%".
  std::string many = U32(E_WARN) + U32(0) + U32(25);
  for (int i = 0; i < 25; ++i) many += Message(kWarn.code, "m" + std::to_string(i) + " %v%");
  many += vars;
  // A declared count or length is only a claim: reading ends where the data ends. A format cut
  // short becomes an empty text but its message still counts, whereas a variable cut short is
  // dropped. The offset 99 lies beyond the five characters of "w %v%", so no walk is set up.
  const std::vector<Row> rows = {
      {"severity zero", U32(0) + U32(1) + U32(1) + Message(1, "x"), E_EMPTY, 0, ""},
      {"empty", "", E_EMPTY, 0, ""},
      {"header only", U32(E_WARN), E_WARN, 0, ""},
      {"count past the data",
       U32(E_WARN) + U32(0) + U32(0xFFFFFFFF) + Message(kWarn.code, "only %v%"), E_WARN, 1,
       "only "},
      {"twenty-five messages keep twenty and still find the variables", many, E_WARN, 20, "m19 V"},
      {"string longer than the data", U32(E_FAILED) + U32(0) + U32(1) + U32(1) + U32(1000) + "abc",
       E_FAILED, 1, ""},
      {"format without its NUL byte",
       U32(E_FAILED) + U32(0) + U32(1) + U32(kFailA.code) + Counted("no nul") + "X" + vars,
       E_FAILED, 1, "no nul"},
      {"severity beyond the table", U32(77) + U32(0xFFFF) + U32(1) + Message(kFailA.code, "s"),
       E_FATAL, 1, "s"},
      {"walk offset out of range",
       U32(E_WARN) + U32(0) + U32(1) + Message(kWarn.code, "w %v%") +
           Counted("errorMarshall2WalkOffset") + Counted("99"),
       E_WARN, 1, "w "},
      {"truncated variable",
       U32(E_WARN) + U32(0) + U32(1) + Message(kWarn.code, "w %v%") + Counted("v") + U32(50) + "V",
       E_WARN, 1, "w "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Error e;
    e.ReadBinary(StrPtr(r.data.data(), static_cast<uint32_t>(r.data.size())));
    EXPECT_EQ(e.GetSeverity(), r.severity);
    EXPECT_EQ(e.GetErrorCount(), r.count);
    if (r.count) {
      Error newest;
      // The Set has to come before VarDict, which is null until there is a private part. The
      // variables are then copied over so that %v% finds its value.
      newest.Set(*e.GetId(e.GetErrorCount() - 1));
      StrDict* d = newest.VarDict();
      d->CopyFrom(e.VarDict());
      EXPECT_EQ(Text(newest), r.text);
    }
    e.AddArg("after");  // only a valid walk takes it
    EXPECT_NE(Var(e, "v"), "after");
  }
}

TEST(ErrorBinaryTest, EveryTruncationReadsInsideTheData) {
  const std::string full = U32(E_FAILED) + U32(6) + U32(2) + Message(kFailA.code, "first %a%") +
                           Message(kTwo.code, "%first% and %second%") + Counted("a") +
                           Counted("A") + Counted("errorMarshall2WalkOffset") + Counted("8");
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    // One byte is allocated for the empty prefix, but the length passed on stays 0.
    std::unique_ptr<char[]> copy(new char[n ? n : 1]);
    std::memcpy(copy.get(), full.data(), n);
    Error e;
    e.ReadBinary(StrPtr(copy.get(), static_cast<uint32_t>(n)));
    EXPECT_LE(e.GetErrorCount(), 2);
    // Depending on the cut there may be a walk or none. With one, the argument makes it scan the
    // format that was read, and Snap below then copies every format and variable.
    e.AddArg("x");
    Text(e);
    e.Snap();
  }
}

TEST(ErrorBinaryTest, TheErrorDoesNotDependOnTheData) {
  Error e;
  {
    std::string data = U32(E_FAILED) + U32(0) + U32(1) + Message(kFailA.code, "kept %a%") +
                       Counted("a") + Counted("A");
    e.ReadBinary(StrPtr(data.data(), static_cast<uint32_t>(data.size())));
    // Overwrites the bytes in place at the same length, so a pointer kept into the data would
    // print X instead of the text.
    data.assign(data.size(), 'X');
  }
  EXPECT_EQ(Text(e), "kept A");
}

}  // namespace
