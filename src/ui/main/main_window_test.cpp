#include "ui/main/main_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "ui/kit/frame.h"
#include "ui/kit/testing.h"
#include "ui/main/main_window_testing.h"

namespace qm::ui {
namespace {

TEST(Manager, NewRecordHasItsEditorsQueuesAndTablesSetUp) {
  auto m = newManager(nullptr, "0.2.7");
  EXPECT_EQ(m->version, "0.2.7");
  struct Case {
    const char* name;
    const Editor& ed;
    int limit;
    bool masked;
  } cases[] = {{"idEditor", m->idEditor, 40, false},  {"pwField", m->pwField, 128, true},
               {"nameEditor", m->nameEditor, 40, false}, {"pwEditor", m->pwEditor, 128, false},
               {"email", m->acct.email, 254, false},   {"account pw", m->acct.pw, 200, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.ed.singleLine);
    EXPECT_TRUE(c.ed.submit);
    EXPECT_EQ(c.ed.maxChars, c.limit);
    EXPECT_EQ(c.ed.masked, c.masked);
  }
  EXPECT_TRUE(m->acct.addThis.value);
  EXPECT_EQ(m->results.Capacity(), 4u);
  EXPECT_EQ(m->acct.done.Capacity(), 4u);
  EXPECT_EQ(m->setDone.Capacity(), 1u);
  EXPECT_TRUE(m->kick.empty());
  EXPECT_TRUE(m->peers.empty());
  EXPECT_EQ(m->svcWantState, -1);
}

TEST(Manager, DrainAppliesEverythingPostedBeforeTheFrameInOrderPerQueue) {
  auto m = newManager(nullptr, "v");
  m->connecting = true;
  m->cancel = [] {};
  std::vector<std::string> ran;
  ConnectResult r;
  r.err = Error::New("the other computer refused the connection");
  r.id = "ABCDE";
  ASSERT_TRUE(m->results.TryPut(std::move(r)));
  ASSERT_TRUE(m->acct.done.TryPut([&] { ran.push_back("first"); }));
  ASSERT_TRUE(m->acct.done.TryPut([&] {
    ran.push_back("second");
    // A completion may post another; it is applied in the same drain.
    m->setDone.TryPut([&] { ran.push_back("posted meanwhile"); });
  }));
  m->drain();
  EXPECT_FALSE(m->connecting);
  EXPECT_FALSE(m->cancel);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "posted meanwhile"}));
  EXPECT_EQ(m->results.Size() + m->acct.done.Size() + m->setDone.Size(), 0u);
}

TEST(Manager, ASecondSaveCompletionWaitsUntilAFrameTookTheFirst) {
  auto m = newManager(nullptr, "v");
  std::vector<int> ran;
  ASSERT_TRUE(m->setDone.TryPut([&] { ran.push_back(1); }));
  EXPECT_FALSE(m->setDone.TryPut([&] { ran.push_back(99); }));  // full: nothing is dropped silently
  std::thread poster([&] { m->setDone.Put([&] { ran.push_back(2); }, Context::Background()); });
  // The poster can only finish once a drain makes room; drain until its item came through.
  while (ran.size() < 2) {
    m->drain();
    std::this_thread::yield();
  }
  poster.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(Manager, CopyKeepsCopiedOnTheLastButtonForOneAndAHalfSeconds) {
  auto m = newManager(nullptr, "v");
  testing::Headless h;
  const TimePoint t0{std::chrono::seconds(5000)};
  std::string idLabel, pwLabel;
  auto frame = [&](TimePoint now, std::function<void(const Ctx&)> act) {
    h.SetNow(now);
    h.Run({200, 100}, [&](const Ctx& c) {
      if (act) act(c);
      idLabel = m->copyLabel("id", c);
      pwLabel = m->copyLabel("pw", c);
      return Dims{c.cs.max, 0};
    });
  };
  frame(t0, [&](const Ctx& c) { m->copy("id", "ABCDE-FGHJK-MNPQR-STVWX", c); });
  EXPECT_EQ(idLabel, "Copied");
  EXPECT_EQ(pwLabel, "Copy");
  EXPECT_EQ(h.frame().TakeClipboardWrite(), std::optional<std::string>("ABCDE-FGHJK-MNPQR-STVWX"));

  const TimePoint t1 = t0 + std::chrono::seconds(1);
  frame(t1, [&](const Ctx& c) { m->copy("pw", "secret-pass", c); });
  EXPECT_EQ(idLabel, "Copy");  // the period moved to the other button at once
  EXPECT_EQ(pwLabel, "Copied");
  // The frame asked to be redrawn when the period ends, so the label changes without input.
  ASSERT_TRUE(h.frame().RedrawAt().has_value());
  EXPECT_EQ(*h.frame().RedrawAt(), t1 + std::chrono::milliseconds(1500));

  frame(t1 + std::chrono::milliseconds(1499), nullptr);
  EXPECT_EQ(pwLabel, "Copied");
  frame(t1 + std::chrono::milliseconds(1500), nullptr);
  EXPECT_EQ(pwLabel, "Copy");
}

TEST(Manager, TheCommandLineTargetIsTakenInTheFirstFrameOnly) {
  auto m = newManager(nullptr, "v");
  m->autoTarget = std::make_shared<AutoConnect>(AutoConnect{"Office", ""});
  m->autoConnect();
  EXPECT_EQ(m->autoTarget, nullptr);
  m->autoTarget = std::make_shared<AutoConnect>(AutoConnect{"Again", ""});
  m->autoConnect();  // a later frame leaves it alone
  EXPECT_NE(m->autoTarget, nullptr);
}

TEST(Manager, SectionHeadings) {
  auto m = newManager(nullptr, "v");
  testing::Headless h;
  const Tree& t = h.Run({400, 200}, [&](const Ctx& c) {
    Ctx l = c;
    l.cs = c.cs.Loose();
    return Column().Layout(l, {Rigid(m->sectionTitle("This computer")), Rigid(m->overline("Your ID"))});
  });
  const Node* title = t.Find("This computer", "text");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->font, "Inter Tight SemiBold");
  EXPECT_EQ(title->sp, 16);
  EXPECT_EQ(title->slot, Slot::Text);
  const Node* over = t.Find("YOUR ID", "text");
  ASSERT_NE(over, nullptr);
  EXPECT_EQ(over->sp, 11);
  EXPECT_EQ(over->slot, Slot::Muted);
}

}  // namespace
}  // namespace qm::ui

