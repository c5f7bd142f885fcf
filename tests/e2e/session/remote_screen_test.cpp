// The remote screen over everything real: a mosquitto broker on loopback, two peers over the
// data channel on the namespace's test hosts, and a host that captures and injects on an X
// server of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <X11/keysym.h>

#include "host/host.h"
#include "identity/identity.h"
#include "rendezvous/bus.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/xclient.h"
#include "support/xclip.h"
#include "support/xorg.h"
#include "support/xserver.h"
#include "viewer/session.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

const char* kPassword = "e2e-password-1";

// A host on its own bus, and a way to connect viewers to it.
class Rig {
 public:
  explicit Rig(const std::string& brokerURL) {
    auto id = identity::Generate();
    host::Options o;
    o.Identity = *id;
    hostBus_ = rendezvous::NewBus({brokerURL});
    viewerBus_ = rendezvous::NewBus({brokerURL});
    o.Bus = hostBus_.get();
    o.RTC = [] { return rtc::Config{}; };
    o.Password = [] { return std::string(kPassword); };
    o.AllowInput = [this] { return allow.load(); };
    o.Hostname = "e2e-host";
    host_ = std::make_unique<host::Host>(std::move(o));
    hostID_ = id->ID();
    host_->Start();
  }
  ~Rig() {
    host_.reset();
    hostBus_->Close();
    viewerBus_->Close();
  }

  Result<std::unique_ptr<viewer::Session>> Connect(const std::string& password = kPassword) {
    auto ctx = Context::Background().WithTimeout(30s);
    return viewer::Connect(ctx, *viewerBus_, {}, false, hostID_, password, "e2e-viewer");
  }

  std::atomic<bool> allow{true};

 private:
  std::unique_ptr<rendezvous::Bus> hostBus_, viewerBus_;
  std::unique_ptr<host::Host> host_;
  std::string hostID_;
};

const uint8_t* pixel(const viewer::Picture& p, int x, int y) { return &p.Pix[(size_t(y) * p.W + x) * 4]; }

bool near(const uint8_t* rgba, uint32_t rgb, int tol = 24) {
  int r = (rgb >> 16) & 255, g = (rgb >> 8) & 255, b = rgb & 255;
  return std::abs(rgba[0] - r) <= tol && std::abs(rgba[1] - g) <= tol && std::abs(rgba[2] - b) <= tol;
}

// Waits until the viewer's picture shows `rgb` at (x, y).
bool shows(viewer::Session& s, int x, int y, uint32_t rgb, std::chrono::milliseconds timeout = 5s) {
  viewer::Picture pic;
  uint64_t gen = 0;
  return Eventually(
      [&] {
        gen = s.Snapshot(&pic, gen);
        return gen != 0 && x < pic.W && y < pic.H && near(pixel(pic, x, y), rgb);
      },
      timeout);
}

class RemoteScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "needs the test network namespace (scripts/netns-run)";
    ASSERT_TRUE(x_.ok());
    setenv("DISPLAY", x_.display().c_str(), 1);
    ASSERT_TRUE(broker_.ok()) << broker_.Log();
  }
  test::Xvfb x_;
  test::Mosquitto broker_;
};

TEST_F(RemoteScreen, ScreenChangesReachTheViewer) {
  test::XClient painter(x_.display());
  ASSERT_TRUE(painter.ok());
  painter.Fill(0, 0, 1920, 1080, 0x203040);
  Rig rig(broker_.TCPURL());
  auto s = rig.Connect();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto& session = **s;
  EXPECT_TRUE(shows(session, 100, 100, 0x203040));
  auto [info, infoGen] = session.Info();
  EXPECT_GE(infoGen, 1u);
  EXPECT_EQ(info.Hostname, "e2e-host");
  ASSERT_EQ(info.Displays.size(), 1u);
  EXPECT_EQ(info.Displays[0].Width, 1920);
  EXPECT_TRUE(info.AllowInput);

  painter.Fill(1500, 900, 300, 150, 0xE0C010);
  EXPECT_TRUE(shows(session, 1600, 950, 0xE0C010));
  EXPECT_TRUE(shows(session, 100, 100, 0x203040));  // the rest stays
  EXPECT_EQ(session.Stats().Route, "Direct (LAN)");
}

