#include "ui/kit/icons.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ui/kit/testing.h"

namespace qm::ui {
namespace {

Ctx loose(const Ctx& c) {
  Ctx l = c;
  l.cs = c.cs.Loose();
  return l;
}

TEST(Icons, ThePencilFillsItsSquareInWholePixels) {
  struct Case {
    float dp, scale;
    int px;
  } cases[] = {{14, 1.5f, 21}, {14, 1, 14}, {20, 2, 40}};
  for (const Case& c : cases) {
    testing::Headless h(c.scale);
    const Tree& t = h.Run({100, 100}, [&](const Ctx& ctx) { return pencil(loose(ctx), pal().Muted(), c.dp); });
    EXPECT_EQ(h.last().size, (Point{c.px, c.px})) << c.dp << " at " << c.scale;
    const Node* n = t.Find("pencil", "icon");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->rect.W(), c.px);
    EXPECT_EQ(n->slot, Slot::Muted);
  }
}

TEST(Icons, AnIconButtonAndATextLinkAreClickableInsideAFourDpInset) {
  for (float scale : {1.0f, 1.5f}) {
    SCOPED_TRACE(scale);
    const int inset = int(std::lround(4 * scale));
    testing::Headless h(scale);
    Theme th = newTheme();
    Clickable icon, link;
    auto frame = [&](std::deque<InputEvent> in) {
      return h.Run({400, 100}, [&](const Ctx& ctx) {
        return Row().Layout(loose(ctx), {Rigid([&](const Ctx& c) {
                                           return iconButton(c, icon, [](const Ctx& x) { return pencil(x, pal().Muted(), 14); });
                                         }),
                                         Rigid([&](const Ctx& c) { return textLink(c, th, link, "Forgot your password?"); })});
      }, in);
    };
    const Tree& t = frame({});
    const Node* button = t.All("iconbutton").at(0);
    const Node* pen = t.Find("pencil", "icon");
    ASSERT_NE(pen, nullptr);
    EXPECT_EQ(pen->rect.min.x - button->rect.min.x, inset);
    EXPECT_EQ(button->rect.W(), pen->rect.W() + 2 * inset);
    EXPECT_EQ(button->rect.H(), pen->rect.H() + 2 * inset);

    const Node* linkArea = t.Find("Forgot your password?", "link");
    const Node* text = t.Find("Forgot your password?", "text");
    ASSERT_NE(linkArea, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->sp, 13);
    EXPECT_EQ(text->slot, Slot::Link);
    EXPECT_EQ(text->rect.min.x - linkArea->rect.min.x, inset);
    EXPECT_EQ(text->rect.min.y - linkArea->rect.min.y, inset);
    EXPECT_EQ(linkArea->rect.max.x - text->rect.max.x, inset);

    const Rect linkRect = linkArea->rect, buttonRect = button->rect;
    frame(testing::ClickAt(linkRect));
    frame({});
    EXPECT_TRUE(link.Clicked());
    EXPECT_FALSE(icon.Clicked());
    EXPECT_EQ(h.frame().WantedCursor(), Cursor::Hand);  // the pointer rests on the link
    frame(testing::ClickAt(buttonRect));
    frame({});
    EXPECT_TRUE(icon.Clicked());
    EXPECT_FALSE(link.Clicked());
  }
}

}  // namespace
}  // namespace qm::ui
