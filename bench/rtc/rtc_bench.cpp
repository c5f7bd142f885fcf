// Figures of the data channel between two peers of this process, over the test network
// namespace's veth pair: `unshare --net -- scripts/netns-run build/bench/rtc/rtc_bench`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "rtc/peer.h"

namespace qm::rtc {
namespace {

struct Pair {
  std::shared_ptr<Conn> a, b;
};

// Offer, answer and both open Conns, with no STUN servers.
Result<Pair> connect() {
  Config cfg;
  QM_ASSIGN_OR_RETURN(Negotiated off, Offer(cfg));
  QM_ASSIGN_OR_RETURN(Negotiated ans, Answer(cfg, off.sdp));
  QM_RETURN_IF_ERROR(off.peer->SetAnswer(ans.sdp));
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
  QM_ASSIGN_OR_RETURN(auto a, off.peer->Wait(ctx));
  QM_ASSIGN_OR_RETURN(auto b, ans.peer->Wait(ctx));
  return Pair{a, b};
}

Pair& shared() {
  static Pair p = [] {
    auto r = connect();
    if (!r.ok()) {
      fprintf(stderr, "rtc_bench: %s\n", r.error().Message().c_str());
      exit(1);
    }
    return *r;
  }();
  return p;
}

void BM_Throughput1MiB(benchmark::State& state) {
  Pair& p = shared();
  const Bytes msg(1 << 20, 0x5a);
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto m = p.b->Recv();
      if (!m.ok()) return;
      if (m->size() == 1) return;  // the end marker
      received += m->size();
    }
  });
  uint64_t sent = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (p.a->Send(msg)) {
      state.SkipWithError("send failed");
      break;
    }
    sent += msg.size();
  }
  const uint8_t end[1] = {1};
  (void)p.a->Send(end);
  reader.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["Mbit/s"] = received * 8.0 / secs / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(received.load()));
  if (received != sent) state.SkipWithError("lost data");
}
BENCHMARK(BM_Throughput1MiB)->Iterations(400)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RoundTrip100B(benchmark::State& state) {
  Pair& p = shared();
  const Bytes msg(100, 0x33);
  std::thread echo([&] {
    for (;;) {
      auto m = p.b->Recv();
      if (!m.ok() || m->empty()) return;
      if (p.b->Send(*m)) return;
    }
  });
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (p.a->Send(msg)) break;
    auto back = p.a->Recv();
    if (!back.ok()) break;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  (void)p.a->Send(Bytes{});
  echo.join();
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[us.size() * 95 / 100];
  }
}
BENCHMARK(BM_RoundTrip100B)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OfferToOpenConn(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto p = connect();
    if (!p.ok()) {
      state.SkipWithError(p.error().Message().c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    p->a->Close();
    p->b->Close();
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_OfferToOpenConn)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::rtc

int main(int argc, char** argv) {
  if (!getenv("QUILLOMAR_NETNS")) {
    fprintf(stderr, "rtc_bench: run it inside scripts/netns-run (it needs the veth test hosts)\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
