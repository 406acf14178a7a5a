// Tests of protected stored values: they round-trip through the store without the clear text ever
// being in it, and any damage, move or untrusted key makes them unreadable rather than wrong.
#include "platform/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/registry.h"
#include "platform/testing/scoped_env.h"

namespace platform {
namespace {

using platform::testing::TempDir;

// A file that cannot be opened reads as an empty string, so a check that something is absent needs
// another showing that the file had content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own fixture object and so its own root, which keeps keys of different tests
// apart.
class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override { registry::SetRootForTesting(root_.path()); }
  // TearDown runs before root_ is destroyed, so the registry root is changed while the directory
  // still exists.
  void TearDown() override { registry::SetRootForTesting(""); }

  std::string KeyFile() const { return root_.path() + "/user/" + kProtectKeyFileName; }

  // Uses EXPECT because ASSERT needs a function returning void; after a failure the caller gets an
  // empty string.
  std::string Protect(std::string_view name, std::string_view clear) {
    std::string stored;
    EXPECT_EQ(ProtectValue(name, clear, &stored), 0);
    return stored;
  }

  TempDir root_;
};

// Lengths 0 to 6 cover each remainder modulo 3, hence no padding, one "=" and two.
TEST(Base64Test, VectorsAndStrictness) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    std::string out;
    ASSERT_TRUE(DecodeBase64(c.text, &out));
    EXPECT_EQ(out, c.bytes);
  }
  // Every byte value goes through once, which would expose a sign error in the casts. The 256
  // bytes leave a remainder of one, so the padded path is used too.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string out;
  ASSERT_TRUE(DecodeBase64(EncodeBase64(all), &out));
  EXPECT_EQ(out, all);

  // Among these, "Zg" has a bad length, "Zg==Zm9v" pads before the last group, and "Zm9=" leaves
  // nonzero bits: "9" is 61, whose low two bits are 01. The output is not checked because
  // "Zm9v====" fails only after its first group was decoded.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zg==Zm9v",
                          "=Zm9", "Zm-v", "Zm9v===="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64(bad, &out));
  }
}

TEST_F(ProtectTest, RoundTripThroughTheStore) {
  const std::string secret = "correct horse battery staple";
  registry::Key key;
  ASSERT_EQ(
      registry::OpenKey(registry::Hive::kUser, "software\\quorvale\\environment", false, &key), 0);
  ASSERT_EQ(key.Set("Z7PASSWD", Protect("Z7PASSWD", secret)), 0);

  // Reads the store from disk, so the search covers what was really written.
  std::string file = ReadFile(key.FilePath());
  EXPECT_EQ(file.find(secret), std::string::npos);
  EXPECT_EQ(file.find("horse"), std::string::npos);
  // Shows that the value is in this file; without it the two searches above would also pass on an
  // empty one.
  EXPECT_NE(file.find(std::string("Z7PASSWD=") + kProtectedPrefix), std::string::npos);

  std::string stored, clear;
  // The other spelling of the name must both find the entry and match the associated data, which
  // is folded to upper case.
  ASSERT_EQ(key.Query("z7passwd", &stored), 0);
  ASSERT_EQ(UnprotectValue("z7passwd", stored, &clear), 0) << "the name is compared in upper case";
  EXPECT_EQ(clear, secret);

  // Every protection draws a new nonce; both blobs open with the one key.
  std::string other = Protect("Z7PASSWD", secret);
  EXPECT_NE(other, stored);
  ASSERT_EQ(UnprotectValue("Z7PASSWD", other, &clear), 0);
  EXPECT_EQ(clear, secret);

  // The empty text gives the smallest blob accepted, 28 bytes. The second string is built with a
  // length because its NUL would otherwise end it.
  for (std::string odd : {std::string(), std::string("a\0b\xff", 4), std::string(5000, 'x')}) {
    ASSERT_EQ(UnprotectValue("Z7PASSWD", Protect("Z7PASSWD", odd), &clear), 0);
    EXPECT_EQ(clear, odd);
  }
}

TEST_F(ProtectTest, KeyFileIsPrivate) {
  // Called only for its side effect of creating the directory and key.
  Protect("Z7PASSWD", "x");
  struct stat st;
  ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one would fail
  // the test too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(stat((root_.path() + "/user").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (auto& e : std::filesystem::directory_iterator(root_.path() + "/user"))
    EXPECT_EQ(e.path().filename(), kProtectKeyFileName) << "no temporary key file is left behind";
}

TEST_F(ProtectTest, PlainValuesReadAsTheyStand) {
  // "Z7PROT" is shorter than the prefix and the last row differs from it only in case, so both
  // must count as plain. The "stale" text shows that the output is replaced, even by an empty
  // value.
  for (const char* plain : {"", "hunter2", "Z7PROT", "z7prot1:lower-case prefix is plain"}) {
    SCOPED_TRACE(plain);
    std::string clear = "stale";
    ASSERT_EQ(UnprotectValue("Z7PASSWD", plain, &clear), 0);
    EXPECT_EQ(clear, plain);
  }
  EXPECT_FALSE(std::filesystem::exists(KeyFile())) << "reading makes no key";
}

