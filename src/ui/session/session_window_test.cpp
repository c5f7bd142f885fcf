// The session window's logic without a display: a real viewer session on an in-memory
// connection whose far end the test plays as the host, frames laid out headless, and the
// messages the window's input makes read off the host's end.
#include "ui/session/session_window.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "rtc/pipe.h"
#include "support/conn_inbox.h"
#include "support/eventually.h"
#include "support/process.h"
#include "ui/kit/testing.h"
#include "ui/session/preview_store.h"
#include "viewer/testing.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;
using testing::KeyEvent;

proto::Info hostInfo(bool allow, int displays = 1, int current = 0) {
  proto::Info i;
  i.Hostname = "office-pc";
  i.AllowInput = allow;
  i.Files = allow;
  i.Current = current;
  for (int d = 0; d < displays; d++) i.Displays.push_back({d, 1920, 1080, d == 0, "DISPLAY" + std::to_string(d + 1)});
  return i;
}

InputEvent move(float x, float y) { return {InputEvent::MouseMove, x, y}; }
InputEvent button(int b, bool down) {
  InputEvent e{InputEvent::MouseButton};
  e.code = b;
  e.down = down;
  return e;
}
InputEvent scroll(float dx, float dy) { return {InputEvent::Scroll, dx, dy}; }

// A stand-in keyboard hook: records what the window asks and refuses grabs when told to.
struct FakeHook {
  std::vector<std::pair<unsigned long, bool>> holds;
  KeySink sink;
  bool refuse = false;
  int unregistered = 0;
  SessionWin::HookOps ops() {
    SessionWin::HookOps o;
    o.registerSink = [this](unsigned long, KeySink s) {
      sink = std::move(s);
      return std::pair<std::function<void()>, bool>{[this] { unregistered++; }, true};
    };
    o.hold = [this](unsigned long window, bool on) {
      holds.push_back({window, on});
      return on && !refuse;
    };
    return o;
  }
};

class SessionWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [v, h] = rtc::Pipe();
    hostEnd = h;
    inbox = std::make_unique<test::Inbox>(hostEnd);
    session = viewer::Session::New(v, "HOST-ID");
    w.s = session.get();
    w.title = "Office PC";
    w.th = newTheme();
    w.ops.close = [this] { closes++; };
    w.ops.setFullscreen = [this](bool on) { fullscreens.push_back(on); };
    w.ops.focus = [this] { focusAsked++; };
    w.hook.registerSink = nullptr;  // no hook unless a test gives one
  }

  void sendInfo(const proto::Info& i) {
    uint64_t before = session->Info().second;
    ASSERT_FALSE(hostEnd->Send(proto::JSON(proto::type::HostInfo, i)));
    ASSERT_TRUE(test::Eventually([&] { return session->Info().second > before; }));
  }
  void sendFrame(uint32_t seq, int fw, int fh, const std::vector<Bytes>& tiles) {
    ASSERT_FALSE(hostEnd->Send(proto::FrameBegin(seq, uint16_t(fw), uint16_t(fh))));
    for (const Bytes& t : tiles) ASSERT_FALSE(hostEnd->Send(t));
    ASSERT_FALSE(hostEnd->Send(proto::FrameEnd(seq)));
    ASSERT_TRUE(inbox->NextOf(proto::type::Ack)) << "no Ack for " << seq;
  }
  // The messages the window sent since the last call (pings and acknowledgements left out).
  std::vector<Bytes> sent(std::chrono::milliseconds quiet = 150ms) {
    std::vector<Bytes> out;
    while (auto m = inbox->Next(quiet)) {
      if ((*m)[0] != proto::type::Ping && (*m)[0] != proto::type::Ack) out.push_back(*m);
    }
    return out;
  }
  const Tree& frame(Point size, std::deque<InputEvent> input = {}) {
    return hl.Run(size, [this](const Ctx& ctx) { return w.layout(ctx); }, std::move(input));
  }
  // The height of the toolbar: its Card background at the top.
  int toolbarHeight(const Tree& t) {
    for (const Node* n : t.All("fill")) {
      if (n->slot == Slot::Card && n->rect.min.y == 0) return n->rect.H();
    }
    ADD_FAILURE() << "no toolbar";
    return 0;
  }
  // A focused window on a host that allows input, showing a 1920 × 1080 picture.
  void showing(bool allow = true) {
    sendInfo(hostInfo(allow));
    sendFrame(1, 1920, 1080, {viewer::testing::Tile(0, 0, 64, 64, 200, 30, 30)});
    w.configure(true, false);
  }

  std::shared_ptr<rtc::Conn> hostEnd;
  std::unique_ptr<test::Inbox> inbox;
  std::unique_ptr<viewer::Session> session;
  SessionWin w;
  testing::Headless hl;
  int closes = 0, focusAsked = 0;
  std::vector<bool> fullscreens;
};

