#include "ui/kit/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>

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
  h.Run({400, 100}, label(th, pal().Text(), "a\xE2\x94\x80z \xE2\x98\xBA", 14));
  EXPECT_FALSE(h.frame().FontsWanted());  // settled: the glyph was added, the missing one is not asked for again
  std::lock_guard<std::mutex> lk(Frame::Lock());
  ImGui::SetCurrentContext(h.frame().Context());
  ImFont* f = h.frame().Font({kInterTight, Weight::Medium}, 14);
  ASSERT_NE(f->FindGlyphNoFallback(box), nullptr);
  EXPECT_EQ(f->FindGlyphNoFallback(smiley), nullptr);
  // The merged glyph keeps the monospace face's advance, not Inter Tight's.
  ImFont* mono = h.frame().Font({kMono, Weight::Normal}, 14);
  EXPECT_EQ(f->FindGlyphNoFallback(box)->AdvanceX, mono->FindGlyphNoFallback('a')->AdvanceX);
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

}  // namespace
}  // namespace qm::ui
