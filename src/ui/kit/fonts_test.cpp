#include "ui/kit/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "ui/kit/frame.h"
#include "ui/kit/testing.h"
#include "ui/kit/widgets.h"

namespace qm::ui {
namespace {

TEST(Fonts, TheEmbeddedCollectionHoldsTheFourFacesInOrder) {
  const FontCollection& c = fonts();
  ASSERT_EQ(c.faces.size(), 4u);
  struct Want {
    std::string_view face;
    Weight weight;
    int weightClass;
  } want[] = {{kInterTight, Weight::Medium, 500},
              {kInterTight, Weight::SemiBold, 600},
              {kInterTight, Weight::Bold, 700},
              {kMono, Weight::Normal, 400}};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(c.faces[i].typeface, want[i].face);
    EXPECT_EQ(c.faces[i].weight, want[i].weight);
    EXPECT_EQ(c.faces[i].weightClass, want[i].weightClass);
  }
  // There is no normal-weight Inter Tight: the nearest, Medium, draws it.
  EXPECT_EQ(c.Match({kInterTight, Weight::Normal}), 0);
  EXPECT_EQ(c.Match({kInterTight, Weight::Bold}), 2);
  EXPECT_EQ(c.Match({kMono, Weight::Bold}), 3);
  EXPECT_EQ(&fonts(), &c);  // built once
}

TEST(Fonts, AFileThatDoesNotParseIsLeftOut) {
  auto files = embeddedFontFiles();
  const std::string garbage(4096, 'x');
  files[1].bytes = garbage;  // SemiBold damaged
  FontCollection c = buildFonts(files);
  ASSERT_EQ(c.faces.size(), 3u);
  EXPECT_EQ(c.faces[0].weight, Weight::Medium);
  EXPECT_EQ(c.faces[1].weight, Weight::Bold);
  EXPECT_EQ(c.faces[2].typeface, kMono);
  // SemiBold is asked for: the nearest weight of the same typeface stands in.
  EXPECT_EQ(c.faces[size_t(c.Match({kInterTight, Weight::SemiBold}))].typeface, kInterTight);

  FontCollection none = buildFonts({{std::string(kInterTight), Weight::Medium, garbage}});
  EXPECT_TRUE(none.faces.empty());
  EXPECT_EQ(none.Match({}), -1);  // only the toolkit's built-in face is left
}

TEST(Fonts, ACharacterInterTightLacksComesFromTheNextFaceThatHasIt) {
  const FontCollection& c = fonts();
  const uint32_t box = 0x2500;     // box drawing: in JetBrains Mono only
  const uint32_t smiley = 0x263A;  // in none of the four
  ASSERT_FALSE(c.faces[0].Has(box));
  EXPECT_EQ(c.Covering(box), 3);
  EXPECT_EQ(c.Covering(smiley), -1);

  testing::Headless h;
  Theme th = newTheme();
  // Beside it a monospace text, so that the atlas holds that face at the size too.
  h.Run({400, 100}, [&](const Ctx& ctx) {
    Label mono = label(th, pal().Text(), "a", 14);
    mono.font = {kMono, Weight::Normal};
    return Column().Layout(ctx, {Rigid(label(th, pal().Text(), "a\xE2\x94\x80z \xE2\x98\xBA", 14)), Rigid(mono)});
  });
  EXPECT_FALSE(h.frame().FontsWanted());  // settled: the glyph was added, the missing one is not asked for again
  std::lock_guard<ToolkitLock> lk(Frame::Lock());
  ImGui::SetCurrentContext(h.frame().Context());
  ImFont* f = h.frame().Font({kInterTight, Weight::Medium}, 14);
  ASSERT_NE(f->FindGlyphNoFallback(box), nullptr);
  EXPECT_EQ(f->FindGlyphNoFallback(smiley), nullptr);
  // The merged glyph keeps the monospace face's advance, not Inter Tight's.
  ImFont* mono = h.frame().Font({kMono, Weight::Normal}, 14);
  EXPECT_EQ(f->FindGlyphNoFallback(box)->AdvanceX, mono->FindGlyphNoFallback('a')->AdvanceX);
}

// A text cut to its room ends with the toolkit's ellipsis, which no text the frame was told has:
// the atlas holds it all the same, so the cut is not drawn as the replacement mark.
TEST(Fonts, TheEllipsisOfACutTextIsDrawn) {
  testing::Headless h;
  Theme th = newTheme();
  h.Run({120, 40}, [&](const Ctx& ctx) {
    Label l = label(th, pal().Text(), "quarterly-report-final-version-with-comments.pdf", 14);
    l.maxLines = 1;
    return l(ctx);
  });
  std::lock_guard<ToolkitLock> lk(Frame::Lock());
  ImGui::SetCurrentContext(h.frame().Context());
  ImFont* f = h.frame().Font({kInterTight, Weight::Normal}, 14);
  EXPECT_NE(f->FindGlyphNoFallback(0x2026), nullptr);
}

// Hinting rounds advances to whole pixels. A word space rounded down (11 sp at 1.0: 2.45 px drawn
// as 2) is no wider than the gaps between capitals, and an upper-cased overline read as one word
// ("INSTALLSTO"). It is rounded up; a fixed-pitch face keeps its space as wide as its letters.
TEST(Fonts, AWordSpaceIsNeverNarrowerThanTheFaceDrawsIt) {
  const FontCollection& c = fonts();
  Theme th = newTheme();
  struct Case {
    FontSpec font;
    float sp;
  };
  std::vector<Case> cases;
  for (Weight w : {Weight::Normal, Weight::SemiBold, Weight::Bold}) {
    for (float sp : {11.f, 12.f, 13.f, 14.f, 15.f, 16.f, 22.f}) cases.push_back({{kInterTight, w}, sp});
  }
  for (float sp : {11.f, 14.f, 15.f}) cases.push_back({{kMono, Weight::Normal}, sp});
  // The widths of `texts` in each case, all laid out in one frame (one atlas for them all).
  auto widths = [&](testing::Headless& h, const std::vector<std::string>& texts) {
    std::vector<FlexChild> rows;
    for (const Case& k : cases) {
      for (const std::string& t : texts) {
        Label l = label(th, pal().Text(), t, k.sp);
        l.font = k.font;
        rows.push_back(Rigid(l));
      }
    }
    const Tree& tree = h.Run({4000, 4000}, [&](const Ctx& ctx) { return Column().Layout(ctx, rows); });
    std::vector<int> out;
    for (const Node* n : tree.All("text")) out.push_back(n->rect.max.x - n->rect.min.x);
    EXPECT_EQ(out.size(), cases.size() * texts.size());
    out.resize(cases.size() * texts.size());
    return out;
  };
  for (float scale : {1.0f, 1.25f, 1.5f, 2.0f}) {
    testing::Headless h(scale);
    const std::vector<int> w = widths(h, {"INSTALLS TO", "INSTALLSTO", "I"});
    for (size_t i = 0; i < cases.size(); i++) {
      const Face& face = c.faces[size_t(c.Match(cases[i].font))];
      const std::string what = face.typeface + " " + WeightName(face.weight) + " " +
                               std::to_string(int(cases[i].sp)) + " sp at " + std::to_string(scale);
      const int space = w[3 * i] - w[3 * i + 1];
      if (face.typeface == kMono) {
        EXPECT_EQ(face.spaceEm, 0.0f);
        EXPECT_EQ(space, w[3 * i + 2]) << what;  // as wide as a letter
        continue;
      }
      ASSERT_GT(face.spaceEm, 0.15f);
      const float design = face.spaceEm * float(std::lround(cases[i].sp * scale));
      EXPECT_GE(float(space), design - 0.01f) << what;
      EXPECT_LT(float(space), design + 1) << what;
    }
  }
}


// A window's first frame is not shown when it asks for a size or character the atlas lacks; the
// sizes windows drew are kept (across runs, in a file) so that a later window has them baked
// before its first frame.
class FontSizes : public ::testing::Test {
 protected:
  void SetUp() override { KeepFontSizesIn(path_); }
  void TearDown() override { KeepFontSizesIn(""); }

