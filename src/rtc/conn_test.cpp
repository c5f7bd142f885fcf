// The framing, limits and back-pressure of Conn over a scripted channel, and over Pipe.
#include "rtc/conn.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "rtc/errors.h"
#include "rtc/pipe.h"

namespace qm::rtc {
namespace {

// A channel that records what is written, hands out scripted reads, and reports whatever
// send-buffer level the test sets.
class FakeChannel final : public MessageChannel {
 public:
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return closed || !reads.empty(); });
    if (reads.empty()) return ErrConnClosed;
    Bytes r = std::move(reads.front());
    reads.pop_front();
    if (r.size() > buf.size()) return Error::New("too large");
    std::copy(r.begin(), r.end(), buf.begin());
    return r.size();
  }
  Error Write(std::span<const uint8_t> msg) override {
    std::lock_guard<std::mutex> lk(m);
    if (failWrites) return Error::New("broken");
    writes.emplace_back(msg.begin(), msg.end());
    return {};
  }
  size_t Buffered() const override { return buffered.load(); }
  void Close() override {
    std::lock_guard<std::mutex> lk(m);
    closed = true;
    cv.notify_all();
  }
  void push(Bytes b) {
    std::lock_guard<std::mutex> lk(m);
    reads.push_back(std::move(b));
    cv.notify_all();
  }
  std::vector<Bytes> written() {
    std::lock_guard<std::mutex> lk(m);
    return writes;
  }

  std::mutex m;
  std::condition_variable cv;
  std::deque<Bytes> reads;
  std::vector<Bytes> writes;
  std::atomic<size_t> buffered{0};
  bool closed = false;
  bool failWrites = false;
};

Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

Bytes piece(uint8_t flag, const Bytes& msg, size_t off, size_t n) {
  Bytes p(n + 1);
  p[0] = flag;
  std::copy_n(msg.begin() + static_cast<long>(off), n, p.begin() + 1);
  return p;
}

TEST(ConnFraming, SendCutsPiecesBehindTheFlag) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;  // payload sizes, in order
  };
  for (const Case& c : std::vector<Case>{{0, {0}},
                                         {1, {1}},
                                         {16000, {16000}},
                                         {16001, {16000, 1}},
                                         {32000, {16000, 16000}},
                                         {40000, {16000, 16000, 8000}}}) {
    auto ch = std::make_shared<FakeChannel>();
    Conn conn(ch);
    Bytes msg = pattern(c.size);
    ASSERT_FALSE(conn.Send(msg)) << c.size;
    auto w = ch->written();
    ASSERT_EQ(w.size(), c.pieces.size()) << c.size;
    size_t off = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      uint8_t flag = i + 1 < w.size() ? 1 : 0;
      EXPECT_EQ(w[i], piece(flag, msg, off, c.pieces[i])) << c.size << " piece " << i;
      off += c.pieces[i];
    }
  }
}

TEST(ConnFraming, RecvJoinsPiecesAndCountsFlagBytes) {
  auto ch = std::make_shared<FakeChannel>();
  Conn conn(ch);
  Bytes msg = pattern(20000);
  ch->push(Bytes{});  // a read of nothing is skipped
  ch->push(piece(1, msg, 0, 16000));
  ch->push(piece(7, msg, 16000, 3000));  // any flag but 0 means more follows
  ch->push(piece(0, msg, 19000, 1000));
  ch->push(Bytes{0});  // an empty message
  auto got = conn.Recv();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, msg);
  EXPECT_EQ(conn.BytesReceived(), 20003u);
  auto empty = conn.Recv();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(conn.BytesReceived(), 20004u);
}

TEST(ConnFraming, ThirtyTwoMiBIsTheLimit) {
  for (size_t extra : {size_t{0}, size_t{1}}) {
    auto ch = std::make_shared<FakeChannel>();
    Conn conn(ch);
    const size_t total = kMaxMessage + extra;
    Bytes chunk(kPieceSize + 1, 0xab);
    for (size_t off = 0; off < total; off += kPieceSize) {
      size_t n = std::min(kPieceSize, total - off);
      Bytes p(chunk.begin(), chunk.begin() + static_cast<long>(n + 1));
      p[0] = off + n < total ? 1 : 0;
      ch->push(std::move(p));
    }
    auto got = conn.Recv();
    if (extra == 0) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->size(), kMaxMessage);
      EXPECT_FALSE(conn.Done().Closed());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrOversized));
      EXPECT_EQ(got.error().Message(), "rtc: oversized message");
      EXPECT_TRUE(conn.Done().Closed());
      EXPECT_TRUE(ch->closed);
    }
  }
}

TEST(ConnEnding, SendAfterCloseWritesNothing) {
  auto ch = std::make_shared<FakeChannel>();
  Conn conn(ch);
  conn.Close();
  Error e = conn.Send(pattern(10));
  EXPECT_TRUE(e.Is(ErrConnClosed));
  EXPECT_EQ(e.Message(), "connection closed");
  EXPECT_TRUE(ch->written().empty());
  EXPECT_TRUE(ch->closed);
}

