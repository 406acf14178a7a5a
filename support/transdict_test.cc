// The translating dictionaries over a UTF-8 source with an ISO 8859-1 caller: values convert both
// ways through the cache, and a character Latin-1 lacks gives the warning with its bytes in hex.
#include "support/transdict.h"

#include <gtest/gtest.h>

#include "support/charcvt.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/messages/msgcharset.h"
#include "support/messages/msgsupport.h"

namespace {

// A source that counts its look-ups, so the cache can be seen to answer.
class CountingDict : public StrBufDict {
 public:
  // Counts before looking, so a name the source lacks is counted too.
  const StrPtr* LookupValue(const StrPtr& name) override {
    ++lookups_;
    return StrBufDict::LookupValue(name);
  }
  int lookups_ = 0;
};

// The TransDict given the result deletes it, so each test makes a fresh converter.
CharSetCvt* Utf8ToLatin1() { return CharSetCvt::Create(CharSetApi::UTF_8, CharSetApi::ISO8859_1); }

TEST(TransDictTest, LookupConvertsAndCaches) {
  CountingDict source;
  // The two UTF-8 bytes C3 A9 are one character, which Latin-1 holds as the single byte E9.
  source.StoreValue("name", "caf\xC3\xA9");
  Error e;
  TransDict td(&source, Utf8ToLatin1(), &e);

  const StrPtr* v = td.LookupValue("name");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->ToString(), "caf\xE9");
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(source.lookups_, 1);

  v = td.LookupValue("name");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->ToString(), "caf\xE9");
  EXPECT_EQ(source.lookups_, 1) << "second lookup must come from the cache";

  // The source returns null here and no conversion of a value is tried, which must leave the state
  // at 0.
  EXPECT_EQ(td.LookupValue("absent"), nullptr);
  EXPECT_FALSE(e.Test()) << "an absent name is no translation failure";
  EXPECT_EQ(td.LastFailed(), 0);
}

TEST(TransDictTest, UnconvertibleValueReportsHexAndLaterSuccessClears) {
  CountingDict source;
  source.StoreValue("price", "5\xE2\x82\xAC");  // the euro sign has no Latin-1 byte
  source.StoreValue("ok", "plain");
  Error e;
  TransDict td(&source, Utf8ToLatin1(), &e);

  EXPECT_EQ(td.LookupValue("price"), nullptr);
  EXPECT_EQ(td.LastFailed(), CharSetCvt::NOMAPPING);
  ASSERT_TRUE(e.Test());
  EXPECT_TRUE(e.CheckId(MsgCharSet::NoTrans));
  StrBuf text;
  e.Fmt(&text, 0);
  // The hex covers the whole value, including the 5 (35) that would have converted.
  EXPECT_EQ(text.ToString(), "No Translation for parameter 'price' value '35E282AC'!");

  ASSERT_NE(td.LookupValue("ok"), nullptr);
  EXPECT_FALSE(e.Test()) << "the Error describes the last operation only";
}

TEST(TransDictTest, StoreConvertsValueNotName) {
  StrBufDict source;
  Error e;
  TransDict td(&source, Utf8ToLatin1(), &e);

  // EF is the caller's byte for an accented i. Left as it is, it is not valid UTF-8, so finding
  // the same bytes in the source shows the name was not converted.
  td.StoreValue("na\xEFve", "\xE9t\xE9");
  const StrPtr* out = source.LookupValue("na\xEFve");
  ASSERT_NE(out, nullptr) << "names are stored unconverted";
  EXPECT_EQ(out->ToString(), "\xC3\xA9t\xC3\xA9");
  EXPECT_FALSE(e.Test());
  // The cache answers in the caller's set without converting back.
  ASSERT_NE(td.LookupValue("na\xEFve"), nullptr);
  // Only the cache can answer this: on a miss the name would be converted to UTF-8, and the source
  // holds it under the unconverted bytes.
  EXPECT_EQ(td.LookupValue("na\xEFve")->ToString(), "\xE9t\xE9");
}

