#include "access/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "access/password_hash.hpp"

namespace planomat::access {
namespace {

std::string hex(const Result<std::string>& bytes) { return bytes ? toHex(*bytes) : "error"; }

// RFC 9106, section 5.3: Argon2id with a secret and associated data.
TEST(Argon2id, MatchesTheRfc9106TestVector) {
  std::string password(32, '\x01');
  std::string salt(16, '\x02');
  std::string secret(8, '\x03');
  std::string associated(12, '\x04');
  auto tag = argon2id(password, salt, Argon2Parameters{32, 3, 4}, 32, secret, associated);
  EXPECT_EQ(hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Digests, MatchKnownValues) {
  EXPECT_EQ(toHex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(toHex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Base64Unpadded, RoundTripsEveryLengthAndRefusesForeignText) {
  std::string bytes;
  for (int length = 0; length < 10; ++length) {
    EXPECT_EQ(decodeBase64Unpadded(encodeBase64Unpadded(bytes)).value_or("x"), bytes);
    bytes += static_cast<char>(0xf0 + length);
  }
  EXPECT_EQ(encodeBase64Unpadded("\xfb\xff", true), "-_8");
  EXPECT_FALSE(decodeBase64Unpadded("YQ=="));  // padding
  EXPECT_FALSE(decodeBase64Unpadded("Y"));     // no whole byte
  EXPECT_FALSE(decodeBase64Unpadded("Y-"));    // URL alphabet where PHC has the standard one
}

TEST(Hex, RefusesOddLengthAndForeignDigits) {
  EXPECT_EQ(fromHex("00fF").value_or(""), std::string("\x00\xff", 2));
  EXPECT_FALSE(fromHex("abc"));
  EXPECT_FALSE(fromHex("zz"));
}

// ---- PHC strings -----------------------------------------------------------------------------

TEST(PasswordHash, NewHashVerifiesOnlyItsPasswordAndUsesTheOwaspParameters) {
  auto text = hashPassword("geheim");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_TRUE(text->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *text;
  auto hash = parsePasswordHash(*text);
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_EQ(formatPasswordHash(*hash), *text);
  EXPECT_TRUE(verifyPassword(*hash, "geheim"));
  EXPECT_FALSE(verifyPassword(*hash, "Geheim"));
  EXPECT_FALSE(verifyPassword(*hash, ""));
  EXPECT_NE(hashPassword("geheim").value_or(""), *text);  // a fresh salt each time
}

struct PhcCase {
  const char* text;
  bool valid;
};

class PhcParseTest : public ::testing::TestWithParam<PhcCase> {};

TEST_P(PhcParseTest, ReadsOnlyWellFormedArgon2idStrings) {
  auto hash = parsePasswordHash(GetParam().text);
  EXPECT_EQ(hash.has_value(), GetParam().valid) << (hash ? "" : hash.error().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PhcParseTest,
    ::testing::Values(
        PhcCase{"$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ$"
                "iWh06vD8Fy27wf9npn6FXWiCX4K6pW6Ue1Bnzz07Z8A",
                true},
        PhcCase{
            "$argon2i$v=19$m=19456,t=2,p=1$c29tZXNhbHQ$iWh06vD8Fy27wf9npn6FXWiCX4K6pW6Ue1Bnzz07Z8A",
            false},
        PhcCase{"$argon2id$v=16$m=19456,t=2,p=1$c29tZXNhbHQ$"
                "iWh06vD8Fy27wf9npn6FXWiCX4K6pW6Ue1Bnzz07Z8A",
                false},
        PhcCase{"$argon2id$v=19$t=2,m=19456,p=1$c29tZXNhbHQ$"
                "iWh06vD8Fy27wf9npn6FXWiCX4K6pW6Ue1Bnzz07Z8A",
                false},
        PhcCase{
            "$argon2id$v=19$m=4,t=2,p=1$c29tZXNhbHQ$iWh06vD8Fy27wf9npn6FXWiCX4K6pW6Ue1Bnzz07Z8A",
            false},
        PhcCase{"$argon2id$v=19$m=99999999,t=2,p=1$c29tZXNhbHQ$"
                "iWh06vD8Fy27wf9npn6FXWiCX4K6pW6Ue1Bnzz07Z8A",
                false},
        PhcCase{"$argon2id$v=19$m=19456,t=0,p=1$c29tZXNhbHQ$"
                "iWh06vD8Fy27wf9npn6FXWiCX4K6pW6Ue1Bnzz07Z8A",
                false},
        PhcCase{"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$iWh06vD8Fy27wf9npn6FXWiCX4K6pW6Ue1Bnzz07Z8A",
                false},
        PhcCase{"$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ$c2hvcnQ", false},
        PhcCase{"$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ=$"
                "iWh06vD8Fy27wf9npn6FXWiCX4K6pW6Ue1Bnzz07Z8A",
                false},
        PhcCase{"$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ", false},
        PhcCase{"$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ$"
                "iWh06vD8Fy27wf9npn6FXWiCX4K6pW6Ue1Bnzz07Z8A$x",
                false}));

}  // namespace
}  // namespace planomat::access