TEST(ConnEnding, EveryFailureClosesDone) {
  {  // a write error
    auto ch = std::make_shared<FakeChannel>();
    ch->failWrites = true;
    Conn conn(ch);
    Error e = conn.Send(pattern(10));
    EXPECT_EQ(e.Message(), "connection closed");
    EXPECT_TRUE(conn.Done().Closed());
  }
  {  // a read error
    auto ch = std::make_shared<FakeChannel>();
    Conn conn(ch);
    ch->Close();
    auto r = conn.Recv();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "connection closed");
    EXPECT_TRUE(conn.Done().Closed());
  }
  {  // Close wakes a waiting Recv
    auto ch = std::make_shared<FakeChannel>();
    Conn conn(ch);
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      conn.Close();
    });
    auto r = conn.Recv();
    t.join();
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(conn.Done().Closed());
  }
}

TEST(ConnBackPressure, SendWaitsWhileMoreThanOneMiBIsQueued) {
  auto ch = std::make_shared<FakeChannel>();
  Conn conn(ch);
  ch->buffered = kSendHighWater + 1;
  EXPECT_TRUE(conn.Congested());
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_FALSE(conn.Send(pattern(100)));
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(sent);
  EXPECT_TRUE(ch->written().empty());
  ch->buffered = kSendHighWater;  // exactly 1 MiB no longer holds it back
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch->written().size(), 1u);
}

TEST(ConnBackPressure, ClosingReleasesAWaitingSender) {
  auto ch = std::make_shared<FakeChannel>();
  Conn conn(ch);
  ch->buffered = 10 * kSendHighWater;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    conn.Close();
  });
  Error e = conn.Send(pattern(100));
  t.join();
  EXPECT_EQ(e.Message(), "connection closed");
  EXPECT_TRUE(ch->written().empty());
}

TEST(ConnBackPressure, CongestedAboveHalfAMiB) {
  auto ch = std::make_shared<FakeChannel>();
  Conn conn(ch);
  ch->buffered = 524288;
  EXPECT_FALSE(conn.Congested());
  ch->buffered = 524289;
  EXPECT_TRUE(conn.Congested());
  EXPECT_EQ(conn.Buffered(), 524289u);
}

TEST(ConnConcurrency, MessagesOfSeveralSendersNeverInterleave) {
  auto [a, b] = Pipe();
  constexpr int kSenders = 4, kEach = 20;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s, a = a] {  // a copy: clang 14 cannot capture a structured binding
      for (int i = 0; i < kEach; ++i) {
        // Several pieces each, all bytes naming their sender.
        EXPECT_FALSE(a->Send(Bytes(40000 + static_cast<size_t>(i), static_cast<uint8_t>(s))));
      }
    });
  }
  int counts[kSenders] = {};
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto m = b->Recv();
    ASSERT_TRUE(m.ok());
    ASSERT_FALSE(m->empty());
    uint8_t s = (*m)[0];
    ASSERT_LT(s, kSenders);
    EXPECT_EQ(m->size(), 40000u + static_cast<size_t>(counts[s]));
    EXPECT_EQ(std::count(m->begin(), m->end(), s), static_cast<long>(m->size()));
    ++counts[s];
  }
  for (auto& t : senders) t.join();
}

TEST(PipeTest, CarriesMessagesBothWaysAndEndsBothOnClose) {
  auto [a, b] = Pipe();
  EXPECT_EQ(a->Route(), "");
  ASSERT_FALSE(a->Send(pattern(50000)));
  ASSERT_FALSE(b->Send(Bytes{}));
  auto m = b->Recv();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, pattern(50000));
  EXPECT_EQ(b->BytesReceived(), 50004u);
  auto e = a->Recv();
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->empty());
  b->Close();
  EXPECT_TRUE(a->Done().Closed());
  EXPECT_TRUE(b->Done().Closed());
  EXPECT_EQ(a->Send(pattern(1)).Message(), "connection closed");
  EXPECT_EQ(a->Recv().error().Message(), "connection closed");
}

TEST(PipeTest, BufferedCountsWhatThePeerHasNotRead) {
  auto [a, b] = Pipe();
  ASSERT_FALSE(a->Send(pattern(600000)));  // 38 pieces and their flags
  EXPECT_EQ(a->Buffered(), 600038u);
  EXPECT_TRUE(a->Congested());
  std::atomic<bool> done{false};
  std::thread t([&, a = a] {  // a copy: clang 14 cannot capture a structured binding
    EXPECT_FALSE(a->Send(pattern(600000)));  // waits above 1 MiB until b reads
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done);
  EXPECT_LE(a->Buffered(), kSendHighWater + kPieceSize + 1);
  ASSERT_TRUE(b->Recv().ok());
  ASSERT_TRUE(b->Recv().ok());
  t.join();
  EXPECT_EQ(a->Buffered(), 0u);
}

}  // namespace
}  // namespace qm::rtc