namespace qm::ui {
namespace {

constexpr const char* kFooter = "Connections are encrypted end to end and go directly between the two computers.";

class MainLayout : public testing::ManagerTest {
 protected:
  // The whole window of w × h dp at `scale`, as it shows once settled.
  const Tree& window(int wDp, int hDp, float scale = 1) {
    h_ = std::make_unique<testing::Headless>(scale);
    const Point size{int(std::lround(float(wDp) * scale)), int(std::lround(float(hDp) * scale))};
    h_->Run(size, [&](const Ctx& c) { return m_->layout(c); });
    return h_->Run(size, [&](const Ctx& c) { return m_->layout(c); });
  }
  static const Node* fillOf(const Tree& t, Slot s) {
    for (const Node* n : t.All("fill")) {
      if (n->slot == s) return n;
    }
    return nullptr;
  }
  static std::vector<const Node*> cards(const Tree& t) {
    std::vector<const Node*> out;
    for (const Node* n : t.All("fill")) {
      if (n->slot == Slot::Card) out.push_back(n);
    }
    return out;
  }
  // The bottom bar's divider: the one from the window's left edge (the cards' own are inset).
  static const Node* bottomDivider(const Tree& t) {
    const Node* low = nullptr;
    for (const Node* n : t.All("divider")) {
      if (n->rect.min.x == 0 && (!low || n->rect.min.y > low->rect.min.y)) low = n;
    }
    return low;
  }
  // A text as drawn, its line breaks read as blanks.
  static const Node* text(const Tree& t, const std::string& want) {
    for (const Node* n : t.All("text")) {
      std::string s = n->text;
      std::replace(s.begin(), s.end(), '\n', ' ');
      if (s == want) return n;
    }
    return nullptr;
  }
  std::unique_ptr<testing::Headless> h_;
};

TEST_F(MainLayout, NineHundredDpIsWhereTheSideColumnBegins) {
  for (float scale : {1.0f, 1.5f}) {
    SCOPED_TRACE(scale);
    EXPECT_EQ(fillOf(window(899, 760, scale), Slot::Sidebar), nullptr);
    const Tree& wide = window(900, 760, scale);
    const Node* side = fillOf(wide, Slot::Sidebar);
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(side->rect, (Rect{{0, 0}, {int(std::lround(376 * scale)), int(std::lround(760 * scale))}}));
    const Node* line = fillOf(wide, Slot::Line);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->rect.min.x, side->rect.max.x);
    EXPECT_EQ(line->rect.W(), int(std::lround(scale)));
    EXPECT_EQ(line->rect.H(), side->rect.H());
    // The main column starts after the line, its sections inset by 22 dp.
    const Node* title = wide.Find("Your computers", "text");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->rect.min.x, line->rect.max.x + int(std::lround(22 * scale)));
    EXPECT_EQ(title->sp, 20);
  }
}

