// The setup windows' frame without a display: the step and its follow-up, the status line, the
// copy acknowledgement, the page's insets and what the close control does while a step runs.
#include "ui/setup/wizard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <optional>

#include "base/error.h"
#include "ui/kit/testing.h"
#include "ui/setup/setup_testing.h"

namespace qm::ui {
namespace {

using testing::Gate;
using testing::Headless;

TEST(WizardStep, FollowUpRunsBeforeTheStepCountsAsDone) {
  Wizard z;
  Gate step, follow;
  std::promise<std::pair<int, std::string>> seenInFollowUp;
  z.run(
      [&] {
        step.opened.wait();
        return Error();
      },
      [&] {
        seenInFollowUp.set_value(z.state());
        follow.opened.wait();
      });
  EXPECT_EQ(z.state().first, kStepBusy);
  // A second start while the first runs is refused: its step never runs.
  bool second = false;
  z.run([&] {
    second = true;
    return Error();
  });
  step.release();
  EXPECT_EQ(seenInFollowUp.get_future().get().first, kStepBusy);
  EXPECT_EQ(z.state().first, kStepBusy);  // the follow-up still runs
  follow.release();
  z.wait();
  EXPECT_EQ(z.state(), (std::pair<int, std::string>{kStepDone, ""}));
  EXPECT_FALSE(second);
}

TEST(WizardStep, FailureReturnsToIdleWithTheSentenceAndSkipsTheFollowUp) {
  Wizard z;
  bool followed = false;
  z.run([] { return Error::New("that folder has other things in it. Choose an empty folder, or a new one"); },
        [&] { followed = true; });
  z.wait();
  EXPECT_EQ(z.state(), (std::pair<int, std::string>{
                           kStepIdle, "That folder has other things in it. Choose an empty folder, or a new one."}));
  EXPECT_FALSE(followed);
  // The next start clears the failure.
  Gate g;
  z.run([&] {
    g.opened.wait();
    return Error();
  });
  EXPECT_EQ(z.state(), (std::pair<int, std::string>{kStepBusy, ""}));
  g.release();
  z.wait();
  EXPECT_EQ(z.state().first, kStepDone);
}

// The status line in its three states, drawn in a column between two markers.
TEST(WizardStatus, BusyTextFailureInBadOrNothing) {
  Headless h;
  Wizard z;
  auto frame = [&] {
    return h.Run({400, 300}, [&](const Ctx& c) {
      return Column().Layout(c, {Rigid(z.text("above")), Rigid([&](const Ctx& x) { return z.status(x, "Working."); }),
                                 Rigid(z.text("below"))});
    });
  };
  auto gap = [](const Tree& t) { return t.Find("below", "text")->rect.min.y - t.Find("above", "text")->rect.max.y; };

  const Tree& idle = frame();
  EXPECT_EQ(gap(idle), 0);  // nothing, taking no space
  EXPECT_EQ(idle.Find("Working.", "text"), nullptr);

  Gate g;
  z.run([&] {
    g.opened.wait();
    return Error::New("it broke");
  });
  const Tree& busy = frame();
  const Node* text = busy.Find("Working.", "text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->slot, Slot::Muted);
  EXPECT_EQ(text->sp, 13);
  EXPECT_GT(gap(busy), 0);

  g.release();
  z.wait();
  const Tree& failed = frame();
  EXPECT_EQ(failed.Find("Working.", "text"), nullptr);
  const Node* err = failed.Find("It broke.", "text");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->slot, Slot::Bad);

  z.run([] { return Error(); });
  z.wait();
  EXPECT_EQ(gap(frame()), 0);  // success leaves no status line
}

TEST(WizardCopy, CopiedForOneAndAHalfSecondsAndASecondCopyTakesOver) {
  Headless h;
  Wizard z;
  const TimePoint t0 = TimePoint(std::chrono::seconds(5000));
  std::string idLabel, pwLabel;
  std::optional<std::string> clip;
  auto at = [&](TimePoint t, const std::function<void(const Ctx&)>& act = nullptr) {
    h.SetNow(t);
    h.Run({200, 100}, [&](const Ctx& c) {
      if (act) act(c);
      idLabel = z.copyLabel(c, "id");
      pwLabel = z.copyLabel(c, "pw");
      return Dims{};
    });
    clip = h.frame().TakeClipboardWrite();
  };
  at(t0);
  EXPECT_EQ(idLabel, "Copy");
  at(t0, [&](const Ctx& c) { z.copy(c, "id", "123 456 789"); });
  EXPECT_EQ(clip, "123 456 789");
  EXPECT_EQ(idLabel, "Copied");
  EXPECT_EQ(pwLabel, "Copy");
  at(t0 + std::chrono::milliseconds(1499));
  EXPECT_EQ(idLabel, "Copied");
  at(t0 + std::chrono::milliseconds(1500));
  EXPECT_EQ(idLabel, "Copy");

  const TimePoint t1 = t0 + std::chrono::seconds(10);
  at(t1, [&](const Ctx& c) { z.copy(c, "id", "a"); });
  at(t1 + std::chrono::milliseconds(500), [&](const Ctx& c) { z.copy(c, "pw", "secret"); });
  EXPECT_EQ(clip, "secret");
  EXPECT_EQ(idLabel, "Copy");  // at once, not when its own period would end
  EXPECT_EQ(pwLabel, "Copied");
}

// The page's three items: 16 dp beside each, 16 dp above the header and below the footer, 6 dp
// between; an empty footer still leaves the header and the card where they are.
TEST(WizardPage, InsetsWithAndWithoutAFooter) {
  for (float scale : {1.0f, 1.5f}) {
    for (const std::string footer : {"Version 1.2.3.", ""}) {
      SCOPED_TRACE(footer + " at " + std::to_string(scale));
      Headless h(scale);
      Wizard z;
      auto dp = [&](float v) { return int(std::lround(v * scale)); };
      const Tree& t = h.Run({dp(460), dp(600)}, [&](const Ctx& c) {
        return z.page(c, "Remove from this computer", z.title("Body"), footer);
      });
      const Node* name = t.Find("Quillomar", "text");
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(name->sp, 22);
      const Node* sub = t.Find("Remove from this computer", "text");
      ASSERT_NE(sub, nullptr);
      EXPECT_EQ(sub->slot, Slot::Muted);
      const Node* card = nullptr;
      for (const Node* f : t.All("fill")) {
        if (f->slot == Slot::Card) card = f;
      }
      ASSERT_NE(card, nullptr);
      EXPECT_EQ(card->rect.min.x, dp(16));
      EXPECT_EQ(card->rect.max.x, dp(460 - 16));
      EXPECT_GE(card->rect.min.y, sub->rect.max.y + 2 * dp(6));
      EXPECT_TRUE(card->rect.Contains(t.Find("Body", "text")->rect));
      if (!footer.empty()) {
        const Node* foot = t.Find(footer, "text");
        ASSERT_NE(foot, nullptr);
        EXPECT_EQ(foot->sp, 12);
        EXPECT_EQ(foot->slot, Slot::Muted);
        EXPECT_EQ(foot->rect.min.y, card->rect.max.y + 2 * dp(6));
        EXPECT_EQ(foot->rect.min.x, dp(16));
      }
    }
  }
}

// The close control while a step runs: the window waits, says so, and closes once the step has
// succeeded; a failure keeps it open with its text.
TEST(WizardClose, WaitsForARunningStep) {
  struct Case {
    const char* name;
    Error outcome;
    bool closes;
  };
  for (const Case& k : {Case{"success", Error(), true}, Case{"failure", Error::New("the prompt was declined"), false}}) {
    SCOPED_TRACE(k.name);
    Headless h;
    Wizard z;
    z.closingText = "The window closes once it has finished.";
    Gate g;
    z.run([&] {
      g.opened.wait();
      return k.outcome;
    });
    z.closeAsked();
    EXPECT_FALSE(z.closing());
    EXPECT_TRUE(z.closeWaiting());
    const Tree& t = h.Run({400, 300}, [&](const Ctx& c) { return z.status(c, "Working."); });
    EXPECT_NE(t.Find("Working.", "text"), nullptr);
    EXPECT_NE(t.Find("The window closes once it has finished.", "text"), nullptr);
    z.settleClose(kStepBusy);
    EXPECT_FALSE(z.closing());
    g.release();
    z.wait();
    z.settleClose(z.state().first);
    EXPECT_EQ(z.closing(), k.closes);
    EXPECT_FALSE(z.closeWaiting());
  }
  // With no step running the close control closes at once.
  Wizard idle;
  idle.closeAsked();
  EXPECT_TRUE(idle.closing());
}

}  // namespace
}  // namespace qm::ui
