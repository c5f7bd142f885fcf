// The frame that the installer and the uninstaller window share: the native window and its
// loop, one page layout (brand header, a card with the page, a footer), the one long step that
// each window starts (installing or removing) with its state under a lock, and the text pieces
// both windows' pages are made of.
#pragma once

#include <functional>
#include <mutex>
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
  // The window's own close control. While the step runs the window does not go: an
  // installation or removal cut short by a closed window is the worst outcome. It waits, saying
  // `closingText` under the busy text, and closes once the step has succeeded; a failure keeps
  // it open, showing why.
  void closeAsked();
  bool closeWaiting() const { return closeWaiting_; }
  // After a frame that showed `shownStep`: a close that waited for the step happens now that
  // the user has seen the step end (a failure cancels it, so that its text can be read).
  void settleClose(int shownStep);
  std::string closingText;

  // The page pieces, each at its natural height as one row of a column.
  Label title(const std::string& text) const;     // 16 sp SemiBold in Text
  Label text(const std::string& text) const;      // 13 sp in Muted, wrapping
  Label overline(const std::string& text) const;  // upper-cased, 11 sp in Muted
  Label mono(const std::string& text) const;      // 15 sp monospaced in Text, one line
  Dims check(const Ctx& ctx, Bool& b, const std::string& text) const;
  // While busy the busy text in Muted (and closingText below it while the close waits);
  // otherwise the failure in Bad; otherwise nothing, taking no space.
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
  bool closeWaiting_ = false;  // the window's task
  std::thread task_;
};

}  // namespace qm::ui
