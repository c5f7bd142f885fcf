#include "ui/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "ui/frame.h"
#include "ui/testing.h"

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
