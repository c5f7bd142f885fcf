// A session window on its own, outside the main window: connects to a computer by its ID and
// password through one broker and runs the session window until it is closed. Status lines go
// to standard error; it ends with status 0 after the window closed, 2 when connecting failed.
//
//   session_window BROKER_URL ID PASSWORD NAME [PREVIEWS_FOLDER]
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
    ui::runSession(std::move(*s), name, *id, previews,
                   [](const std::string& host) { std::fprintf(stderr, "host name: %s\n", host.c_str()); }, ui::FileOps{});
    std::fprintf(stderr, "window closed\n");
    bus->Close();
  });
}
