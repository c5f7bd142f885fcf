#include "vault/vault.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>

#include "vault/contents.h"

namespace qm::vault {
namespace {

Key keyOf(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

std::string hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

const Key kKey = keyOf(1);

TEST(DeriveKey, MatchesTheReferenceAndNormalisesOnlyTheEmail) {
  // Computed with the reference Argon2 command-line tool: Argon2id, 3 passes, 65,536 KiB, 4
  // lanes, 32 bytes, over "correct horse" with SHA-256("quillomar-vault-v1\0ann@example.com").
  auto ref = DeriveKey("ann@example.com", "correct horse");
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  EXPECT_EQ(hex(*ref), "9bff18801daf997f88e8f9ea956a4180a57f3278a20808a389f65cacdb2c5e04");

  struct Case {
    const char* email;
    const char* password;
    bool same;
  } cases[] = {
      {"  Ann@Example.COM \t\n", "correct horse", true},
      {"\xC2\xA0" "ann@example.com\xE3\x80\x80", "correct horse", true},  // no-break and ideographic spaces
      {"ann@example.com", "correct horse ", false},                       // the password is used as typed
      {"ann@example.com", "Correct horse", false},
      {"ann@example.org", "correct horse", false},
  };
  for (const auto& c : cases) {
    auto k = DeriveKey(c.email, c.password);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(*k == *ref, c.same) << c.email << "/" << c.password;
  }
  // Lower-casing is Unicode's: ÉVA and éva are one address.
  EXPECT_EQ(*DeriveKey("\xC3\x89VA@example.com", "pw"), *DeriveKey("\xC3\xA9va@example.com", "pw"));
}

TEST(Seal, RoundTripsWithAFreshNonceEachTime) {
  std::vector<Entry> list{{"ABCDEFGHJKMNPQRSTVWX", "Office", "pass1", 1700000000},
                          {"0123456789ABCDEFGHJK", "", "", 0},
                          {"ZZZZZZZZZZZZZZZZZZZZ", "caf\xC3\xA9 <&>", "\"quoted\"\\", -5}};
  auto a = Seal(list, kKey), b = Seal(list, kKey);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(std::memcmp(a->data(), "QLV1", 4), 0);
  for (const Bytes& blob : {*a, *b}) {
    auto opened = Open(blob, kKey);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_EQ(*opened, list);
  }
}

TEST(Seal, PadsTheContentsToWholeKibibytes) {
  // An entry with a name of n bytes adds a fixed overhead to the JSON text; find n for 1,024.
  auto withName = [](size_t n) { return std::vector<Entry>{{"ID", std::string(n, 'x'), "", 0}}; };
  size_t overhead = encodeContents(withName(1)).size() - 1;  // an empty name is left out
  struct Case {
    std::vector<Entry> list;
    size_t text, padded;
  } cases[] = {
      {{}, 16, 1024},  // {"computers":[]}
      {withName(1024 - overhead), 1024, 1024},
      {withName(1025 - overhead), 1025, 2048},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(encodeContents(c.list).size(), c.text);
    auto blob = Seal(c.list, kKey);
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(blob->size(), 4 + 24 + 16 + c.padded) << c.text;
    EXPECT_EQ(*Open(*blob, kKey), c.list);
  }
  EXPECT_EQ(encodeContents({}), R"({"computers":[]})");
  EXPECT_EQ(encodeContents({{"I", "", "", 0}, {"J", "n", "p", 7}}),
            R"({"computers":[{"id":"I"},{"id":"J","name":"n","password":"p","modified":7}]})");
}

// A blob sealed under kKey whose plain text is `text`, valid contents or not.
Bytes sealText(const std::string& text) {
  EXPECT_GE(sodium_init(), 0);
  Bytes blob(28 + 16 + text.size());
  std::memcpy(blob.data(), "QLV1", 4);
  randombytes_buf(blob.data() + 4, 24);
  crypto_secretbox_easy(blob.data() + 28, reinterpret_cast<const uint8_t*>(text.data()), text.size(), blob.data() + 4,
                        kKey.data());
  return blob;
}

TEST(Open, EveryFaultGivesTheOneText) {
  auto good = *Seal({{"ABCDEFGHJKMNPQRSTVWX", "Office", "pw", 1}}, kKey);
  Bytes flipped = good;
  flipped[40] ^= 1;
  Bytes otherMagic = good;
  otherMagic[3] = '2';
  struct Case {
    const char* what;
    Bytes blob;
    Key key;
  } cases[] = {
      {"empty", {}, kKey},
      {"43 bytes", Bytes(good.begin(), good.begin() + 43), kKey},
      {"another magic", otherMagic, kKey},
      {"damaged box", flipped, kKey},
      {"cut short", Bytes(good.begin(), good.end() - 1), kKey},
      {"another key", good, keyOf(2)},
      {"not JSON", sealText("computers"), kKey},
      {"a list at the top", sealText("[]"), kKey},
      {"computers not a list", sealText(R"({"computers":{}})"), kKey},
      {"an id that is a number", sealText(R"({"computers":[{"id":5}]})"), kKey},
      {"a time that is text", sealText(R"({"computers":[{"id":"I","modified":"1"}]})"), kKey},
      // Another computer's blob is outside input too: nesting is bounded as everywhere else.
      {"nested past the bound", sealText(R"({"computers":[],"x":)" + std::string(65, '[') + std::string(65, ']') + "}"),
       kKey},
  };
  for (const auto& c : cases) {
    auto r = Open(c.blob, c.key);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), ErrUnreadable) << c.what;
    EXPECT_EQ(r.error().Message(), "vault: the saved computers kept with the account cannot be read with this key");
  }
  // Padding is white space to the reader, and a box of valid contents opens.
  EXPECT_EQ(*Open(sealText(R"({"computers":[{"id":"I"}]})" + std::string(1000, ' ')), kKey),
            (std::vector<Entry>{{"I", "", "", 0}}));
}

TEST(Digest, CoversIDNameAndPasswordButNotTheTime) {
  Entry e{"ABCDEFGHJKMNPQRSTVWX", "Office", "pw", 100};
  std::string d = Digest(e, kKey);
  EXPECT_EQ(d.size(), 24u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
  Entry later = e;
  later.Modified = 200;
  EXPECT_EQ(Digest(later, kKey), d);
  // Each field counts, and the separators keep one field from running into the next.
  for (const Entry& other : {Entry{"ABCDEFGHJKMNPQRSTVWY", "Office", "pw", 100}, Entry{e.ID, "Office2", "pw", 100},
                             Entry{e.ID, "Office", "pw2", 100}, Entry{e.ID, "Officep", "w", 100},
                             Entry{e.ID + "O", "ffice", "pw", 100}}) {
    EXPECT_NE(Digest(other, kKey), d) << other.ID << "/" << other.Name << "/" << other.Password;
  }
  EXPECT_NE(Digest(e, keyOf(2)), d);
}

TEST(Digest, BaseAndSame) {
  Entry a{"A", "one", "p", 1}, a2{"A", "uno", "p", 2}, b{"B", "two", "q", 3};
  Digests base = Base({a, b, a2}, kKey);
  EXPECT_EQ(base, (Digests{{"A", Digest(a2, kKey)}, {"B", Digest(b, kKey)}}));  // the later A wins

  Entry aLater = a;
  aLater.Modified = 99;
  struct Case {
    std::vector<Entry> x, y;
    bool same;
  } cases[] = {
      {{a, b}, {b, aLater}, true},  // order and time do not matter
      {{a, b}, {a, b, b}, false},   // length does
      {{a, b}, {a2, b}, false},
      {{}, {}, true},
      {{a}, {b}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Same(c.x, c.y, kKey), c.same) << c.x.size() << " " << c.y.size();
}

TEST(Merge, DecidesEachIDByWhatChangedOnEachSide) {
  Entry x{"X", "old", "p", 50};
  Entry xHere{"X", "renamed here", "p", 60}, xThere{"X", "renamed there", "p", 70};
  Entry y{"Y", "y", "", 10}, z{"Z", "z", "", 10};
  Digests base = Base({x, y}, kKey);
  auto named = [](const Entry& e, const char* n, int64_t t) {
    Entry c = e;
    c.Name = n;
    c.Modified = t;
    return c;
  };
  struct Case {
    const char* what;
    const Digests* base;
    std::vector<Entry> local, remote, want;
  } cases[] = {
      {"unchanged both", &base, {x, y}, {y, x}, {x, y}},
      {"renamed here", &base, {xHere, y}, {x, y}, {xHere, y}},
      {"renamed there", &base, {x, y}, {xThere, y}, {xThere, y}},
      {"deleted there", &base, {x, y}, {y}, {y}},
      {"deleted here", &base, {y}, {x, y}, {y}},
      {"deleted here, renamed there", &base, {y}, {xThere, y}, {y, xThere}},
      {"renamed here, deleted there", &base, {xHere, y}, {y}, {xHere, y}},
      {"added both sides", &base, {x, y, z}, {x, y, Entry{"W", "w", "", 1}}, {x, y, z, Entry{"W", "w", "", 1}}},
      {"both renamed, the newer wins", &base, {xHere, y}, {xThere, y}, {xThere, y}},
      {"both renamed, the newer here wins", &base, {named(x, "a", 90), y}, {xThere, y}, {named(x, "a", 90), y}},
      {"both renamed at one time: there", &base, {named(x, "a", 100)}, {named(x, "b", 100)}, {named(x, "b", 100)}},
      {"both made equal at one time: here", &base, {named(x, "c", 100)}, {named(x, "c", 100)},
       {named(x, "c", 100)}},
      {"no base, union in order", nullptr, {Entry{"A", "a", "", 1}, Entry{"B", "b", "", 1}},
       {Entry{"C", "c", "", 1}, Entry{"A", "a", "", 1}}, {Entry{"A", "a", "", 1}, Entry{"B", "b", "", 1},
                                                          Entry{"C", "c", "", 1}}},
      {"no base, both present: the newer", nullptr, {named(x, "a", 5)}, {named(x, "b", 6)}, {named(x, "b", 6)}},
  };
  for (const auto& c : cases) EXPECT_EQ(Merge(c.base, c.local, c.remote, kKey), c.want) << c.what;

  // Equal content but another time: the later time's entry is taken whole.
  Entry sameLater = x;
  sameLater.Modified = 80;
  Digests none;
  auto m = Merge(&none, {x}, {sameLater}, kKey);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Modified, 80);
}

}  // namespace
}  // namespace qm::vault
