// A window of the this-computer card and the install card, on the App the window application
// builds and with the service operations it is handed, for driving them end to end as the side
// column shows them. QUILLOMAR_CARDS_PROGRAM names the program run elevated (an installed copy
// of quillomar).
#include <cstdio>
#include <cstdlib>

#include "app/gui.h"
#include "app/settings_cli.h"
#include "config/paths.h"
#include "core/app.h"
#include "service/control.h"
#include "ui/kit/window.h"
#include "ui/main/main_window.h"
#include "ui/main/service_card.h"
#include "ui/main/thiscomputer.h"

using namespace qm;
using namespace qm::ui;

namespace {

// The App as the window application builds it: the machine-wide file when the service is
// installed or that file exists, else the per-user one.
std::unique_ptr<core::App> windowApp() {
  auto r = config::Resolve();
  if (!r.ok()) return nullptr;
  core::AppOptions o;
  o.Path = r->path;
  const bool installed = service::Installed().value_or(true);
  o.Machine = r->machine || installed;
  o.ServiceManaged = installed;
  o.Logf = Logf([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  auto app = core::App::NewWithOptions(std::move(o));
  if (!app.ok()) {
    std::fprintf(stderr, "cards: %s\n", app.error().Message().c_str());
    return nullptr;
  }
  return std::move(*app);
}

void run() {
  const char* program = std::getenv("QUILLOMAR_CARDS_PROGRAM");
  auto app = windowApp();
  if (!app || !program) return;
  auto m = newManager(app.get(), "cards");
  m->svc = app::serviceOps(*app, program, app::ownExecutable());
  m->installApp = [] { std::fprintf(stderr, "cards: installing this copy was asked for\n"); };

  WindowOptions o;
  o.title = "Cards";
  o.widthDp = 420;
  o.heightDp = 900;
  auto opened = Window::Open(o);
  if (!opened.ok()) return;
  std::unique_ptr<Window> w = std::move(*opened);
  m->win = w.get();
  {
    std::lock_guard<std::mutex> lk(m->relay->mu);
    m->relay->to = w->Redrawer();
  }
  app->Host->OnChange(m->redraw);
  app->Bus->OnChange(m->redraw);
  pollService(*m);
  while (w->NextEvent() == Window::EventKind::Frame) {
    FrameEvent& fe = w->Frame();
    m->drain();
    const Ctx& ctx = fe.Context();
    syncTheme(m->th);
    fillRounded(ctx, ctx.cs.max, pal().Window(), 0);
    Ctx side = ctx;
    side.cs = Constraints::Exact({ctx.Dp(376), ctx.cs.max.y});
    fillRounded(side, side.cs.max, pal().Sidebar(), 0);
    Inset::Uniform(16).Layout(side, [&](const Ctx& in) {
      return Column().Layout(in, {
          Rigid([&](const Ctx& x) { return card(x, [&](const Ctx& y) { return thisComputer(*m, y); }); }),
          Rigid(vspace(14)),
          Rigid([&](const Ctx& x) { return card(x, [&](const Ctx& y) { return installCard(*m, y); }); }),
      });
    });
    fe.Present();
  }
  {
    std::lock_guard<std::mutex> lk(m->relay->mu);
    m->relay->to = nullptr;
  }
  m->win = nullptr;
  app->Close();
  m.reset();
}

}  // namespace

int main() { Main(run); }