TEST(TransDictTest, PositionalReadSubstitutesWhatCannotConvert) {
  StrBufDict source;
  source.StoreValue("\xE2\x82\xAC", "x");  // name cannot convert
  source.StoreValue("v", "\xE2\x82\xAC");  // value cannot convert
  source.StoreValue("w", "\xC3\xBC");      // both fine
  Error e;
  TransDict td(&source, Utf8ToLatin1(), &e);

  StrPtr n, v;
  // The name fails but its value converts, so the entry is still delivered, under a name made from
  // its position.
  ASSERT_TRUE(td.EntryAt(0, &n, &v));
  EXPECT_EQ(n.ToString(), "variable0");
  EXPECT_EQ(v.ToString(), "x");
  EXPECT_TRUE(e.CheckId(MsgCharSet::NoTrans));

  // Here the value fails, and the report must carry this entry's bytes rather than those left by
  // entry 0.
  ASSERT_TRUE(td.EntryAt(1, &n, &v));
  EXPECT_EQ(n.ToString(), "v");
  EXPECT_EQ(v.ToString(), "untranslatable");
  StrBuf text;
  e.Fmt(&text, 0);
  EXPECT_EQ(text.ToString(), "No Translation for parameter 'v' value 'E282AC'!");

  ASSERT_TRUE(td.EntryAt(2, &n, &v));
  EXPECT_EQ(v.ToString(), "\xFC");
  EXPECT_FALSE(e.Test());
  // The source has three entries, so position 3 is past the end.
  EXPECT_FALSE(td.EntryAt(3, &n, &v));
}

TEST(TransDictTest, MissingReportWithoutFailureIsTheUsualOne) {
  StrBufDict source;
  TransDict td(&source, Utf8ToLatin1(), nullptr);
  Error e;
  // Nothing has been converted yet, so the last failure is 0 and the call goes to the base class.
  // The Error passed in is used, although the dictionary was built without one.
  td.ReportMissing("zap", &e);
  EXPECT_TRUE(e.CheckId(MsgSupport::NoParm));
}

CharSetCvt* Utf8ToWinAnsi() {
  return CharSetCvt::Create(CharSetApi::UTF_8, CharSetApi::WIN_US_ANSI);
}

std::string Text(const Error& e) {
  StrBuf text;
  e.Fmt(&text, 0);
  return text.ToString();
}

// The caller's set is code page 1252, whose byte 0x81 has no character: a caller's name or value
// holding it cannot be turned into UTF-8 for the source.
TEST(TransDictTest, CallerTextThatCannotReachTheSourceIsRefused) {
  CountingDict source;
  // C2 81 is UTF-8 for U+0081. If byte 81 were passed through as that control character, the
  // look-up below would find this entry instead of failing.
  source.StoreValue("a\xC2\x81", "hidden");
  Error e;
  TransDict td(&source, Utf8ToWinAnsi(), &e);

  EXPECT_EQ(td.LookupValue("a\x81"), nullptr);
  EXPECT_EQ(source.lookups_, 0) << "a name that cannot convert is not looked up";
  EXPECT_EQ(td.LastFailed(), CharSetCvt::NOMAPPING);
  // The name is itself the text that failed, so it appears twice: as given, and as its bytes 61
  // 81.
  EXPECT_EQ(Text(e), "No Translation for parameter 'a\x81' value '6181'!");

  td.StoreValue("k", "x\x81y");
  EXPECT_EQ(td.LastFailed(), CharSetCvt::NOMAPPING);
  EXPECT_EQ(Text(e), "No Translation for parameter 'k' value '788179'!");
  // The one entry is the one stored at the top of the test.
  EXPECT_EQ(source.EntryCount(), 1) << "nothing reaches the source";
  EXPECT_EQ(td.EntryCount(), 0) << "nothing reaches the cache";

  // Byte 80 does have a character in code page 1252, so the same name now stores, and the success
  // clears the earlier warning.
  td.StoreValue("k", "\x80");  // the euro sign
  EXPECT_EQ(td.LastFailed(), 0);
  EXPECT_FALSE(e.Test());
  ASSERT_NE(source.LookupValue("k"), nullptr);
  EXPECT_EQ(source.LookupValue("k")->ToString(), "\xE2\x82\xAC");
}

