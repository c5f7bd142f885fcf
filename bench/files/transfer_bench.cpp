// Throughput of one large file sent from a viewer's Manager to a host's over the in-memory
// channel (1 MiB buffer per direction), beside the channel's own throughput for messages of the
// same size. Figures are bytes per second of file data.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "files/manager.h"
#include "rtc/conn.h"
#include "rtc/peer.h"
#include "platform/folders.h"
#include "support/message_pipe.h"

namespace qm::files {
namespace {

constexpr int64_t kFileBytes = 256 << 20;

// A fresh root for the run's folders, and the file to send in it.
struct Setup {
  std::string root;
  std::string file;
  Setup() {
    char tmpl[] = "/tmp/qm-files-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv(platform::kRootVariable, root.c_str(), 1);
    file = root + "/big.bin";
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<uint64_t> block(1 << 17);
    for (int64_t done = 0; done < kFileBytes; done += static_cast<int64_t>(block.size() * 8)) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  ~Setup() { std::filesystem::remove_all(root); }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Sends `file` from `viewer` and waits until the batch has ended; the error text when it did not
// end done.
std::string sendAndWait(Manager& viewer, const std::string& file, Transfer* t) {
  if (Error e = viewer.SendFiles({file})) return e.Message();
  for (;;) {
    *t = viewer.Transfers().at(0);
    if (t->State >= StateDone) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return t->State == StateDone ? "" : t->Err;
}

void BM_ManagerTransfer(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    test::MessagePipe pipe;
    Options vo, ho;
    vo.Send = pipe.Sender(0);
    vo.Buffered = pipe.BufferedOf(0);
    vo.Done = pipe.Done();
    ho.Send = pipe.Sender(1);
    ho.Buffered = pipe.BufferedOf(1);
    ho.Unasked = true;
    ho.Done = pipe.Done();
    auto viewer = Manager::New(vo);
    auto host = Manager::New(ho);
    pipe.Start(0, [&](const Bytes& m) { viewer->Handle(m); });
    pipe.Start(1, [&](const Bytes& m) { host->Handle(m); });

    auto start = std::chrono::steady_clock::now();
    Transfer t;
    std::string err = sendAndWait(*viewer, s.file, &t);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    pipe.Close();
    viewer.reset();
    host.reset();
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    std::filesystem::remove(t.Folder + "/big.bin");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_ManagerTransfer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The same over a real data channel between two peers of this process (inside the test network
// namespace: unshare --net -- scripts/netns-run build/bench/files_bench), beside the channel's
// own throughput for a stream of 1 MiB messages on the same pair of peers.
struct RealPair {
  std::shared_ptr<rtc::Conn> a, b;
};

RealPair* realPair() {
  static RealPair* p = []() -> RealPair* {
    if (!getenv("QUILLOMAR_NETNS")) return nullptr;
    rtc::Config cfg;
    auto off = rtc::Offer(cfg);
    if (!off.ok()) return nullptr;
    auto ans = rtc::Answer(cfg, off->sdp);
    if (!ans.ok() || off->peer->SetAnswer(ans->sdp)) return nullptr;
    auto ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
    auto a = off->peer->Wait(ctx);
    auto b = ans->peer->Wait(ctx);
    if (!a.ok() || !b.ok()) return nullptr;
    return new RealPair{*a, *b};
  }();
  return p;
}

void BM_RawChannel1MiB(benchmark::State& state) {
  RealPair* p = realPair();
  if (!p) {
    state.SkipWithError("needs the test network namespace (scripts/netns-run)");
    return;
  }
  const Bytes msg(1 << 20, 0x5a);
  for (auto _ : state) {
    const int n = 256;  // as many bytes as the file
    std::thread reader([&] {
      for (int i = 0; i < n; ++i) {
        if (!p->b->Recv().ok()) return;
      }
    });
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (p->a->Send(msg)) break;
    }
    reader.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_RawChannel1MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ManagerTransferRealChannel(benchmark::State& state) {
  RealPair* p = realPair();
  if (!p) {
    state.SkipWithError("needs the test network namespace (scripts/netns-run)");
    return;
  }
  Setup& s = setup();
  for (auto _ : state) {
    Options vo, ho;
    vo.Send = [c = p->a](std::span<const uint8_t> m) { return c->Send(m); };
    vo.Buffered = [c = p->a] { return static_cast<int64_t>(c->Buffered()); };
    ho.Send = [c = p->b](std::span<const uint8_t> m) { return c->Send(m); };
    ho.Buffered = [c = p->b] { return static_cast<int64_t>(c->Buffered()); };
    ho.Unasked = true;
    auto viewer = Manager::New(vo);
    auto host = Manager::New(ho);
    std::atomic<bool> stop{false};
    // Each side's receive loop; a message of one byte ends it.
    auto loop = [&](rtc::Conn& c, Manager& m) {
      while (!stop) {
        auto r = c.Recv();
        if (!r.ok() || r->size() == 1) return;
        m.Handle(*r);
      }
    };
    std::thread hostLoop([&] { loop(*p->b, *host); });
    std::thread viewerLoop([&] { loop(*p->a, *viewer); });
    auto start = std::chrono::steady_clock::now();
    Transfer t;
    std::string err = sendAndWait(*viewer, s.file, &t);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    stop = true;
    const Bytes end{0};
    (void)p->a->Send(end);
    (void)p->b->Send(end);
    hostLoop.join();
    viewerLoop.join();
    viewer.reset();
    host.reset();
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    std::filesystem::remove(t.Folder + "/big.bin");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_ManagerTransferRealChannel)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The channel alone: chunk-sized messages from one end to a handler that only counts them.
void BM_PipeOnly(benchmark::State& state) {
  const size_t size = 15365;
  const int64_t messages = kFileBytes / 15360;
  Bytes msg(size, 0x22);
  for (auto _ : state) {
    test::MessagePipe pipe;
    std::atomic<int64_t> got{0};
    Signal all;
    pipe.Start(1, [&](const Bytes&) {
      if (++got == messages) all.Close();
    });
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < messages; ++i) pipe.Send(0, msg);
    all.Wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * messages * 15360);
}
BENCHMARK(BM_PipeOnly)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::files

BENCHMARK_MAIN();
