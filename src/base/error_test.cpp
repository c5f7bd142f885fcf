#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/result.h"

namespace qm {
namespace {

const Error ErrSentinel = Error::New("sentinel happened");

struct Payload {
  int code;
};

TEST(Error, NilAndMessage) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "");
  EXPECT_TRUE(ErrSentinel);
  EXPECT_EQ(ErrSentinel.Message(), "sentinel happened");
}

TEST(Error, SentinelRecognisedThroughWrapping) {
  Error once = Errorf("rtc: %w", ErrSentinel);
  Error twice = Wrap(once, "connect");
  Error thrice = Errorf("outer (%d): %w", 3, twice);
  EXPECT_EQ(thrice.Message(), "outer (3): connect: rtc: sentinel happened");
  EXPECT_TRUE(thrice.Is(ErrSentinel));
  EXPECT_TRUE(twice.Is(once));
  // Same text is not the same error.
  EXPECT_FALSE(Error::New("sentinel happened").Is(ErrSentinel));
  // %v formats the text but does not keep the cause.
  EXPECT_FALSE(Errorf("x: %v", ErrSentinel).Is(ErrSentinel));
}

TEST(Error, TypedPayloadThroughWrapping) {
  Error e = Error::WithValue(Payload{7}, "payload error");
  Error w = Errorf("wrapped: %w", e);
  ASSERT_NE(w.As<Payload>(), nullptr);
  EXPECT_EQ(w.As<Payload>()->code, 7);
  EXPECT_EQ(ErrSentinel.As<Payload>(), nullptr);
}

Result<int> half(int v) {
  if (v % 2) return Errorf("odd %d", v);
  return v / 2;
}

Result<int> quarter(int v) {
  QM_ASSIGN_OR_RETURN(int h, half(v));
  return half(h);
}

TEST(Result, ValueOrError) {
  auto r = quarter(8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
  auto bad = quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "odd 3");
}

}  // namespace
}  // namespace qm
