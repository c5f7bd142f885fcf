#include "capture/display.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/x11/fake_screen.h"

namespace qm::capture {
namespace {

using platform::MonitorInfo;

Result<MonitorInfo> Mon(int x, int y, int w, int h, bool primary, const std::string& name) {
  return MonitorInfo{x, y, x + w, y + h, primary, name};
}

struct OrderCase {
  const char* name;
  std::vector<Result<MonitorInfo>> monitors;
  std::vector<std::string> order;  // names, in the listed order
};

class OrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderTest, PrimaryFirstThenXThenY) {
  platform::FakeScreen screen;
  screen.monitors = GetParam().monitors;
  auto list = Displays(screen);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  std::vector<std::string> names;
  for (size_t i = 0; i < list->size(); i++) {
    EXPECT_EQ((*list)[i].Index, static_cast<int>(i));
    names.push_back((*list)[i].Name);
  }
  EXPECT_EQ(names, GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderTest,
    ::testing::Values(
        OrderCase{"SecondaryAtNegativeX",
                  {Mon(-1280, 0, 1280, 1024, false, "left"), Mon(0, 0, 1920, 1080, true, "main")},
                  {"main", "left"}},
        OrderCase{"EqualXByY",
                  {Mon(0, 0, 1920, 1080, true, "main"), Mon(1920, 800, 800, 600, false, "c"),
                   Mon(1920, -600, 800, 600, false, "a"), Mon(1920, 100, 800, 600, false, "b")},
                  {"main", "a", "b", "c"}},
        OrderCase{"ThreeNonPrimaryEqualX",
                  {Mon(-800, 1200, 800, 600, false, "c"), Mon(-800, 0, 800, 600, false, "a"),
                   Mon(-800, 600, 800, 600, false, "b")},
                  {"a", "b", "c"}},
        OrderCase{"SamePlaceKeepsItsOrder",
                  {Mon(0, 0, 800, 600, false, "first"), Mon(0, 0, 1024, 768, false, "second")},
                  {"first", "second"}},
        OrderCase{"UnreadableMonitorIsLeftOut",
                  {Mon(0, 0, 800, 600, false, "a"), Result<MonitorInfo>(Errorf("unreadable")),
                   Mon(800, 0, 800, 600, true, "b")},
                  {"b", "a"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DisplaysTest, FieldsComeFromTheMonitorRectangle) {
  platform::FakeScreen screen;
  screen.monitors = {Mon(-1280, -24, 1280, 1024, false, "DP-2"), Mon(0, 0, 1920, 1080, true, "HDMI-1")};
  auto list = Displays(screen);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0], (Display{0, 0, 0, 1920, 1080, true, "HDMI-1"}));
  EXPECT_EQ((*list)[1], (Display{1, -1280, -24, 1280, 1024, false, "DP-2"}));
  Display other = (*list)[1];
  other.Name = "DP-3";
  EXPECT_FALSE(other == (*list)[1]);
}

TEST(DisplaysTest, Failures) {
  platform::FakeScreen screen;
  auto list = Displays(screen);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(), "capture: no displays found");

  screen.monitors = {Result<MonitorInfo>(Errorf("unreadable"))};
  list = Displays(screen);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(), "capture: no displays found");

  Error cause = Errorf("cannot open X display \":99\"");
  screen.failMonitors = cause;
  list = Displays(screen);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().Is(cause)) << "the system's own error";
}

}  // namespace
}  // namespace qm::capture
