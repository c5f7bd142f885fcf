// What a settings save costs (every secret sealed again, the file flushed to disk) and what
// the re-read check adds to every user-facing call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "config/paths.h"
#include "platform/folders.h"

namespace {

struct Root {
  Root() {
    char tmpl[] = "/tmp/qm-config-bench-XXXXXX";
    path = mkdtemp(tmpl);
    setenv(qm::platform::kRootVariable, path.c_str(), 1);
  }
  ~Root() {
    unsetenv(qm::platform::kRootVariable);
    std::filesystem::remove_all(path);
  }
  std::string path;
};

std::shared_ptr<qm::config::Config> withPeers(int n) {
  auto c = qm::config::Load(*qm::config::DefaultPath()).config;
  for (int i = 0; i < n; ++i) {
    std::string id = std::to_string(10000000000000000000ull + i);
    (void)c->SavePeer({"computer " + std::to_string(i), id, "password" + std::to_string(i), {}});
  }
  return c;
}

void BM_Save(benchmark::State& state) {
  Root root;
  auto c = withPeers(static_cast<int>(state.range(0)));
  bool on = false;
  for (auto _ : state) {
    on = !on;
    if (c->SetAllowRemote(on)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_Save)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_PeersUnchanged(benchmark::State& state) {
  Root root;
  auto c = withPeers(100);
  for (auto _ : state) benchmark::DoNotOptimize(c->Peers());
}
BENCHMARK(BM_PeersUnchanged)->Unit(benchmark::kMicrosecond);

void BM_PeersAfterAnotherSave(benchmark::State& state) {
  Root root;
  auto a = withPeers(100);
  auto b = qm::config::Load(a->Path()).config;
  bool on = false;
  for (auto _ : state) {
    state.PauseTiming();
    on = !on;
    (void)a->SetAllowRemote(on);
    state.ResumeTiming();
    benchmark::DoNotOptimize(b->Peers());
  }
}
BENCHMARK(BM_PeersAfterAnotherSave)->Unit(benchmark::kMillisecond);

}  // namespace