TEST_F(ProtectTest, DamagedMovedOrForeignBlobsCountAsUnset) {
  const std::string stored = Protect("Z7PASSWD", "s3cret");
  std::string blob;
  // Damage is done to the raw bytes and encoded again, so the rows built this way get past the
  // base64 check to the size and tag checks.
  ASSERT_TRUE(DecodeBase64(stored.substr(sizeof kProtectedPrefix - 1), &blob));
  // Bytes 0 to 11 are the nonce, 12 to 17 the ciphertext and 18 to 33 the tag; the offsets flipped
  // below, 0, 14 and 33, hit one part each.
  ASSERT_EQ(blob.size(), 12u + 6u + 16u);

  auto withBlob = [](std::string b) { return kProtectedPrefix + EncodeBase64(b); };
  auto flipped = [&](size_t i) {
    std::string b = blob;
    b[i] ^= 1;
    return withBlob(b);
  };
  struct Case {
    const char* what;
    std::string name, stored;
  } cases[] = {
      {"nonce changed", "Z7PASSWD", flipped(0)},
      {"ciphertext changed", "Z7PASSWD", flipped(14)},
      {"tag changed", "Z7PASSWD", flipped(blob.size() - 1)},
      {"tag cut off", "Z7PASSWD", withBlob(blob.substr(0, blob.size() - 16))},
      {"shorter than nonce and tag", "Z7PASSWD", withBlob(blob.substr(0, 27))},
      {"prefix alone", "Z7PASSWD", kProtectedPrefix},
      {"not base64", "Z7PASSWD", std::string(kProtectedPrefix) + "!!!!"},
      {"moved to another name", "Z7USER", stored},
  };
  // Cutting off the tag leaves 18 bytes and the next row 27, one below the minimum of 28. The
  // moved blob is intact and fails only because its name is authenticated.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string clear = "untouched";
    EXPECT_EQ(UnprotectValue(c.name, c.stored, &clear), ENOENT);
    EXPECT_EQ(clear, "untouched");
  }

  // A new key (the old one lost) cannot open blobs of the old one.
  ASSERT_EQ(unlink(KeyFile().c_str()), 0);
  std::string clear;
  // The first attempt fails for want of a key file; the one after the next Protect has a valid
  // key, but the tag does not match it.
  EXPECT_EQ(UnprotectValue("Z7PASSWD", stored, &clear), ENOENT);
  Protect("Z7PASSWD", "new");
  EXPECT_EQ(UnprotectValue("Z7PASSWD", stored, &clear), ENOENT);
}

TEST_F(ProtectTest, UntrustedKeyFilesAreNotUsed) {
  const std::string stored = Protect("Z7PASSWD", "s3cret");
  // Kept so that each row can restore the same key; a new one could not open stored.
  const std::string keyBytes = ReadFile(KeyFile());
  const std::string dir = root_.path() + "/user";

  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"readable by group", [&] { chmod(KeyFile().c_str(), 0640); }},
      {"readable by others", [&] { chmod(KeyFile().c_str(), 0604); }},
      {"directory writable by others", [&] { chmod(dir.c_str(), 0777); }},
      {"key file is a symbolic link",
       [&] {
         // The link's target has the right bytes, owner and mode, so the link itself is the only
         // reason for refusal.
         std::ofstream(root_.path() + "/elsewhere.key", std::ios::binary) << keyBytes;
         chmod((root_.path() + "/elsewhere.key").c_str(), 0600);
         unlink(KeyFile().c_str());
         symlink((root_.path() + "/elsewhere.key").c_str(), KeyFile().c_str());
       }},
      {"key file too short",
       [&] {
         // Truncating an existing file keeps its owner and mode, so only the size, 31 instead of
         // 32, is wrong.
         std::ofstream(KeyFile(), std::ios::binary | std::ios::trunc) << keyBytes.substr(0, 31);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    std::string clear;
    // One spoiled key gives two results: reading reports the value as missing, while writing names
    // the cause and creates nothing.
    EXPECT_EQ(UnprotectValue("Z7PASSWD", stored, &clear), ENOENT);
    std::string fresh;
    EXPECT_EQ(ProtectValue("Z7PASSWD", "y", &fresh), EACCES)
        << "an untrusted key file is never replaced";

    // Put the good key back for the next row.
    chmod(dir.c_str(), 0700);
    // Removed first because the path may be a symbolic link, and writing would then go through it
    // to the target.
    unlink(KeyFile().c_str());
    {
      // The inner scope closes the stream, so the bytes are in the file before it is read.
      std::ofstream out(KeyFile(), std::ios::binary);
      out << keyBytes;
    }
    // A newly made file takes its mode from the umask, and LoadKey refuses group or other bits.
    chmod(KeyFile().c_str(), 0600);
    // Proves the restoration worked, so a refusal in the next row comes from that row's own
    // change.
    ASSERT_EQ(UnprotectValue("Z7PASSWD", stored, &clear), 0);
    EXPECT_EQ(clear, "s3cret");
  }
}

}  // namespace
}  // namespace platform
