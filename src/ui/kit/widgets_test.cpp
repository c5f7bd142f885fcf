#include "ui/kit/widgets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>

#include "ui/kit/testing.h"

namespace qm::ui {
namespace {

int dp(float v, float scale) { return int(std::lround(v * scale)); }

Ctx loose(const Ctx& c) {
  Ctx l = c;
  l.cs = c.cs.Loose();
  return l;
}

class Kit : public ::testing::TestWithParam<std::tuple<float, bool>> {
 protected:
  void SetUp() override { SetDark(std::get<1>(GetParam())); }
  void TearDown() override { SetDark(false); }
  float scale() const { return std::get<0>(GetParam()); }
};

TEST_P(Kit, ButtonsOfTheThreeKinds) {
  testing::Headless h(scale());
  Theme th = newTheme();
  Clickable a, b, c;
  const Tree& t = h.Run({800, 200}, [&](const Ctx& ctx) {
    return Row().Layout(loose(ctx), {Rigid(button(th, a, "Connect", kPrimary)), Rigid(hspace(6)),
                                     Rigid(button(th, b, "Copy", kSecondary)), Rigid(hspace(6)),
                                     Rigid(button(th, c, "Disconnect", kDanger))});
  });
  struct Want {
    const char* text;
    Slot fg, bg;
    const char* role;
  } wants[] = {{"Connect", Slot::OnAccent, Slot::Accent, "primary"},
               {"Copy", Slot::Text, Slot::Secondary, "secondary"},
               {"Disconnect", Slot::Bad, Slot::BadBack, "danger"}};
  const float lineH = std::ceil(h.frame().FontPx({kInterTight, Weight::SemiBold}, 13) - 0.01f);
  int x = 0;
  for (const Want& w : wants) {
    SCOPED_TRACE(w.text);
    const Node* n = t.Find(w.text, "button");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->font, "Inter Tight SemiBold");
    EXPECT_EQ(n->sp, 13);
    EXPECT_EQ(n->slot, w.fg);
    EXPECT_EQ(n->back, w.bg);
    EXPECT_EQ(n->role, w.role);
    EXPECT_EQ(n->radius, dp(6, scale()));
    EXPECT_EQ(n->rect.H(), int(lineH) + 2 * dp(7, scale()));
    EXPECT_GT(n->rect.W(), 2 * dp(12, scale()));
    EXPECT_EQ(n->rect.min.x, x);
    x = n->rect.max.x + dp(6, scale());
    // The background is a fill of the button's own rectangle in its slot.
    bool filled = false;
    for (const Node* f : t.All("fill")) filled = filled || (f->rect == n->rect && f->slot == w.bg);
    EXPECT_TRUE(filled);
  }
  // Kind 0 is white on #007EFF and kind 2 Bad on BadBack in either palette.
  EXPECT_TRUE(pal().Accent().SameRGBA(rgb(0x007EFF)));
  EXPECT_TRUE(pal().OnAccent().SameRGBA(rgb(0xFFFFFF)));
}

TEST_P(Kit, CardFieldDividerDotAndGaps) {
  testing::Headless h(scale());
  Theme th = newTheme();
  Editor id, pw;
  pw.masked = true;
  pw.SetText("secret");
  const int W = 500;
  const Tree& t = h.Run({W, 800}, [&](const Ctx& ctx) {
    Ctx c = ctx;
    c.cs = {{W, 0}, {W, 800}};
    return card(c, [&](const Ctx& in) {
      return Column().Layout(in, {Rigid([&](const Ctx& x) { return field(x, th, id, "ID of the other computer", false); }),
                                  Rigid(vspace(8)),
                                  Rigid([&](const Ctx& x) { return field(x, th, pw, "Its password", true); }),
                                  Rigid(vspace(10)), Rigid(divider), Rigid(vspace(10)),
                                  Rigid([](const Ctx& x) { return dot(x, pal().Good()); })});
    });
  });
  const int pad = dp(16, scale());
  auto fills = t.All("fill");
  ASSERT_FALSE(fills.empty());
  const Node* cardFill = fills.front();
  EXPECT_EQ(cardFill->slot, Slot::Card);
  EXPECT_EQ(cardFill->radius, dp(10, scale()));
  EXPECT_EQ(cardFill->rect.W(), W);
  const Node* cardLine = t.All("outline").back();
  EXPECT_EQ(cardLine->slot, Slot::Line);
  EXPECT_EQ(cardLine->rect, cardFill->rect);
  EXPECT_EQ(cardLine->value, std::max(1, dp(1, scale())));

  const Node* hint = t.Find("ID of the other computer", "field");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->role, "hint");
  EXPECT_EQ(hint->slot, Slot::Muted);
  EXPECT_EQ(hint->font, "Inter Tight Medium");
  EXPECT_EQ(hint->sp, 14);
  EXPECT_EQ(hint->rect.min, (Point{pad, pad}));
  EXPECT_EQ(hint->rect.W(), W - 2 * pad);
  const int lineH = int(std::ceil(h.frame().FontPx({kInterTight}, 14) - 0.01f));
  EXPECT_EQ(hint->rect.H(), lineH + 2 * dp(9, scale()));

