#include "viewer/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "base/format.h"
#include "base/thread.h"
#include "rtc/conn.h"
#include "rendezvous/bus.h"
#include "rtc/pipe.h"
#include "rtc/testing.h"
#include "support/conn_inbox.h"
#include "support/eventually.h"
#include "support/no_threads.h"
#include "viewer/testing.h"

namespace qm::viewer {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

constexpr auto kQuiet = 250ms;

// Time for the statistics loop that moves only when the test says so, and the route it reads.
class StatsRig {
 public:
  void Advance(std::chrono::nanoseconds d) {
    clock.Advance(d);
    moved_.TryPut(0);
  }
  void SetRoute(std::string r) {
    std::lock_guard<std::mutex> lk(mu_);
    route_ = std::move(r);
  }
  int64_t UnixNanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count();
  }
  Seams seams() {
    Seams s;
    s.Clock = &clock;
    s.WaitUntil = [this](const Signal& done, TimePoint until) {
      for (;;) {
        if (clock.Now() >= until) return false;
        if (WaitAny({&done, &moved_}) == 0) return true;
        moved_.TryGet();
      }
    };
    s.Route = [this] {
      std::lock_guard<std::mutex> lk(mu_);
      return route_;
    };
    return s;
  }

  FakeClock clock;

 private:
  Queue<int> moved_{1024};
  std::mutex mu_;
  std::string route_ = "Direct (LAN)";
};

using testing::Near;
using testing::Tile;
using testing::Zero;

// A session on an in-memory connection; the test plays the host. The host's end is read only
// once the test asks for it, so that until then the session's sends can fill the channel.
//
// The session's tasks run until the fixture goes, after the test body has returned: whatever
// a callback of the session touches must outlive the body (a shared record, or a member
// declared before `session`), never a local of the body.
class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void Start(Seams seams) {
    session.reset();
    inbox.reset();
    auto [v, h] = rtc::Pipe();
    hostEnd = h;
    session = Session::New(v, "HOST-ID", nullptr, std::move(seams));
  }

  test::Inbox& Host() {
    if (!inbox) inbox = std::make_unique<test::Inbox>(hostEnd);
    return *inbox;
  }
  void Send(const Bytes& m) { ASSERT_FALSE(hostEnd->Send(m)); }

  // The next message that is not one of the statistics loop's pings.
  std::optional<Bytes> Next(std::chrono::milliseconds wait = 5s) {
    auto deadline = SteadyClock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      auto m = Host().Next(std::max(left, 0ms));
      if (!m || (*m)[0] != proto::type::Ping) return m;
    }
  }

  // Sends a whole frame and waits for its Ack.
  void Frame(uint32_t seq, int w, int h, const std::vector<Bytes>& tiles) {
    Send(proto::FrameBegin(seq, uint16_t(w), uint16_t(h)));
    for (const auto& t : tiles) Send(t);
    Send(proto::FrameEnd(seq));
    auto ack = Host().NextOf(proto::type::Ack);
    ASSERT_TRUE(ack) << "no Ack for " << seq;
    EXPECT_EQ(*ack, proto::Ack(seq));
  }

  // Makes the session's send loop wait inside a send: one message larger than the channel
  // takes before the sender waits, with nobody reading yet.
  void BlockSending() {
    ASSERT_FALSE(inbox) << "the host end is being read";
    session->SendClipboard(std::string(rtc::kSendHighWater + 200000, 'x'));
    ASSERT_TRUE(Eventually([&] { return session->Conn().Buffered() > rtc::kSendHighWater; }));
  }
  void ExpectBlocker() {
    auto m = Next();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[0], proto::type::ClipboardToHost);
    EXPECT_EQ(m->size(), rtc::kSendHighWater + 200001);
  }

  StatsRig rig;  // before the session, which calls into it until it is gone
  std::shared_ptr<rtc::Conn> hostEnd;
  std::unique_ptr<test::Inbox> inbox;
  std::unique_ptr<Session> session;
};

