// One capture of a 1920x1080 screen, by desktop duplication after a change, by the screen copy,
// and by duplication when nothing changed (with the pointer still, and moving). Times are wall-clock: the copying happens partly in
// the X server. Run: build/bench/capture/capture_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "capture/capturer.h"
#include "platform/x11/fake_duplication.h"
#include "support/xclient.h"
#include "support/xserver.h"

namespace {

using namespace qm;

struct Screen {
  Screen() : server(1920, 1080, 24) {
    setenv("DISPLAY", server.display().c_str(), 1);
    client = std::make_unique<test::XClient>(server.display());
    client->Fill(0, 0, 1920, 1080, 0x336699);
    client->WarpPointer(960, 540);  // the pointer is drawn into every frame
  }
  test::Xvfb server;
  std::unique_ptr<test::XClient> client;
};

Screen& screen() {
  static Screen s;
  return s;
}

const capture::Display kScreen{0, 0, 0, 1920, 1080, false, "screen"};

void check(benchmark::State& state, const Result<capture::Frame>& f, const capture::Capturer& c, const char* method) {
  if (!f.ok()) state.SkipWithError(f.error().Message().c_str());
  if (c.Method() != method) state.SkipWithError(("captured with " + c.Method()).c_str());
}

// The capture that takes in a change: the server reports it unasked, so it may come in a
// capture or two after the one right behind the change.
Result<capture::Frame> captureChange(capture::Capturer& c) {
  for (int i = 0;; i++) {
    auto f = c.Capture(kScreen);
    if (!f.ok() || !f->Same || i == 1000) return f;
  }
}

void BM_CaptureChangedDuplication(benchmark::State& state) {
  Screen& s = screen();
  auto c = capture::New();
  if (!c.ok()) return state.SkipWithError(c.error().Message().c_str());
  (void)c->Capture(kScreen);
  uint32_t colour = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.client->Fill(10, 10, 1, 1, colour++ & 0xffffff);
    state.ResumeTiming();
    auto f = captureChange(*c);
    check(state, f, *c, "desktop duplication");
  }
}
BENCHMARK(BM_CaptureChangedDuplication)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CaptureScreenCopy(benchmark::State& state) {
  screen();
  // Graphics that cannot duplicate, and a clock that never reaches the retry: every frame is a copy.
  platform::FakeGraphics none;
  none.createFactory = platform::hr::kUnsupported;
  FakeClock clock;
  auto c = capture::New(capture::Backend{nullptr, &none, &clock});
  if (!c.ok()) return state.SkipWithError(c.error().Message().c_str());
  for (auto _ : state) {
    auto f = c->Capture(kScreen);
    check(state, f, *c, "GDI");
  }
}
BENCHMARK(BM_CaptureScreenCopy)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CaptureUnchanged(benchmark::State& state) {
  screen();
  auto c = capture::New();
  if (!c.ok()) return state.SkipWithError(c.error().Message().c_str());
  (void)c->Capture(kScreen);
  for (auto _ : state) {
    auto f = c->Capture(kScreen);
    check(state, f, *c, "desktop duplication");
  }
}
BENCHMARK(BM_CaptureUnchanged)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CaptureUnchangedPointerMoving(benchmark::State& state) {
  Screen& s = screen();
  auto c = capture::New();
  if (!c.ok()) return state.SkipWithError(c.error().Message().c_str());
  (void)c->Capture(kScreen);
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.client->MovePointer(900 + (i++ % 2) * 40, 540);
    state.ResumeTiming();
    auto f = captureChange(*c);
    check(state, f, *c, "desktop duplication");
  }
  s.client->WarpPointer(960, 540);
}
BENCHMARK(BM_CaptureUnchangedPointerMoving)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
