// Reading form text into stores and writing it back: realistic forms round trip through a
// dictionary store and a word store, every field type, comments, the formatter's own rules, and
// malformed forms, which must leave the caller's store as it was.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "files/spec/specdata.h"
#include "files/spec/specdef.h"
#include "files/testing/spec_test_util.h"
#include "support/error.h"
#include "support/messages/msgspec.h"
#include "support/strbufdict.h"

namespace {

using files::testing::Dump;
using files::testing::WordStore;

const char kWorkspaceDef[] =
    "Workspace;code:41;rq;ro;seq:1;len:32;;Update;code:42;type:date;ro;seq:2;fmt:L;len:20;;"
    "Owner;code:43;seq:3;len:32;;Host;code:44;seq:5;len:32;;"
    "Description;code:45;type:text;len:128;;Root;code:46;rq;type:line;len:64;;"
    "Options;code:47;type:line;len:64;;"
    "View;code:48;rq;type:wlist;words:2;maxwords:3;len:64;;";

const char kChangeDef[] =
    "Change;code:61;rq;ro;fmt:L;seq:1;len:10;;Date;code:62;type:date;ro;fmt:R;seq:3;len:20;;"
    "Client;code:63;ro;fmt:L;seq:2;len:32;;User;code:64;ro;fmt:L;seq:4;len:32;;"
    "Status;code:65;ro;fmt:R;seq:5;len:10;;"
    "Type;code:66;type:select;fmt:L;seq:6;val:public/restricted;;"
    "Description;code:67;type:text;rq;seq:7;;Files;code:68;type:llist;len:64;;"
    "Jobs;code:69;type:wlist;words:2;opt:default;;";

const char kUserDef[] =
    "User;code:81;rq;ro;seq:1;len:32;;Email;code:82;fmt:R;rq;seq:3;len:32;;"
    "Update;code:83;type:date;ro;seq:2;fmt:L;len:20;;"
    "FullName;code:84;fmt:R;type:line;rq;len:32;;"
    "Reviews;code:85;type:wlist;words:1;len:64;fmt:C;;Groups;code:86;type:llist;z;;";

struct RoundTrip {
  const char* name;
  const char* definition;
  const char* form;       // as a user might have written it
  const char* stored;     // the dictionary store after reading it
  const char* formatted;  // what Format writes from that store
  const char* reread;     // the dictionary after reading the formatted text back
};

const RoundTrip kRoundTrips[] = {
    {"workspace", kWorkspaceDef,
     "# A workspace.\n"
     "#  Lines that start with '#' are dropped.\n"
     "\n"
     "Workspace:\tdev-ws\n"
     "\n"
     "Update: 2026/12/01 10:00:00\n"
     "\n"
     "Owner:  ann  \n"
     "Host:\tbox1\n"
     "\n"
     "Description:\n"
     "\tCreated by ann.\n"
     "\n"
     "\t  Second paragraph, indented.\n"
     "\n"
     "Root:\t/home/ann/ws\n"
     "\n"
     "Options:\tnoallwrite clobber nocompress\n"
     "\n"
     "View:\n"
     "\t//depot/main/... //dev-ws/main/...\n"
     "\t-//depot/main/secret/... //dev-ws/main/secret/...\n"
     "\t\"//depot/main/with space/...\" \"//dev-ws/main/with space/...\"\n"
     "\t## the docs too\n"
     "\t//depot/docs/... //dev-ws/docs/... # a plain comment\n",
     "Workspace=dev-ws\n"
     "Update=2026/12/01 10:00:00\n"
     "Owner=ann\n"
     "Host=box1\n"
     "Description=Created by ann.\\n\\n  Second paragraph, indented.\\n\n"
     "Root=/home/ann/ws\n"
     "Options=noallwrite clobber nocompress\n"
     "View0=//depot/main/... //dev-ws/main/...\n"
     "View1=-//depot/main/secret/... //dev-ws/main/secret/...\n"
     "View2=\"//depot/main/with space/...\" \"//dev-ws/main/with space/...\"\n"
     "ViewComment3=## the docs too\n"
     "View3=\n"
     "View4=//depot/docs/... //dev-ws/docs/...\n",
     "Workspace:\tdev-ws\n"
     "\n"
     "Update:\t2026/12/01 10:00:00\n"
     "\n"
     "Owner:\tann\n"
     "\n"
     "Host:\tbox1\n"
     "\n"
     "Description:\n"
     "\tCreated by ann.\n"
     "\t\n"
     "\t  Second paragraph, indented.\n"
     "\n"
     "Root:\t/home/ann/ws\n"
     "\n"
     "Options:\tnoallwrite clobber nocompress\n"
     "\n"
     "View:\n"
     "\t//depot/main/... //dev-ws/main/...\n"
     "\t-//depot/main/secret/... //dev-ws/main/secret/...\n"
     "\t\"//depot/main/with space/...\" \"//dev-ws/main/with space/...\"\n"
     "\t## the docs too\n"
     "\t//depot/docs/... //dev-ws/docs/...\n",
     nullptr},
    {"change", kChangeDef,
     "Change:\tnew\n"
     "\n"
     "Client:\tdev-ws\n"
     "\n"
     "User:\tann\n"
     "\n"
     "Status:\tnew\n"
     "\n"
     "Type:\tpublic\n"
     "\n"
     "Description:\n"
     "\tFix the form reader.\n"
     "\t  - keep indented notes\n"
     "\n"
     "Files:\n"
     "\t//depot/main/a.c\t# edit\n"
     "\t//depot/main/b c.h\t# add\n",
     "Change=new\n"
     "Client=dev-ws\n"
     "User=ann\n"
     "Status=new\n"
     "Type=public\n"
     "Description=Fix the form reader.\\n  - keep indented notes\\n\n"
     "Files0=//depot/main/a.c\n"
     "Files1=//depot/main/b c.h\n",
     "Change:\tnew\n"
     "\n"
     "Client:\tdev-ws\n"
     "\n"
     "User:\tann\n"
     "\n"
     "Status:\tnew\n"
     "\n"
     "Type:\tpublic\n"
     "\n"
     "Description:\n"
     "\tFix the form reader.\n"
     "\t  - keep indented notes\n"
     "\n"
     "Files:\n"
     "\t//depot/main/a.c\n"
     "\t//depot/main/b c.h\n"
     "\n"
     "Jobs:\n",
     nullptr},
    // "##" comments reach the store. The one behind a word value is written back behind "# ",
    // which makes it a plain comment that the next reading drops; those in the list (fmt C) keep
    // their "##".
    {"user", kUserDef,
     "# User form.\n"
     "\n"
     "User:\tann\n"
     "\n"
     "Email:\tann@example.com ## work address\n"
     "\n"
     "FullName:\t\"Ann Example\"\n"
     "\n"
     "Reviews:\n"
     "\t## watch these\n"
     "\t//depot/main/... ## all of main\n"
     "\t//depot/docs/...\n"
     "## first column, kept\n",
     "User=ann\n"
     "Email=ann@example.com\n"
     "EmailComment=## work address\n"
     "FullName=\"Ann Example\"\n"
     "ReviewsComment0=## watch these\n"
     "Reviews0=\n"
     "Reviews1=//depot/main/...\n"
     "ReviewsComment1=## all of main\n"
     "Reviews2=\n"
     "Reviews3=//depot/docs/...\n"
     "ReviewsComment4=## first column, kept\n"
     "Reviews4=\n",
     "User:\tann\n"
     "\n"
     "Email:\tann@example.com\t#  work address\n"
     "\n"
     "FullName:\t\"Ann Example\"\n"
     "\n"
     "Reviews:\n"
     "\t## watch these\n"
     "\t//depot/main/...\t## all of main\n"
     "\t//depot/docs/...\n"
     "\t## first column, kept\n"
     "\n"
     "Groups:\n",
     "User=ann\n"
     "Email=ann@example.com\n"
     "FullName=\"Ann Example\"\n"
     "ReviewsComment0=## watch these\n"
     "Reviews0=\n"
     "Reviews1=//depot/main/...\n"
     "ReviewsComment1=## all of main\n"
     "Reviews2=\n"
     "Reviews3=//depot/docs/...\n"
     "ReviewsComment4=## first column, kept\n"
     "Reviews4=\n"},
    // Every field type in its written form, which reads back unchanged.
    {"every type",
     "W;type:word;words:2;;WL;type:wlist;words:2;;S;type:select;val:yes/no;;L;type:line;;"
     "LL;type:llist;;D;type:date;;T;type:text;;B;type:bulk;;",
     "W:\ta \"b c\"\n"
     "\n"
     "WL:\n"
     "\tx y\n"
     "\t\"p q\" r\n"
     "\n"
     "S:\tyes\n"
     "\n"
     "L:\tany line: with a colon\n"
     "\n"
     "LL:\n"
     "\tfirst line\n"
     "\tsecond line\n"
     "\n"
     "D:\t2026/12/16 09:00:00\n"
     "\n"
     "T:\n"
     "\ttext\n"
     "\t\ttabbed\n"
     "\n"
     "B:\n"
     "\tbulk # not a comment\n",
     "W=a \"b c\"\n"
     "WL0=x y\n"
     "WL1=\"p q\" r\n"
     "S=yes\n"
     "L=any line: with a colon\n"
     "LL0=first line\n"
     "LL1=second line\n"
     "D=2026/12/16 09:00:00\n"
     "T=text\\n\ttabbed\\n\n"
     "B=bulk # not a comment\\n\n",
     nullptr, nullptr},
};

TEST(SpecFormTest, RealisticFormsRoundTripThroughADictionary) {
  for (const RoundTrip& row : kRoundTrips) {
    SCOPED_TRACE(row.name);
    Error e;
    SpecDefinition def(row.definition, "", &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    StrBufDict dict;
    SpecDataTable table(&dict);
    def.Parse(row.form, &table, &e, 0);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(Dump(&dict), row.stored);

    const char* formatted = row.formatted ? row.formatted : row.form;
    StrBuf out("left over");
    def.Format(&table, &out);
    EXPECT_EQ(out.ToString(), formatted);

    StrBufDict again;
    SpecDataTable table2(&again);
    def.Parse(out, &table2, &e, 0);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(Dump(&again), row.reread ? row.reread : row.stored);
    // The written form is a fixed point once it has been read.
    StrBuf out2;
    def.Format(&table2, &out2);
    StrBufDict third;
    SpecDataTable table3(&third);
    def.Parse(out2, &table3, &e, 0);
    StrBuf out3;
    def.Format(&table3, &out3);
    EXPECT_EQ(out3.ToString(), out2.ToString());
  }
}

TEST(SpecFormTest, RealisticFormsRoundTripThroughAWordStore) {
  struct Row {
    const char* name;
    const char* stored;  // WordStore dump
  };
  // Values are split into words and joined again on the way out, quotes put back where needed.
  const Row rows[] = {
      {"workspace",
       "Description[0] [Created by ann.\\n\\n  Second paragraph, indented.\\n]\n"
       "Host[0] [box1]\n"
       "Options[0] [noallwrite clobber nocompress]\n"
       "Owner[0] [ann]\n"
       "Root[0] [/home/ann/ws]\n"
       "Update[0] [2026/12/01 10:00:00]\n"
       "View[0] [//depot/main/...] [//dev-ws/main/...]\n"
       "View[1] [-//depot/main/secret/...] [//dev-ws/main/secret/...]\n"
       "View[2] [//depot/main/with space/...] [//dev-ws/main/with space/...]\n"
       "View[3] ## the docs too\n"
       "View[4] [//depot/docs/...] [//dev-ws/docs/...]\n"
       "Workspace[0] [dev-ws]\n"},
      {"every type",
       "B[0] [bulk # not a comment\\n]\n"
       "D[0] [2026/12/16 09:00:00]\n"
       "L[0] [any line: with a colon]\n"
       "LL[0] [first line]\n"
       "LL[1] [second line]\n"
       "S[0] [yes]\n"
       "T[0] [text\\n\ttabbed\\n]\n"
       "W[0] [a] [b c]\n"
       "WL[0] [x] [y]\n"
       "WL[1] [p q] [r]\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RoundTrip* trip = nullptr;
    for (const RoundTrip& t : kRoundTrips) {
      if (std::string(t.name) == row.name) trip = &t;
    }
    ASSERT_NE(trip, nullptr);
    Error e;
    SpecDefinition def(trip->definition, "", &e);
    WordStore store;
    def.Parse(trip->form, &store, &e, 0);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(store.Dump(), row.stored);
    StrBuf out;
    def.Format(&store, &out);
    EXPECT_EQ(out.ToString(), trip->formatted ? trip->formatted : trip->form);
  }
}

TEST(SpecFormTest, CommentsInListsAndBlocks) {
  struct Row {
    const char* definition;
    const char* form;
    const char* stored;
    const char* formatted;
  };
  const Row rows[] = {
      {"View;type:wlist;words:2;;", "View:\n\t//a/... //c/a/...\n\t## note\n",
       "View0=//a/... //c/a/...\nViewComment1=## note\nView1=\n",
       "View:\n\t//a/... //c/a/...\n\t## note\n"},
      // A comment behind a list value belongs to that value and leaves an empty entry behind.
      {"View;type:wlist;words:2;;", "View:\n\t//a/... //c/a/... ## why\n\t//b/... //c/b/...\n",
       "View0=//a/... //c/a/...\nViewComment0=## why\nView1=\nView2=//b/... //c/b/...\n",
       "View:\n\t//a/... //c/a/...\t#  why\n\t//b/... //c/b/...\n"},
      {"View;type:wlist;words:2;fmt:C;;", "View:\n\t//a/... //c/a/... ## why\n",
       "View0=//a/... //c/a/...\nViewComment0=## why\nView1=\n",
       "View:\n\t//a/... //c/a/...\t## why\n"},
      // On the tag's line, a comment is one of its own; blanks before it are not part of it.
      {"View;type:wlist;words:2;;", "View:   ## head\n\t//a/... //c/a/...\n",
       "ViewComment0=## head\nView0=\nView1=//a/... //c/a/...\n",
       "View:\n\t## head\n\t//a/... //c/a/...\n"},
      // A bare "##" is kept and written back bare.
      {"View;type:wlist;words:2;;", "View:\n\t##\n", "ViewComment0=##\nView0=\n", "View:\n\t##\n"},
      // A "##" line after a field's values belongs to that field; before the first tag it is
      // dropped.
      {"A;;B;;", "## top\nA: x\n## after\n# plain\nB: y\n", "A=x\nAComment=## after\nB=y\n",
       "A:\tx\t#  after\n\nB:\ty\n"},
      // In a text block '#' is text, except in the first column.
      {"D;type:text;;", "D:\n\t## text\n\t# more\n# dropped\n\tend\n",
       "D=## text\\n# more\\n\\nend\\n\n", "D:\n\t## text\n\t# more\n\t\n\tend\n"},
      {"D;type:text;;", "D: on the tag line\n\tnext\n", "D=on the tag line\\nnext\\n\n",
       "D:\n\ton the tag line\n\tnext\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    Error e;
    SpecDefinition def(row.definition, "", &e);
    StrBufDict dict;
    SpecDataTable table(&dict);
    def.Parse(row.form, &table, &e, 0);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    EXPECT_EQ(Dump(&dict), row.stored);
    StrBuf out;
    def.Format(&table, &out);
    EXPECT_EQ(out.ToString(), row.formatted);
  }
}

TEST(SpecFormTest, FormatFromAFilledStore) {
  struct Row {
    const char* definition;
    std::vector<std::pair<const char*, const char*>> entries;
    const char* comment;  // the definition's comment block
    const char* formatted;
  };
  const Row rows[] = {
      {"A;;B;type:line;;", {}, "", ""},
      {"A;;B;type:line;;", {{"B", "x y"}}, "# head\n", "# head\n\nB:\tx y\n"},
      // Formatted even without a value: opt default and empty.
      {"A;opt:default;;L;type:llist;z;;T;type:text;opt:default;;", {}, "", "A:\n\nL:\n\nT:\n"},
      // A whole list handed as one value with a line per entry.
      {"L;type:llist;;", {{"L0", "a\nb\nc"}, {"L1", "d"}}, "", "L:\n\ta\n\tb\n\tc\n\td\n"},
      {"L;type:llist;;", {{"L0", "a\n\tb"}}, "", "L:\n\ta\n\tb\n"},
      // Empty entries without a comment are skipped; a gap ends the list.
      {"L;type:llist;;", {{"L0", ""}, {"L1", "b"}, {"L3", "d"}}, "", "L:\n\tb\n"},
      {"L;type:llist;;",
       {{"L0", "x"}, {"LComment0", "#note"}, {"L1", ""}, {"LComment1", "### three"}},
       "",
       "L:\n\tx\t# note\n\t## three\n"},
      // A text value gets its last line end.
      {"T;type:text;;W;;",
       {{"T", "one\ntwo"}, {"W", "w"}, {"WComment", "##c"}},
       "",
       "T:\n\tone\n\ttwo\n\nW:\tw\t# c\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.definition);
    Error e;
    const StrBuf comment(row.comment);
    SpecDefinition def(row.definition, comment, &e);
    StrBufDict dict;
    for (const auto& [name, value] : row.entries) dict.StoreValue(name, value);
    StrBuf out("old");
    SpecDataTable table(&dict);
    def.Format(&table, &out);
    EXPECT_EQ(out.ToString(), row.formatted);
  }
}

// A store that refuses lines of one field as a binding's store does for a field it lacks: in
// CheckLine, in SetLine, or in both.
class RefusingStore : public SpecDataTable {
 public:
  RefusingStore(StrDict* dict, const char* tag, bool inCheck, bool inSet)
      : SpecDataTable(dict), tag_(tag), inCheck_(inCheck), inSet_(inSet) {}
  void CheckLine(const SpecField* field, int, const StrPtr&, Error* e) override {
    if (inCheck_ && field->tag == tag_) e->Set(MsgSpec::UnknownField).AddArg(field->tag);
  }
  void SetLine(const SpecField* field, int index, const StrPtr& line, Error* e) override {
    if (inSet_ && field->tag == tag_) {
      e->Set(MsgSpec::UnknownField).AddArg(field->tag);
      return;
    }
    SpecDataTable::SetLine(field, index, line, e);
  }

 private:
  const char* tag_;
  bool inCheck_;
  bool inSet_;
};

TEST(SpecFormTest, AStoreThatLacksAFieldNamesIt) {
  Error e;
  SpecDefinition def("Owner;;Host;;", "", &e);
  for (bool inCheck : {true, false}) {
    SCOPED_TRACE(inCheck);
    StrBufDict dict;
    RefusingStore store(&dict, "Host", inCheck, true);
    Error pe;
    def.Parse("Owner:\tbob\n\nHost:\tbox\n", &store, &pe, 0);
    EXPECT_TRUE(pe.IsError());
    EXPECT_STREQ(pe.FmtText().Text(),
                 "Error detected at line 3.\nSpec is missing builtin field: 'Host'");
    // Refused while checking, nothing is stored; a refusal only while storing comes after the
    // lines before it were stored.
    EXPECT_EQ(Dump(&dict), inCheck ? "" : "Owner=bob\n");
  }
}

TEST(SpecFormTest, SelectValuesAreCheckedOnlyWhenValidating) {
  struct Row {
    const char* form;
    int validate;
    const char* stored;
    const char* error;
  };
  const Row rows[] = {
      {"Kind:\tsecret\n", 0, "Kind=secret\n", ""},
      {"Kind:\tPUBLIC\n", 0, "Kind=PUBLIC\n", ""},
      {"Kind:\tPUBLIC\n", 1, "Kind=public\n", ""},
      {"Kind:\tsecret\n", 1, "",
       "Error detected at line 1.\nValue for field 'Kind' must be one of public/restricted."},
  };
  Error e;
  SpecDefinition def("Kind;type:select;val:public/restricted;;", "", &e);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.form) + std::to_string(row.validate));
    StrBufDict dict;
    SpecDataTable table(&dict);
    Error pe;
    def.Parse(row.form, &table, &pe, row.validate);
    EXPECT_STREQ(pe.FmtText().Text(), row.error);
    EXPECT_EQ(Dump(&dict), row.stored);
  }
}

TEST(SpecFormTest, EmptyFormsAndRequiredFields) {
  Error e;
  SpecDefinition def("Owner;rq;;View;type:wlist;z;;Host;;", "", &e);
  struct Row {
    const char* form;
    int validate;
    const char* error;
  };
  const Row rows[] = {
      {"", 0, ""},
      {"", 1, "Missing required field 'Owner'."},
      {"View:\n", 1, "Missing required field 'Owner'."},
      {"Owner: a\n", 1, "Missing required field 'View'."},
      // A list that may be empty counts as present when its tag is there without values.
      {"Owner: a\nView:\n", 1, ""},
      {"oWnEr: a\nVIEW:\n", 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.form) + std::to_string(row.validate));
    StrBufDict dict;
    SpecDataTable table(&dict);
    Error pe;
    def.Parse(row.form, &table, &pe, row.validate);
    EXPECT_STREQ(pe.FmtText().Text(), row.error);
    // Validation refuses the whole form: nothing is stored.
    EXPECT_EQ(Dump(&dict).empty(), *row.error != '\0' || *row.form == '\0');
  }
}

// Every malformed form gets its message and the line, and leaves the caller's store exactly as it
// was, whether the store keeps lines (dictionary) or words.
TEST(SpecFormTest, MalformedFormsLeaveTheStoreUnchanged) {
  struct Row {
    const char* form;
    int validate;
    bool wordsOnly;  // only a store that counts words refuses it
    const char* error;
  };
  const Row rows[] = {
      {"Owner:\tbob\nColour:\tred\n", 0, false,
       "Error detected at line 2.\nUnknown field name 'Colour'."},
      {"Owner:\tbob\n\tjoe\n", 0, false,
       "Error detected at line 2.\nToo many entries for field 'Owner'."},
      {"Owner:\tbob # one\n## two\n\tjoe\n", 0, false,
       "Error detected at line 3.\nToo many entries for field 'Owner'."},
      {"Owner:\tbob\nDescription:\n\tx\nDescription:\n\ty\n", 0, false,
       "Error detected at line 6.\nToo many entries for field 'Description'."},
      {"Owner:\tbob\nView:\n\ta b\n\ta b c\n", 0, true,
       "Error detected at line 4.\nWrong number of words for field 'View'."},
      {"Owner:\tbob\nView:\n\ta\n", 0, true,
       "Error detected at line 3.\nWrong number of words for field 'View'."},
      {"Owner bob\n", 0, false, "Error detected at line 1.\nSyntax error in 'Owner'."},
      {"Owner:\tbob\nView:\n\ta b\n:x\n", 0, false,
       "Error detected at line 4.\nSyntax error in ''."},
      {"Owner:\tbob\nView:\n\ta b\n\t", 0, false, "Error detected at line 4.\nSyntax error in ''."},
      {"Owner:\tbob\nDescription:", 0, false, "Error detected at line 2.\nSyntax error in ''."},
      {"View:\n\ta b\nOwner:\t\"bob\nHost: x\n", 0, false,
       "Error detected at line 5.\nNo matching end quote in '\"bob'."},
      {"Owner:\tbob\nKind:\tsecret\n", 1, false,
       "Error detected at line 2.\nValue for field 'Kind' must be one of public/restricted."},
      {"Kind:\tpublic\nGroups:\n", 1, false, "Missing required field 'Owner'."},
      {"Owner:\tbob\nView:\n\ta b\n", 1, false, "Missing required field 'Groups'."},
  };
  Error de;
  SpecDefinition def(
      "Owner;rq;;Kind;type:select;val:public/restricted;;View;type:wlist;words:2;;"
      "Description;type:text;;Groups;type:llist;z;;",
      "", &de);
  ASSERT_FALSE(de.Test());
  const char* const before = "Owner=before\nView0=x y\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    {
      WordStore store;
      store.Put("Owner", 0, {"before"});
      const std::string words = store.Dump();
      Error e;
      def.Parse(row.form, &store, &e, row.validate);
      EXPECT_TRUE(e.IsError());
      EXPECT_STREQ(e.FmtText().Text(), row.error);
      EXPECT_EQ(store.Dump(), words);
    }
    StrBufDict dict;
    dict.StoreValue("Owner", "before");
    dict.StoreValue("View0", "x y");
    SpecDataTable table(&dict);
    Error e;
    def.Parse(row.form, &table, &e, row.validate);
    if (row.wordsOnly) {
      EXPECT_FALSE(e.Test()) << e.FmtText().Text();
    } else {
      EXPECT_TRUE(e.IsError());
      EXPECT_STREQ(e.FmtText().Text(), row.error);
      EXPECT_EQ(Dump(&dict), before);
    }
  }
}

}  // namespace

// Entry names past one digit (View9, View10, View100) must not be confused, and a long list with
// comments among its entries reads and writes back whole.
TEST(SpecFormTest, LongListsRoundTrip) {
  Error e;
  SpecDefinition def("View;type:wlist;words:2;fmt:C;;Owner;;", "", &e);
  std::string form = "View:\n";
  for (int i = 0; i < 1500; ++i) {
    form += "\t//depot/d" + std::to_string(i) + "/... //ws/d" + std::to_string(i) + "/...";
    if (i % 97 == 0) form += "\t## after " + std::to_string(i);
    form += "\n";
    if (i % 250 == 0) form += "\t## before " + std::to_string(i + 1) + "\n";
  }
  form += "\nOwner:\tann\n";
  SpecDataTable table;
  def.Parse(form.c_str(), &table, &e, 0);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  const char* comment = nullptr;
  const StrPtr* entry = table.GetLine(def.FieldAt(0), 10, &comment);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(*entry, "//depot/d8/... //ws/d8/...");  // two comments stand before it
  StrBuf out;
  def.Format(&table, &out);
  EXPECT_EQ(out.ToString(), form);
}
