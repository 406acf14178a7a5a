// Tests of the file abstraction: the factory's choice of variant, the type word's fields,
// permission modes, path flags, delete-on-close (on destruction and on Ctrl-C) and the defaults of
// the base.
#include "files/filesys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "files/digest.h"
#include "files/fileioappend.h"
#include "files/fileioapple.h"
#include "files/fileiobinary.h"
#include "files/fileiobuffer.h"
#include "files/fileiocompress.h"
#include "files/fileiodir.h"
#include "files/fileioempty.h"
#include "files/fileiosymlink.h"
#include "files/fileiounicode.h"
#include "files/testing/file_test_util.h"
#include "platform/testing/scoped_env.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/interrupts.h"
#include "support/messages/msgfiles.h"
#include "support/messages/msgos.h"
#include "support/strarray.h"
#include "support/strdict.h"
#include "support/testing/scoped_tunable.h"
#include "support/tunables.h"

namespace {

using files::testing::Exists;
using files::testing::ReadFile;
using files::testing::TempDir;
using files::testing::WriteFile;
using platform::testing::ScopedEnv;
using support::testing::ScopedTunable;

// Gives the caller an owned object with its path set, or null when the factory refuses the type
// word; the null check is there because SetPath needs an object to work on. The tests that use it
// pass words the factory builds, so they dereference the result without checking it again.
std::unique_ptr<FileSys> MakeFile(uint32_t type, const std::string& path) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(type));
  if (f) f->SetPath(StrPtr(path.c_str()));
  return f;
}

// --- The factory

struct FactoryRow {
  // The low four bits give the kind and the higher bits modify it: 0x0C02 is kind 2, binary, with
  // both compression bits set.
  uint32_t type;
  const char* variant;  // the class the factory chooses
  bool built;           // whether the factory makes an object for the word
};

// Every variant the factory knows, and words it must refuse (null): a word that names no variant
// must not be handed something that behaves like another kind of file.
const FactoryRow kFactoryRows[] = {
    {0x0001, "FileIOBuffer", true},    // text
    {0x3001, "FileIOBuffer", true},    // settings files: CRLF text
    {0x4001, "FileIOBuffer", true},    // ticket files
    {0x5001, "FileIOBuffer", true},    // unlisted line ending
    {0x0002, "FileIOBinary", true},    //
    {0x0022, "FileIOBinary", true},    // lock file: exclusive create
    {0x0042, "FileIOBinary", true},    // sync
    {0x0102, "FileIOBinary", true},    // executable binary
    {0x3002, "FileIOBinary", true},    // a line ending does not change a binary file
    {0x0402, "FileIOCompress", true},  // stored raw through the compressing layer
    {0x0802, "FileIOCompress", true},  // gzip
    {0x0C02, "FileIOCompress", true},  // gunzip
    {0x0005, "FileIODir", true},       //
    {0x0007, "FileIOResource", true},  //
    {0x000B, "FileIOEmpty", true},     //
    {0x000C, "FileIOUnicode", true},   //
    {0x000E, "FileIOUTF16", true},     //
    {0x000F, "FileIOUTF8", true},      //
    {0x0011, "FileIOAppend", true},    // appended text
    {0x0201, "FileIOApple", true},     // a text kind with a resource fork
    {0x0202, "FileIOApple", true},     // "apple"
    {0x0301, "FileIOApple", true},     //
    {0x0302, "FileIOApple", true},     // "apple+x"
    {0x3202, "FileIOApple", true},     // a line ending does not change the pair
    {0x0000, "none", false},           //
    {0x0003, "none", false},           //
    {0x0004, "none", false},           //
    {0x0008, "none", false},           // detection results are never made
    {0x0009, "none", false},           //
    {0x000A, "none", false},           //
    {0x000D, "none", false},           //
    {0x0012, "none", false},           // append only goes with text
    {0x0015, "none", false},           //
    {0x0203, "none", false},           // apple only goes with text or binary
    {0x0211, "none", false},           //
};

