#include "rtc/peer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "rtc/errors.h"

namespace qm::rtc {
namespace {

TEST(PeerTest, Smoke) {
  if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "needs the test network namespace";
  Config cfg;
  auto off = Offer(cfg);
  ASSERT_TRUE(off.ok()) << off.error().Message();
  printf("%s\n", off->sdp.c_str());
  auto ans = Answer(cfg, off->sdp);
  ASSERT_TRUE(ans.ok()) << ans.error().Message();
  printf("%s\n", ans->sdp.c_str());
  ASSERT_FALSE(off->peer->SetAnswer(ans->sdp));
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  auto a = off->peer->Wait(ctx);
  ASSERT_TRUE(a.ok()) << a.error().Message();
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
