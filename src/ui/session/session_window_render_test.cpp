// Session windows for real under Xvfb (Mesa's renderer), on a viewer session whose host the
// test plays: renders of the window's states in both themes at both densities (kept under
// ui-renders/ for a person to look at, probe pixels and the layout tree checked here), and the
// window's wiring: clipboard text while captured, the preview at the end, the session closed
// with the window.
#include <gtest/gtest.h>

#include <optional>

#include <cmath>
#include <filesystem>

#include "clip/board.h"
#include "rtc/pipe.h"
#include "support/conn_inbox.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/xvfb_suite.h"
#include "ui/kit/render_testing.h"
#include "ui/session/preview_store.h"
#include "ui/session/session_window.h"
#include "viewer/testing.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;

using testing::kStill;
using testing::near;
using testing::Shot;

// The colour of the picture's 128-pixel tile at (tx, ty).
std::array<uint8_t, 3> tileColour(int tx, int ty) {
  return {uint8_t(30 + tx * 14), uint8_t(60 + ty * 18), uint8_t(200 - tx * 8)};
}

// A 1920 × 1080 test picture in 128-pixel tiles of colours that change across it.
std::vector<Bytes> pictureTiles() {
  std::vector<Bytes> tiles;
  for (int ty = 0; ty * 128 < 1080; ty++) {
    for (int tx = 0; tx * 128 < 1920; tx++) {
      auto c = tileColour(tx, ty);
      tiles.push_back(viewer::testing::Tile(tx * 128, ty * 128, 128, std::min(128, 1080 - ty * 128), c[0], c[1], c[2]));
    }
  }
  return tiles;
}

// A session whose statistics never tick (their figures would differ from run to run), on an
// in-memory connection; the test is the host at the other end.
struct Rig {
  Rig() {
    auto [v, h] = rtc::Pipe();
    host = std::make_unique<test::Inbox>(h);
    viewer::Seams seams;
    seams.Clock = &clock;
    seams.WaitUntil = [](const Signal& done, TimePoint) { return done.WaitUntil(kNoDeadline); };
    seams.Route = [] { return std::string("Direct (LAN)"); };
    session = viewer::Session::New(v, "HOST-ID", nullptr, std::move(seams));
  }
  void info(bool allow, int displays) {
    proto::Info i;
    i.Hostname = "studio";
    i.AllowInput = allow;
    i.Files = allow;
    for (int d = 0; d < displays; d++) i.Displays.push_back({d, 1920, 1080, d == 0, "D" + std::to_string(d)});
    (void)host->Send(proto::JSON(proto::type::HostInfo, i));
  }
  void frame(uint32_t seq, int w, int h, const std::vector<Bytes>& tiles) {
    (void)host->Send(proto::FrameBegin(seq, uint16_t(w), uint16_t(h)));
    for (const Bytes& t : tiles) (void)host->Send(t);
    (void)host->Send(proto::FrameEnd(seq));
  }
  FakeClock clock;
  std::unique_ptr<test::Inbox> host;
  std::unique_ptr<viewer::Session> session;
};

Color colour(std::array<uint8_t, 3> c) { return Color{c[0], c[1], c[2], 255}; }

const Node* findFill(const Tree& t, Slot slot) {
  for (const Node* n : t.All("fill")) {
    if (n->slot == slot) return n;
  }
  return nullptr;
}

class SessionRenders : public testing::RenderSuite {
 protected:
  std::string name(const std::string& what) const { return RenderSuite::name("session-" + what); }
};

