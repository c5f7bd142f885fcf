#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "logo/logo.h"

namespace qm::logo {
namespace {

std::string doc(const std::string& body, const std::string& viewBox = "0 0 10 10") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"" + viewBox + "\">" + body + "</svg>";
}
const std::string kPath = "<path d=\"M0 0 H10 V10 Z\"/>";

// Every refusal and every document that must pass, with the text a refusal gives.
TEST(Parse, RefusesWhatIsOutsideTheSubsetWithItsText) {
  struct Case {
    std::string name, doc;
    std::string want;  // empty: accepted
  } cases[] = {
      {"empty document", "", "logo: no artwork found"},
      {"only blanks and a comment", "  <!-- nothing -->\n", "logo: no artwork found"},
      {"no svg element", "<g><path d=\"M0 0 H1 V1 Z\"/></g>", "logo: no artwork found"},
      {"no path", doc("<g/>"), "logo: no artwork found"},
      {"viewBox with commas", doc(kPath, "0,0,10,10"), ""},
      {"viewBox blanks around", doc(kPath, "  0  0\t10 10 "), ""},
      {"viewBox not square", doc(kPath, "0 0 10 12"),
       "logo: the viewBox must be a square starting at 0 0, got \"0 0 10 12\""},
      {"viewBox 0.0", doc(kPath, "0.0 0 10 10"), "logo: the viewBox must be a square starting at 0 0, got \"0.0 0 10 10\""},
      {"viewBox offset", doc(kPath, "1 0 10 10"), "logo: the viewBox must be a square starting at 0 0, got \"1 0 10 10\""},
      {"viewBox zero", doc(kPath, "0 0 0 0"), "logo: the viewBox must be a square starting at 0 0, got \"0 0 0 0\""},
      {"viewBox negative", doc(kPath, "0 0 -5 -5"), "logo: the viewBox must be a square starting at 0 0, got \"0 0 -5 -5\""},
      {"viewBox word", doc(kPath, "0 0 ten ten"), "logo: the viewBox must be a square starting at 0 0, got \"0 0 ten ten\""},
      {"viewBox infinite", doc(kPath, "0 0 inf inf"), "logo: the viewBox must be a square starting at 0 0, got \"0 0 inf inf\""},
      {"viewBox beyond doubles", doc(kPath, "0 0 1e400 1e400"),
       "logo: the viewBox must be a square starting at 0 0, got \"0 0 1e400 1e400\""},
      {"viewBox beyond floats", doc(kPath, "0 0 1e39 1e39"),
       "logo: the viewBox must be a square starting at 0 0, got \"0 0 1e39 1e39\""},
      {"viewBox three fields", doc(kPath, "0 0 10"), "logo: the <svg> element needs a viewBox"},
      {"viewBox five fields", doc(kPath, "0 0 10 10 10"), "logo: the <svg> element needs a viewBox"},
      {"no viewBox", "<svg>" + kPath + "</svg>", "logo: the <svg> element needs a viewBox"},
      {"rect", doc("<rect width=\"1\" height=\"1\"/>"), "logo: the <rect> element is not supported"},
      {"circle", doc("<circle r=\"1\"/>"), "logo: the <circle> element is not supported"},
      {"id attribute", doc("<path id=\"a\" d=\"M0 0 H1 V1 Z\"/>"), ""},
      {"empty stroke", doc("<path stroke=\"\" d=\"M0 0 H1 V1 Z\"/>"), ""},
      {"stroke", doc("<path stroke=\"red\" d=\"M0 0 H1 V1 Z\"/>"), "logo: the \"stroke\" attribute on <path> is not supported"},
      {"first refused in the list order", doc("<g opacity=\"1\" style=\"x\">" + kPath + "</g>"),
       "logo: the \"style\" attribute on <g> is not supported"},
      {"class on a title", doc("<title class=\"t\">x</title>" + kPath), "logo: the \"class\" attribute on <title> is not supported"},
      {"fill-opacity", doc("<path fill-opacity=\".5\" d=\"M0 0 H1 V1 Z\"/>"),
       "logo: the \"fill-opacity\" attribute on <path> is not supported"},
      {"prefixed attribute", doc("<path x:clip-path=\"u\" d=\"M0 0 H1 V1 Z\" xmlns:x=\"urn:x\"/>"),
       "logo: the \"clip-path\" attribute on <path> is not supported"},
      {"prefixed elements", "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><s:path d=\"M0 0 H1 V1 Z\"/></s:svg>", ""},
      {"title and desc skipped with their content", doc("<title>a<rect/></title><desc><b>c</b></desc>" + kPath), ""},
      {"fill none", doc("<path fill=\"none\" d=\"M0 0\"/>"), "logo: fill \"none\" is not a #RRGGBB colour"},
      {"fill short form", doc("<path fill=\"#FFF\" d=\"M0 0\"/>"), "logo: fill \"#FFF\" is not a #RRGGBB colour"},
      {"fill name", doc("<path fill=\"red\" d=\"M0 0\"/>"), "logo: fill \"red\" is not a #RRGGBB colour"},
      {"fill not hex", doc("<path fill=\"#12345G\" d=\"M0 0\"/>"), "logo: fill \"#12345G\" is not a #RRGGBB colour"},
      {"bad fill on a group without paths", doc("<g fill=\"red\"/>" + kPath), ""},
      {"mismatched tags", doc("<g>" + kPath + "</b></g>"), "logo: XML syntax error on line 1, column 92: mismatched tag"},
      {"not closed", "<svg viewBox=\"0 0 10 10\">" + kPath, "logo: XML syntax error on line 1, column 52: no element found"},
      {"two roots", doc(kPath) + "<svg/>", "logo: XML syntax error on line 1, column 93: junk after document element"},
      {"transform unreadable", doc("<g transform=\"scale(2\">" + kPath + "</g>"), "logo: cannot read transform \"scale(2\""},
      {"transform argument not a number", doc("<g transform=\"translate(a)\">" + kPath + "</g>"),
       "logo: cannot read transform \"translate(a)\""},
      {"transform argument beyond doubles", doc("<g transform=\"scale(1e400)\">" + kPath + "</g>"),
       "logo: cannot read transform \"scale(1e400)\""},
      {"transform brackets reversed", doc("<g transform=\"scale)2(\">" + kPath + "</g>"),
       "logo: cannot read transform \"scale)2(\""},
      {"rotate", doc("<g transform=\"rotate(45)\">" + kPath + "</g>"), "logo: transform \"rotate\" is not supported"},
      {"translate with three", doc("<g transform=\"translate(1 2 3)\">" + kPath + "</g>"),
       "logo: transform \"translate\" is not supported"},
      {"scale without arguments", doc("<g transform=\"scale()\">" + kPath + "</g>"), "logo: transform \"scale\" is not supported"},
      {"transform on a title is read too", doc("<title transform=\"skewX(3)\"/>" + kPath),
       "logo: transform \"skewX\" is not supported"},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.doc);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

// The document type declaration is a directive, and directives are ignored: nothing it declares
// (entities, attribute defaults) takes effect, so a reference to an entity it declares is an
// unknown entity, a tokenizer error at the element that holds it.
TEST(Parse, WhatADocumentTypeDeclaresIsIgnored) {
  const std::string entity = "<!DOCTYPE svg [<!ENTITY p \"M0 0L10 10L0 10Z\"><!ENTITY c \"#102030\">]>\n";
  // Where the tokenizer points: the start of the element, or the reference in text.
  auto undefinedAt = [](const std::string& d, const std::string& where) {
    const size_t at = d.find(where), lineStart = d.rfind('\n', at);
    const size_t line = 1 + size_t(std::count(d.begin(), d.begin() + ptrdiff_t(at), '\n'));
    const size_t column = at - (lineStart == std::string::npos ? 0 : lineStart + 1) + 1;
    return "logo: XML syntax error on line " + std::to_string(line) + ", column " + std::to_string(column) +
           ": undefined entity";
  };
  struct Case {
    std::string name, doc;
    std::string want;  // empty: an undefined entity where the tokenizer points
  } cases[] = {
      {"an entity in path data", entity + doc("<path d=\"&p;\"/>"), ""},
      {"an entity in a fill", entity + doc("<path fill=\"&c;\" d=\"M0 0H1V1Z\"/>"), ""},
      {"an entity in text", entity + doc("<title>&p;</title>" + kPath), "in text"},
      {"an entity after an external subset", "<!DOCTYPE svg SYSTEM \"svg.dtd\">" + doc("<path d=\"M0 0&p;H1V1Z\"/>"), ""},
      {"declared on many lines, used a line further",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY p \"M0 0\">\n<!-- ]> -->\n]>\n" +
           doc("\n<path d=\"&p;\"/>"),
       ""},
      {"declared and not used", entity + doc(kPath), "accepted"},
      {"the predefined entities", entity + doc("<title>&amp;&lt;&gt;&apos;&quot;</title>" + kPath), "accepted"},
      {"two declarations", "<!DOCTYPE a><!DOCTYPE b>" + doc(kPath), "logo: XML syntax error on line 1, column 13: syntax error"},
  };
  for (Case& c : cases) {
    if (c.want.empty()) c.want = undefinedAt(c.doc, "<path");
    if (c.want == "in text") c.want = undefinedAt(c.doc, "&p;");
    auto got = Parse(c.doc);
    if (c.want == "accepted") {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
      EXPECT_TRUE(got.error().Cause()) << c.name;
    }
  }

  // An attribute default it declares is not applied: the path stays black and unstroked.
  auto got = Parse("<!DOCTYPE svg [<!ATTLIST path fill CDATA \"#FF0000\" stroke CDATA \"red\">]>" + doc(kPath));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Shapes.at(0).Fill, (RGBA{0, 0, 0, 255}));
  // A character reference is read as ever.
  got = Parse(doc("<path fill=\"&#35;102030\" d=\"M0&#32;0\"/>"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Shapes.at(0).Fill, (RGBA{0x10, 0x20, 0x30, 255}));
}

// expat reads UTF-16 too; the declaration is set aside a 16-bit unit at a time there.
TEST(Parse, ADeclarationInAUtf16DocumentIsIgnoredToo) {
  auto utf16 = [](const std::string& ascii, bool little) {
    std::string out = little ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
    for (char c : ascii) {
      out += little ? c : '\0';
      out += little ? '\0' : c;
    }
    return out;
  };
  const std::string decl = "<!DOCTYPE svg [<!ENTITY p \"M0 0L10 10L0 10Z\">\n]>\n";
  for (bool little : {true, false}) {
    auto used = Parse(utf16(decl + doc("<path d=\"&p;\"/>"), little));
    ASSERT_FALSE(used.ok()) << little;
    EXPECT_EQ(used.error().Message(), "logo: XML syntax error on line 3, column 61: undefined entity") << little;
    auto unused = Parse(utf16(decl + doc(kPath), little));
    ASSERT_TRUE(unused.ok()) << little << ": " << unused.error().Message();
    EXPECT_EQ(unused->Shapes.size(), 1u);
  }
}

TEST(Parse, TheTokenizersErrorStaysTheCause) {
  auto got = Parse(doc("<g></b>"));
  ASSERT_FALSE(got.ok());
  ASSERT_TRUE(got.error().Cause());
  EXPECT_EQ("logo: " + got.error().Cause().Message(), got.error().Message());
}

TEST(Parse, FillsComeFromThePathOrTheNearestGroup) {
  auto got = Parse(doc("<path d=\"M0 0\"/>"
                       "<g fill=\"#00ff7f\"><path d=\"M0 0\"/><g fill=\"\"><path fill=\"#0A2843\" d=\"M0 0\"/>"
                       "<path d=\"\"/></g></g>"
                       "<path/>"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->Shapes.size(), 5u);
  EXPECT_EQ(got->Shapes[0].Fill, (RGBA{0, 0, 0, 255}));
  EXPECT_EQ(got->Shapes[1].Fill, (RGBA{0x00, 0xff, 0x7f, 255}));
  EXPECT_EQ(got->Shapes[2].Fill, (RGBA{0x0A, 0x28, 0x43, 255}));
  EXPECT_EQ(got->Shapes[3].Fill, (RGBA{0x00, 0xff, 0x7f, 255}));  // an empty fill on a group changes nothing
  EXPECT_TRUE(got->Shapes[3].Path.empty());
  EXPECT_EQ(got->Shapes[4].Fill, (RGBA{0, 0, 0, 255}));  // the group's fill ended with it
  EXPECT_TRUE(got->Shapes[4].Path.empty());
  EXPECT_FLOAT_EQ(got->Size, 10);
}

// The segments of one path under the transforms of its groups.
std::vector<Seg> segs(const std::string& d, const std::string& transform = "") {
  std::string body = "<path d=\"" + d + "\"/>";
  if (!transform.empty()) body = "<g transform=\"" + transform + "\">" + body + "</g>";
  auto got = Parse(doc(body));
  EXPECT_TRUE(got.ok()) << d << ": " << got.error().Message();
  return got.ok() ? got->Shapes.at(0).Path : std::vector<Seg>{};
}
Seg move(float x, float y) { return {VerbMove, {Point{x, y}}}; }
Seg line(float x, float y) { return {VerbLine, {Point{x, y}}}; }
Seg close() { return {VerbClose, {}}; }

TEST(Parse, PathCommandsAndNumbers) {
  struct Case {
    std::string d, transform;
    std::vector<Seg> want;
  } cases[] = {
      {"M 0 0 10 10 20 0 Z", "", {move(0, 0), line(10, 10), line(20, 0), close()}},
      {"m 1 1 2 2", "", {move(1, 1), line(3, 3)}},
      {"M 0 0 L 1e2 -5e-1", "", {move(0, 0), line(100, -0.5f)}},
      {"M1.5.5", "", {move(1.5f, 0.5f)}},
      {"M10-5", "", {move(10, -5)}},
      {"M+1,2E+1", "", {move(1, 20)}},
      {"M1 1e-400", "", {move(1, 0)}},  // below doubles: zero
      {"L 2 3", "", {line(2, 3)}},      // a path need not begin with a move
      {"M1 2 H5 V7 h-1 v-1", "", {move(1, 2), line(5, 2), line(5, 7), line(4, 7), line(4, 6)}},
      {"M1 1 l1 0 1 0 z l1 1", "", {move(1, 1), line(2, 1), line(3, 1), close(), line(2, 2)}},
      {"M1 2 Q3 4 5 6 q1 1 2 2", "", {move(1, 2), {VerbQuad, {Point{3, 4}, Point{5, 6}}}, {VerbQuad, {Point{6, 7}, Point{7, 8}}}}},
      {"M0 0 C1 2 3 4 5 6 c1 0 1 1 0 1", "",
       {move(0, 0), {VerbCubic, {Point{1, 2}, Point{3, 4}, Point{5, 6}}}, {VerbCubic, {Point{6, 6}, Point{6, 7}, Point{5, 7}}}}},
      {"M1 1 L2 2", "translate(5)", {move(6, 1), line(7, 2)}},
      {"M1 1 L2 2", "scale(2 3)", {move(2, 3), line(4, 6)}},
      {"M1 1", "scale(2)", {move(2, 2)}},
      // The last function listed acts first.
      {"M1 1", "translate(10, 20) scale(2)", {move(12, 22)}},
      {"M1 1", "scale(2) translate(10 20)", {move(22, 42)}},
      {"", "", {}},
      {" \t\r\n, ", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(segs(c.d, c.transform), c.want) << c.d << " " << c.transform;
}

TEST(Parse, NestedTransformsActInnermostFirst) {
  auto got = Parse(doc("<g transform=\"translate(100 0)\"><g transform=\"scale(2)\"><path transform=\"translate(1 1)\" "
                       "d=\"M0 0\"/></g></g>"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Shapes[0].Path, (std::vector<Seg>{move(102, 2)}));
}

TEST(Parse, BadPathData) {
  struct Case {
    std::string d, transform, want;
  } cases[] = {
      {"10 10", "", "logo: path does not start with a command"},
      {"M 0 0 S 1 1 2 2", "", "logo: path command \"S\" is not supported"},
      {"M0 0 t1 1", "", "logo: path command \"t\" is not supported"},
      {"M 0", "", "logo: bad number in path near \"\""},
      {"M 0 0 L 1 x", "", "logo: bad number in path near \"x\""},
      {"M 0 0 L 1e 2", "", "logo: bad number in path near \"1e 2\""},
      {"M 0 0 L . 2", "", "logo: bad number in path near \". 2\""},
      {"M 0 0 L e5 1 and more text", "", "logo: bad number in path near \"e5 1 and mor\""},
      {"M 0 0 L -e5 1", "", "logo: bad number in path near \"-e5 1\""},
      {"M 0 0 L 1e400 0", "", "logo: bad number in path near \"1e400 0\""},
      {"M 0 0 A 1 1 0 2 1 5 5", "", "logo: bad arc flag in path"},
      {"M 0 0 A 1 1 0 1", "", "logo: bad arc flag in path"},
      // A close takes no numbers: repeating it would never get past them.
      {"M0 0 L10 0 L10 10 Z 5 5", "", "logo: path data after a close command must start with a command, near \"5 5\""},
      {"M0 0 L1 1 z#", "", "logo: path data after a close command must start with a command, near \"#\""},
      // Points that no float holds once the transforms are applied.
      {"M 3e38 0 L 4e38 0", "", "logo: path point out of range"},
      {"M 1e20 0", "scale(1e20)", "logo: path point out of range"},
      {"M 1 1", "scale(1e200) scale(1e200)", "logo: path point out of range"},
      {"m 1e308 0 1e308 0", "", "logo: path point out of range"},
      {"M 0 0 A 1 1 0 0 1 1e39 0", "", "logo: path point out of range"},
  };
  for (const Case& c : cases) {
    std::string body = "<path d=\"" + c.d + "\"/>";
    if (!c.transform.empty()) body = "<g transform=\"" + c.transform + "\">" + body + "</g>";
    auto got = Parse(doc(body));
    ASSERT_FALSE(got.ok()) << c.d;
    EXPECT_EQ(got.error().Message(), c.want) << c.d;
  }
}

TEST(Parse, ArcFlagsMayTouchTheNumbersAfterThem) {
  auto path = segs("M0 0 A5 5 0 011 10");
  ASSERT_GE(path.size(), 2u);
  EXPECT_EQ(path.back().Verb, VerbCubic);
  EXPECT_EQ(path.back().P[2], (Point{1, 10}));
}

TEST(Parse, AnElementThatIsRefusedEndsTheReadingWithNoPartialLogo) {
  auto got = Parse(doc(kPath + "<rect/>" + kPath));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "logo: the <rect> element is not supported");
}

TEST(Parse, InputLargerThanOnePieceOfTheTokenizer) {
  std::string body;
  for (int i = 0; i < 40000; ++i) body += "<path fill=\"#102030\" d=\"M0 0 H1 V1 Z\"/><!-- filler text -->";
  ASSERT_GT(body.size(), size_t(2) << 20);
  auto got = Parse(doc(body));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Shapes.size(), 40000u);
}

}  // namespace
}  // namespace qm::logo