  // Two faces at two sizes, with a character outside the atlas's base set.
  Dims draw(const Ctx& ctx) {
    Label mono = label(th_, pal().Text(), "ls -l", 14);
    mono.font = {kMono, Weight::Normal};
    Label big = label(th_, pal().Text(), "Caf\xC3\xA9", 22);
    big.font = {kInterTight, Weight::Bold};
    return Column().Layout(ctx, {Rigid(big), Rigid(mono)});
  }
  // Whether a fresh frame's first frame, once Prepare(scale) has run, asks for fonts.
  bool firstFrameWants(float prepare, float scale = 1) {
    Frame f;
    f.Prepare(prepare);
    std::lock_guard<ToolkitLock> lk(Frame::Lock());
    std::deque<InputEvent> none;
    bool more = false;
    Ctx root = f.Begin({400, 200}, scale, TimePoint(std::chrono::seconds(1)), none, &more);
    draw(root);
    f.End();
    return f.FontsWanted();
  }
  std::string read() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& text) {
    std::ofstream(path_, std::ios::trunc) << text;
    KeepFontSizesIn(path_);  // read again, as a new run would
  }

  test::TempDir dir_;
  std::string path_ = dir_ / "font-sizes";
  Theme th_ = newTheme();
};

TEST_F(FontSizes, ALaterWindowHasTheSizesAnEarlierOneDrewBeforeItsFirstFrame) {
  EXPECT_TRUE(firstFrameWants(1));  // nothing kept yet
  {
    testing::Headless h;
    h.Run({400, 200}, [&](const Ctx& ctx) { return draw(ctx); });
    ASSERT_FALSE(h.frame().FontsWanted());
  }
  const std::string kept = read();
  EXPECT_EQ(kept.rfind("quillomar font sizes 1\n", 0), 0u) << kept;
  EXPECT_NE(kept.find("char 233\n"), std::string::npos) << kept;  // é
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the user's own, as the settings beside it
  // In this process and, from the file, in the next one.
  EXPECT_FALSE(firstFrameWants(1));
  KeepFontSizesIn(path_);
  EXPECT_FALSE(firstFrameWants(1));
  EXPECT_FALSE(firstFrameWants(0));  // the density they were drawn at
  // Sizes kept for another density are not the ones this one draws.
  EXPECT_TRUE(firstFrameWants(2, 2));
  // Nor is a frame prepared at one density kept from learning it draws at another.
  EXPECT_TRUE(firstFrameWants(1, 1.5f));
}