TEST_P(SessionRenders, WaitingThePictureAndTheEnd) {
  Rig rig;
  rig.info(false, 2);  // a view-only host with two displays
  ASSERT_TRUE(test::Eventually([&] { return rig.session->Info().second == 1; }));
  Shot waiting, picture, ended;
  int stage = 0;
  SessionSeams seams;
  seams.scale = scale();
  seams.clock = &kStill;
  seams.capture = true;
  seams.afterFrame = [&](SessionWin& w, FrameEvent& fe) {
    if (!fe.Settled()) return;
    if (stage == 0) {
      waiting.take(fe);
      stage = 1;
      rig.frame(1, 1920, 1080, pictureTiles());
    } else if (stage == 1 && w.gen != 0) {
      picture.take(fe);
      stage = 2;
      rig.host.reset();  // the host goes away
    } else if (stage == 2 && w.ended) {
      ended.take(fe);
      stage = 3;
      w.ops.close();
    }
  };
  RunToolkit([&] { runSession(std::move(rig.session), "Studio Mac", "HOST-ID", nullptr, nullptr, FileOps{}, seams); });
  ASSERT_EQ(stage, 3);
  const Palette& p = pal();
  const Point size{dp(1280), dp(800)};

  // Waiting: the toolbar over black, the faint line in the middle.
  ASSERT_EQ(waiting.size, size);
  ASSERT_TRUE(WritePNG(name("waiting"), waiting.pixels, waiting.size));
  const Node* bar = findFill(waiting.tree, Slot::Card);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->rect.min, (Point{0, 0}));
  EXPECT_EQ(bar->rect.W(), size.x);
  EXPECT_TRUE(near(waiting.at(2, 2), p.Card()));
  EXPECT_TRUE(near(waiting.at(size.x / 2, bar->rect.H() - 1), p.Line(), 6));
  EXPECT_TRUE(near(waiting.at(4, bar->rect.H() + 4), rgb(0x000000)));
  const Node* faint = waiting.tree.Find("Waiting for the remote screen\xE2\x80\xA6", "text");
  ASSERT_NE(faint, nullptr);
  EXPECT_NEAR(faint->rect.min.x + faint->rect.W() / 2, size.x / 2, 2);
  for (const char* b : {"Display 1 of 2", "Quality: Balanced", "Full screen", "Disconnect"}) {
    EXPECT_NE(waiting.tree.Find(b, "button"), nullptr) << b;
  }
  EXPECT_NE(waiting.tree.Find("View only", "text"), nullptr);
  const Node* disconnect = waiting.tree.Find("Disconnect", "button");
  EXPECT_TRUE(near(waiting.at(disconnect->rect.min.x + dp(6), disconnect->rect.min.y + disconnect->rect.H() / 2), p.BadBack()));
  EXPECT_EQ(disconnect->rect.max.x, size.x - dp(10));

  // The picture, scaled to fit under the toolbar, black above and below it.
  ASSERT_EQ(picture.size, size);
  ASSERT_TRUE(WritePNG(name("picture"), picture.pixels, picture.size));
  const Node* img = picture.tree.Find("1920x1080", "image");
  ASSERT_NE(img, nullptr);
  const int areaH = size.y - bar->rect.H();
  const float k = std::min(float(size.x) / 1920, float(areaH) / 1080);
  EXPECT_EQ(img->rect.W(), int(1920 * k + 0.5f));
  EXPECT_EQ(img->rect.H(), int(1080 * k + 0.5f));
  EXPECT_EQ(img->rect.min.y, bar->rect.H() + (areaH - img->rect.H()) / 2);
  for (auto [tx, ty] : {std::pair{0, 0}, std::pair{7, 4}, std::pair{14, 8}}) {
    // The middle of each tile as drawn.
    int x = img->rect.min.x + int((float(tx) * 128 + 64) * k);
    int y = img->rect.min.y + int((float(ty) * 128 + std::min(64, (1080 - ty * 128) / 2)) * k);
    EXPECT_TRUE(near(picture.at(x, y), colour(tileColour(tx, ty)), 10)) << tx << "," << ty;
  }
  if (img->rect.min.y > bar->rect.H()) {
    EXPECT_TRUE(near(picture.at(size.x / 2, bar->rect.H() + 1), rgb(0)));
  }

  // Ended: the notice's card in the middle, the bar without quality and display.
  ASSERT_EQ(ended.size, size);
  ASSERT_TRUE(WritePNG(name("ended"), ended.pixels, ended.size));
  EXPECT_EQ(ended.tree.Find("Quality: Balanced", "button"), nullptr);
  EXPECT_EQ(ended.tree.Find("Display 1 of 2", "button"), nullptr);
  EXPECT_EQ(ended.tree.Find("View only", "text"), nullptr);
  EXPECT_NE(ended.tree.Find("Disconnected", "text"), nullptr);
  const Node* close = ended.tree.Find("Close window", "button");
  ASSERT_NE(close, nullptr);
  EXPECT_TRUE(near(ended.at(close->rect.min.x + dp(6), close->rect.min.y + close->rect.H() / 2), p.Accent()));
  const Node* head = ended.tree.Find("Session ended", "text");
  ASSERT_NE(head, nullptr);
  EXPECT_TRUE(near(ended.at(head->rect.min.x - dp(8), head->rect.min.y + 2), p.Card()));
  EXPECT_TRUE(near(ended.at(dp(20), size.y - dp(20)), rgb(0)));
}

INSTANTIATE_TEST_SUITE_P(ThemesAndScales, SessionRenders, testing::ThemesAndScales(), testing::ThemeAndScaleName);

// A clipboard of the test's own.
class TestBoard final : public clip::Board {
 public:
  std::optional<std::string> ReadText() override {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }
  uint32_t Seq() override {
    std::lock_guard<std::mutex> lk(mu_);
    return seq_;
  }
  Error WriteText(const std::string& t) override {
    Copy(t);
    return {};
  }
  void Copy(const std::string& t) {
    std::lock_guard<std::mutex> lk(mu_);
    text_ = t;
    seq_++;
  }
  std::optional<std::string> Text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> text_;
  uint32_t seq_ = 1;
};

