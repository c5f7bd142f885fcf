// The main window's costs under Mesa's software renderer on an Xvfb display of its own:
//  - the time of one frame at 1920x1080 (laid out, drawn and shown), median of many, beside a
//    frame of the same window size that only fills its background;
//  - the CPU time the real program uses while its main window sits idle for 10 s, beside the
//    same window while the pointer sweeps over it (every move is input that asks for a frame).
#include <GL/gl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "core/app.h"
#include "platform/folders.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/xclient.h"
#include "support/xserver.h"
#include "ui/manager.h"
#include "ui/window.h"

using namespace qm;
using Clk = std::chrono::steady_clock;

namespace {

constexpr int kWarm = 10, kFrames = 200;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Frames of the main window at 1920x1080, each asked for right after the previous one.
double mainWindowFrame() {
  test::TempDir root;
  setenv(platform::kRootVariable, root.path().c_str(), 1);
  core::AppOptions ao;
  ao.Path = *config::DefaultPath();
  auto app = core::App::NewWithOptions(std::move(ao));
  if (!app.ok()) return -1;
  std::vector<double> ms;
  Clk::time_point start;
  ui::ManagerSeams seams;
  seams.scale = 1;
  seams.widthDp = 1920;
  seams.heightDp = 1080;
  seams.afterFrame = [&](ui::Manager& m, ui::FrameEvent&) {
    glFinish();
    int n = m.frames;
    if (n > kWarm) ms.push_back(std::chrono::duration<double, std::milli>(Clk::now() - start).count());
    if (n >= kWarm + kFrames) {
      m.win->Close();
      return;
    }
    start = Clk::now();
    m.redraw();
  };
  ui::RunToolkit([&] {
    start = Clk::now();
    ui::Manage(**app, ui::ManagerOps{}, seams);
  });
  unsetenv(platform::kRootVariable);
  return median(ms);
}

// The same window size with nothing but its background.
double emptyFrame() {
  std::vector<double> ms;
  ui::RunToolkit([&] {
    ui::WindowOptions o;
    o.title = "empty";
    o.widthDp = 1920;
    o.heightDp = 1080;
    o.scale = 1;
    auto w = ui::Window::Open(o);
    if (!w.ok()) return;
    for (int i = 0; i < kWarm + kFrames; i++) {
      (*w)->Invalidate();
      auto t0 = Clk::now();
      if ((*w)->NextEvent() != ui::Window::EventKind::Frame) break;
      ui::FrameEvent& fe = (*w)->Frame();
      ui::fillRounded(fe.Context(), fe.Size(), ui::pal().Window(), 0);
      fe.Present();
      glFinish();
      if (i >= kWarm) ms.push_back(std::chrono::duration<double, std::milli>(Clk::now() - t0).count());
    }
  });
  return median(ms);
}

double cpuSeconds(pid_t pid) {
  std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> f;
  size_t pos = close + 2;
  while (pos < stat.size()) {
    size_t sp = stat.find(' ', pos);
    f.push_back(stat.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  if (f.size() < 13) return -1;
  return double(std::stoll(f[11]) + std::stoll(f[12])) / double(sysconf(_SC_CLK_TCK));  // utime, stime
}

}  // namespace

int main() {
  test::Xvfb x(1920, 1080);
  if (!x.ok()) {
    std::fprintf(stderr, "ui_bench: Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", x.display().c_str(), 1);
  std::printf("main window, one frame at 1920x1080 (software renderer)   median %8.3f ms\n", mainWindowFrame());
  std::printf("  reference: a frame that only fills the background      median %8.3f ms\n", emptyFrame());

  test::TempDir root;
  test::Child app({test::BuiltProgram("quillomar")}, {{"DISPLAY", x.display()}, {"QUILLOMAR_ROOT", root.path()}});
  test::XClient pointer(x.display());
  bool shown = test::Eventually([&] {
    return test::RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^Quillomar$"}, {{"DISPLAY", x.display()}})
               .status == 0;
  }, std::chrono::seconds(20));
  if (!shown || !pointer.ok()) {
    std::fprintf(stderr, "ui_bench: the main window did not open\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the first frames and the App's start
  double a = cpuSeconds(app.pid());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double idle = cpuSeconds(app.pid()) - a;
  std::printf("main window idle for 10 s: CPU time                       %8.3f s (%.2f%% of one core)\n", idle,
              idle * 10);
  a = cpuSeconds(app.pid());
  auto until = Clk::now() + std::chrono::seconds(10);
  for (int i = 0; Clk::now() < until; i++) {
    pointer.WarpPointer(100 + (i * 7) % 900, 100 + (i * 3) % 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double busy = cpuSeconds(app.pid()) - a;
  std::printf("  reference: the pointer moving over it for 10 s          %8.3f s (%.2f%% of one core)\n", busy,
              busy * 10);
  return 0;
}
