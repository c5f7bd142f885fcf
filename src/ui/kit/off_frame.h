// Work that a frame starts but must not do itself. A frame holds the toolkit's lock (window.h),
// so what opens a window of its own, as a picker does, or waits for a long time, runs on a task
// of its own; the task asks for a redraw once it has answered, and a later frame takes the
// answer. Used from one thread: the one whose frames start the work and take its answer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/queue.h"
#include "base/tasks.h"
#include "base/thread.h"

namespace qm::ui {

// What becomes of a task that still runs when its owner goes.
enum class OffFrameEnd {
  Wait,   // waited for: the work uses what the owner holds
  LetGo,  // left to end by itself: it holds only its answer, which nobody takes then
};

template <class T>
class OffFrame {
 public:
  explicit OffFrame(OffFrameEnd end) : end_(end) {}
  OffFrame(const OffFrame&) = delete;
  OffFrame& operator=(const OffFrame&) = delete;

  // Runs `work` on a task of its own, then `redraw` (when given). False, with nothing run, while
  // an earlier answer has not been taken, or when no task could start.
  bool Start(std::function<T()> work, std::function<void()> redraw) {
    if (running_) return false;
    auto task = [answer = answer_, work = std::move(work), redraw = std::move(redraw)] {
      answer->TryPut(work());
      if (redraw) redraw();
    };
    if (end_ == OffFrameEnd::Wait) {
      if (!waited_.Go(std::move(task))) return false;
    } else {
      auto t = StartThread(std::move(task));
      if (!t.ok()) return false;
      t->detach();
    }
    running_ = true;
    return true;
  }

  // Started, and its answer not taken yet.
  bool Running() const { return running_; }

  // The answer once it has come, given once; nothing before.
  std::optional<T> Take() {
    if (!running_) return std::nullopt;
    std::optional<T> answer = answer_->TryGet();
    if (answer) running_ = false;
    return answer;
  }

 private:
  const OffFrameEnd end_;
  std::shared_ptr<Queue<T>> answer_ = std::make_shared<Queue<T>>(1);
  bool running_ = false;
  Tasks waited_;  // the tasks of Wait, joined as the owner goes; last, so joined first
};

}  // namespace qm::ui
