// The console user's output, error and message behaviour, with the standard streams captured.
#include "client/api/clientuser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "client/testing/console_capture.h"
#include "client/testing/recording_user.h"
#include "files/filesys.h"
#include "platform/testing/scoped_env.h"
#include "support/error.h"
#include "support/interrupts.h"
#include "support/messages/msgclientuser.h"
#include "support/messages/msgsupport.h"
#include "support/strbufdict.h"

namespace {

using client::testing::ConsoleCapture;
using platform::testing::TempDir;

// Records outside the catalog with the generic codes the level character is built from.
const ErrorId kInfoGeneric1 = {0x10010000 | (9 << 10) | 1, "generic one"};
// This record comes out at level '0', without a prefix, where kInfoGeneric1 comes out at level
// '1'.
const ErrorId kInfoPlain = {0x10000000 | (9 << 10) | 2, "plain info"};
const ErrorId kFailedPlain = {0x30000000 | (9 << 10) | 3, "plain failure"};
// A second failure with its own code and text, so that a test with two stacked errors can tell
// their order.
const ErrorId kFailedSecond = {0x30000000 | (9 << 10) | 4, "second failure"};

// Any stat failure counts as absent, not just a missing file.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The temporary stream closes at the end of the statement, so the content is on disk when this
// returns.
void MakeFile(const std::string& path) { std::ofstream(path) << "edited\n"; }

// Exposes the edit-file recording that the console editor does once it ran.
class EditingUser : public ClientUser {
 public:
  using ClientUser::SetEditFile;
};

// --- Output

TEST(ClientUserOutputTest, InfoLevelsPrefixesAndSilence) {
  // Levels '3' and 'R' stand for the characters without a prefix of their own: the text is still
  // printed, just plain. The silent rows must print nothing, not even the newline.
  struct Case {
    char level;
    bool silent;
    const char* want;
  } cases[] = {
      {'0', false, "text\n"}, {'1', false, "... text\n"}, {'2', false, "... ... text\n"},
      {'3', false, "text\n"}, {'R', false, "text\n"},     {'1', true, ""},
      {'0', true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.level) + (c.silent ? " silent" : ""));
    // A new user for each row, because SetSilent cannot be switched off again.
    ClientUser user;
    if (c.silent) user.SetSilent();
    ConsoleCapture cap;
    int rc = user.OutputInfoStatus(c.level, "text");
    cap.Finish();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cap.Out(), c.want);
    EXPECT_EQ(cap.Err(), "");
  }
}

TEST(ClientUserOutputTest, ErrorFlushesOutputFirstAndAddsNoNewline) {
  ClientUser user;
  // With both streams merged into one, their relative order becomes visible. Without the flush in
  // OutputError, the buffered "first" could land after "second".
  ConsoleCapture cap("", /*mergeErrors=*/true);
  user.OutputInfo('0', "first");
  user.OutputErrorStatus("second");
  user.OutputText("third", 5);
  cap.Finish();
  // The only newline belongs to OutputInfo; neither the error nor the text gets one added.
  EXPECT_EQ(cap.Out(), "first\nsecondthird");
}

TEST(ClientUserOutputTest, TextIsWrittenByLengthIncludingNuls) {
  ClientUser user;
  ConsoleCapture cap;
  // Length 4 covers a, NUL, b and the newline. Output that stopped at the NUL would give one byte,
  // and output that ignored the length would add "cut".
  EXPECT_EQ(user.OutputTextStatus("a\0b\ncut", 4), 0);
  cap.Finish();
  EXPECT_EQ(cap.Out(), std::string("a\0b\n", 4));
}

TEST(ClientUserOutputTest, BinarySwitchesOnlyOnChange) {
  ClientUser user;
  std::vector<int> modes;
  ConsoleCapture cap;
  // The first 5 turns binary mode on, the second leaves it alone, 0 turns it off and the last 5
  // turns it on again.
  for (int length : {5, 5, 0, 5}) {
    user.OutputBinaryStatus("12345", length);
    modes.push_back(user.BinaryOutput());
  }
  cap.Finish();
  EXPECT_EQ(modes, (std::vector<int>{1, 1, 0, 1}));
  // Three blocks of five characters: the zero-length call changes the mode but writes nothing.
  EXPECT_EQ(cap.Out(), "123451234512345");
}