TEST(TransDictTest, RemoveAllEmptiesTheCacheSoTheSourceIsAskedAgain) {
  CountingDict source;
  source.StoreValue("v", "1");
  TransDict td(&source, Utf8ToLatin1(), nullptr);
  ASSERT_NE(td.LookupValue("v"), nullptr);
  ASSERT_NE(td.LookupValue("v"), nullptr);
  EXPECT_EQ(source.lookups_, 1);

  // Changing the source does not touch the cache: without the RemoveAll on td below, the look-up
  // would still answer 1.
  source.RemoveAll();
  source.StoreValue("v", "2");
  td.RemoveAll();
  const StrPtr* v = td.LookupValue("v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->ToString(), "2");
  EXPECT_EQ(source.lookups_, 2);
}

TEST(TransDictTest, PositionalNameFailureNamesTheNameBytes) {
  StrBufDict source;
  source.StoreValue("\xE2\x82\xAC", "x");
  Error e;
  TransDict td(&source, Utf8ToLatin1(), &e);
  StrPtr n, v;
  // The value x converts after the name has failed; that success must not hide the failure or
  // replace the name's bytes in the report.
  ASSERT_TRUE(td.EntryAt(0, &n, &v));
  EXPECT_EQ(td.LastFailed(), CharSetCvt::NOMAPPING);
  EXPECT_EQ(Text(e), "No Translation for parameter 'variable0' value 'E282AC'!");
}

TEST(TransDictQuesTest, LenientLookupAndStrictIteration) {
  StrBufDict source;
  source.StoreValue("msg", "cost 5\xE2\x82\xAC now");
  source.StoreValue("ok", "\xC3\xA9");
  TransDict td(&source, Utf8ToLatin1(), nullptr);
  TransDictQues q(&td);

  const StrPtr* v = q.LookupValue("msg");
  ASSERT_NE(v, nullptr);
  // One question mark stands for the character, not one for each of its three bytes.
  EXPECT_EQ(v->ToString(), "cost 5? now");
  EXPECT_EQ(q.LookupValue("none"), nullptr);

  StrPtr n, val;
  // The same value that LookupValue softened is refused here, since EntryAt uses the strict
  // conversion.
  EXPECT_FALSE(q.EntryAt(0, &n, &val)) << "iteration ends at a value that cannot convert";
  // The refusal at position 0 does not carry over: the converter is cleared at the start of each
  // call, and C3 A9 becomes E9.
  ASSERT_TRUE(q.EntryAt(1, &n, &val));
  EXPECT_EQ(val.ToString(), "\xE9");
}

TEST(TransDictQuesTest, StoresOnlyIntoItsCache) {
  StrBufDict source;
  TransDict td(&source, Utf8ToLatin1(), nullptr);
  TransDictQues q(&td);
  // TransDictQues does not override StoreValue, so the inherited one puts the pair in the view's
  // own entries, unconverted.
  q.StoreValue("mine", "\xE9");
  EXPECT_EQ(source.EntryCount(), 0);
  ASSERT_EQ(q.EntryCount(), 1);
  StrPtr n, v;
  // The qualified call reads the view's own entries; the override would ask the source, which is
  // empty, and return false.
  ASSERT_TRUE(q.StrBufDict::EntryAt(0, &n, &v));
  EXPECT_EQ(v.ToString(), "\xE9");
}

}  // namespace
