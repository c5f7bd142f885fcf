// The sending side of a Manager, with the receiver played by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include "files/test_helpers.h"
#include "support/eventually.h"

namespace qm::files {
namespace {

using namespace testing;

class Sending : public ::testing::Test {
 protected:
  void start(Timeouts t = fastTimeouts()) {
    access_ = std::make_shared<FolderAccess>(dir_ / "dl", dir_ / "staging");
    Options o;
    o.Send = wire_.Send();
    o.Buffered = [this] { return buffered_.load(); };
    o.Access = access_;
    o.Allowed = [this] { return allowed_.load(); };
    o.Logf = Logf([this](const std::string& line) {
      std::lock_guard<std::mutex> lk(mu_);
      logs_.push_back(line);
    });
    m_ = Manager::New(std::move(o), t);
  }
  void TearDown() override { m_.reset(); }

  // The n-th offer the Manager sent.
  proto::FileOffer offer(size_t n = 1) {
    auto m = wire_.WaitFor(proto::type::FileOffer, {}, n);
    EXPECT_TRUE(m) << "no offer " << n;
    return m ? offerOf(*m) : proto::FileOffer{};
  }
  void accept(uint32_t id) { m_->Handle(proto::FileID(proto::type::FileAccept, id)); }
  // Bytes of file `id` sent so far.
  int64_t chunkBytes(uint32_t id) {
    int64_t n = 0;
    for (auto& m : wire_.Of(proto::type::FileChunk)) {
      uint32_t i;
      if (proto::ParseFileID(m, &i) && i == id) n += static_cast<int64_t>(m.size() - proto::kFileHead);
    }
    return n;
  }
  // Sends a file of `bytes` that the test accepts but never acknowledges, and waits until the
  // sender has filled its window of 2 MiB.
  proto::FileOffer sendIntoTheWindow(const std::string& name, size_t bytes) {
    Timeouts t = fastTimeouts();
    t.Stall = 60s;
    start(t);
    test::WriteFile(dir_ / name, randomBytes(bytes, 4));
    EXPECT_FALSE(m_->SendFiles({dir_ / name}));
    proto::FileOffer o = offer();
    accept(o.ID);
    EXPECT_EQ(settledBytes(o.ID, 137 * 15360), 137 * 15360);
    return o;
  }
  // Waits until the sender has sent at least `want` bytes of `id`, then until nothing more
  // comes for a moment, and gives what it sent. Reaching `want` is waited for rather than
  // taken from a pause: on a busy machine the sender can pause longer than the moment.
  int64_t settledBytes(uint32_t id, int64_t want) {
    test::Eventually([&] { return chunkBytes(id) >= want; }, kPatience);
    int64_t last = -1, now = chunkBytes(id);
    while (now != last) {
      last = now;
      std::this_thread::sleep_for(60ms);
      now = chunkBytes(id);
    }
    return now;
  }