TEST_F(ViewerTest, AppliesAFrameAndSkipsATilePastItsEdge) {
  Frame(1, 300, 200,
        {Tile(0, 0, 128, 128, 200, 20, 10), Tile(200, 100, 128, 100, 10, 200, 10), Tile(128, 0, 128, 128, 10, 20, 200)});
  Picture pic;
  EXPECT_EQ(session->Snapshot(&pic, 0), 1u);
  ASSERT_EQ(pic.W, 300);
  ASSERT_EQ(pic.H, 200);
  EXPECT_TRUE(Near(pic, 10, 10, 200, 20, 10));
  EXPECT_TRUE(Near(pic, 250, 120 - 1, 10, 20, 200));
  EXPECT_TRUE(Zero(pic, 250, 150));  // the tile that reached past x 300
  EXPECT_TRUE(Zero(pic, 299, 199));
}

TEST_F(ViewerTest, ASizeChangeReplacesThePicture) {
  Frame(1, 300, 200, {Tile(0, 0, 300, 200, 200, 200, 200)});
  Frame(2, 100, 50, {Tile(0, 0, 64, 50, 200, 20, 10)});
  Picture pic;
  EXPECT_EQ(session->Snapshot(&pic, 0), 2u);
  ASSERT_EQ(pic.W, 100);
  ASSERT_EQ(pic.H, 50);
  EXPECT_TRUE(Near(pic, 10, 10, 200, 20, 10));
  EXPECT_TRUE(Zero(pic, 80, 10));  // no tile: zero, not the old picture
}

TEST_F(ViewerTest, OnlyACompleteFrameIsAppliedAndAcknowledged) {
  const Bytes tile = Tile(0, 0, 16, 16, 1, 2, 3);
  Send(proto::FrameEnd(7));  // no FrameBegin
  Send(proto::FrameBegin(8, 16, 16));
  Send(tile);
  Send(proto::FrameEnd(9));  // another sequence
  Bytes shortBegin = proto::FrameBegin(0, 16, 16);
  shortBegin.pop_back();
  Send(shortBegin);
  Send(tile);
  Send(proto::FrameEnd(0));
  Send(proto::FrameBegin(11, 0, 16));  // no width
  Send(tile);
  Send(proto::FrameEnd(11));
  Frame(12, 16, 16, {tile});  // the first Ack is this frame's
  Picture pic;
  EXPECT_EQ(session->Snapshot(&pic, 0), 1u);
}

TEST_F(ViewerTest, TenMovesAndAButtonGoOutAsTheTenthMoveAndTheButton) {
  BlockSending();
  for (int i = 1; i <= 10; i++) session->MouseMove(i / 10.0f, 1 - i / 10.0f);
  session->MouseButton(0, true, 0.5f, 0.5f);
  session->MouseMove(0.25f, 0.25f);
  ExpectBlocker();
  auto m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, proto::MouseMove(65535, 0));
  m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, proto::MouseButton(0, true, 32768, 32768));
  m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, proto::MouseMove(16384, 16384));
  EXPECT_FALSE(Next(kQuiet));
}

TEST_F(ViewerTest, AFullQueueDropsAKeyButStillRecordsIt) {
  BlockSending();
  for (size_t i = 0; i < kSendQueue; i++) session->SetQuality(1);
  session->Key(0x41, 0x1e, true, true);
  EXPECT_TRUE(session->Held({0x10, 0x41}));
  EXPECT_FALSE(session->Held({0x42}));
  ExpectBlocker();
  int qualities = 0;
  while (auto m = Next(kQuiet)) {
    EXPECT_NE((*m)[0], proto::type::Key);
    qualities += (*m)[0] == proto::type::QualitySelect;
  }
  EXPECT_GE(qualities, int(kSendQueue) - 1);  // a ping may have taken one place
  session->ReleaseKeys();
  EXPECT_FALSE(session->Held({0x41}));
  auto m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, proto::Key(0x41, 0x1e, false, true));
}

