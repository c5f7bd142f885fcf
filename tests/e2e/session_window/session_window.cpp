// A session window on its own, outside the main window: connects to a computer by its ID and
// password through one broker and runs the session window until it is closed. Status lines go
// to standard error (and, once a second while frames come, "frames: applied A drawn D": the
// session's picture generation and the window's frames so far, for benchmarks); it ends with
// status 0 after the window closed, 2 when connecting failed.
//
//   session_window BROKER_URL ID PASSWORD NAME [PREVIEWS_FOLDER]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "identity/identity.h"
#include "rendezvous/bus.h"
#include "ui/session/preview_store.h"
#include "ui/session/session_window.h"
#include "viewer/session.h"

using namespace qm;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: session_window BROKER_URL ID PASSWORD NAME [PREVIEWS_FOLDER]\n");
    return 2;
  }
  const std::string broker = argv[1], password = argv[3], name = argv[4];
  auto id = identity::NormalizeID(argv[2]);
  if (!id.ok()) {
    std::fprintf(stderr, "bad ID: %s\n", id.error().Message().c_str());
    return 2;
  }
  std::shared_ptr<ui::PreviewStore> previews;
  if (argc > 5) previews = ui::NewPreviewStore(argv[5]);
  ui::Main([&] {
    auto bus = rendezvous::NewBus({broker});
    auto ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
    auto s = viewer::Connect(ctx, *bus, {}, false, *id, password, "session window test");
    if (!s.ok()) {
      std::fprintf(stderr, "connect failed: %s\n", s.error().Message().c_str());
      std::fflush(nullptr);
      std::_Exit(2);
    }
    std::fprintf(stderr, "connected via %s\n", (*s)->Stats().Route.c_str());
    ui::SessionSeams seams;
    unsigned long long drawn = 0;
    auto report = std::chrono::steady_clock::now();
    seams.afterFrame = [&](ui::SessionWin& w, ui::FrameEvent&) {
      drawn++;
      const auto now = std::chrono::steady_clock::now();
      if (now < report) return;
      report = now + std::chrono::seconds(1);
      std::fprintf(stderr, "frames: applied %llu drawn %llu\n", static_cast<unsigned long long>(w.gen), drawn);
    };
    ui::runSession(std::move(*s), name, *id, previews,
                   [](const std::string& host) { std::fprintf(stderr, "host name: %s\n", host.c_str()); }, ui::FileOps{},
                   seams);
    std::fprintf(stderr, "window closed\n");
    bus->Close();
  });
}
