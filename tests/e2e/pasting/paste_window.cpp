// The session window with a file picker whose answers the test gives: connects to a host through
// one broker and runs the session window until it is closed, on the display it is started on.
//   paste_window BROKER HOST-ID PASSWORD NAME PICKS
// PICKS is a file of paths, one a line, that the picker of "Send files" answers with when it
// opens (missing: the pick is cancelled). What the picker and "Show in folder" are asked goes
// to standard output.
#include <cstdio>
#include <fstream>

#include "base/context.h"
#include "identity/identity.h"
#include "platform/shell.h"
#include "rendezvous/bus.h"
#include "ui/session/session_window.h"
#include "viewer/session.h"

using namespace qm;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: paste_window BROKER HOST-ID PASSWORD NAME PICKS\n");
    return 2;
  }
  const std::string broker = argv[1], password = argv[3], name = argv[4], picks = argv[5];
  auto id = identity::NormalizeID(argv[2]);
  if (!id.ok()) {
    std::fprintf(stderr, "%s\n", id.error().Message().c_str());
    return 2;
  }
  platform::SetPickerHandler([picks](const platform::PickerRequest& r) -> std::optional<std::vector<std::string>> {
    std::printf("picker \"%s\" %s\n", r.title.c_str(), r.okLabel.c_str());
    std::fflush(stdout);
    std::ifstream in(picks);
    if (!in) return std::nullopt;
    std::vector<std::string> paths;
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) paths.push_back(l);
    }
    return paths;
  });
  ui::Main([&] {
    auto bus = rendezvous::NewBus({broker});
    auto s = viewer::Connect(Context::Background().WithTimeout(std::chrono::seconds(60)), *bus, {}, false, *id,
                             password, "paste-viewer");
    if (!s.ok()) {
      std::fprintf(stderr, "could not connect: %s\n", s.error().Message().c_str());
      bus->Close();
      return;
    }
    ui::FileOps ops{[] { return platform::pickFiles("Send files to the remote computer"); },
                    [](const std::string& folder) {
                      std::printf("show folder %s\n", folder.c_str());
                      std::fflush(stdout);
                    }};
    ui::runSession(std::move(*s), name, *id, nullptr, nullptr, ops);
    bus->Close();
  });
}
