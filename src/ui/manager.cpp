#include "ui/manager.h"

#include <algorithm>

#include "base/utf8.h"
#include "core/app.h"
#include "ui/frame.h"
#include "ui/previews.h"
#include "ui/service.h"
#include "ui/thiscomputer.h"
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

Label Manager::sectionTitle(const std::string& text) const {
  Label l = label(th, pal().Text(), text, 16);
  l.font.weight = Weight::SemiBold;
  return l;
}

Label Manager::overline(const std::string& text) const { return label(th, pal().Muted(), Utf8ToUpper(text), 11); }

namespace {

// Marks in the layout tree a place that a part not in this build will fill.
void notBuilt(const Ctx& c, const char* what, Point size) {
  Node n;
  n.kind = "placeholder";
  n.text = what;
  n.rect = c.Area(size);
  n.role = "not built yet";
  c.Record(n);
}

}  // namespace

Dims Manager::header(const Ctx& ctx) {
  // The brand mark is not part of this build: its 44 dp square stays empty.
  Widget mark = [](const Ctx& c) {
    const int s = c.Dp(44);
    notBuilt(c, "brand mark", {s, s});
    return Dims{{s, s}, 0};
  };
  Label name = label(th, pal().Text(), "Quillomar", 22);
  name.font.weight = Weight::SemiBold;
  Label tagline = label(th, pal().Muted(), "Remote desktop between your own computers", 13);
  return Row(Align::Middle).Layout(ctx, {Rigid(mark), Rigid(hspace(12)), Flexed(1, [&](const Ctx& c) {
                                           return Column().Layout(c, {Rigid(name), Rigid(vspace(2)), Rigid(tagline)});
                                         })});
}

Dims Manager::footer(const Ctx& ctx) {
  return label(th, pal().Muted(), "Connections are encrypted end to end and go directly between the two computers.",
               12)(ctx);
}

Dims Manager::bottomBar(const Ctx& ctx) {
  return Column().Layout(ctx, {Rigid(divider), Rigid([this](const Ctx& c) {
                                 // Where the profile row goes (it opens the settings panel).
                                 return Inset::Sym(14, 16).Layout(c, [this](const Ctx& x) {
                                   return FillWidth(x, [this](const Ctx& y) {
                                     Label l = label(th, pal().Muted(),
                                                     "Not built yet: the profile row and the settings panel "
                                                     "(account, appearance, background service, updates).",
                                                     12);
                                     Dims d = l(y);
                                     notBuilt(y, "profile row", d.size);
                                     return d;
                                   });
                                 });
                               })});
}

std::vector<Widget> Manager::sideSections() {
  std::vector<Widget> s;
  s.push_back([this](const Ctx& c) { return header(c); });
  s.push_back([this](const Ctx& c) { return card(c, [this](const Ctx& x) { return connectForm(x); }); });
  s.push_back([this](const Ctx& c) { return card(c, [this](const Ctx& x) { return thisComputer(*this, x); }); });
  if (installApp) {
    s.push_back([this](const Ctx& c) { return card(c, [this](const Ctx& x) { return installCard(*this, x); }); });
  }
  return s;
}

std::vector<Widget> Manager::mainSections() {
  // The account invitation goes between the title and the grid; it is not part of this build.
  return {[this](const Ctx& c) { return gridTitle(c); }, [this](const Ctx& c) { return grid(c); }};
}

Dims Manager::column(const Ctx& ctx, ListState& state, const std::vector<Widget>& sections, float insetDp) {
  const int n = int(sections.size());
  return List(
      ctx, state, n,
      [&](const Ctx& c, int i) {
        // The ends get the inset, neighbours 7 + 7 dp.
        Inset in{i == 0 ? insetDp : 7.0f, insetDp, i == n - 1 ? insetDp : 7.0f, insetDp};
        return in.Layout(c, sections[size_t(i)]);
      },
      th.fg);
}

Dims Manager::layoutWide(const Ctx& ctx) {
  const Point size = ctx.cs.max;
  const int sideW = std::min(size.x, ctx.Dp(376)), lineW = ctx.Dp(1);
  ctx.Draw(
      [this](const Ctx& c) {
        fillRounded(c, c.cs.max, pal().Sidebar(), 0);
        std::vector<Widget> sections = sideSections();
        sections.push_back([this](const Ctx& x) { return footer(x); });
        return Column().Layout(c, {Flexed(1, [&](const Ctx& x) { return column(x, sideList, sections, 16); }),
                                   Rigid([this](const Ctx& x) { return bottomBar(x); })});
      },
      Constraints::Exact({sideW, size.y}), {0, 0});
  ctx.Draw(
      [](const Ctx& c) {
        fillRounded(c, c.cs.max, pal().Line(), 0);
        return Dims{c.cs.max, 0};
      },
      Constraints::Exact({lineW, size.y}), {sideW, 0});
  ctx.Draw(
      [this](const Ctx& c) {
        std::vector<Widget> sections = mainSections();
        return column(c, mainList, sections, 22);
      },
      Constraints::Exact({std::max(0, size.x - sideW - lineW), size.y}), {sideW + lineW, 0});
  return {size, 0};
}

Dims Manager::layoutNarrow(const Ctx& ctx) {
  std::vector<Widget> sections = sideSections();
  for (Widget& w : mainSections()) sections.push_back(std::move(w));
  sections.push_back([this](const Ctx& x) { return footer(x); });
  return Column().Layout(ctx, {Flexed(1, [&](const Ctx& x) { return column(x, list, sections, 16); }),
                               Rigid([this](const Ctx& x) { return bottomBar(x); })});
}

Dims Manager::layout(const Ctx& ctx) {
  // Input first, so everything laid out in this frame shows its effect.
  connectEvents();
  gridEvents();
  syncTheme(th);
  const Point size = ctx.cs.max;
  fillRounded(ctx, size, pal().Window(), 0);
  // The settings overlay is not part of this build; while it is open the content takes no input.
  const Ctx content = ctx.InputOff(settingsOpen);
  if (size.x < ctx.Dp(900)) {
    layoutNarrow(content);
  } else {
    layoutWide(content);
  }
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
  if (seams.clock) clock = seams.clock;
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
  if (previews) previews->OnChange(redraw);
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
  pollService(*m);
  // The account refresh and the update check belong to sections of the window that are not
  // part of this build yet.
  app.Logf("main window: the brand mark, the account, the settings panel (with its background-service section) "
           "and updates are not built yet");
  auto stopSync = app.StartSync(m->redraw);
  m->loop(seams);
  stopSync();
  app.Close();
}

}  // namespace qm::ui
