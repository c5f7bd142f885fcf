#include "input/injection_thread.h"

#include "base/thread.h"
#include "capture/desktop_tracker.h"

namespace qm::input {

using namespace std::chrono_literals;

namespace {
constexpr auto kResync = 100ms;
}

InjectionThread::InjectionThread(platform::InputSystem& system, platform::Desktops& desktops, const Clock& clock)
    : system_(system), desktops_(desktops), clock_(clock) {}

InjectionThread::~InjectionThread() {
  jobs_.Close();
  std::lock_guard<std::mutex> lk(startMu_);
  if (thread_.joinable()) thread_.join();
}

bool InjectionThread::started() {
  std::lock_guard<std::mutex> lk(startMu_);
  if (thread_.joinable()) return true;
  auto t = StartThread([this] { run(); });
  if (!t.ok()) return false;
  thread_ = std::move(*t);
  return true;
}

InjectionThread& InjectionThread::Process() {
  // Never destroyed: the thread serves every session until the process ends.
  static InjectionThread* t = new InjectionThread(platform::SystemInput(), platform::SystemDesktops(), SystemClock());
  return *t;
}

bool InjectionThread::onInputDesktop(std::function<bool()> send) {
  if (!started()) return false;  // as a send the system refused
  auto done = std::make_shared<Queue<bool>>(1);
  if (!jobs_.Put(inputJob{std::move(send), done}, Context::Background())) return false;
  return done->Get(Context::Background()).value_or(false);
}

void InjectionThread::run() {
  // The tracker remembers this thread's desktop; no last re-sync yet, so the first job re-syncs.
  capture::DesktopTracker tracker = capture::NewDesktopTracker(desktops_);
  std::optional<TimePoint> lastSync;
  auto resync = [&] {
    (void)tracker.Sync();  // a failed re-sync is tried again on a later job
    lastSync = clock_.Now();
  };
  while (auto job = jobs_.Get(Context::Background())) {
    if (!lastSync || clock_.Now() - *lastSync > kResync) resync();
    bool ok = job->send();
    if (!ok) {
      resync();
      ok = job->send();
    }
    job->done->TryPut(ok);
  }
}

}  // namespace qm::input