  // The masked field shows one U+2022 per character, in the monospace face.
  const Node* masked = t.Find("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2", "field");
  ASSERT_NE(masked, nullptr);
  EXPECT_EQ(masked->font, "JetBrains Mono Normal");
  EXPECT_EQ(masked->slot, Slot::Text);
  EXPECT_EQ(masked->rect.min.y, hint->rect.max.y + dp(8, scale()));
  bool fieldBox = false;
  for (const Node* f : fills) fieldBox = fieldBox || (f->rect == masked->rect && f->slot == Slot::Field && f->radius == dp(6, scale()));
  EXPECT_TRUE(fieldBox);
  bool fieldBorder = false;
  for (const Node* o : t.All("outline")) fieldBorder = fieldBorder || (o->rect == masked->rect && o->slot == Slot::Control);
  EXPECT_TRUE(fieldBorder);

  const Node* div = t.All("divider").at(0);
  EXPECT_EQ(div->slot, Slot::Line);
  EXPECT_EQ(div->rect.H(), dp(1, scale()));
  EXPECT_EQ(div->rect.W(), W - 2 * pad);
  EXPECT_EQ(div->rect.min.y, masked->rect.max.y + dp(10, scale()));

  const Node* d = t.All("dot").at(0);
  EXPECT_EQ(d->rect.W(), dp(8, scale()));
  EXPECT_EQ(d->rect.H(), dp(8, scale()));
  EXPECT_EQ(d->slot, Slot::Good);
  EXPECT_EQ(d->rect.min.y, div->rect.max.y + dp(10, scale()));
  EXPECT_EQ(cardFill->rect.max.y, d->rect.max.y + pad);
}

// A check box's label that is too long for its width wraps, the whole of it shown, with the box
// beside its first line; a short one stays centred on the box.
TEST_P(Kit, CheckBoxLabelWrapsRatherThanBeingCut) {
  testing::Headless h(scale());
  Theme th = newTheme();
  Bool box;
  const std::string text = "Also delete this computer's ID, password and saved computers";
  const Tree& t = h.Run({dp(220, scale()), 400}, [&](const Ctx& ctx) {
    return Column().Layout(loose(ctx), {Rigid([&](const Ctx& c) { return checkBox(c, th, box, text, 14, 20, pal().Accent(), pal().Text()); })});
  });
  const Node* label = nullptr;
  for (const Node* n : t.All("text")) {
    if (n->text.find("Also delete") == 0) label = n;
  }
  ASSERT_NE(label, nullptr);
  EXPECT_NE(label->text.find('\n'), std::string::npos) << label->text;
  EXPECT_EQ(label->text.find("\xE2\x80\xA6"), std::string::npos) << label->text;
  std::string joined = label->text;
  std::replace(joined.begin(), joined.end(), '\n', ' ');
  EXPECT_EQ(joined, text);
  const Node* cb = t.Find(text, "checkbox");
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(cb->rect.min.y, label->rect.min.y);
  EXPECT_LE(label->rect.max.x, dp(220, scale()));
}