TEST_F(ViewerTest, ReleaseKeysLetsGoOfWhatIsStillDown) {
  session->Key(0x41, 0x1e, true, false);
  session->Key(0x42, 0x30, true, true);
  session->Key(0x41, 0x1e, false, false);
  EXPECT_FALSE(session->Held({0x41}));
  EXPECT_TRUE(session->Held({0x41, 0x42}));
  session->ReleaseKeys();
  EXPECT_FALSE(session->Held({0x42}));
  for (const Bytes& want : {proto::Key(0x41, 0x1e, true, false), proto::Key(0x42, 0x30, true, true),
                            proto::Key(0x41, 0x1e, false, false), proto::Key(0x42, 0x30, false, true)}) {
    auto m = Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, want);
  }
}

TEST_F(ViewerTest, SendingMethodsBuildTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(Session&)> call;
    Bytes want;
  } cases[] = {
      {"wheel clamped", [](Session& s) { s.Wheel(50000, -50000); }, proto::Wheel(32000, -32000)},
      {"wheel", [](Session& s) { s.Wheel(-120, 7); }, proto::Wheel(-120, 7)},
      {"move outside", [](Session& s) { s.MouseMove(-0.5f, 1.5f); }, proto::MouseMove(0, 65535)},
      {"button", [](Session& s) { s.MouseButton(2, false, 0.5f, 0); }, proto::MouseButton(2, false, 32768, 0)},
      {"display unchecked", [](Session& s) { s.SetDisplay(200); }, Bytes{proto::type::DisplaySelect, 200}},
      {"quality unchecked", [](Session& s) { s.SetQuality(7); }, Bytes{proto::type::QualitySelect, 7}},
      {"clipboard", [](Session& s) { s.SendClipboard("h\xC3\xA9"); }, proto::Text(proto::type::ClipboardToHost, "h\xC3\xA9")},
  };
  for (const auto& c : cases) {
    c.call(*session);
    auto m = Next();
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(*m, c.want) << c.name;
  }
}

TEST_F(ViewerTest, SnapshotCopiesOnlyANewGeneration) {
  Picture pic;
  EXPECT_EQ(session->Snapshot(&pic, 0), 0u);  // nothing yet
  EXPECT_TRUE(pic.Empty());

  Frame(1, 64, 32, {Tile(0, 0, 64, 32, 200, 20, 10)});
  ASSERT_EQ(session->Snapshot(&pic, 0), 1u);
  std::fill(pic.Pix.begin(), pic.Pix.end(), 0xAB);
  EXPECT_EQ(session->Snapshot(&pic, 1), 1u);
  EXPECT_EQ(pic.Pix[0], 0xAB);  // not copied again

  const uint8_t* buffer = pic.Pix.data();
  Frame(2, 64, 32, {Tile(0, 0, 64, 32, 10, 20, 200)});
  EXPECT_EQ(session->Snapshot(&pic, 1), 2u);
  EXPECT_EQ(pic.Pix.data(), buffer);  // the caller's picture is reused
  EXPECT_TRUE(Near(pic, 5, 5, 10, 20, 200));
}