class SessionWiring : public test::XvfbSuite {};

// Clipboard text flows while the window has capture (the text already copied here goes first);
// host text that comes without capture waits for it; at the end the preview is saved, the
// host's name learned, the session closed.
TEST_F(SessionWiring, ClipboardWhileCapturedAndTheEnd) {
  Rig rig;
  TestBoard board;
  board.Copy("copied before");
  test::TempDir dir;
  auto store = std::make_shared<PreviewStore>(dir / "previews");
  std::vector<std::string> learned;
  std::atomic<int> stage{0};
  std::atomic<bool> focused{false};
  SessionSeams seams;
  seams.scale = 1;
  seams.board = &board;
  std::atomic<SessionWin*> win{nullptr};
  seams.afterFrame = [&](SessionWin& w, FrameEvent&) {
    win = &w;
    focused = w.focused;
  };
  auto drive = [&] {
    // The window must have the keyboard focus for capture.
    ASSERT_TRUE(test::Eventually([&] { return focused.load(); }, 10s)) << "the window never had the focus";
    rig.info(true, 1);
    rig.frame(1, 640, 360, {viewer::testing::Tile(0, 0, 128, 128, 90, 10, 10)});
    // What was on the clipboard goes first, once capture holds.
    auto first = rig.host->NextOf(proto::type::ClipboardToHost, 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, proto::Text(proto::type::ClipboardToHost, "copied before"));
    // Host text is written here; it does not come back.
    (void)rig.host->Send(proto::Text(proto::type::ClipboardToViewer, "from the host"));
    EXPECT_TRUE(test::Eventually([&] { return board.Text() == std::optional<std::string>("from the host"); }));
    // Without capture (the host takes input away) host text waits.
    rig.info(false, 1);
    ASSERT_TRUE(test::Eventually([&] { return win.load() && !win.load()->capture.load(); }));
    (void)rig.host->Send(proto::Text(proto::type::ClipboardToViewer, "while not captured"));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(board.Text(), std::optional<std::string>("from the host"));
    rig.info(true, 1);
    EXPECT_TRUE(test::Eventually([&] { return board.Text() == std::optional<std::string>("while not captured"); }));
    // A local copy goes to the host.
    board.Copy("copied here");
    auto local = rig.host->NextOf(proto::type::ClipboardToHost, 5s);
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, proto::Text(proto::type::ClipboardToHost, "copied here"));
    stage = 1;
  };
  std::thread driver([&] {
    drive();
    // However the checks went, the window closes.
    test::Eventually([&] { return win.load() != nullptr; }, 10s);
    if (win.load()) win.load()->ops.close();
  });
  RunToolkit([&] {
    runSession(std::move(rig.session), "Studio", "HOST-ID", store, [&](const std::string& n) { learned.push_back(n); },
               FileOps{}, seams);
  });
  driver.join();
  EXPECT_EQ(stage, 1);
  // Closing the window closed the session, and the last picture was kept.
  EXPECT_TRUE(rig.host == nullptr || test::Eventually([&] { return rig.host->Ended().Closed(); }));
  EXPECT_TRUE(std::filesystem::exists(store->path("HOST-ID")));
  EXPECT_EQ(learned, std::vector<std::string>{"studio"});
}

// Frames drawn with OpenGL (here whole ones, as captured frames are): the window's texture
// takes the whole picture once, then only the tiles that changed.
TEST_F(SessionWiring, OnlyTheChangedTilesAreUploaded) {
  Rig rig;
  rig.info(true, 1);
  std::vector<uint64_t> uploads;  // per frame that uploaded anything
  int stage = 0;
  SessionSeams seams;
  seams.scale = 1;
  seams.capture = true;
  seams.afterFrame = [&](SessionWin& w, FrameEvent& fe) {
    if (fe.Uploaded() > 0) uploads.push_back(fe.Uploaded());
    if (stage == 0) {
      stage = 1;
      rig.frame(1, 640, 360, {viewer::testing::Tile(0, 0, 640, 360, 200, 30, 30)});
    } else if (stage == 1 && w.gen == 1) {
      stage = 2;
      rig.frame(2, 640, 360, {viewer::testing::Tile(128, 64, 64, 32, 10, 200, 10)});
    } else if (stage == 2 && w.gen == 2) {
      stage = 3;
      rig.frame(3, 640, 360, {viewer::testing::Tile(0, 0, 16, 16, 1, 2, 3), viewer::testing::Tile(320, 320, 32, 16, 1, 2, 3)});
    } else if (stage == 3 && w.gen == 3) {
      stage = 4;
      w.ops.close();
    }
  };
  RunToolkit([&] { runSession(std::move(rig.session), "Studio", "HOST-ID", nullptr, nullptr, FileOps{}, seams); });
  EXPECT_EQ(stage, 4);
  EXPECT_EQ(uploads, (std::vector<uint64_t>{640 * 360, 64 * 32, 16 * 16 + 32 * 16}));
}

