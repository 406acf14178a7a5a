// Tests of the password mangler: the table's shape, the parameter checks, round trips, the piece
// rule of Mangle, key handling, XorHex, and blocks compared with an independent bit-level Python
// implementation of the same algorithm.
#include "support/mangle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/messages/msgsupport.h"
#include "support/testing/oracle_test_util.h"

namespace {

using support::testing::Hex;
using support::testing::RunPython;

// Turns two digits at a time into one byte, so "7077" gives "pw". An odd last digit is dropped by
// the loop bound, and std::stoi throws on a pair that does not start with a hexadecimal digit.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The length is passed explicitly, so zero bytes inside the string count as data; the random texts
// and keys below depend on that.
StrPtr View(const std::string& s) { return StrPtr(s.data(), static_cast<uint32_t>(s.size())); }

// Lower-case digits fail too, which pins the case of the output as well as its length.
bool IsUpperHex32(const StrBuf& s) {
  if (s.Length() != 32) return false;
  for (uint32_t i = 0; i < 32; ++i) {
    char c = s.Text()[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Mangles one piece of plain text with a new PasswordMangler per call, so the result cannot depend
// on an earlier unmangling. A text over 16 bytes is refused by Transform and fails the expectation
// here.
std::string MangleOne(const std::string& text, const std::string& key) {
  PasswordMangler m;
  StrBuf out;
  Error e;
  m.Transform(View(text), View(key), &out, false, false, &e);
  EXPECT_FALSE(e.Test());
  return out.ToString();
}

TEST(ManglerTableTest, ShapeOfTheConstants) {
  PasswordMangler m;
  const uint8_t* t = m.Table();
  // The range check has to come before the count, because p[i] indexes seen. With n values all
  // below n, each seen exactly once, nothing is missing or repeated.
  auto isPermutation = [](const uint8_t* p, int n) {
    std::vector<int> seen(n, 0);
    for (int i = 0; i < n; ++i) {
      if (p[i] >= n) return false;
      ++seen[p[i]];
    }
    return std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; });
  };
  EXPECT_TRUE(isPermutation(t + PasswordMangler::kRotate, 8));
  EXPECT_TRUE(isPermutation(t + PasswordMangler::kSelect, 8));
  EXPECT_TRUE(isPermutation(t + PasswordMangler::kSubstA, 16));
  EXPECT_TRUE(isPermutation(t + PasswordMangler::kSubstB, 16));
  // Builds the second substitution table as Block leaves it when unmangling: entries 0-3 and 12-15
  // stay, and entries 4-11 come from the spare ones.
  uint8_t replaced[16];
  std::copy(t + PasswordMangler::kSubstB, t + PasswordMangler::kSubstB + 16, replaced);
  std::copy(t + PasswordMangler::kSpare, t + PasswordMangler::kSpare + 8, replaced + 4);
  EXPECT_TRUE(isPermutation(replaced, 16));
}

TEST(ManglerTableTest, RecordIsFatalWithoutArguments) {
  EXPECT_EQ(MsgSupport::ManglerBadParams.code, MakeErrorCode(E_FATAL, 0x21, 1, 0x16, 0));
  EXPECT_STREQ(MsgSupport::ManglerBadParams.fmt, "Bad parameters passed to mangler!");
}

TEST(ManglerTransformTest, InputLengthsByMode) {
  struct Row {
    bool unmangle, hexInput;
    size_t length;
    bool ok;
  };
  // For plain mangling the limit is 16 bytes, for hexInput exactly 32 digits. Unmangling takes 0
  // or 32 whatever hexInput says, since there it only selects the form of the output.
  const Row rows[] = {
      {false, false, 0, true},   {false, false, 1, true},   {false, false, 16, true},
      {false, false, 17, false}, {false, false, 32, false}, {false, true, 32, true},
      {false, true, 31, false},  {false, true, 33, false},  {false, true, 16, false},
      {false, true, 0, false},   {true, false, 0, true},    {true, false, 32, true},
      {true, false, 16, false},  {true, false, 31, false},  {true, true, 0, true},
      {true, true, 32, true},    {true, true, 33, false},   {true, true, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.unmangle) + std::to_string(row.hexInput) + " length " +
                 std::to_string(row.length));
    PasswordMangler m;
    // The marker text shows that a refused call returns before it writes anything to the output.
    StrBuf out("untouched");
    Error e;
    // The character 7 is both ordinary text and a hexadecimal digit, so one filler suits every
    // mode and only the length decides the outcome.
    std::string input(row.length, '7');
    m.Transform(View(input), StrPtr("key"), &out, row.unmangle, row.hexInput, &e);
    if (row.ok) {
      EXPECT_FALSE(e.Test());
      // Unmangled text stops at the first zero byte of the block, so with this arbitrary input any
      // length from 0 to 16 is right.
      if (row.unmangle && !row.hexInput)
        EXPECT_LE(out.Length(), 16u);
      else
        EXPECT_TRUE(IsUpperHex32(out)) << out.ToString();
    } else {
      EXPECT_TRUE(e.IsFatal());
      EXPECT_TRUE(e.CheckId(MsgSupport::ManglerBadParams));
      EXPECT_EQ(e.FmtText().ToString(), "Bad parameters passed to mangler!");
      EXPECT_EQ(out.ToString(), "untouched");
    }
  }
}

// Vectors computed by support/testdata/mangle_oracle.py, an implementation over a list of bits.
TEST(ManglerTransformTest, KnownVectors) {
  EXPECT_EQ(MangleOne("password", "0123456789abcdef"), "95DC35227F40D1D03B3A0ABA8267457C");
  // With a zero block and zero key all eight bytes of a half go through the same steps, so each
  // half stays uniform. In round 0 every source byte 0 becomes 16 * 12 + 9 = 0xC9, whose selected
  // bits turn each target byte into 0x3C.
  EXPECT_EQ(MangleOne("", ""), "D8D8D8D8D8D8D8D80909090909090909");

  PasswordMangler m;
  StrBuf out;
  Error e;
  m.Transform(StrPtr("0123456789ABCDEF0123456789ABCDEF"), StrPtr("secret key"), &out, false, true,
              &e);
  EXPECT_EQ(out.ToString(), "8E84445FF9E2D5D26A031A3AD58EF934");
  // The digits 70617373776F7264 are "password"; the eight zero bytes after them are the padding,
  // which the hexadecimal form keeps.
  m.Transform(StrPtr("95DC35227F40D1D03B3A0ABA8267457C"), StrPtr("0123456789abcdef"), &out, true,
              true, &e);
  EXPECT_EQ(out.ToString(), "70617373776F72640000000000000000");
  // The same block in lower-case digits, now read as text: the output ends at the first padding
  // byte, leaving 8 characters.
  m.Transform(StrPtr("9506a31a3deddce827b128e257adb474"), StrPtr("0123456789abcdef"), &out, true,
              false, &e);
  EXPECT_EQ(out.ToString(), "password");
  // The text has 28 bytes, so it is mangled as pieces of 16 and 12 and gives 64 digits.
  m.Mangle(StrPtr("a longer secret than sixteen"), StrPtr("key"), &out, &e);
  EXPECT_EQ(out.ToString(), "05EA38B8BBDB0CF57B4A3F887F17E04501AC9F767A81C86A0E0DA40166F39D4C");
  EXPECT_FALSE(e.Test());
}

TEST(ManglerTransformTest, UnmangleUndoesMangle) {
  // The fixed seed repeats the same cases on every run, so a failure can be reproduced.
  std::mt19937 rng(42);
  for (int i = 0; i < 200; ++i) {
    std::string text(1 + rng() % 16, ' ');
    // Values run from 1 to 255. A zero byte would end the unmangled text early, and the comparison
    // with the whole text would fail.
    for (char& c : text) c = static_cast<char>(1 + rng() % 255);
    // Lengths 0 to 23 cover keys that are zero-filled, keys that fit exactly and keys cut at 16
    // bytes.
    std::string key(rng() % 24, ' ');
    for (char& c : key) c = static_cast<char>(rng() % 256);
    SCOPED_TRACE(Hex(text) + " key " + Hex(key));

    PasswordMangler m;
    StrBuf hex;
    StrBuf back;
    Error e;
    m.Transform(View(text), View(key), &hex, false, false, &e);
    m.Transform(hex, View(key), &back, true, false, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(back.ToString(), text);

    // The hexadecimal form both ways: 16 arbitrary bytes, zeros included.
    std::string block(16, ' ');
    for (char& c : block) c = static_cast<char>(rng() % 256);
    std::string digits = Hex(block);
    StrBuf scrambled;
    m.Transform(View(digits), View(key), &scrambled, false, true, &e);
    m.Transform(scrambled, View(key), &back, true, true, &e);
    ASSERT_FALSE(e.Test());
    // The output is always in upper case, so the expected digits are raised to match whatever case
    // Hex produces.
    std::string upper = digits;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(back.ToString(), upper);
  }
}

TEST(ManglerTransformTest, UnmanglingLeavesLaterManglingAlone) {
  PasswordMangler m;
  StrBuf first, again, scratch;
  Error e;
  m.Transform(StrPtr("secret"), StrPtr("k"), &first, false, false, &e);
  // Unmangling copies the spare entries over entries 4-11 of the object's own table and never puts
  // the old ones back. The last call gives the same digits only because both sets of entries are
  // equal.
  m.Transform(first, StrPtr("k"), &scratch, true, false, &e);
  m.Transform(StrPtr("secret"), StrPtr("k"), &again, false, false, &e);
  EXPECT_EQ(first.ToString(), again.ToString());
}

TEST(ManglerTransformTest, KeyAndBlockPadding) {
  const std::string text = "pw";
  // Only 16 key bytes count; a short key is filled with zero bytes.
  EXPECT_EQ(MangleOne(text, "0123456789abcdefXYZ"), MangleOne(text, "0123456789abcdef"));
  // These keys differ only from the 17th byte on, which Transform does not copy.
  EXPECT_EQ(MangleOne(text, "0123456789abcdefXYZ"), MangleOne(text, "0123456789abcdefQRS"));
  // The explicit length 5 keeps the zero bytes in the key; built from the literal alone, the
  // string would end after "ab".
  EXPECT_EQ(MangleOne(text, "ab"), MangleOne(text, std::string("ab\0\0\0", 5)));
  // The keys differ in the 16th byte, the last one that counts.
  EXPECT_NE(MangleOne(text, "0123456789abcdeX"), MangleOne(text, "0123456789abcdef"));
  // The block is filled with zero bytes.
  EXPECT_EQ(MangleOne("12345678", "k"),
            MangleOne(std::string("12345678") + std::string(8, '\0'), "k"));
  // The key is used as text, not decoded from hexadecimal.
  EXPECT_NE(MangleOne(text, "00000000000000000000000000000000"), MangleOne(text, ""));
}

TEST(ManglerTransformTest, OutputMayBeTheInput) {
  PasswordMangler m;
  Error e;
  StrBuf buf("hunter2");
  // Works because Transform copies the input into a local block and writes the output only after
  // the rounds are done.
  m.Transform(buf, StrPtr("key"), &buf, false, false, &e);
  EXPECT_EQ(buf.ToString(), MangleOne("hunter2", "key"));
  m.Transform(buf, StrPtr("key"), &buf, true, false, &e);
  EXPECT_EQ(buf.ToString(), "hunter2");
}

TEST(ManglerTransformTest, HexDigitsAreNotValidated) {
  PasswordMangler m;
  StrBuf a, b;
  Error e;
  // Each z reads as 0, so both inputs decode to the same 16 zero bytes.
  m.Transform(StrPtr("zz000000000000000000000000000000"), StrPtr("k"), &a, false, true, &e);
  m.Transform(StrPtr("00000000000000000000000000000000"), StrPtr("k"), &b, false, true, &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(a.ToString(), b.ToString());
}

TEST(ManglerMangleTest, PiecesOfSixteen) {
  const std::string text = "twenty bytes of pw!!";
  ASSERT_EQ(text.size(), 20u);
  PasswordMangler m;
  StrBuf out;
  Error e;
  m.Mangle(View(text), StrPtr("key"), &out, &e);
  ASSERT_FALSE(e.Test());
  ASSERT_EQ(out.Length(), 64u);
  EXPECT_EQ(out.ToString().substr(0, 32), MangleOne(text.substr(0, 16), "key"));
  EXPECT_EQ(out.ToString().substr(32), MangleOne(text.substr(16), "key"));

  // A length that is an exact multiple of 16 gets no extra padding block: 32 bytes give two
  // blocks, 64 digits.
  const std::string exact(32, 'x');
  m.Mangle(View(exact), StrPtr("key"), &out, &e);
  EXPECT_EQ(out.Length(), 64u);

  // For an empty text the loop in Mangle never runs, yet the output is still set, so the earlier
  // content must go.
  StrBuf was("something");
  m.Mangle(StrPtr(""), StrPtr("key"), &was, &e);
  EXPECT_TRUE(was.Empty());
  EXPECT_FALSE(e.Test());
}

TEST(ManglerXorHexTest, CombinesTwoDigestsAndChecksLengths) {
  PasswordMangler m;
  Error e;
  StrBuf value("0123456789ABCDEF0123456789abcdef");
  // The operands differ only in the case of their letters, so they hold equal bytes and cancel to
  // zero.
  m.XorHex(&value, StrPtr("0123456789abcdef0123456789ABCDEF"), &e);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(value.ToString(), std::string(32, '0'));

  value = "0123456789ABCDEF0123456789abcdef";
  m.XorHex(&value, StrPtr("FFFFFFFFFFFFFFFFffffffffffffffff"), &e);
  EXPECT_EQ(value.ToString(), "FEDCBA9876543210FEDCBA9876543210");

  value = "0123456789ABCDEF0123456789abcdef";
  // The second operand is one digit short; the lengths are checked before value is cleared, so it
  // keeps its mixed case.
  m.XorHex(&value, StrPtr("0123456789ABCDEF0123456789abcde"), &e);
  EXPECT_TRUE(e.CheckId(MsgSupport::ManglerBadParams));
  EXPECT_EQ(value.ToString(), "0123456789ABCDEF0123456789abcdef");

  // A separate Error is needed because e already holds the refusal above and could not show that
  // this call failed as well.
  Error e2;
  StrBuf shortValue("0123");
  m.XorHex(&shortValue, StrPtr("0123456789ABCDEF0123456789abcdef"), &e2);
  EXPECT_TRUE(e2.IsFatal());
  EXPECT_EQ(shortValue.ToString(), "0123");

  // Unmasking as the client does: scramble the digest with the password, xor it off the value.
  StrBuf mask;
  // Neither Transform nor XorHex looks at what e already holds, so these calls run in full despite
  // the earlier refusal.
  m.Transform(StrPtr("00112233445566778899AABBCCDDEEFF"), StrPtr("oldpassword"), &mask, false, true,
              &e);
  StrBuf masked(mask);
  m.XorHex(&masked, StrPtr("0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F"), &e);
  m.XorHex(&masked, mask, &e);
  EXPECT_EQ(masked.ToString(), "0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F");
}

TEST(ManglerReferenceTest, AgreesWithTheBitLevelImplementation) {
  // The op letters: m mangles text, h mangles digits, u unmangles to digits, t unmangles to text,
  // and M calls Mangle on a text of any length.
  struct Case {
    char op;
    std::string input, key;
  };
  std::mt19937 rng(1234);
  auto bytes = [&](size_t n) {
    std::string s(n, ' ');
    for (char& c : s) c = static_cast<char>(rng() % 256);
    return s;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 400; ++i) {
    std::string key = bytes(rng() % 20);
    switch (i % 5) {
      case 0:
        // Lengths 0 to 17, so about one case in eighteen is a byte too long and must be refused by
        // both sides.
        cases.push_back({'m', bytes(rng() % 18), key});
        break;
      case 1:
        cases.push_back({'h', Hex(bytes(16)), key});
        break;
      case 2:
        // When i is divisible by 3 the input is empty, which unmangling reads as 16 zero bytes.
        cases.push_back({'u', i % 3 ? Hex(bytes(16)) : std::string(), key});
        break;
      case 3:
        cases.push_back({'t', Hex(bytes(16)), key});
        break;
      default:
        // Up to 49 bytes, so from no block at all to four, the last one often partial.
        cases.push_back({'M', bytes(rng() % 50), key});
        break;
    }
  }
  std::string input;
  // One request per line. Input and key go as hexadecimal because their random bytes may include
  // spaces and line breaks.
  for (const Case& c : cases)
    input += std::string(1, c.op) + " " + Hex(c.input) + " " + Hex(c.key) + "\n";
  std::string output = RunPython("mangle_oracle.py", input);
  ASSERT_FALSE(output.empty()) << "the Python reference did not run";

  std::istringstream lines(output);
  std::string line;
  int refused = 0;
  for (const Case& c : cases) {
    // Answers are matched to cases by position alone, so a missing line stops the test.
    ASSERT_TRUE(std::getline(lines, line));
    SCOPED_TRACE(std::string(1, c.op) + " " + Hex(c.input) + " key " + Hex(c.key));
    PasswordMangler m;
    StrBuf out("untouched");
    Error e;
    if (c.op == 'M')
      m.Mangle(View(c.input), View(c.key), &out, &e);
    else
      m.Transform(View(c.input), View(c.key), &out, c.op == 'u' || c.op == 't',
                  c.op == 'h' || c.op == 'u', &e);
    if (line == "E") {
      EXPECT_TRUE(e.Test());
      ++refused;
      continue;
    }
    ASSERT_FALSE(e.Test());
    // The reference sends its output hex-encoded, with "-" for an empty one, so a 32-digit result
    // arrives as 64 digits and is decoded once before comparing.
    EXPECT_EQ(out.ToString(), line == "-" ? std::string() : Unhex(line));
  }
  // 'm' with 17 bytes and up is refused; everything else is compared.
  EXPECT_GT(refused, 0);
  // Each op gets 80 of the 400 cases and only m can be refused, about 4 times on average; 40 would
  // mean half of them went uncompared.
  EXPECT_LT(refused, 40);
}

}  // namespace
