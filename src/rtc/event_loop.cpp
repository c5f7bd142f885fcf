#include "rtc/event_loop.h"

#include <condition_variable>
#include <mutex>

namespace qm::rtc {
namespace {

gboolean runOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
gboolean runRepeating(gpointer data) {
  return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
void deleteOnce(gpointer data) { delete static_cast<std::function<void()>*>(data); }
void deleteRepeating(gpointer data) { delete static_cast<std::function<bool()>*>(data); }

}  // namespace

EventLoop::EventLoop() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(loop_);
    // Sources still queued (posted closures) are freed with the context.
    g_main_context_pop_thread_default(ctx_);
  });
}

EventLoop::~EventLoop() {
  Stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void EventLoop::Post(std::function<void()> fn) {
  GSource* s = g_idle_source_new();
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_callback(s, runOnce, new std::function<void()>(std::move(fn)), deleteOnce);
  g_source_attach(s, ctx_);
  g_source_unref(s);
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