// Each frame redraws what changed alone: the tiles of a new frame (scaled, with a pixel or two
// for the filtering; on this software renderer put straight into the window, with nothing drawn
// or uploaded), the toolbar when only its texts changed, its status line when only the figures
// there did (as every second while the screen is quiet), nothing when nothing did.
TEST_F(SessionWiring, OnlyWhatChangedIsRedrawn) {
  Rig rig;
  rig.info(true, 1);
  struct Seen {
    uint64_t redrawn;
    Rect bar, picture;
    uint64_t put = 0, uploaded = 0;
  };
  std::optional<Seen> tile, bar, nothing, figures;
  Rect statusLine;
  int waits = 0;
  int stage = 0;
  SessionSeams seams;
  seams.scale = 1;
  seams.afterFrame = [&](SessionWin& w, FrameEvent& fe) {
    const Tree& t = fe.LastTree();
    const Node* toolbar = nullptr;
    for (const Node* n : t.All("fill")) {
      if (n->slot == Slot::Card && n->rect.min.y == 0) toolbar = n;
    }
    const Node* pic = t.Find("640x360", "image");
    if (stage == 0) {
      stage = 1;
      rig.frame(1, 640, 360, {viewer::testing::Tile(0, 0, 640, 360, 200, 30, 30)});
    } else if (stage == 1 && w.gen == 1 && fe.Settled()) {
      stage = 2;
      rig.frame(2, 640, 360, {viewer::testing::Tile(128, 64, 64, 32, 10, 200, 10)});
    } else if (stage == 2 && w.gen == 2) {
      tile = Seen{fe.Redrawn(), toolbar ? toolbar->rect : Rect{}, pic ? pic->rect : Rect{}, fe.PutDirect(), fe.Uploaded()};
      stage = 3;
      rig.info(true, 2);  // a display button comes into the toolbar
    } else if (stage == 3 && t.Find("Display 1 of 2", "button")) {
      bar = Seen{fe.Redrawn(), toolbar ? toolbar->rect : Rect{}, pic ? pic->rect : Rect{}};
      stage = 4;
      w.ops.redraw();
    } else if (stage == 4) {
      nothing = Seen{fe.Redrawn(), {}, {}};
      stage = 5;
      // A round trip of 250 ms comes back; the next frame shows it.
      const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(rig.clock.WallNow().time_since_epoch()).count();
      (void)rig.host->Send(proto::Pong(proto::Ping(wall - 250'000'000)));
      w.ops.redraw();
    } else if (stage == 5) {
      for (const Node* n : t.All("text")) {
        if (n->text.find("250 ms") != std::string::npos) statusLine = n->rect;
      }
      if (statusLine.Empty() && ++waits < 500) {
        w.ops.redraw();  // the round trip has not come yet
        return;
      }
      figures = Seen{fe.Redrawn(), toolbar ? toolbar->rect : Rect{}, {}};
      stage = 6;
      w.ops.close();
    }
  };
  RunToolkit([&] { runSession(std::move(rig.session), "Studio", "HOST-ID", nullptr, nullptr, FileOps{}, seams); });
  ASSERT_EQ(stage, 6);
  ASSERT_TRUE(tile && bar && nothing && figures);
  // The tile, 64x32 in the picture, drawn at the picture's scale.
  ASSERT_GT(tile->picture.W(), 0);
  const double k = double(tile->picture.W()) / 640;
  EXPECT_EQ(tile->redrawn, 0u);
  EXPECT_EQ(tile->uploaded, 0u);
  EXPECT_GE(double(tile->put), 64 * k * 32 * k);
  EXPECT_LE(double(tile->put), (64 * k + 6) * (32 * k + 6));
  EXPECT_EQ(bar->redrawn, uint64_t(bar->bar.W()) * uint64_t(bar->bar.H()));
  EXPECT_GT(bar->bar.H(), 0);
  EXPECT_EQ(nothing->redrawn, 0u);
  // The status line, and no more than its stretch of the bar.
  EXPECT_GE(figures->redrawn, uint64_t(statusLine.W()) * uint64_t(statusLine.H()));
  EXPECT_GT(figures->redrawn, 0u);
  EXPECT_LE(figures->redrawn, uint64_t(figures->bar.W()) * uint64_t(figures->bar.H()) / 2);
}

}  // namespace
}  // namespace qm::ui
