// Shared by the tests of the this-computer card and the background-service section: an App of
// the window application on a settings file of its own (per user or machine-wide), hosting on a
// fake desk, the main window's record made for it, and viewers on in-memory connections.
#pragma once

#include <stdlib.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "platform/folders.h"
#include "rtc/pipe.h"
#include "support/eventually.h"
#include "support/host_desk.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/settings_file.h"
#include "ui/kit/frame.h"
#include "ui/kit/testing.h"
#include "ui/kit/widgets.h"
#include "ui/main/main_window.h"

namespace qm::ui::testing {

struct RigOptions {
  std::string broker = "tcp://127.0.0.1:1";  // nothing listens there
  bool machine = false;                      // the machine-wide settings file
  bool serviceManaged = false;               // the background service hosts this computer
  bool allowRemote = true;
};

class CardRig {
 public:
  explicit CardRig(RigOptions o = {}) {
    setenv(platform::kRootVariable, root.path().c_str(), 1);
    path = root / (o.machine ? "settings/machine.json" : "settings/user.json");
    error = test::WriteLocalSettings(path, o.broker, o.machine);
    if (!error.empty()) return;
    {
      auto l = config::LoadScoped(path, o.machine);
      if (!l.config || l.config->SetAllowRemote(o.allowRemote)) {
        error = "cannot set remote access";
        return;
      }
    }
    core::AppOptions ao;
    ao.Path = path;
    ao.Machine = o.machine;
    ao.ServiceManaged = o.serviceManaged;
    ao.Version = "0.2.7";
    ao.Logf = log.logf();
    ao.HostSeams = desk.Seams();
    auto a = core::App::NewWithOptions(std::move(ao));
    if (!a.ok()) {
      error = a.error().Message();
      return;
    }
    app = std::move(*a);
    m = newManager(app.get(), "0.2.7");
  }
  ~CardRig() {
    m.reset();
    for (auto& c : viewers_) c->Close();
    for (auto& t : serving_) t.join();
    if (app) app->Close();
    app.reset();
    unsetenv(platform::kRootVariable);
  }

  // Waits until the App's host accepts viewers.
  bool Hosting() {
    return test::Eventually([&] { return log.HasPrefix("host: accepting connections as "); });
  }
  // A viewer named `name` on an in-memory connection that the host serves until either end
  // closes; true once the host lists it.
  bool Connect(const std::string& name) {
    size_t before = app->Host->Sessions().size();
    auto [host, viewer] = rtc::Pipe();
    viewers_.push_back(viewer);
    serving_.emplace_back([this, name, host = host] { app->Host->serveConn(name, host); });
    return test::Eventually([&] { return app->Host->Sessions().size() > before; });
  }
  // Ends the viewer's side of the n-th connection (0-based).
  void Hangup(size_t n) { viewers_.at(n)->Close(); }

  test::TempDir root;
  std::string path, error;
  test::LogLines log;
  test::HostDesk desk;
  std::unique_ptr<core::App> app;
  std::unique_ptr<Manager> m;

 private:
  std::vector<std::shared_ptr<rtc::Conn>> viewers_;
  std::vector<std::thread> serving_;
};

// The first text node that shows `text`, its lines joined by blanks (a wrapped text is one node
// with a line break at each wrap); null when none.
inline const Node* FindText(const Tree& t, const std::string& text, const std::string& kind = "text") {
  for (const Node& n : t.Nodes()) {
    if (n.kind != kind) continue;
    std::string joined = n.text;
    for (char& ch : joined) {
      if (ch == '\n') ch = ' ';
    }
    if (joined == text) return &n;
  }
  return nullptr;
}

// The content of a card `widthDp` wide (the side column's card is 344 dp), as the main
// window's layout places it.
inline Dims inCard(const Ctx& ctx, float widthDp, const Widget& content) {
  Ctx c = ctx;
  c.cs = {{ctx.Dp(widthDp), 0}, {ctx.Dp(widthDp), ctx.cs.max.y}};
  return card(c, content);
}

}  // namespace qm::ui::testing