// The most derived class of a file object among the variants this build has.
const char* ClassOf(FileSys* f) {
  // A dynamic_cast also succeeds for a base class, so the order of these checks matters and the
  // first match wins. A new variant has to be tested ahead of any class it derives from, or it is
  // reported under the name of its base.
  if (dynamic_cast<FileIOApple*>(f)) return "FileIOApple";
  if (dynamic_cast<FileIOUTF8*>(f)) return "FileIOUTF8";
  if (dynamic_cast<FileIOUTF16*>(f)) return "FileIOUTF16";
  if (dynamic_cast<FileIOUnicode*>(f)) return "FileIOUnicode";
  if (dynamic_cast<FileIOAppend*>(f)) return "FileIOAppend";
  if (dynamic_cast<FileIOBuffer*>(f)) return "FileIOBuffer";
  if (dynamic_cast<FileIODir*>(f)) return "FileIODir";
  if (dynamic_cast<FileIOResource*>(f)) return "FileIOResource";
  if (dynamic_cast<FileIOCompress*>(f)) return "FileIOCompress";
  if (dynamic_cast<FileIOBinary*>(f)) return "FileIOBinary";
  if (dynamic_cast<FileIOSymlink*>(f)) return "FileIOSymlink";
  if (dynamic_cast<FileIOEmpty*>(f)) return "FileIOEmpty";
  // No row of the factory table uses this name, so an object of an unlisted class fails the
  // comparison instead of passing for a known one.
  return "other";
}

// For each row the choice of variant, its name, its availability and the object really made have
// to agree, so a change to one of the factory's functions without the others fails here.
TEST(FileSysFactoryTest, ChoosesTheVariantForEachTypeWord) {
  for (const FactoryRow& row : kFactoryRows) {
    SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << row.type << " -> " << row.variant);
    FileSysVariant v = FileSys::VariantForType(row.type);
    EXPECT_STREQ(FileSys::VariantName(v), row.variant);
    EXPECT_EQ(FileSys::VariantAvailable(v), row.built);
    std::unique_ptr<FileSys> f(FileSys::MakeForType(row.type));
    if (!row.built) {
      EXPECT_EQ(f, nullptr) << "a variant that is not built must not be handed out";
      // The checks below dereference the object, and for a refused word there is none.
      continue;
    }
    ASSERT_NE(f, nullptr);
    // The object keeps the whole type word, modifier bits included: a file made for 0x0102 still
    // holds 0x0102, not just kind 2.
    EXPECT_EQ(f->type_, row.type);
    EXPECT_STREQ(ClassOf(f.get()), row.variant);
  }
}

// The support check comes first because the choice for TYPE_SYMLINK depends on it: without link
// support the same word leads to a binary file, as the death test below shows.
TEST(FileSysFactoryTest, LinksUseTheLinkVariantWhereLinksCanBeMade) {
  // The test main points TMPDIR at a private directory, where a link can be made.
  ASSERT_TRUE(FileSys::SymlinksSupported());
  EXPECT_EQ(FileSys::VariantForType(TYPE_SYMLINK), FileSysVariant::kFileIOSymlink);
  EXPECT_TRUE(FileSys::VariantAvailable(FileSysVariant::kFileIOSymlink));
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_SYMLINK));
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(ClassOf(f.get()), "FileIOSymlink");
}

// Runs in a fresh process (the probe runs once per process): no usable temporary directory.
[[noreturn]] void LinkProbeWithoutTempDir() {
  // Has to run before anything in this process asks about links, since a later change of the
  // directory would not alter an answer already found. The last argument makes setenv replace a
  // TEMP that is already set.
  setenv("TEMP", "/nonexistent-z7-dir", 1);
  bool ok = !FileSys::SymlinksSupported() &&
            FileSys::VariantForType(TYPE_SYMLINK) == FileSysVariant::kFileIOBinary;
  std::unique_ptr<FileSys> f(FileSys::MakeForType(TYPE_SYMLINK));
  // The fallback changes the class but not the word: the binary object still says TYPE_SYMLINK, so
  // code reading type_ sees that a link was asked for. Testing f first keeps the dereference from
  // running on null.
  ok = ok && f && dynamic_cast<FileIOBinary*>(f.get()) && f->type_ == TYPE_SYMLINK;
  // The exit code is the child's way to report its result, as the parent checks nothing else.
  // _Exit ends the process without running destructors of static objects or exit handlers.
  std::_Exit(ok ? 0 : 1);
}

TEST(FileSysFactoryDeathTest, LinksBecomeBinaryFilesWhereLinksCannotBeMade) {
  // The threadsafe style runs the test binary again for the child. A plain fork would inherit the
  // probe's answer if an earlier test in this process had already asked for it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LinkProbeWithoutTempDir(), testing::ExitedWithCode(0), "");
}

