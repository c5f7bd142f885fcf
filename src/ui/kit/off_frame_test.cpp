#include "ui/kit/off_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/signal.h"
#include "support/eventually.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;

TEST(OffFrame, OneRunAtATimeWhoseAnswerALaterFrameTakesOnce) {
  OffFrame<std::string> off(OffFrameEnd::Wait);
  Signal release;
  std::atomic<int> redraws{0};
  EXPECT_FALSE(off.Take());  // nothing started
  ASSERT_TRUE(off.Start(
      [release] {
        release.Wait();
        return std::string("chosen");
      },
      [&] { redraws++; }));
  EXPECT_TRUE(off.Running());
  EXPECT_FALSE(off.Start([] { return std::string("second"); }, nullptr));
  EXPECT_FALSE(off.Take());  // not answered yet
  release.Close();
  std::optional<std::string> got;
  ASSERT_TRUE(test::Eventually([&] { return (got = off.Take()).has_value(); }));
  EXPECT_EQ(*got, "chosen");
  EXPECT_FALSE(off.Running());
  EXPECT_FALSE(off.Take());  // given once
  EXPECT_TRUE(test::Eventually([&] { return redraws == 1; }));
  // Once taken, the next run may start.
  ASSERT_TRUE(off.Start([] { return std::string("again"); }, nullptr));
  ASSERT_TRUE(test::Eventually([&] { return (got = off.Take()).has_value(); }));
  EXPECT_EQ(*got, "again");
}

TEST(OffFrame, AnOwnerThatGoesWaitsForItsWorkOrLetsItGo) {
  {  // Wait: the work still uses what the owner holds.
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      OffFrame<int> off(OffFrameEnd::Wait);
      ASSERT_TRUE(off.Start(
          [done] {
            std::this_thread::sleep_for(100ms);
            *done = true;
            return 1;
          },
          nullptr));
    }
    EXPECT_TRUE(*done);
  }
  {  // LetGo: the owner goes at once; the work ends by itself later.
    Signal release;
    auto done = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    {
      OffFrame<int> off(OffFrameEnd::LetGo);
      ASSERT_TRUE(off.Start(
          [release, done] {
            release.Wait();
            *done = true;
            return 1;
          },
          nullptr));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(*done);
    release.Close();
    EXPECT_TRUE(test::Eventually([&] { return done->load(); }));
  }
}

}  // namespace
}  // namespace qm::ui
