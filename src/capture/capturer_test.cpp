#include "capture/capturer.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "platform/x11/fake_duplication.h"
#include "platform/x11/fake_screen.h"

namespace qm::capture {
namespace {

using namespace std::chrono_literals;
using namespace platform;

// The duplication path shows another picture than the screen copy, so a frame tells its path.
uint32_t DupPattern(int x, int y) { return TestPattern(x, y) ^ 0xffffff; }

FakeOutputSpec OutputFor(const Display& d, int rotation = kRotationIdentity) {
  FakeOutputSpec o;
  o.desc = OutputDesc{d.Name, d.X, d.Y, d.X + d.W, d.Y + d.H, true, rotation};
  return o;
}

uint32_t PixelAt(const Frame& f, int x, int y) {
  const uint8_t* p = f.Pix.data() + static_cast<size_t>(y) * f.Stride + x * 4;
  return p[0] | (p[1] << 8) | (p[2] << 16);
}

// Whether every pixel of the frame is the source's pixel of the display's area.
::testing::AssertionResult Shows(const Frame& f, const Display& d, const PixelSource& src) {
  if (f.Width != d.W || f.Height != d.H || f.Stride != d.W * 4 || f.Pix.size() != size_t(d.W) * d.H * 4) {
    return ::testing::AssertionFailure() << "frame is " << f.Width << "x" << f.Height << " stride " << f.Stride;
  }
  for (int y = 0; y < d.H; y++) {
    for (int x = 0; x < d.W; x++) {
      if (PixelAt(f, x, y) != src(d.X + x, d.Y + y)) {
        return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

class CapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graphics.clock = &clock;
    graphics.pixel = DupPattern;
    graphics.adapters = {FakeAdapterSpec{{OutputFor(disp)}}};
    graphics.frames = {FakeFrame{}};  // the first image of a duplication comes at once
    graphics.pointerOf = &screen;     // and it reports the pointer's updates
  }

  Capturer Make() {
    auto c = New(Backend{&screen, &graphics, &clock});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return std::move(c).value();
  }

  FakeScreen screen;
  FakeGraphics graphics;
  FakeClock clock;
  Display disp{0, 100, 50, 64, 48, true, "one"};
};

TEST_F(CapturerTest, DuplicationFirstThenTheHeldCopyWhileNothingChanges) {
  Capturer c = Make();
  auto f = c.Capture(disp);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(c.Method(), "desktop duplication");
  EXPECT_EQ(c.DupWhy(), "");
  EXPECT_TRUE(Shows(*f, disp, DupPattern));

  // Nothing changed: no wait, no new copy, the same picture.
  for (int i = 0; i < 3; i++) {
    f = c.Capture(disp);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(Shows(*f, disp, DupPattern));
  }
  EXPECT_EQ(graphics.acquireTimeouts, (std::vector<uint32_t>{500, 0, 0, 0}));
  EXPECT_EQ(graphics.copies, 1);
  EXPECT_EQ(graphics.maps, 1) << "the frame buffer holds the image already";
  EXPECT_EQ(graphics.factoriesMade, 1);
  EXPECT_EQ(graphics.heldFrames, 0);
  EXPECT_EQ(screen.copies, 0);

  // A new image is copied again into the same staging texture.
  graphics.pixel = TestPattern;
  graphics.frames = {FakeFrame{}};
  f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(Shows(*f, disp, TestPattern));
  EXPECT_EQ(graphics.copies, 2);
  EXPECT_EQ(graphics.maps, 2);
  EXPECT_EQ(graphics.stagingMade, 1);
}

// Whether the frame shows `src` with an opaque pointer of `colour` over w x h pixels at (x, y)
// of the display, clipped to it.
::testing::AssertionResult ShowsWithPointer(const Frame& f, const Display& d, const PixelSource& src, int x, int y,
                                            int w, int h, uint32_t colour) {
  for (int yy = 0; yy < d.H; yy++) {
    for (int xx = 0; xx < d.W; xx++) {
      bool under = xx >= x && xx < x + w && yy >= y && yy < y + h;
      uint32_t want = under ? colour : src(d.X + xx, d.Y + yy);
      if (PixelAt(f, xx, yy) != want) {
        return ::testing::AssertionFailure() << "pixel " << xx << "," << yy << " is " << std::hex << PixelAt(f, xx, yy)
                                             << ", not " << want;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// While the screen does not change, the pointer moves over the image held in the frame buffer:
// what it covered is put back, and the image is not copied again.
TEST_F(CapturerTest, PointerMovesOverAnUnchangedScreen) {
  const uint32_t ink = 0x123456;
  screen.cursorImage = CursorImage{8, 6, 1, 1, std::vector<uint32_t>(48, 0xff000000u | ink)};
  auto at = [&](int x, int y) { screen.cursor = CursorInfo{true, 5, disp.X + x + 1, disp.Y + y + 1}; };
  Capturer c = Make();
  at(10, 10);
  auto f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(c.Method(), "desktop duplication");
  EXPECT_TRUE(ShowsWithPointer(*f, disp, DupPattern, 10, 10, 8, 6, ink));

  struct Step {
    int x, y;
    bool showing;
  };
  // Moves, one overlapping the last place, one clipped at the bottom right, then hidden.
  for (Step s : {Step{13, 12, true}, Step{40, 30, true}, Step{60, 45, true}, Step{-3, -2, true}, Step{0, 0, false}}) {
    at(s.x, s.y);
    screen.cursor.showing = s.showing;
    f = c.Capture(disp);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(ShowsWithPointer(*f, disp, DupPattern, s.x, s.y, s.showing ? 8 : 0, 6, ink)) << s.x << "," << s.y;
  }
  EXPECT_EQ(graphics.maps, 1);

  // A pointer whose size cannot be read cannot be taken away again: the image is copied anew.
  screen.failCursorSize = true;
  at(20, 20);
  ASSERT_TRUE(c.Capture(disp).ok());
  at(30, 25);
  f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(ShowsWithPointer(*f, disp, DupPattern, 30, 25, 8, 6, ink));
  EXPECT_EQ(graphics.maps, 2);

  // After a screen copy the buffer no longer holds the duplicated image either.
  screen.failCursorSize = false;
  graphics.frames = {FakeFrame{hr::kAccessLost}};
  ASSERT_TRUE(c.Capture(disp).ok());
  ASSERT_EQ(c.Method(), "GDI");
  clock.Advance(250ms);
  graphics.frames = {FakeFrame{}};
  ASSERT_TRUE(c.Capture(disp).ok());
  f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(c.Method(), "desktop duplication");
  EXPECT_TRUE(ShowsWithPointer(*f, disp, DupPattern, 30, 25, 8, 6, ink));
}

// A capture that finds no new image and the pointer as it was hands back the frame before as
// the same (nothing for the host to compare); anything else that changed makes a new one. The
// pointer is read only when duplication reports an update of it, or when it was not known.
TEST_F(CapturerTest, AStillScreenAndPointerGiveTheSameFrame) {
  const uint32_t ink = 0x123456;
  screen.cursorImage = CursorImage{8, 6, 1, 1, std::vector<uint32_t>(48, 0xff000000u | ink)};
  screen.cursor = CursorInfo{true, 5, disp.X + 11, disp.Y + 11};
  Capturer c = Make();
  auto f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->Same);  // the first
  f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->Same);
  EXPECT_TRUE(ShowsWithPointer(*f, disp, DupPattern, 10, 10, 8, 6, ink));

  struct Case {
    const char* what;
    std::function<void()> change;
    bool same;
    bool read;   // whether the pointer was read for it
    int px, py;  // where the pointer shows after it
    int pw;      // its width (0: not shown)
  } cases[] = {
      {"nothing", [] {}, true, false, 10, 10, 8},
      {"the pointer moved", [&] { screen.cursor.x += 3; }, false, true, 13, 10, 8},
      {"nothing again", [] {}, true, false, 13, 10, 8},
      {"a pointer update that moved nothing", [&] { graphics.frames = {FakeFrame{hr::kOK, false}}; }, true, true, 13,
       10, 8},
      {"another pointer shape", [&] { screen.cursor.handle = 6; }, false, true, 13, 10, 8},
      {"the pointer hidden", [&] { screen.cursor.showing = false; }, false, true, 13, 10, 0},
      {"hidden and still", [] {}, true, false, 13, 10, 0},
      {"the pointer shown again", [&] { screen.cursor.showing = true; }, false, true, 13, 10, 8},
      {"a new image", [&] { graphics.frames = {FakeFrame{}}; }, false, true, 13, 10, 8},
      {"the pointer unreadable", [&] { screen.failCursorInfo = true; }, false, true, 13, 10, 0},
      {"unreadable still", [] {}, false, true, 13, 10, 0},
      {"readable again", [&] { screen.failCursorInfo = false; }, false, true, 13, 10, 8},
      {"still once more", [] {}, true, false, 13, 10, 8},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.change();
    const int reads = screen.cursorReads;
    f = c.Capture(disp);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->Same, k.same);
    EXPECT_EQ(screen.cursorReads - reads, k.read ? 1 : 0);
    EXPECT_TRUE(ShowsWithPointer(*f, disp, DupPattern, k.px, k.py, k.pw, 6, ink));
  }
  EXPECT_EQ(c.Method(), "desktop duplication");

  // A screen copy is always a new frame.
  graphics.frames = {FakeFrame{hr::kAccessLost}};
  f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(c.Method(), "GDI");
  EXPECT_FALSE(f->Same);
  f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->Same);
}

TEST_F(CapturerTest, SetupFailureMeansGDIForThreeSeconds) {
  graphics.createFactory = hr::kFail;
  Capturer c = Make();
  auto f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(c.Method(), "GDI");
  EXPECT_EQ(c.DupWhy(), "CreateDXGIFactory1: 0x80004005");
  EXPECT_TRUE(Shows(*f, disp, TestPattern));

  graphics.createFactory = hr::kOK;
  clock.Advance(2999ms);
  ASSERT_TRUE(c.Capture(disp).ok());
  EXPECT_EQ(c.Method(), "GDI");
  EXPECT_EQ(graphics.factoriesMade, 0);
  clock.Advance(1ms);
  f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(c.Method(), "desktop duplication");
  EXPECT_TRUE(Shows(*f, disp, DupPattern));
  EXPECT_EQ(screen.copies, 2);
}

struct SetupCase {
  const char* name;
  std::function<void(FakeGraphics&, const Display&)> arrange;
  const char* why;  // nullptr: duplication works
};

class SetupTest : public CapturerTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupTest, DuplicatorIsFoundOrGivenUp) {
  GetParam().arrange(graphics, disp);
  Capturer c = Make();
  auto f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  if (GetParam().why == nullptr) {
    EXPECT_EQ(c.Method(), "desktop duplication");
    EXPECT_TRUE(Shows(*f, disp, DupPattern));
    return;
  }
  EXPECT_EQ(c.Method(), "GDI");
  EXPECT_EQ(c.DupWhy(), GetParam().why);
  EXPECT_TRUE(Shows(*f, disp, TestPattern));
  // The partly made duplicator and everything it looked at are released.
  EXPECT_EQ(graphics.liveObjects, 0);
}

Display Other(const Display& d, int dx) {
  Display o = d;
  o.X += dx;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupTest,
    ::testing::Values(
        SetupCase{"Rotated",
                  [](FakeGraphics& g, const Display& d) { g.adapters = {FakeAdapterSpec{{OutputFor(d, kRotation90)}}}; },
                  "the display is rotated"},
        SetupCase{"UnspecifiedRotationIsNotRotated",
                  [](FakeGraphics& g, const Display& d) {
                    g.adapters = {FakeAdapterSpec{{OutputFor(d, kRotationUnspecified)}}};
                  },
                  nullptr},
        SetupCase{"SecondAdapter",
                  [](FakeGraphics& g, const Display& d) {
                    g.adapters = {FakeAdapterSpec{{OutputFor(Other(d, 64))}}, FakeAdapterSpec{{OutputFor(d)}}};
                  },
                  nullptr},
        SetupCase{"SecondOutput",
                  [](FakeGraphics& g, const Display& d) {
                    g.adapters = {FakeAdapterSpec{{OutputFor(Other(d, -64)), OutputFor(d)}}};
                  },
                  nullptr},
        SetupCase{"OtherErrorsStopTheSearch",
                  [](FakeGraphics& g, const Display& d) {
                    g.adapters = {FakeAdapterSpec{{OutputFor(d, kRotation270)}}, FakeAdapterSpec{{OutputFor(d)}}};
                  },
                  "the display is rotated"},
        SetupCase{"NoOutput",
                  [](FakeGraphics& g, const Display& d) {
                    g.adapters = {FakeAdapterSpec{{OutputFor(Other(d, 1))}}, FakeAdapterSpec{}};
                  },
                  "no graphics output shows that display"},
        SetupCase{"DetachedOutput",
                  [](FakeGraphics& g, const Display& d) {
                    g.adapters[0].outputs[0].desc.attachedToDesktop = false;
                  },
                  "no graphics output shows that display"},
        SetupCase{"UnreadableOutput",
                  [](FakeGraphics& g, const Display&) { g.adapters[0].outputs[0].getDesc = hr::kFail; },
                  "no graphics output shows that display"},
        SetupCase{"Device", [](FakeGraphics& g, const Display&) { g.adapters[0].createDevice = hr::kUnsupported; },
                  "D3D11CreateDevice: 0x887a0004"},
        SetupCase{"Output1", [](FakeGraphics& g, const Display&) { g.adapters[0].outputs[0].queryOutput1 = hr::kNoInterface; },
                  "the output cannot be duplicated: 0x80004002"},
        SetupCase{"Duplicate",
                  [](FakeGraphics& g, const Display&) { g.adapters[0].outputs[0].duplicate = hr::kNotCurrentlyAvailable; },
                  "DuplicateOutput: 0x887a0022"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FrameCase {
  const char* name;
  std::function<void(FakeGraphics&)> arrange;
  const char* why;
};

class FrameFailureTest : public CapturerTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameFailureTest, FailedFrameMeansGDIFor250ms) {
  FakeGraphics fresh;  // what the graphics are like once the trouble is over
  GetParam().arrange(graphics);
  Capturer c = Make();
  auto f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(c.Method(), "GDI");
  EXPECT_EQ(c.DupWhy(), GetParam().why);
  EXPECT_TRUE(Shows(*f, disp, TestPattern));
  EXPECT_EQ(graphics.liveObjects, 0) << "the duplicator is closed";
  EXPECT_EQ(graphics.heldFrames, 0) << "the frame is released";

  graphics.textureFormat = fresh.textureFormat;
  graphics.textureWidth = graphics.textureHeight = 0;
  graphics.extraPitch = 0;
  graphics.queryTexture = graphics.createTexture = graphics.map = hr::kOK;
  graphics.frames = {FakeFrame{}};
  int made = graphics.duplicationsMade, staging = graphics.stagingMade;
  clock.Advance(249ms);
  ASSERT_TRUE(c.Capture(disp).ok());
  EXPECT_EQ(c.Method(), "GDI");
  EXPECT_EQ(graphics.duplicationsMade, made);
  clock.Advance(1ms);
  f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(c.Method(), "desktop duplication");
  EXPECT_TRUE(Shows(*f, disp, DupPattern));
  EXPECT_EQ(graphics.duplicationsMade, made + 1);
  EXPECT_EQ(graphics.stagingMade, staging + 1) << "a new duplicator makes a new staging texture";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameFailureTest,
    ::testing::Values(
        FrameCase{"Acquire", [](FakeGraphics& g) { g.frames = {FakeFrame{hr::kAccessLost}}; },
                  "AcquireNextFrame: 0x887a0026"},
        FrameCase{"NoFirstFrame", [](FakeGraphics& g) { g.frames.clear(); }, "no frame yet"},
        FrameCase{"Format", [](FakeGraphics& g) { g.textureFormat = kFormatB5G6R5; }, "frames are in format 85, not BGRA"},
        FrameCase{"NotATexture", [](FakeGraphics& g) { g.queryTexture = hr::kNoInterface; },
                  "the frame is not a texture: 0x80004002"},
        FrameCase{"Staging", [](FakeGraphics& g) { g.createTexture = hr::kOutOfMemory; }, "CreateTexture2D: 0x8007000e"},
        FrameCase{"ModeChange",
                  [](FakeGraphics& g) {
                    g.textureWidth = 32;
                    g.textureHeight = 24;
                  },
                  "the frame is 32x24, the display 64x48"},
        FrameCase{"Map", [](FakeGraphics& g) { g.map = hr::kDeviceRemoved; }, "Map: 0x887a0005"},
        FrameCase{"ShortRows", [](FakeGraphics& g) { g.extraPitch = -4; },
                  "the frame's rows are shorter than the display"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CapturerTest, PaddedRowsAreCopiedRowByRow) {
  graphics.extraPitch = 64;
  Capturer c = Make();
  auto f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(c.Method(), "desktop duplication");
  EXPECT_TRUE(Shows(*f, disp, DupPattern));
}

TEST_F(CapturerTest, PointerOnlyUpdatesWaitOnForTheFirstImage) {
  graphics.frames = {FakeFrame{hr::kOK, false, 100ms}, FakeFrame{hr::kOK, false, 150ms}, FakeFrame{}};
  Capturer c = Make();
  ASSERT_TRUE(c.Capture(disp).ok());
  EXPECT_EQ(c.Method(), "desktop duplication");
  // The rest of the 500 ms, plus one.
  EXPECT_EQ(graphics.acquireTimeouts, (std::vector<uint32_t>{500, 401, 251}));

  // Once an image is held, a pointer update is enough.
  graphics.frames = {FakeFrame{hr::kOK, false}};
  ASSERT_TRUE(c.Capture(disp).ok());
  EXPECT_EQ(c.Method(), "desktop duplication");
  EXPECT_EQ(graphics.acquireTimeouts.size(), 4u);
  EXPECT_EQ(graphics.copies, 1);
}

TEST_F(CapturerTest, PointerOnlyUpdatesPastTheDeadlineGiveUp) {
  graphics.frames = {FakeFrame{hr::kOK, false, 300ms}, FakeFrame{hr::kOK, false, 300ms}};
  Capturer c = Make();
  ASSERT_TRUE(c.Capture(disp).ok());
  EXPECT_EQ(c.Method(), "GDI");
  EXPECT_EQ(c.DupWhy(), "no frame yet");
  EXPECT_EQ(graphics.acquireTimeouts, (std::vector<uint32_t>{500, 201}));
}

TEST_F(CapturerTest, AnotherDisplayGetsItsOwnDuplicatorAndBuffer) {
  Display second{1, 164, 50, 32, 48, false, "two"};
  graphics.adapters[0].outputs.push_back(OutputFor(second));
  Capturer c = Make();
  ASSERT_TRUE(c.Capture(disp).ok());
  graphics.frames = {FakeFrame{}};
  auto f = c.Capture(second);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(c.Method(), "desktop duplication");
  EXPECT_TRUE(Shows(*f, second, DupPattern));
  EXPECT_EQ(graphics.duplicationsMade, 2);
  EXPECT_EQ(graphics.stagingMade, 2);
  EXPECT_EQ(screen.openBitmaps, 1);

  // The same size elsewhere keeps the buffer; another name alone is another display.
  Display renamed = disp;
  renamed.Name = "renamed";
  graphics.adapters[0].outputs.push_back(OutputFor(renamed));
  graphics.frames = {FakeFrame{}};
  ASSERT_TRUE(c.Capture(renamed).ok());
  EXPECT_EQ(graphics.duplicationsMade, 3);
}

TEST_F(CapturerTest, OpeningFailures) {
  screen.failOpen = Errorf("no server");
  auto c = New(Backend{&screen, &graphics, &clock});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "capture: cannot open the screen");

  screen.failOpen = {};
  screen.failMemory = Errorf("no shared memory");
  c = New(Backend{&screen, &graphics, &clock});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "capture: cannot create a drawing surface");
  EXPECT_EQ(screen.openScreens, 0) << "the screen context is released";
}

TEST_F(CapturerTest, CaptureFailures) {
  Capturer c = Make();
  for (auto [w, h] : {std::pair{0, 48}, std::pair{64, 0}, std::pair{-1, 48}}) {
    Display d = disp;
    d.W = w;
    d.H = h;
    auto f = c.Capture(d);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Message(), "capture: empty display");
  }

  screen.failBitmap = Errorf("out of memory");
  auto f = c.Capture(disp);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "capture: cannot allocate a frame buffer");
  screen.failBitmap = {};

  ASSERT_TRUE(c.Capture(disp).ok());
  graphics.frames = {FakeFrame{hr::kAccessLost}};
  screen.failCopy = true;
  f = c.Capture(disp);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "capture: the screen is not available right now");
  EXPECT_EQ(c.Method(), "desktop duplication") << "the method of the last successful capture";
}

TEST_F(CapturerTest, CloseReleasesEverythingAndMayBeRepeated) {
  Capturer c = Make();
  ASSERT_TRUE(c.Capture(disp).ok());
  EXPECT_GT(graphics.liveObjects, 0);
  c.Close();
  EXPECT_EQ(graphics.liveObjects, 0);
  EXPECT_EQ(screen.openBitmaps, 0);
  EXPECT_EQ(screen.openMemory, 0);
  EXPECT_EQ(screen.openScreens, 0);
  c.Close();
  EXPECT_FALSE(c.Capture(disp).ok());

  // Destroying a capturer closes it too.
  {
    Capturer d = Make();
    ASSERT_TRUE(d.Capture(disp).ok());
  }
  EXPECT_EQ(graphics.liveObjects, 0);
  EXPECT_EQ(screen.openScreens, 0);
}

// Pointer drawing: an opaque white image, except where a case says otherwise.
struct PointerCase {
  const char* name;
  int x, y;           // pointer position relative to the display (before the hot spot)
  int width, height;  // image size
  bool drawn;         // whether any of it shows
};

class PointerTest : public CapturerTest, public ::testing::WithParamInterface<PointerCase> {};

TEST_P(PointerTest, DrawnWhereItReachesTheDisplay) {
  const PointerCase& p = GetParam();
  graphics.createFactory = hr::kFail;  // the screen copy is enough here
  screen.pixel = [](int, int) { return 0x000000u; };
  screen.cursor = CursorInfo{true, 7, disp.X + p.x + 3, disp.Y + p.y + 2};
  screen.cursorImage = CursorImage{p.width, p.height, 3, 2, std::vector<uint32_t>(p.width * p.height, 0xffffffffu)};
  Capturer c = Make();
  auto f = c.Capture(disp);
  ASSERT_TRUE(f.ok());
  int white = 0, expected = 0;
  for (int y = 0; y < disp.H; y++) {
    for (int x = 0; x < disp.W; x++) {
      bool inside = x >= p.x && x < p.x + p.width && y >= p.y && y < p.y + p.height;
      if (p.drawn && inside) expected++;
      uint32_t v = PixelAt(*f, x, y);
      if (v == 0xffffff) white++;
      if (v != 0 && v != 0xffffff) ADD_FAILURE() << "blended pixel at " << x << "," << y;
      if (v == 0xffffff && !(p.drawn && inside)) {
        ADD_FAILURE() << "white at " << x << "," << y;
        return;
      }
    }
  }
  EXPECT_EQ(white, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PointerTest,
                         ::testing::Values(PointerCase{"Inside", 10, 10, 16, 16, true},
                                           PointerCase{"ClippedRight", 56, 40, 16, 16, true},
                                           PointerCase{"FarLeft", -300, 5, 320, 8, false},
                                           PointerCase{"LeftClipped", -200, 5, 240, 8, true},
                                           PointerCase{"LeftLimit", -256, 5, 320, 8, true},
                                           PointerCase{"FarUp", 5, -300, 8, 320, false},
                                           PointerCase{"UpClipped", 5, -200, 8, 240, true},
                                           PointerCase{"PastTheRight", 65, 5, 8, 8, false},
                                           PointerCase{"PastTheBottom", 5, 49, 8, 8, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CapturerTest, PointerNeedsInformationAndUsesItsHotSpot) {
  graphics.createFactory = hr::kFail;
  screen.pixel = [](int, int) { return 0x000000u; };
  screen.cursorImage = CursorImage{4, 4, 2, 1, std::vector<uint32_t>(16, 0xffffffffu)};
  // A half-covering pixel at the image's last place: premultiplied, over black.
  screen.cursorImage.argb[15] = 0x80404040u;
  Capturer c = Make();
  auto topLeftWhite = [&](int* x, int* y) {
    auto f = c.Capture(disp);
    EXPECT_TRUE(f.ok());
    for (int yy = 0; yy < disp.H; yy++)
      for (int xx = 0; xx < disp.W; xx++)
        if (PixelAt(*f, xx, yy) == 0xffffff) {
          *x = xx;
          *y = yy;
          EXPECT_EQ(PixelAt(*f, xx + 3, yy + 3), 0x404040u);
          return true;
        }
    return false;
  };
  int x = -1, y = -1;
  screen.cursor = CursorInfo{true, 9, disp.X + 20, disp.Y + 10};
  ASSERT_TRUE(topLeftWhite(&x, &y));
  EXPECT_EQ(x, 18);
  EXPECT_EQ(y, 9);

  screen.failHotSpot = true;
  ASSERT_TRUE(topLeftWhite(&x, &y));
  EXPECT_EQ(x, 20);
  EXPECT_EQ(y, 10);

  screen.failHotSpot = false;
  for (auto cursor : {CursorInfo{false, 9, disp.X + 20, disp.Y + 10}, CursorInfo{true, 0, disp.X + 20, disp.Y + 10}}) {
    screen.cursor = cursor;
    EXPECT_FALSE(topLeftWhite(&x, &y));
  }
  screen.cursor = CursorInfo{true, 9, disp.X + 20, disp.Y + 10};
  screen.failCursorInfo = true;
  EXPECT_FALSE(topLeftWhite(&x, &y));
}

}  // namespace
}  // namespace qm::capture
