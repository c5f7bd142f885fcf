// The capturer against real X servers: Xvfb for one screen, Xorg with the dummy driver for
// several monitors. What was drawn by a test client must be what is captured.
#include <gtest/gtest.h>

#include "capture/capturer.h"
#include "platform/x11/duplication.h"
#include "platform/x11/screen.h"
#include "support/eventually.h"
#include "support/xclient.h"
#include "support/xorg.h"
#include "support/xserver.h"
#include "support/xvfb_suite.h"

namespace qm::capture {
namespace {

uint32_t PixelAt(const Frame& f, int x, int y) {
  const uint8_t* p = f.Pix.data() + static_cast<size_t>(y) * f.Stride + x * 4;
  return p[0] | (p[1] << 8) | (p[2] << 16);
}

// Whether the frame holds `rgb` over the rectangle, as display-relative pixels.
::testing::AssertionResult Filled(const Frame& f, int x0, int y0, int w, int h, uint32_t rgb) {
  for (int y = y0; y < y0 + h; y++) {
    for (int x = x0; x < x0 + w; x++) {
      if (PixelAt(f, x, y) != rgb) {
        return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is " << std::hex << PixelAt(f, x, y)
                                             << ", not " << rgb;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Whether the pointer `cur` shows at its place in a frame of `area` over black: its opaque
// pixels as they are, its clear ones black, as far as it lies inside the frame.
::testing::AssertionResult PointerShows(const Frame& f, const test::XCursor& cur, const Display& area) {
  int left = cur.x - cur.hotX - area.X, top = cur.y - cur.hotY - area.Y;
  int opaque = 0;
  for (int y = 0; y < cur.height; y++) {
    for (int x = 0; x < cur.width; x++) {
      if (left + x < 0 || top + y < 0 || left + x >= f.Width || top + y >= f.Height) continue;
      uint32_t p = cur.argb[y * cur.width + x];
      uint32_t got = PixelAt(f, left + x, top + y);
      uint32_t alpha = p >> 24;
      if (alpha == 0xff) opaque++;
      if ((alpha == 0xff && got != (p & 0xffffff)) || (alpha == 0 && got != 0)) {
        return ::testing::AssertionFailure() << "pointer pixel " << x << "," << y << " is " << std::hex << got;
      }
    }
  }
  if (opaque == 0) return ::testing::AssertionFailure() << "the pointer has no opaque pixel";
  return ::testing::AssertionSuccess();
}

// Captures until `shows` holds for the frame, each capture made by duplication, for at most
// 5 s: the server's reports of a change come in without being asked for, so a change shows
// in the capture after it or in one soon after.
template <class F>
::testing::AssertionResult ShowsWithin(Capturer& c, const Display& d, F shows) {
  ::testing::AssertionResult last = ::testing::AssertionFailure() << "nothing captured";
  test::Eventually(
      [&] {
        auto f = c.Capture(d);
        if (!f.ok()) {
          last = ::testing::AssertionFailure() << f.error().Message();
        } else if (c.Method() != "desktop duplication") {
          last = ::testing::AssertionFailure() << "captured with " << c.Method() << " (" << c.DupWhy() << ")";
        } else {
          last = shows(*f);
        }
        return static_cast<bool>(last);
      },
      std::chrono::seconds(5));
  return last;
}

class XvfbCaptureTest : public test::XvfbSuite {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (HasFatalFailure()) return;
    client_ = std::make_unique<test::XClient>(display());
    ASSERT_TRUE(client_->ok());
    // The pointer waits in the bottom-right corner, out of the way of what is checked.
    client_->WarpPointer(1919, 1079);
  }

  Capturer Make() {
    auto c = New();
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return std::move(c).value();
  }

  std::unique_ptr<test::XClient> client_;
};

TEST_F(XvfbCaptureTest, ListsTheScreen) {
  auto list = Displays();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  // Xvfb's one output is not marked primary.
  EXPECT_EQ((*list)[0], (Display{0, 0, 0, 1920, 1080, false, "screen"}));
}

TEST_F(XvfbCaptureTest, DuplicationShowsWhatWasDrawnAndFollowsChanges) {
  client_->Fill(0, 0, 1920, 1080, 0x204060);
  client_->Fill(100, 200, 300, 100, 0xff8000);
  Display d = (*Displays())[0];
  Capturer c = Make();
  auto f = c.Capture(d);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(c.Method(), "desktop duplication") << c.DupWhy();
  EXPECT_TRUE(Filled(*f, 100, 200, 300, 100, 0xff8000));
  EXPECT_TRUE(Filled(*f, 0, 0, 1920, 200, 0x204060));

  // Unchanged: the held copy.
  f = c.Capture(d);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(c.Method(), "desktop duplication");
  EXPECT_TRUE(Filled(*f, 100, 200, 300, 100, 0xff8000));

  // A change the server has drawn shows.
  client_->Fill(1500, 900, 20, 10, 0x00ff00);
  EXPECT_TRUE(ShowsWithin(c, d, [](const Frame& f) {
    auto changed = Filled(f, 1500, 900, 20, 10, 0x00ff00);
    return changed ? Filled(f, 100, 200, 300, 100, 0xff8000) : changed;
  }));
}

TEST_F(XvfbCaptureTest, AreaOfNoOutputIsCopiedFromTheScreen) {
  client_->Fill(0, 0, 1920, 1080, 0x000000);
  client_->Fill(150, 120, 50, 40, 0x3366cc);
  Display part{0, 100, 100, 200, 150, false, "part"};
  Capturer c = Make();
  auto f = c.Capture(part);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(c.Method(), "GDI");
  EXPECT_EQ(c.DupWhy(), "no graphics output shows that display");
  EXPECT_TRUE(Filled(*f, 50, 20, 50, 40, 0x3366cc));
  EXPECT_TRUE(Filled(*f, 0, 0, 200, 20, 0x000000));

  // An area reaching past the screen cannot be copied.
  f = c.Capture(Display{0, 1900, 0, 100, 100, false, "off"});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "capture: the screen is not available right now");
}

TEST_F(XvfbCaptureTest, PointerIsDrawnAtItsPlace) {
  client_->Fill(0, 0, 1920, 1080, 0x000000);
  client_->WarpPointer(700, 500);
  test::XCursor cur = client_->Cursor();
  ASSERT_GT(cur.width, 0);
  Display d = (*Displays())[0];
  for (bool dup : {true, false}) {
    // Once over duplication, once over the screen copy (an area with no output of its own).
    Display area = dup ? d : Display{0, 600, 400, 300, 300, false, "area"};
    Capturer c = Make();
    auto f = c.Capture(area);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(c.Method(), dup ? "desktop duplication" : "GDI");
    EXPECT_TRUE(PointerShows(*f, cur, area));
    EXPECT_TRUE(Filled(*f, 0, 0, 50, 50, 0x000000));
  }
}

// The pointer moved over a still screen shows where it went, with nothing left where it was:
// moved as a device moves it (reported by the server), and warped by a program (which no
// device reports: seen by asking, at least once a second).
TEST_F(XvfbCaptureTest, PointerMovesOverAnUnchangedScreen) {
  client_->Fill(0, 0, 1920, 1080, 0x000000);
  Display d = (*Displays())[0];
  for (bool device : {true, false}) {
    SCOPED_TRACE(device ? "moved by a device" : "warped");
    // Moves by a device must show without the periodic asking, which is put off here.
    auto screen = platform::NewXScreen(display());
    auto graphics = platform::NewXGraphics(display(), device ? std::chrono::hours(1) : platform::kPointerLook);
    auto made = New(Backend{screen.get(), graphics.get(), nullptr});
    ASSERT_TRUE(made.ok());
    Capturer c = std::move(made).value();
    client_->WarpPointer(700, 500);
    ASSERT_TRUE(c.Capture(d).ok());
    for (auto [x, y] : {std::pair{705, 503}, std::pair{300, 200}, std::pair{1915, 1075}}) {
      if (device) client_->MovePointer(x, y);
      else client_->WarpPointer(x, y);
      test::XCursor cur = client_->Cursor();
      EXPECT_TRUE(ShowsWithin(c, d, [&](const Frame& f) {
        auto shows = PointerShows(f, cur, d);
        // Nothing is left where it was at first.
        if (shows) shows = Filled(f, 600, 400, 80, 80, 0x000000);
        return shows ? Filled(f, 720, 520, 80, 80, 0x000000) : shows;
      })) << x << "," << y;
    }
  }
}

// A still screen and pointer give the frame before; a new pointer shape where the pointer
// stands shows in the next capture, with nothing of the old shape left.
TEST_F(XvfbCaptureTest, NewPointerShapeOverAStillScreen) {
  client_->Fill(0, 0, 1920, 1080, 0x000000);
  client_->WarpPointer(700, 500);
  Display d = (*Displays())[0];
  Capturer c = Make();
  test::XCursor before = client_->Cursor();
  // The default pointer reaches left of and above its hot spot, where the square does not.
  ASSERT_GT(before.hotX, 0);
  ASSERT_GT(before.hotY, 0);
  ASSERT_TRUE(c.Capture(d).ok());
  auto f = c.Capture(d);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->Same);

  client_->SetRootCursor(12);
  test::XCursor square = client_->Cursor();
  EXPECT_EQ(square.width, 12);
  EXPECT_TRUE(ShowsWithin(c, d, [&](const Frame& f) {
    auto shows = PointerShows(f, square, d);
    return shows ? Filled(f, 700 - before.hotX, 500 - before.hotY, before.hotX, before.hotY, 0x000000) : shows;
  }));
  client_->SetRootCursor(0);
}

TEST_F(XvfbCaptureTest, NoServerMeansNoScreen) {
  auto screen = platform::NewXScreen("/nonexistent/socket:0");
  auto c = New(Backend{screen.get(), nullptr, nullptr});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "capture: cannot open the screen");
  auto list = Displays(*screen);
  EXPECT_FALSE(list.ok());
}

TEST(XCaptureTest, ServerGoingAwayIsAFailureAndCloseStillWorks) {
  auto server = std::make_unique<test::Xvfb>(320, 240);
  ASSERT_TRUE(server->ok());
  auto screen = platform::NewXScreen(server->display());
  auto graphics = platform::NewXGraphics(server->display());
  Display d = (*Displays(*screen))[0];
  auto c = New(Backend{screen.get(), graphics.get(), nullptr});
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->Capture(d).ok());
  EXPECT_EQ(c->Method(), "desktop duplication");
  server->Stop();
  auto f = c->Capture(d);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "capture: the screen is not available right now");
  EXPECT_EQ(c->DupWhy(), "AcquireNextFrame: 0x887a0026");
  c->Close();
  // The connection kept for listing went with the server.
  EXPECT_FALSE(Displays(*screen).ok());
}

