// Context: the deadline and cancellation value that every wait on the network or on another
// process takes. Cancelling a context cancels its children; a child never outlives its
// parent's deadline. Done() closes when the context is cancelled or its deadline passes.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "base/signal.h"
#include "base/wait.h"

namespace qm {

class Context {
 public:
  // A context that is never done.
  static Context Background();

  Context WithCancel() const;
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(std::chrono::nanoseconds d) const { return WithDeadline(After(d)); }

  // Ends this context and its children with ErrCanceled (no effect once done).
  void Cancel() const;

  TimePoint Deadline() const;
  const Signal& Done() const;
  bool IsDone() const { return Done().Closed(); }
  // Nil while live; ErrCanceled or ErrDeadlineExceeded once done, or an error wrapping
  // ErrNoThread for a deadline that no thread could be started to watch (ended at once).
  Error Err() const;

  // Sleeps for `d` unless the context ends first; returns Err() in that case.
  Error Sleep(std::chrono::nanoseconds d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Waits until a source is ready or the context ends; -1 when the context ended first.
int WaitAny(const Context& ctx, std::initializer_list<const Waitable*> sources);

}  // namespace qm