// Covers the skipped names, the two prefixes and the closing empty line, which appears even for a
// record with no variables. A variable with an empty value keeps the space after its name, as in
// "... ... other ".
TEST(ClientUserOutputTest, StatLinesByName) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    const char* want;
  } cases[] = {
      {{{"func", "client-FstatInfo"}}, "\n"},
      {{{"depotFile", "//a/b"}, {"func", "x"}, {"otherOpen", "2"}, {"specFormatted", ""}},
       "... depotFile //a/b\n... ... otherOpen 2\n\n"},
      // The prefix is the first five characters alone; a shorter name is a plain variable.
      {{{"otherLock0", "u@c"}, {"othe", "v"}, {"another", "w"}, {"other", ""}},
       "... ... otherLock0 u@c\n... othe v\n... another w\n... ... other \n\n"},
      {{}, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    StrBufDict record;
    for (auto& [name, value] : c.vars) record.StoreValue(StrPtr(name), StrPtr(value));
    ClientUser user;
    ConsoleCapture cap;
    user.OutputStat(&record);
    cap.Finish();
    EXPECT_EQ(cap.Out(), c.want);
  }
}

TEST(ClientUserOutputTest, StatKeepsThePlainEmptyLineWhenOnlyInfoStatusIsReplaced) {
  // The closing empty line goes through OutputInfo itself, not its Status twin.
  class CountingUser : public ClientUser {
   public:
    // Counts the call and then defers to the base, so the printed output stays the same as without
    // the override.
    int OutputInfoStatus(char level, const char* text) override {
      ++statusCalls;
      return ClientUser::OutputInfoStatus(level, text);
    }
    int statusCalls = 0;
  } user;
  StrBufDict record;
  record.StoreValue(StrPtr("a"), StrPtr("1"));
  ConsoleCapture cap;
  user.OutputStat(&record);
  cap.Finish();
  // One call for the variable "a". A count of 2 would mean the closing line had gone through the
  // Status form as well.
  EXPECT_EQ(user.statusCalls, 1);
  EXPECT_EQ(cap.Out(), "... a 1\n\n");
}

TEST(ClientUserOutputTest, HelpLinesEachEndWithNewline) {
  // The empty string in the middle must print as a blank line; only the null pointer ends the
  // list.
  const char* lines[] = {"one", "", "three", nullptr};
  ClientUser user;
  ConsoleCapture cap;
  EXPECT_EQ(user.ShowHelpStatus(lines), 0);
  cap.Finish();
  EXPECT_EQ(cap.Out(), "one\n\nthree\n");
}

// --- Errors and messages

TEST(ClientUserMessageTest, HandleErrorWritesNewestFirstWithFinalNewline) {
  Error e;
  e.Set(kFailedPlain);
  e.Set(kFailedSecond);
  ClientUser user;
  ConsoleCapture cap;
  user.HandleError(&e);
  cap.Finish();
  EXPECT_EQ(cap.Out(), "");
  EXPECT_EQ(cap.Err(), "second failure\nplain failure\n");
}