TEST(XCaptureTest, ServerWithoutSharedMemoryHasNoSurface) {
  test::Xvfb server(640, 480, 24, {"-extension", "MIT-SHM"});
  ASSERT_TRUE(server.ok());
  auto screen = platform::NewXScreen(server.display());
  auto graphics = platform::NewXGraphics(server.display());
  auto c = New(Backend{screen.get(), graphics.get(), nullptr});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "capture: cannot create a drawing surface");
}

TEST(XCaptureTest, SixteenBitScreenIsCopiedAndConverted) {
  test::Xvfb server(640, 480, 16);
  ASSERT_TRUE(server.ok());
  test::XClient client(server.display());
  ASSERT_TRUE(client.ok());
  client.WarpPointer(639, 479);
  client.Fill(0, 0, 640, 480, 0xff0000);
  client.Fill(10, 10, 20, 20, 0x0000ff);
  auto screen = platform::NewXScreen(server.display());
  auto graphics = platform::NewXGraphics(server.display());
  auto list = Displays(*screen);
  ASSERT_TRUE(list.ok());
  auto c = New(Backend{screen.get(), graphics.get(), nullptr});
  ASSERT_TRUE(c.ok());
  auto f = c->Capture((*list)[0]);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(c->Method(), "GDI");
  EXPECT_EQ(c->DupWhy(), "frames are in format 85, not BGRA");
  EXPECT_TRUE(Filled(*f, 10, 10, 20, 20, 0x0000ff));
  EXPECT_TRUE(Filled(*f, 40, 0, 100, 100, 0xff0000));
}