// A caller that keeps its copy gets only what the frames since changed; one too far behind, or
// at another size, gets the whole picture again.
TEST_F(ViewerTest, SnapshotOfChangesCopiesOnlyTheChangedRectangles) {
  Picture pic;
  std::vector<Region> changed;
  Frame(1, 256, 128, {Tile(0, 0, 128, 128, 200, 20, 10), Tile(128, 0, 128, 128, 200, 20, 10)});
  ASSERT_EQ(session->Snapshot(&pic, 0, &changed), 1u);
  EXPECT_EQ(changed, (std::vector<Region>{{0, 0, 256, 128}}));

  // Marks what the caller holds, so that a pixel copied again shows.
  auto mark = [&] { std::fill(pic.Pix.begin(), pic.Pix.end(), 0xAB); };
  mark();
  Frame(2, 256, 128, {Tile(128, 0, 64, 32, 10, 20, 200)});
  Frame(3, 256, 128, {Tile(0, 96, 16, 32, 10, 200, 10), Tile(250, 0, 16, 16, 1, 1, 1)});  // the second reaches past
  ASSERT_EQ(session->Snapshot(&pic, 1, &changed), 3u);
  EXPECT_EQ(changed, (std::vector<Region>{{128, 0, 64, 32}, {0, 96, 16, 32}}));
  EXPECT_TRUE(Near(pic, 130, 2, 10, 20, 200));
  EXPECT_TRUE(Near(pic, 2, 100, 10, 200, 10));
  EXPECT_EQ(pic.Pix[0], 0xAB);  // outside them nothing was copied
  EXPECT_EQ(testing::At(pic, 255, 127)[0], 0xAB);

  changed = {{1, 2, 3, 4}};
  EXPECT_EQ(session->Snapshot(&pic, 3, &changed), 3u);  // nothing new: nothing copied or said
  EXPECT_EQ(changed, (std::vector<Region>{{1, 2, 3, 4}}));

  for (uint32_t seq = 4; seq < 4 + 12; seq++) Frame(seq, 256, 128, {Tile(0, 0, 16, 16, 9, 9, 9)});
  mark();
  ASSERT_EQ(session->Snapshot(&pic, 3, &changed), 15u);  // too far behind
  EXPECT_EQ(changed, (std::vector<Region>{{0, 0, 256, 128}}));
  EXPECT_TRUE(Near(pic, 200, 100, 200, 20, 10));

  Picture other;
  other.W = 10;
  other.H = 10;
  other.Pix.assign(400, 0);
  ASSERT_EQ(session->Snapshot(&other, 14, &changed), 15u);  // another size
  EXPECT_EQ(changed, (std::vector<Region>{{0, 0, 256, 128}}));
  EXPECT_EQ(other.W, 256);
}

// A caller that shows the picture in place learns what changed and reads the session's own
// pixels: nothing is copied for it.
TEST_F(ViewerTest, ChangesSayWhatToReadInPlace) {
  Region size{-1, -1, -1, -1};
  std::vector<Region> changed{{1, 2, 3, 4}};
  EXPECT_EQ(session->Changes(0, &size, &changed), 0u);  // nothing yet: both left alone
  EXPECT_EQ(size, (Region{-1, -1, -1, -1}));
  EXPECT_EQ(changed, (std::vector<Region>{{1, 2, 3, 4}}));

  Frame(1, 256, 128, {Tile(0, 0, 256, 128, 200, 20, 10)});
  ASSERT_EQ(session->Changes(0, &size, &changed), 1u);
  EXPECT_EQ(size, (Region{0, 0, 256, 128}));
  EXPECT_EQ(changed, (std::vector<Region>{{0, 0, 256, 128}}));
  Frame(2, 256, 128, {Tile(128, 0, 64, 32, 10, 20, 200)});
  Frame(3, 256, 128, {Tile(0, 96, 16, 32, 10, 200, 10)});
  ASSERT_EQ(session->Changes(1, &size, &changed), 3u);
  EXPECT_EQ(changed, (std::vector<Region>{{128, 0, 64, 32}, {0, 96, 16, 32}}));
  const uint8_t* seen = nullptr;
  session->ReadPicture([&](const Picture& p) {
    seen = p.Pix.data();
    EXPECT_TRUE(Near(p, 130, 2, 10, 20, 200));
    EXPECT_TRUE(Near(p, 200, 100, 200, 20, 10));
  });
  Frame(4, 256, 128, {Tile(0, 0, 16, 16, 9, 9, 9)});
  session->ReadPicture([&](const Picture& p) { EXPECT_EQ(p.Pix.data(), seen); });  // the same pixels, in place

  for (uint32_t seq = 5; seq < 5 + 12; seq++) Frame(seq, 256, 128, {Tile(0, 0, 16, 16, 9, 9, 9)});
  ASSERT_EQ(session->Changes(3, &size, &changed), 16u);  // too far behind: the whole picture
  EXPECT_EQ(changed, (std::vector<Region>{{0, 0, 256, 128}}));

  Frame(17, 100, 50, {Tile(0, 0, 16, 16, 9, 9, 9)});  // a new size: the whole picture at it
  ASSERT_EQ(session->Changes(16, &size, &changed), 17u);
  EXPECT_EQ(size, (Region{0, 0, 100, 50}));
  EXPECT_EQ(changed, (std::vector<Region>{{0, 0, 100, 50}}));
}

