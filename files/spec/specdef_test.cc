// Definition strings: every key's effect on a field, the presence-rule flags, the errors that stop
// the reading, and the select check.
#include "files/spec/specdef.h"

#include <gtest/gtest.h>

#include <string>

#include "support/error.h"
#include "support/messages/msgspec.h"

namespace {

// The members of a field in one line, so that a row states every one of them.
std::string Describe(const SpecField& f) {
  // The names and their order must match the expected strings in the rows exactly, since the whole
  // line is compared at once. std::to_string widens the int8_t members to int, so a words of 44
  // prints as "44" and not as the character ','.
  return f.tag.ToString() + " type=" + std::to_string(f.type) + " code=" + std::to_string(f.code) +
         " words=" + std::to_string(f.words) + " maxwords=" + std::to_string(f.maxwords) +
         " len=" + std::to_string(f.len) + " opt=" + std::to_string(f.opt) +
         " open=" + std::to_string(f.open) + " fmt=" + std::to_string(f.fmt) +
         " seq=" + std::to_string(f.seq) + " pre=" + f.pre.ToString() + " val=" + f.val.ToString() +
         " fixed=" + f.fixed.ToString();
}

TEST(SpecDefinitionTest, ReadsEveryKeyOfAField) {
  struct Row {
    const char* definition;
    const char* field;  // Describe() of the last field
  };
  // In the presence rows, rq alone gives 2, ro alone 4, and the two together 5 in either order;
  // opt:required followed by ro gives 5 as well. An explicit default (1) survives ro, an explicit
  // once (3) survives rq, and z gives 6 even with opt:required after it. The width row wraps: 300
  // - 256 = 44 in the int8_t words, 65537 - 65536 = 1 in the uint16_t len.
  const Row rows[] = {
      {"T;;", "T type=0 code=0 words=1 maxwords=0 len=0 opt=0 open=0 fmt=0 seq=0 pre= val= fixed="},
      {"Change;code:201;rq;ro;fmt:L;seq:1;len:10;;",
       "Change type=0 code=201 words=1 maxwords=0 len=10 opt=5 open=0 fmt=1 seq=1 pre= val= "
       "fixed="},
      {"View;type:wlist;words:2;maxwords:3;fmt:C;;",
       "View type=1 code=0 words=2 maxwords=3 len=0 opt=0 open=0 fmt=4 seq=0 pre= val= fixed="},
      {"Kind;type:select;val:public/restricted;pre:public;open:propagate;fixed:x:y;;",
       "Kind type=2 code=0 words=1 maxwords=0 len=0 opt=0 open=2 fmt=0 seq=0 pre=public "
       "val=public/restricted fixed=x:y"},
      // Every type name in order, and the last item may end the string without ";;".
      {"A;type:word;;B;type:wlist;;C;type:select;;D;type:line;;E;type:llist;;F;type:date;;"
       "G;type:text;;H;type:bulk",
       "H type=7 code=7 words=1 maxwords=0 len=0 opt=0 open=0 fmt=0 seq=0 pre= val= fixed="},
      // Decimal values read like atoi, and cut to the member's width.
      {"N;words:x;len:12ab;seq:-4;code: 7;;",
       "N type=0 code=7 words=0 maxwords=0 len=12 opt=0 open=0 fmt=0 seq=-4 pre= val= fixed="},
      {"N;words:300;maxwords:-1;len:65537;;",
       "N type=0 code=0 words=44 maxwords=-1 len=1 opt=0 open=0 fmt=0 seq=0 pre= val= fixed="},
      // Unknown keys and fmt values are ignored; keys compare with case.
      {"U;colour:red;fmt:X;Type:text;fmt:R;;",
       "U type=0 code=0 words=1 maxwords=0 len=0 opt=0 open=0 fmt=2 seq=0 pre= val= fixed="},
      // The presence flags after the items are read.
      {"T;rq;;",
       "T type=0 code=0 words=1 maxwords=0 len=0 opt=2 open=0 fmt=0 seq=0 pre= val= fixed="},
      {"T;ro;;",
       "T type=0 code=0 words=1 maxwords=0 len=0 opt=4 open=0 fmt=0 seq=0 pre= val= fixed="},
      {"T;ro;rq;;",
       "T type=0 code=0 words=1 maxwords=0 len=0 opt=5 open=0 fmt=0 seq=0 pre= val= fixed="},
      {"T;opt:default;ro;;",
       "T type=0 code=0 words=1 maxwords=0 len=0 opt=1 open=0 fmt=0 seq=0 pre= val= fixed="},
      {"T;opt:required;ro;;",
       "T type=0 code=0 words=1 maxwords=0 len=0 opt=5 open=0 fmt=0 seq=0 pre= val= fixed="},
      {"T;z;opt:required;;",
       "T type=0 code=0 words=1 maxwords=0 len=0 opt=6 open=0 fmt=0 seq=0 pre= val= fixed="},
      {"T;opt:once;rq;;",
       "T type=0 code=0 words=1 maxwords=0 len=0 opt=3 open=0 fmt=0 seq=0 pre= val= fixed="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.definition);
    // Each row needs a fresh Error: the constructor stops reading once e holds a warning or worse,
    // so a leftover error would cut the next definition short.
    Error e;
    SpecDefinition def(row.definition, "", &e);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    // Fatal, because the next line dereferences the last field and FieldAt returns null when there
    // is none. A failure here also ends the rows that follow.
    ASSERT_GT(def.FieldCount(), 0);
    // Only the last field is compared. In the row with all eight types that is H, whose code 7 is
    // its position and so shows that seven fields were read before it.
    EXPECT_EQ(Describe(*def.FieldAt(def.FieldCount() - 1)), row.field);
  }
}

TEST(SpecDefinitionTest, FieldsKeepTheirOrderAndPosition) {
  Error e;
  SpecDefinition def("Owner;code:5;;View;type:wlist;;Description;type:text;;", "", &e);
  ASSERT_FALSE(e.Test());
  ASSERT_EQ(def.FieldCount(), 3);
  const char* const tags[] = {"Owner", "View", "Description"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(def.FieldAt(i)->tag, tags[i]);
    EXPECT_EQ(def.FieldAt(i)->position, i);
  }
  EXPECT_EQ(def.FieldAt(0)->code, 5);
  EXPECT_EQ(def.FieldAt(1)->code, 1);  // the position when no code is given
  EXPECT_EQ(def.FieldAt(-1), nullptr);
  EXPECT_EQ(def.FieldAt(3), nullptr);
  // Compares addresses: the lookup returns the stored field itself, whatever the letter case. The
  // next check shows that a mere prefix of a tag finds nothing.
  EXPECT_EQ(def.FindField("VIEW"), def.FieldAt(1));
  EXPECT_EQ(def.FindField("Vie"), nullptr);
  EXPECT_EQ(def.Definition(), "Owner;code:5;;View;type:wlist;;Description;type:text;;");
}

TEST(SpecDefinitionTest, AnErrorStopsAfterTheFaultyField) {
  struct Row {
    const char* definition;
    const char* message;
    // Counts the faulty field too: with B at fault in A, B, C the result is 2, as C is never read.
    int fields;
  };
  // The last row has a key without a colon; its value is then empty and is looked up as a type
  // name like any other, hence the '' in the message.
  const Row rows[] = {
      {"A;;B;type:number;code:9;;C;;", "Unknown type 'number' for field 'B'.", 2},
      {"A;opt:sometimes;;B;;", "Unknown option 'sometimes' for field 'A'.", 1},
      {"A;;B;;C;open:closed;;D;;", "Unknown option 'closed' for field 'C'.", 3},
      {"A;type;;", "Unknown type '' for field 'A'.", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.definition);
    Error e;
    SpecDefinition def(row.definition, "", &e);
    EXPECT_TRUE(e.IsError());
    EXPECT_EQ(e.GetErrorCount(), 1);
    EXPECT_STREQ(e.FmtText().Text(), row.message);
    EXPECT_EQ(def.FieldCount(), row.fields);
  }
  // The rest of the faulty field is still read.
  Error e;
  SpecDefinition def("B;type:number;code:9;;", "", &e);
  EXPECT_TRUE(e.CheckId(MsgSpec::UnknownType));
  // The code stands after the bad type, so 9 instead of the position 0 proves that reading went on
  // to the end of the field.
  EXPECT_EQ(def.FieldAt(0)->code, 9);
}

TEST(SpecDefinitionTest, FieldParseMovesTheCursorPastOneField) {
  const char text[] = "Owner;len:8;;Host;;";
  // The length leaves out the literal's closing NUL, giving 19 bytes to read.
  SpecDefCursor cursor = {text, sizeof(text) - 1};
  SpecField field;
  Error e;
  field.Parse(&cursor, &e);
  EXPECT_EQ(field.tag, "Owner");
  EXPECT_EQ(field.len, 8);
  // The first field with its ";;" takes 13 of the 19 bytes, which leaves 6. The cursor still
  // points into text, so the array's NUL ends the string compared here.
  EXPECT_STREQ(cursor.text, "Host;;");
  EXPECT_EQ(cursor.remaining, 6u);
}

TEST(SpecDefinitionTest, CheckSelectValue) {
  struct Row {
    const char* definition;
    const char* value;
    int allowed;
    const char* after;
  };
  // Alternatives match as a whole, so neither a prefix nor the joined list is allowed. An empty
  // value passes only where val has an empty alternative, as between the slashes of "a//b", or
  // where nothing is checked: no val, or a type other than select.
  const Row rows[] = {
      {"T;type:select;val:public/restricted;;", "restricted", 1, "restricted"},
      {"T;type:select;val:public/restricted;;", "PUBLIC", 1, "public"},
      {"T;type:select;val:public/restricted;;", "pub", 0, "pub"},
      {"T;type:select;val:public/restricted;;", "public/restricted", 0, "public/restricted"},
      {"T;type:select;val:public/restricted;;", "", 0, ""},
      {"T;type:select;val:a//b;;", "", 1, ""},
      {"T;type:select;;", "anything", 1, "anything"},
      {"T;type:word;val:a/b;;", "c", 1, "c"},
  };
  for (const Row& row : rows) {
    // Several rows share a definition, so the value is needed to tell which one failed.
    SCOPED_TRACE(std::string(row.definition) + " " + row.value);
    Error e;
    SpecDefinition def(row.definition, "", &e);
    StrBuf value(row.value);
    EXPECT_EQ(def.FieldAt(0)->CheckSelectValue(&value), row.allowed);
    // A match in another letter case is rewritten to the definition's spelling, "PUBLIC" to
    // "public"; a refused value stays as it was.
    EXPECT_EQ(value, row.after);
  }
}

}  // namespace