TEST_F(FontSizes, AFileThatDoesNotFitIsLeftUnused) {
  {
    testing::Headless h;
    h.Run({400, 200}, [&](const Ctx& ctx) { return draw(ctx); });
  }
  const std::string good = read();
  ASSERT_FALSE(good.empty());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  const size_t stampAt = good.find("fonts ") + 6;
  std::string foreign = good;
  foreign[stampAt] = foreign[stampAt] == '0' ? '1' : '0';
  struct Case {
    std::string what, text;
  } cases[] = {
      {"another format", replaced("quillomar font sizes 1", "quillomar font sizes 2")},
      {"written for other fonts", foreign},
      {"a face the collection lacks", replaced("key ", "key 9 14 0\nkey ")},
      {"a size out of range", replaced("key ", "key 0 100000 0\nkey ")},
      {"a character no face has", replaced("char ", "char 9786\nchar ")},
      {"a character out of range", replaced("char ", "char 4294967296\nchar ")},
      {"a line it does not know", good + "picture 1\n"},
      {"a number cut short", replaced("scale 1", "scale x")},
      {"no scale", replaced("scale 1\n", "")},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    write(c.text);
    EXPECT_TRUE(firstFrameWants(1)) << c.what;
  }
  write(good);
  EXPECT_FALSE(firstFrameWants(1));
}

}  // namespace
}  // namespace qm::ui
