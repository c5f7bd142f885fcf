// The setup windows' frame without a display: the step and its follow-up, the status line, the
// copy acknowledgement, the page's insets and what the close control does while a step runs.
#include "ui/setup/wizard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <optional>

#include "base/error.h"
#include "base/utf8.h"
#include "ui/kit/testing.h"
#include "ui/setup/setup_testing.h"

namespace qm::ui {
namespace {

using testing::FindText;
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

// The close control always closes, also while a step runs; the step goes on by itself and ends
// as it would have (the window's record waits for it).
TEST(WizardClose, ClosesAtOnceAndTheStepGoesOn) {
  Wizard z;
  Gate g;
  bool finished = false;
  z.run([&] {
    g.opened.wait();
    finished = true;
    return Error();
  });
  z.closeAsked();
  EXPECT_TRUE(z.closing());
  EXPECT_EQ(z.state().first, kStepBusy);
  g.release();
  z.wait();
  EXPECT_TRUE(finished);
  EXPECT_EQ(z.state().first, kStepDone);
  Wizard idle;
  idle.closeAsked();
  EXPECT_TRUE(idle.closing());
}

// A step that outlasts the window's wait: the status says that it still runs, no second step
// starts while it does, and once it ends the window shows how.
TEST(WizardStep, PastTheLimitItSaysTheStepStillRunsAndStartsNoOther) {
  Headless h;
  Wizard z;
  z.stepLimit = std::chrono::seconds(600);
  const TimePoint t0 = TimePoint(std::chrono::seconds(5000));
  auto frame = [&](TimePoint t) -> const Tree& {
    h.SetNow(t);
    return h.Run({400, 600}, [&](const Ctx& c) {
      return z.page(c, "Install on this computer", [&](const Ctx& x) { return z.status(x, "Working."); }, "");
    });
  };
  Gate g;
  int started = 0;
  auto step = [&] {
    ++started;
    g.opened.wait();
    return Error::New("it broke");
  };
  frame(t0);
  z.run(step);
  EXPECT_NE(FindText(frame(t0), "Working."), nullptr);
  // The frame asks to be drawn again when the limit passes, without any input.
  EXPECT_EQ(h.frame().RedrawAt(), t0 + std::chrono::seconds(600));
  EXPECT_NE(FindText(frame(t0 + std::chrono::seconds(599)), "Working."), nullptr);
  EXPECT_FALSE(z.overdue());
  const Tree& late = frame(t0 + std::chrono::seconds(600));
  const Node* still = FindText(late, kStillRunning);
  ASSERT_NE(still, nullptr);
  EXPECT_EQ(still->slot, Slot::Muted);
  EXPECT_EQ(FindText(late, "Working."), nullptr);
  EXPECT_TRUE(z.overdue());
  z.run(step);
  g.release();
  z.wait();
  EXPECT_EQ(started, 1);
  const Tree& ended = frame(t0 + std::chrono::seconds(700));
  EXPECT_EQ(FindText(ended, kStillRunning), nullptr);
  EXPECT_NE(FindText(ended, "It broke."), nullptr);
  EXPECT_FALSE(z.overdue());
  // The next step's wait starts from its own beginning.
  Gate g2;
  z.run([&] {
    g2.opened.wait();
    return Error();
  });
  EXPECT_NE(FindText(frame(t0 + std::chrono::seconds(701)), "Working."), nullptr);
  EXPECT_NE(FindText(frame(t0 + std::chrono::seconds(1300)), "Working."), nullptr);
  g2.release();
  z.wait();
}

TEST(WizardText, PathsTooLongToShowAreShortenedInTheMiddle) {
  const std::string longPath = "/srv/" + std::string(80, 'a') + "/" + std::string(80, 'b') + "/Quillomar";
  const std::string shortened = longPath.substr(0, 28) + "\xE2\x80\xA6" + longPath.substr(longPath.size() - 28);
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"/opt/Quillomar belongs to ann", "/opt/Quillomar belongs to ann"},
      {longPath + " belongs to ann, so", shortened + " belongs to ann, so"},
      {"nothing in " + longPath + ": it is a link", "nothing in " + shortened + ": it is a link"},
      {"the folder " + longPath + ".", "the folder " + shortened + "."},
      {"\"" + longPath + "\" is quoted", "\"" + shortened + "\" is quoted"},
      // Not a path: it does not begin a word with "/".
      {"a/" + std::string(100, 'c'), "a/" + std::string(100, 'c')},
      // Exactly at the limit it stays.
      {"/" + std::string(59, 'd'), "/" + std::string(59, 'd')},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortenPaths(c.text), c.want) << c.text;
  // A cut never falls inside a character.
  std::string wide = "/srv/";
  for (int i = 0; i < 40; ++i) wide += "\xC3\xA9";  // é
  const std::string got = ShortenPaths(wide);
  EXPECT_LE(got.size(), 62u);
  EXPECT_TRUE(Utf8Valid(got)) << got;
}

}  // namespace
}  // namespace qm::ui
