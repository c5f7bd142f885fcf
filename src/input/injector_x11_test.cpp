// The injector against a real X server: what it injects is what the server sees.
#include <gtest/gtest.h>

#include <atomic>

#include "input/injector.h"
#include "support/xclient.h"
#include "support/xserver.h"
#include "support/xvfb_suite.h"

namespace qm::input {
namespace {

using namespace platform;

constexpr unsigned kButton1Mask = 1 << 8, kButton2Mask = 1 << 9, kButton3Mask = 1 << 10;
constexpr unsigned long kControlR = 0xffe4;  // XK_Control_R

// Counts the sends that reach the real input.
class CountingInput final : public InputSystem {
 public:
  explicit CountingInput(InputSystem& real) : real_(real) {}
  uint32_t SendInput(uint32_t count, const Input* inputs, int size) override {
    sends++;
    return real_.SendInput(count, inputs, size);
  }
  int GetSystemMetrics(int index) override { return real_.GetSystemMetrics(index); }
  uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) override { return real_.MapVirtualKey(code, mapType); }
  std::atomic<int> sends{0};

 private:
  InputSystem& real_;
};

class XInputTest : public test::XvfbSuite {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (HasFatalFailure()) return;
    xtest_ = NewXTestInput(display(), &desktops_);
    counting_ = std::make_unique<CountingInput>(*xtest_);
    // A clock that stands still: the thread re-syncs on its first job and after failures only.
    thread_ = std::make_unique<InjectionThread>(*counting_, desktops_, clock_);
    inj_ = New(*thread_);
    client_ = std::make_unique<test::XClient>(display());
    ASSERT_TRUE(client_->ok());
  }
  void TearDown() override {
    if (inj_) inj_->ReleaseAll();
  }

  void ExpectPointer(int x, int y, unsigned buttons) {
    int px, py;
    unsigned mask;
    client_->Pointer(&px, &py, &mask);
    EXPECT_EQ(px, x);
    EXPECT_EQ(py, y);
    EXPECT_EQ(mask & (kButton1Mask | kButton2Mask | kButton3Mask), buttons);
  }

  Desktops desktops_;
  FakeClock clock_;
  std::unique_ptr<InputSystem> xtest_;
  std::unique_ptr<CountingInput> counting_;
  std::unique_ptr<InjectionThread> thread_;
  std::unique_ptr<Injector> inj_;
  std::unique_ptr<test::XClient> client_;
};

TEST_F(XInputTest, ProcessInjectorMovesThePointer) {
  auto inj = New();
  inj->MouseMove(1234, 567);
  ExpectPointer(1234, 567, 0);
}

TEST_F(XInputTest, MovesLandOnTheirPixel) {
  struct {
    int x, y, wantX, wantY;
  } cases[] = {{0, 0, 0, 0},         {1919, 1079, 1919, 1079}, {960, 540, 960, 540}, {1, 1, 1, 1},
               {1918, 1078, 1918, 1078}, {-50, 2000, 0, 1079}, {5000, -3, 1919, 0}};
  for (const auto& c : cases) {
    inj_->MouseMove(c.x, c.y);
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    ExpectPointer(c.wantX, c.wantY, 0);
  }
}

TEST_F(XInputTest, ButtonsStayDownUntilReleased) {
  inj_->MouseMove(300, 200);
  inj_->MouseButton(0, true);
  ExpectPointer(300, 200, kButton1Mask);
  inj_->MouseButton(1, true);
  inj_->MouseButton(2, true);
  ExpectPointer(300, 200, kButton1Mask | kButton2Mask | kButton3Mask);
  inj_->MouseButton(1, false);
  ExpectPointer(300, 200, kButton1Mask | kButton2Mask);
  inj_->ReleaseAll();
  ExpectPointer(300, 200, 0);
}

TEST_F(XInputTest, WheelStepsInOrder) {
  client_->OpenEventWindow();
  inj_->MouseMove(500, 500);
  inj_->Wheel(0, 120);
  inj_->Wheel(0, -240);
  inj_->Wheel(120, 0);
  inj_->Wheel(-120, 0);
  inj_->Wheel(120, -120);
  // Less than a notch waits for the rest.
  inj_->Wheel(0, 60);
  inj_->Wheel(0, 60);
  EXPECT_EQ(client_->Events(), (std::vector<std::string>{"press 4", "press 5", "press 5", "press 7", "press 6",
                                                         "press 5", "press 7", "press 4"}));
}

TEST_F(XInputTest, KeysReachTheFocusedWindow) {
  client_->OpenEventWindow();
  inj_->MouseMove(500, 500);
  inj_->Key(0x41, 0, true, false);
  inj_->Key(0x41, 0, false, false);
  inj_->Key(0x0D, 0, true, true);  // Enter with the extended flag: the keypad's
  inj_->Key(0x0D, 0, false, true);
  inj_->Key(0x31, 0, true, false);
  inj_->Key(0x31, 0, false, false);
  EXPECT_EQ(client_->Events(), (std::vector<std::string>{"key a down", "key a up", "key KP_Enter down",
                                                         "key KP_Enter up", "key 1 down", "key 1 up"}));

  inj_->Key(0x11, 0, true, true);  // the right Control key
  EXPECT_TRUE(client_->KeyDown(kControlR));
  inj_->ReleaseAll();
  EXPECT_FALSE(client_->KeyDown(kControlR));
}

TEST_F(XInputTest, SendFromAnotherDesktopFailsOnceThenFollows) {
  inj_->MouseMove(10, 10);
  EXPECT_EQ(counting_->sends, 1);
  desktops_.SwitchInputDesktop("Winlogon");
  inj_->MouseButton(0, true);
  EXPECT_EQ(counting_->sends, 3) << "refused on the old desktop, sent after the re-sync";
  ExpectPointer(10, 10, kButton1Mask);
  inj_->MouseButton(0, false);
  EXPECT_EQ(counting_->sends, 4);
}

TEST(XInputServerTest, ClosedConnectionIsTriedTwiceAndSurvived) {
  auto server = std::make_unique<test::Xvfb>(640, 480);
  ASSERT_TRUE(server->ok());
  Desktops desktops;
  FakeClock clock;
  auto xtest = NewXTestInput(server->display(), &desktops);
  CountingInput counting(*xtest);
  InjectionThread thread(counting, desktops, clock);
  auto inj = New(thread);
  inj->MouseButton(0, true);
  EXPECT_EQ(counting.sends, 1);
  server->Stop();
  inj->MouseButton(0, false);
  EXPECT_EQ(counting.sends, 3);
  inj->Key(0x41, 0, true, false);
  EXPECT_EQ(counting.sends, 5);
  // Without a server there are no metrics, so a move sends nothing.
  inj->MouseMove(5, 5);
  EXPECT_EQ(counting.sends, 5);
}

}  // namespace
}  // namespace qm::input
