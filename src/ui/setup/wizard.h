// The frame that the installer and the uninstaller window share: the native window and its
// loop, one page layout (brand header, a card with the page, a footer), the one long step that
// each window starts (installing or removing) with its state under a lock, and the text pieces
// both windows' pages are made of.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "ui/kit/layout.h"
#include "ui/kit/widgets.h"
#include "ui/kit/window.h"

namespace qm::ui {

// The step's states.
enum WizardStep { kStepIdle = 0, kStepBusy = 1, kStepDone = 2 };

// How long a window waits for its step, as long as for an elevated one (scaled in tests), and
// what it says once that has passed.
inline constexpr std::chrono::minutes kStepLimit{10};
inline constexpr const char* kStillRunning =
    "It is still running; the window can be closed, and the setup log will tell how it ended.";

// The text with every path in it too long to show (a run of more than `max` bytes without
// blanks that starts with "/") shortened in the middle, where "…" stands for what is left out.
std::string ShortenPaths(const std::string& text, size_t max = 60);

// Test seams of the setup windows: a fixed density and clock, another size, each frame's pixels,
// and a look at every presented frame (on the window's task).
class Wizard;
struct WizardSeams {
  float scale = 0;
  const Clock* clock = nullptr;
  bool capture = false;
  float widthDp = 0, heightDp = 0;  // another window size (0: the window's own)
  std::function<void(Wizard&, FrameEvent&)> afterFrame;
};

class Wizard {
 public:
  Wizard();
  // Waits for a running step's task: what it does to the system is finished before the window's
  // record (and with it, at the end of start-up, the process) goes.
  ~Wizard();
  Wizard(const Wizard&) = delete;
  Wizard& operator=(const Wizard&) = delete;

  // Runs the window until it is destroyed: `title`, `wDp` × `hDp` (at least 400 × 360 dp).
  void loop(const std::string& title, const std::function<Dims(const Ctx&)>& layout, float wDp, float hDp,
            const WizardSeams& seams = {});
  // (step, failure text), read under the lock.
  std::pair<int, std::string> state() const;
  // Starts `step` on a task of its own (only while the step is not busy); `followUp` runs after
  // a step that succeeded, on the same task, before the step counts as done.
  void run(std::function<Error()> step, std::function<void()> followUp = nullptr);
  // One page: the brand header with `subtitle`, a card around `content`, the footer.
  Dims page(const Ctx& ctx, const std::string& subtitle, const Widget& content, const std::string& footer);
  // Waits until a started step's task has ended (a window's record calls it first on the way
  // out, as the follow-up writes into the record).
  void wait();
  // Asks the window to close; the loop ends at the destroy event.
  void close();
  // close() was asked for (tests without a window look here).
  bool closing() const { return closing_; }
  // The window's own close control: the window goes at once, also while the step runs. A step
  // that runs in this process goes on by itself (the window's record, and with it the end of
  // start-up, waits for it) and writes its outcome to the setup log, as an elevated one does.
  void closeAsked() { close(); }
  // How long the window waits for a step before it says that the step is still running (the
  // step goes on, and no other one starts while it does).
  std::chrono::nanoseconds stepLimit;
  // Whether the running step has outlasted stepLimit, as the last page saw it.
  bool overdue() const { return overdue_; }

  // The page pieces, each at its natural height as one row of a column.
  Label title(const std::string& text) const;     // 16 sp SemiBold in Text
  Label text(const std::string& text) const;      // 13 sp in Muted, wrapping
  Label overline(const std::string& text) const;  // upper-cased, 11 sp in Muted
  Label mono(const std::string& text) const;      // 15 sp monospaced in Text, one line
  Dims check(const Ctx& ctx, Bool& b, const std::string& text) const;
  // While busy the busy text in Muted (kStillRunning once the step is overdue); otherwise the
  // failure in Bad; otherwise nothing, taking no space.
  Dims status(const Ctx& ctx, const std::string& busyText) const;
  // The status dot in Good and the text at 16 sp SemiBold.
  Dims doneLine(const Ctx& ctx, const std::string& text) const;
  // Puts `value` on the clipboard; the button of `key` reads "Copied" for 1.5 s.
  void copy(const Ctx& ctx, const std::string& key, const std::string& value);
  std::string copyLabel(const Ctx& ctx, const std::string& key) const;

  Window* win = nullptr;
  Theme th;
  ListState list;
  // Guards step and errMsg, and what a window's follow-up learns (the installer's identity).
  mutable std::mutex mu;
  // Asks the window for a frame; safe from any task (the step's redraw after the window is gone
  // does nothing).
  std::function<void()> redraw = [] {};

 private:
  int step_ = kStepIdle;   // under mu
  std::string errMsg_;     // under mu: capitalised, ending in "."
  std::string copied_;     // the window's task
  TimePoint copiedTil_{};
  bool closing_ = false;
  // The window's task: since when the pages have seen the step busy, and whether it is overdue.
  std::optional<TimePoint> busySince_;
  bool overdue_ = false;
  void watchStep(const Ctx& ctx);
  std::thread task_;
};

}  // namespace qm::ui
