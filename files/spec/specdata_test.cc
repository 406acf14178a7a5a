// The stores: SpecData's default splitting of lines into words and joining of words into lines,
// its internal-error defaults and extra tags, and SpecDataTable's names for values and comments.
#include "files/spec/specdata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/spec/specdef.h"
#include "files/testing/spec_test_util.h"
#include "support/error.h"
#include "support/strbufdict.h"
#include "support/strbuftree.h"

namespace {

using files::testing::Dump;
using files::testing::WordStore;

// A one-field definition; the field is FieldAt(0).
struct OneField {
  explicit OneField(const char* definition) : def(definition, "", &e) {}
  const SpecField* Field() const { return def.FieldAt(0); }
  // Must stay ahead of def: members are built in declaration order, and def's constructor tests
  // and fills this error while it cuts the definition into fields.
  Error e;
  SpecDefinition def;
};

// Each line goes through CheckLine and then SetLine, since Parse relies on the first to refuse
// what the second would. A quote opens a quoted word only at the word's start, so a"b c" splits
// into a"b and c", and an unclosed quote runs to the end of the line.
TEST(SpecDataTest, DefaultSetLineSplitsWords) {
  struct Row {
    const char* definition;
    const char* line;
    const char* stored;  // WordStore dump; empty when refused
    bool refused;
  };
  // SplitWords stops at kMaxWords, so these twelve words count as 10. That passes maxwords:10 and
  // maxwords:20, with ten words stored, while maxwords:9 refuses the line because 10 is above 9.
  const char* const twelve = "1 2 3 4 5 6 7 8 9 10 11 12";
  const char* const ten = "T[0] [1] [2] [3] [4] [5] [6] [7] [8] [9] [10]\n";
  const Row rows[] = {
      {"T;type:wlist;words:2;;", "a b", "T[0] [a] [b]\n", false},
      {"T;type:wlist;words:2;;", "a", "", true},
      {"T;type:wlist;words:2;;", "a b c", "", true},
      {"T;type:wlist;words:2;maxwords:3;;", "a b c", "T[0] [a] [b] [c]\n", false},
      {"T;type:wlist;words:2;maxwords:3;;", "a b c d", "", true},
      {"T;type:wlist;words:2;;", "\"a b\" c", "T[0] [a b] [c]\n", false},
      {"T;type:wlist;words:2;;", "\"\" c", "T[0] [] [c]\n", false},
      {"T;type:wlist;words:2;;", "  a\t\t b \r", "T[0] [a] [b]\n", false},
      {"T;type:wlist;words:2;;", "a\"b c\"", "T[0] [a\"b] [c\"]\n", false},
      {"T;type:word;;", "\"a b", "T[0] [a b]\n", false},
      {"T;type:select;;", "", "", true},
      // After the tenth word the rest of the line is ignored.
      {"T;type:wlist;maxwords:10;;", twelve, ten, false},
      {"T;type:wlist;maxwords:20;;", twelve, ten, false},
      {"T;type:wlist;maxwords:9;;", twelve, "", true},
      // Other types are stored as one word.
      {"T;type:llist;words:3;;", "a  \"b c", "T[0] [a  \"b c]\n", false},
      {"T;type:text;;", "x\n y\n", "T[0] [x\\n y\\n]\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.definition) + " " + row.line);
    OneField f(row.definition);
    WordStore store;
    Error e;
    store.CheckLine(f.Field(), 0, row.line, &e);
    EXPECT_EQ(e.Test(), row.refused);
    // Without the reset, an error from CheckLine would still be in e and could pass for one
    // reported by SetLine.
    e.Clear();
    store.SetLine(f.Field(), 0, row.line, &e);
    EXPECT_EQ(store.Dump(), row.stored);
    if (row.refused) {
      EXPECT_TRUE(e.IsError());
      EXPECT_STREQ(e.FmtText().Text(), "Wrong number of words for field 'T'.");
    } else {
      EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    }
  }
}

// Several rows turn on how many words are joined. With words:2 and maxwords:3, a present third
// word gives three and a missing one gives two; without maxwords a third word is dropped. With
// maxwords:12 the limit lies beyond the word array, so GetLine falls back to words and yields a
// alone. Two words where words:4 needs four give an empty line.
TEST(SpecDataTest, DefaultGetLineJoinsWordsSoThatTheyReadBack) {
  struct Row {
    const char* definition;
    std::vector<std::string> words;
    const char* line;
    const char* readBack;  // WordStore dump after SetLine of the line; null: not a word line
  };
  const Row rows[] = {
      {"T;type:wlist;words:4;;",
       {"", "x y", "a#b", "c"},
       "\"\" \"x y\" \"a#b\" c",
       "T[0] [] [x y] [a#b] [c]\n"},
      {"T;type:wlist;words:2;;", {"a\tb", "c\rd"}, "\"a\tb\" \"c\rd\"", "T[0] [a\tb] [c\rd]\n"},
      // A line end inside a word is white space to the splitter too.
      {"T;type:wlist;words:2;;", {"a\nb", "c"}, "\"a\nb\" c", "T[0] [a\\nb] [c]\n"},
      {"T;type:wlist;words:4;;", {"a", "b"}, "", nullptr},
      {"T;type:wlist;words:2;maxwords:3;;", {"a", "b", "c"}, "a b c", "T[0] [a] [b] [c]\n"},
      {"T;type:wlist;words:2;maxwords:3;;", {"a", "b"}, "a b", "T[0] [a] [b]\n"},
      {"T;type:wlist;words:2;;", {"a", "b", "c"}, "a b", "T[0] [a] [b]\n"},
      {"T;type:word;maxwords:12;;", {"a", "b"}, "a", "T[0] [a]\n"},
      {"T;type:select;words:0;;", {"a"}, "", nullptr},
      {"T;type:line;;", {"a  b", "ignored"}, "a  b", nullptr},
      {"T;type:text;;", {"x\ny\n"}, "x\ny\n", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.definition);
    OneField f(row.definition);
    WordStore store;
    store.Put("T", 0, row.words);
    const char* comment = "unset";
    const StrPtr* line = store.GetLine(f.Field(), 0, &comment);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(*line, row.line);
    EXPECT_EQ(comment, nullptr);
    // The rows skipped here have an empty line or a type that is never split. An empty line splits
    // into 0 words, which a words:4 field would refuse.
    if (!row.readBack) continue;
    const StrBuf joined(*line);
    WordStore again;
    Error e;
    again.SetLine(f.Field(), 0, joined, &e);
    EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(again.Dump(), row.readBack);
  }
}

TEST(SpecDataTest, DefaultGetLineWithoutAnEntryAndWithAComment) {
  OneField f("T;type:wlist;words:2;;");
  WordStore store;
  // The entry sits at index 1 alone, so index 0 shows the missing case. GetLine clears the comment
  // before it calls Get, hence null there although "unset" went in.
  store.Put("T", 1, {"a", "b"}, " note");
  const char* comment = "unset";
  EXPECT_EQ(store.GetLine(f.Field(), 0, &comment), nullptr);
  EXPECT_EQ(comment, nullptr);
  const StrPtr* line = store.GetLine(f.Field(), 1, &comment);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(*line, "a b");
  EXPECT_STREQ(comment, " note");
}

TEST(SpecDataTest, DefaultSetLineTakesBackItsOwnLine) {
  OneField f("T;type:wlist;words:2;;");
  WordStore store;
  store.Put("T", 0, {"x y", "z"});
  const char* comment = nullptr;
  const StrPtr* line = store.GetLine(f.Field(), 0, &comment);
  ASSERT_NE(line, nullptr);
  Error e;
  // The line is the store's own line_, so SplitWords cuts it in place instead of copying it onto
  // itself. In "x y" z, seven characters long, the words start at offsets 1 and 6, and the closing
  // quote at offset 4 becomes the null that ends the first.
  store.SetLine(f.Field(), 1, *line, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(store.Dump(), "T[0] [x y] [z]\nT[1] [x y] [z]\n");
}

TEST(SpecDataTest, DefaultCommentSlotReceivesTheCommentAsOneWord) {
  OneField f("T;type:wlist;;");
  WordStore store;
  Error e;
  // The default SetComment passes the text on with its ## marks and drops ownLine, so flags 1 and
  // 0 both store under the index given.
  store.SetComment(f.Field(), 2, "## note", 1, &e);
  store.SetComment(f.Field(), 3, "##", 0, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(store.Dump(), "T[2] ## note\nT[3] ##\n");
}

// Keeps what the comment slot is given, own-line flag included.
class CommentKeeper : public SpecData {
 public:
  // Overrides SetComment rather than Comment, since the default SetComment has already dropped
  // ownLine by the time it calls Comment.
  void SetComment(const SpecField* field, int index, const StrPtr& comment, int ownLine,
                  Error*) override {
    seen += field->tag.ToString() + " " + std::to_string(index) + " " + comment.ToString() +
            " own=" + std::to_string(ownLine) + "\n";
  }
  std::string seen;
};

TEST(SpecDataTest, ASubclassKeepsTheOwnLineFlag) {
  Error e;
  SpecDefinition def("View;type:wlist;words:2;;", "", &e);
  CommentKeeper store;
  // Every value line is refused by the default Set; only the comments are looked at here.
  def.Parse("View: ## a\n\t## b\n", &store, &e, 0);
  EXPECT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(store.seen, "View 0 ## a own=1\nView 1 ## b own=1\n");
  def.Parse("View:\n\tx y ## c\n", &store, &e, 0);
  EXPECT_TRUE(e.IsFatal());
  EXPECT_STREQ(e.FmtText().Text(), "Error detected at line 2.\nSpecData::Set called!");
}

TEST(SpecDataTest, DefaultSetIsAnInternalError) {
  OneField f("T;type:line;;");
  SpecData store;
  Error e;
  // A line field skips the word count, so SetLine goes straight to the default Set.
  store.SetLine(f.Field(), 0, "x", &e);
  EXPECT_TRUE(e.IsFatal());
  EXPECT_STREQ(e.FmtText().Text(), "SpecData::Set called!");
  EXPECT_EQ(store.MaxEntries(), 99999);
}

TEST(SpecDataDeathTest, DefaultGetEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OneField f("T;type:line;;");
  SpecData store;
  const char* comment = nullptr;
  // The statement runs in a child process, so the abort ends the child alone, and the pattern is
  // matched against what it wrote to standard error.
  EXPECT_DEATH(store.GetLine(f.Field(), 0, &comment), "SpecData::Get called!");
}

TEST(SpecDataTest, ExtraTagsNameTheirFieldAndStoreTheValue) {
  SpecData store;
  StrBufDict dict;
  store.SetExtraTag(&dict, "Big", 0, "word", int64_t{-9000000000});
  store.SetExtraTag(&dict, "Count", 1, "word", 7);
  // The largest 32-bit unsigned value, which would come out as -1 if it passed through a signed
  // int.
  store.SetExtraTag(&dict, "Huge", 2, "word", 4294967295u);
  store.SetExtraTag(&dict, "Flag", 3, "word", static_cast<unsigned char>(200));
  // A negative index makes NameExtraTag return at once, so the value is stored without an extraTag
  // or extraTagType record.
  store.SetExtraTag(&dict, "Note", -1, "text", StrPtr("free text"));
  EXPECT_EQ(Dump(&dict),
            "extraTag0=Big\nextraTagType0=word\nBig=-9000000000\n"
            "extraTag1=Count\nextraTagType1=word\nCount=7\n"
            "extraTag2=Huge\nextraTagType2=word\nHuge=4294967295\n"
            "extraTag3=Flag\nextraTagType3=word\nFlag=200\n"
            "Note=free text\n");
}

TEST(SpecDataTableTest, NamesOfValuesAndComments) {
  Error e;
  SpecDefinition def("View;type:wlist;words:2;;Owner;;Description;type:text;;", "", &e);
  const SpecField* view = def.FieldAt(0);
  const SpecField* owner = def.FieldAt(1);
  const SpecField* desc = def.FieldAt(2);
  StrBufDict dict;
  SpecDataTable table(&dict);
  EXPECT_EQ(table.Dict(), &dict);
  // No word check: a line of any length is kept as it is.
  table.CheckLine(view, 0, "one", &e);
  table.SetLine(view, 0, "one", &e);
  table.SetLine(view, 1, "a b c", &e);
  table.SetLine(owner, 0, "bob", &e);
  table.SetLine(desc, 0, "x\n", &e);
  // With ownLine 0 the comment belongs to the entry before, so index 3 stores ViewComment2, and
  // View3 gets an empty value that holds the comment's place in the list.
  table.SetComment(view, 3, "## after two", 0, &e);
  table.SetComment(view, 4, "## own", 1, &e);
  // Owner is not a list, so index and ownLine play no part: the name is plain OwnerComment and no
  // empty value is written over bob.
  table.SetComment(owner, 1, "## who", 0, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(Dump(&dict),
            "View0=one\nView1=a b c\nOwner=bob\nDescription=x\\n\n"
            "ViewComment2=## after two\nView3=\n"
            "ViewComment4=## own\nView4=\n"
            "OwnerComment=## who\n");
  struct Row {
    const SpecField* field;
    int index;
    const char* value;    // null: none
    const char* comment;  // null: none
  };
  // GetLine looks for the value first. View 2 therefore yields nothing although ViewComment2
  // exists, and View 3 has a value but no comment, as its comment went to index 2. Owner answers
  // alike for 0 and 7 because the index of a non-list field is ignored.
  const Row rows[] = {
      {view, 0, "one", nullptr}, {view, 1, "a b c", nullptr}, {view, 2, nullptr, nullptr},
      {view, 3, "", nullptr},    {view, 4, "", " own"},       {view, 5, nullptr, nullptr},
      {owner, 0, "bob", " who"}, {owner, 7, "bob", " who"},   {desc, 0, "x\n", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field->tag.ToString() + std::to_string(row.index));
    const char* comment = "unset";
    const StrPtr* value = table.GetLine(row.field, row.index, &comment);
    if (!row.value) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, row.value);
    }
    if (!row.comment) {
      EXPECT_EQ(comment, nullptr);
    } else {
      EXPECT_STREQ(comment, row.comment);
    }
  }
}

TEST(SpecDataTableTest, CommentNamesOfLongTags) {
  // A tag too long for the comment name's room on the stack, and one just short enough.
  const std::string longTag(100, 'L');
  // CommentName uses its 96-byte array while the tag plus the 7 letters of Comment stays below 96.
  // 88 + 7 = 95 still fits with its null, 100 + 7 = 107 does not, and the second field's extra x
  // gives 89 + 7 = 96, the first length that goes to long_.
  const std::string shortTag(88, 'S');
  for (const std::string& tag : {longTag, shortTag}) {
    SCOPED_TRACE(tag.size());
    Error e;
    const std::string definition = tag + ";type:llist;;" + tag + "x;;";
    SpecDefinition def(StrPtr(definition.data(), static_cast<uint32_t>(definition.size())), "", &e);
    ASSERT_EQ(def.FieldCount(), 2);
    StrBufDict dict;
    SpecDataTable table(&dict);
    table.SetLine(def.FieldAt(0), 0, "v", &e);
    table.SetComment(def.FieldAt(0), 1, "## own", 1, &e);
    table.SetLine(def.FieldAt(1), 0, "w", &e);
    table.SetComment(def.FieldAt(1), 1, "## one", 0, &e);
    ASSERT_FALSE(e.Test());
    // Numbered names are cut to their room, as the dictionary does it.
    char area[kNumberedNameSize];
    const std::string comment = tag + "Comment";
    const StrPtr own = MakeIndexedName(area, StrPtr(comment.data(), comment.size()), 1);
    ASSERT_NE(dict.LookupValue(own), nullptr);
    EXPECT_EQ(*dict.LookupValue(own), "## own");
    const std::string plainComment = tag + "xComment";
    const StrPtr* one =
        dict.LookupValue(StrPtr(plainComment.data(), static_cast<uint32_t>(plainComment.size())));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(*one, "## one");
    const char* got = nullptr;
    const StrPtr* value = table.GetLine(def.FieldAt(1), 0, &got);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(got, " one");
    got = nullptr;
    // Index 1 has a value only because SetComment stored an empty one with the own-line comment;
    // without it GetLine would return null before it looked for the comment.
    value = table.GetLine(def.FieldAt(0), 1, &got);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(got, " own");
  }
}

TEST(SpecDataTableTest, StoredCommentsLoseTheirMarks) {
  Error e;
  SpecDefinition def("Owner;;", "", &e);
  struct Row {
    const char* stored;
    const char* returned;  // null: none
  };
  // A stored ## is not empty, so it comes back as an empty string rather than null, which is the
  // answer for an empty stored comment. Marks are skipped at the front alone: #x# gives x#.
  const Row rows[] = {{"## note", " note"}, {"##", ""}, {"", nullptr}, {"#x#", "x#"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    StrBufDict dict;
    dict.StoreValue("Owner", "bob");
    dict.StoreValue("OwnerComment", row.stored);
    SpecDataTable table(&dict);
    const char* comment = "unset";
    ASSERT_NE(table.GetLine(def.FieldAt(0), 0, &comment), nullptr);
    if (row.returned) {
      EXPECT_STREQ(comment, row.returned);
    } else {
      EXPECT_EQ(comment, nullptr);
    }
  }
  // A comment alone, without a value, is not handed out.
  StrBufDict dict;
  dict.StoreValue("OwnerComment", "## lone");
  SpecDataTable table(&dict);
  const char* comment = "unset";
  EXPECT_EQ(table.GetLine(def.FieldAt(0), 0, &comment), nullptr);
  EXPECT_EQ(comment, nullptr);
}

TEST(SpecDataTableTest, MakesItsOwnTreeWithoutADictionary) {
  Error e;
  SpecDefinition def("View;type:llist;;", "", &e);
  // With no dictionary passed, the table allocates the tree and deletes it in its destructor, so
  // the pointer from Dict is good only while the table lives.
  SpecDataTable table;
  ASSERT_NE(table.Dict(), nullptr);
  EXPECT_NE(dynamic_cast<StrBufTree*>(table.Dict()), nullptr);
  table.SetLine(def.FieldAt(0), 0, "a", &e);
  table.SetLine(def.FieldAt(0), 1, "b", &e);
  EXPECT_EQ(Dump(table.Dict()), "View0=a\nView1=b\n");
}

}  // namespace
