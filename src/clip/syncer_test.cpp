#include "clip/syncer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/queue.h"

namespace qm::clip {
namespace {

using namespace std::chrono_literals;

// A board in memory: what a local program copies, what the Syncer writes, and how often it
// was read.
class MemoryBoard final : public Board {
 public:
  std::optional<std::string> ReadText() override {
    ++reads;
    if (unreadable) return std::nullopt;
    return text;
  }
  uint32_t Seq() override { return seq; }
  Error WriteText(const std::string& t) override {
    if (refuse) return Error::New("clipboard: the text was refused");
    text = t;
    ++seq;
    ++writes;
    return {};
  }

  // A local program copies `t`.
  void Copy(const std::string& t) {
    text = t;
    ++seq;
  }

  std::string text;
  uint32_t seq = 1;
  int reads = 0;
  int writes = 0;
  bool unreadable = false;
  bool refuse = false;
};

class SyncerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Syncer> make(bool sendFirst) {
    return New(
        &board, [this](const std::string& t) { sent.push_back(t); }, [this] { return active; }, sendFirst, 0ms,
        clock);
  }

  MemoryBoard board;
  FakeClock clock;
  bool active = true;
  std::vector<std::string> sent;
};

TEST_F(SyncerTest, LocalTextIsSentWithinTheSizeBoundsAndEachChangeIsHandledOnce) {
  struct Case {
    size_t size;
    bool sent;
  } cases[] = {{1, true}, {kMaxSyncText, true}, {kMaxSyncText + 1, false}, {0, false}};
  auto s = make(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    sent.clear();
    board.Copy(std::string(c.size, 'x'));
    s->Step();
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(sent[0].size(), c.size);
    }
    // Handled either way: unchanged board, no second read.
    int reads = board.reads;
    s->Step();
    EXPECT_EQ(board.reads, reads);
    EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
  }
}

TEST_F(SyncerTest, AnUnchangedBoardIsNotRead) {
  auto s = make(false);
  for (int i = 0; i < 5; ++i) s->Step();
  EXPECT_EQ(board.reads, 0);
  EXPECT_TRUE(sent.empty());
}

TEST_F(SyncerTest, ReceivedTextIsWrittenAndNeverSentBack) {
  auto s = make(false);
  s->Receive("from the other side");
  EXPECT_EQ(board.text, "from the other side");
  s->Step();
  EXPECT_TRUE(sent.empty());
  // Copying the same text again locally is not news either.
  board.Copy("from the other side");
  s->Step();
  EXPECT_TRUE(sent.empty());
  // Something else is.
  board.Copy("mine");
  s->Step();
  EXPECT_EQ(sent, std::vector<std::string>{"mine"});
}

TEST_F(SyncerTest, ReceivedTextOutsideTheBoundsIsIgnored) {
  auto s = make(false);
  s->Receive("");
  s->Receive(std::string(kMaxSyncText + 1, 'y'));
  EXPECT_EQ(board.writes, 0);
  s->Receive(std::string(kMaxSyncText, 'y'));
  EXPECT_EQ(board.writes, 1);
  EXPECT_EQ(board.text.size(), kMaxSyncText);
}

TEST_F(SyncerTest, TextReceivedWhileInactiveWaitsForTheNextActiveStep) {
  auto s = make(false);
  active = false;
  s->Receive("later");
  s->Step();
  EXPECT_EQ(board.writes, 0);
  active = true;
  s->Step();
  EXPECT_EQ(board.text, "later");
  s->Step();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(board.writes, 1);
}

TEST_F(SyncerTest, ALocalCopyAfterThePendingTextArrivedWins) {
  auto s = make(false);
  active = false;
  s->Receive("remote");
  clock.Advance(1s);
  board.Copy("local");
  s->Step();  // observes the local change while inactive
  active = true;
  s->Step();
  EXPECT_EQ(sent, std::vector<std::string>{"local"});
  EXPECT_EQ(board.text, "local");
  EXPECT_EQ(board.writes, 0);
}

TEST_F(SyncerTest, ALocalCopyBeforeThePendingTextArrivedLoses) {
  auto s = make(false);
  active = false;
  board.Copy("local");
  s->Step();  // the change is seen before the text arrives
  clock.Advance(1s);
  s->Receive("remote");
  active = true;
  s->Step();
  EXPECT_EQ(board.text, "remote");
  EXPECT_TRUE(sent.empty());
  s->Step();
  EXPECT_TRUE(sent.empty());
}

