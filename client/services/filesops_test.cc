// Tests of the services that act on one workspace file (delete, chmod, convert, check, move)
// against the test server's "inspect" scenario: the disk and the replies the server received are
// the oracle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/testing/inspect_fixture.h"

namespace {

namespace fs = std::filesystem;
using client::testing::Call;
using client::testing::InspectTest;
using client::testing::Md5;
using client::testing::ReadFile;
using client::testing::Row;
using client::testing::Steps;
using client::testing::WriteFile;

// Any one of the three write bits is enough: 0644 & 0222 is 0200, so true; 0444 & 0222 is 0, so
// false. The bits are read from the mode instead of trying access(), so the answer is the same
// when the tests run as root. stat() follows links, and a path that cannot be read answers false,
// so a false alone does not show that the file exists.
bool Writable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) != 0;
}

// Whole seconds, widened to 64 bits so that times after 2038 compare exactly. A missing file gives
// -1, which differs from all the times the rows expect, so a lost file fails the comparison.
int64_t MTime(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// Members without braces, to be put in front of a row's own. The handle matters: the noclobber
// check in ClientDeleteFile is made only when a handle is given, and a refusal marks that handle
// failed, which is what turns the reply from dm-Del into dm-Decl.
const char kDel[] = R"("confirm":"dm-Del","decline":"dm-Decl","handle":"h")";

// The comma is put in here, so the argument must hold at least one member and must not begin with
// a comma: "path":"$WS/d" gives {"confirm":...,"handle":"h","path":"$WS/d"}.
std::string Delete(const std::string& more) {
  return Call("client-DeleteFile", std::string("{") + kDel + "," + more + "}");
}

// A reply of dm-Del does not mean that something was removed: the directory row stops without
// marking the handle, so it is confirmed although nothing changed. The check of the disk after
// each row is what tells the two apart.
TEST_F(InspectTest, DeleteFile) {
  // Read-only unless a row says otherwise, so the writable check cannot interfere by accident; the
  // two noclobber rows pass 0644 to reach it, one with a value that counts and one with "false".
  const auto file = [](const char* rel, const char* data = "x\n", mode_t mode = 0444) {
    // Captured by copy because the returned function runs after this call has ended. The copies of
    // the two names are only pointers, so callers must pass strings that live on, such as
    // literals.
    return [=](const std::string& d) { WriteFile(d + "/" + rel, data, mode, 1600000000); };
  };
  // Each row gives a title, a setup, the steps, the expected output and a check of the disk; $WS
  // in a step is the directory the setup calls d + "/ws". In the digest rows the disk holds "x\n",
  // so Md5("x\n") matches and Md5("y\n") does not. Leaving out the digest while giving digestType
  // is refused as a mismatch, not taken as permission to delete.
  std::vector<Row> rows = {
      {"a directory is left alone and still confirmed",
       [](const std::string& d) { fs::create_directories(d + "/ws/d"); },
       Steps({Delete(R"("path":"$WS/d")")}),
       {"info: reply dm-Del"},
       [](const std::string& d) { EXPECT_TRUE(fs::is_directory(d + "/ws/d")); }},
      {"an unmodified file is removed",
       file("ws/f.txt"),
       Steps({Delete(R"("path":"$WS/f.txt","digestType":"md5","digest":")" + Md5("x\n") + "\"")}),
       {"info: reply dm-Del"},
       [](const std::string& d) { EXPECT_FALSE(fs::exists(d + "/ws/f.txt")); }},
      {"a modified file stays",
       file("ws/f.txt"),
       Steps({Delete(R"("path":"$WS/f.txt","digestType":"md5","digest":")" + Md5("y\n") + "\"")}),
       {"error: Can't delete modified file", "info: reply dm-Decl"},
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/ws/f.txt"), "x\n"); }},
      {"digestType without a digest never matches",
       file("ws/f.txt"),
       Steps({Delete(R"("path":"$WS/f.txt","digestType":"md5")")}),
       {"error: Can't delete modified file", "info: reply dm-Decl"},
       [](const std::string& d) { EXPECT_TRUE(fs::exists(d + "/ws/f.txt")); }},
      {"noclobber keeps a writable file",
       file("ws/f.txt", "x\n", 0644),
       Steps({Delete(R"("path":"$WS/f.txt","noclobber":"1")")}),
       {"error: Can't clobber writable file", "info: reply dm-Decl"},
       [](const std::string& d) { EXPECT_TRUE(fs::exists(d + "/ws/f.txt")); }},
      {"noclobber false counts as absent",
       file("ws/f.txt", "x\n", 0644),
       Steps({Delete(R"("path":"$WS/f.txt","noclobber":"false")")}),
       {"info: reply dm-Del"},
       [](const std::string& d) { EXPECT_FALSE(fs::exists(d + "/ws/f.txt")); }},
      {"revertmovermdir with one entry removes the file",
       [](const std::string& d) {
         // revertmovermdir also starts the removal of empty parents, even without rmdir; here ws
         // still holds r afterwards, so it is not empty and stays.
         WriteFile(d + "/ws/f.txt", "x\n", 0444, 1);
         // One entry is the largest count that still lets the delete go ahead: the service refuses
         // from two on.
         WriteFile(d + "/ws/r/only", "o", 0644, 1);
       },
       Steps({Delete(R"("path":"$WS/f.txt","revertmovermdir":"$WS/r")")}),
       {"info: reply dm-Del"},
       [](const std::string& d) { EXPECT_FALSE(fs::exists(d + "/ws/f.txt")); }},
      {"revertmovermdir with two entries refuses",
       [](const std::string& d) {
         WriteFile(d + "/ws/f.txt", "x\n", 0444, 1);
         WriteFile(d + "/ws/r/a", "a", 0644, 1);
         // This second entry brings the count to 2 and so to the refusal, which comes before the
         // unlink; that is why f.txt must still be there.
         WriteFile(d + "/ws/r/b", "b", 0644, 1);
       },
       Steps({Delete(R"("path":"$WS/f.txt","revertmovermdir":"$WS/r")")}),
       {"error: /ws/r is not empty.", "info: reply dm-Decl"},
       [](const std::string& d) { EXPECT_TRUE(fs::exists(d + "/ws/f.txt")); }},
      {"rmdir removes emptied parents but stops at the client path",
       file("ws/a/b/f.txt"),
       Steps({Delete(R"("path":"$WS/a/b/f.txt","rmdir":"1")")}),
       {"info: reply dm-Del"},
       [](const std::string& d) {
         // With f.txt gone, b is empty and goes, and then a is empty and goes as well.
         EXPECT_FALSE(fs::exists(d + "/ws/a"));
         // Nothing this row wrote is left in ws either, so it is the client path given below, used
         // as the stop directory, that must keep it.
         EXPECT_TRUE(fs::is_directory(d + "/ws"));
       },
       {{"Z7CLIENTPATH", "$WS"}}},
      {"rmdir false leaves the parents",
       file("ws/a/b/f.txt"),
       Steps({Delete(R"("path":"$WS/a/b/f.txt","rmdir":"false")")}),
       {"info: reply dm-Del"},
       [](const std::string& d) { EXPECT_TRUE(fs::is_directory(d + "/ws/a/b")); }},
      {"preserveCWD keeps the working directory",
       [](const std::string& d) {
         WriteFile(d + "/ws/a/b/f.txt", "x\n", 0444, 1);
         // The parent of the file becomes the working directory of the test process, which the
         // removal must then spare. The service keeps the working directory for any rmdir value
         // that counts, not just for this one. A failed ASSERT leaves only this function, not the
         // whole test.
         ASSERT_EQ(::chdir((d + "/ws/a/b").c_str()), 0);
       },
       Steps({Delete(R"("path":"$WS/a/b/f.txt","rmdir":"preserveCWD")")}),
       {"info: reply dm-Del"},
       [](const std::string& d) {
         // With b kept, a is not empty, so the climb ends here although no client path is set.
         EXPECT_TRUE(fs::is_directory(d + "/ws/a/b"));
         // The working directory belongs to the whole process, so it is put back before later rows
         // run. The check above is an EXPECT, so this line is reached even when that check fails.
         ASSERT_EQ(::chdir(platform::testing::SourceDir().c_str()), 0);
       }},
  };
  RunRows(rows);
}

