#include "files/names.h"

#include <gtest/gtest.h>

#include <random>

#include "base/utf8.h"

namespace qm::files {
namespace {

TEST(Names, CleanElement) {
  struct Case {
    std::string in;
    const char* want;  // null: refused
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"LPT1 .log", "_LPT1 .log"},
      {"nul", "_nul"},
      {"Com9.tar.gz", "_Com9.tar.gz"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"COM0", "COM0"},
      {"a<b>c", "a_b_c"},
      {"x:y\"z|w?v*u", "x_y_z_w_v_u"},
      {"tab\there", "tab_here"},
      {std::string("del\x7f", 4), "del_"},
      {"back\\slash", "back_slash"},
      {"name. . ", "name"},
      {"trail...", "trail"},
      {"...", nullptr},
      {" ", nullptr},
      {". .", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {".hidden", ".hidden"},
      {" lead", " lead"},
      {"\xff" "a\xfe", "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
      {"\xc3", "\xEF\xBF\xBD"},
      {"ünïcödé", "ünïcödé"},
      {"aux .", "_aux"},
      {"CON.", "_CON"},
  };
  for (const auto& c : cases) {
    std::string out;
    bool ok = cleanElement(c.in, &out);
    if (!c.want) {
      EXPECT_FALSE(ok) << c.in;
      continue;
    }
    EXPECT_TRUE(ok) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Names, ElementLengthLimit) {
  std::string out;
  EXPECT_TRUE(cleanElement(std::string(240, 'a'), &out));
  EXPECT_EQ(out.size(), 240u);
  EXPECT_FALSE(cleanElement(std::string(241, 'a'), &out));
  // 240 bytes, then 241 only through the underscore of a reserved name.
  std::string reserved = "CON." + std::string(236, 'x');
  ASSERT_EQ(reserved.size(), 240u);
  EXPECT_FALSE(cleanElement(reserved, &out));
  EXPECT_TRUE(cleanElement("CON." + std::string(235, 'x'), &out));
  EXPECT_EQ(out.size(), 240u);
  // Trailing dots do not count: they are removed first.
  EXPECT_TRUE(cleanElement(std::string(240, 'b') + "...", &out));
  // A replaced byte grows to three: 80 invalid bytes become 240.
  EXPECT_TRUE(cleanElement(std::string(80, '\xff'), &out));
  EXPECT_FALSE(cleanElement(std::string(81, '\xff'), &out));
}

TEST(Names, CleanRel) {
  auto ok = cleanRel("a/CON/c.txt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "_CON", "c.txt"}));

  struct Case {
    std::string rel;
    std::string err;
  } bad[] = {
      {"", "the file has no usable name"},
      {std::string("a\0b", 3), "the file has no usable name"},
      {"a//b", "\"a//b\" is not a name a file can be saved under"},
      {"/abs", "\"/abs\" is not a name a file can be saved under"},
      {"a/", "\"a/\" is not a name a file can be saved under"},
      {"../up", "\"../up\" is not a name a file can be saved under"},
      {"a/./b", "\"a/./b\" is not a name a file can be saved under"},
      {"a/.../b", "\"a/.../b\" is not a name a file can be saved under"},
      {"q\"/..", "\"q\\\"/..\" is not a name a file can be saved under"},
  };
  for (const auto& c : bad) {
    auto r = cleanRel(c.rel);
    ASSERT_FALSE(r.ok()) << c.rel;
    EXPECT_EQ(r.error().Message(), c.err) << c.rel;
  }

  std::string deep;
  for (int i = 0; i < 32; ++i) deep += (i ? "/" : "") + std::string("d");
  EXPECT_TRUE(cleanRel(deep).ok());
  auto tooDeep = cleanRel(deep + "/d");
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().Message(), "the file is too many folders deep");
  // Backslashes are not separators: they become part of one element.
  auto bs = cleanRel("..\\..\\etc\\passwd");
  ASSERT_TRUE(bs.ok());
  EXPECT_EQ(*bs, (std::vector<std::string>{".._.._etc_passwd"}));
}

// Whatever arrives, the cleaned elements are safe single names.
TEST(Names, RandomNamesGiveOnlySafeElements) {
  std::mt19937 rng(11);
  const char alphabet[] = "ab./\\:*?\"<>| \x01\x7f\xff\xc3\xa9\0CONLPT1";
  for (int i = 0; i < 50000; ++i) {
    std::string rel(rng() % 40, 'a');
    for (auto& ch : rel) ch = alphabet[rng() % (sizeof alphabet - 1)];
    auto r = cleanRel(rel);
    if (!r.ok()) continue;
    ASSERT_LE(r->size(), kMaxElements);
    for (const auto& e : *r) {
      ASSERT_FALSE(e.empty());
      ASSERT_NE(e, ".");
      ASSERT_NE(e, "..");
      ASSERT_LE(e.size(), kMaxElementBytes);
      ASSERT_EQ(e.find_first_of(std::string("/\\\0:*?\"<>|", 10)), std::string::npos) << e;
      ASSERT_TRUE(Utf8Valid(e));
      ASSERT_NE(e.back(), '.');
      ASSERT_NE(e.back(), ' ');
    }
  }
}

TEST(Names, Numbered) {
  struct Case {
    const char* name;
    int n;
    const char* want;
  } cases[] = {
      {"report.pdf", 0, "report.pdf"},
      {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {".profile", 1, ".profile (1)"},
      {"folder", 3, "folder (3)"},
      {"a.b/c", 1, "a.b/c (1)"},
      {"a.b\\c", 4, "a.b\\c (4)"},
      {"x.", 9999, "x (9999)."},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered(c.name, c.n), c.want) << c.name;
}

}  // namespace
}  // namespace qm::files