TEST_F(SessionWindow, ThePictureIsScaledToFitAndCentredBetweenBlackBars) {
  sendInfo(hostInfo(true));
  const Tree& waiting = frame({1000, 900});
  EXPECT_NE(waiting.Find("Waiting for the remote screen\xE2\x80\xA6", "text"), nullptr);
  EXPECT_EQ(waiting.Find("Waiting for the remote screen\xE2\x80\xA6", "text")->slot, Slot::Faint);
  const int bar = toolbarHeight(waiting);
  ASSERT_GT(bar, 0);

  struct Case {
    int pw, ph;      // the remote picture
    Point area;      // below the toolbar
    Rect drawn;      // relative to the area
  } cases[] = {
      {1920, 1080, {1000, 800}, {{0, 118}, {1000, 118 + 563}}},  // reduced; black above and below
      {200, 100, {1000, 800}, {{0, 150}, {1000, 650}}},          // enlarged to fit
      {1000, 1000, {1000, 800}, {{100, 0}, {900, 800}}},         // black left and right
  };
  uint32_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pw) + "x" + std::to_string(c.ph));
    sendFrame(seq++, c.pw, c.ph, {viewer::testing::Tile(0, 0, 16, 16, 9, 9, 9)});
    const Tree& t = frame({c.area.x, c.area.y + bar});
    const Node* img = t.Find(std::to_string(c.pw) + "x" + std::to_string(c.ph), "image");
    ASSERT_NE(img, nullptr) << t.JSON();
    EXPECT_EQ(img->rect, (Rect{{c.drawn.min.x, c.drawn.min.y + bar}, {c.drawn.max.x, c.drawn.max.y + bar}}));
    EXPECT_EQ(w.drawn, (Point{c.drawn.W(), c.drawn.H()}));
    // Black where the picture leaves the area bare, and nothing painted under the picture
    // (a software renderer pays for every pixel painted twice).
    const Rect area{{0, bar}, {c.area.x, c.area.y + bar}};
    int64_t black = 0;
    for (const Node* f : t.All("fill")) {
      if (!area.Contains(f->rect) || f->slot != Slot::None) continue;
      const bool apart = f->rect.max.x <= img->rect.min.x || f->rect.min.x >= img->rect.max.x ||
                         f->rect.max.y <= img->rect.min.y || f->rect.min.y >= img->rect.max.y;
      EXPECT_TRUE(apart) << "a fill under the picture: " << t.JSON();
      black += int64_t(f->rect.W()) * f->rect.H();
    }
    EXPECT_EQ(black + int64_t(img->rect.W()) * img->rect.H(), int64_t(area.W()) * area.H()) << t.JSON();
  }
}

