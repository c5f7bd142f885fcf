// The widget kit in a real window under Xvfb, drawn by OpenGL (Mesa's software renderer) and
// read back, in both themes at both densities: kept as a PNG under the build tree (ui-renders/)
// for a person to look at, with probe pixels and the layout tree checked here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ui/kit/render_testing.h"
#include "ui/kit/widgets.h"
#include "ui/kit/window.h"

namespace qm::ui {
namespace {

using testing::hex;
using testing::near;
using testing::render;
using testing::Shot;

class Renders : public testing::RenderSuite {};

// Every kit drawing: the three buttons (one with its input off), a card with fields in both
// faces, a masked field, dividers, dots, a switch and a check box each way, progress bars.
struct Gallery {
  Theme th = newTheme();
  Clickable primary, secondary, danger, off;
  Editor empty, typed, masked;
  Bool swOn, swOff, boxOn, boxOff;
  Gallery() {
    typed.SetText("ABCDE-FGHJK-MNPQR-STVWX");
    masked.masked = true;
    masked.SetText("hunter22");
    swOn.value = true;
    boxOn.value = true;
  }
  Dims operator()(const Ctx& ctx) {
    syncTheme(th);
    fillRounded(ctx, ctx.cs.max, pal().Window(), 0);
    return Inset::Uniform(24).Layout(ctx, [&](const Ctx& c) {
      Ctx col = c;
      col.cs.min = {0, 0};
      col.cs.max.x = std::min(c.cs.max.x, c.Dp(460));
      const Palette& p = pal();
      return Column().Layout(col, {
          Rigid([&](const Ctx& x) {
            return Row(Align::Middle).Layout(x, {Rigid(button(th, primary, "Connect", kPrimary)), Rigid(hspace(6)),
                                                 Rigid(button(th, secondary, "Copy", kSecondary)), Rigid(hspace(6)),
                                                 Rigid(button(th, danger, "Disconnect", kDanger)), Rigid(hspace(6)),
                                                 Rigid([&](const Ctx& y) { return button(th, off, "Remove", kSecondary)(y.InputOff()); })});
          }),
          Rigid(vspace(16)),
          Rigid([&](const Ctx& x) {
            return card(x, [&](const Ctx& in) {
              Label title = label(th, p.Text(), "This computer", 16);
              title.font.weight = Weight::SemiBold;
              return Column().Layout(in, {
                  Rigid(title), Rigid(vspace(12)),
                  Rigid([&](const Ctx& y) { return field(y, th, empty, "ID of the other computer", false); }),
                  Rigid(vspace(8)), Rigid([&](const Ctx& y) { return field(y, th, typed, "ID", true); }),
                  Rigid(vspace(8)), Rigid([&](const Ctx& y) { return field(y, th, masked, "Its password", false); }),
                  Rigid(vspace(12)), Rigid(divider), Rigid(vspace(12)),
                  Rigid([&](const Ctx& y) {
                    return Row(Align::Middle).Layout(y, {
                        Rigid([&](const Ctx& z) { return dot(z, p.Good()); }), Rigid(hspace(8)),
                        Flexed(1, [&](const Ctx& z) { return label(th, p.Good(), "Online. Ready for connections.", 13)(z); }),
                        Rigid([&](const Ctx& z) { return toggle(z, swOn, "on", p.Accent(), p.Knob(), p.Control()); }),
                        Rigid(hspace(8)),
                        Rigid([&](const Ctx& z) { return toggle(z, swOff, "off", p.Accent(), p.Knob(), p.Control()); }),
                    });
                  }),
                  Rigid(vspace(10)),
                  Rigid([&](const Ctx& y) { return checkBox(y, th, boxOn, "Let viewers use the mouse and keyboard", 13, 20, p.Accent(), p.Text()); }),
                  Rigid(vspace(6)),
                  Rigid([&](const Ctx& y) { return checkBox(y, th, boxOff, "Add this computer to my computers", 13, 20, p.Accent(), p.Text()); }),
                  Rigid(vspace(10)),
                  Rigid([&](const Ctx& y) {
                    return Row(Align::Middle).Layout(y, {
                        Rigid([&](const Ctx& z) { return dot(z, p.Warn()); }), Rigid(hspace(6)),
                        Rigid([&](const Ctx& z) { return dot(z, p.Bad()); }), Rigid(hspace(6)),
                        Rigid([&](const Ctx& z) { return dot(z, p.Link()); }), Rigid(hspace(12)),
                        Rigid([&](const Ctx& z) { return progressBar(z, 0.35f, 110, 6, p.Line(), p.Accent()); }),
                        Rigid(hspace(12)),
                        Flexed(1, [&](const Ctx& z) {
                          Label l = label(th, p.Muted(), "quarterly-report-final-version-with-comments-and-a-long-name.pdf", 13);
                          l.maxLines = 1;
                          return l(z);
                        }),
                    });
                  }),
              });
            });
          }),
      });
    });
  }
};

TEST_P(Renders, WidgetKit) {
  Gallery g;
  Shot s = render({520, 560}, scale(), std::ref(g));
  ASSERT_FALSE(s.pixels.empty());
  EXPECT_EQ(s.size, (Point{dp(520), dp(560)}));
  ASSERT_TRUE(WritePNG(name("kit"), s.pixels, s.size));
  const Palette& p = pal();

  EXPECT_TRUE(near(s.at(2, 2), p.Window())) << hex(s.at(2, 2));
  struct Probe {
    const char* text;
    Color bg;
  } probes[] = {{"Connect", p.Accent()}, {"Copy", p.Secondary()}, {"Disconnect", p.BadBack()}};
  for (const Probe& pr : probes) {
    const Node* b = s.tree.Find(pr.text, "button");
    ASSERT_NE(b, nullptr) << pr.text;
    // Inside the corner radius, left of the text: the button's background.
    Color c = s.at(b->rect.min.x + dp(6), b->rect.min.y + b->rect.H() / 2);
    EXPECT_TRUE(near(c, pr.bg)) << pr.text << " " << hex(c);
  }
  const Node* off = s.tree.Find("Remove", "button");
  ASSERT_NE(off, nullptr);
  EXPECT_TRUE(off->disabled);
  // The card's inside is Card, its edge Line.
  const Node* cardFill = nullptr;
  for (const Node* f : s.tree.All("fill")) {
    if (f->slot == Slot::Card) cardFill = f;
  }
  ASSERT_NE(cardFill, nullptr);
  EXPECT_TRUE(near(s.at(cardFill->rect.min.x + dp(4), cardFill->rect.min.y + cardFill->rect.H() / 2), p.Card()));
  EXPECT_TRUE(near(s.at(cardFill->rect.min.x + cardFill->rect.W() / 2, cardFill->rect.min.y), p.Line(), 6));
  const Node* good = s.tree.All("dot").at(0);
  EXPECT_TRUE(near(s.at(good->rect.min.x + good->rect.W() / 2, good->rect.min.y + good->rect.H() / 2), p.Good()));
  std::string bullets;
  for (int i = 0; i < 8; i++) bullets += "\xE2\x80\xA2";
  EXPECT_NE(s.tree.Find(bullets, "field"), nullptr);  // "hunter22" masked
  // The file name is cut to the width that is left, with an ellipsis.
  bool cut = false;
  for (const Node* t : s.tree.All("text")) cut = cut || t->text.find("\xE2\x80\xA6") != std::string::npos;
  EXPECT_TRUE(cut);
}

// A small form as a window draws it, with the keyboard's focus moved on `tabs` times.
struct FocusForm {
  Theme th = newTheme();
  Editor id;
  Clickable connect, copy;
  Bool allow;
  int tabs = 0;
  bool moved = false;
  Dims operator()(const Ctx& ctx) {
    syncTheme(th);
    if (!moved && ctx.frame) {
      ctx.frame->MoveFocus(tabs);
      moved = true;
    }
    const Palette& p = pal();
    fillRounded(ctx, ctx.cs.max, p.Window(), 0);
    return Inset::Uniform(16).Layout(ctx, [&](const Ctx& c) {
      return card(c, [&](const Ctx& in) {
        Label title = label(th, p.Text(), "Connect to a computer", 16);
        title.font.weight = Weight::SemiBold;
        return Column().Layout(in, {
            Rigid(title), Rigid(vspace(12)),
            Rigid([&](const Ctx& y) { return field(y, th, id, "ID of the other computer", false); }),
            Rigid(vspace(12)),
            Rigid([&](const Ctx& y) {
              return Row(Align::Middle).Layout(y, {Rigid(button(th, connect, "Connect", kPrimary).Default()), Rigid(hspace(6)),
                                                   Rigid(button(th, copy, "Copy", kSecondary))});
            }),
            Rigid(vspace(12)),
            Rigid([&](const Ctx& y) { return checkBox(y, th, allow, "Let viewers use the mouse and keyboard", 13, 20, p.Accent(), p.Text()); }),
        });
      });
    });
  }
};

// The focus mark on a field, on the primary button and on a check box, side by side in one
// picture: a ring in Link, clear of the control, that shows on Window and Card in either theme.
TEST_P(Renders, FocusMark) {
  const Point dp{300, 240};
  std::vector<Shot> shots;
  for (int tabs : {1, 2, 4}) {
    FocusForm f;
    f.tabs = tabs;
    Shot s = render(dp, scale(), std::ref(f));
    ASSERT_FALSE(s.pixels.empty()) << tabs;
    auto marks = s.tree.All("focus");
    ASSERT_EQ(marks.size(), 1u) << tabs;
    const Node* m = marks[0];
    const int w = std::max(1, this->dp(2));
    // The ring's left edge, halfway down, is Link; just inside it (the gap) it is the card's.
    const int y = (m->rect.min.y + m->rect.max.y) / 2;
    EXPECT_TRUE(near(s.at(m->rect.min.x + w / 2, y), pal().Link(), 8)) << tabs << " " << hex(s.at(m->rect.min.x + w / 2, y));
    EXPECT_TRUE(near(s.at(m->rect.min.x + w + this->dp(2) / 2, y), pal().Card(), 8))
        << tabs << " " << hex(s.at(m->rect.min.x + w + this->dp(2) / 2, y));
    shots.push_back(std::move(s));
  }
  // The three side by side.
  const Point one = shots[0].size;
  Point all{one.x * 3, one.y};
  std::vector<uint8_t> px(size_t(all.x) * size_t(all.y) * 4);
  for (size_t k = 0; k < shots.size(); k++) {
    for (int y = 0; y < one.y; y++) {
      std::copy_n(shots[k].pixels.data() + size_t(y) * size_t(one.x) * 4, size_t(one.x) * 4,
                  px.data() + (size_t(y) * size_t(all.x) + k * size_t(one.x)) * 4);
    }
  }
  ASSERT_TRUE(WritePNG(name("focus-mark"), px, all));
}

INSTANTIATE_TEST_SUITE_P(ThemesAndScales, Renders, testing::ThemesAndScales(), testing::ThemeAndScaleName);

}  // namespace
}  // namespace qm::ui
