// A viewer with the file strip and the paste handler in a small window of their own, on the
// display it is started on: it connects to a host, shows the strip under a "Send files" button
// above a black area, offers the host's copied files on this display's clipboard and pastes
// files copied here on the host with Ctrl+V. The end-to-end test drives it as a person would
// (xdotool clicks, xclip on both displays) and through a command file for the keystrokes that
// the session window's keyboard path would deliver:
//   strip_window BROKER HOST-ID PASSWORD COMMANDS
// COMMANDS is a file the test appends lines to: "ctrl+v" (Ctrl+V pressed and let go) or
// "close". The file picker's answer is read from COMMANDS.pick (one path a line; missing:
// cancelled) when "Send files" opens it.
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "identity/identity.h"
#include "platform/shell.h"
#include "rendezvous/bus.h"
#include "ui/paste.h"
#include "ui/transfers.h"
#include "ui/widgets.h"
#include "ui/window.h"
#include "viewer/session.h"

using namespace qm;
using namespace qm::ui;

namespace {

constexpr uint16_t kLCtrl = 0xA2, kV = 0x56;

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// A key as the session window's key path gives it: the paste handler first, then the session.
void key(Paster& p, viewer::Session& s, uint16_t vk, bool down) {
  if (!p.key(vk, down)) s.Key(vk, 0, down, false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: strip_window BROKER HOST-ID PASSWORD COMMANDS\n");
    return 2;
  }
  std::string broker = argv[1], password = argv[3], commands = argv[4];
  auto id = identity::NormalizeID(argv[2]);
  if (!id.ok()) {
    std::fprintf(stderr, "%s\n", id.error().Message().c_str());
    return 2;
  }
  platform::SetPickerHandler([commands](const platform::PickerRequest& r) -> std::optional<std::vector<std::string>> {
    std::printf("picker \"%s\" %s\n", r.title.c_str(), r.okLabel.c_str());
    std::fflush(stdout);
    std::ifstream in(commands + ".pick");
    if (!in) return std::nullopt;
    return lines(commands + ".pick");
  });
  Main([&] {
    auto bus = rendezvous::NewBus({broker});
    auto s = viewer::Connect(Context::Background().WithTimeout(std::chrono::seconds(60)), *bus, {}, false, *id,
                             password, "strip-viewer");
    if (!s.ok()) {
      std::fprintf(stderr, "could not connect: %s\n", s.error().Message().c_str());
      bus->Close();
      return;
    }
    viewer::Session& session = **s;
    WindowOptions o;
    o.title = "File strip";
    o.widthDp = 900;
    o.heightDp = 360;
    auto win = Window::Open(o);
    if (!win.ok()) {
      std::fprintf(stderr, "no window: %s\n", win.error().Message().c_str());
      return;
    }
    auto redraw = (*win)->Redrawer();
    session.OnUpdate(redraw);
    auto parts = pasteParts(session);
    auto paster = newPaster(*parts.keys, *parts.files, "Office-PC", [] { return true; },
                            [&] { return session.Info().first.Files; }, redraw);
    Signal quit;
    std::thread follower([&] { paster->run(quit); });
    std::thread reader([&] {
      size_t done = 0;
      while (!quit.WaitFor(std::chrono::milliseconds(50))) {
        auto cmds = lines(commands);
        for (; done < cmds.size(); done++) {
          if (cmds[done] == "ctrl+v") {
            key(*paster, session, kLCtrl, true);
            key(*paster, session, kV, true);
            key(*paster, session, kV, false);
            key(*paster, session, kLCtrl, false);
          } else if (cmds[done] == "close") {
            (*win)->Close();
          }
          std::printf("did %s\n", cmds[done].c_str());
          std::fflush(stdout);
        }
      }
    });
    {
      FileStrip strip{FileOps{[] { return platform::pickFiles("Send files to the remote computer"); },
                              [](const std::string& f) {
                                std::printf("show folder %s\n", f.c_str());
                                std::fflush(stdout);
                              }}};
      Theme th = newTheme();
      while ((*win)->NextEvent() == Window::EventKind::Frame) {
        FrameEvent& fe = (*win)->Frame();
        if (strip.send.Clicked()) sendFiles(strip, *parts.files, redraw);
        const Ctx& ctx = fe.Context();
        syncTheme(th);
        fillRounded(ctx, ctx.cs.max, rgb(0x000000), 0);
        Column().Layout(ctx, {
            Rigid([&](const Ctx& c) {
              fillRounded(c, {c.cs.max.x, c.Dp(44)}, pal().Card(), 0);
              return Inset::Uniform(6).Layout(c, [&](const Ctx& in) {
                return button(th, strip.send, "Send files", kSecondary)(in.InputOff(strip.picking));
              });
            }),
            Rigid([&](const Ctx& c) {
              return fileStripLayout(c, strip, {th, *parts.files, paster.get(), "Office-PC", session.Done().Closed()});
            }),
            Flexed(1, [](const Ctx& c) { return Dims{c.cs.max, 0}; }),
        });
        fe.Present();
      }
    }
    quit.Close();
    reader.join();
    follower.join();
    session.OnUpdate(nullptr);
    session.Close();
    paster.reset();
    bus->Close();
  });
}
