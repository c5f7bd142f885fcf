#include "rtc/peer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "rtc/errors.h"

namespace qm::rtc {
namespace {

TEST(PeerTest, Smoke) {
  if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "needs the test network namespace";
  Config cfg;
  auto t0 = std::chrono::steady_clock::now();
  auto ms = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(); };
  auto off = Offer(cfg);
  printf("offer %.1f\n", ms());
  ASSERT_TRUE(off.ok()) << off.error().Message();
  
  auto ans = Answer(cfg, off->sdp);
  printf("answer %.1f\n", ms());
  ASSERT_TRUE(ans.ok()) << ans.error().Message();
  
  ASSERT_FALSE(off->peer->SetAnswer(ans->sdp));
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  auto a = off->peer->Wait(ctx);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  printf("wait a %.1f\n", ms());
  auto b = ans->peer->Wait(ctx);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  Bytes msg(100000, 7);
  ASSERT_FALSE((*a)->Send(msg));
  auto got = (*b)->Recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, msg);
  printf("route %s\n", (*a)->Route().c_str());
}

}  // namespace
}  // namespace qm::rtc
