#include "input/injector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/x11/fake_input.h"
#include "support/no_threads.h"

namespace qm::input {
namespace {

using namespace std::chrono_literals;
using namespace platform;

class InjectorTest : public ::testing::Test {
 protected:
  FakeInput input;
  Desktops desktops{"Default"};
  FakeClock clock;
  InjectionThread thread{input, desktops, clock};
  std::unique_ptr<Injector> inj = New(thread);
};

struct Mouse {
  int32_t dx, dy;
  uint32_t data, flags;
  bool operator==(const Mouse&) const = default;
};
struct Keyb {
  uint16_t vk, scan;
  uint32_t flags;
  bool operator==(const Keyb&) const = default;
  bool operator<(const Keyb& o) const { return vk < o.vk; }
};

std::vector<Mouse> Mice(const std::vector<Input>& in) {
  std::vector<Mouse> out;
  for (const Input& i : in) {
    EXPECT_EQ(i.type, kInputMouse);
    out.push_back(Mouse{i.mi.dx, i.mi.dy, i.mi.mouseData, i.mi.flags});
  }
  return out;
}

std::vector<Keyb> Keys(const std::vector<Input>& in) {
  std::vector<Keyb> out;
  for (const Input& i : in) {
    EXPECT_EQ(i.type, kInputKeyboard);
    out.push_back(Keyb{i.ki.vk, i.ki.scan, i.ki.flags});
  }
  return out;
}

struct MoveCase {
  const char* name;
  int left, top, width, height;
  int x, y;
  bool sent;
  int32_t dx, dy;
};

class MoveTest : public InjectorTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MoveTest, ScalesOverTheVirtualDesktop) {
  const MoveCase& c = GetParam();
  input.SetVirtualScreen(c.left, c.top, c.width, c.height);
  inj->MouseMove(c.x, c.y);
  if (!c.sent) {
    EXPECT_TRUE(input.Sent().empty());
    return;
  }
  EXPECT_EQ(Mice(input.Sent()), (std::vector<Mouse>{{c.dx, c.dy, 0, 0xC001}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoveTest,
    ::testing::Values(MoveCase{"TopLeft", 0, 0, 1920, 1080, 0, 0, true, 0, 0},
                      MoveCase{"BottomRight", 0, 0, 1920, 1080, 1919, 1079, true, 65535, 65535},
                      MoveCase{"Middle", 0, 0, 1920, 1080, 960, 540, true, 32784, 32797},
                      MoveCase{"NegativeLeftEdge", -1280, -200, 3200, 1280, -1280, -200, true, 0, 0},
                      MoveCase{"NegativeRightEdge", -1280, -200, 3200, 1280, 1919, 1079, true, 65535, 65535},
                      MoveCase{"LeftOfTheDesktopTruncatesTowardZero", -1280, 0, 3200, 1080, -1300, 0, true, -409, 0},
                      MoveCase{"PastTheRightIsNotClamped", 0, 0, 1920, 1080, 3839, 2159, true, 131104, 131130},
                      MoveCase{"TwoPixels", 0, 0, 2, 2, 1, 1, true, 65535, 65535},
                      MoveCase{"WidthOne", 0, 0, 1, 1080, 0, 0, false, 0, 0},
                      MoveCase{"HeightZero", 0, 0, 1920, 0, 0, 0, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InjectorTest, ButtonsAndTheirFlags) {
  for (int b = 0; b < 3; b++) {
    inj->MouseButton(b, true);
    inj->MouseButton(b, false);
  }
  inj->MouseButton(3, true);
  inj->MouseButton(-1, true);
  EXPECT_EQ(Mice(input.Sent()), (std::vector<Mouse>{{0, 0, 0, 0x02},
                                                     {0, 0, 0, 0x04},
                                                     {0, 0, 0, 0x08},
                                                     {0, 0, 0, 0x10},
                                                     {0, 0, 0, 0x20},
                                                     {0, 0, 0, 0x40}}));
  input.Clear();
  inj->ReleaseAll();
  EXPECT_TRUE(input.Sent().empty()) << "ignored buttons are not held";
}

TEST_F(InjectorTest, WheelVerticalFirstAndNothingForZero) {
  inj->Wheel(0, 0);
  EXPECT_TRUE(input.Sent().empty());
  inj->Wheel(5, 0);
  EXPECT_EQ(Mice(input.Sent()), (std::vector<Mouse>{{0, 0, 5, 0x1000}}));
  input.Clear();
  inj->Wheel(5, -120);
  EXPECT_EQ(Mice(input.Sent()), (std::vector<Mouse>{{0, 0, 0xFFFFFF88u, 0x0800}, {0, 0, 5, 0x1000}}));
}

TEST_F(InjectorTest, KeysWithLookedUpScanCodes) {
  inj->Key(0, 0x1E, true, false);
  inj->Key(255, 0x1E, true, false);
  EXPECT_TRUE(input.Sent().empty());
  inj->Key(65, 0, true, false);                 // A: set-1 code 0x1E
  inj->Key(0x25, 0x4B, true, true);             // Left arrow, extended, its own scan code
  inj->Key(0x25, 0, false, true);               // key-up looks the scan code up again
  inj->Key(0x70, 0, false, false);              // F1 up without a down is still sent
  EXPECT_EQ(Keys(input.Sent()), (std::vector<Keyb>{{65, 0x1E, 0}, {0x25, 0x4B, 0x1}, {0x25, 0x4B, 0x3}, {0x70, 0x3B, 0x2}}));
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfWhatIsHeldOnce) {
  inj->Key(65, 0, true, false);
  inj->Key(66, 0x99, true, true);
  inj->Key(67, 0, true, false);  // C pressed twice and released once is no longer held
  inj->Key(67, 0, true, false);
  inj->Key(67, 0, false, false);
  inj->MouseButton(1, true);
  inj->MouseButton(0, true);
  inj->MouseButton(0, false);
  input.Clear();
  inj->ReleaseAll();
  auto sent = input.Sent();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<Keyb> keys = Keys({sent[0], sent[1]});
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<Keyb>{{65, 0x1E, 0x2}, {66, 0x99, 0x3}}));
  EXPECT_EQ(Mice({sent[2]}), (std::vector<Mouse>{{0, 0, 0, 0x10}}));
  input.Clear();
  inj->ReleaseAll();
  EXPECT_TRUE(input.Sent().empty());
}

TEST_F(InjectorTest, FailedSendIsTriedExactlyTwice) {
  inj->MouseButton(0, true);
  EXPECT_EQ(input.Calls(), 1);
  input.Fail(1);
  inj->MouseButton(0, false);
  EXPECT_EQ(input.Calls(), 3) << "one failure, one retry that works";
  input.Fail(-1);
  inj->Key(65, 0, true, false);
  EXPECT_EQ(input.Calls(), 5) << "no third attempt";
  inj->Wheel(1, 1);
  EXPECT_EQ(input.Calls(), 9);
}

TEST_F(InjectorTest, FollowsTheInputDesktopAtMostEvery100ms) {
  input.RequireInputDesktop(&desktops);
  // The first job always re-syncs, so it reaches the input desktop at once.
  desktops.SwitchInputDesktop("Winlogon");
  inj->MouseButton(0, true);
  EXPECT_EQ(input.Calls(), 1);

  // Within 100 ms of that re-sync the switch is noticed only through a failed send.
  desktops.SwitchInputDesktop("Default");
  clock.Advance(50ms);
  inj->MouseButton(0, false);
  EXPECT_EQ(input.Calls(), 3);

  // Exactly 100 ms after the last re-sync is not more than 100 ms.
  desktops.SwitchInputDesktop("Winlogon");
  clock.Advance(100ms);
  inj->MouseButton(0, true);
  EXPECT_EQ(input.Calls(), 5);

  desktops.SwitchInputDesktop("Default");
  clock.Advance(101ms);
  inj->MouseButton(0, false);
  EXPECT_EQ(input.Calls(), 6);

  // A re-sync that fails is ignored; the send is dropped after its second attempt.
  desktops.SwitchInputDesktop("Winlogon");
  desktops.FailSetThreadDesktop(Error::New("refused"));
  inj->MouseButton(0, true);
  EXPECT_EQ(input.Calls(), 8);
  desktops.FailSetThreadDesktop({});
  inj->MouseButton(0, false);
  EXPECT_EQ(input.Calls(), 10) << "within 100 ms again, so only the retry re-syncs";
}

TEST_F(InjectorTest, SessionsInjectAtOnce) {
  std::vector<std::thread> sessions;
  for (int s = 0; s < 8; s++) {
    sessions.emplace_back([&] {
      auto own = New(thread);
      for (int i = 0; i < 50; i++) own->Wheel(0, 120);
    });
  }
  for (auto& t : sessions) t.join();
  EXPECT_EQ(input.Calls(), 400);
}

// On a system out of threads input is refused as a failing send is, instead of ending the
// process; it goes through once a thread can start.
TEST(InjectionThread, WithoutAThreadSendsFailUntilOneCanStart) {
  test::ExpectInChild([] {
    FakeInput input;
    Desktops desktops{"Default"};
    FakeClock clock;
    test::LeaveRoomForThreads();
    InjectionThread thread{input, desktops, clock};
    auto inj = New(thread);
    inj->Key(0x41, 0x1E, true, false);
    if (!input.Sent().empty()) return false;
    test::GiveBackRoom();
    inj->Key(0x42, 0x30, true, false);
    auto sent = Keys(input.Sent());
    return sent.size() == 1 && sent[0].vk == 0x42;
  });
}

}  // namespace
}  // namespace qm::input
