// The data channel over two real SCTP associations joined in memory, where the test decides
// when each side's packets arrive: what the opening side sends at once is never lost, however
// it reaches the other side; a reader that falls behind holds the rest in the association
// until it has made room; acknowledgements go back for every few packets; and each side's
// timers are due when what its packets show needs them, and otherwise only for its heartbeats.
#include "rtc/data_channel.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/signal.h"
#include "rtc/testing.h"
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
  std::atomic<int> room[2] = {0, 0};  // times the reader asked for more

  Pair() {
    for (int i = 0; i < 2; i++) {
      DataChannel::Handlers h;
      h.open = [this, i] { open[i] = true; };
      h.room = [this, i] { ++room[i]; };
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

  // Hands side `i` every packet waiting for it, then lets its channel take what they completed,
  // as the connection's loop does before it waits; with `together`, all of them before it takes.
  void Deliver(int i, bool together = false) {
    std::deque<Bytes> got;
    {
      std::lock_guard<std::mutex> lk(mu);
      got.swap(to[i]);
    }
    for (const Bytes& p : got) {
      sctp[i]->OnPacket(p.data(), p.size());
      if (!together) Take(i);
    }
    if (together) Take(i);
  }
  void Take(int i) {
    ch[i]->Pump();
    ch[i]->WakeReader();
  }
  size_t Waiting(int i) {
    std::lock_guard<std::mutex> lk(mu);
    return to[i].size();
  }
  // Packets waiting for side `i` whose first chunk is of `type`.
  size_t WaitingOf(int i, uint8_t type) {
    std::lock_guard<std::mutex> lk(mu);
    size_t n = 0;
    for (const Bytes& p : to[i]) n += p.size() > 12 && p[12] == type;
    return n;
  }
  // Runs both sides' packets and timers, `look` seeing each packet before it is delivered (it
  // may change it), until `done` or the time is up.
  template <class Look, class Done>
  void RunUntil(Look look, Done done, std::chrono::milliseconds limit) {
    const TimePoint end = SteadyClock::now() + limit;
    while (!done() && SteadyClock::now() < end) {
      if (Waiting(0) || Waiting(1)) {
        for (int i = 0; i < 2; i++) {
          std::lock_guard<std::mutex> lk(mu);
          for (Bytes& packet : to[i]) look(i, packet);
        }
        Deliver(0);
        Deliver(1);
        continue;
      }
      std::this_thread::sleep_until(std::min({sctp[0]->NextTimer(), sctp[1]->NextTimer(), end}));
      for (auto& s : sctp) s->OnTimer();
    }
  }
  // Both sides' packets, and their timers as they fall due soon (a delayed acknowledgement),
  // until nothing moves.
  void Settle() {
    for (int round = 0; round < 1000; round++) {
      if (Waiting(0) || Waiting(1)) {
        Deliver(0);
        Deliver(1);
        continue;
      }
      const TimePoint due = std::min(sctp[0]->NextTimer(), sctp[1]->NextTimer());
      if (due > SteadyClock::now() + 100ms) return;
      std::this_thread::sleep_until(due);
      for (auto& s : sctp) s->OnTimer();
    }
  }
  // The handshake and the channel's opening, both ways.
  ::testing::AssertionResult Open() {
    if (Error e = Start()) return ::testing::AssertionFailure() << e.Message();
    for (int round = 0; round < 100 && !(ch[0]->IsOpen() && ch[1]->IsOpen() && !Waiting(0) && !Waiting(1)); round++) {
      Deliver(0);
      Take(0);
      Deliver(1);
      Take(1);
    }
    if (!ch[0]->IsOpen() || !ch[1]->IsOpen()) return ::testing::AssertionFailure() << "the channel did not open";
    return ::testing::AssertionSuccess();
  }
};

constexpr uint8_t kDataChunk = 0, kSackChunk = 3;

// Reads one message of side `i` with a guard that ends a read that would wait for ever.
Result<Bytes> ReadOne(Pair& p, int i) {
  Signal done;
  std::thread guard([&] {
    if (!done.WaitFor(5s)) p.ch[i]->Close();
  });
  Bytes buf(DataChannel::kMaxMessage);
  auto n = p.ch[i]->Read(buf);
  done.Close();
  guard.join();
  if (!n.ok()) return n.error();
  buf.resize(*n);
  return buf;
}

TEST(DataChannelPair, WhatTheOpenerSendsBehindItsOpenArrivesHoweverItComes) {
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "the OPEN and the message reach the other side together" : "one packet at a time");
    Pair p;
    ASSERT_FALSE(p.Start());
    // The handshake, until the opener's channel opens (it sends its OPEN as it does).
    ASSERT_TRUE(test::Eventually([&] {
      p.Deliver(0);
      p.Take(0);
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


TEST(DataChannelPair, AReaderThatFallsBehindLeavesTheRestInTheAssociationUntilItMakesRoom) {
  Pair p;
  ASSERT_TRUE(p.Open());
  // Twice what the inbox holds, in messages of 20,000 bytes, each its own mark.
  constexpr int kCount = int(2 * DataChannel::kInboxBytes / 20000) + 1;
  for (int k = 0; k < kCount; k++) {
    Bytes m(20000, uint8_t(k));
    ASSERT_FALSE(p.ch[0]->Write(m)) << k;
    p.Settle();
  }
  EXPECT_EQ(p.room[1].load(), 0);
  // The inbox is full and the loop stopped taking: what the reader takes first makes room.
  for (int k = 0; k < kCount; k++) {
    if (p.room[1].exchange(0) > 0) p.Take(1);  // as the loop does when asked
    auto m = ReadOne(p, 1);
    ASSERT_TRUE(m.ok()) << k << ": " << m.error().Message();
    ASSERT_EQ(m->size(), 20000u) << k;
    ASSERT_EQ((*m)[0], uint8_t(k)) << "out of order at " << k;
    p.Settle();
  }
}

TEST(DataChannelPair, AReceiverAcknowledgesEveryFewPacketsNotEverySecond) {
  Pair p;
  ASSERT_TRUE(p.Open());
  // About one packet per message, in flights as the congestion window allows; the timers run
  // as they fall due, so the acknowledgements a flight's tail waits for come too.
  for (int k = 0; k < 200; k++) ASSERT_FALSE(p.ch[0]->Write(Bytes(1100, uint8_t(k))));
  size_t packets = 0, sacks = 0;
  for (int round = 0; round < 2000; round++) {
    if (p.Waiting(1)) {
      packets += p.WaitingOf(1, kDataChunk);
      p.Deliver(1, true);
      continue;
    }
    if (p.Waiting(0)) {
      sacks += p.WaitingOf(0, kSackChunk);
      p.Deliver(0);
      continue;
    }
    const TimePoint due = std::min(p.sctp[0]->NextTimer(), p.sctp[1]->NextTimer());
    if (due > SteadyClock::now() + 100ms) break;
    std::this_thread::sleep_until(due);
    for (auto& s : p.sctp) s->OnTimer();
  }
  ASSERT_GE(packets, 150u);
  EXPECT_LE(sacks, packets / SctpAssociation::kSackEvery + 20) << packets << " packets";
  EXPECT_LT(sacks, packets / 2) << packets << " packets";
  for (int k = 0; k < 200; k++) {
    auto m = ReadOne(p, 1);
    ASSERT_TRUE(m.ok()) << k << ": " << m.error().Message();
    ASSERT_EQ((*m)[0], uint8_t(k));
  }
}

// When each side next needs its timers: from what its packets showed, and otherwise at half
// the heartbeat interval (30 s here).
TEST(DataChannelPair, TimersAreDueForWhatThePacketsShowAndOtherwiseForTheHeartbeat) {
  Pair p;
  ASSERT_TRUE(p.Open());
  auto in = [](TimePoint t) { return t - SteadyClock::now(); };
  // Established and quiet on both sides.
  p.Settle();
  for (int i = 0; i < 2; i++) {
    p.sctp[i]->OnTimer();
    EXPECT_GT(in(p.sctp[i]->NextTimer()), 10s) << "side " << i;
  }
  // One packet of data: the sender waits for its acknowledgement, the receiver owes one.
  const TimePoint before = SteadyClock::now();
  ASSERT_FALSE(p.ch[0]->Write(Bytes(100, 7)));
  ASSERT_EQ(p.WaitingOf(1, kDataChunk), 1u);
  EXPECT_LE(p.sctp[0]->NextTimer(), SteadyClock::now() + 1100ms) << "the retransmission";
  p.Deliver(1);
  const TimePoint after = SteadyClock::now();
  const TimePoint sack = p.sctp[1]->NextTimer();
  EXPECT_GE(sack, before + 20ms);
  EXPECT_LE(sack, after + 25ms);
  EXPECT_EQ(p.WaitingOf(0, kSackChunk), 0u) << "one packet is acknowledged late";
  // At that time the acknowledgement goes, and the receiver is quiet again.
  std::this_thread::sleep_until(sack);
  p.sctp[1]->OnTimer();
  EXPECT_EQ(p.WaitingOf(0, kSackChunk), 1u);
  EXPECT_GT(in(p.sctp[1]->NextTimer()), 10s);
  // The sender, acknowledged, has nothing left to retransmit.
  p.Deliver(0);
  EXPECT_GT(in(p.sctp[0]->NextTimer()), 10s);
  auto m = ReadOne(p, 1);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(*m, Bytes(100, 7));
}

// The stack's own timer can send an acknowledgement while a packet of data is on its way in
// (as the packet is handed over, before the stack has taken it): that acknowledgement covers
// only what came before, and the packet still gets one of its own on time.
TEST(DataChannelPair, DataTakenInJustAfterAnAcknowledgementWentIsStillAcknowledgedOnTime) {
  Pair p;
  ASSERT_TRUE(p.Open());
  p.Settle();
  for (auto& s : p.sctp) s->OnTimer();
  auto in = [](TimePoint t) { return t - SteadyClock::now(); };
  ASSERT_FALSE(p.ch[0]->Write(Bytes(100, 1)));
  ASSERT_EQ(p.WaitingOf(1, kDataChunk), 1u);
  p.Deliver(1);
  ASSERT_FALSE(p.ch[0]->Write(Bytes(100, 2)));
  ASSERT_EQ(p.WaitingOf(1, kDataChunk), 1u);
  // The first packet's acknowledgement falls due before the loop looks at the timers, so it
  // goes as the second packet is handed over.
  std::this_thread::sleep_for(40ms);
  p.Deliver(1);
  ASSERT_EQ(p.WaitingOf(0, kSackChunk), 1u);
  const TimePoint due = p.sctp[1]->NextTimer();
  ASSERT_LT(in(due), 30ms) << "the second packet's acknowledgement";
  std::this_thread::sleep_until(due);
  p.sctp[1]->OnTimer();
  EXPECT_EQ(p.WaitingOf(0, kSackChunk), 2u);
  // Both acknowledged: the sender has nothing left to retransmit, the receiver owes nothing.
  p.Deliver(0);
  EXPECT_GT(in(p.sctp[0]->NextTimer()), 10s);
  EXPECT_GT(in(p.sctp[1]->NextTimer()), 10s);
  for (uint8_t k : {1, 2}) {
    auto m = ReadOne(p, 1);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(*m, Bytes(100, k));
  }
}

// Every packet either side sends carries the checksum the stack's own code gives it, whoever
// computes it.
TEST(DataChannelPair, EveryPacketCarriesTheChecksumTheStackWouldGiveIt) {
  Pair p;
  size_t seen = 0, wrong = 0;
  auto look = [&](int, Bytes& packet) {
    if (packet.size() < 12) return;
    Bytes zeroed = packet;
    std::fill(zeroed.begin() + 8, zeroed.begin() + 12, uint8_t(0));
    const uint32_t theirs = usrsctp_crc32c(zeroed.data(), zeroed.size());
    uint32_t carried;
    std::memcpy(&carried, packet.data() + 8, 4);
    seen++;
    wrong += carried != theirs;
    if (testing::OwnChecksum()) wrong += testing::Checksum(packet.data(), packet.size()) != theirs;
  };
  ASSERT_FALSE(p.Start());
  p.RunUntil(look, [&] { return p.ch[0]->IsOpen() && p.ch[1]->IsOpen(); }, 5s);
  ASSERT_TRUE(p.ch[0]->IsOpen() && p.ch[1]->IsOpen());
  // Messages of many lengths, so the packets end at every offset of the checksum's steps.
  for (size_t n = 1; n <= 40; n++) ASSERT_FALSE(p.ch[n % 2]->Write(Bytes(n * 37, uint8_t(n))));
  p.RunUntil(look, [&] { return !p.Waiting(0) && !p.Waiting(1); }, 5s);
  EXPECT_GT(seen, 40u);
  EXPECT_EQ(wrong, 0u) << "of " << seen << " packets";
}

// A packet damaged on its way is dropped, as a packet whose checksum does not match must be:
// the message comes whole, retransmitted.
TEST(DataChannelPair, ADamagedPacketIsDroppedAndItsDataComesWholeAgain) {
  struct Case {
    const char* what;
    size_t at;  // from the packet's end; the checksum's own bytes from its start
    bool fromEnd;
  };
  for (const Case& c : {Case{"a byte of the message", 1, true}, Case{"the checksum", 9, false}}) {
    SCOPED_TRACE(c.what);
    Pair p;
    ASSERT_TRUE(p.Open());
    const Bytes sent(900, uint8_t(7));
    ASSERT_FALSE(p.ch[0]->Write(sent));
    ASSERT_EQ(p.WaitingOf(1, kDataChunk), 1u);
    {
      std::lock_guard<std::mutex> lk(p.mu);
      Bytes& packet = p.to[1].front();
      packet[c.fromEnd ? packet.size() - c.at : c.at] ^= 0x20;
    }
    p.Deliver(1);
    size_t retransmitted = 0;
    p.RunUntil([&](int i, Bytes& packet) { retransmitted += i == 1 && packet.size() > 12 && packet[12] == kDataChunk; },
               [&] { return retransmitted > 0 && !p.Waiting(1); }, 5s);
    ASSERT_GT(retransmitted, 0u) << "the sender never sent the data again";
    auto m = ReadOne(p, 1);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(*m, sent);
  }
}

}  // namespace
}  // namespace qm::rtc
