#include "ui/kit/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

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

}  // namespace
}  // namespace qm::ui