TEST_F(RemoteScreen, ViewerInputReachesTheXServer) {
  test::XClient witness(x_.display());
  ASSERT_TRUE(witness.ok());
  witness.OpenEventWindow();
  Rig rig(broker_.TCPURL());
  auto s = rig.Connect();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto& session = **s;
  ASSERT_TRUE(Eventually([&] { return session.Info().second >= 1; }));

  session.MouseMove(0.5f, 0.25f);
  int x = -1, y = -1;
  unsigned mask = 0;
  EXPECT_TRUE(Eventually([&] {
    witness.Pointer(&x, &y, &mask);
    return std::abs(x - 959) <= 1 && std::abs(y - 269) <= 1;
  })) << x << "," << y;

  session.MouseButton(0, true, 0.5f, 0.25f);
  session.MouseButton(0, false, 0.5f, 0.25f);
  session.Key(0x41, 0, true, false);  // A
  session.Key(0x41, 0, false, false);
  session.Wheel(0, 120);
  auto events = witness.Events();
  auto has = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
  EXPECT_TRUE(has("press 1"));
  EXPECT_TRUE(has("key a down"));
  EXPECT_TRUE(has("key a up"));
  EXPECT_TRUE(has("press 4"));  // wheel up, one notch

  // With input turned off on the host, the viewer learns it and its input is dropped.
  rig.allow = false;
  EXPECT_TRUE(Eventually([&] { return !session.Info().first.AllowInput; }, 5s));
  session.MouseMove(0.1f, 0.1f);
  std::this_thread::sleep_for(300ms);
  witness.Pointer(&x, &y, &mask);
  EXPECT_LE(std::abs(x - 959), 1);
}

TEST_F(RemoteScreen, ClipboardTextBothWays) {
  Rig rig(broker_.TCPURL());
  auto s = rig.Connect();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto& session = **s;
  // Shared with the session's receive loop, which may deliver text after this body returns.
  struct Got {
    std::mutex mu;
    std::vector<std::string> texts;
  };
  auto got = std::make_shared<Got>();
  session.OnClipboard([got](const std::string& t) {
    std::lock_guard<std::mutex> lk(got->mu);
    got->texts.push_back(t);
  });
  ASSERT_TRUE(Eventually([&] { return session.Info().second >= 1; }));

  // From the viewer to a program on the host's desktop.
  session.SendClipboard("from the viewer \xE2\x9C\x93");
  EXPECT_TRUE(Eventually([&] { return test::XclipPaste(x_.display()).out == "from the viewer \xE2\x9C\x93"; }));

  // From a program on the host's desktop to the viewer, once, and the viewer's own text is
  // not echoed back.
  test::XclipCopy copy(x_.display(), "copied on the host");
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(got->mu);
    return !got->texts.empty() && got->texts.back() == "copied on the host";
  }));
  std::this_thread::sleep_for(700ms);
  std::lock_guard<std::mutex> lk(got->mu);
  EXPECT_EQ(got->texts, std::vector<std::string>{"copied on the host"});
}

TEST_F(RemoteScreen, WrongPasswordIsRefused) {
  Rig rig(broker_.TCPURL());
  auto s = rig.Connect("not-the-password");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), rendezvous::Reject("bad_password").Message());
}

// Two monitors need Xorg with the dummy driver.
TEST(RemoteScreenMonitors, DisplaySelectSwitchesTheStream) {
  if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "needs the test network namespace (scripts/netns-run)";
  test::XorgDummy x(2944, 1080, {{"LEFT", 0, 0, 1920, 1080, true}, {"RIGHT", 1920, 0, 1024, 768, false}});
  ASSERT_TRUE(x.ok()) << x.error();
  setenv("DISPLAY", x.display().c_str(), 1);
  test::XClient painter(x.display());
  ASSERT_TRUE(painter.ok());
  painter.Fill(0, 0, 1920, 1080, 0x102030);
  painter.Fill(1920, 0, 1024, 768, 0xC04080);
  test::Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  Rig rig(broker.TCPURL());
  auto s = rig.Connect();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto& session = **s;
  EXPECT_TRUE(shows(session, 10, 10, 0x102030));
  auto info = session.Info().first;
  ASSERT_EQ(info.Displays.size(), 2u);
  EXPECT_EQ(info.Current, 0);
  EXPECT_TRUE(info.Displays[0].Primary);

  session.SetDisplay(1);
  EXPECT_TRUE(Eventually([&] { return session.Info().first.Current == 1; }));
  viewer::Picture pic;
  uint64_t gen = 0;
  EXPECT_TRUE(Eventually([&] {
    gen = session.Snapshot(&pic, gen);
    return pic.W == 1024 && pic.H == 768 && near(pixel(pic, 500, 500), 0xC04080);
  }));

  // Input lands on the selected monitor.
  session.MouseMove(0.0f, 0.0f);
  int px = 0, py = 0;
  unsigned mask = 0;
  EXPECT_TRUE(Eventually([&] {
    painter.Pointer(&px, &py, &mask);
    return px == 1920 && py == 0;
  })) << px << "," << py;
}

}  // namespace
}  // namespace qm