TEST_F(MainLayout, TheSideColumnHoldsTheFormThisComputerAndTheFooterAboveTheBottomBar) {
  for (bool install : {false, true}) {
    SCOPED_TRACE(install);
    m_->installApp = install ? std::function<void()>([] {}) : nullptr;
    const Tree& t = window(1120, 1500);  // tall enough for the whole side list
    std::vector<const Node*> c;
    for (const Node* n : cards(t)) {
      if (n->rect.max.x <= 376) c.push_back(n);
    }
    // Header, connect form, this computer (and the install card when offered), footer: 14 dp
    // apart, 16 dp inside the 376 dp column.
    ASSERT_EQ(c.size(), install ? 3u : 2u);
    const Node* mark = t.Find("brand mark", "icon");
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->rect.min.x, 16);
    EXPECT_EQ(mark->rect.W(), 44);
    EXPECT_EQ(mark->rect.H(), 44);
    const Node* tagline = t.Find("Remote desktop between your own computers", "text");
    ASSERT_NE(tagline, nullptr);
    EXPECT_EQ(tagline->rect.min.x, 16 + 44 + 12);
    int above = std::max(mark->rect.max.y, tagline->rect.max.y);
    EXPECT_EQ(std::min(mark->rect.min.y, t.Find("Quillomar", "text")->rect.min.y), 16);
    for (const Node* n : c) {
      EXPECT_EQ(n->rect.min.x, 16);
      EXPECT_EQ(n->rect.W(), 376 - 32);
      EXPECT_EQ(n->rect.min.y, above + 14);
      above = n->rect.max.y;
    }
    EXPECT_EQ(t.Find("Install Quillomar", "text") != nullptr, install);
    const Node* foot = text(t, kFooter);
    ASSERT_NE(foot, nullptr);
    EXPECT_EQ(foot->rect.min.y, above + 14);  // right after the last card
    EXPECT_EQ(foot->sp, 12);
    EXPECT_EQ(foot->slot, Slot::Muted);
    EXPECT_LE(foot->rect.W(), 376 - 32);
    // The form stacks its fields in the side column.
    Rect id = t.Find("ID of the other computer", "field")->rect, pw = t.Find("Its password", "field")->rect;
    EXPECT_EQ(pw.min.y, id.max.y + 8);
    EXPECT_EQ(pw.min.x, id.min.x);
    // The bottom bar: a divider across the side column, the profile row under it to the bottom.
    const Node* divider = bottomDivider(t);
    ASSERT_NE(divider, nullptr);
    EXPECT_EQ(divider->rect.min.x, 0);
    EXPECT_EQ(divider->rect.W(), 376);
    const Node* profile = t.Find("", "profile");
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->rect.max.y, 1500);
    EXPECT_EQ(profile->rect.min.y, divider->rect.max.y);
    EXPECT_EQ(profile->rect.W(), 376);
  }
}

TEST_F(MainLayout, TheNarrowColumnShowsEverySectionInOrderAndItsFormInOneRow) {
  const Tree& t = window(800, 1400);
  EXPECT_EQ(fillOf(t, Slot::Sidebar), nullptr);
  auto c = cards(t);
  ASSERT_GE(c.size(), 2u);
  for (const Node* n : c) {
    EXPECT_EQ(n->rect.min.x, 16);
    EXPECT_EQ(n->rect.W(), 800 - 32);
  }
  // Wide enough for one row: 800 − 2 × 16 − 2 × 16 = 736 dp inside the card.
  Rect id = t.Find("ID of the other computer", "field")->rect, pw = t.Find("Its password", "field")->rect;
  EXPECT_EQ(pw.min.y, id.min.y);
  // Header, form, this computer, the grid's title and grid, then the footer.
  const int header = t.Find("brand mark", "icon")->rect.min.y;
  const int form = t.Find("Connect to a computer", "text")->rect.min.y;
  const int thisOne = t.Find("This computer", "text")->rect.min.y;
  const int title = t.Find("Your computers", "text")->rect.min.y;
  const int foot = text(t, kFooter)->rect.min.y;
  EXPECT_LT(header, form);
  EXPECT_LT(form, thisOne);
  EXPECT_LT(thisOne, title);
  EXPECT_LT(title, foot);
  EXPECT_EQ(bottomDivider(t)->rect.W(), 800);
}

TEST_F(MainLayout, TheBottomBarStaysPutHoweverFarTheListScrolls) {
  const int at = bottomDivider(window(600, 520))->rect.min.y;
  EXPECT_GT(m_->list.maxScroll, 0) << "the sections must not fit, or nothing scrolls";
  m_->list.scroll = 1e6f;
  const Tree& scrolled = window(600, 520);
  EXPECT_EQ(m_->list.scroll, m_->list.maxScroll);
  EXPECT_EQ(bottomDivider(scrolled)->rect.min.y, at);
  EXPECT_NE(text(scrolled, kFooter), nullptr);          // scrolled to the end
  EXPECT_EQ(scrolled.Find("brand mark", "icon"), nullptr);  // the top is out of view
}

TEST_F(MainLayout, WhileTheSettingsOverlayIsOpenTheContentTakesNoInput) {
  m_->settingsOpen = true;
  const Node* connect = window(1120, 760).Find("Connect", "button");
  ASSERT_NE(connect, nullptr);
  EXPECT_TRUE(connect->disabled);
  m_->settingsOpen = false;
  EXPECT_FALSE(window(1120, 760).Find("Connect", "button")->disabled);
}

}  // namespace
}  // namespace qm::ui