// Checks both the stream and the prefix: info goes to stdout with its generic code as the level, a
// failure goes to stderr. The other stream must stay empty in each case.
TEST(ClientUserMessageTest, RoutesBySeverityWithGenericAsLevel) {
  struct Case {
    const ErrorId* id;
    const char* out;
    const char* err;
  } cases[] = {
      {&kInfoPlain, "plain info\n", ""},
      {&kInfoGeneric1, "... generic one\n", ""},
      {&kFailedPlain, "", "plain failure\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id->fmt);
    Error e;
    e.Set(*c.id);
    ClientUser user;
    ConsoleCapture cap;
    user.Message(&e);
    cap.Finish();
    EXPECT_EQ(cap.Out(), c.out);
    EXPECT_EQ(cap.Err(), c.err);
  }
}

// When an Error holds several messages, the one set first decides about the file. SpecNotCorrected
// set after a plain info therefore does not save it, and SpecError set after another failure does
// not delete it.
TEST(ClientUserMessageTest, EditFileKeptOrDeletedByTheFirstMessage) {
  struct Case {
    const char* name;
    std::vector<const ErrorId*> ids;  // in the order they are set
    bool kept;
  } cases[] = {
      {"info giving up keeps", {&MsgClientUser::SpecNotCorrected}, true},
      {"other info deletes", {&kInfoPlain}, false},
      {"giving up only second deletes", {&kInfoPlain, &MsgClientUser::SpecNotCorrected}, false},
      {"spec error deletes", {&MsgClientUser::SpecError}, false},
      {"other failure keeps", {&kFailedPlain}, true},
      {"spec error only second keeps", {&kFailedPlain, &MsgClientUser::SpecError}, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "form.txt";
    // Made anew for each row, since a row may have deleted the file of the one before.
    MakeFile(path);
    Error e;
    for (const ErrorId* id : c.ids) {
      e.Set(*id);
      // An argument is added only where the message's format takes one; the plain records of this
      // test have none.
      if (id->ArgCount()) e.AddTextArg("client");
    }
    EditingUser user;
    user.SetEditFile(StrPtr(path.c_str()));
    ConsoleCapture cap;
    user.Message(&e);
    cap.Finish();
    EXPECT_EQ(Exists(path), c.kept);
    // The user forgets the name in both outcomes, so a second message would find no file to act
    // on.
    EXPECT_TRUE(user.EditFile().Empty());
    std::string keptNote = "Edited File " + path + " kept due to errors.\n";
    // The note about the kept file must appear exactly when the file was kept, and name its path.
    EXPECT_EQ(cap.Err().find(keptNote) != std::string::npos, c.kept) << cap.Err();
    // The message itself is still reported, whatever becomes of the file.
    StrBuf text;
    // The Error can be formatted again after Message has run, because the unlink succeeds in these
    // rows and adds nothing to it.
    e.Fmt(&text);
    EXPECT_NE((cap.Out() + cap.Err()).find(text.Text()), std::string::npos);
    // Clears away a kept file; after a row that deleted it, this fails harmlessly.
    unlink(path.c_str());
  }
}

TEST(ClientUserMessageTest, EditFileUnlinkFailureGoesIntoTheMessageError) {
  TempDir dir;
  // Because the file does not exist, the unlink that follows an info message has to fail.
  std::string path = dir / "gone.txt";  // never made
  Error e;
  e.Set(kInfoPlain);
  EditingUser user;
  user.SetEditFile(StrPtr(path.c_str()));
  ConsoleCapture cap;
  user.Message(&e);
  cap.Finish();
  // An info message alone leaves Test false, as NoEditFileTouchesNothing shows, so a true result
  // here comes from the failed unlink.
  EXPECT_TRUE(e.Test());
  EXPECT_NE(e.FmtText().ToString().find(path), std::string::npos) << e.FmtText().Text();
  // The name is dropped even though the deletion failed, so it is not tried again.
  EXPECT_TRUE(user.EditFile().Empty());
}

// The file here is never handed to the user, so Message must leave it alone and add nothing to the
// Error.
TEST(ClientUserMessageTest, NoEditFileTouchesNothing) {
  TempDir dir;
  std::string path = dir / "other.txt";
  MakeFile(path);
  Error e;
  e.Set(kInfoPlain);
  ClientUser user;
  ConsoleCapture cap;
  user.Message(&e);
  cap.Finish();
  EXPECT_TRUE(Exists(path));
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(cap.Out(), "plain info\n");
}

// A host that overrides only the plain operations must still be reached when the Status forms are
// called, because the base versions forward to them and return 0.
TEST(ClientUserMessageTest, StatusOperationsReachTheHostsPlainOverrides) {
  client::testing::RecordingClientUser user;
  Error info, failed;
  info.Set(kInfoGeneric1);
  failed.Set(kFailedPlain);
  user.Message(&info);
  user.Message(&failed);
  // Length 2 of "abc" must reach the host as "ab", so the forwarding has to pass the length along
  // unchanged.
  EXPECT_EQ(user.OutputTextStatus("abc", 2), 0);
  EXPECT_EQ(user.OutputBinaryStatus("xyz", 3), 0);
  EXPECT_EQ(user.OutputErrorStatus("raw"), 0);
  EXPECT_EQ(user.OutputInfoStatus('2', "note"), 0);
  EXPECT_EQ(user.Events(),
            (std::vector<std::string>{"info 1 generic one", "error error plain failure", "text ab",
                                      "binary xyz", "outputError raw", "info 2 note"}));
  // Only the failed message arrives as an Error object. The info message comes as a level and
  // text, and the raw error as plain text.
  ASSERT_EQ(user.Errors().size(), 1u);
  EXPECT_TRUE(user.Errors()[0]->CheckId(kFailedPlain));
}

// --- Files, progress, the rest

TEST(ClientUserFactoriesTest, FileMakesTheVariantOfTheType) {
  ClientUser user;
  struct Case {
    uint32_t type;
    bool made;
  } cases[] = {
      {TYPE_TEXT, true},     {TYPE_BINARY, true}, {TYPE_UNICODE, true},
      {TYPE_UTF16, true},    {TYPE_UTF8, true},   {TYPE_BINARY | TYPE_C_GZIP, true},
      {TYPE_SPECIAL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<FileSys> f(user.File(c.type));
    ASSERT_EQ(f != nullptr, c.made);
    // The object is of the factory's class for the word, not a stand-in.
    if (f) {
      // typeid on the dereferenced base pointer gives the class of the actual object. Its name may
      // be mangled, so the variant's name is looked for inside it instead of compared for
      // equality.
      const FileSys* made = f.get();
      std::string className = typeid(*made).name();
      EXPECT_NE(className.find(FileSys::VariantName(FileSys::VariantForType(c.type))),
                std::string::npos)
          << className;
    }
  }
}

// Does nothing; it exists so that a factory can return something other than null.
class StubProgress : public ClientProgress {
 public:
  void SetDescription(const StrPtr&, int) override {}
  void SetTotal(int) override {}
  int Update(int) override { return 0; }
  void Done(int) override {}
};

// Records each type it is asked for, which shows both whether CreateSizedProgress reached the
// factory and what it passed on. The caller owns the returned object.
class ProgressUser : public ClientUser {
 public:
  ClientProgress* CreateProgress(int type) override {
    types.push_back(type);
    return new StubProgress;
  }
  std::vector<int> types;
};

TEST(ClientUserFactoriesTest, SizedProgressFromOneKilobyte) {
  struct Case {
    int64_t size;
    // Values on both sides of the limit, one too large for 32 bits to show that the size is not
    // cut down, and a negative one.
    bool made;
  } cases[] = {{0, false}, {1023, false}, {1024, true}, {int64_t{1} << 40, true}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ProgressUser user;
    std::unique_ptr<ClientProgress> p(user.CreateSizedProgress(7, c.size));
    EXPECT_EQ(p != nullptr, c.made);
    // A refused size must not reach the factory at all, and an accepted one must pass the type 7
    // through once.
    EXPECT_EQ(user.types, c.made ? std::vector<int>{7} : std::vector<int>{});
  }
  ClientUser console;
  // The size is large enough here, but the console's own CreateProgress makes no indicator, so the
  // result is still null.
  EXPECT_EQ(console.CreateSizedProgress(1, 4096), nullptr);
}

// The counters go up in the destructors, so each deletion by the user can be seen and a missing
// one is noticed.
TEST(ClientUserStateTest, AttachedObjectsAreOwned) {
  struct CountedTransfer : ClientTransfer {
    explicit CountedTransfer(int* gone) : gone_(gone) {}
    ~CountedTransfer() override { ++*gone_; }
    int Transfer(ClientApi*, ClientUser*, const char*, StrArray*, StrDict*, int, Error*) override {
      return 0;
    }
    int* gone_;
  };
  struct Sso : SsoHandler {
    explicit Sso(int* gone) : gone_(gone) {}
    ~Sso() override { ++*gone_; }
    int Authorize(StrDict*, int, StrBuf*) override { return kNotHandled; }
    int* gone_;
  };
  // Declared outside the block because the attached objects write to them while the user is being
  // destroyed.
  int transfersGone = 0, handlersGone = 0;
  {
    ClientUser user;
    EXPECT_EQ(user.AttachedTransfer(), nullptr);
    EXPECT_EQ(user.AttachedSsoHandler(), nullptr);
    auto* first = new CountedTransfer(&transfersGone);
    user.AttachTransfer(first);
    user.AttachTransfer(first);  // the same one again stays alive
    EXPECT_EQ(transfersGone, 0);
    user.AttachTransfer(new CountedTransfer(&transfersGone));
    // Attaching a different transfer deletes the one held before it.
    EXPECT_EQ(transfersGone, 1);
    auto* sso = new Sso(&handlersGone);
    user.AttachSsoHandler(sso);
    EXPECT_EQ(user.AttachedSsoHandler(), sso);
  }
  // The replaced transfer and the one still attached at the end make two; the handler was attached
  // once and deleted once.
  EXPECT_EQ(transfersGone, 2);
  EXPECT_EQ(handlersGone, 1);
}

TEST(ClientUserStateTest, DefaultsAndSetters) {
  ClientUser user;
  EXPECT_EQ(user.ProgressIndicator(), 0);
  EXPECT_EQ(user.ProgressFromThreads(), 0);
  EXPECT_EQ(user.ReservedFlag(), 0);
  EXPECT_EQ(user.CanPromptInteractively(), 0);
  StrBufDict record;
  EXPECT_EQ(user.OutputStatPartial(&record), 0);
  user.SetTerminalCharSet(3);
  EXPECT_EQ(user.TerminalCharSet(), 3);
  user.SetVarList(&record);
  // The user hands back the very pointer it was given, not a copy of the dictionary.
  EXPECT_EQ(user.VarList(), &record);

  // Interactive, but silent: never interactive whatever the streams are.
  ClientUser interactive(1);
  // Silence alone is enough to refuse prompting, so the result does not depend on whether the test
  // runs at a terminal.
  interactive.SetSilent();
  EXPECT_EQ(interactive.CanPromptInteractively(), 0);
}

TEST(ClientUserStateTest, DisableTmpCleanupSetsExitAtOnce) {
  // The flag belongs to the process, not to a user, so the test has to start with it clear for its
  // result to mean anything.
  ASSERT_FALSE(InterruptDispatcher::ExitsAtOnce());
  ClientUser user;
  user.DisableTmpCleanup();
  // The value is saved and the flag cleared before the check, so that even a failing check leaves
  // nothing set for later tests.
  bool set = InterruptDispatcher::ExitsAtOnce();
  InterruptDispatcher::ClearExitAtOnce();
  EXPECT_TRUE(set);
}

// --- The tools this build does not have

}  // namespace