TEST(FileSysFactoryTest, MakeOwnedFillsAndEmptiesTheHolder) {
  std::unique_ptr<FileSys> holder;
  FileSys::MakeOwned(&holder, TYPE_BINARY);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->type_, static_cast<uint32_t>(TYPE_BINARY));
  // Kind 3 names no variant, so the holder must end up empty; keeping the binary file from the
  // call above would leave the caller with an object of the wrong type.
  FileSys::MakeOwned(&holder, 3);
  EXPECT_EQ(holder, nullptr);
}

// --- Type words

struct TypeRow {
  uint32_t type;
  uint32_t kind;
  bool append, exclusive, sync, executable, apple;
  // 1 is gzip (0x0800) and 2 is gunzip (0x0C00). Raw storage (0x0400) gives 0, the same as no
  // compression bits at all, so this field alone cannot tell the two apart.
  int compressMode;
  // Taken from the top four bits. Values 0 and 1 give LF here, 2 CR, 3 CRLF and 4 LFAny; the
  // unlisted values tried, 5 and 15, give CRLF.
  LineEndMode lineEnd;
};

// The rows with a single modifier bit show that it sets its own field and no other, while 0xFFFF
// sets them all together. For example 0x0301 splits into kind 1, 0x0100 for executable and 0x0200
// for apple.
const TypeRow kTypeRows[] = {
    {0x0001, 1, false, false, false, false, false, 0, LineEndLF},  // local line ending: LF here
    {0x0002, 2, false, false, false, false, false, 0, LineEndLF},
    {0x0011, 1, true, false, false, false, false, 0, LineEndLF},
    {0x0022, 2, false, true, false, false, false, 0, LineEndLF},
    {0x0042, 2, false, false, true, false, false, 0, LineEndLF},
    {0x0102, 2, false, false, false, true, false, 0, LineEndLF},
    {0x0301, 1, false, false, false, true, true, 0, LineEndLF},
    {0x0402, 2, false, false, false, false, false, 0, LineEndLF},  // raw: no compression step
    {0x0802, 2, false, false, false, false, false, 1, LineEndLF},
    {0x0C02, 2, false, false, false, false, false, 2, LineEndLF},
    {0x1001, 1, false, false, false, false, false, 0, LineEndLF},
    {0x2001, 1, false, false, false, false, false, 0, LineEndCR},
    {0x3001, 1, false, false, false, false, false, 0, LineEndCRLF},
    {0x4001, 1, false, false, false, false, false, 0, LineEndLFAny},
    {0x5001, 1, false, false, false, false, false, 0, LineEndCRLF},
    {0xF00F, 15, false, false, false, false, false, 0, LineEndCRLF},
    {0xFFFF, 15, true, true, true, true, true, 2, LineEndCRLF},
    {0x0080, 0, false, false, false, false, false, 0, LineEndLF},  // bit 7 means nothing
};

TEST(FileSysTypeTest, DecodesEveryField) {
  for (const TypeRow& row : kTypeRows) {
    SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << row.type);
    FileSysTypeFields f = DecodeFileSysType(row.type);
    EXPECT_EQ(f.kind, row.kind);
    EXPECT_EQ(f.append, row.append);
    EXPECT_EQ(f.exclusive, row.exclusive);
    EXPECT_EQ(f.sync, row.sync);
    EXPECT_EQ(f.executable, row.executable);
    EXPECT_EQ(f.apple, row.apple);
    EXPECT_EQ(f.compressMode, row.compressMode);
    // The raw bits are kept beside the mode, which is how 0x0402 stays distinct from 0x0002: both
    // have mode 0, but the first has compressBits 0x0400.
    EXPECT_EQ(f.compressBits, row.type & 0x0C00);
    EXPECT_EQ(f.lineEnd, row.lineEnd);
    // The line ending can also be had without a full decode, and both ways have to give the same
    // answer.
    EXPECT_EQ(LineEndModeForType(row.type), row.lineEnd);
  }
}

// These words end up in messages users see: a failed open reports the mode text followed by the
// path, which the exclusive create test below looks for.
TEST(FileSysTypeTest, OpenModeTexts) {
  EXPECT_STREQ(FileOpenModeText(FOM_READ), "open for read");
  EXPECT_STREQ(FileOpenModeText(FOM_WRITE), "open for write");
  EXPECT_STREQ(FileOpenModeText(FOM_RW), "open for read/write");
  EXPECT_STREQ(FileOpenModeText(FOM_UWRITE), "open for untranslated write");
}

