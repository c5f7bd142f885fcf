#include "host/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/encode.h"
#include "host/host.h"
#include "rtc/pipe.h"
#include "support/conn_inbox.h"
#include "support/eventually.h"
#include "support/host_desk.h"
#include "support/log_lines.h"

namespace qm::host {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

// How long "nothing comes" is watched for: several stream passes.
constexpr auto kQuiet = 250ms;

const capture::Display kOne{0, 0, 0, 200, 100, true, "one"};
const capture::Display kTwo{1, 200, 0, 160, 120, false, "two"};

struct Frame {
  uint32_t seq = 0;
  int w = 0, h = 0;
  std::vector<Rect> tiles;

  // Whether the tiles cover the whole frame, each inside it.
  bool whole() const {
    long area = 0;
    for (const Rect& r : tiles) {
      if (r.MinX < 0 || r.MinY < 0 || r.MaxX > w || r.MaxY > h) return false;
      area += long(r.Dx()) * r.Dy();
    }
    return area == long(w) * h;
  }
};

// One session of a host over an in-memory connection; the test plays the viewer.
class SessionTest : public ::testing::Test {
 protected:
  ~SessionTest() override { End(); }

  void Start(const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.Identity = *identity::Generate();
    o.Password = [] { return std::string("pw"); };
    o.AllowInput = [this] { return allow.load(); };
    o.Hostname = "desk";
    o.Logf = logs.logf();
    o.Clock = &desk.clock;
    o.Seams = desk.Seams();
    if (tweak) tweak(o);
    host = std::make_unique<Host>(o);
    host->Start();
    auto [h, v] = rtc::Pipe();
    viewer = std::make_unique<test::Inbox>(v);
    serving = std::thread([this, h = h] { host->serveConn("viewer", h); });
  }

  // Ends the session from the viewer's side and waits until the host has finished it.
  void End() {
    if (viewer) viewer->conn().Close();
    if (serving.joinable()) serving.join();
  }

  proto::Info NextInfo() {
    proto::Info info;
    auto m = viewer->NextOf(proto::type::HostInfo);
    EXPECT_TRUE(m && proto::ParseJSON(*m, &info)) << "no Info";
    return info;
  }

  // The next whole frame; seq 0 when none came within `wait`.
  Frame NextFrame(std::chrono::milliseconds wait = 5s) {
    Frame f;
    auto m = viewer->NextOf(proto::type::FrameBegin, wait);
    if (!m) return f;
    uint16_t w, h;
    uint32_t seq;
    EXPECT_TRUE(proto::ParseFrameBegin(*m, &seq, &w, &h));
    for (;;) {
      auto t = viewer->Next();
      if (!t) {
        ADD_FAILURE() << "frame " << seq << " never ended";
        return f;
      }
      if ((*t)[0] == proto::type::FrameEnd) {
        uint32_t end = 0;
        EXPECT_TRUE(proto::ParseSeq(*t, &end));
        EXPECT_EQ(end, seq);
        break;
      }
      uint16_t x, y, tw, th;
      proto::Msg jpeg;
      if (!proto::ParseTile(*t, &x, &y, &tw, &th, &jpeg)) {
        ADD_FAILURE() << "type " << int((*t)[0]) << " inside a frame";
        return f;
      }
      f.tiles.push_back({x, y, x + tw, y + th});
    }
    f.seq = seq;
    f.w = w;
    f.h = h;
    return f;
  }

  // The first Info and frame of a session, acknowledged.
  void Opening() {
    NextInfo();
    Frame f = NextFrame();
    ASSERT_EQ(f.seq, 1u);
    Ack(1);
  }

  void Ack(uint32_t seq) { ASSERT_FALSE(viewer->Send(proto::Ack(seq))); }
  void Send(const Bytes& m) { ASSERT_FALSE(viewer->Send(m)); }