TEST_F(SessionWindow, PointerInputBecomesFractionsOfThePicture) {
  showing();
  const int bar = toolbarHeight(frame({1000, 800}));
  const Point size{1000, 800 + bar};
  ASSERT_NE(frame(size).Find("1920x1080", "image"), nullptr);
  const float top = float(bar + 118);  // the picture's top edge; it is 563 high
  const float mid = top + 281.5f;
  sent();

  struct Case {
    const char* what;
    std::deque<InputEvent> input;
    std::vector<Bytes> want;
  } cases[] = {
      {"a move to the top left corner", {move(0, top)}, {proto::MouseMove(0, 0)}},
      {"a move over the black bar is not sent", {move(500, top - 5)}, {}},
      {"nor a click there", {button(GLFW_MOUSE_BUTTON_LEFT, true), button(GLFW_MOUSE_BUTTON_LEFT, false)}, {}},
      {"left and right pressed together, left first",
       {move(500, mid), button(GLFW_MOUSE_BUTTON_LEFT, true), button(GLFW_MOUSE_BUTTON_RIGHT, true)},
       {proto::MouseMove(32768, 32768), proto::MouseButton(0, true, 32768, 32768),
        proto::MouseButton(1, true, 32768, 32768)}},
      {"a drag to the right edge", {move(1000, mid)}, {proto::MouseMove(65535, 32768)}},
      {"a drag beyond the left edge", {move(-40, mid)}, {proto::MouseMove(0, 32768)}},
      {"released out there", {button(GLFW_MOUSE_BUTTON_RIGHT, false), button(GLFW_MOUSE_BUTTON_LEFT, false)},
       {proto::MouseButton(1, false, 0, 32768), proto::MouseButton(0, false, 0, 32768)}},
      {"no more moves out there", {move(-20, mid)}, {}},
      {"the middle button",
       {move(250, top), button(GLFW_MOUSE_BUTTON_MIDDLE, true), button(GLFW_MOUSE_BUTTON_MIDDLE, false)},
       {proto::MouseMove(16384, 0), proto::MouseButton(2, true, 16384, 0), proto::MouseButton(2, false, 16384, 0)}},
      {"the wheel turned down one notch", {scroll(0, -1)}, {proto::Wheel(0, -120)}},
      {"up and to the left", {scroll(1, 1)}, {proto::Wheel(-120, 120)}},
      {"a huge scroll is limited", {scroll(0, -40000.0f / 120)}, {proto::Wheel(0, -32000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    frame(size, c.input);
    EXPECT_EQ(sent(), c.want);
  }
  EXPECT_EQ(focusAsked, 3);  // each press on the picture asks for the keyboard focus
}

TEST_F(SessionWindow, WithoutAHookKeysGoThroughTheKeyMapWhateverCaptureSays) {
  showing(false);  // the host does not allow input: no capture
  EXPECT_FALSE(w.capture);
  InputEvent repeatUp = KeyEvent(GLFW_KEY_A, false), repeatDown = KeyEvent(GLFW_KEY_A, true);
  repeatUp.repeat = repeatDown.repeat = true;
  frame({800, 600}, {KeyEvent(GLFW_KEY_A, true), repeatUp, repeatDown, KeyEvent(GLFW_KEY_A, false), KeyEvent(GLFW_KEY_KP_ENTER, true),
                     KeyEvent(GLFW_KEY_INSERT, true), KeyEvent(GLFW_KEY_LEFT_SUPER, true)});
  EXPECT_EQ(sent(), (std::vector<Bytes>{proto::Key(0x41, 0, true, false), proto::Key(0x41, 0, true, false),
                                        proto::Key(0x41, 0, false, false), proto::Key(0x0D, 0, true, true),
                                        proto::Key(0x5B, 0, true, true)}));
  // The key sink passes everything on while capture is off.
  EXPECT_FALSE(w.onKey(0x41, 0x1E, true, false));
  EXPECT_TRUE(sent().empty());
}

TEST_F(SessionWindow, CaptureHoldsTheKeyboardAndTheSinkSendsWhileItHolds) {
  FakeHook hook;
  w.hook = hook.ops();
  w.platformEvent(77);
  EXPECT_TRUE(w.hookedOK);
  showing();
  frame({800, 600});
  EXPECT_TRUE(w.capture);
  EXPECT_EQ(hook.holds, (std::vector<std::pair<unsigned long, bool>>{{77, true}}));

  // The hook delivers keys now: the window's own key events are not sent.
  frame({800, 600}, {KeyEvent(GLFW_KEY_B, true), KeyEvent(GLFW_KEY_B, false)});
  EXPECT_TRUE(hook.sink(0x5B, 0x5B, true, true));
  EXPECT_TRUE(hook.sink(0x09, 0x0F, true, false));
  EXPECT_EQ(sent(), (std::vector<Bytes>{proto::Key(0x5B, 0x5B, true, true), proto::Key(0x09, 0x0F, true, false)}));

  // Full screen and back: the keyboard is held again each time.
  w.configure(true, true);
  w.configure(true, false);
  EXPECT_EQ(hook.holds, (std::vector<std::pair<unsigned long, bool>>{{77, true}, {77, true}, {77, true}}));

  // Focus lost: the keys held there are released, capture ends, the keyboard is let go, and
  // the sink passes keys on.
  w.configure(false, false);
  EXPECT_FALSE(w.capture);
  EXPECT_EQ(hook.holds.back(), (std::pair<unsigned long, bool>{77, false}));
  auto ups = sent();
  EXPECT_EQ(ups.size(), 2u);
  for (const Bytes& m : {proto::Key(0x5B, 0x5B, false, true), proto::Key(0x09, 0x0F, false, false)}) {
    EXPECT_NE(std::find(ups.begin(), ups.end(), m), ups.end());
  }
  EXPECT_FALSE(hook.sink(0x41, 0x1E, true, false));
  // With the hook working but capture off, the window's key events send nothing either.
  frame({800, 600}, {KeyEvent(GLFW_KEY_C, true)});
  EXPECT_TRUE(sent().empty());

  // The host stops allowing input while the window has the focus: no capture, no hold.
  w.configure(true, false);
  sendInfo(hostInfo(false));
  size_t holds = hook.holds.size();
  frame({800, 600});
  EXPECT_FALSE(w.capture);
  EXPECT_EQ(hook.holds.size(), holds + 1);  // the release
  EXPECT_FALSE(hook.holds.back().second);

  // The view goes: the sink is removed.
  w.platformEvent(0);
  EXPECT_EQ(hook.unregistered, 1);
  EXPECT_FALSE(w.hookedOK);
}

TEST_F(SessionWindow, WhereTheGrabIsRefusedTheKeyMapServes) {
  FakeHook hook;
  hook.refuse = true;
  w.hook = hook.ops();
  w.platformEvent(5);
  showing();
  frame({800, 600});
  EXPECT_TRUE(w.capture);
  EXPECT_FALSE(w.hookedOK);
  frame({800, 600}, {KeyEvent(GLFW_KEY_A, true)});
  EXPECT_EQ(sent(), std::vector<Bytes>{proto::Key(0x41, 0, true, false)});
  // Tried again a second later, and held this time.
  hook.refuse = false;
  hl.SetNow(TimePoint(std::chrono::seconds(1002)));
  frame({800, 600});
  EXPECT_TRUE(w.hookedOK);
  EXPECT_EQ(hook.holds.back(), (std::pair<unsigned long, bool>{5, true}));
}

TEST_F(SessionWindow, TheToolbarsButtonsAndTexts) {
  sendInfo(hostInfo(true, 2, 1));
  auto labels = [&](const Tree& t) {
    std::vector<std::string> out;
    for (const Node* n : t.All("button")) out.push_back(n->text);
    return out;
  };
  const Tree& t0 = frame({1200, 700});
  EXPECT_EQ(labels(t0), (std::vector<std::string>{"Display 2 of 2", "Quality: Balanced", "Full screen", "Disconnect"}));
  EXPECT_TRUE(sent().empty());  // nothing is sent before the first click

  // Three clicks on the quality button send 2, 0 and 1.
  const char* names[] = {"Quality: High", "Quality: Low", "Quality: Balanced"};
  for (int i = 0; i < 3; i++) {
    w.btnQuality.Click();
    const Tree& t = frame({1200, 700});
    EXPECT_NE(t.Find(names[i], "button"), nullptr) << names[i];
  }
  EXPECT_EQ(sent(), (std::vector<Bytes>{proto::QualitySelect(2), proto::QualitySelect(0), proto::QualitySelect(1)}));

  // Display 2 of 2 goes round to display 1; the button counts it once the host says so.
  w.btnDisplay.Click();
  frame({1200, 700});
  EXPECT_EQ(sent(), std::vector<Bytes>{proto::DisplaySelect(0)});
  sendInfo(hostInfo(true, 2, 0));
  EXPECT_NE(frame({1200, 700}).Find("Display 1 of 2", "button"), nullptr);

  // Full screen is asked for; the button follows the mode the toolkit then reports, and the
  // window asks for the keyboard focus with each change of mode (a window manager-less desktop
  // leaves it elsewhere).
  w.btnFull.Click();
  frame({1200, 700});
  EXPECT_EQ(fullscreens, std::vector<bool>{true});
  const int asked = focusAsked;
  w.configure(true, true);
  EXPECT_EQ(focusAsked, asked + 1);
  EXPECT_NE(frame({1200, 700}).Find("Exit full screen", "button"), nullptr);
  w.btnFull.Click();
  frame({1200, 700});
  EXPECT_EQ(fullscreens, (std::vector<bool>{true, false}));
  w.configure(false, false);
  EXPECT_EQ(focusAsked, asked + 2);
  w.configure(true, false);  // the focus came back: no mode change, nothing more asked
  EXPECT_EQ(focusAsked, asked + 2);

  w.btnClose.Click();
  frame({1200, 700});
  EXPECT_EQ(closes, 1);

  // One display: no display button, and a click does nothing.
  sendInfo(hostInfo(true, 1, 0));
  const Tree& one = frame({1200, 700});
  EXPECT_EQ(one.Find("Display 1 of 1", "button"), nullptr);
  w.btnDisplay.Click();
  frame({1200, 700});
  EXPECT_TRUE(sent().empty());
}

TEST_F(SessionWindow, TheToolbarsLayoutAndStatus) {
  const Tree& before = frame({1200, 700});
  // No host information yet: no "View only" though AllowInput reads false.
  EXPECT_EQ(before.Find("View only", "text"), nullptr);
  const Node* name = before.Find("Office PC", "text");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->font, "Inter Tight SemiBold");
  EXPECT_EQ(name->sp, 14);
  EXPECT_EQ(name->slot, Slot::Text);
  EXPECT_EQ(name->rect.min.x, 10);  // 10 dp from the left
  const Node* status = before.Find(statusText(session->Stats()), "text");
  ASSERT_NE(status, nullptr) << before.JSON();
  EXPECT_EQ(status->text.rfind("0 fps \xC2\xB7 0.0 Mbps \xC2\xB7 0 ms", 0), 0u) << status->text;
  EXPECT_EQ(status->sp, 12);
  EXPECT_EQ(status->slot, Slot::Muted);
  const Node* disconnect = before.Find("Disconnect", "button");
  ASSERT_NE(disconnect, nullptr);
  EXPECT_EQ(disconnect->role, "danger");
  EXPECT_EQ(disconnect->rect.max.x, 1200 - 10);
  EXPECT_EQ(disconnect->rect.min.x - status->rect.max.x, 12);
  // Background and its bottom line.
  const int bar = toolbarHeight(before);
  bool line = false;
  for (const Node* n : before.All("fill")) line = line || (n->slot == Slot::Line && n->rect == Rect{{0, bar - 1}, {1200, bar}});
  EXPECT_TRUE(line);
  EXPECT_EQ(bar, disconnect->rect.H() + 12);  // 6 dp above and below the tallest item

  sendInfo(hostInfo(false));
  const Tree& viewOnly = frame({1200, 700});
  const Node* warn = viewOnly.Find("View only", "text");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->slot, Slot::Warn);
  EXPECT_EQ(warn->sp, 12);

  // A long name is cut at 220 dp.
  w.title = "A computer with a very long name that goes on and on and on";
  const Tree& longName = frame({1200, 700});
  bool cut = false;
  for (const Node* n : longName.All("text")) cut = cut || (n->rect.min.x == 10 && n->rect.W() <= 220 && n->text.find("\xE2\x80\xA6") != std::string::npos);
  EXPECT_TRUE(cut);
}

TEST(SessionStatus, StatisticsAsTheToolbarShowsThem) {
  struct Case {
    viewer::Stats st;
    const char* want;
  } cases[] = {
      {{29.6, 3.26, std::chrono::microseconds(41900), "Direct"}, "30 fps \xC2\xB7 3.3 Mbps \xC2\xB7 41 ms \xC2\xB7 Direct"},
      {{0, 0, 0ns, ""}, "0 fps \xC2\xB7 0.0 Mbps \xC2\xB7 0 ms"},
      {{60, 120.04, 1999us, "Relayed"}, "60 fps \xC2\xB7 120.0 Mbps \xC2\xB7 1 ms \xC2\xB7 Relayed"},
  };
  for (const Case& c : cases) EXPECT_EQ(statusText(c.st), c.want);
  EXPECT_EQ(qualityName(0), "Low");
  EXPECT_EQ(qualityName(1), "Balanced");
  EXPECT_EQ(qualityName(2), "High");
}

TEST_F(SessionWindow, WhenTheSessionEndsTheNoticeTakesThePicturesPlace) {
  showing();
  frame({1200, 700});
  EXPECT_TRUE(w.capture);
  inbox.reset();  // the host goes
  ASSERT_TRUE(session->Done().WaitFor(5s));
  const Tree& t = frame({1200, 700});
  EXPECT_TRUE(w.ended);
  EXPECT_FALSE(w.capture);
  std::vector<std::string> texts;
  for (const Node* n : t.All("text")) texts.push_back(n->text);
  for (const Node* n : t.All("button")) texts.push_back(n->text);
  for (std::string& s : texts) std::replace(s.begin(), s.end(), '\n', ' ');  // the card wraps the message
  EXPECT_EQ(texts, (std::vector<std::string>{"Office PC", "Disconnected", "Session ended",
                                             "The connection to the remote computer was lost or closed from the other side.",
                                             "Full screen", "Disconnect", "Close window"}));
  EXPECT_EQ(t.All("image").size(), 0u);
  const Node* head = t.Find("Session ended", "text");
  EXPECT_EQ(head->font, "Inter Tight SemiBold");
  EXPECT_EQ(head->sp, 16);
  const Node* msg = nullptr;
  for (const Node* n : t.All("text")) {
    if (n->text.rfind("The connection", 0) == 0) msg = n;
  }
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->slot, Slot::Muted);
  EXPECT_EQ(msg->rect.min.y - head->rect.max.y, 6);
  EXPECT_LE(msg->rect.W(), 420 - 32);  // the card is at most 420 dp wide
  w.btnEnded.Click();
  frame({1200, 700});
  EXPECT_EQ(closes, 1);
}

