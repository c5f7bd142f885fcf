#include "host/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "host/encode.h"
#include "host/host.h"
#include "base/queue.h"
#include "rtc/message_channel.h"
#include "rtc/pipe.h"
#include "support/conn_inbox.h"
#include "support/eventually.h"
#include "support/host_desk.h"
#include "support/log_lines.h"
#include "support/no_threads.h"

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

// The host's end of an in-memory connection, whole messages at a time, with bytes that the
// test pretends are still queued in the channel.
class Backlog final : public rtc::MessageChannel {
 public:
  explicit Backlog(std::shared_ptr<rtc::Conn> end) : end_(std::move(end)) {}
  std::atomic<size_t> extra{0};

  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto m = end_->Recv();
    if (!m.ok()) return m.error();
    if (m->size() + 1 > buf.size()) return Error::New("message too large for the test's channel");
    buf[0] = 0;  // the last (and only) piece
    std::copy(m->begin(), m->end(), buf.begin() + 1);
    return m->size() + 1;
  }
  Error Write(std::span<const uint8_t> piece) override {
    pending_.insert(pending_.end(), piece.begin() + 1, piece.end());
    if (piece[0] != 0) return {};
    Error e = end_->Send(pending_);
    pending_.clear();
    return e;
  }
  size_t Buffered() const override { return end_->Buffered() + extra.load(); }
  void Close() override { end_->Close(); }

 private:
  std::shared_ptr<rtc::Conn> end_;
  Bytes pending_;  // pieces of the message being written (one writer at a time)
};

// The stream's waits in step with the test: each wait it asks for is handed to the test and
// lasts until the test lets it go, and then the fake clock has moved by the time asked.
class Pacer {
 public:
  explicit Pacer(FakeClock& clock) : clock_(clock) {}

  bool Wait(SteadyClock::duration d, const Signal& done) {
    asked_.TryPut(d);
    if (WaitAny({&go_, &done}) != 0) return true;
    go_.TryGet();
    clock_.Advance(d);
    return false;
  }
  // The wait the stream is in now (zero when it asked for none within 5 s).
  SteadyClock::duration Next() { return asked_.GetUntil(After(5s)).value_or(SteadyClock::duration::zero()); }
  // Lets the current wait end and gives the next one.
  SteadyClock::duration Step() {
    go_.TryPut(1);
    return Next();
  }

 private:
  FakeClock& clock_;
  Queue<SteadyClock::duration> asked_{1 << 12};
  Queue<int> go_{1};
};

// One session of a host over an in-memory connection; the test plays the viewer.
class SessionTest : public ::testing::Test {
 protected:
  ~SessionTest() override { End(); }

  void Start(const std::function<void(Options&)>& tweak = {}) {
    MakeHost(tweak);
    auto [h, v] = rtc::Pipe();
    backlog = std::make_shared<Backlog>(h);
    viewer = std::make_unique<test::Inbox>(v);
    serving = std::thread([this, c = std::make_shared<rtc::Conn>(backlog)] { host->serveConn("viewer", c); });
  }

  void MakeHost(const std::function<void(Options&)>& tweak = {}) {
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

  // The stream waits in step with the test from now on.
  void Paced(Options& o) {
    o.Seams.Wait = [this](SteadyClock::duration d, const Signal& done) { return pacer.Wait(d, done); };
  }

  test::HostDesk desk;
  Pacer pacer{desk.clock};
  std::shared_ptr<Backlog> backlog;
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

// 33 ms from pass to pass while frames or input come; 100 ms once neither came for 1.5 s.
TEST_F(SessionTest, PacingSlowsDownWhenIdleAndSpeedsUpOnInputOrAFrame) {
  Start([this](Options& o) { Paced(o); });
  NextInfo();
  ASSERT_EQ(NextFrame().seq, 1u);
  // Passes at 0, 33, ..., 45 x 33 ms after the frame; the one at 46 x 33 = 1518 ms is idle.
  ASSERT_EQ(pacer.Next(), 33ms);
  for (int pass = 1; pass <= 45; ++pass) ASSERT_EQ(pacer.Step(), 33ms) << "pass " << pass;
  ASSERT_EQ(pacer.Step(), 100ms);
  ASSERT_EQ(pacer.Step(), 100ms);

  // Input while the stream waits: active again until 1.5 s after it. The input came at the
  // time of the pass that is waiting; the next passes are 100 ms, then 133, 166, ... after it.
  Send(proto::MouseMove(10, 10));
  Barrier();
  ASSERT_EQ(pacer.Step(), 33ms);
  for (int pass = 1; pass <= 42; ++pass) ASSERT_EQ(pacer.Step(), 33ms) << "pass " << pass;  // 100 + 42 x 33 = 1486 ms
  ASSERT_EQ(pacer.Step(), 100ms);                                                          // 1519 ms

  // Input that is not allowed does not count.
  allow = false;
  Send(proto::MouseMove(10, 10));
  Barrier();
  ASSERT_EQ(pacer.Step(), 100ms);
  allow = true;

  // A frame sent: active again. The host has the Ack before the frame after it is sent, or
  // two frames would be in flight and the stream would wait for that instead.
  Ack(1);
  Barrier();
  desk.screen.colour = 0x00ff00;
  ASSERT_EQ(pacer.Step(), 33ms);
  EXPECT_EQ(NextFrame().seq, 2u);
  EXPECT_EQ(pacer.Step(), 33ms);
}

// The stream pauses, without capturing, while more than 512 KiB are queued in the channel.
TEST_F(SessionTest, MoreThan512KiBQueuedPausesTheStream) {
  Start([this](Options& o) { Paced(o); });
  NextInfo();
  ASSERT_EQ(NextFrame().seq, 1u);
  ASSERT_EQ(pacer.Next(), 33ms);
  Ack(1);
  Barrier();

  backlog->extra = 524289;
  desk.screen.colour = 0x00ff00;
  for (int pass = 0; pass < 5; ++pass) ASSERT_EQ(pacer.Step(), 2ms) << "pass " << pass;
  EXPECT_EQ(NextFrame(kQuiet).seq, 0u);

  backlog->extra = 524288;  // at the limit, not above it
  ASSERT_EQ(pacer.Step(), 33ms);
  Frame f = NextFrame();
  EXPECT_EQ(f.seq, 2u);
  EXPECT_TRUE(f.whole());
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
  // The hook uses the locals above until the session ends: end it before they go, also when
  // the body returns early.
  struct Defer {
    std::function<void()> fn;
    ~Defer() { fn(); }
  } endFirst{[this] { End(); }};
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

// On a system out of threads a session ends at once and says why, whichever of its tasks
// (clipboard poller, copied-files watcher, stream, the stream's encoder) could not start; its
// connection is closed and the process goes on.
TEST_F(SessionTest, TasksThatCannotStartEndTheSessionAndSayWhy) {
  for (int room = 0; room <= 6; ++room) {
    SCOPED_TRACE(::testing::Message() << "room for " << room << " threads");
    test::ExpectInChild([this, room] {
      alarm(60);  // a session that ran on would wait for its viewer for ever
      MakeHost();
      auto [h, v] = rtc::Pipe();
      test::LeaveRoomForThreads(room);
      host->serveConn("viewer", h);
      return v->Done().Closed() && host->Sessions().empty() && logs.Has("host: \"viewer\" disconnected") &&
             (logs.HasPrefix("host: \"viewer\": the session cannot run: no thread could be started") ||
              logs.HasPrefix("host: no thread could be started"));
    });
  }
}

}  // namespace
}  // namespace qm::host
