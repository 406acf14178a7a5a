// Tests of the option parser: the trust command's flags in short and long form, every modifier and
// long-option kind, the end of the options, the leftover-argument check, --explain, the 256-option
// limit, each message's text, and the shape of the long-option table.
#include "support/options.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/error.h"
#include "support/messages/msgoptions.h"

namespace {

// Its fmt is compared literally in WithUsage and its code in the --explain tests, so the text must
// hold nothing that the Error's formatting would replace.
const ErrorId kUsage = {0x30010BFF, "Usage: trust [ -y -n -d -l -f -r -i <fingerprint> ]"};
// The colon belongs to i, so i is the one character here that takes a value. h has no counterpart
// in kTrustLong, which the --explain test relies on.
const char kTrustShort[] = "hyndflri:";
// The order matters: --explain alone lists the help texts in this order, and the test below spells
// it out. The closing 0 ends the list for the parser.
const int kTrustLong[] = {kOptDelete, kOptForce, kOptStatus,      kOptYes,
                          kOptNo,     kOptValue, kOptReplacement, 0};

// A short text and long list that use every modifier and kind.
const char kAllShort[] = "ab:c#d$e+f.";

// Gives the code of the first table record with the name, which for a shared name such as "max" is
// only one of several. A missing name fails the test without stopping it, and -1 keeps the null
// record from being read and cannot be taken for the 0 that ends a code list.
int Code(const char* name) {
  const LongOption* rec = FindLongOption(name);
  EXPECT_NE(rec, nullptr) << name;
  return rec ? rec->code : -1;
}

using Stored = std::tuple<int, int, std::string>;  // key, flag character, value

// What one parse left behind, copied into strings of its own so it can be compared after the
// argument texts and a local parser are gone. The two views of the Error run in opposite
// directions: a bad option followed by the usage gives codes {option, usage} but text
// "usage\noption".
struct Outcome {
  std::vector<Stored> stored;
  std::vector<std::string> rest;  // arguments left
  std::string error;              // the Error's text, newest message first
  std::vector<uint32_t> codes;    // the Error's message codes, oldest first
};

// Parses args with the given rules into a fresh parser.
Outcome ParseArgs(const std::vector<std::string>& args, const char* shortOpts, const int* longOpts,
                  int allowed, OptionParser* parser = nullptr) {
  // Used when the caller passes no parser. With a caller's parser, stored also lists what earlier
  // parses put there.
  OptionParser local;
  OptionParser& p = parser ? *parser : local;
  std::vector<StrPtr> views;
  // The views point into the strings of args without copying them. A caller that passes its own
  // parser must therefore keep args alive for as long as it reads values from that parser,
  // including in a later ParseArgs call, which copies all stored values again.
  for (const std::string& a : args) views.emplace_back(a.data(), static_cast<uint32_t>(a.size()));
  int argc = static_cast<int>(views.size());
  StrPtr* argv = views.data();
  Error e;
  p.Parse(&argc, &argv, shortOpts, longOpts, allowed, kUsage, &e);
  Outcome out;
  // With three arguments and one left, argv must point at views[2]. This is checked after failed
  // parses too.
  EXPECT_EQ(argv, views.data() + (views.size() - argc)) << "count and pointer move together";
  for (int i = 0; i < p.Count(); ++i)
    out.stored.emplace_back(p.Key(i), p.FlagChar(i), p.Value(i).ToString());
  for (int i = 0; i < argc; ++i) out.rest.push_back(argv[i].ToString());
  // Formatting puts the newest message first, while GetId counts from the oldest, so the loop
  // below yields the reverse order.
  out.error = e.FmtText().ToString();
  for (int i = 0; i < e.GetErrorCount(); ++i) out.codes.push_back(e.GetId(i)->code);
  return out;
}

// No argument may be left over, so a word that is not consumed as an option or its value turns
// into an error.
Outcome RunTrust(const std::vector<std::string>& args) {
  return ParseArgs(args, kTrustShort, kTrustLong, OptionParser::kArgsNone);
}

// The usage message is added after the specific one, and the text starts with the newest, so the
// usage comes first here. The --explain cases that add a message after the usage build their text
// the other way round.
std::string WithUsage(const std::string& message) {
  return std::string(kUsage.fmt) + "\n" + message;
}

// --- the trust command

TEST(OptionParserTrustTest, StoresShortAndLongFormsAlike) {
  struct Row {
    std::vector<std::string> args;
    std::vector<Stored> stored;
  };
  // Long forms are expected under the short character: --value=FP gives key 'i', not 1175. The
  // value starts after the first '=', so "a=b" stays whole, and "--value=" is an empty value, not
  // a missing one. In "-iy" the y is the value of i, while in "-yi" the i finds nothing behind it
  // and takes the next argument.
  const Row rows[] = {
      {{"-y", "-i", "FP"}, {{'y', 0, "true"}, {'i', 0, "FP"}}},
      {{"-iFP"}, {{'i', 0, "FP"}}},
      {{"--value=FP"}, {{'i', 0, "FP"}}},
      {{"--value", "FP"}, {{'i', 0, "FP"}}},
      {{"--value="}, {{'i', 0, ""}}},
      {{"--value=a=b"}, {{'i', 0, "a=b"}}},
      {{"-yn"}, {{'y', 0, "true"}, {'n', 0, "true"}}},
      {{"-yi", "FP"}, {{'y', 0, "true"}, {'i', 0, "FP"}}},
      {{"-iy"}, {{'i', 0, "y"}}},
      // A value in the next argument is taken even when it looks like an option.
      {{"-i", "-y"}, {{'i', 0, "-y"}}},
      {{"--delete", "--force", "--status", "--yes", "--no", "--replacement"},
       {{'d', 0, "true"},
        {'f', 0, "true"},
        {'l', 0, "true"},
        {'y', 0, "true"},
        {'n', 0, "true"},
        {'r', 0, "true"}}},
      {{"-h", "-r", "-l", "-d"},
       {{'h', 0, "true"}, {'r', 0, "true"}, {'l', 0, "true"}, {'d', 0, "true"}}},
      {{}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    Outcome o = RunTrust(row.args);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.stored, row.stored);
    EXPECT_TRUE(o.rest.empty());
  }
}

TEST(OptionParserTrustTest, ReportsEachUsageErrorWithItsText) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // An unknown short option is reported with the rest of its argument: "-yq" accepts y and then
  // names "-q", while "-qy" fails at once and names "-qy". A long one is named without its
  // "=value". A flag given a value, even an empty one as in "--yes=", shares its message with
  // leftover arguments. "--" does not end the options; it is a long option with an empty name.
  const Row rows[] = {
      {{"-q"}, WithUsage("Invalid option: -q.")},
      {{"-yq"}, WithUsage("Invalid option: -q.")},
      {{"-qy"}, WithUsage("Invalid option: -qy.")},
      // A modifier character is not an option of its own.
      {{"-:"}, WithUsage("Invalid option: -:.")},
      {{"-i"}, WithUsage("Option: -i needs argument.")},
      {{"-yi"}, WithUsage("Option: -i needs argument.")},
      {{"--force=1"}, WithUsage("Unexpected arguments.")},
      {{"--yes="}, WithUsage("Unexpected arguments.")},
      {{"--value"}, WithUsage("Option: --value needs argument.")},
      {{"--bogus"}, WithUsage("Invalid option: --bogus.")},
      {{"--bogus=1"}, WithUsage("Invalid option: --bogus.")},
      {{"--Value=x"}, WithUsage("Invalid option: --Value.")},
      // A long name of another command is not accepted here.
      {{"--max=3"}, WithUsage("Invalid option: --max.")},
      {{"--"}, WithUsage("Invalid option: --.")},
      {{"extra"}, WithUsage("Unexpected arguments.")},
      {{"-y", "extra"}, WithUsage("Unexpected arguments.")},
      {{"-i", "FP", "extra"}, WithUsage("Unexpected arguments.")},
      {{"-"}, WithUsage("Unexpected arguments.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    EXPECT_EQ(RunTrust(row.args).error, row.error);
  }
}

// Covers the three places a value can come from: the rest of a short option's argument, the next
// argument, and the text after '='.
TEST(OptionParserTrustTest, ValuesAreViewsOfTheArguments) {
  std::string attached = "-iABC";
  std::string next = "DEF";
  std::string dashes = "--value=GHI";
  StrPtr views[] = {StrPtr(attached.data(), 5), StrPtr("-i"), StrPtr(next.data(), 3),
                    StrPtr(dashes.data(), static_cast<uint32_t>(dashes.size()))};
  int argc = 4;
  StrPtr* argv = views;
  OptionParser p;
  Error e;
  p.Parse(&argc, &argv, kTrustShort, kTrustLong, OptionParser::kArgsNone, kUsage, &e);
  ASSERT_FALSE(e.Test());
  ASSERT_EQ(p.Count(), 3);
  // Both sides are char pointers, so addresses are compared and an equal copy would fail. The
  // offsets skip the option itself: 2 for "-i" here, and 8 for "--value=" (two dashes, five
  // letters and the '=') in the last check.
  EXPECT_EQ(p.GetValue('i', 0, 0)->Text(), attached.data() + 2);
  EXPECT_EQ(p.GetValue('i', 0, 1)->Text(), next.data());
  EXPECT_EQ(p.GetValue('i', 0, 2)->Text(), dashes.data() + 8);
}

// --- every modifier and kind

TEST(OptionParserKindsTest, EveryModifierAndLongKindStoresItsValue) {
  const int runCode = Code("run");
  const int diffFlags = Code("diff-flags");
  const int maxInt = Code("max");
  // 2351 is the code behind --output. Its character 'o' does not occur in kAllShort, so the key
  // 'o' expected for it below can come only from the table record.
  const int longList[] = {maxInt, diffFlags, runCode, 2351, 0};
  struct Row {
    std::vector<std::string> args;
    std::vector<Stored> stored;
    std::vector<std::string> rest;
  };
  // After '+' the next character is the flag whatever it is, so "-e:" has the flag ':'. The '.'
  // option takes what is left of its argument and never the next one, hence "-f" has an empty
  // value. In "-af:x" the colon is plain value text.
  const Row rows[] = {
      {{"-a"}, {{'a', 0, "true"}}, {}},
      {{"-ab", "V"}, {{'a', 0, "true"}, {'b', 0, "V"}}, {}},
      {{"-bV", "-a"}, {{'b', 0, "V"}, {'a', 0, "true"}}, {}},
      {{"-c", "42"}, {{'c', 0, "42"}}, {}},
      {{"-c42"}, {{'c', 0, "42"}}, {}},
      // '$' ends the options after its value.
      {{"-dX", "-a"}, {{'d', 0, "X"}}, {"-a"}},
      {{"-d", "X", "-a", "y"}, {{'d', 0, "X"}}, {"-a", "y"}},
      {{"-exV"}, {{'e', 'x', "V"}}, {}},
      {{"-ex", "V"}, {{'e', 'x', "V"}}, {}},
      {{"-e:", "V"}, {{'e', ':', "V"}}, {}},
      {{"-f"}, {{'f', 0, ""}}, {}},
      {{"-fabc", "-a"}, {{'f', 0, "abc"}, {'a', 0, "true"}}, {}},
      {{"-af:x"}, {{'a', 0, "true"}, {'f', 0, ":x"}}, {}},
      {{"--max=5"}, {{maxInt, 0, "5"}}, {}},
      {{"--max", "5"}, {{maxInt, 0, "5"}}, {}},
      {{"--diff-flags"}, {{diffFlags, 0, ""}}, {}},
      {{"--diff-flags=wb"}, {{diffFlags, 0, "wb"}}, {}},
      // An optional value is never taken from the next argument.
      {{"--diff-flags", "wb"}, {{diffFlags, 0, ""}}, {"wb"}},
      {{"--run", "prog", "-a"}, {{runCode, 0, "prog"}}, {"-a"}},
      {{"--run=prog", "-a"}, {{runCode, 0, "prog"}}, {"-a"}},
      // A long option with a short form is stored under its character.
      {{"--output"}, {{'o', 0, "true"}}, {}},
      // What ends the options stays as an argument.
      {{"-", "-a"}, {}, {"-", "-a"}},
      {{"word", "-a"}, {}, {"word", "-a"}},
      {{"", "-a"}, {}, {"", "-a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    // The rows leave at most two arguments, so allowing none, one and two keeps the leftover check
    // from adding an error of its own.
    Outcome o =
        ParseArgs(row.args, kAllShort, longList,
                  OptionParser::kArgsNone | OptionParser::kArgsOne | OptionParser::kArgsTwo);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.stored, row.stored);
    EXPECT_EQ(o.rest, row.rest);
  }
}

// The same values go through a short '#' option and a long one, since both must apply the same
// rule and differ only in how the message names the option.
TEST(OptionParserKindsTest, IntegerValuesMustBeWholeNonNegativeAndFit64Bits) {
  const int longList[] = {Code("max"), 0};
  struct Row {
    const char* value;
    bool ok;
  };
  // The largest accepted value is 2^63 - 1, and the next number up is refused. The value counts,
  // not the number of digits, so long runs of leading zeros pass. White space and one sign may
  // come first, but nothing may follow the digits, and a minus sign is accepted only when the
  // number is zero.
  const Row rows[] = {
      {"0", true},
      {"42", true},
      {" +7", true},
      {"\t\n 8", true},
      {"-0", true},
      {"007", true},
      {"9223372036854775807", true},
      {"9223372036854775808", false},
      {"99999999999999999999999", false},
      // Values that wrap past 2^64 to small numbers when multiplied before they are checked.
      {"18446744073709551616", false},
      {"18446744073709551617", false},
      {"36893488147419103232", false},
      {"184467440737095516160", false},
      {"-00000000000000000000000", true},
      {"00000000000000000000009223372036854775807", true},
      {"-1", false},
      {"7 ", false},
      {"", false},
      {"+", false},
      {" ", false},
      {"0x10", false},
      {"1.5", false},
      {"1e3", false},
      {"--5", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    // The short form gets its value as a separate argument and the long form after '='. The empty
    // string is thus a value that is present but not a number, and must give the integer message,
    // not "needs argument". "-1" is also taken as the value although it begins with '-'.
    Outcome shortForm = ParseArgs({"-c", row.value}, kAllShort, longList, OptionParser::kArgsNone);
    Outcome longForm = ParseArgs({std::string("--max=") + row.value}, kAllShort, longList,
                                 OptionParser::kArgsNone);
    if (row.ok) {
      EXPECT_EQ(shortForm.error, "");
      EXPECT_EQ(longForm.error, "");
      // Stops the test here if nothing was stored, because the next line reads the first element.
      ASSERT_EQ(shortForm.stored.size(), 1u);
      // The text is kept as typed: " +7" comes back with its blank and sign. The parser checks the
      // number but does not convert or tidy it.
      EXPECT_EQ(std::get<2>(shortForm.stored[0]), row.value);
    } else {
      EXPECT_EQ(shortForm.error, WithUsage("Option: -c needs a non-negative integer argument."));
      EXPECT_EQ(longForm.error, WithUsage("Option: --max needs a non-negative integer argument."));
    }
  }
}

// A missing value is reported before its form is considered, so "--max" alone gets "needs
// argument" and not the integer message.
TEST(OptionParserKindsTest, MissingValuesAndFlagsAreReported) {
  const int longList[] = {Code("max"), Code("port"), Code("run"), 0};
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // A '+' option can fail in two ways: "-e" lacks the flag character and the value, while "-ex"
  // has its flag x and lacks only the value. The second message names "-e" without the flag.
  const Row rows[] = {
      {{"-b"}, WithUsage("Option: -b needs argument.")},
      {{"-c"}, WithUsage("Option: -c needs argument.")},
      {{"-d"}, WithUsage("Option: -d needs argument.")},
      {{"-e"}, WithUsage("Option: -e needs a flag and an argument.")},
      {{"-ae"}, WithUsage("Option: -e needs a flag and an argument.")},
      {{"-ex"}, WithUsage("Option: -e needs argument.")},
      {{"--max"}, WithUsage("Option: --max needs argument.")},
      {{"--port"}, WithUsage("Option: --port needs argument.")},
      {{"--run"}, WithUsage("Option: --run needs argument.")},
      {{"-z"}, WithUsage("Invalid option: -z.")},
      {{"-a", "-zap"}, WithUsage("Invalid option: -zap.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    EXPECT_EQ(ParseArgs(row.args, kAllShort, longList, OptionParser::kArgsNone).error, row.error);
  }
}

TEST(OptionParserKindsTest, AnAcceptedCodeDecidesWhatASharedNameMeans) {
  // "max" is an integer option for one command and a text option with -m for another.
  const int integerMax[] = {Code("max"), 0};
  // 2350 is the text option that shares the name "max". Code("max") finds the integer record,
  // which stands earlier in the table, yet this list gives the text meaning because 2350 comes
  // first in it. The order of the list decides, not that of the table.
  const int textMax[] = {2350, Code("max"), 0};
  const int textMaxLast[] = {Code("max"), 2350, 0};
  EXPECT_EQ(ParseArgs({"--max=big"}, "", integerMax, OptionParser::kArgsNone).error,
            WithUsage("Option: --max needs a non-negative integer argument."));
  Outcome text = ParseArgs({"--max=big"}, "", textMax, OptionParser::kArgsNone);
  EXPECT_EQ(text.error, "");
  EXPECT_EQ(text.stored, (std::vector<Stored>{{'m', 0, "big"}}));
  // The first accepted code whose record has the name wins.
  EXPECT_NE(ParseArgs({"--max=big"}, "", textMaxLast, OptionParser::kArgsNone).error, "");
}

// --- leftover arguments

TEST(OptionParserArgumentsTest, TheCountLeftIsCheckedAgainstTheAllowedFlags) {
  // Each flag is a separate bit, so they combine with '|'. "None" has a bit of its own, which
  // makes an allowed value of 0 accept no count at all, not even zero arguments.
  const int none = OptionParser::kArgsNone, one = OptionParser::kArgsOne,
            two = OptionParser::kArgsTwo, three = OptionParser::kArgsThree,
            more = OptionParser::kArgsMore;
  const std::string wrong = WithUsage("Missing/wrong number of arguments.");
  const std::string unexpected = WithUsage("Unexpected arguments.");
  struct Row {
    int allowed;
    int left;
    std::string error;
  };
  // Which message appears depends on the none flag, not on whether there are too many or too few:
  // with it a bad count is "Unexpected arguments.", without it "Missing/wrong number of
  // arguments.". So {none | more, 2} is "unexpected" although two is fewer than "more" asks for.
  // "More" starts at four.
  const Row rows[] = {
      {none, 0, ""},          {none, 1, unexpected},
      {none | one, 1, ""},    {none | one, 2, unexpected},
      {one, 0, wrong},        {one, 1, ""},
      {one, 2, wrong},        {two, 2, ""},
      {two, 1, wrong},        {three, 3, ""},
      {three, 4, wrong},      {more, 4, ""},
      {more, 9, ""},          {more, 3, wrong},
      {one | more, 2, wrong}, {one | two | three | more, 0, wrong},
      {0, 0, wrong},          {none | more, 2, unexpected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "allowed " << row.allowed << " left " << row.left);
    // The leading -y is consumed as an option, which shows that the count is taken after the
    // options and not over the whole list. The words added below do not begin with '-', so the
    // first of them ends the options.
    std::vector<std::string> args = {"-y"};
    for (int i = 0; i < row.left; ++i) args.push_back("arg" + std::to_string(i));
    Outcome o = ParseArgs(args, kTrustShort, kTrustLong, row.allowed);
    EXPECT_EQ(o.error, row.error);
    // A refused count still leaves the arguments in place for the caller.
    EXPECT_EQ(o.rest.size(), static_cast<size_t>(row.left));
  }
}

// --- --explain

TEST(OptionParserExplainTest, AloneGivesTheUsageAndEveryHelpInListOrder) {
  Outcome o = RunTrust({"--explain"});
  // The usage is added first, then one help text for each code in the order of kTrustLong. The
  // text below is the exact reverse, with --replacement at the top and the usage at the bottom.
  const std::vector<uint32_t> expected = {kUsage.code,
                                          MsgOptions::HelpDelete.code,
                                          MsgOptions::HelpForce.code,
                                          MsgOptions::HelpStatus.code,
                                          MsgOptions::HelpYes.code,
                                          MsgOptions::HelpNo.code,
                                          MsgOptions::HelpValue.code,
                                          MsgOptions::HelpReplacement.code};
  EXPECT_EQ(o.codes, expected);
  EXPECT_EQ(o.error,
            "--replacement (-r): specifies that a replacement is affected.\n"
            "--value (-i): specifies the value.\n"
            "--no (-n): causes prompts to be automatically refused.\n"
            "--yes (-y): causes prompts to be automatically accepted.\n"
            "--status (-l): specifies that status information should be displayed\n"
            "--force (-f): overrides the normal safety checks.\n"
            "--delete (-d): specifies that the object should be deleted.\n" +
                std::string(kUsage.fmt));
  // Neither --explain nor the options it describes are stored.
  EXPECT_TRUE(o.stored.empty());
}

TEST(OptionParserExplainTest, AskingAboutOneOptionGivesItsHelp) {
  struct Row {
    std::vector<std::string> args;
    std::vector<uint32_t> codes;
    // Empty means that the text is not compared; the codes are checked in each row.
    std::string error;
  };
  // Only the first option after --explain is explained, and of "-yd" only the y. Options before it
  // are parsed as usual, as in "-y --explain --force". The code order tells two failures apart: -q
  // is not an accepted option, so its error comes before the usage, while -h is accepted and only
  // the search for a long option with that character fails, after the usage was added.
  const Row rows[] = {
      {{"--explain", "--value"}, {kUsage.code, MsgOptions::HelpValue.code}, ""},
      {{"--explain", "-i"}, {kUsage.code, MsgOptions::HelpValue.code}, ""},
      {{"--explain", "-yd"}, {kUsage.code, MsgOptions::HelpYes.code}, ""},
      {{"-y", "--explain", "--force"}, {kUsage.code, MsgOptions::HelpForce.code}, ""},
      // -h is a short option without a long form: nothing to explain.
      {{"--explain", "-h"},
       {kUsage.code, MsgOptions::InvalidOption.code},
       "Invalid option: -h.\n" + std::string(kUsage.fmt)},
      {{"--explain", "-q"},
       {MsgOptions::InvalidOption.code, kUsage.code},
       WithUsage("Invalid option: -q.")},
      {{"--explain", "--bogus"},
       {MsgOptions::InvalidOption.code, kUsage.code},
       WithUsage("Invalid option: --bogus.")},
      // A second --explain is an unknown option.
      {{"--explain", "--explain"},
       {MsgOptions::InvalidOption.code, kUsage.code},
       WithUsage("Invalid option: --explain.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    Outcome o = RunTrust(row.args);
    EXPECT_EQ(o.codes, row.codes);
    if (!row.error.empty()) {
      EXPECT_EQ(o.error, row.error);
    }
  }
}

TEST(OptionParserExplainTest, OptionsWithoutHelpGiveOnlyTheUsage) {
  // Both records have a null help pointer, which adds no message and is not an error. The null
  // list tested further down differs from the -h case above: with a list, a character that no
  // listed option has is reported as invalid, but without a list the usage alone is given.
  const int noHelp[] = {Code("max"), Code("port"), 0};
  EXPECT_EQ(ParseArgs({"--explain"}, "ab", noHelp, OptionParser::kArgsNone).codes,
            std::vector<uint32_t>{kUsage.code});
  EXPECT_EQ(ParseArgs({"--explain", "--max"}, "ab", noHelp, OptionParser::kArgsNone).codes,
            std::vector<uint32_t>{kUsage.code});
  // With no long options at all a short option is explained by the usage alone.
  EXPECT_EQ(ParseArgs({"--explain", "-a"}, "ab", nullptr, OptionParser::kArgsNone).codes,
            std::vector<uint32_t>{kUsage.code});
  // Leftover arguments are not checked when explaining.
  EXPECT_EQ(ParseArgs({"--explain", "x", "y"}, "ab", noHelp, OptionParser::kArgsNone).codes,
            std::vector<uint32_t>{kUsage.code});
}

// --- limits and lookups

TEST(OptionParserLimitsTest, The257thOptionIsRefusedWithoutTheUsage) {
  // Exactly at the limit: 256 options must still fit.
  std::vector<std::string> flags(256, "-y");
  Outcome full = RunTrust(flags);
  EXPECT_EQ(full.error, "");
  EXPECT_EQ(full.stored.size(), 256u);

  flags.push_back("-n");
  Outcome over = RunTrust(flags);
  EXPECT_EQ(over.error, "Too many options on command!");
  // A single code shows that the usage was not added, which the text alone would show less
  // directly.
  EXPECT_EQ(over.codes, std::vector<uint32_t>{MsgOptions::TooManyOptions.code});

  // The limit counts options, not arguments: this is one argument holding 257 flags. The check
  // after it fills all 256 places from one argument and then overflows with a long option, so both
  // ways of storing meet the limit.
  EXPECT_EQ(RunTrust({std::string(257, 'y').insert(0, "-")}).error, "Too many options on command!");
  EXPECT_EQ(RunTrust({std::string(256, 'y').insert(0, "-"), "--value=x"}).error,
            "Too many options on command!");
}

TEST(OptionParserLimitsTest, ParsingAgainAddsToWhatIsStored) {
  OptionParser p;
  // Named and kept to the end because p holds views of these strings, and each later ParseArgs
  // call reads them again.
  std::vector<std::string> first(200, "-y");
  EXPECT_EQ(ParseArgs(first, kTrustShort, kTrustLong, OptionParser::kArgsNone, &p).error, "");
  // Stored values are views of the arguments, which must outlive their use.
  const std::vector<std::string> second = {"-n", "-iX"};
  EXPECT_EQ(ParseArgs(second, kTrustShort, kTrustLong, OptionParser::kArgsNone, &p).error, "");
  EXPECT_EQ(p.Count(), 202);
  ASSERT_NE(p.GetValue('i', 0, 0), nullptr);
  // The value sits at index 201, yet n is 0, because n counts only options with the same key and
  // flag character.
  EXPECT_EQ(p.GetValue('i', 0, 0)->ToString(), "X");
  EXPECT_EQ(ParseArgs(first, kTrustShort, kTrustLong, OptionParser::kArgsNone, &p).error,
            "Too many options on command!");
  // The failed parse began at 202, stored 54 more and stopped at the next one. What was stored
  // before the failure stays counted.
  EXPECT_EQ(p.Count(), 256);
}

TEST(OptionParserLimitsTest, GetValueCountsOccurrencesOfKeyAndFlagCharacter) {
  OptionParser p;
  // With "yi:e+", "-exP" is key 'e', flag 'x' and value "P". The null long list means that only
  // short options are known.
  const std::vector<std::string> args = {"-i", "A", "-y", "-iB", "-exP", "-eyQ", "-exR"};
  EXPECT_EQ(ParseArgs(args, "yi:e+", nullptr, OptionParser::kArgsNone, &p).error, "");
  struct Row {
    int key;
    int flag;
    int n;
    const char* expected;  // null: none
  };
  // The flag character is part of the match: asking for 'e' with 'x' and n = 1 skips the "Q"
  // stored under 'y' and finds "R", and asking for 'e' with 0 finds nothing. A negative n gives
  // null, as does one past the last match.
  const Row rows[] = {
      {'i', 0, 0, "A"},     {'i', 0, 1, "B"},       {'i', 0, 2, nullptr}, {'y', 0, 0, "true"},
      {'y', 0, 1, nullptr}, {'e', 'x', 0, "P"},     {'e', 'x', 1, "R"},   {'e', 'y', 0, "Q"},
      {'e', 0, 0, nullptr}, {'e', 'z', 0, nullptr}, {'n', 0, 0, nullptr}, {'i', 0, -1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << static_cast<char>(row.key) << " " << row.flag << " " << row.n);
    const StrPtr* v = p.GetValue(row.key, row.flag, row.n);
    if (!row.expected) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->ToString(), row.expected);
    }
  }
}

TEST(LongOptionTableTest, TrustRecordsAreExactAndCodesAreUnique) {
  struct Row {
    const char* name;
    int code;
    int shortChar;
    int kind;
    const ErrorId* help;
  };
  // The codes equal the kOpt constants that make up kTrustLong; 1175, for example, is kOptValue.
  // If the two drifted apart, the trust command would accept the wrong option or none.
  const Row rows[] = {
      {"delete", 100, 'd', kOptionFlag, &MsgOptions::HelpDelete},
      {"force", 102, 'f', kOptionFlag, &MsgOptions::HelpForce},
      {"status", 1121, 'l', kOptionFlag, &MsgOptions::HelpStatus},
      {"yes", 1173, 'y', kOptionFlag, &MsgOptions::HelpYes},
      {"no", 1174, 'n', kOptionFlag, &MsgOptions::HelpNo},
      {"value", 1175, 'i', kOptionValue, &MsgOptions::HelpValue},
      {"replacement", 1176, 'r', kOptionFlag, &MsgOptions::HelpReplacement},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LongOption* rec = FindLongOptionByCode(row.code);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->name, row.name);
    EXPECT_EQ(rec->shortChar, row.shortChar);
    EXPECT_EQ(rec->kind, row.kind);
    // Compares addresses, so the record must point at this very message and not at one with equal
    // text.
    EXPECT_EQ(rec->help, row.help);
    // The lookup by name must reach the same record, so no earlier record in the table may carry
    // one of these names.
    EXPECT_EQ(FindLongOption(row.name), rec);
  }

  std::set<int> codes;
  std::set<std::string> names;
  // The kinds '+' and '.' are left out because they exist only for short options.
  const std::set<int> kinds = {kOptionFlag, kOptionValue, kOptionInteger, kOptionOptional,
                               kOptionLast};
  // The count leaves out the end record. Its null name must not be reached here, since a string
  // cannot be built from it for the set of names.
  for (int i = 0; i < LongOptionCount(); ++i) {
    const LongOption& rec = kLongOptions[i];
    SCOPED_TRACE(rec.name);
    // A lookup by code returns the first match, so a second record with the same code could never
    // be found.
    EXPECT_TRUE(codes.insert(rec.code).second) << "code " << rec.code << " twice";
    // A code of 0 would end a list of accepted codes early.
    EXPECT_GT(rec.code, 0);
    EXPECT_TRUE(kinds.count(rec.kind));
    // A code at or above 256 can't be mistaken for an option character stored as a key.
    if (!rec.shortChar) {
      // "delete" has code 100, which is also the character 'd' in ASCII, but it has a short form
      // and is stored under that, so it is exempt.
      EXPECT_GE(rec.code, 256);
    }
    names.insert(rec.name);
  }
  // Counts distinct names, not records: a new record under an existing name leaves it unchanged,
  // while a new name raises it.
  EXPECT_EQ(names.size(), 350u);
  // The parser handles --explain itself. That it has no record is why a second --explain is
  // reported as an invalid option.
  EXPECT_EQ(FindLongOption("explain"), nullptr);
  EXPECT_STREQ(kLongOptions[0].name, "change");
}

TEST(MsgOptionsRecordsTest, CodesCarrySeverityAndArgumentCount) {
  struct Row {
    const ErrorId* id;
    int severity;
    int args;
    int subcode;
  };
  // The messages with one argument are those that name the option at fault. Help texts are only
  // informational, so it is the usage message that makes an --explain parse count as failed.
  const Row rows[] = {
      {&MsgOptions::TooManyOptions, E_FATAL, 0, 3},
      {&MsgOptions::InvalidOption, E_FAILED, 1, 4},
      {&MsgOptions::NeedsArgument, E_FAILED, 1, 5},
      {&MsgOptions::NeedsFlagAndArgument, E_FAILED, 1, 0x17},
      {&MsgOptions::NeedsNonNegativeInteger, E_FAILED, 1, 0x21},
      {&MsgOptions::UnexpectedArguments, E_FAILED, 0, 6},
      {&MsgOptions::WrongArgumentCount, E_FAILED, 0, 7},
      {&MsgOptions::HelpValue, E_INFO, 0, 905},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id->fmt);
    EXPECT_EQ(row.id->Severity(), row.severity);
    EXPECT_EQ(row.id->ArgCount(), row.args);
    EXPECT_EQ(row.id->SubSystem(), 1);
    EXPECT_EQ(row.id->SubCode(), row.subcode);
  }
}

}  // namespace