TEST_F(SessionWindow, ClosedFromThisSideTheNoticeSaysSo) {
  showing();
  session->Close();
  EXPECT_NE(frame({1200, 700}).Find("You disconnected.", "text"), nullptr);
}

// The window's image shows the session's own picture, brought up to date by the frames since.
TEST_F(SessionWindow, OnlyChangedTilesReachTheToolkitImage) {
  showing();
  frame({800, 600});
  ASSERT_TRUE(w.imgOp);
  auto img = w.imgOp;
  EXPECT_NEAR(img->At(10, 10)[0], 200, 8);
  sendFrame(2, 1920, 1080, {viewer::testing::Tile(128, 128, 64, 64, 10, 220, 10)});
  frame({800, 600});
  EXPECT_EQ(w.imgOp, img);  // the same image, updated
  EXPECT_NEAR(img->At(130, 130)[1], 220, 8);
  EXPECT_NEAR(img->At(10, 10)[0], 200, 8);  // and the rest kept
  sendFrame(3, 640, 480, {viewer::testing::Tile(0, 0, 64, 64, 1, 2, 3)});
  frame({800, 600});
  EXPECT_EQ(w.imgOp->Size(), (Point{640, 480}));  // a new size: the new picture whole
  EXPECT_NEAR(w.imgOp->At(10, 10)[2], 3, 8);
}

