#include "capture/desktop_tracker.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"

namespace qm::capture {
namespace {

class TrackerTest : public ::testing::Test {
 protected:
  platform::Desktops desktops{"Default"};
};

TEST_F(TrackerTest, FirstSyncSwitchesEvenOnTheInputDesktop) {
  DesktopTracker t = NewDesktopTracker(desktops);
  auto r = t.Sync();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(desktops.ThreadDesktopName(), "Default");
  r = t.Sync();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(desktops.OpenHandles(), 1) << "only the held desktop stays open";
}

TEST_F(TrackerTest, FollowsTheInputDesktopAndReturnsOnClose) {
  DesktopTracker t = NewDesktopTracker(desktops);
  ASSERT_TRUE(t.Sync().ok());
  desktops.SwitchInputDesktop("Winlogon");
  EXPECT_FALSE(desktops.ThreadOnInputDesktop());
  auto r = t.Sync();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(desktops.ThreadDesktopName(), "Winlogon");
  EXPECT_TRUE(desktops.ThreadOnInputDesktop());
  EXPECT_EQ(desktops.OpenHandles(), 1);

  desktops.SwitchInputDesktop("Default");
  EXPECT_TRUE(*t.Sync());
  desktops.SwitchInputDesktop("Winlogon");
  EXPECT_TRUE(*t.Sync());
  t.Close();
  EXPECT_EQ(desktops.ThreadDesktopName(), "Default");
  EXPECT_EQ(desktops.OpenHandles(), 0);
  t.Close();
  EXPECT_EQ(desktops.ThreadDesktopName(), "Default");
}

TEST_F(TrackerTest, FailedSetLeavesTheThreadWhereItWas) {
  DesktopTracker t = NewDesktopTracker(desktops);
  ASSERT_TRUE(t.Sync().ok());
  desktops.SwitchInputDesktop("Winlogon");
  Error denied = Errorf("access denied");
  desktops.FailSetThreadDesktop(denied);
  auto r = t.Sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "SetThreadDesktop(\"Winlogon\"): access denied");
  EXPECT_TRUE(r.error().Is(denied));
  EXPECT_EQ(desktops.ThreadDesktopName(), "Default");
  EXPECT_EQ(desktops.OpenHandles(), 1) << "the new handle is closed, the held one kept";

  desktops.FailSetThreadDesktop({});
  r = t.Sync();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(desktops.ThreadDesktopName(), "Winlogon");
}

TEST_F(TrackerTest, OpenAndNameFailures) {
  DesktopTracker t = NewDesktopTracker(desktops);
  Error cause = Errorf("the session has no input desktop");
  desktops.FailOpenInputDesktop(cause);
  auto r = t.Sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "OpenInputDesktop: the session has no input desktop");
  EXPECT_TRUE(r.error().Is(cause));
  desktops.FailOpenInputDesktop({});

  // An unreadable name reads as the empty name: a switch the first time, the same desktop after.
  desktops.FailGetName(true);
  EXPECT_TRUE(*t.Sync());
  EXPECT_FALSE(*t.Sync());
  EXPECT_EQ(desktops.OpenHandles(), 1);
}

TEST_F(TrackerTest, EachThreadHasItsOwnDesktop) {
  desktops.SwitchInputDesktop("Winlogon");
  std::string other;
  std::thread th([&] {
    DesktopTracker t = NewDesktopTracker(desktops);
    EXPECT_TRUE(*t.Sync());
    other = desktops.ThreadDesktopName();
  });
  th.join();
  EXPECT_EQ(other, "Winlogon");
  EXPECT_EQ(desktops.ThreadDesktopName(), "Default");
  EXPECT_EQ(desktops.OpenHandles(), 0) << "the tracker closed when it went";
}

}  // namespace
}  // namespace qm::capture
