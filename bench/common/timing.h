// Small helpers for benchmarks that print their own figures: run a body repeatedly and
// report the median and the 95th percentile.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace qm::bench {

struct Figures {
  double median_ms = 0;
  double p95_ms = 0;
  double min_ms = 0;
};

inline Figures Measure(int runs, const std::function<void()>& body, int warmup = 3) {
  for (int i = 0; i < warmup; ++i) body();
  std::vector<double> ms;
  ms.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.median_ms = ms[ms.size() / 2];
  f.p95_ms = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  f.min_ms = ms.front();
  return f;
}

// Runs `a` and `b` in turn `runs` times (after a warm-up of each): the figures of each side
// and the median of the per-turn ratios a / b.
struct Paired {
  Figures a, b;
  double medianRatio = 0;
};

inline Paired MeasurePaired(int runs, const std::function<void()>& a, const std::function<void()>& b) {
  for (int i = 0; i < 3; ++i) {
    a();
    b();
  }
  auto time = [](const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> ta, tb, ratio;
  for (int i = 0; i < runs; ++i) {
    // Alternate which side goes first, so neither always runs on a warmer cache.
    double x, y;
    if (i % 2) {
      y = time(b);
      x = time(a);
    } else {
      x = time(a);
      y = time(b);
    }
    ta.push_back(x);
    tb.push_back(y);
    ratio.push_back(x / y);
  }
  auto figures = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return Figures{v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.front()};
  };
  std::sort(ratio.begin(), ratio.end());
  return {figures(ta), figures(tb), ratio[ratio.size() / 2]};
}

inline void Print(const char* what, const Figures& f) {
  std::printf("%-58s median %9.3f ms   p95 %9.3f ms\n", what, f.median_ms, f.p95_ms);
}

}  // namespace qm::bench