// --- Permissions

struct PermRow {
  // Signed, because the table also tries -1.
  int kind;
  unsigned plain;  // mode for a type without TYPE_M_EXEC
  unsigned exec;   // mode with TYPE_M_EXEC
};

// Modes before the creation mask is taken off. TYPE_M_EXEC turns 0444 into 0555 and 0666 into
// 0777, yet leaves PERM_RW_PRIVATE at 0600. The two rows with plain numbers, 6 and -1, get the
// same modes as PERM_RW.
const PermRow kPermRows[] = {
    {PERM_RO, 0444, 0555},
    {PERM_RW, 0666, 0777},
    {PERM_RO_PRIVATE, 0400, 0500},
    {PERM_RX_PRIVATE, 0500, 0500},
    {PERM_RW_PRIVATE, 0600, 0600},
    {PERM_RWX_PRIVATE, 0700, 0700},
    {6, 0666, 0777},
    {-1, 0666, 0777},
};

TEST(FileSysPermsTest, KindGivesModeBits) {
  for (const PermRow& row : kPermRows) {
    SCOPED_TRACE(testing::Message() << "kind " << row.kind);
    EXPECT_EQ(FileSys::PermMode(row.kind, TYPE_BINARY), row.plain);
    EXPECT_EQ(FileSys::PermMode(row.kind, TYPE_BINARY | TYPE_M_EXEC), row.exec);
  }
}

TEST(FileSysPermsTest, ChmodAppliesTheModeLessTheCreationMask) {
  TempDir dir;
  const unsigned mask = FileSys::CreationMask();
  // umask can only be read by setting it: it installs its argument and returns the previous mask.
  // Passing the value just obtained checks it and, when the two are equal, leaves the process mask
  // as it was.
  EXPECT_EQ(mask, static_cast<unsigned>(umask(mask)));
  for (const PermRow& row : kPermRows) {
    for (bool exec : {false, true}) {
      SCOPED_TRACE(testing::Message() << "kind " << row.kind << (exec ? " exec" : ""));
      std::string path = dir / "p";
      WriteFile(path, "x");
      std::unique_ptr<FileSys> f = MakeFile(exec ? TYPE_BINARY | TYPE_M_EXEC : TYPE_BINARY, path);
      Error e;
      f->Chmod(row.kind, &e);
      ASSERT_FALSE(e.Test()) << e.FmtText().Text();
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      // With a mask of 022, for example, PERM_RW gives 0666 & ~022 = 0644, and 0755 with the exec
      // bit. The mask is applied by hand because the system applies it when a file is created, not
      // on chmod.
      unsigned want = (exec ? row.exec : row.plain) & ~mask;
      EXPECT_EQ(st.st_mode & 0777, want);
      int bits = f->Stat();
      // Writable and executable are compared with the owner's bits, 0200 and 0100, after masking;
      // a PERM_RO file without the exec bit should report neither.
      EXPECT_EQ((bits & STAT_WRITABLE) != 0, (want & 0200) != 0);
      EXPECT_EQ((bits & STAT_EXEC) != 0, (want & 0100) != 0);
      // Some rounds leave the file without write permission, and the next WriteFile to the same
      // name could then fail.
      unlink(path.c_str());
    }
  }
}

// A directory given a permission kind stays searchable by whoever may read it.
TEST(FileSysPermsTest, ChmodOfADirectoryKeepsItSearchable) {
  TempDir dir;
  const unsigned mask = FileSys::CreationMask();
  const std::string path = dir / "d";
  for (const PermRow& row : kPermRows) {
    SCOPED_TRACE(testing::Message() << "kind " << row.kind);
    mkdir(path.c_str(), 0700);
    std::unique_ptr<FileSys> d = MakeFile(TYPE_DIRECTORY, path);
    Error e;
    d->Chmod(row.kind, &e);
    ASSERT_FALSE(e.Test()) << e.FmtText().Text();
    // Each read bit moved right by two places becomes the search bit of the same class: 0444 gains
    // 0111 and becomes 0555, and 0600 gains 0100 and becomes 0700. The mask comes off last, so it
    // can remove search bits too.
    const unsigned want = (row.plain | (row.plain & 0444) >> 2) & ~mask;
    EXPECT_EQ(static_cast<unsigned>(files::testing::ModeBits(path)), want);
    chmod(path.c_str(), 0700);
    rmdir(path.c_str());
  }
}

