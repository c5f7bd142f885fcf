// What a session sends off its receive loop (Pongs, clipboard texts) while the viewer is not
// reading: bounded, in order, and never a thread per message.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "clip/board.h"
#include "host/host.h"
#include "proto/messages.h"
#include "rtc/pipe.h"
#include "support/conn_inbox.h"
#include "support/eventually.h"
#include "support/host_desk.h"
#include "support/log_lines.h"

namespace qm::host {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A clipboard in memory that remembers how often each text was read.
class Board final : public clip::Board {
 public:
  std::optional<std::string> ReadText() override {
    std::lock_guard<std::mutex> lk(m_);
    ++reads_[text_];
    return text_;
  }
  uint32_t Seq() override {
    std::lock_guard<std::mutex> lk(m_);
    return seq_;
  }
  Error WriteText(const std::string& t) override {
    std::lock_guard<std::mutex> lk(m_);
    text_ = t;
    ++seq_;
    return {};
  }
  void Copy(const std::string& t) { (void)WriteText(t); }
  std::string Text() {
    std::lock_guard<std::mutex> lk(m_);
    return text_;
  }
  int Reads(const std::string& t) {
    std::lock_guard<std::mutex> lk(m_);
    return reads_[t];
  }

 private:
  std::mutex m_;
  std::string text_;
  uint32_t seq_ = 1;
  std::map<std::string, int> reads_;
};

class HostSends : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.Identity = *identity::Generate();
    o.Password = [] { return std::string("pw"); };
    o.AllowInput = [] { return true; };
    o.Hostname = "desk";
    o.Logf = logs.logf();
    o.Clock = &desk.clock;
    o.Seams = desk.Seams();
    o.Clipboard = &board;
    o.CopiedFiles = [] { return std::vector<std::string>{}; };
    host = std::make_unique<Host>(o);
    host->Start();
    std::tie(hostEnd, viewerEnd) = rtc::Pipe();
    serving = std::thread([this] { host->serveConn("viewer", hostEnd); });
  }
  void TearDown() override {
    viewerEnd->Close();
    serving.join();
    inbox.reset();
    host.reset();
  }

  // A Pong larger than the channel's high-water mark that the viewer does not read: the
  // session's sends wait behind it from now on.
  void Stall() {
    Bytes ping(1536 * 1024, 7);
    ping[0] = proto::type::Ping;
    ASSERT_FALSE(viewerEnd->Send(ping));
    ASSERT_TRUE(Eventually([&] { return hostEnd->Buffered() > rtc::kSendHighWater; }));
  }

  // Sends clipboard text to the host, and waits until its receive loop handled it (and
  // everything the viewer sent before).
  void Passed(const std::string& marker) {
    ASSERT_FALSE(viewerEnd->Send(proto::Text(proto::type::ClipboardToHost, marker)));
    ASSERT_TRUE(Eventually([&] { return board.Text() == marker; }));
  }

  // Starts reading; gives the clocks of the small Pongs and the clipboard texts that arrive
  // before a Pong to a last Ping (sent until one is answered).
  void Drain(std::vector<int64_t>* pongs, std::vector<std::string>* texts) {
    inbox = std::make_unique<test::Inbox>(viewerEnd);
    int64_t last = 1'000'000;
    ASSERT_TRUE(Eventually([&] {
      ++last;
      EXPECT_FALSE(viewerEnd->Send(proto::Ping(last)));
      while (auto m = inbox->Next(100ms)) {
        if ((*m)[0] == proto::type::ClipboardToViewer) {
          std::string t;
          EXPECT_TRUE(proto::ParseText(*m, &t));
          texts->push_back(t);
        }
        int64_t clock;
        if ((*m)[0] == proto::type::Pong && proto::ParsePong(*m, &clock)) {
          if (clock > 1'000'000) return true;
          pongs->push_back(clock);
        }
      }
      return false;
    }));
  }

  test::HostDesk desk;
  test::LogLines logs;
  Board board;
  std::unique_ptr<Host> host;
  std::shared_ptr<rtc::Conn> hostEnd, viewerEnd;
  std::thread serving;
  std::unique_ptr<test::Inbox> inbox;
};

TEST_F(HostSends, PingsFromAViewerThatDoesNotReadCostNoThreads) {
  Stall();
  const int before = threadCount();
  int peak = before;
  for (int i = 1; i <= 500; ++i) {
    ASSERT_FALSE(viewerEnd->Send(proto::Ping(i)));
    if (i % 50 == 0) peak = std::max(peak, threadCount());
  }
  Passed("after the pings");
  peak = std::max(peak, threadCount());
  EXPECT_LE(peak - before, 1) << "threads while 500 Pongs could not be sent";

  std::vector<int64_t> pongs;
  std::vector<std::string> texts;
  Drain(&pongs, &texts);
  // A few waited, in order; the rest were dropped, and said so once.
  ASSERT_FALSE(pongs.empty());
  EXPECT_LE(pongs.size(), 17u);
  for (size_t i = 0; i < pongs.size(); ++i) EXPECT_EQ(pongs[i], int64_t(i + 1));
  EXPECT_EQ(logs.CountPrefix("host: \"viewer\": dropped messages for the viewer, too many waiting: "), 1)
      << logs.Text();
}

TEST_F(HostSends, AWaitingClipboardTextIsReplacedByTheNewest) {
  Stall();
  ASSERT_FALSE(viewerEnd->Send(proto::Ping(1)));  // the Pong waits behind the large one
  for (std::string t : {"first", "second", "third"}) {
    board.Copy(t);
    ASSERT_TRUE(Eventually([&] { return board.Reads(t) > 0; })) << t;  // handed to the session
  }
  std::vector<int64_t> pongs;
  std::vector<std::string> texts;
  Drain(&pongs, &texts);
  EXPECT_EQ(texts, std::vector<std::string>{"third"});
  EXPECT_EQ(pongs, std::vector<int64_t>{1});
  EXPECT_EQ(logs.CountPrefix("host: \"viewer\": dropped"), 0) << logs.Text();
}

}  // namespace
}  // namespace qm::host