  test::TempDir dir_;
  Wire wire_;
  std::shared_ptr<FolderAccess> access_;
  std::atomic<int64_t> buffered_{0};
  std::atomic<bool> allowed_{true};
  std::unique_ptr<Manager> m_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(Sending, SendsOneFileToTheEnd) {
  start();
  std::string data = randomBytes(100000, 3);
  test::WriteFile(dir_ / "f.bin", data);
  ASSERT_FALSE(m_->SendFiles({dir_ / "f.bin"}));
  proto::FileOffer o = offer();
  EXPECT_EQ(o, (proto::FileOffer{1, "f.bin", 100000, 1, 1, 100000, 0, false, ""}));
  accept(o.ID);
  ASSERT_TRUE(wire_.WaitFor(proto::type::FileEnd));
  // Chunks carry the file in order, 15,360 bytes at most.
  std::string got;
  for (auto& m : wire_.Of(proto::type::FileChunk)) {
    EXPECT_LE(m.size(), proto::kFileHead + proto::kMaxFileData);
    got.append(AsText(std::span(m).subspan(proto::kFileHead)));
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(m_->Transfers()[0].State, StateMoving);
  m_->Handle(proto::FileID(proto::type::FileDone, o.ID, "/their/Downloads"));
  Transfer t = finalOnly(*m_);
  EXPECT_EQ(t.State, StateDone);
  EXPECT_FALSE(t.Incoming);
  EXPECT_EQ(t.Finished, 1);
  EXPECT_EQ(t.Done, 100000);
  EXPECT_EQ(t.Folder, "/their/Downloads");
  std::lock_guard<std::mutex> lk(mu_);
  EXPECT_EQ(logs_, (std::vector<std::string>{"files: sent 1 file(s), 100000 bytes"}));
}

TEST_F(Sending, EmptyFileHasNoChunks) {
  start();
  test::WriteFile(dir_ / "empty", "");
  ASSERT_FALSE(m_->SendFiles({dir_ / "empty"}));
  proto::FileOffer o = offer();
  EXPECT_EQ(o.Size, 0);
  accept(o.ID);
  ASSERT_TRUE(wire_.WaitFor(proto::type::FileEnd));
  EXPECT_EQ(wire_.Count(proto::type::FileChunk), 0u);
  m_->Handle(proto::FileID(proto::type::FileDone, o.ID, ""));
  EXPECT_EQ(finalOnly(*m_).State, StateDone);
}

TEST_F(Sending, QueueingRefusals) {
  start();
  mkdir((dir_ / "hollow").c_str(), 0755);
  mkdir((dir_ / "hollow/inner").c_str(), 0755);
  EXPECT_EQ(m_->SendFiles({dir_ / "hollow"}).Message(), "there are no files to send in what was chosen");
  EXPECT_EQ(m_->SendFiles({dir_ / "missing.txt"}).Message(), "missing.txt: No such file or directory");
  allowed_ = false;
  test::WriteFile(dir_ / "f", "x");
  EXPECT_EQ(m_->SendFiles({dir_ / "f"}).Message(), "file transfer is turned off");
  EXPECT_TRUE(m_->Transfers().empty());
}

TEST_F(Sending, SixtyFourBatchesWaitAtMost) {
  Timeouts t = fastTimeouts();
  t.Accept = 30s;  // the first batch holds the sending task meanwhile
  start(t);
  test::WriteFile(dir_ / "f", "x");
  ASSERT_FALSE(m_->SendFiles({dir_ / "f"}));
  offer();  // taken by the sending task: the queue is empty again
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(m_->SendFiles({dir_ / "f"})) << i;
  Error full = m_->SendFiles({dir_ / "f"});
  EXPECT_EQ(full.Message(), "too many transfers are already waiting");
  auto list = m_->Transfers();
  ASSERT_EQ(list.size(), 66u);
  EXPECT_EQ(list.back().State, StateFailed);
  EXPECT_EQ(list.back().Err, "too many transfers are already waiting");
  EXPECT_EQ(list[64].State, StateWaiting);
}

TEST_F(Sending, NoAcceptanceFailsAfterTheWait) {
  start();
  test::WriteFile(dir_ / "f", "x");
  test::WriteFile(dir_ / "g", "y");
  ASSERT_FALSE(m_->SendFiles({dir_ / "f", dir_ / "g"}));
  proto::FileOffer o = offer();
  EXPECT_EQ(wire_.CancelOf(o.ID, proto::kToReceiver), "no answer");
  Transfer t = finalOnly(*m_);
  EXPECT_EQ(t.State, StateFailed);
  EXPECT_EQ(t.Err, "the other computer did not answer");
  // The failure ends the whole batch: the second file is never offered.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wire_.Count(proto::type::FileOffer), 1u);
}

TEST_F(Sending, NoFileDoneFailsAfterTheWait) {
  start();
  test::WriteFile(dir_ / "f", "x");
  ASSERT_FALSE(m_->SendFiles({dir_ / "f"}));
  proto::FileOffer o = offer();
  accept(o.ID);
  EXPECT_EQ(wire_.CancelOf(o.ID, proto::kToReceiver), "no answer");
  EXPECT_EQ(finalOnly(*m_).Err, "the other computer did not say the file had arrived");
}

TEST_F(Sending, AcknowledgementsPaceTheFile) {
  // Without acknowledgements: chunks back to back while less than 2 MiB is unacknowledged.
  proto::FileOffer o = sendIntoTheWindow("big", 8 << 20);

  auto ack = [&](int64_t n) { m_->Handle(proto::FileAck(o.ID, n)); };
  ack(1 << 20);
  EXPECT_EQ(settledBytes(o.ID, 205 * 15360), 205 * 15360);  // 1 MiB + 2 MiB
  ack(500000);                                 // smaller than before: no effect
  Bytes shortAck = proto::FileAck(o.ID, 6 << 20), longAck = shortAck;
  shortAck.pop_back();
  longAck.push_back(0);
  m_->Handle(shortAck);
  m_->Handle(longAck);
  m_->Handle(proto::FileAck(o.ID + 1, 6 << 20));  // another file
  EXPECT_EQ(settledBytes(o.ID, 205 * 15360), 205 * 15360);
  ack(2 << 20);
  EXPECT_EQ(settledBytes(o.ID, 274 * 15360), 274 * 15360);
  ack(3 << 20);
  ack(1 << 20);  // arrives late: the larger count stands
  EXPECT_EQ(settledBytes(o.ID, 342 * 15360), 342 * 15360);
  m_->Cancel(m_->Transfers()[0].ID);
  EXPECT_EQ(wire_.CancelOf(o.ID, proto::kToReceiver), "cancelled");
  Transfer done = finalOnly(*m_);
  EXPECT_EQ(done.State, StateCancelled);
  EXPECT_EQ(done.Err, "");
}

TEST_F(Sending, NoAcknowledgementProgressIsAStall) {
  start();
  test::WriteFile(dir_ / "big", randomBytes(4 << 20, 5));
  ASSERT_FALSE(m_->SendFiles({dir_ / "big"}));
  proto::FileOffer o = offer();
  accept(o.ID);
  EXPECT_EQ(wire_.CancelOf(o.ID, proto::kToReceiver), "stalled");
  Transfer t = finalOnly(*m_);
  EXPECT_EQ(t.Err, "the transfer stopped moving");
  EXPECT_EQ(chunkBytes(o.ID), 137 * 15360);
}

// Each acknowledgement that moves restarts the stall clock: a receiver that acknowledges a
// little at a time, always sooner than the limit, keeps the file going for longer than it.
TEST_F(Sending, SlowAcknowledgementsKeepTheFileMoving) {
  Timeouts t = fastTimeouts();
  t.Stall = 1500ms;
  t.Arrived = 30s;
  start(t);
  const int64_t size = 3 << 20;  // the window and 16 steps of 64 KiB beyond it
  test::WriteFile(dir_ / "big", randomBytes(size, 8));
  ASSERT_FALSE(m_->SendFiles({dir_ / "big"}));
  proto::FileOffer o = offer();
  accept(o.ID);
  auto began = std::chrono::steady_clock::now();
  for (int64_t acked = 0; chunkBytes(o.ID) < size;) {
    std::this_thread::sleep_for(100ms);
    acked = std::min<int64_t>(acked + 65536, chunkBytes(o.ID));
    m_->Handle(proto::FileAck(o.ID, acked));
    ASSERT_EQ(wire_.Count(proto::type::FileCancel), 0u) << "after " << acked << " bytes";
  }
  ASSERT_TRUE(wire_.WaitFor(proto::type::FileEnd));
  EXPECT_GT(wire_.TimesOf(proto::type::FileEnd)[0] - began, t.Stall);
  m_->Handle(proto::FileID(proto::type::FileDone, o.ID, ""));
  Transfer done = finalOnly(*m_);
  EXPECT_EQ(done.State, StateDone) << done.Err;
}

TEST_F(Sending, AFullChannelHoldsEachChunkBack) {
  Timeouts t = fastTimeouts();
  t.Stall = t.Arrived = t.Accept = 30s;
  start(t);
  buffered_ = 500000;  // above the highest water mark, below the ceiling
  test::WriteFile(dir_ / "f", randomBytes(3 * 15360, 6));
  ASSERT_FALSE(m_->SendFiles({dir_ / "f"}));
  proto::FileOffer o = offer();
  auto accepted = std::chrono::steady_clock::now();
  accept(o.ID);
  ASSERT_TRUE(wire_.WaitFor(proto::type::FileEnd));
  auto times = wire_.TimesOf(proto::type::FileChunk);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[0] - accepted, 200ms);
  EXPECT_GE(times[1] - times[0], 200ms);
  EXPECT_GE(times[2] - times[1], 200ms);

  // Above the ceiling nothing is sent at all.
  buffered_ = 786433;
  test::WriteFile(dir_ / "g", "data");
  ASSERT_FALSE(m_->SendFiles({dir_ / "g"}));
  m_->Handle(proto::FileID(proto::type::FileDone, o.ID, ""));
  proto::FileOffer o2 = offer(2);
  accept(o2.ID);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(chunkBytes(o2.ID), 0);
  buffered_ = 786432;
  EXPECT_TRUE(eventually([&] { return chunkBytes(o2.ID) == 4; }));
}

// The water mark follows the batch's measured rate: once the batch moves fast, a channel that
// holds more than the mark's floor no longer holds each chunk back. Counted in looks at the
// channel per chunk: one when the chunk may go at once, many while it waits its 200 ms.
TEST_F(Sending, AFastBatchSendsAboveTheWaterMarksFloor) {
  std::atomic<Manager*> self{nullptr};
  std::atomic<int64_t> buffered{0};
  std::atomic<int> looks{0};
  std::mutex mu;
  std::vector<int> looksAt;  // looks so far when each chunk went
  int64_t sent = 0;
  Options o;
  o.Access = std::make_shared<FolderAccess>(dir_ / "dl", dir_ / "staging");
  o.Buffered = [&] {
    ++looks;
    return buffered.load();
  };
  // A receiver that takes everything at once, a millisecond a chunk.
  o.Send = [&](std::span<const uint8_t> m) {
    uint32_t id = 0;
    if (m[0] == proto::type::FileChunk && proto::ParseFileID(m, &id)) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard<std::mutex> lk(mu);
      looksAt.push_back(looks);
      sent += static_cast<int64_t>(m.size() - proto::kFileHead);
      self.load()->Handle(proto::FileAck(id, sent));
    } else if (m[0] == proto::type::FileOffer) {
      self.load()->Handle(proto::FileID(proto::type::FileAccept, offerOf(Bytes(m.begin(), m.end())).ID));
    }
    return Error();
  };
  // Goes before what its Send uses.
  std::unique_ptr<Manager> mgr = Manager::New(std::move(o), fastTimeouts());
  self = mgr.get();
  test::WriteFile(dir_ / "f", randomBytes(16 << 20, 9));
  ASSERT_FALSE(mgr->SendFiles({dir_ / "f"}));
  // Fast enough that the mark stands above 100,000 bytes (a rate of 400,000 bytes a second).
  ASSERT_TRUE(eventually([&] { return mgr->Transfers()[0].Rate > 1e6; })) << mgr->Transfers()[0].Rate;
  buffered = 100000;  // above the floor of 65,536
  size_t from;
  {
    std::lock_guard<std::mutex> lk(mu);
    from = looksAt.size();
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return looksAt.size() >= from + 50;
  }));
  mgr->Cancel(mgr->Transfers()[0].ID);
  std::lock_guard<std::mutex> lk(mu);
  for (size_t i = from + 1; i < from + 50; ++i) EXPECT_EQ(looksAt[i] - looksAt[i - 1], 1) << "chunk " << i;
}

