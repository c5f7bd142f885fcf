// The keyboard's way through a window: Tab and Shift+Tab in drawing order, Space and Enter on the
// focused control, Enter and Escape for the page's default and cancelling buttons, the focus
// mark, lists that scroll to the focus, and a window that keeps those keys for itself.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ui/kit/testing.h"
#include "ui/kit/widgets.h"

namespace qm::ui {
namespace {

using testing::KeyPress;
using testing::Typed;

constexpr int kTab = GLFW_KEY_TAB, kSpace = GLFW_KEY_SPACE, kEnter = GLFW_KEY_ENTER, kEscape = GLFW_KEY_ESCAPE;
constexpr int kShift = GLFW_MOD_SHIFT;

// A page of two fields, three buttons (Connect the default, Cancel the cancelling one), a check
// box and a switch, in that order.
struct Page {
  Theme th = newTheme();
  Editor id, pw;
  Clickable connect, other, cancel;
  Bool check, sw;
  bool connectOff = false;
  bool nav = true;
  int connects = 0, others = 0, cancels = 0, submits = 0;

  Page() {
    pw.submit = true;  // the password field takes Enter itself; the ID field leaves it to the page
  }
  Dims operator()(const Ctx& ctx) {
    if (ctx.frame) ctx.frame->SetKeyboardNavigation(nav);
    while (connect.Clicked()) connects++;
    while (other.Clicked()) others++;
    while (cancel.Clicked()) cancels++;
    if (pw.Submitted()) submits++;
    Ctx c = ctx;
    c.cs = ctx.cs.Loose();
    const Palette& p = pal();
    return Inset::Uniform(20).Layout(c, [&](const Ctx& in) {
      return Column().Layout(
          in, {Rigid([&](const Ctx& x) { return field(x, th, id, "ID", false); }), Rigid(vspace(8)),
               Rigid([&](const Ctx& x) { return field(x, th, pw, "Password", false); }), Rigid(vspace(8)),
               Rigid([&](const Ctx& x) {
                 return Row(Align::Middle)
                     .Layout(x, {Rigid([&](const Ctx& y) {
                                   return button(th, connect, "Connect", kPrimary).Default()(y.InputOff(connectOff));
                                 }),
                                 Rigid(hspace(6)), Rigid(button(th, other, "Other", kSecondary)), Rigid(hspace(6)),
                                 Rigid(button(th, cancel, "Cancel", kSecondary).Cancel())});
               }),
               Rigid(vspace(8)),
               Rigid([&](const Ctx& x) { return checkBox(x, th, check, "Check", 13, 20, p.Accent(), p.Text()); }),
               Rigid(vspace(8)),
               Rigid([&](const Ctx& x) { return toggle(x, sw, "Switch", p.Accent(), p.Knob(), p.Control()); })});
    });
  }
};

// Drives a page headless until the input is all taken and the frames settle.
class Driver {
 public:
  explicit Driver(float scale = 1) : h_(scale) {}
  const Tree& run(Page& page, std::deque<InputEvent> in = {}) {
    const Tree* t = &h_.Run(kSize, [&](const Ctx& c) { return page(c); }, std::move(in));
    for (int i = 0; i < 6; i++) t = &h_.Run(kSize, [&](const Ctx& c) { return page(c); });
    return *t;
  }
  testing::Headless& headless() { return h_; }
  static constexpr Point kSize{700, 500};

