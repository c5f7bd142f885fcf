#include "support/no_threads.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::test {

namespace {

rlimit gSaved{};

// Whether `n` threads can run at once here, and then no more.
bool exactlyRoomFor(int n) {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> started;
  bool more = false;
  try {
    started.reserve(n + 1);
    for (int i = 0; i <= n; ++i) {
      started.emplace_back([&] {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return go; });
      });
    }
    more = true;
  } catch (const std::exception&) {
  }
  {
    std::lock_guard<std::mutex> lk(m);
    go = true;
  }
  cv.notify_all();
  for (auto& t : started) t.join();
  // Stacks this large are unmapped when joined, so the room stays as measured.
  return !more && static_cast<int>(started.size()) == n;
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_UNDER_TSAN 1
#endif
#endif

void ExpectInChild(const std::function<bool()>& body) {
#ifdef QM_UNDER_TSAN
  // ThreadSanitizer maps its shadow memory up front, so no address-space limit leaves room for
  // just a few more threads, and its own threads outlive the child.
  GTEST_SKIP() << "thread starts cannot be made to fail under ThreadSanitizer";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT({ _exit(body() ? 0 : 5); }, ::testing::ExitedWithCode(0), "");
}

void LeaveRoomForThreads(int threads) {
  // New threads get stacks far larger than anything else the child maps, so that the room is
  // counted in stacks: stacks of threads that ended earlier, kept for reuse, are too small to
  // be taken for the new ones, and memory the child allocates meanwhile never adds up to one.
  constexpr size_t kStack = size_t(1) << 30;
  // Beside each stack: what a thread maps of its own (AddressSanitizer's fake stack of some
  // 11 MiB among it), and memory for the rest; for the threads asked of it here, together far
  // less than one more stack.
  constexpr size_t kPerThread = size_t(32) << 20;
  constexpr size_t kMemory = size_t(256) << 20;
  if (rlim_t(threads) * kPerThread + kMemory >= kStack) _exit(3);  // no longer counted in stacks
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kStack) != 0 ||
      pthread_setattr_default_np(&attr) != 0) {
    _exit(3);
  }
  pthread_attr_destroy(&attr);
  // New threads share the malloc arenas there are: a new arena reserves 64 MiB.
  mallopt(M_ARENA_MAX, 1);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  if (getrlimit(RLIMIT_AS, &gSaved) != 0) _exit(3);
  rlimit lim = gSaved;
  lim.rlim_cur = rlim_t(pages) * sysconf(_SC_PAGESIZE) + rlim_t(threads) * (kStack + kPerThread) + kMemory;
  if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
  if (!exactlyRoomFor(threads)) {
    std::fprintf(stderr, "the address-space limit did not leave room for exactly %d threads\n", threads);
    _exit(4);
  }
}

void GiveBackRoom() { setrlimit(RLIMIT_AS, &gSaved); }

}  // namespace qm::test