// This service has no handle and no decline: when confirm is given it acknowledges after a refusal
// too, so the last row expects both the error and dm-Chmod.
TEST_F(InspectTest, ChmodFile) {
  // The opening brace is left to the rows, and what they append begins with a comma and brings the
  // closing brace.
  const std::string chmod = R"("confirm":"dm-Chmod","path":"$WS/f.txt")";
  // The value of perms is compared exactly, so "RW" in upper case means read-only, as any other
  // text would.
  std::vector<Row> rows = {
      {"rw with a time after 2038 on a writable file",
       [](const std::string& d) { WriteFile(d + "/ws/f.txt", "x", 0644, 1600000000); },
       Steps({Call("client-ChmodFile", "{" + chmod + R"(,"perms":"rw","time":"4102444800"})")}),
       {"info: reply dm-Chmod"},
       [](const std::string& d) {
         EXPECT_TRUE(Writable(d + "/ws/f.txt"));
         // 4102444800 is above 2147483647, the largest signed 32-bit number, so a time cut to 32
         // bits anywhere on the way would show here.
         EXPECT_EQ(MTime(d + "/ws/f.txt"), 4102444800);
       }},
      {"the time of a read-only file stays; only the permission changes",
       [](const std::string& d) { WriteFile(d + "/ws/f.txt", "x", 0444, 1600000000); },
       Steps({Call("client-ChmodFile", "{" + chmod + R"(,"perms":"rw","time":"1700000000"})")}),
       {"info: reply dm-Chmod"},
       [](const std::string& d) {
         EXPECT_TRUE(Writable(d + "/ws/f.txt"));
         // Whether the time may be set is decided from the mode found before the change. The file
         // was 0444 then, so 1700000000 is ignored even though the same call makes the file
         // writable.
         EXPECT_EQ(MTime(d + "/ws/f.txt"), 1600000000);
       }},
      {"anything but rw makes it read-only",
       [](const std::string& d) { WriteFile(d + "/ws/f.txt", "x", 0644, 1600000000); },
       Steps({Call("client-ChmodFile", "{" + chmod + R"(,"perms":"RW"})")}),
       {"info: reply dm-Chmod"},
       [](const std::string& d) { EXPECT_FALSE(Writable(d + "/ws/f.txt")); }},
      {"a link leading out of the client path is not followed",
       [](const std::string& d) {
         // Starts read-only and with a time other than the requested one, so either change, if it
         // reached the target through the link, would be seen below.
         WriteFile(d + "/outside/t", "secret", 0444, 1600000000);
         fs::create_symlink(d + "/outside/t", d + "/ws/f.txt");
       },
       Steps({Call("client-ChmodFile", "{" + chmod + R"(,"perms":"rw","time":"1700000000"})")}),
       {"error: is not inside permitted filesystem path", "info: reply dm-Chmod"},
       [](const std::string& d) {
         // These look at the target by its own path, not through the link, so they hold whatever
         // became of the link.
         EXPECT_FALSE(Writable(d + "/outside/t"));
         EXPECT_EQ(MTime(d + "/outside/t"), 1600000000);
       },
       {{"Z7CLIENTPATH", "$WS"}}},
  };
  RunRows(rows);
}