TEST_P(Kit, SwitchCheckBoxAndProgressBar) {
  testing::Headless h(scale());
  Theme th = newTheme();
  Bool sw, box;
  box.value = true;
  const Tree& t = h.Run({600, 200}, [&](const Ctx& ctx) {
    return Column().Layout(loose(ctx), {
        Rigid([&](const Ctx& c) { return toggle(c, sw, "Allow remote access", pal().Accent(), pal().Knob(), pal().Control()); }),
        Rigid([&](const Ctx& c) {
          return checkBox(c, th, box, "Let viewers use the mouse and keyboard", 13, 20, pal().Accent(), pal().Text());
        }),
        Rigid([](const Ctx& c) { return progressBar(c, 0.5f, 110, 6, pal().Line(), pal().Accent()); }),
        Rigid([](const Ctx& c) { return progressBar(c, 0.01f, 110, 6, pal().Line(), pal().Accent()); }),
    });
  });
  const Node* s = t.Find("Allow remote access", "switch");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->role, "off");
  EXPECT_EQ(s->slot, Slot::Knob);
  EXPECT_EQ(s->back, Slot::Control);
  EXPECT_EQ(s->rect.W(), dp(36, scale()));
  EXPECT_EQ(s->rect.H(), dp(20, scale()));

  const Node* cb = t.Find("Let viewers use the mouse and keyboard", "checkbox");
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(cb->role, "checked");
  EXPECT_EQ(cb->slot, Slot::Accent);
  EXPECT_EQ(cb->rect.W(), dp(20, scale()));
  const Node* txt = t.Find("Let viewers use the mouse and keyboard", "text");
  ASSERT_NE(txt, nullptr);
  EXPECT_EQ(txt->sp, 13);
  EXPECT_EQ(txt->slot, Slot::Text);

  auto bars = t.All("progress");
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0]->rect.W(), dp(110, scale()));
  EXPECT_EQ(bars[0]->rect.H(), dp(6, scale()));
  EXPECT_EQ(bars[0]->value, int(float(dp(110, scale())) * 0.5f));
  EXPECT_EQ(bars[1]->value, dp(6, scale()));  // a sliver of progress is at least as wide as the bar is high
}

INSTANTIATE_TEST_SUITE_P(ScalesAndThemes, Kit,
                         ::testing::Combine(::testing::Values(1.0f, 1.5f), ::testing::Values(false, true)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == 1.0f ? "Scale1" : "Scale1_5") +
                                  (std::get<1>(info.param) ? "Dark" : "Light");
                         });

TEST(Outline, StaysOnePixelWhereADpIsLess) {
  testing::Headless h(0.5f);
  const Tree& t = h.Run({100, 100}, [](const Ctx& c) {
    outline(c, {40, 20}, pal().Line(), 10);
    return Dims{{40, 20}, 0};
  });
  const Node* o = t.All("outline").at(0);
  EXPECT_EQ(o->value, 1);
  EXPECT_EQ(o->radius, 5);
}

TEST(Divider, StaysOnePixelWhereADpIsLess) {
  for (float scale : {0.3f, 0.49f, 1.0f, 2.6f}) {
    testing::Headless h(scale);
    const Tree& t = h.Run({100, 100}, [](const Ctx& c) { return divider(c); });
    const Node* d = t.All("divider").at(0);
    EXPECT_EQ(d->rect.H(), std::max(1, dp(1, scale))) << scale;
    EXPECT_EQ(d->rect.W(), 100) << scale;
  }
}

TEST(Inputs, ClicksAreHandledInTheNextFrameAndNotWithInputOff) {
  testing::Headless h;
  Theme th = newTheme();
  Clickable btn;
  Bool sw;
  bool off = false;
  auto frame = [&](std::deque<InputEvent> in) {
    return h.Run({300, 100}, [&](const Ctx& ctx) {
      Ctx c = loose(ctx).InputOff(off);
      return Row().Layout(c, {Rigid(button(th, btn, "Save", kPrimary)), Rigid([&](const Ctx& x) {
                                return toggle(x, sw, "switch", pal().Accent(), pal().Knob(), pal().Control());
                              })});
    }, in);
  };
  const Tree& t = frame({});
  Rect b = t.Find("Save", "button")->rect;
  Rect s = t.Find("switch", "switch")->rect;
  auto clickAt = [](Rect r) {
    float x = float(r.min.x + r.max.x) / 2, y = float(r.min.y + r.max.y) / 2;
    InputEvent move{InputEvent::MouseMove, x, y};
    InputEvent down{InputEvent::MouseButton};
    down.down = true;
    InputEvent up{InputEvent::MouseButton};
    return std::deque<InputEvent>{move, down, up};
  };
  // The press and the release come in one batch: the release waits for the frame after.
  std::deque<InputEvent> in = clickAt(b);
  frame(in);
  frame({});
  EXPECT_TRUE(btn.Clicked());
  EXPECT_FALSE(btn.Clicked());

  in = clickAt(s);
  frame(in);
  frame({});
  EXPECT_TRUE(sw.Update());
  EXPECT_TRUE(sw.value);
  EXPECT_FALSE(sw.Update());

  off = true;
  const Tree& t2 = frame({});
  EXPECT_TRUE(t2.Find("Save", "button")->disabled);
  in = clickAt(b);
  frame(in);
  frame({});
  EXPECT_FALSE(btn.Clicked());
}

