#include "ui/main/main_window.h"


#include "base/utf8.h"
#include "core/app.h"
#include "ui/kit/frame.h"
#include "ui/session/preview_store.h"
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

void Manager::callInBackground(std::chrono::nanoseconds limit, std::function<Error(const Context&)> call,
                               std::function<void(const Error&)> done) {
  auto task = [this, limit, call = std::move(call), done] {
    Context ctx = limit > std::chrono::nanoseconds::zero() ? life.WithTimeout(limit) : life.WithCancel();
    Error err = call(ctx);
    ctx.Cancel();  // releases the deadline
    // Waits while earlier completions are still queued; given up only when the window goes.
    acct.done.Put([done, err] { done(err); }, life);
    redraw();
  };
  if (!work.Go(std::move(task))) done(Error::New("no task could be started for it"));
}

void Manager::endWork() {
  life.Cancel();
  work.Wait();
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

}  // namespace qm::ui