// The service has no confirm to send, whether it succeeds or fails, so each row expects no reply
// and success can be seen only on the disk.
TEST_F(InspectTest, ConvertFile) {
  // The last argument is the number of replies to wait for: 0 here. Asking for "rw" on files that
  // start as 0444 makes the mode a second sign of success, since the service changes it only after
  // the converted file has taken the old one's place.
  const auto convert = [](const char* from, const char* to) {
    return Call("client-ConvertFile",
                std::string(R"({"path":"$WS/f.txt","perms":"rw","type":"8","charset1":")") + from +
                    R"(","charset2":")" + to + "\"}",
                "[]", 0);
  };
  std::vector<Row> rows = {
      {"an unknown character set changes nothing and sends nothing",
       [](const std::string& d) { WriteFile(d + "/ws/f.txt", "caf\xe9\n", 0444, 1600000000); },
       Steps({convert("no-such-set", "utf8")}),
       {"info: no reply"},
       [](const std::string& d) {
         // The set names are looked up before the file is touched, and an unknown one returns
         // without a message, so content and mode must both be as written.
         EXPECT_EQ(ReadFile(d + "/ws/f.txt"), "caf\xe9\n");
         EXPECT_FALSE(Writable(d + "/ws/f.txt"));
       }},
      {"a round trip through two sets",
       [](const std::string& d) { WriteFile(d + "/ws/f.txt", "caf\xe9\n", 0444, 1600000000); },
       Steps({convert("iso8859-1", "utf8")}),
       {"info: no reply"},
       [](const std::string& d) {
         // One character changes its length: E9 in ISO 8859-1 becomes C3 A9 in UTF-8, so the file
         // grows from 5 bytes to 6. A copy of the bytes without conversion would fail here.
         EXPECT_EQ(ReadFile(d + "/ws/f.txt"), "caf\xc3\xa9\n");
         EXPECT_TRUE(Writable(d + "/ws/f.txt"));
       }},
      {"and back",
       [](const std::string& d) { WriteFile(d + "/ws/f.txt", "caf\xc3\xa9\n", 0444, 1); },
       Steps({convert("utf8", "iso8859-1")}),
       {"info: no reply"},
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/ws/f.txt"), "caf\xe9\n"); }},
      {"a failed conversion leaves the file and no temporary file",
       [](const std::string& d) { WriteFile(d + "/ws/f.txt", "ok\n\xd2\n", 0444, 1600000000); },
       Steps({convert("iso8859-7", "utf8")}),
       {"error: from iso8859-7 to utf8 failed -- correct before proceeding.", "info: no reply"},
       [](const std::string& d) {
         // D2 is not assigned in ISO 8859-7, so the conversion fails after a good first line.
         // Converted text goes to the temporary file, which replaces this one only after both were
         // closed without error, so the good line must not have been written here alone.
         EXPECT_EQ(ReadFile(d + "/ws/f.txt"), "ok\n\xd2\n");
         // The old time shows that the file was not rewritten with equal content.
         EXPECT_EQ(MTime(d + "/ws/f.txt"), 1600000000);
       }},
  };
  RunRows(rows);
}

TEST_F(InspectTest, CheckFile) {
  // The variables of the reply to print; one the reply does not carry appears as <absent>, so the
  // rows also prove what is not sent.
  const std::string show = R"(["type","status","fileSize"])";
  // The extra members begin with a comma, or are empty, and the closing brace is added here. Pass
  // 0 replies where the service tells the user and returns before it confirms; a refused file gets
  // no answer at all.
  const auto check = [&](const std::string& vars, int replies = 1) {
    return Call("client-CheckFile", R"({"path":"$WS/f","confirm":"dm-Check")" + vars + "}", show,
                replies);
  };
  // Three paths are covered: digest with digestType, a type alone, and neither, where the content
  // is sniffed. In the CR LF row the text is read with line ends as LF, so "a\r\nb\r\n" matches
  // the digest of "a\nb\n". In the size row the file has 2 bytes and the limit is 99, so the
  // digest is never made and the answer is "exists" although it would match. A fileSize that came
  // without sendFileSize is dropped from the reply.
  std::vector<Row> rows = {
      {"an empty file without type is text, with the message",
       [](const std::string& d) { WriteFile(d + "/ws/f", "", 0644, 1); },
       Steps({check("")}),
       {"message: $WS/f - empty, assuming text.",
        "info: reply dm-Check type=text status=exists fileSize=<absent>"},
       nullptr},
      {"binary content is detected",
       [](const std::string& d) { WriteFile(d + "/ws/f", std::string("a\0b\0c", 5), 0644, 1); },
       Steps({check(R"(,"sendFileSize":"")")}),
       {"info: reply dm-Check type=binary status=exists fileSize=5"},
       nullptr},
      {"a CR LF type with CR LF on disk is the same",
       [](const std::string& d) { WriteFile(d + "/ws/f", "a\r\nb\r\n", 0644, 1); },
       Steps({check(R"(,"type":"03","digest":")" + Md5("a\nb\n") + "\"")}),
       {"info: reply dm-Check type=03 status=same fileSize=<absent>"},
       nullptr},
      {"a wrong size limit says exists without reading",
       [](const std::string& d) { WriteFile(d + "/ws/f", "a\n", 0644, 1); },
       Steps({check(R"(,"type":"0","fileSize":"99","digest":")" + Md5("a\n") + "\"")}),
       {"info: reply dm-Check type=0 status=exists fileSize=<absent>"},
       nullptr},
      {"fileSize comes back only with sendFileSize",
       [](const std::string& d) { WriteFile(d + "/ws/f", "a\n", 0644, 1); },
       Steps({check(R"(,"type":"0","fileSize":"2","digest":")" + Md5("a\n") +
                    R"(","sendFileSize":"")")}),
       {"info: reply dm-Check type=0 status=same fileSize=2"},
       nullptr},
      {"missing",
       nullptr,
       Steps({check(R"(,"type":"0","digest":"00")")}),
       {"info: reply dm-Check type=0 status=missing fileSize=<absent>"},
       nullptr},
      {"digest with digestType: same, exists, missing",
       [](const std::string& d) { WriteFile(d + "/ws/f", "x\n", 0644, 1); },
       Steps({check(R"(,"type":"1","digestType":"md5","digest":")" + Md5("x\n") + "\""),
              check(R"(,"type":"1","digestType":"md5","digest":")" + Md5("y\n") + "\""),
              Call("client-CheckFile",
                   R"({"path":"$WS/none","confirm":"dm-Check","type":"1","digestType":"md5",
                       "digest":"00"})",
                   show)}),
       {"info: reply dm-Check type=1 status=same fileSize=<absent>",
        "info: reply dm-Check type=1 status=exists fileSize=<absent>",
        "info: reply dm-Check type=1 status=missing fileSize=<absent>"},
       nullptr},
      {"ignore client-Ack confirms without a type",
       [](const std::string& d) { WriteFile(d + "/ws/f", std::string("\0\0", 2), 0644, 1); },
       Steps({check(R"(,"ignore":"client-Ack")")}),
       {"info: reply dm-Check type=<absent> status=<absent> fileSize=<absent>"},
       nullptr},
      {"an ignored file is refused without a reply",
       [](const std::string& d) {
         WriteFile(d + "/ws/f", "x", 0644, 1);
         // The one pattern names the checked file. Ignoring is tested before the client-Ack
         // shortcut and before any type detection, so the refusal comes without a reply.
         WriteFile(d + "/ws/.z7ignore", "f\n", 0644, 1);
       },
       Steps({check(R"(,"ignore":"1")", 0)}),
       {"message: $WS/f - ignored file can't be added.", "info: no reply"},
       nullptr,
       {{"Z7IGNORE", ".z7ignore"}}},
      {"a reverted move onto a directory that is not empty is refused",
       [](const std::string& d) { WriteFile(d + "/ws/f/moved", "x", 0644, 1); },
       Steps({check(R"(,"revertmovecheck":"$WS/g","revertmovedirnotempty":"$WS/f")", 0)}),
       {"message: Directory $WS/f is not empty.", "message: Can't revert moved file *",
        "info: no reply"},
       nullptr},
      {"a link to a directory at the path",
       [](const std::string& d) {
         fs::create_directories(d + "/ws/real");
         // Without checkLinksN the depth is 0, below 3, so the service looks at what the link
         // leads to and reports it because that is a directory. A link to a plain file would pass
         // this first step.
         fs::create_directory_symlink(d + "/ws/real", d + "/ws/f");
       },
       Steps({check(R"(,"checkLinks":"$WS")", 0)}),
       {"message: $WS/f - symlink at '$WS/f', file can't be added.", "info: no reply"},
       nullptr},
      {"a link among the parents",
       [](const std::string& d) {
         WriteFile(d + "/ws/real/f", "x", 0644, 1);
         // Here the path ends in a plain file, so the first step finds nothing; the walk then goes
         // from ws/ld/f to ws/ld, meets the link and reports that directory. It would have ended
         // at $WS, the stop that checkLinks names, without looking at it.
         fs::create_directory_symlink(d + "/ws/real", d + "/ws/ld");
       },
       Steps({Call("client-CheckFile",
                   R"({"path":"$WS/ld/f","confirm":"dm-Check","checkLinks":"$WS"})", show, 0)}),
       {"message: $WS/ld/f - symlink at '$WS/ld', file can't be added.", "info: no reply"},
       nullptr},
  };
  RunRows(rows);
}