// The preview keeper on a short clock: the host's name learned once, a picture saved when it
// changed, and a last one at the end.
TEST_F(SessionWindow, ThePreviewKeeperSavesChangedPicturesAndLearnsTheName) {
  test::TempDir dir;
  PreviewStore store(dir / "previews");
  std::atomic<int> saves{0};
  store.OnChange([&] { saves++; });
  std::vector<std::string> learned;
  std::mutex mu;
  Signal stop, stopped;
  sendInfo(hostInfo(true));
  sendFrame(1, 320, 200, {viewer::testing::Tile(0, 0, 64, 64, 200, 30, 30)});
  std::thread keeper([&] {
    keepPreview(*session, "HOST-ID", &store, [&](const std::string& n) {
      std::lock_guard<std::mutex> lk(mu);
      learned.push_back(n);
    }, stop, stopped, 30ms, 120ms);
  });
  ASSERT_TRUE(test::Eventually([&] { return saves >= 1; }));
  EXPECT_TRUE(std::filesystem::exists(store.path("HOST-ID")));
  std::this_thread::sleep_for(300ms);  // ticks without a new picture save nothing
  EXPECT_EQ(saves, 1);
  sendFrame(2, 320, 200, {viewer::testing::Tile(0, 0, 64, 64, 10, 30, 200)});
  ASSERT_TRUE(test::Eventually([&] { return saves >= 2; }));
  sendFrame(3, 320, 200, {viewer::testing::Tile(0, 0, 64, 64, 10, 200, 10)});
  stop.Close();
  ASSERT_TRUE(stopped.WaitFor(5s));
  keeper.join();
  EXPECT_EQ(saves, 3);  // the last picture at the end
  EXPECT_NEAR(store.Get("HOST-ID").op->At(10, 10)[1], 200, 8);
  EXPECT_EQ(learned, std::vector<std::string>{"office-pc"});
}

}  // namespace
}  // namespace qm::ui
