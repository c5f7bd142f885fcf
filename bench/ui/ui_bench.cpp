// The main window's costs under Mesa's software renderer on an Xvfb display of its own:
//  - the time of one frame at 1920x1080 (laid out, drawn and shown), median of many, beside a
//    frame of the same window size that only fills its background; the same with 200 saved
//    computers, each with its picture, at the top of the grid and scrolled to its middle;
//  - the cost of saving one preview picture of a 1920x1080 screen, beside encoding that screen
//    whole as one JPEG of the same quality;
//  - the CPU time the real program uses while its main window sits idle for 10 s, beside the
//    same window while the pointer sweeps over it (every move is input that asks for a frame).
#include <GL/gl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <turbojpeg.h>

#include "common/cpu_time.h"
#include "config/config.h"
#include "config/paths.h"
#include "core/app.h"
#include "identity/identity.h"
#include "platform/folders.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/xclient.h"
#include "support/xserver.h"
#include "ui/kit/window.h"
#include "ui/main/main_window.h"
#include "ui/session/preview_store.h"
#include "viewer/picture.h"

using namespace qm;
using Clk = std::chrono::steady_clock;

namespace {

using bench::CPUSeconds;

constexpr int kWarm = 10, kFrames = 200;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A screen of 1920x1080 as a desktop looks: a gradient with windows of flat colour and text-like
// stripes on it.
viewer::Picture desktop(int seed) {
  viewer::Picture p;
  p.W = 1920;
  p.H = 1080;
  p.Pix.resize(size_t(p.W) * size_t(p.H) * 4);
  for (int y = 0; y < p.H; y++) {
    for (int x = 0; x < p.W; x++) {
      uint8_t* px = &p.Pix[(size_t(y) * size_t(p.W) + size_t(x)) * 4];
      const bool window = x > 200 + seed * 7 % 300 && x < 1500 && y > 120 && y < 900;
      const bool stripe = window && (y / 6) % 3 == 0 && (x / 9 + y / 18 + seed) % 7 != 0;
      px[0] = stripe ? 40 : window ? 245 : uint8_t(20 + y / 8);
      px[1] = stripe ? 40 : window ? 245 : uint8_t(60 + x / 16);
      px[2] = stripe ? 48 : window ? 240 : uint8_t(120 + (x + y) / 32);
      px[3] = 255;
    }
  }
  return p;
}

// Frames of the main window at 1920x1080, each asked for right after the previous one, with
// `computers` saved computers, each with a stored picture; `scrollTo` (0..1) of the main column
// scrolled away. Measuring starts once every picture is loaded.
double mainWindowFrame(int computers = 0, float scrollTo = 0) {
  test::TempDir root;
  setenv(platform::kRootVariable, root.path().c_str(), 1);
  core::AppOptions ao;
  ao.Path = *config::DefaultPath();
  auto app = core::App::NewWithOptions(std::move(ao));
  if (!app.ok()) return -1;
  (*app)->SetAllowRemote(false);
  ui::ManagerOps ops;
  std::vector<std::string> ids;
  if (computers > 0) {
    ops.Previews = ui::NewPreviewStore(root / "previews");
    std::vector<config::Peer> peers;
    for (int i = 0; i < computers; i++) {
      std::string id = identity::Generate()->ID();
      peers.push_back({"Computer " + std::to_string(i + 1), id, "password-" + std::to_string(i), {}});
      ids.push_back(id);
      if (ops.Previews->Save(id, desktop(i))) return -1;
    }
    if (!(*app)->Book()->ApplySync(peers, {}, 0, {}).ok()) return -1;
    // A fresh store, as the window finds it at start: every picture is read from its file.
    ops.Previews = ui::NewPreviewStore(root / "previews");
  }
  std::vector<double> ms;
  Clk::time_point start;
  int measured = 0;
  bool scrolled = false;
  ui::ManagerSeams seams;
  seams.scale = 1;
  seams.widthDp = 1920;
  seams.heightDp = 1080;
  seams.afterFrame = [&](ui::Manager& m, ui::FrameEvent&) {
    glFinish();
    const double took = std::chrono::duration<double, std::milli>(Clk::now() - start).count();
    if (!scrolled && m.mainList.maxScroll > 0) {
      m.mainList.scroll = m.mainList.maxScroll * scrollTo;
      scrolled = true;
    }
    bool loaded = true;
    for (const auto& id : ids) loaded = loaded && m.previews->Get(id).ok;
    if (loaded && m.frames > kWarm) {
      if (measured++ > 0) ms.push_back(took);
    }
    if (measured > kFrames) {
      m.win->Close();
      return;
    }
    start = Clk::now();
    m.redraw();
  };
  ui::RunToolkit([&] {
    start = Clk::now();
    ui::Manage(**app, ops, seams);
  });
  unsetenv(platform::kRootVariable);
  return median(ms);
}

// Saving one preview of a 1920x1080 screen, and encoding that screen whole as one JPEG.
std::pair<double, double> previewSave() {
  test::TempDir dir;
  ui::PreviewStore store(dir / "previews");
  const viewer::Picture screen = desktop(3);
  const std::string id = identity::Generate()->ID();
  std::vector<double> save, whole;
  tjhandle tj = tjInitCompress();
  for (int i = 0; i < 5 + 40; i++) {
    auto t0 = Clk::now();
    if (store.Save(id, screen)) return {-1, -1};
    auto t1 = Clk::now();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, screen.Pix.data(), screen.W, screen.W * 4, screen.H, TJPF_RGBA, &jpeg, &size, TJSAMP_420,
                ui::kPreviewQuality, TJFLAG_FASTDCT);
    auto t2 = Clk::now();
    tjFree(jpeg);
    if (i < 5) continue;
    save.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    whole.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  tjDestroy(tj);
  return {median(save), median(whole)};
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
  std::printf("  with 200 saved computers with pictures, grid at the top median %8.3f ms\n", mainWindowFrame(200, 0));
  std::printf("  the same, the grid scrolled to its middle              median %8.3f ms\n", mainWindowFrame(200, 0.5f));
  auto [save, whole] = previewSave();
  std::printf("saving one preview of a 1920x1080 screen (640x360 JPEG)  median %8.3f ms\n", save);
  std::printf("  reference: the same screen encoded whole as one JPEG   median %8.3f ms\n", whole);

  test::TempDir root;
  {
    // Nothing is installed here: without the marker of a dismissed installer, its window would
    // come first. The settings are made as the program's first start makes them.
    setenv(platform::kRootVariable, root.path().c_str(), 1);
    const auto path = config::DefaultPath();
    if (!path.ok() || !config::LoadScoped(*path, false).config) {
      std::fprintf(stderr, "ui_bench: cannot make the settings\n");
      return 1;
    }
    test::WriteFile((std::filesystem::path(*path).parent_path() / "no-setup").string(), "");
    unsetenv(platform::kRootVariable);
  }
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
  double a = CPUSeconds(app.pid());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double idle = CPUSeconds(app.pid()) - a;
  std::printf("main window idle for 10 s: CPU time                       %8.3f s (%.2f%% of one core)\n", idle,
              idle * 10);
  a = CPUSeconds(app.pid());
  auto until = Clk::now() + std::chrono::seconds(10);
  for (int i = 0; Clk::now() < until; i++) {
    pointer.WarpPointer(100 + (i * 7) % 900, 100 + (i * 3) % 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double busy = CPUSeconds(app.pid()) - a;
  std::printf("  reference: the pointer moving over it for 10 s          %8.3f s (%.2f%% of one core)\n", busy,
              busy * 10);
  return 0;
}