// Unlike delete and chmod, a move confirms only when it succeeded; each refused row therefore
// passes 0 replies and expects just the error.
TEST_F(InspectTest, MoveFile) {
  // Additional members begin with a comma, since they follow the closing quote of path2.
  const auto move = [](const char* from, const char* to, const std::string& more = "",
                       int replies = 1) {
    return Call("client-MoveFile",
                std::string(R"({"confirm":"dm-Move","path":")") + from + R"(","path2":")" + to +
                    "\"" + more + "}",
                "[]", replies);
  };
  // Different contents tell which file survived. The pair needs a file system that tells case
  // apart: on one that folds it, the second write would land in the first file.
  const auto two = [](const std::string& d) {
    WriteFile(d + "/ws/A.txt", "upper", 0644, 1);
    WriteFile(d + "/ws/a.txt", "lower", 0644, 1);
  };
  // The three rows about case differ in what the service finds. On the case-insensitive server an
  // existing destination is refused outright. With a folding case mode the names compare equal, so
  // device and inode decide, and two separate files are refused. When the other name is free there
  // is nothing to overwrite, and the rename goes ahead without force.
  std::vector<Row> rows = {
      {"a move creates the destination's parents",
       [](const std::string& d) { WriteFile(d + "/ws/a.txt", "a", 0644, 1); },
       Steps({move("$WS/a.txt", "$WS/sub/dir/b.txt")}),
       {"info: reply dm-Move"},
       [](const std::string& d) {
         // The rename would fail without sub and sub/dir, so the service makes the parents first.
         EXPECT_FALSE(fs::exists(d + "/ws/a.txt"));
         EXPECT_EQ(ReadFile(d + "/ws/sub/dir/b.txt"), "a");
       }},
      {"a missing source is refused without a reply",
       nullptr,
       Steps({move("$WS/none", "$WS/b", "", 0)}),
       {"error: /ws/none - file does not exist.", "info: no reply"},
       nullptr},
      {"an existing destination is kept without force",
       [](const std::string& d) {
         WriteFile(d + "/ws/a", "a", 0644, 1);
         WriteFile(d + "/ws/b", "b", 0644, 1);
       },
       Steps({move("$WS/a", "$WS/b", "", 0)}),
       {"error: /ws/b - can't overwrite existing file.", "info: no reply"},
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/ws/b"), "b"); }},
      {"and replaced with force",
       [](const std::string& d) {
         WriteFile(d + "/ws/a", "a", 0644, 1);
         // Only the presence of force counts, so the empty value in this row is enough; rmdir
         // differs, as "false" there means absent.
         WriteFile(d + "/ws/b", "b", 0644, 1);
       },
       Steps({move("$WS/a", "$WS/b", R"(,"force":"")")}),
       {"info: reply dm-Move"},
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/ws/b"), "a"); }},
      {"a case-insensitive server: A onto an existing a needs force",
       two,
       Steps({move("$WS/A.txt", "$WS/a.txt", "", 0)}),
       {"error: /ws/a.txt - can't overwrite existing file.", "info: no reply"},
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/ws/a.txt"), "lower"); },
       {},
       {},
       "inspect-nocase"},
      {"a case mode that folds still keeps a different file of the other case",
       two,
       Steps({move("$WS/A.txt", "$WS/a.txt", "", 0)}),
       {"error: /ws/a.txt - can't overwrite existing file.", "info: no reply"},
       [](const std::string& d) {
         EXPECT_EQ(ReadFile(d + "/ws/a.txt"), "lower");
         // Both contents are checked, because a refusal must leave the source in place as well as
         // the destination.
         EXPECT_EQ(ReadFile(d + "/ws/A.txt"), "upper");
       },
       {},
       {},
       nullptr,
       1},
      {"a case-only rename goes ahead when the other name is free",
       [](const std::string& d) { WriteFile(d + "/ws/A.txt", "upper", 0644, 1); },
       Steps({move("$WS/A.txt", "$WS/a.txt")}),
       {"info: reply dm-Move"},
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/ws/a.txt"), "upper"); },
       {},
       {},
       nullptr,
       1},
      {"onto the directory that holds only the moved file",
       [](const std::string& d) { WriteFile(d + "/ws/x/f", "moved", 0644, 1); },
       Steps({move("$WS/x/f", "$WS/x")}),
       {"info: reply dm-Move"},
       [](const std::string& d) {
         // The source path contains the destination path, and x has exactly one entry, the moved
         // file itself. That lifts the overwrite check without force, and the directory gives way
         // to a file of its own name.
         EXPECT_TRUE(fs::is_regular_file(d + "/ws/x"));
         EXPECT_EQ(ReadFile(d + "/ws/x"), "moved");
       }},
      {"onto a directory holding more is refused",
       [](const std::string& d) {
         WriteFile(d + "/ws/x/f", "moved", 0644, 1);
         // With g the count is 2, so replacing x would lose a file that is not part of the move;
         // the service refuses before it renames anything.
         WriteFile(d + "/ws/x/g", "other", 0644, 1);
       },
       Steps({move("$WS/x/f", "$WS/x", "", 0)}),
       {"error: /ws/x is not empty.", "info: no reply"},
       [](const std::string& d) { EXPECT_EQ(ReadFile(d + "/ws/x/g"), "other"); }},
      {"rmdir removes the emptied source parents",
       [](const std::string& d) { WriteFile(d + "/ws/s/t/f", "f", 0644, 1); },
       Steps({move("$WS/s/t/f", "$WS/g", R"(,"rmdir":"1")")}),
       {"info: reply dm-Move"},
       [](const std::string& d) {
         // Moving f empties t, and removing t empties s; the climb then stops at the client path.
         EXPECT_FALSE(fs::exists(d + "/ws/s"));
         EXPECT_EQ(ReadFile(d + "/ws/g"), "f");
       },
       {{"Z7CLIENTPATH", "$WS"}}},
  };
  RunRows(rows);
}

// With a client path set, every name the server gives is checked, also those the services only
// list or fingerprint.
TEST_F(InspectTest, ClientPathRefusesNamesOutside) {
  // Builds names of both kinds: paths that lie outside by their text, and links that lie inside ws
  // but lead out. The second kind passes a comparison of path prefixes, so only following the link
  // shows where it ends.
  const auto outside = [](const std::string& d) {
    WriteFile(d + "/outside/t", "secret\n", 0444, 1600000000);
    // A single entry, so the delete row that names this directory would go ahead if the count
    // alone decided; the refusal must come from the path check, which is made first.
    WriteFile(d + "/outside/d/one", "1", 0444, 1);
    WriteFile(d + "/ws/f", "f\n", 0444, 1600000000);
    fs::create_symlink(d + "/outside/t", d + "/ws/link");
    // Used for paths with a further name behind the link, as in $WS/dlink/one, where the last part
    // is a plain file and the link is among its parents.
    fs::create_directory_symlink(d + "/outside/d", d + "/ws/dlink");
  };
  // Expected once for each refused name, so the match row with two candidates lists it twice.
  const std::string refused = "error: is not inside permitted filesystem path";
  // The refusal is the same but the replies differ by service: delete declines through its handle,
  // chmod is silent because its row gives no confirm, and check and move return before confirming.
  // The digest check through a link is the exception: it shows no error and answers "exists", as
  // for a changed file, so the matching digest is not given away.
  std::vector<Row> rows = {
      {"delete of a path outside",
       outside,
       Steps({Delete(R"("path":"$DIR/outside/t")")}),
       {refused, "info: reply dm-Decl"},
       nullptr},
      {"delete through ..",
       outside,
       Steps({Delete(R"("path":"$WS/../outside/t")")}),
       {refused, "info: reply dm-Decl"},
       nullptr},
      {"delete with revertmovermdir outside",
       outside,
       Steps({Delete(R"("path":"$WS/f","revertmovermdir":"$DIR/outside/d")")}),
       {refused, "info: reply dm-Decl"},
       nullptr},
      {"chmod outside",
       outside,
       Steps({Call("client-ChmodFile", R"({"path":"$WS/../outside/t","perms":"rw"})", "[]", 0)}),
       {refused, "info: no reply"},
       nullptr},
      {"check with a digest through a link leading outside",
       outside,
       Steps({Call("client-CheckFile",
                   R"({"path":"$WS/link","confirm":"dm-Check","type":"0","digestType":"md5",
                       "digest":")" +
                       Md5("secret\n") + "\"}",
                   R"(["status"])")}),
       {"info: reply dm-Check status=exists"},
       nullptr},
      {"check of revertmovecheck outside",
       outside,
       Steps({Call("client-CheckFile",
                   R"({"path":"$DIR/outside/d","confirm":"dm-Check","revertmovecheck":"x"})", "[]",
                   0)}),
       {refused, "info: no reply"},
       nullptr},
      {"check with checkLinks outside",
       outside,
       Steps(
           {Call("client-CheckFile",
                 R"({"path":"$WS/f","confirm":"dm-Check","checkLinks":"$DIR/outside"})", "[]", 0)}),
       {refused, "info: no reply"},
       nullptr},
      {"check type detection through a link leading outside",
       outside,
       Steps(
           {Call("client-CheckFile", R"({"path":"$WS/dlink/one","confirm":"dm-Check"})", "[]", 0)}),
       {refused, "info: no reply"},
       nullptr},
      {"a match candidate outside",
       outside,
       Steps({R"({"op":"match","path":"$WS/depot","data":"secret\n",
                  "candidates":[[1,"$DIR/outside/t"],[2,"$WS/dlink/one"]]})"}),
       {refused, refused,
        "info: reply dm-Match toFile=<absent> index=<absent> lower=<absent> upper=<absent>"},
       nullptr},
      {"an exact-match candidate outside",
       outside,
       Steps({Call("client-ExactMatch",
                   R"({"confirm":"dm-Exact","digest":")" + Md5("secret\n") +
                       R"(","toFile0":"$DIR/outside/t","index0":"1","toFile1":"$WS/link",
                          "index1":"2"})",
                   R"(["toFile"])")}),
       {refused, "info: reply dm-Exact toFile=<absent>"},
       nullptr},
      {"reconcile of a directory outside",
       outside,
       Steps({Call("client-ReconcileAdd",
                   R"({"confirm":"dm-Add","dir":"$WS/../outside","mapTable0":"$DIR/outside/...",
                       "traverse":""})",
                   R"(["file#"])")}),
       {refused, "info: reply dm-Add file#=0"},
       nullptr},
      {"reconcile through a linked directory",
       outside,
       Steps({Call("client-ReconcileAdd",
                   R"({"confirm":"dm-Add","dir":"$WS/dlink","mapTable0":"$WS/...","traverse":""})",
                   R"(["file#"])")}),
       {refused, "info: reply dm-Add file#=0"},
       nullptr},
      {"move onto a path outside",
       outside,
       Steps({Call("client-MoveFile",
                   R"({"path":"$WS/f","path2":"$WS/../outside/n","confirm":"dm-Move"})", "[]", 0)}),
       {refused, "info: no reply"},
       [](const std::string& d) {
         // The path check comes before parents are made or anything is renamed, so the source
         // stays and nothing appears outside.
         EXPECT_TRUE(fs::exists(d + "/ws/f"));
         EXPECT_FALSE(fs::exists(d + "/outside/n"));
       }},
  };
  // Adds to all rows what they have in common: the client path, and a check that the files outside
  // are untouched.
  for (Row& row : rows) {
    row.env.push_back({"Z7CLIENTPATH", "$WS"});
    // A copy is needed because the next statement replaces row.after; calling it through the row
    // would make the new function call itself without end. It is empty for the rows that gave
    // nullptr, hence the test before the call.
    const auto after = row.after;
    row.after = [after](const std::string& d) {
      if (after) after(d);
      EXPECT_EQ(ReadFile(d + "/outside/t"), "secret\n");
      // A missing file would also count as not writable; the content check just above rules that
      // out.
      EXPECT_FALSE(Writable(d + "/outside/t"));
      EXPECT_TRUE(fs::exists(d + "/outside/d/one"));
    };
  }
  RunRows(rows);
}

}  // namespace
