#include "ui/manager.h"

#include <algorithm>

#include "base/utf8.h"
#include "core/app.h"
#include "ui/frame.h"
#include "viewer/session.h"

namespace qm::ui {

void UpdatePane::SetStep(std::string s) {
  std::lock_guard<std::mutex> lk(stepMu_);
  step_ = std::move(s);
}

std::string UpdatePane::Step() const {
  std::lock_guard<std::mutex> lk(stepMu_);
  return step_;
}

std::unique_ptr<Manager> newManager(core::App* app, const std::string& version) {
  auto m = std::make_unique<Manager>();
  m->app = app;
  m->version = version;
  m->th = newTheme();
  if (app && app->Cfg) {
    m->allow.value = app->Cfg->AllowRemote();
    m->allowCtl.value = app->Cfg->AllowInput();
  }
  // The editors: all single-line, Enter submits.
  struct EditorSetting {
    Editor* ed;
    int limit;
    bool masked;
  } editors[] = {
      {&m->idEditor, 40, false},  {&m->pwField, 128, true},   {&m->nameEditor, 40, false},
      {&m->pwEditor, 128, false}, {&m->acct.email, 254, false}, {&m->acct.pw, 200, true},
  };
  for (auto& e : editors) {
    e.ed->singleLine = true;
    e.ed->submit = true;
    e.ed->maxChars = e.limit;
    e.ed->masked = e.masked;
  }
  m->acct.addThis.value = true;
  return m;
}

void Manager::drain() {
  for (;;) {
    bool any = false;
    if (auto r = results.TryGet()) {
      handleResult(std::move(*r));
      any = true;
    }
    if (auto f = acct.done.TryGet()) {
      if (*f) (*f)();
      any = true;
    }
    if (auto f = setDone.TryGet()) {
      if (*f) (*f)();
      any = true;
    }
    if (!any) return;
  }
}

void Manager::handleResult(ConnectResult r) {
  connecting = false;
  cancel = nullptr;
  // Showing the outcome (the form's or tile's text, saving the computer, the session window)
  // comes with the connect form; until then the session is closed again here.
  if (app) {
    app->Logf("main window: the outcome of connecting to %s cannot be shown: the connect form is not built yet",
              r.id);
  }
}

void Manager::copy(const std::string& key, const std::string& text, const Ctx& ctx) {
  if (ctx.frame) ctx.frame->WriteClipboard(text);
  copied = key;
  copiedTil = ctx.Now() + std::chrono::milliseconds(1500);
  // The button returns to "Copy" by itself, without further input.
  if (ctx.frame) ctx.frame->RequestRedrawAt(copiedTil);
}

std::string Manager::copyLabel(const std::string& key, const Ctx& ctx) const {
  return copied == key && ctx.Now() < copiedTil ? "Copied" : "Copy";
}

void Manager::autoConnect() {
  if (autoTried_) return;
  autoTried_ = true;
  auto target = std::move(autoTarget);
  autoTarget.reset();
  if (target && app) {
    app->Logf("main window: connecting to %q from the command line is not built yet", target->Target);
  }
}

Label Manager::sectionTitle(const std::string& text) const {
  Label l = label(th, pal().Text(), text, 16);
  l.font.weight = Weight::SemiBold;
  return l;
}

Label Manager::overline(const std::string& text) const { return label(th, pal().Muted(), Utf8ToUpper(text), 11); }

namespace {

// The sections that later builds draw into the main window, each shown for now as a card that
// says plainly what is missing.
struct Placeholder {
  const char* title;
  const char* missing;
};
const Placeholder kPlaceholders[] = {
    {"Connect to a computer", "Not built yet: the connect form (ID, password and name) and connecting."},
    {"This computer", "Not built yet: this computer's ID and password, the remote-access switch and the viewers "
                      "connected now."},
    {"Your computers", "Not built yet: the saved computers with their pictures."},
    {"Settings", "Not built yet: the settings panel (account, appearance, background service and updates)."},
};

}  // namespace

Dims Manager::layout(const Ctx& ctx) {
  syncTheme(th);
  const Point size = ctx.cs.max;
  fillRounded(ctx, size, pal().Window(), 0);

  const int n = 1 + int(std::size(kPlaceholders));
  auto item = [this, n](const Ctx& c, int i) {
    // One centred column at most 640 dp wide, 16 dp from the window's edges, 14 dp between sections.
    const int side = c.Dp(16);
    const int width = std::max(0, std::min(c.cs.max.x - 2 * side, c.Dp(640)));
    const int left = (c.cs.max.x - width) / 2;
    Inset in{i == 0 ? 24.0f : 7.0f, 0, i == n - 1 ? 24.0f : 7.0f, 0};
    return in.Layout(c, [&](const Ctx& ic) {
      Constraints cs{{width, 0}, {width, ic.cs.max.y}};
      Dims d = ic.Draw(
          [&](const Ctx& x) -> Dims {
            if (i == 0) {
              Label title = label(th, pal().Text(), "Quillomar", 20);
              title.font.weight = Weight::SemiBold;
              return Column().Layout(x, {Rigid(title), Rigid(vspace(2)),
                                         Rigid(label(th, pal().Muted(), "Version " + version, 13))});
            }
            const Placeholder& p = kPlaceholders[i - 1];
            return card(x, [&](const Ctx& cc) {
              Dims cd = Column().Layout(cc, {Rigid(sectionTitle(p.title)), Rigid(vspace(8)),
                                             Rigid(label(th, pal().Muted(), p.missing, 13))});
              Node node;
              node.kind = "placeholder";
              node.text = p.title;
              node.rect = cc.Area(cd.size);
              node.role = "not built yet";
              cc.Record(node);
              return cd;
            });
          },
          cs, {left, 0});
      return Dims{{ic.cs.max.x, d.size.y}, 0};
    });
  };
  List(ctx, list, n, item, th.fg);
  return {size, 0};
}

void Manager::loop(const ManagerSeams& seams) {
  WindowOptions o;
  o.title = "Quillomar";
  o.widthDp = 1120;
  o.heightDp = 760;
  o.minWidthDp = 380;
  o.minHeightDp = 520;
  if (seams.widthDp > 0) o.widthDp = seams.widthDp;
  if (seams.heightDp > 0) o.heightDp = seams.heightDp;
  o.scale = seams.scale;
  o.clock = seams.clock;
  auto opened = Window::Open(o);
  if (!opened.ok()) {
    if (app) app->Logf("main window: %v", opened.error());
    return;
  }
  std::unique_ptr<Window> w = std::move(*opened);
  win = w.get();
  {
    std::lock_guard<std::mutex> lk(relay->mu);
    relay->to = w->Redrawer();
  }
  if (app) {
    if (app->Host) app->Host->OnChange(redraw);
    if (app->Bus) app->Bus->OnChange(redraw);
  }
  for (;;) {
    if (w->NextEvent() == Window::EventKind::Destroy) break;
    FrameEvent& fe = w->Frame();
    drain();
    autoConnect();
    layout(fe.Context());
    fe.SetCapture(seams.capture);
    fe.Present();
    frames++;
    if (seams.afterFrame) seams.afterFrame(*this, fe);
  }
  {
    std::lock_guard<std::mutex> lk(relay->mu);
    relay->to = nullptr;
  }
  win = nullptr;
}

void Manage(core::App& app, ManagerOps ops, const ManagerSeams& seams) {
  auto m = newManager(&app, ops.Version);
  m->autoTarget = ops.Auto;
  m->svc = ops.Service;
  m->installApp = ops.InstallApp;
  m->previews = ops.Previews;
  m->openURL = ops.OpenURL;
  m->fileOps = ops.Files;
  m->upd.run = ops.Update;
  // The service poll, the account refresh and the update check belong to sections of the window
  // that are not part of this build yet.
  app.Logf("main window: the background-service section, the account and updates are not built yet");
  auto stopSync = app.StartSync(m->redraw);
  m->loop(seams);
  stopSync();
  app.Close();
}

}  // namespace qm::ui