TEST_F(Sending, ReceiverRefusalsEndTheBatch) {
  struct Case {
    std::string reason;
    State state;
    std::string err;
  } cases[] = {
      {"cancelled", StateCancelled, "cancelled on the other computer"},
      {"it sent faster than agreed", StateFailed, "the other computer could not take it: it sent faster than agreed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.reason);
    start();
    test::WriteFile(dir_ / "f", randomBytes(1 << 20, 7));
    size_t n = wire_.Count(proto::type::FileOffer) + 1;
    ASSERT_FALSE(m_->SendFiles({dir_ / "f"}));
    proto::FileOffer o = offer(n);
    accept(o.ID);
    m_->Handle(proto::FileCancel(proto::kToSender, o.ID, c.reason));
    Transfer t = finalOnly(*m_);
    EXPECT_EQ(t.State, c.state);
    EXPECT_EQ(t.Err, c.err);
    m_.reset();
  }
}

TEST_F(Sending, AShrinkingFileIsNotSentShort) {
  proto::FileOffer o = sendIntoTheWindow("big.bin", 4 << 20);
  ASSERT_EQ(truncate((dir_ / "big.bin").c_str(), 1 << 20), 0);
  m_->Handle(proto::FileAck(o.ID, 137 * 15360));
  EXPECT_EQ(wire_.CancelOf(o.ID, proto::kToReceiver), "the file changed while it was being sent");
  EXPECT_EQ(finalOnly(*m_).Err, "big.bin changed while it was being sent");
}

TEST_F(Sending, AFileThatCannotBeOpenedAbortsTheBatch) {
  Timeouts t = fastTimeouts();
  t.Accept = 30s;
  start(t);
  test::WriteFile(dir_ / "first", "1");
  test::WriteFile(dir_ / "gone.txt", "2");
  ASSERT_FALSE(m_->SendFiles({dir_ / "first"}));
  proto::FileOffer first = offer();
  auto second = m_->SendToPaste({dir_ / "gone.txt"});
  ASSERT_TRUE(second.ok());
  unlink((dir_ / "gone.txt").c_str());
  accept(first.ID);
  m_->Handle(proto::FileID(proto::type::FileDone, first.ID, ""));
  proto::FileOffer abort = offer(2);
  EXPECT_EQ(abort, (proto::FileOffer{0, "", 0, 2, 0, 0, 0, false, "gone.txt could not be read: No such file or directory"}));
  auto tr = transferOf(*m_, *second);
  ASSERT_TRUE(eventually([&] { return (tr = transferOf(*m_, *second)) && tr->State == StateFailed; }));
  EXPECT_EQ(tr->Err, "gone.txt could not be read: No such file or directory");
}

TEST_F(Sending, CancelledWhileQueuedIsSkipped) {
  Timeouts t = fastTimeouts();
  t.Accept = 30s;
  start(t);
  test::WriteFile(dir_ / "f", "1");
  ASSERT_FALSE(m_->SendFiles({dir_ / "f"}));
  proto::FileOffer first = offer();
  auto second = m_->SendToPaste({dir_ / "f"});
  ASSERT_TRUE(second.ok());
  m_->Cancel(*second);
  EXPECT_EQ(transferOf(*m_, *second)->State, StateCancelled);
  accept(first.ID);
  m_->Handle(proto::FileID(proto::type::FileDone, first.ID, ""));
  ASSERT_TRUE(eventually([&] { return transferOf(*m_, 1)->State == StateDone; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wire_.Count(proto::type::FileOffer), 1u);
  EXPECT_EQ(transferOf(*m_, *second)->Err, "");
}

TEST_F(Sending, PasteResultReachesTheBatch) {
  start();
  test::WriteFile(dir_ / "a", "1");
  test::WriteFile(dir_ / "b", "2");
  auto id = m_->SendToPaste({dir_ / "a"});
  ASSERT_TRUE(id.ok());
  proto::FileOffer o = offer();
  EXPECT_TRUE(o.Paste);
  accept(o.ID);
  m_->Handle(proto::FileID(proto::type::FileDone, o.ID, "/staging/1-1"));
  ASSERT_TRUE(eventually([&] { return transferOf(*m_, *id)->State == StateDone; }));
  EXPECT_FALSE(transferOf(*m_, *id)->Pasted);
  m_->Handle(proto::FileID(proto::type::FilePasted, o.Batch + 1, ""));  // another batch
  EXPECT_FALSE(transferOf(*m_, *id)->Pasted);
  m_->Handle(proto::FileID(proto::type::FilePasted, o.Batch, ""));
  EXPECT_TRUE(transferOf(*m_, *id)->Pasted);
  EXPECT_TRUE(transferOf(*m_, *id)->Paste);

  auto id2 = m_->SendToPaste({dir_ / "b"});
  ASSERT_TRUE(id2.ok());
  proto::FileOffer o2 = offer(2);
  m_->Handle(proto::FileID(proto::type::FilePasted, o2.Batch, "the clipboard is busy"));
  EXPECT_FALSE(transferOf(*m_, *id2)->Pasted);
  EXPECT_EQ(transferOf(*m_, *id2)->PasteErr, "the clipboard is busy");
}

}  // namespace
}  // namespace qm::files
