// The data channel over two real SCTP associations joined in memory, where the test decides
// when each side's packets arrive: what the opening side sends at once is never lost, however
// it reaches the other side.
#include "rtc/data_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/signal.h"
#include "support/eventually.h"

namespace qm::rtc {
namespace {

using namespace std::chrono_literals;

// Side 0 opens the channel, side 1 accepts it. Packets wait in `to[i]` until Deliver.
struct Pair {
  std::mutex mu;
  std::deque<Bytes> to[2];
  std::shared_ptr<DataChannel> ch[2];
  std::shared_ptr<SctpAssociation> sctp[2];
  std::atomic<bool> open[2] = {false, false};

  Pair() {
    for (int i = 0; i < 2; i++) {
      DataChannel::Handlers h;
      h.open = [this, i] { open[i] = true; };
      ch[i] = std::make_shared<DataChannel>("quillomar", i == 0, std::move(h));
      SctpAssociation::Handlers sh;
      DataChannel* c = ch[i].get();
      sh.up = [c] { c->OnUp(); };
      sh.down = [c] { c->OnDown(); };
      sh.reset = [c](uint16_t s) { c->OnReset(s); };
      const int other = 1 - i;
      sctp[i] = std::make_shared<SctpAssociation>(
          [this, other](const uint8_t* p, size_t n) {
            std::lock_guard<std::mutex> lk(mu);
            to[other].emplace_back(p, p + n);
            return true;
          },
          std::move(sh));
      ch[i]->Attach(sctp[i]);
    }
    ch[0]->SetStream(0);
  }
  ~Pair() {
    for (auto& s : sctp) s->Close();
  }

  Error Start() {
    for (int i = 0; i < 2; i++) {
      if (Error e = sctp[i]->Start(5000, 5000, 30s)) return e;
    }
    return {};
  }

  // Hands side `i` every packet waiting for it, then lets its channel look, as the connection's
  // loop does after each packet; with `together`, all of them before it looks.
  void Deliver(int i, bool together = false) {
    std::deque<Bytes> got;
    {
      std::lock_guard<std::mutex> lk(mu);
      got.swap(to[i]);
    }
    for (const Bytes& p : got) {
      sctp[i]->OnPacket(p.data(), p.size());
      if (!together && !ch[i]->IsOpen()) ch[i]->PumpUntilOpen();
    }
    if (together && !ch[i]->IsOpen()) ch[i]->PumpUntilOpen();
  }
  size_t Waiting(int i) {
    std::lock_guard<std::mutex> lk(mu);
    return to[i].size();
  }
};

TEST(DataChannelPair, WhatTheOpenerSendsBehindItsOpenArrivesHoweverItComes) {
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "the OPEN and the message reach the other side together" : "one packet at a time");
    Pair p;
    ASSERT_FALSE(p.Start());
    // The handshake, until the opener's channel opens (it sends its OPEN as it does).
    ASSERT_TRUE(test::Eventually([&] {
      p.Deliver(0);
      if (!p.ch[0]->IsOpen()) p.ch[0]->PumpUntilOpen();
      if (p.ch[0]->IsOpen()) return true;
      p.Deliver(1);
      return false;
    }, 10s));
    // The opener speaks at once, before the other side has seen its OPEN.
    const Bytes first = {1, 2, 3, 4, 5};
    ASSERT_FALSE(p.ch[0]->Write(first));
    ASSERT_TRUE(test::Eventually([&] { return p.Waiting(1) > 0; }, 5s));
    ASSERT_TRUE(test::Eventually([&] {
      p.Deliver(1, together);
      return p.ch[1]->IsOpen();
    }, 5s));
    // Read waits without a deadline: a lost message must fail the test, not hang it.
    Signal done;
    std::thread guard([&] {
      if (!done.WaitFor(5s)) p.ch[1]->Close();
    });
    Bytes buf(64);
    auto n = p.ch[1]->Read(buf);
    done.Close();
    guard.join();
    ASSERT_TRUE(n.ok()) << n.error().Message();
    buf.resize(*n);
    EXPECT_EQ(buf, first);
  }
}

}  // namespace
}  // namespace qm::rtc