TEST_F(ViewerTest, HostInfoPongAndClipboard) {
  struct Seen {
    std::atomic<int> updates{0};
    std::mutex mu;
    std::vector<std::string> texts;
  };
  auto seen = std::make_shared<Seen>();
  session->OnUpdate([seen] { seen->updates++; });
  session->OnClipboard([seen](const std::string& t) {
    std::lock_guard<std::mutex> lk(seen->mu);
    seen->texts.push_back(t);
  });
  proto::Info info;
  info.Hostname = "desk";
  info.Displays = {{0, 1920, 1080, true, "one"}};
  info.AllowInput = info.Files = true;
  Send(proto::JSON(proto::type::HostInfo, info));
  Send(Bytes{proto::type::HostInfo, '{', 'x'});  // does not decode: ignored
  Send(proto::Text(proto::type::ClipboardToViewer, "\xFF"));  // not UTF-8: ignored
  Send(proto::Text(proto::type::ClipboardToViewer, "copied"));
  Send(Bytes{proto::type::Pong, 1, 2});  // not 9 bytes: ignored
  Send(proto::Pong(proto::Ping(UnixNanos() - 40'000'000)));
  ASSERT_TRUE(Eventually([&] { return session->Stats().RTT > 0ns; }));
  EXPECT_GE(session->Stats().RTT, 40ms);
  auto [got, gen] = session->Info();
  EXPECT_EQ(got, info);
  EXPECT_EQ(gen, 1u);
  EXPECT_GE(seen->updates.load(), 1);
  std::lock_guard<std::mutex> lk(seen->mu);
  EXPECT_EQ(seen->texts, std::vector<std::string>{"copied"});
}

TEST_F(ViewerTest, APongWhoseRoundTripOverflowsIsIgnored) {
  auto texts = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  session->OnClipboard([texts, mu](const std::string& t) {
    std::lock_guard<std::mutex> lk(*mu);
    texts->push_back(t);
  });
  Send(proto::Pong(proto::Ping(UnixNanos() - 40'000'000)));
  ASSERT_TRUE(Eventually([&] { return session->Stats().RTT > 0ns; }));
  auto rtt = session->Stats().RTT;
  // Now minus the oldest clock there is does not fit in the clock's range.
  Send(proto::Pong(proto::Ping(std::numeric_limits<int64_t>::min())));
  Send(proto::Text(proto::type::ClipboardToViewer, "after"));  // read after the Pong
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(*mu);
    return !texts->empty();
  }));
  EXPECT_EQ(session->Stats().RTT, rtt);
  EXPECT_FALSE(session->Err());
}

TEST_F(ViewerTest, CloseLeavesErrEmpty) {
  auto updates = std::make_shared<std::atomic<int>>(0);
  session->OnUpdate([updates] { (*updates)++; });
  session->Close();
  EXPECT_TRUE(session->Done().WaitFor(5s));
  ASSERT_TRUE(Eventually([&] { return *updates > 0; }));  // the receive loop has ended
  EXPECT_FALSE(session->Err());
}

TEST_F(ViewerTest, ALostConnectionSetsErrByTheTimeDoneCloses) {
  // Keep the receive loop busy in a callback while the host goes away.
  Signal release;
  struct Releaser {
    Signal& s;
    ~Releaser() { s.Close(); }
  } releaser{release};
  auto held = std::make_shared<std::atomic<bool>>(false);
  session->OnClipboard([held, release](const std::string&) {  // both outlive the test body
    *held = true;
    release.WaitFor(10s);
  });
  Send(proto::Text(proto::type::ClipboardToViewer, "hold"));
  ASSERT_TRUE(Eventually([&] { return held->load(); }));
  hostEnd->Close();
  ASSERT_TRUE(session->Done().WaitFor(5s));
  Error err = session->Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), kLostText);
  release.Close();
  // Closing from this side afterwards does not hide why it ended.
  session->Close();
  EXPECT_EQ(session->Err().Message(), kLostText);
}

}  // namespace
}  // namespace qm::viewer