  // Returns once the host's receive loop handled everything sent before: its Pong comes back
  // after the messages ahead of the Ping were dealt with.
  void Barrier() {
    static std::atomic<int64_t> n{1};
    Bytes ping = proto::Ping(n++);
    Send(ping);
    for (;;) {
      auto m = viewer->NextOf(proto::type::Pong);
      ASSERT_TRUE(m) << "no Pong";
      if (Bytes(m->begin() + 1, m->end()) == Bytes(ping.begin() + 1, ping.end())) return;
    }
  }

  std::vector<platform::Input> Injected() { return desk.input.Sent(); }

  test::HostDesk desk;
  test::LogLines logs;
  std::atomic<bool> allow{true};
  std::unique_ptr<Host> host;
  std::unique_ptr<test::Inbox> viewer;
  std::thread serving;
};

TEST_F(SessionTest, InfoThenAWholeFrameThenOnlyChanges) {
  desk.SetDisplays({kOne, kTwo});
  Start();
  proto::Info info = NextInfo();
  EXPECT_EQ(info.Version, 1);
  EXPECT_EQ(info.Hostname, "desk");
  EXPECT_EQ(info.Displays, (std::vector<proto::DisplayInfo>{{0, 200, 100, true, "one"}, {1, 160, 120, false, "two"}}));
  EXPECT_EQ(info.Current, 0);
  EXPECT_TRUE(info.AllowInput);
  EXPECT_TRUE(info.Files);

  Frame f = NextFrame();
  EXPECT_EQ(f.seq, 1u);
  EXPECT_EQ(f.w, 200);
  EXPECT_EQ(f.h, 100);
  EXPECT_TRUE(f.whole());
  EXPECT_TRUE(logs.Has("host: capturing the screen with GDI (CreateDXGIFactory1: 0x80004005)")) << logs.Text();
  Ack(1);

  // An unchanged screen sends nothing; a changed one sends the next frame.
  EXPECT_EQ(NextFrame(kQuiet).seq, 0u);
  desk.screen.colour = 0x00ff00;
  f = NextFrame();
  EXPECT_EQ(f.seq, 2u);
  EXPECT_TRUE(f.whole());
}

TEST_F(SessionTest, ADisplayBeyondTheListStreamsDisplayZero) {
  desk.SetDisplays({kOne, kTwo});
  Start();
  Opening();
  Send(proto::DisplaySelect(1));
  EXPECT_EQ(NextInfo().Current, 1);
  Frame f = NextFrame();
  EXPECT_EQ(f.w, 160);
  EXPECT_EQ(f.h, 120);
  EXPECT_TRUE(f.whole());
  Ack(f.seq);

  Send(proto::DisplaySelect(9));
  EXPECT_EQ(NextInfo().Current, 0);
  f = NextFrame();
  EXPECT_EQ(f.w, 200);
  EXPECT_EQ(f.h, 100);
  EXPECT_TRUE(f.whole());
}

TEST_F(SessionTest, InputPermissionTurnedOffReachesTheViewerAtTheNextListing) {
  Start();
  Opening();
  allow = false;
  desk.clock.Advance(1900ms);
  EXPECT_FALSE(viewer->NextOf(proto::type::HostInfo, kQuiet));
  desk.clock.Advance(200ms);
  proto::Info info = NextInfo();
  EXPECT_FALSE(info.AllowInput);
  EXPECT_FALSE(info.Files);
}

TEST_F(SessionTest, InputIsInjectedOnlyWhileAllowed) {
  desk.SetDisplays({kOne, kTwo});
  // One virtual-desktop pixel per absolute unit, so the injected values are desktop pixels.
  desk.input.SetVirtualScreen(0, 0, 65536, 65536);
  Start();
  Opening();
  Send(proto::DisplaySelect(1));
  ASSERT_EQ(NextInfo().Current, 1);

  Send(proto::MouseMove(65535, 65535));
  Send(proto::MouseMove(32768, 0));
  Send(proto::MouseButton(1, true, 0, 65535));
  Send(proto::Wheel(-240, 120));
  Send(proto::Key(0x41, 0, true, false));
  Send(Bytes{proto::type::MouseMove, 1, 2, 3});  // wrong length: ignored
  Barrier();
  auto in = Injected();
  ASSERT_EQ(in.size(), 7u);
  // Display two starts at x 200 and is 160 x 120: the fields span its first to last pixel.
  EXPECT_EQ(in[0].mi.dx, 359);
  EXPECT_EQ(in[0].mi.dy, 119);
  EXPECT_EQ(in[1].mi.dx, 200 + 32768 * 159 / 65535);
  EXPECT_EQ(in[1].mi.dy, 0);
  // The button moves the pointer first.
  EXPECT_EQ(in[2].mi.dx, 200);
  EXPECT_EQ(in[2].mi.dy, 119);
  EXPECT_EQ(in[3].mi.flags, platform::kMouseRightDown);
  EXPECT_EQ(in[6].type, platform::kInputKeyboard);
  EXPECT_EQ(in[6].ki.vk, 0x41);

  allow = false;
  desk.input.Clear();
  Send(proto::MouseMove(0, 0));
  Send(proto::MouseButton(0, true, 0, 0));
  Send(proto::Wheel(0, 120));
  Send(proto::Key(0x42, 0, true, false));
  Barrier();
  EXPECT_TRUE(Injected().empty());
}

// Whether the injector let go of key A and the left button after `input` was cleared.
void ExpectReleased(const std::vector<platform::Input>& input) {
  bool keyUp = false, buttonUp = false;
  for (const auto& i : input) {
    if (i.type == platform::kInputKeyboard && i.ki.vk == 0x41 && (i.ki.flags & platform::kKeyUp)) keyUp = true;
    if (i.type == platform::kInputMouse && (i.mi.flags & platform::kMouseLeftUp)) buttonUp = true;
  }
  EXPECT_TRUE(keyUp);
  EXPECT_TRUE(buttonUp);
}

TEST_F(SessionTest, HeldKeysAndButtonsAreReleasedWhenTheViewerLeaves) {
  Start();
  Opening();
  Send(proto::Key(0x41, 0, true, false));
  Send(proto::MouseButton(0, true, 100, 100));
  Barrier();
  desk.input.Clear();
  End();
  ExpectReleased(Injected());
}

TEST_F(SessionTest, AListingErrorEndsTheSessionAndReleasesHeldInput) {
  Start();
  Opening();
  Send(proto::Key(0x41, 0, true, false));
  Send(proto::MouseButton(0, true, 100, 100));
  Barrier();
  desk.input.Clear();
  desk.FailDisplays(Errorf("capture: no displays found"));
  desk.clock.Advance(2100ms);
  EXPECT_TRUE(viewer->Ended().WaitFor(5s));
  serving.join();
  EXPECT_TRUE(logs.Has("host: capture: no displays found")) << logs.Text();
  ExpectReleased(Injected());
}

TEST_F(SessionTest, QualityAtTheSameLevelStillSendsAWholeFrame) {
  Start();
  Opening();
  Send(proto::QualitySelect(1));  // the level already in use
  Frame f = NextFrame();
  EXPECT_EQ(f.seq, 2u);
  EXPECT_TRUE(f.whole());
  Ack(2);
  Send(proto::QualitySelect(3));  // not a level: ignored
  Send(Bytes{proto::type::QualitySelect, 0, 0});  // wrong length: ignored
  EXPECT_EQ(NextFrame(kQuiet).seq, 0u);
}

TEST_F(SessionTest, TwoUnacknowledgedFramesHoldTheStream) {
  Start();
  NextInfo();
  ASSERT_EQ(NextFrame().seq, 1u);
  desk.screen.colour = 0x111111;
  ASSERT_EQ(NextFrame().seq, 2u);
  desk.screen.colour = 0x222222;
  EXPECT_EQ(NextFrame(kQuiet).seq, 0u);
  Ack(1);
  Frame f = NextFrame();
  EXPECT_EQ(f.seq, 3u);
  desk.screen.colour = 0x333333;
  EXPECT_EQ(NextFrame(kQuiet).seq, 0u);  // two in flight again
  Ack(3);
  EXPECT_EQ(NextFrame().seq, 4u);
}

TEST_F(SessionTest, AMonitorChangeSendsANewInfo) {
  desk.SetDisplays({kOne, kTwo});
  Start();
  Opening();
  desk.SetDisplays({{0, 0, 0, 160, 120, true, "other"}});
  desk.clock.Advance(2100ms);
  proto::Info info = NextInfo();
  EXPECT_EQ(info.Displays, (std::vector<proto::DisplayInfo>{{0, 160, 120, true, "other"}}));
  Frame f = NextFrame();
  EXPECT_EQ(f.w, 160);
  EXPECT_TRUE(f.whole());
}

TEST_F(SessionTest, ADesktopSwitchMakesANewCapturerAndAWholeFrame) {
  std::atomic<bool> switched{false};
  std::atomic<int> failing{0}, closed{0}, syncs{0};
  std::thread::id hookThread, syncThread;
  std::atomic<bool> otherThread{false};
  Start([&](Options& o) {
    o.CaptureHook = [&] {
      hookThread = std::this_thread::get_id();
      CaptureHookFns fns;
      fns.Sync = [&]() -> Result<bool> {
        if (std::this_thread::get_id() != hookThread) otherThread = true;
        syncs++;
        if (failing > 0) {
          failing--;
          return Errorf("boom");
        }
        return switched.exchange(false);
      };
      fns.Close = [&] { closed++; };
      return fns;
    };
  });
  Opening();
  EXPECT_EQ(desk.screen.opened.load(), 1);

  switched = true;
  Frame f = NextFrame();
  EXPECT_EQ(f.seq, 2u);
  EXPECT_TRUE(f.whole());  // the screen did not change
  EXPECT_EQ(desk.screen.opened.load(), 2);
  Ack(2);

  // A new capturer that cannot be made is tried again; nothing is captured meanwhile.
  desk.screen.failOpen = true;
  switched = true;
  EXPECT_EQ(NextFrame(kQuiet).seq, 0u);
  EXPECT_TRUE(logs.Has("host: capture: cannot open the screen")) << logs.Text();
  desk.screen.failOpen = false;
  f = NextFrame();
  EXPECT_EQ(f.seq, 3u);
  EXPECT_TRUE(f.whole());
  Ack(3);

  // Hook failures are logged once per series.
  auto series = [&](int n) {
    failing = n;
    ASSERT_TRUE(Eventually([&] { return failing == 0; }));
    int after = syncs + 1;  // and one pass that succeeds
    ASSERT_TRUE(Eventually([&] { return syncs > after; }));
  };
  series(3);
  series(2);
  EXPECT_EQ(logs.Count("host: cannot follow the active desktop: boom"), 2) << logs.Text();
  EXPECT_EQ(NextFrame(kQuiet).seq, 0u);

  End();
  EXPECT_EQ(closed.load(), 1);
  EXPECT_FALSE(otherThread.load());
  EXPECT_NE(hookThread, std::this_thread::get_id());
}

TEST_F(SessionTest, PingsAreAnsweredWhateverTheirLength) {
  Start();
  for (const Bytes& ping : {proto::Ping(0x0102030405060708), Bytes{proto::type::Ping, 9, 8}, Bytes{proto::type::Ping}}) {
    Send(ping);
    auto pong = viewer->NextOf(proto::type::Pong);
    ASSERT_TRUE(pong);
    EXPECT_EQ(Bytes(pong->begin() + 1, pong->end()), Bytes(ping.begin() + 1, ping.end()));
  }
}

TEST_F(SessionTest, AFirstCapturerThatCannotBeMadeEndsTheSession) {
  desk.screen.failOpen = true;
  Start();
  EXPECT_TRUE(viewer->Ended().WaitFor(5s));
  serving.join();
  EXPECT_TRUE(logs.Has("host: capture: cannot open the screen")) << logs.Text();
  EXPECT_TRUE(logs.Has("host: \"viewer\" disconnected"));
}

}  // namespace
}  // namespace qm::host