// Only the two characters "rw" count: a trailing blank, another case or a longer word is refused,
// and null is answered with false instead of being read.
TEST(FileSysPermsTest, PermsIsRwIsExact) {
  EXPECT_TRUE(FileSys::PermsIsRw("rw"));
  for (const char* s : {"rw ", "r", "RW", "", "rwx"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(FileSys::PermsIsRw(s));
  }
  EXPECT_FALSE(FileSys::PermsIsRw(nullptr));
}

// --- Paths

TEST(FileSysPathTest, PathIsRelative) {
  // Absolute here means a leading slash or backslash, or a drive letter followed by a colon, even
  // with nothing or no separator after it. A colon elsewhere does not count, so "ab:c" and ":x"
  // are relative, and so is the empty path.
  struct Row {
    const char* path;
    bool relative;
  } rows[] = {
      {"", true},     {"a", true},   {"a\\b", true}, {"a/b", true}, {"./a", true}, {"ab:c", true},
      {"\\a", false}, {"/a", false}, {"C:x", false}, {"c:", false}, {"/", false},  {":x", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(FileSys::PathIsRelative(StrPtr(row.path)), row.relative);
  }
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// With lfn 1 a path is long from 256 bytes on, and a relative one is counted together with the
// current directory. With lfn 10 every path here is long and with 0 none is. PATH_UNC needs two
// leading separators of either sort and another one after the server name, and is only added along
// with the long form.
TEST(FileSysPathTest, PathFlagsTable) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const size_t cwdLen = strlen(cwd);
  // The rows below compute 255 - cwdLen in an unsigned type, so a longer directory name would wrap
  // round to a huge count. The bound also keeps the relative paths from being empty.
  ASSERT_LT(cwdLen, 200u);

  struct Row {
    const char* what;
    int lfn;
    std::string path;
    int charset;
    int before;  // flags the object had
    int flags;   // expected afterwards
  };
  // The rows with earlier bits show when old flags survive: taking the long form works out
  // PATH_UNC afresh and so drops it for "/a", while a path that stays short leaves both PATH_LONG
  // and PATH_UNC as they were.
  const Row rows[] = {
      {"short absolute", 1, "/a/b", 0, 0, 0},
      {"absolute of 255 bytes", 1, "/" + Repeat('a', 254), 0, 0, 0},
      {"absolute of 256 bytes", 1, "/" + Repeat('a', 255), 0, 0, PATH_LONG},
      {"drive form is absolute", 1, "C:" + Repeat('a', 254), 0, 0, PATH_LONG},
      {"lfn 10 always long", 10, "/a", 0, 0, PATH_LONG},
      {"lfn 10 relative", 10, "a", 0, 0, PATH_LONG},
      {"lfn 0 never long", 0, "/" + Repeat('a', 400), 0, 0, 0},
      {"relative short of the limit", 1, Repeat('r', 255 - cwdLen), 0, 0, 0},
      {"relative reaching the limit with the cwd", 1, Repeat('r', 256 - cwdLen), 0, 0, PATH_LONG},
      {"server share, long", 10, "//server/share/x", 0, 0, PATH_LONG | PATH_UNC},
      {"server share, backslashes", 10, "\\\\server\\share", 0, 0, PATH_LONG | PATH_UNC},
      {"mixed separators", 10, "/\\server/x", 0, 0, PATH_LONG | PATH_UNC},
      {"two separators and no third", 10, "//server", 0, 0, PATH_LONG},
      {"server share without the long form", 1, "//server/share/x", 0, 0, 0},
      {"long form drops earlier bits", 10, "/a", CharSetApi::UTF_8, PATH_UNC | PATH_UNICODE,
       PATH_LONG | PATH_UNICODE},
      {"earlier bits stay for a short path", 1, "/a", 0, PATH_LONG, PATH_LONG},
      {"earlier UNC and long stay", 1, "/a", 0, PATH_LONG | PATH_UNC, PATH_LONG | PATH_UNC},
      {"unicode charset", 1, "/a", CharSetApi::UTF_8, 0, PATH_UNICODE},
      {"unicode charset with lfn 0", 0, "/a", CharSetApi::UTF_16_LE, 0, PATH_UNICODE},
      {"a non-Unicode charset", 1, "/a", CharSetApi::SHIFTJIS, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScopedTunable lfn("filesys.windows.lfn", row.lfn);
    FileIOBinary f;
    // The charset and the earlier flags have to be in place before SetPath, which works out the
    // new flags from them.
    f.pathCharset_ = row.charset;
    f.pathFlags_ = row.before;
    f.SetPath(StrPtr(row.path.c_str()));
    EXPECT_EQ(f.PathFlags(), row.flags);
    // The flags are kept beside the path and never written into it, so the stored name stays byte
    // for byte what was given.
    EXPECT_EQ(f.path_.ToString(), row.path);
  }
}

// The name "-" is exempt from the flag rules: even with lfn 10, which marks the plain relative
// name "a" as long, it neither adds a flag nor clears one left by an earlier path.
TEST(FileSysPathTest, DashKeepsTheFlags) {
  ScopedTunable lfn("filesys.windows.lfn", 10);
  FileIOBinary f;
  f.SetPath(StrPtr("-"));
  EXPECT_EQ(f.PathFlags(), 0);
  f.SetPath(StrPtr("/a"));
  EXPECT_EQ(f.PathFlags(), PATH_LONG);
  f.pathFlags_ = PATH_UNC;
  f.SetPath(StrPtr("-"));
  EXPECT_EQ(f.PathFlags(), PATH_UNC);
  EXPECT_EQ(f.path_, "-");
}

TEST(FileSysPathTest, SetPathCheckedReportsAnOverLongPathOnlyWithoutTheLongForm) {
  const std::string path = "/" + Repeat('p', 260);  // 261 bytes
  {
    ScopedTunable lfn("filesys.windows.lfn", 0);
    FileIOBinary f;
    Error e;
    f.SetPathChecked(StrPtr(path.c_str()), &e);
    ASSERT_TRUE(e.CheckId(MsgFiles::PathTooLong));
    EXPECT_EQ(
        e.FmtText().ToString(),
        "Filename '" + path + "' is length 261 which exceeds the internal length limit of 260.");
    // The error is only a report: the over-long path is stored all the same, so a caller has to
    // test the Error and not rely on the path being refused.
    EXPECT_EQ(f.path_.ToString(), path);
  }
  {
    // With the tunable back at its default the same 261 bytes take the long form, and the length
    // limit no longer applies.
    FileIOBinary f;
    Error e;
    f.SetPathChecked(StrPtr(path.c_str()), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(f.PathFlags(), PATH_LONG);
  }
  {
    ScopedTunable lfn("filesys.windows.lfn", 0);
    FileIOBinary f;
    Error e;
    // One slash and 259 letters make 260 bytes, which is still allowed; the limit is inclusive.
    const std::string ok = "/" + Repeat('p', 259);  // exactly 260
    f.SetPathChecked(StrPtr(ok.c_str()), &e);
    EXPECT_FALSE(e.Test());
    // The Error may be null: nothing is reported then, and the path is set as usual.
    f.SetPathChecked(StrPtr(path.c_str()), nullptr);
    EXPECT_EQ(f.path_.ToString(), path);
  }
}

TEST(FileSysPathTest, TheLongFormChangesNothingOnThisHost) {
  // The flags only describe a short-limit system's needs; the calls here take the name as it is.
  ScopedTunable lfn("filesys.windows.lfn", 10);
  TempDir dir;
  std::string path = dir / "f";
  std::unique_ptr<FileSys> f = MakeFile(TYPE_BINARY, path);
  // Makes sure the long form is really in force, as otherwise the write below would prove nothing
  // about it.
  ASSERT_EQ(f->PathFlags(), PATH_LONG);
  Error e;
  f->WriteAll(StrPtr("data"), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  EXPECT_EQ(ReadFile(path), "data");
}

// --- Delete-on-close

TEST(FileSysDeleteOnCloseTest, DestructionDeletesOnlyMarkedFiles) {
  TempDir dir;
  // Covers the four combinations of marked or not and open or closed, since the destructor may
  // have to close the file as well as remove it.
  for (bool marked : {false, true}) {
    for (bool open : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << (marked ? "marked" : "unmarked") << (open ? ", left open" : ", closed"));
      std::string path = dir / "t";
      std::unique_ptr<FileSys> f = MakeFile(TYPE_BINARY, path);
      Error e;
      f->Open(FOM_WRITE, &e);
      f->Write("abc", 3, &e);
      if (!open) f->Close(&e);
      ASSERT_FALSE(e.Test()) << e.FmtText().Text();
      if (marked) f->SetDeleteOnClose();
      // Runs the destructor. For the unmarked file left open, the content check below also shows
      // that what was written is not lost when nobody calls Close.
      f.reset();
      EXPECT_EQ(Exists(path), !marked);
      if (!marked) {
        EXPECT_EQ(ReadFile(path), "abc");
      }
      unlink(path.c_str());
    }
  }
}

TEST(FileSysDeleteOnCloseTest, ClearedMarkAndSuccessfulRenameKeepTheFile) {
  TempDir dir;
  std::unique_ptr<FileSys> f = MakeFile(TYPE_BINARY, dir / "a");
  Error e;
  f->WriteAll(StrPtr("a"), &e);
  f->SetDeleteOnClose();
  f->ClearDeleteOnClose();
  f.reset();
  EXPECT_TRUE(Exists(dir / "a"));

  std::unique_ptr<FileSys> tmp = MakeFile(TYPE_BINARY, dir / "tmp");
  // The mark may be set before the file exists; it belongs to the object, and only matters once
  // the object goes away.
  tmp->SetDeleteOnClose();
  tmp->WriteAll(StrPtr("new"), &e);
  std::unique_ptr<FileSys> target = MakeFile(TYPE_BINARY, dir / "a");
  tmp->Rename(target.get(), &e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  // A rename that worked clears the mark, because the content now lives under the target's name
  // and is meant to stay. Destroying tmp afterwards must remove nothing.
  EXPECT_EQ(tmp->deleteOnClose_, 0);
  tmp.reset();
  EXPECT_EQ(ReadFile(dir / "a"), "new");
  EXPECT_FALSE(Exists(dir / "tmp"));
}

TEST(FileSysDeleteOnCloseTest, AFailedExclusiveCreateLeavesTheExistingFileAlone) {
  TempDir dir;
  std::string path = dir / "lock";
  WriteFile(path, "held");
  std::unique_ptr<FileSys> f = MakeFile(TYPE_BINARY | TYPE_M_EXCL, path);
  // Marked before the open on purpose: the object would delete the path on destruction if the
  // failed create did not take the mark away.
  f->SetDeleteOnClose();
  Error e;
  f->Open(FOM_WRITE, &e);
  ASSERT_TRUE(e.CheckId(MsgOs::OsError));
  // Only the part up to the path is compared, not the reason that follows it.
  EXPECT_NE(e.FmtText().ToString().find("open for write: " + path + ": "), std::string::npos)
      << e.FmtText().Text();
  EXPECT_TRUE(f->OpenFailedBusy());
  // The file at this path was made by another holder, so the failed open drops the mark. If it
  // stayed, losing the race for a lock would delete the winner's lock file.
  EXPECT_EQ(f->deleteOnClose_, 0);
  f.reset();
  EXPECT_EQ(ReadFile(path), "held");
}

// Ctrl-C in a fresh process: every registered object marked delete-on-close is cleaned up; unmarked
// files and files of objects destroyed before the interrupt stay.
[[noreturn]] void InterruptChild(const std::string& dir) {
  Error e;
  // Apart from gone, the objects here are never deleted, so it is the interrupt handling and not a
  // destructor that has to remove the marked files. This one is still open when the signal
  // arrives.
  FileSys* open = FileSys::MakeForType(TYPE_BINARY);
  open->SetPath(StrPtr((dir + "/open").c_str()));
  open->Open(FOM_WRITE, &e);
  open->Write("x", 1, &e);
  open->SetDeleteOnClose();

  FileSys* closed = FileSys::MakeForType(TYPE_BINARY);
  closed->SetPath(StrPtr((dir + "/closed").c_str()));
  // WriteAll has finished with the file before the mark is set, so this covers a marked object
  // whose file is not open at the interrupt.
  closed->WriteAll(StrPtr("y"), &e);
  closed->SetDeleteOnClose();

  FileSys* kept = FileSys::MakeForType(TYPE_BINARY);
  kept->SetPath(StrPtr((dir + "/kept").c_str()));
  kept->WriteAll(StrPtr("z"), &e);

  // Destroyed before the interrupt: its callback must be gone with it, so the file made again under
  // its name afterwards survives.
  FileSys* gone = FileSys::MakeForType(TYPE_BINARY);
  gone->SetPath(StrPtr((dir + "/gone").c_str()));
  gone->WriteAll(StrPtr("w"), &e);
  gone->SetDeleteOnClose();
  delete gone;
  WriteFile(dir + "/gone", "again");

  // The Error collects failures from all the steps above; a broken setup ends the child with 3
  // before any signal is raised.
  if (e.Test()) std::_Exit(3);
  raise(SIGINT);
  // Should raise return, the child waits here for the process to end. Falling off the end of a
  // noreturn function would be undefined.
  for (;;) pause();
}

TEST(FileSysDeleteOnCloseDeathTest, InterruptRemovesMarkedFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // The child re-executes this binary and runs this test again up to here with a temporary
  // directory of its own; the parent's travels in the environment.
  const char* inherited = std::getenv("Z7_FILESYS_INTERRUPT_DIR");
  // In the parent the variable is normally unset, so its own directory is used; the child finds
  // the parent's directory there and works on the files the parent checks afterwards.
  const std::string shared = inherited ? inherited : dir.path();
  // Has to be set before the death test starts, because the child gets its environment at that
  // moment.
  ScopedEnv env("Z7_FILESYS_INTERRUPT_DIR", shared);
  // A parent sees only the low eight bits of an exit status, so the expected value is cut down in
  // the same way. The child never returns from this statement, and the checks below run only in
  // the parent.
  EXPECT_EXIT(InterruptChild(shared),
              testing::ExitedWithCode(InterruptDispatcher::kExitStatus & 0xFF), "");
  EXPECT_FALSE(Exists(dir / "open"));
  EXPECT_FALSE(Exists(dir / "closed"));
  EXPECT_EQ(ReadFile(dir / "kept"), "z");
  EXPECT_EQ(ReadFile(dir / "gone"), "again");
}

// --- Defaults of the base

TEST(FileSysDefaultsTest, PlainSettersAndAnswers) {
  FileIOBinary f;
  // A FileIOBinary made directly starts out as TYPE_TEXT; the class does not set the word to match
  // itself. The factory's objects carry the requested word instead.
  EXPECT_EQ(f.type_, static_cast<uint32_t>(TYPE_TEXT));
  EXPECT_EQ(f.pathCharset_, GetCurrentCharSet());
  EXPECT_EQ(f.contentCharset_, GetCurrentCharSet());
  EXPECT_EQ(f.mode_, 0);
  EXPECT_EQ(f.perms_, 0);
  EXPECT_TRUE(f.NoDelegate());
  EXPECT_EQ(f.AlwaysMinusOne(), -1);
  f.SetFlag();
  EXPECT_EQ(f.flag_, 1);
  MD5 md5;
  f.AttachDigest(&md5);
  EXPECT_EQ(f.AttachedDigest(), &md5);
  // The object holds only a pointer to the digest. md5 is declared after f and so is destroyed
  // first; detaching it leaves f without a pointer to a digest that is gone.
  f.AttachDigest(nullptr);
  EXPECT_TRUE(f.Usable(0));
  f.CheckAtomicRename();
  EXPECT_EQ(f.PathFlags(), 0);
  EXPECT_EQ(f.Path(), &f.path_);
}

// The three bytes are written as two and one and read back in pieces of at most two, so equal
// digests also show that the split into calls does not matter.
TEST(FileSysDefaultsTest, AttachedDigestSeesEveryByteReadAndWritten) {
  TempDir dir;
  std::unique_ptr<FileSys> f = MakeFile(TYPE_BINARY, dir / "d");
  MD5 written, read;
  Error e;
  f->AttachDigest(&written);
  f->Open(FOM_WRITE, &e);
  f->Write("ab", 2, &e);
  f->Write("c", 1, &e);
  f->Close(&e);
  // The second digest replaces the first between the two passes; with the old one still attached,
  // the bytes read would be added to those written.
  f->AttachDigest(&read);
  char buf[8];
  f->Open(FOM_READ, &e);
  while (f->Read(buf, 2, &e) > 0) {
  }
  f->Close(&e);
  ASSERT_FALSE(e.Test()) << e.FmtText().Text();
  StrBuf w, r;
  written.Final(&w);
  read.Final(&r);
  EXPECT_EQ(w, "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(r, "900150983CD24FB0D6963F7D28E17F72");
}

}  // namespace
