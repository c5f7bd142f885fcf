#include "app/update_cli.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "support/eventually.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

// A real child process, as an installer is, and its wait.
std::shared_ptr<platform::Process> start(const std::string& script) {
  platform::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  auto p = platform::Process::Spawn(o);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? std::shared_ptr<platform::Process>(std::move(*p)) : nullptr;
}

TEST(WaitUnlessDone, GivesTheExitStatusOrLeavesTheProcessRunningOnceTheContextEnds) {
  auto quick = start("sleep 0.2; exit 7");
  ASSERT_TRUE(quick);
  auto status = waitUnlessDone(Context::Background(), [quick]() -> Result<int> { return quick->Wait().value_or(-1); });
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(*status, 7);

  auto slow = start("sleep 30");
  ASSERT_TRUE(slow);
  const pid_t pid = slow->Pid();
  Context ctx = Context::Background().WithCancel();
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  const auto before = std::chrono::steady_clock::now();
  status = waitUnlessDone(ctx, [slow]() -> Result<int> { return slow->Wait().value_or(-1); });
  const auto took = std::chrono::steady_clock::now() - before;
  closer.join();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), ErrCanceled);
  EXPECT_LT(took, 5s);
  // Not ended with the wait: it finishes by itself (here the test ends it), and the wait that
  // was left behind collects its end. The process is only signalled by its id from here: its
  // record belongs to that wait now.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(test::Eventually([&] { return ::kill(pid, 0) != 0; }));

  // A context already over gives its failure without waiting at all.
  auto third = start("sleep 30");
  ASSERT_TRUE(third);
  const pid_t thirdPid = third->Pid();
  ctx = Context::Background().WithTimeout(0s);
  status = waitUnlessDone(ctx, [third]() -> Result<int> { return third->Wait().value_or(-1); });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), ErrDeadlineExceeded);
  ::kill(thirdPid, SIGKILL);
  EXPECT_TRUE(test::Eventually([&] { return ::kill(thirdPid, 0) != 0; }));
}

}  // namespace
}  // namespace qm::app
