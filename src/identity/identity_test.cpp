#include "identity/identity.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

namespace qm::identity {
namespace {

TEST(NormalizeID, Table) {
  struct Case {
    std::string in;
    std::string want;   // empty when an error is expected
    std::string error;
  } cases[] = {
      {"abcde-fghjk-mnpqr-stvwx", "ABCDEFGHJKMNPQRSTVWX", ""},
      {"oOiIlL23456789ABCDEF", "001111" "23456789ABCDEF", ""},
      {" \tABCDE\nFGHJK\r\n-MNPQR STVWX- ", "ABCDEFGHJKMNPQRSTVWX", ""},
      {"abcdefghjkmnpqrstvwu", "", "the ID contains characters that are not valid"},
      {"u", "", "the ID contains characters that are not valid"},  // before the length check
      {"ABCDE_FGHJKMNPQRSTVW", "", "the ID contains characters that are not valid"},
      {"ABCDEFGHJKMNPQRSTV\xC3\xA9W", "", "the ID contains characters that are not valid"},
      {"ABCDEFGHJKMNPQRSTVW", "", "the ID should be 20 characters long"},
      {"ABCDEFGHJKMNPQRSTVWXY", "", "the ID should be 20 characters long"},
      {"", "", "the ID should be 20 characters long"},
      {"- - -", "", "the ID should be 20 characters long"},
      {"abcdefghjkmnpqrstv\xC4\xB1x", "ABCDEFGHJKMNPQRSTV1X", ""},  // dotless i upper-cases to I
  };
  for (const auto& c : cases) {
    auto r = NormalizeID(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.error) << c.in;
    }
  }
}

TEST(FormatID, Grouping) {
  EXPECT_EQ(FormatID("ABCDEFGHJKMNPQRSTVWX"), "ABCDE-FGHJK-MNPQR-STVWX");
  EXPECT_EQ(FormatID("ABCDEFG"), "ABCDE-FG");
  EXPECT_EQ(FormatID("ABCDE"), "ABCDE");
  EXPECT_EQ(FormatID(""), "");
}

TEST(IDFromPublic, MatchesTheDerivationBitForBit) {
  // Computed independently here: SHA-256(context || key), then 5-bit groups read with plain
  // bit arithmetic over the whole digest.
  Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string input(kIDContext);
  input.append(reinterpret_cast<const char*>(key.data()), key.size());
  unsigned char d[32];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string want;
  for (int g = 0; g < 20; ++g) {
    int v = 0;
    for (int b = 0; b < 5; ++b) {
      int bit = g * 5 + b;
      v = (v << 1) | ((d[bit / 8] >> (7 - bit % 8)) & 1);
    }
    want += kIDAlphabet[v];
  }
  EXPECT_EQ(IDFromPublic(key), want);
  EXPECT_EQ(IDFromPublic(key).size(), 20u);
  EXPECT_NE(IDFromPublic(key), IDFromPublic(Key{}));
}

TEST(Identity, GenerateAndRebuild) {
  auto a = Generate();
  ASSERT_TRUE(a.ok());
  auto b = FromPrivate(a->Private);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->Public, b->Public);
  EXPECT_EQ(a->ID(), b->ID());
  auto other = Generate();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(a->ID(), other->ID());
  // The public key is the X25519 product with the base point.
  Key pub;
  ASSERT_EQ(crypto_scalarmult_base(pub.data(), a->Private.data()), 0);
  EXPECT_EQ(pub, a->Public);
  for (size_t n : {0, 31, 33}) {
    std::vector<uint8_t> bad(n, 1);
    auto r = FromPrivate(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "identity: private key must be 32 bytes");
  }
}

TEST(NewPassword, AlphabetLengthAndSpread) {
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string pw = NewPassword();
    ASSERT_EQ(pw.size(), 12u);
    for (char c : pw) {
      ASSERT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << pw;
      seen.insert(c);
    }
  }
  // 24,000 draws reach every one of the 31 characters.
  EXPECT_EQ(seen.size(), 31u);
}

}  // namespace
}  // namespace qm::identity