using testing::CharEvent;
using testing::KeyEvent;

// An editor's field alone in a window, given the keyboard focus.
struct FocusedField {
  explicit FocusedField(const std::string& text = "") {
    ed.SetText(text);
    frame({});
    ed.Focus();
    frame({});
  }
  const Tree& frame(std::deque<InputEvent> in) {
    return h.Run({300, 100}, [&](const Ctx& ctx) { return field(loose(ctx), th, ed, "Name", false); }, in);
  }
  testing::Headless h;
  Theme th = newTheme();
  Editor ed;
};

TEST(Inputs, TypedTextEntersTheFocusedEditorWithinItsLimitAndEnterSubmits) {
  FocusedField f;
  f.ed.submit = true;
  f.ed.maxChars = 5;
  EXPECT_TRUE(f.ed.Focused());
  std::deque<InputEvent> in;
  for (char ch : std::string("abcdefg")) in.push_back(CharEvent(ch));
  constexpr int kEnter = 257;
  in.push_back(KeyEvent(kEnter, true));
  in.push_back(KeyEvent(kEnter, false));
  f.frame(in);
  EXPECT_EQ(f.ed.Text(), "abcde");
  EXPECT_TRUE(f.ed.Submitted());
  EXPECT_FALSE(f.ed.Submitted());
}

TEST(Inputs, AKeyHeldAcrossSlowFramesActsOnceUntilTheServerRepeatsIt) {
  FocusedField f("abcdef");
  f.ed.submit = true;
  ASSERT_TRUE(f.ed.Focused());
  // Backspace goes down; its release comes a second later, frames in between (a busy machine).
  constexpr int kBackspace = 259;
  const TimePoint t0 = TimePoint(std::chrono::seconds(2000));
  f.h.SetNow(t0);
  f.frame({KeyEvent(kBackspace, true)});
  for (int i = 1; i <= 10; i++) {
    f.h.SetNow(t0 + std::chrono::milliseconds(100 * i));
    f.frame({});
  }
  f.frame({KeyEvent(kBackspace, false)});
  EXPECT_EQ(f.ed.Text(), "abcde");
}

TEST(Inputs, AShortcutKeepsItsModifierWhenTheModifierComesUpInTheSameFrameAsTheKeyGoesDown) {
  FocusedField f("abcdef");
  constexpr int kCtrl = 341, kA = 65, kBackspace = 259;
  ASSERT_TRUE(f.ed.Focused());
  // Ctrl went down in one frame; A down, Ctrl up and A up reached the window before the next
  // (a busy machine): A was pressed while Ctrl was held, so everything is selected.
  f.frame({KeyEvent(kCtrl, true)});
  f.frame({KeyEvent(kA, true), KeyEvent(kCtrl, false), KeyEvent(kA, false)});
  f.frame({KeyEvent(kBackspace, true), KeyEvent(kBackspace, false)});
  EXPECT_EQ(f.ed.Text(), "");
}

// A modifier counts for a whole frame, so one that changes after text of the frame waits for the
// next one: Ctrl pressed just after typing would otherwise drop the typed text (the frame reads as
// Ctrl held), and Shift let go just after a capital would do the same to the text after it.
TEST(Inputs, AModifierChangingAfterTextInOneBatchWaitsForTheNextFrame) {
  const int ctrl = 341, c = 67, shift = 340;  // GLFW's key codes
  auto key = KeyEvent;
  auto chr = CharEvent;
  struct Case {
    const char* name;
    std::deque<InputEvent> in;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a letter, then Ctrl+C", {chr('x'), key(ctrl, true), key(c, true), key(c, false), key(ctrl, false)}, "copy mex"},
      {"Shift let go just after its capital, then Ctrl+C",
       {key(shift, true), chr('X'), key(shift, false), chr('y'), key(ctrl, true), key(c, true), key(c, false),
        key(ctrl, false)},
       "copy meXy"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FocusedField f("copy me");
    ASSERT_TRUE(f.ed.Focused());
    (void)f.h.frame().TakeClipboardWrite();
    f.frame(k.in);
    f.frame({});
    EXPECT_EQ(f.ed.Text(), k.text);
    // Ctrl+C after the text copies all of it.
    EXPECT_EQ(f.h.frame().TakeClipboardWrite(), std::optional<std::string>(k.text));
  }
}

}  // namespace
}  // namespace qm::ui
