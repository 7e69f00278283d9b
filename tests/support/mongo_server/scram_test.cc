/*
 * Runs the SCRAM code against published exchanges and against damaged messages, with the test
 * playing the client. The credentials are derived with a fixed salt and the server nonce is passed
 * in, so the server's answers can be compared as whole strings. The remaining tests cover parsing
 * of the first message, fresh credentials and base64.
 */
#include "support/mongo_server/scram.h"

#include <gtest/gtest.h>

#include <string>

namespace scram = bm::testing::mongo_server::scram;

namespace {

// One exchange in the order of the conversation. The server nonce and salt are inputs here, where
// a running server would draw them at random.
struct Vector {
  scram::Mech mech;
  const char* client_first;
  const char* server_nonce;
  const char* salt_b64;
  const char* server_first;
  const char* client_final;
  const char* server_final;
};

// The exchanges of RFC 5802 (SHA-1) and RFC 7677 (SHA-256): user "user",
// password "pencil", 4096 iterations.
const Vector kRfcVectors[] = {
    {scram::Mech::kSha1, "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL", "3rfcNHYJY1ZVvWVs7j", "QSXCR+Q6sek8bf92",
     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {scram::Mech::kSha256, "n,,n=user,r=rOprNGfwEbeRWgbNEkqO", "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0",
     "W22ZaJ0SNY7soEsUEjb6gQ==",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
};

// Calls Derive directly, not NewCredentials, because the RFC exchanges hash the plain password and
// not MongoDB's MD5 form of it. The salt is decoded first, as Derive takes raw bytes.
scram::Credentials PencilCredentials(const Vector& v) {
  return scram::Derive(v.mech, "pencil", scram::Base64Decode(v.salt_b64).value(), 4096);
}

TEST(ScramTest, AnswersThePublishedExchanges) {
  for (const Vector& v : kRfcVectors) {
    SCOPED_TRACE(scram::MechName(v.mech));
    auto conv = scram::Conversation::Begin(v.mech, v.client_first);
    ASSERT_TRUE(conv.ok()) << conv.error().message();
    EXPECT_EQ(conv->user(), "user");
    EXPECT_EQ(conv->ServerFirst(PencilCredentials(v), v.server_nonce), v.server_first);
    auto final = conv->Finish(v.client_final);
    ASSERT_TRUE(final.ok()) << final.error().message();
    EXPECT_EQ(*final, v.server_final);
  }
}

TEST(ScramTest, RefusesAWrongProofOrATamperedFinalMessage) {
  const Vector& v = kRfcVectors[1];
  std::string good = v.client_final;
  // Each entry spoils one thing: the proof's first letter, the nonce, the repeated gs2 header
  // ("eSws" is "y,,"), the proof's length, its base64 alphabet, its presence, and finally the
  // whole message.
  const std::string finals[] = {
      "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=eHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
      "c=biws,r=rOprNGfwEbeRWgbNEkqOxxx,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
      "c=eSws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
      "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzb",
      "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=!!!!",
      "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0",
      "",
  };
  for (const std::string& f : finals) {
    SCOPED_TRACE(f);
    // A new conversation for each message, so no case can depend on state left by the one before.
    auto conv = scram::Conversation::Begin(v.mech, v.client_first);
    ASSERT_TRUE(conv.ok());
    conv->ServerFirst(PencilCredentials(v), v.server_nonce);
    EXPECT_FALSE(conv->Finish(f).ok());
  }
  // A proof made for another password fails too.
  auto conv = scram::Conversation::Begin(v.mech, v.client_first);
  // The client's message is the genuine one; it is the server that holds keys of a different
  // password.
  conv->ServerFirst(scram::Derive(v.mech, "pencil2", scram::Base64Decode(v.salt_b64).value(), 4096), v.server_nonce);
  EXPECT_FALSE(conv->Finish(good).ok());
}

TEST(ScramTest, ReadsEscapedUserNamesAndRefusesMalformedFirstMessages) {
  auto escaped = scram::Conversation::Begin(scram::Mech::kSha256, "n,,n=a=2Cb=3Dc,r=abc");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->user(), "a,b=c");
  // In order: missing commas, channel binding, an authorization identity, swapped attributes, an
  // empty user, an unknown escape, an empty nonce, no nonce, and a trailing comma.
  for (const char* bad : {"", "n", "n,", "p=tls-unique,,n=user,r=abc", "n,a=admin,n=user,r=abc", "n,,r=abc,n=user",
                          "n,,n=,r=abc", "n,,n=a=2Xb,r=abc", "n,,n=user,r=", "n,,n=user", "n,,n=user,r=abc,"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(scram::Conversation::Begin(scram::Mech::kSha256, bad).ok());
  }
}

TEST(ScramTest, NewCredentialsUseARealServersSaltLengthAndIterations) {
  auto sha1 = scram::NewCredentials(scram::Mech::kSha1, "u", "p");
  auto sha256 = scram::NewCredentials(scram::Mech::kSha256, "u", "p");
  EXPECT_EQ(sha1.salt.size(), 16u);
  EXPECT_EQ(sha1.iterations, 10000u);
  EXPECT_EQ(sha256.salt.size(), 28u);
  EXPECT_EQ(sha256.iterations, 15000u);
  // Equal inputs must still give different salts, which shows that the salt is drawn anew for each
  // call.
  EXPECT_NE(scram::NewCredentials(scram::Mech::kSha256, "u", "p").salt, sha256.salt);
}

TEST(ScramTest, Base64RoundTripsAndRefusesBadText) {
  // Lengths 1, 2 and 3 need two, one and no padding characters. The last value holds a NUL and a
  // byte above 0x7f, which text handling would damage.
  for (std::string raw : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                          std::string("\0\xff\x10", 3)}) {
    auto back = scram::Base64Decode(scram::Base64Encode(raw));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, raw);
  }
  // The first and last fail by length (3 and 5 are not multiples of four), the middle one by its
  // "$".
  for (const char* bad : {"abc", "ab$=", "a===="}) EXPECT_FALSE(scram::Base64Decode(bad).ok()) << bad;
}

}  // namespace
