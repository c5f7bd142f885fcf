#include "ui/kit/layout.h"

#include <gtest/gtest.h>

#include "ui/kit/testing.h"
#include "ui/kit/widgets.h"

namespace qm::ui {
namespace {

// A box that records where it was drawn: of a fixed size in dp, or (negative sizes) of whatever
// its constraints force on it.
Widget box(const std::string& name, float w = -1, float h = -1) {
  return [name, w, h](const Ctx& c) {
    Point s = w < 0 ? c.cs.min : c.cs.Constrain({c.Dp(w), c.Dp(h)});
    Node n;
    n.kind = "box";
    n.text = name;
    n.rect = c.Area(s);
    c.Record(n);
    return Dims{s, 0};
  };
}
Widget filler(const std::string& name) { return box(name); }

Rect rectOf(const Tree& t, const std::string& name) {
  const Node* n = t.Find(name, "box");
  EXPECT_NE(n, nullptr) << name;
  return n ? n->rect : Rect{};
}

TEST(Flex, RigidChildrenTakeTheirSizeAndFlexedOnesShareTheRestByWeight) {
  testing::Headless h;
  const Tree& t = h.Run({400, 100}, [](const Ctx& c) {
    Ctx wide = c;
    wide.cs = {{0, 0}, {400, 100}};  // any height up to 100
    return Row(Align::Middle).Layout(wide, {Rigid(box("a", 50, 20)), Flexed(3, filler("b")), Rigid(box("c", 30, 40)),
                                         Flexed(1, filler("d"))});
  });
  // 400 - 80 rigid = 320 shared 3:1.
  EXPECT_EQ(rectOf(t, "a"), (Rect{{0, 10}, {50, 30}}));
  EXPECT_EQ(rectOf(t, "b"), (Rect{{50, 20}, {290, 20}}));  // a filler has no height: centred in 40
  EXPECT_EQ(rectOf(t, "c"), (Rect{{290, 0}, {320, 40}}));
  EXPECT_EQ(rectOf(t, "d"), (Rect{{320, 20}, {400, 20}}));
  EXPECT_EQ(h.last().size, (Point{400, 40}));  // flexed children make it fill the width
}

TEST(Flex, ColumnStacksAndReportsItsNaturalSize) {
  testing::Headless h(1.5f);
  Dims got;
  const Tree& t = h.Run({300, 300}, [&](const Ctx& c) {
    Ctx loose = c;
    loose.cs = c.cs.Loose();
    got = Column(Align::End).Layout(loose, {Rigid(box("a", 20, 10)), Rigid(vspace(8)), Rigid(box("b", 40, 10))});
    return got;
  });
  // At 1.5 px per dp: 30x15, a 12 px gap, 60x15; the narrower child aligned to the end.
  EXPECT_EQ(got.size, (Point{60, 42}));
  EXPECT_EQ(rectOf(t, "a"), (Rect{{30, 0}, {60, 15}}));
  EXPECT_EQ(rectOf(t, "b"), (Rect{{0, 27}, {60, 42}}));
}

TEST(Flex, BaselineAlignmentLinesUpTexts) {
  testing::Headless h;
  Theme th = newTheme();
  const Tree& t = h.Run({600, 100}, [&](const Ctx& c) {
    Ctx loose = c;
    loose.cs = c.cs.Loose();
    return Row(Align::Baseline).Layout(loose, {Rigid(label(th, pal().Text(), "Your computers", 20)),
                                               Rigid(label(th, pal().Muted(), "3 computers", 13))});
  });
  const Node* big = t.Find("Your computers", "text");
  const Node* small = t.Find("3 computers", "text");
  ASSERT_TRUE(big && small);
  EXPECT_GT(big->rect.H(), small->rect.H());
  EXPECT_GT(small->rect.min.y, big->rect.min.y);  // the smaller text sits lower, on the same baseline
  EXPECT_EQ(small->rect.min.x, big->rect.max.x);
}

TEST(Inset, ShrinksTheConstraintsAndOffsetsTheChild) {
  testing::Headless h(2);
  const Tree& t = h.Run({200, 200}, [](const Ctx& c) {
    Ctx loose = c;
    loose.cs = c.cs.Loose();
    return Inset{1, 2, 3, 4}.Layout(loose, filler("f"));
  });
  EXPECT_EQ(rectOf(t, "f"), (Rect{{8, 2}, {8, 2}}));
  EXPECT_EQ(h.last().size, (Point{12, 8}));  // loose: the insets around an empty child
  const Tree& t2 = h.Run({200, 200}, [](const Ctx& c) { return Inset{1, 2, 3, 4}.Layout(c, filler("f")); });
  // With an exact root the child must fill what the insets leave.
  EXPECT_EQ(rectOf(t2, "f"), (Rect{{8, 2}, {196, 194}}));
}

TEST(Stack, ExpandedChildrenFillTheLargestStackedOne) {
  testing::Headless h;
  const Tree& t = h.Run({500, 500}, [](const Ctx& c) {
    Ctx loose = c;
    loose.cs = c.cs.Loose();
    return Stack{Position::Center}.Layout(loose, {Expanded(filler("back")), Stacked(box("big", 100, 60)),
                                                  Stacked(box("small", 20, 10))});
  });
  EXPECT_EQ(rectOf(t, "back"), (Rect{{0, 0}, {100, 60}}));
  EXPECT_EQ(rectOf(t, "small"), (Rect{{40, 25}, {60, 35}}));
  // Drawn in order: the backdrop first.
  EXPECT_EQ(t.Nodes().front().text, "back");
}

TEST(Center, PutsTheChildInTheMiddleOfAllTheSpace) {
  testing::Headless h;
  const Tree& t = h.Run({301, 200}, [](const Ctx& c) { return Center(c, box("x", 101, 50)); });
  EXPECT_EQ(rectOf(t, "x"), (Rect{{100, 75}, {201, 125}}));
}

TEST(Label, WrapsAtWordsAndCutsWithAnEllipsisAtTheLineLimit) {
  testing::Headless h;
  Theme th = newTheme();
  const std::string text = "Connections are encrypted end to end and go directly between the two computers.";
  struct Case {
    int width, maxLines;
    int wantLines;
    bool cut;
  } cases[] = {{2000, 0, 1, false}, {200, 0, 3, false}, {200, 2, 2, true}, {120, 1, 1, true}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.width);
    const Tree& t = h.Run({cs.width, 400}, [&](const Ctx& c) {
      Ctx loose = c;
      loose.cs = c.cs.Loose();
      Label l = label(th, pal().Muted(), text, 12);
      l.maxLines = cs.maxLines;
      return l(loose);
    });
    auto texts = t.All("text");
    ASSERT_EQ(texts.size(), 1u);
    const Node& n = *texts[0];
    int lines = 1 + int(std::count(n.text.begin(), n.text.end(), '\n'));
    if (cs.maxLines) {
      EXPECT_EQ(lines, cs.wantLines) << n.text;
    } else {
      EXPECT_GE(lines, cs.wantLines) << n.text;
    }
    EXPECT_LE(n.rect.W(), cs.width);
    bool ellipsis = n.text.size() >= 3 && n.text.compare(n.text.size() - 3, 3, "\xE2\x80\xA6") == 0;
    EXPECT_EQ(ellipsis, cs.cut) << n.text;
    if (!cs.cut) {
      std::string joined = n.text;
      std::replace(joined.begin(), joined.end(), '\n', ' ');
      EXPECT_EQ(joined, text);
    }
    EXPECT_EQ(n.slot, Slot::Muted);
    EXPECT_EQ(n.font, "Inter Tight Medium");  // the normal weight is drawn with the nearest face
  }
}

// The toolkit would also break after a stop inside a word; a path moves to the next line whole
// when a blank before it can take the break, and only a word longer than the line is cut.
TEST(Label, APathStaysWholeWhereABlankCanTakeTheBreak) {
  testing::Headless h;
  Theme th = newTheme();
  struct Case {
    std::string text;
    int width;
    bool atBlanks;  // every break falls on a blank
  } cases[] = {
      {"config: the settings file /home/someone/.config/quillomar/config.json cannot be read", 320, true},
      {"Quillomar 0.2.7 is installed, but could not be started", 150, true},
      {"/a/very/long/path/with.dots/that.is/wider.than/the.line/itself.json", 120, false},
  };
  for (const Case& c : cases) {
    const Tree& t = h.Run({c.width, 400}, [&](const Ctx& ctx) {
      Ctx loose = ctx;
      loose.cs = ctx.cs.Loose();
      return label(th, pal().Text(), c.text, 12)(loose);
    });
    const Node& n = *t.All("text").at(0);
    EXPECT_NE(n.text.find('\n'), std::string::npos) << c.text;
    EXPECT_LE(n.rect.W(), c.width) << n.text;
    std::string joined = n.text;
    if (c.atBlanks) {
      std::replace(joined.begin(), joined.end(), '\n', ' ');
    } else {
      joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
    }
    EXPECT_EQ(joined, c.text) << n.text;
  }
}

TEST(List, DrawsOnlyTheItemsInViewAndKeepsItsScrollInRange) {
  testing::Headless h;
  ListState st;
  auto run = [&] {
    return h.Run({200, 100}, [&](const Ctx& c) {
      return List(c, st, 10, [](const Ctx& ic, int i) { return box("item" + std::to_string(i), 50, 30)(ic); },
                  pal().Text());
    });
  };
  const Tree& t = run();
  EXPECT_EQ(t.All("box").size(), 4u);  // 0..3 reach into 100 px
  EXPECT_EQ(rectOf(t, "item3").min.y, 90);
  ASSERT_EQ(t.All("scrollbar").size(), 1u);
  EXPECT_EQ(t.All("scrollbar")[0]->slot, Slot::Text);

  st.scrollToItem = 5;
  const Tree& t2 = run();
  EXPECT_EQ(rectOf(t2, "item5").min.y, 0);
  EXPECT_EQ(t2.Find("item4", "box"), nullptr);

  st.scroll = 1e6f;  // past the end: clamped to the last full view
  const Tree& t3 = run();
  EXPECT_EQ(st.maxScroll, 200.0f);
  EXPECT_EQ(rectOf(t3, "item9").max.y, 100);
}

}  // namespace
}  // namespace qm::ui