 private:
  testing::Headless h_;
};

std::string focusedText(const Tree& t) {
  for (const Node& n : t.Nodes()) {
    if (n.focused && n.kind != "field") return n.kind + ":" + n.text;
    if (n.focused) return "field:" + n.role;
  }
  return "";
}

TEST(Keyboard, TypedTextFollowsTabAndShiftTabBetweenTheFields) {
  Driver d;
  Page page;
  d.run(page);
  d.run(page, KeyPress(kTab));  // into the ID field
  d.run(page, Typed(U"aa"));
  d.run(page, KeyPress(kTab));
  d.run(page, Typed(U"bb"));
  d.run(page, KeyPress(kTab, kShift));
  const Tree& t = d.run(page, Typed(U"cc"));
  // Reached with the keyboard, a field's text is selected, so what is typed replaces it.
  EXPECT_EQ(page.id.Text(), "cc");
  EXPECT_EQ(page.pw.Text(), "bb");
  EXPECT_TRUE(page.id.Focused());
  EXPECT_FALSE(page.pw.Focused());
  ASSERT_NE(t.Find("cc", "field"), nullptr);
  EXPECT_TRUE(t.Find("cc", "field")->focused);
}

TEST(Keyboard, KeysTypedRightAfterTabAllReachTheNextField) {
  // As xdotool types: the Tab and the text in one go, before any frame.
  Driver d;
  Page page;
  d.run(page);
  std::deque<InputEvent> in = KeyPress(kTab);
  for (auto e : Typed(U"ab")) in.push_back(e);
  for (auto e : KeyPress(kTab)) in.push_back(e);
  for (auto e : Typed(U"cd")) in.push_back(e);
  d.run(page, in);
  EXPECT_EQ(page.id.Text(), "ab");
  EXPECT_EQ(page.pw.Text(), "cd");
}

TEST(Keyboard, KeysWorkTheFocusedControlOrThePage) {
  struct Case {
    const char* name;
    int tabs;  // Tab presses before the key (negative: Shift+Tab)
    int key;
    bool connectOff;
    int connects, others, cancels, submits;
    bool check, sw;
  } cases[] = {
      {"Space presses the focused button", 4, kSpace, false, 0, 1, 0, 0, false, false},
      {"Enter presses the focused button, not the default", 4, kEnter, false, 0, 1, 0, 0, false, false},
      {"Space flips the focused check box", 6, kSpace, false, 0, 0, 0, 0, true, false},
      {"Space flips the focused switch", 7, kSpace, false, 0, 0, 0, 0, false, true},
      {"Enter on a check box presses the default", 6, kEnter, false, 1, 0, 0, 0, false, false},
      {"Enter in a field that leaves it presses the default", 1, kEnter, false, 1, 0, 0, 0, false, false},
      {"Enter in a field that submits is the field's alone", 2, kEnter, false, 0, 0, 0, 1, false, false},
      {"Enter with nothing focused presses the default", 0, kEnter, false, 1, 0, 0, 0, false, false},
      {"Escape presses the cancelling button from a field", 1, kEscape, false, 0, 0, 1, 0, false, false},
      {"Shift+Tab from nothing goes to the last control", -1, kSpace, false, 0, 0, 0, 0, false, true},
      {"Tab goes round from the last control to the first", 8, kEnter, false, 1, 0, 0, 0, false, false},
      {"A button with its input off is passed over", 3, kSpace, true, 0, 1, 0, 0, false, false},
      {"Enter finds no default when the default is off", 6, kEnter, true, 0, 0, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    Page page;
    page.connectOff = c.connectOff;
    d.run(page);
    for (int i = 0; i < std::abs(c.tabs); i++) d.run(page, KeyPress(kTab, c.tabs < 0 ? kShift : 0));
    d.run(page, KeyPress(c.key));
    EXPECT_EQ(page.connects, c.connects);
    EXPECT_EQ(page.others, c.others);
    EXPECT_EQ(page.cancels, c.cancels);
    EXPECT_EQ(page.submits, c.submits);
    EXPECT_EQ(page.check.value, c.check);
    EXPECT_EQ(page.sw.value, c.sw);
  }
}

TEST(Keyboard, TabGoesThroughTheControlsInReadingOrder) {
  Driver d;
  Page page;
  d.run(page);
  std::vector<std::string> seen;
  for (int i = 0; i < 7; i++) seen.push_back(focusedText(d.run(page, KeyPress(kTab))));
  // The fields show their hints (empty), the rest their texts.
  EXPECT_EQ(seen, (std::vector<std::string>{"field:hint", "field:hint", "button:Connect", "button:Other",
                                            "button:Cancel", "checkbox:Check", "switch:Switch"}));
}

class FocusMark : public ::testing::TestWithParam<std::tuple<float, bool>> {
 protected:
  void SetUp() override { SetDark(std::get<1>(GetParam())); }
  void TearDown() override { SetDark(false); }
  float scale() const { return std::get<0>(GetParam()); }
};

// The mark rings the focused control in Link, 2 dp wide and 2 dp clear of it, and goes when the
// pointer is used, until a key moves the focus again.
TEST_P(FocusMark, RingsTheFocusedControlUntilThePointerIsUsed) {
  Driver d(scale());
  Page page;
  d.run(page);
  for (int i = 0; i < 3; i++) d.run(page, KeyPress(kTab));
  const Tree& t = d.run(page);
  const Node* b = t.Find("Connect", "button");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->focused);
  auto marks = t.All("focus");
  ASSERT_EQ(marks.size(), 1u);
  const int w = std::max(1, int(std::lround(2 * scale())));
  const int out = w + std::max(1, int(std::lround(2 * scale())));
  EXPECT_EQ(marks[0]->slot, Slot::Link);
  EXPECT_EQ(marks[0]->value, w);
  EXPECT_EQ(marks[0]->rect, (Rect{{b->rect.min.x - out, b->rect.min.y - out}, {b->rect.max.x + out, b->rect.max.y + out}}));

  // A press of the pointer on nothing hides the mark; the focus stays where it was.
  d.run(page, testing::ClickAt({{1, 490}, {3, 492}}));
  const Tree& after = d.run(page);
  EXPECT_TRUE(after.All("focus").empty());
  d.run(page, KeyPress(kTab));
  const Tree& back = d.run(page);
  ASSERT_EQ(back.All("focus").size(), 1u);
  EXPECT_TRUE(back.Find("Other", "button")->focused);
}

INSTANTIATE_TEST_SUITE_P(ThemesAndScales, FocusMark,
                         ::testing::Combine(::testing::Values(1.0f, 1.5f), ::testing::Values(false, true)));

TEST(Keyboard, AClickMovesTheFocusSoTabGoesOnFromThere) {
  Driver d;
  Page page;
  const Tree& t = d.run(page);
  d.run(page, testing::ClickAt(t.Find("Other", "button")->rect));
  EXPECT_EQ(page.others, 1);
  d.run(page, KeyPress(kTab));
  d.run(page, KeyPress(kSpace));
  EXPECT_EQ(page.cancels, 1);
}

TEST(Keyboard, AWindowThatKeepsTheKeysGetsTabInItsEventsAndMovesNoFocus) {
  Driver d;
  Page page;
  page.nav = false;
  d.run(page);
  testing::Headless& h = d.headless();
  bool sawTab = false;
  h.Run(Driver::kSize, [&](const Ctx& c) {
    for (const InputEvent& e : c.frame->Events()) sawTab = sawTab || (e.type == InputEvent::Key && e.code == kTab);
    return page(c);
  }, KeyPress(kTab));
  const Tree& t = d.run(page, KeyPress(kEscape));
  EXPECT_TRUE(sawTab);
  EXPECT_EQ(focusedText(t), "");
  EXPECT_EQ(page.cancels, 0);
  EXPECT_TRUE(t.All("focus").empty());
}

// A list shorter than its items scrolls to the control Tab reaches out of view.
TEST(Keyboard, AListScrollsToTheFocusedControl) {
  Driver d;
  Theme th = newTheme();
  ListState list;
  std::vector<Clickable> rows(20);
  std::vector<std::string> names;
  for (int i = 0; i < 20; i++) names.push_back("Row " + std::to_string(i));
  auto w = [&](const Ctx& ctx) {
    Ctx c = ctx;
    c.cs = Constraints::Exact({300, 200});
    return List(c, list, 20, [&](const Ctx& x, int i) {
      return Inset::Uniform(8).Layout(x, button(th, rows[size_t(i)], names[size_t(i)], kSecondary));
    }, pal().Control());
  };
  testing::Headless& h = d.headless();
  h.Run({300, 200}, w);
  ASSERT_EQ(list.scroll, 0);
  for (int i = 0; i < 12; i++) h.Run({300, 200}, w, KeyPress(kTab));
  const Tree& t = h.Run({300, 200}, w);
  EXPECT_GT(list.scroll, 0);
  const Node* b = t.Find("Row 11", "button");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->focused);
  EXPECT_GE(b->rect.min.y, 0);
  EXPECT_LE(b->rect.max.y, 200);
  ASSERT_EQ(t.All("focus").size(), 1u);
  // And back up with Shift+Tab to the first row, which the list brings back into view.
  for (int i = 0; i < 11; i++) h.Run({300, 200}, w, KeyPress(kTab, kShift));
  const Tree& up = h.Run({300, 200}, w);
  const Node* first = up.Find("Row 0", "button");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->focused);
  EXPECT_GE(first->rect.min.y, 0);
  EXPECT_LT(list.scroll, float(first->rect.H()));
}

}  // namespace
}  // namespace qm::ui