TEST_F(SyncerTest, OfTwoPendingTextsOnlyTheLaterIsWritten) {
  auto s = make(false);
  active = false;
  s->Receive("first");
  clock.Advance(1s);
  s->Receive("second");
  active = true;
  s->Step();
  EXPECT_EQ(board.text, "second");
  EXPECT_EQ(board.writes, 1);
}

TEST_F(SyncerTest, ALocalChangeWhileInactiveIsSentWhenSyncingResumes) {
  auto s = make(false);
  active = false;
  board.Copy("meanwhile");
  s->Step();
  EXPECT_EQ(board.reads, 0);
  active = true;
  s->Step();
  EXPECT_EQ(sent, std::vector<std::string>{"meanwhile"});
}

TEST_F(SyncerTest, TextAlreadyThereIsSentOnlyWithSendFirst) {
  board.Copy("before the session");
  {
    auto s = make(false);
    s->Step();
    s->Step();
    EXPECT_TRUE(sent.empty());
    board.Copy("before the session");  // copied again
    s->Step();
    EXPECT_EQ(sent, std::vector<std::string>{"before the session"});
  }
  sent.clear();
  {
    active = false;
    auto s = make(true);
    s->Step();
    EXPECT_TRUE(sent.empty());
    active = true;
    s->Step();
    EXPECT_EQ(sent, std::vector<std::string>{"before the session"});
  }
}

TEST_F(SyncerTest, SendFirstSendsNothingWhenTheBoardNumberIsZero) {
  board.text = "there";
  board.seq = 0;
  auto s = make(true);
  s->Step();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(board.reads, 0);
}

TEST_F(SyncerTest, AFailedReadCountsTheChangeAsHandled) {
  auto s = make(false);
  board.unreadable = true;
  board.Copy("cannot read");
  s->Step();
  board.unreadable = false;
  s->Step();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(board.reads, 1);
  board.Copy("can read");
  s->Step();
  EXPECT_EQ(sent, std::vector<std::string>{"can read"});
}

TEST_F(SyncerTest, AFailedWriteLosesTheTextAndLaterChangesGoOnNormally) {
  auto s = make(false);
  board.refuse = true;
  s->Receive("lost");
  board.refuse = false;
  s->Step();
  EXPECT_EQ(board.text, "");
  EXPECT_TRUE(sent.empty());
  // Not recorded as written: copying it here is news.
  board.Copy("lost");
  s->Step();
  EXPECT_EQ(sent, std::vector<std::string>{"lost"});
}

// Run's poller and the test thread share the board, so the board locks.
class LockedBoard final : public Board {
 public:
  std::optional<std::string> ReadText() override {
    std::lock_guard<std::mutex> lk(m);
    return text;
  }
  uint32_t Seq() override {
    std::lock_guard<std::mutex> lk(m);
    return seq;
  }
  Error WriteText(const std::string&) override { return Error::New("not here"); }
  void Copy(const std::string& t) {
    std::lock_guard<std::mutex> lk(m);
    text = t;
    ++seq;
  }

 private:
  std::mutex m;
  std::string text;
  uint32_t seq = 1;
};

TEST(SyncerRun, StepsAtOnceAndEndsWhenDoneCloses) {
  LockedBoard board;
  board.Copy("at start");
  Signal got;
  auto s = New(&board, [&](const std::string&) { got.Close(); }, nullptr, true, std::chrono::hours(1));
  Signal done;
  std::thread t([&] { s->Run(done); });
  EXPECT_TRUE(got.WaitFor(5s));  // long before the first interval ends
  done.Close();
  t.join();
}

TEST(SyncerRun, PollsEveryInterval) {
  LockedBoard board;
  Queue<std::string> sent(8);
  auto s = New(&board, [&](const std::string& t) { sent.TryPut(t); }, nullptr, false, 5ms);
  Signal done;
  std::thread t([&] { s->Run(done); });
  for (const char* text : {"one", "two", "three"}) {
    board.Copy(text);
    EXPECT_EQ(sent.GetUntil(After(5s)).value_or(""), text);
  }
  done.Close();
  t.join();
}

}  // namespace
}  // namespace qm::clip