TEST(XCaptureTest, MonitorsSideBySide) {
  // The right-hand monitor is the primary one, so it comes first.
  test::XorgDummy server(3840, 1080, {{"left", 0, 0, 1920, 1080, false}, {"right", 1920, 0, 1920, 1080, true}});
  ASSERT_TRUE(server.ok()) << server.error();
  test::XClient client(server.display());
  ASSERT_TRUE(client.ok());
  client.WarpPointer(3839, 1079);
  client.Fill(0, 0, 1920, 1080, 0xaa0000);
  client.Fill(1920, 0, 1920, 1080, 0x0000aa);
  client.Fill(1920 + 40, 30, 10, 10, 0xffffff);
  auto screen = platform::NewXScreen(server.display());
  auto graphics = platform::NewXGraphics(server.display());
  auto list = Displays(*screen);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (Display{0, 1920, 0, 1920, 1080, true, "right"}));
  EXPECT_EQ((*list)[1], (Display{1, 0, 0, 1920, 1080, false, "left"}));

  auto c = New(Backend{screen.get(), graphics.get(), nullptr});
  ASSERT_TRUE(c.ok());
  auto f = c->Capture((*list)[0]);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(c->Method(), "desktop duplication") << c->DupWhy();
  EXPECT_TRUE(Filled(*f, 40, 30, 10, 10, 0xffffff));
  EXPECT_TRUE(Filled(*f, 0, 0, 1920, 30, 0x0000aa));
  f = c->Capture((*list)[1]);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(c->Method(), "desktop duplication") << c->DupWhy();
  EXPECT_TRUE(Filled(*f, 0, 0, 1920, 1080, 0xaa0000));

  // What is drawn later shows too.
  client.Fill(100, 100, 10, 10, 0x00ff00);
  EXPECT_TRUE(ShowsWithin(*c, (*list)[1], [](const Frame& f) { return Filled(f, 100, 100, 10, 10, 0x00ff00); }));
}

}  // namespace
}  // namespace qm::capture
