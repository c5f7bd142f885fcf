#include "rtc/event_loop.h"

#include <condition_variable>

#include "base/thread.h"

namespace qm::rtc {
namespace {

gboolean runRepeating(gpointer data) {
  return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
void deleteRepeating(gpointer data) { delete static_cast<std::function<bool()>*>(data); }

}  // namespace

// Ready whenever the queue holds a closure; GLib calls prepare and check on the loop's thread.
struct EventLoop::QueueSource {
  GSource base;
  EventLoop* loop;

  static gboolean prepare(GSource* s, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<QueueSource*>(s)->loop->pending();
  }
  static gboolean check(GSource* s) { return reinterpret_cast<QueueSource*>(s)->loop->pending(); }
  static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
    reinterpret_cast<QueueSource*>(s)->loop->runQueued();
    return G_SOURCE_CONTINUE;
  }
  static GSourceFuncs funcs;
};

GSourceFuncs EventLoop::QueueSource::funcs = {QueueSource::prepare, QueueSource::check, QueueSource::dispatch,
                                              nullptr, nullptr, nullptr};

// Before every wait: runs its hook and is never ready itself. Of the highest priority, so that
// GLib prepares it whatever else is ready.
struct EventLoop::HookSource {
  GSource base;
  std::function<void()>* fn;

  static gboolean prepare(GSource* s, gint* timeout) {
    *timeout = -1;
    (*reinterpret_cast<HookSource*>(s)->fn)();
    return FALSE;
  }
  static gboolean check(GSource*) { return FALSE; }
  static gboolean dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }
  static void finalize(GSource* s) { delete reinterpret_cast<HookSource*>(s)->fn; }
  static GSourceFuncs funcs;
};

GSourceFuncs EventLoop::HookSource::funcs = {HookSource::prepare, HookSource::check, HookSource::dispatch,
                                             HookSource::finalize, nullptr, nullptr};

// Ready once its time has come; the time is asked anew before every wait.
struct EventLoop::TimerSource {
  GSource base;
  std::function<TimePoint()>* due;
  std::function<void()>* fire;

  static gboolean prepare(GSource* s, gint* timeout) {
    const TimePoint at = (*reinterpret_cast<TimerSource*>(s)->due)();
    if (at == kNoDeadline) {
      *timeout = -1;
      return FALSE;
    }
    const TimePoint now = SteadyClock::now();
    if (at <= now) {
      *timeout = 0;
      return TRUE;
    }
    // Whole milliseconds, rounded up: woken early, the loop would only wait again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    *timeout = ms > G_MAXINT ? G_MAXINT : gint(ms);
    return FALSE;
  }
  static gboolean check(GSource* s) {
    const TimePoint at = (*reinterpret_cast<TimerSource*>(s)->due)();
    return at != kNoDeadline && at <= SteadyClock::now();
  }
  static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
    (*reinterpret_cast<TimerSource*>(s)->fire)();
    return G_SOURCE_CONTINUE;
  }
  static void finalize(GSource* s) {
    auto* t = reinterpret_cast<TimerSource*>(s);
    delete t->due;
    delete t->fire;
  }
  static GSourceFuncs funcs;
};

GSourceFuncs EventLoop::TimerSource::funcs = {TimerSource::prepare, TimerSource::check, TimerSource::dispatch,
                                              TimerSource::finalize, nullptr, nullptr};

EventLoop::EventLoop() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
  queueSource_ = g_source_new(&QueueSource::funcs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(queueSource_)->loop = this;
  g_source_set_priority(queueSource_, G_PRIORITY_DEFAULT);
  g_source_attach(queueSource_, ctx_);
}

Result<std::unique_ptr<EventLoop>> EventLoop::New() {
  std::unique_ptr<EventLoop> l(new EventLoop());
  auto t = StartThread([loop = l.get()] {
    g_main_context_push_thread_default(loop->ctx_);
    g_main_loop_run(loop->loop_);
    g_main_context_pop_thread_default(loop->ctx_);
  });
  if (!t.ok()) return t.error();
  l->thread_ = std::move(*t);
  return l;
}

EventLoop::~EventLoop() {
  Stop();
  // Closures that never ran are freed here, while the context still stands, outside the lock.
  std::deque<std::function<void()>> left;
  {
    std::lock_guard<std::mutex> lk(m_);
    left.swap(queue_);
  }
  left.clear();
  g_source_destroy(queueSource_);
  g_source_unref(queueSource_);
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

bool EventLoop::pending() {
  std::lock_guard<std::mutex> lk(m_);
  return !queue_.empty();
}

// One closure at a time, in order, each outside the lock (it may post more); after a closure
// that quit the loop the rest stay queued, as GLib would leave its own sources.
void EventLoop::runQueued() {
  while (g_main_loop_is_running(loop_)) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(m_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void EventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(m_);
    queue_.push_back(std::move(fn));
  }
  g_main_context_wakeup(ctx_);
}

void EventLoop::Invoke(const std::function<void()>& fn) {
  if (OnLoop() || !thread_.joinable()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Post([&] {
    fn();
    std::lock_guard<std::mutex> lk(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return done; });
}

guint EventLoop::Every(std::chrono::milliseconds period, std::function<bool()> fn) {
  GSource* s = g_timeout_source_new(static_cast<guint>(period.count()));
  g_source_set_callback(s, runRepeating, new std::function<bool()>(std::move(fn)), deleteRepeating);
  guint id = g_source_attach(s, ctx_);
  g_source_unref(s);
  return id;
}

guint EventLoop::BeforeWait(std::function<void()> fn) {
  GSource* s = g_source_new(&HookSource::funcs, sizeof(HookSource));
  reinterpret_cast<HookSource*>(s)->fn = new std::function<void()>(std::move(fn));
  g_source_set_priority(s, G_PRIORITY_HIGH);
  guint id = g_source_attach(s, ctx_);
  g_source_unref(s);
  return id;
}

guint EventLoop::Timer(std::function<TimePoint()> due, std::function<void()> fire) {
  GSource* s = g_source_new(&TimerSource::funcs, sizeof(TimerSource));
  auto* t = reinterpret_cast<TimerSource*>(s);
  t->due = new std::function<TimePoint()>(std::move(due));
  t->fire = new std::function<void()>(std::move(fire));
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  guint id = g_source_attach(s, ctx_);
  g_source_unref(s);
  return id;
}

void EventLoop::Remove(guint id) {
  if (GSource* s = g_main_context_find_source_by_id(ctx_, id)) g_source_destroy(s);
}

void EventLoop::Stop() {
  if (!thread_.joinable()) return;
  // Quit from inside the loop so a quit before the loop started running is not lost.
  Post([this] { g_main_loop_quit(loop_); });
  thread_.join();
}

}  // namespace qm::rtc