namespace qm::viewer {
namespace {

TEST_F(ViewerTest, AHostAskingForMoreThanAFrameHoldsEndsTheSession) {
  const Bytes small = Tile(0, 0, 16, 16, 10, 20, 200);
  Bytes tiny(proto::kTileHeader + 1, 0);
  proto::PutTileHeader(tiny.data(), 0, 0, 1, 1);
  const size_t big = 20'000'000;  // two of them pass what a 16x16 frame may hold
  Bytes large(big, 0);
  proto::PutTileHeader(large.data(), 0, 0, 16, 16);
  struct Case {
    const char* name;
    uint16_t w, h;
    size_t tiles;
    const Bytes* tile;
    std::string want;
  } cases[] = {
      {"a frame no display has", 65535, 65535, 1, &small,
       "the remote computer sent a frame of 65535x65535 pixels, larger than the viewer holds"},
      {"too many tiles", 64, 64, kMaxFrameTiles + 1, &tiny,
       "the remote computer sent more than 16384 tiles for one frame"},
      {"too many bytes", 16, 16, 2, &large,
       Format("the remote computer sent more than %d bytes of tiles for one frame of 16x16 pixels",
              MaxFrameBytes(16, 16))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start({});
    Frame(1, 64, 64, {Tile(0, 0, 64, 64, 200, 20, 10)});
    Send(proto::FrameBegin(2, c.w, c.h));
    for (size_t i = 0; i < c.tiles && !hostEnd->Done().Closed(); i++) (void)hostEnd->Send(*c.tile);
    (void)hostEnd->Send(proto::FrameEnd(2));
    ASSERT_TRUE(session->Done().WaitFor(10s));
    Error err = session->Err();
    EXPECT_TRUE(err.Is(ErrFrameTooLarge)) << err.Message();
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(Host().NextOf(proto::type::Ack, kQuiet));
    Picture pic;
    EXPECT_EQ(session->Snapshot(&pic, 0), 1u);  // the last frame is kept
    EXPECT_TRUE(Near(pic, 10, 10, 200, 20, 10));
  }
}

TEST_F(ViewerTest, ACallbackThatThrowsEndsTheSessionNotTheProcess) {
  struct Case {
    const char* name;
    std::function<void(Session&)> install;
    Bytes trigger;
    std::string want;
  } cases[] = {
      {"clipboard", [](Session& s) { s.OnClipboard([](const std::string&) { throw std::runtime_error("boom"); }); },
       proto::Text(proto::type::ClipboardToViewer, "x"), "the viewer stopped: boom"},
      {"update", [](Session& s) { s.OnUpdate([] { throw std::runtime_error("boom"); }); },
       proto::JSON(proto::type::HostInfo, proto::Info{}), "the viewer's update handler failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start({});
    c.install(*session);
    Send(c.trigger);
    ASSERT_TRUE(session->Done().WaitFor(10s));
    EXPECT_EQ(session->Err().Message(), c.want);
  }
}

// On a system out of threads a session comes back ended with the reason (Start gives it as
// its error), whichever of the decoder's threads and the loops could not start; never a throw
// or an abort, and its destructor still joins what did start.
TEST_F(ViewerTest, TasksThatCannotStartEndTheSessionWithTheReason) {
  // The file manager's two tasks, the decoder's threads, the three loops, and one to spare.
  const int enough = 2 + FrameWorkers() + 3 + 1;
  for (int room = 0; room <= enough; ++room) {
    SCOPED_TRACE(::testing::Message() << "room for " << room << " threads");
    test::ExpectInChild([room, enough] {
      auto [v, h] = rtc::Pipe();
      auto [v2, h2] = rtc::Pipe();
      test::LeaveRoomForThreads(room);
      auto s = Session::New(v, "HOST-ID");
      const bool ended = s->Done().Closed();
      const Error e = s->Err();
      if (ended != bool(e)) return false;
      if (ended && !(e.Is(ErrNoThread) && e.Message().starts_with("could not start the session: "))) return false;
      if (room == 0 && !ended) return false;
      if (room == enough && ended) return false;
      s.reset();
      if (room > 0) return true;
      auto started = Session::Start(v2, "HOST-ID");
      return !started.ok() && started.error().Is(ErrNoThread) && v2->Done().Closed();
    });
  }
}

// A connect cancelled while its offer is still gathering (a name lookup that hangs keeps it
// there, far short of the gathering limit) ends at once with the cancellation.
TEST(Connect, ACancelledConnectStopsGatheringAtOnce) {
  auto bus = rendezvous::NewBus({});
  std::jthread connecting;  // joined once the lookup has let go of it, while the bus is there
  rtc::testing::HangingLookup lookup(60s);
  const Context ctx = Context::Background().WithCancel();
  struct Outcome {
    Signal done;
    Error err;
  };
  auto out = std::make_shared<Outcome>();
  connecting = std::jthread([ctx, out, b = bus.get()] {
    auto r = Connect(ctx, *b, {rtc::testing::HangingLookup::Server()}, false, "HOSTID", "pw", "me");
    out->err = r.ok() ? Error::New("connected") : r.error();
    out->done.Close();
  });
  ASSERT_TRUE(Eventually([&] { return lookup.Asked() > 0; })) << "the offer never gathered";
  ctx.Cancel();
  ASSERT_TRUE(out->done.WaitFor(20s)) << "the connect went on gathering after it was cancelled";
  EXPECT_TRUE(out->err.Is(ErrCanceled)) << out->err.Message();
}

class ViewerStatsTest : public ViewerTest {
 protected:
  void SetUp() override { Start(rig.seams()); }
};

TEST_F(ViewerStatsTest, EachSecondSetsFPSMbpsAndRouteAndPingsOnce) {
  auto updates = std::make_shared<std::atomic<int>>(0);
  session->OnUpdate([updates] { (*updates)++; });
  EXPECT_EQ(session->Stats().Route, "Direct (LAN)");  // at once, before any tick

  const Bytes tile = Tile(0, 0, 64, 64, 200, 20, 10);
  for (uint32_t seq = 1; seq <= 3; seq++) Frame(seq, 64, 64, {tile});
  const uint64_t received = session->Conn().BytesReceived();
  ASSERT_GT(received, 3 * tile.size());
  EXPECT_FALSE(Host().NextOf(proto::type::Ping, kQuiet));  // no second has passed

  // The first tick counts from the start; it came two seconds late.
  rig.SetRoute("Relayed");
  const int before = updates->load();
  rig.Advance(2s);
  auto ping = Host().NextOf(proto::type::Ping);
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, proto::Ping(rig.UnixNanos()));
  viewer::Stats st = session->Stats();
  EXPECT_DOUBLE_EQ(st.FPS, 1.5);
  EXPECT_DOUBLE_EQ(st.Mbps, double(received) * 8 / 1e6 / 2);
  EXPECT_EQ(st.Route, "Relayed");
  EXPECT_TRUE(Eventually([&] { return updates->load() > before; }));

  // The next counts from the first: nothing came meanwhile.
  rig.SetRoute("Direct");
  rig.Advance(1s);
  ping = Host().NextOf(proto::type::Ping);
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, proto::Ping(rig.UnixNanos()));
  st = session->Stats();
  EXPECT_EQ(st.FPS, 0);
  EXPECT_EQ(st.Mbps, 0);
  EXPECT_EQ(st.Route, "Direct");
  EXPECT_FALSE(Host().NextOf(proto::type::Ping, kQuiet));  // one ping a tick

  // Round trips are timed on the same clock.
  Send(proto::Pong(proto::Ping(rig.UnixNanos() - 40'000'000)));
  ASSERT_TRUE(Eventually([&] { return session->Stats().RTT > 0ns; }));
  EXPECT_EQ(session->Stats().RTT, 40ms);
}

}  // namespace
}  // namespace qm::viewer
