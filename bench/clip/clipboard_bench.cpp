// What one clipboard access costs over X11: the Syncer holds its lock across these.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "clip/board.h"
#include "platform/x11/clipboard.h"
#include "support/xclip.h"
#include "support/xserver.h"

namespace {

struct Desktop {
  qm::test::Xvfb server{640, 480};
  std::unique_ptr<qm::platform::Clipboard> clipboard = qm::platform::NewX11Clipboard(server.display());
  qm::clip::SystemBoard board{clipboard.get()};
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

// A poll step that finds nothing new reads only this.
void BM_Seq(benchmark::State& state) {
  auto& d = desktop();
  for (auto _ : state) benchmark::DoNotOptimize(d.board.Seq());
}
BENCHMARK(BM_Seq);

void BM_WriteText(benchmark::State& state) {
  auto& d = desktop();
  std::string text(static_cast<size_t>(state.range(0)), 'w');
  for (auto _ : state) {
    if (d.board.WriteText(text)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteText)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Reading what we own goes through the server like anyone's read (large texts piece by piece).
void BM_ReadOwnText(benchmark::State& state) {
  auto& d = desktop();
  std::string text(static_cast<size_t>(state.range(0)), 'r');
  if (d.board.WriteText(text)) state.SkipWithError("write failed");
  for (auto _ : state) {
    auto got = d.board.ReadText();
    if (!got || got->size() != text.size()) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadOwnText)->Arg(1 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

// Reading what another program (xclip) owns.
void BM_ReadOtherProgramsText(benchmark::State& state) {
  auto& d = desktop();
  std::string text(static_cast<size_t>(state.range(0)), 'o');
  qm::test::XclipCopy other(d.server.display(), text);
  uint32_t before = d.board.Seq();
  for (int i = 0; i < 1000 && (d.board.Seq() == before || !d.clipboard->HasText()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto _ : state) {
    auto got = d.board.ReadText();
    if (!got || got->size() != text.size()) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadOtherProgramsText)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
