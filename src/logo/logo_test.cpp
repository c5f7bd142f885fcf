#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "logo/logo.h"

namespace qm::logo {
namespace {

TEST(Get, EveryTaskGetsTheOneParsedMark) {
  std::vector<const Result<Logo>*> seen(8);
  std::vector<std::thread> tasks;
  for (auto& s : seen) tasks.emplace_back([&s] { s = &Get(); });
  for (auto& t : tasks) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(&Get(), seen[0]);
}

TEST(Get, TheEmbeddedMarkHasItsPartsAndColours) {
  const Result<Logo>& got = Get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FLOAT_EQ(got->Size, 1254);
  const RGBA blue{0x00, 0x7E, 0xFF, 255}, slate{0x47, 0x62, 0x7B, 255}, navy{0x0A, 0x28, 0x43, 255};
  const RGBA want[] = {blue, blue, slate, slate, navy, navy, blue};
  ASSERT_EQ(got->Shapes.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(got->Shapes[i].Fill, want[i]) << i;
    EXPECT_FALSE(got->Shapes[i].Path.empty()) << i;
  }
  // The front monitor is its body and its screen, two subpaths.
  int moves = 0;
  for (const Seg& s : got->Shapes[4].Path) moves += s.Verb == VerbMove;
  EXPECT_EQ(moves, 2);
  // The crescents reach out to the circle of radius 600, so the backing disc is 599.
  EXPECT_NEAR(got->Radius(), 600, 0.5);
  EXPECT_EQ(Embedded().substr(0, 5), "<?xml");
}

}  // namespace
}  // namespace qm::logo
