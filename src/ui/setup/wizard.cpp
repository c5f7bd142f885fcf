#include "ui/setup/wizard.h"

#include <chrono>
#include <cstdio>

#include "base/utf8.h"
#include "ui/kit/brand.h"
#include "ui/kit/fonts.h"
#include "platform/time_scale.h"
#include "ui/kit/frame.h"

namespace qm::ui {

std::string ShortenPaths(const std::string& text, size_t max) {
  // Half of what is kept on either side, each end cut where a character begins.
  const size_t keep = max > 8 ? (max - 3) / 2 : 1;
  auto starts = [&](size_t i) { return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80; };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const bool wordStart = i == 0 || text[i - 1] == ' ' || text[i - 1] == '\n' || text[i - 1] == '"';
    if (text[i] != '/' || !wordStart) {
      out += text[i++];
      continue;
    }
    size_t end = text.find_first_of(" \n\t\"", i);
    if (end == std::string::npos) end = text.size();
    // A sentence's comma or full stop after the path is no part of it.
    size_t pathEnd = end;
    while (pathEnd > i + 1 && (text[pathEnd - 1] == ',' || text[pathEnd - 1] == '.' || text[pathEnd - 1] == ':')) --pathEnd;
    if (pathEnd - i <= max) {
      out.append(text, i, end - i);
    } else {
      size_t head = i + keep, tail = pathEnd - keep;
      while (!starts(head)) --head;
      while (!starts(tail)) ++tail;
      out.append(text, i, head - i);
      out += "\xE2\x80\xA6";
      out.append(text, tail, end - tail);
    }
    i = end;
  }
  return out;
}

Wizard::Wizard() : stepLimit(platform::ScaledWait(kStepLimit)), th(newTheme()) {}

Wizard::~Wizard() { wait(); }

void Wizard::wait() {
  if (task_.joinable()) task_.join();
}

void Wizard::loop(const std::string& title, const std::function<Dims(const Ctx&)>& layout, float wDp, float hDp,
                  const WizardSeams& seams) {
  WindowOptions o;
  o.title = title;
  o.widthDp = seams.widthDp > 0 ? seams.widthDp : wDp;
  o.heightDp = seams.heightDp > 0 ? seams.heightDp : hDp;
  o.minWidthDp = 400;
  o.minHeightDp = 360;
  o.holdClose = true;
  o.scale = seams.scale;
  o.clock = seams.clock;
  auto opened = Window::Open(o);
  if (!opened.ok()) {
    std::fprintf(stderr, "quillomar: the %s window could not open: %s\n", title.c_str(),
                 opened.error().Message().c_str());
    return;
  }
  std::unique_ptr<Window> w = std::move(*opened);
  win = w.get();
  {
    std::lock_guard<std::mutex> lk(mu);
    redraw = w->Redrawer();
  }
  while (w->NextEvent() == Window::EventKind::Frame) {
    FrameEvent& fe = w->Frame();
    if (fe.CloseAsked()) closeAsked();
    const Ctx& ctx = fe.Context();
    syncTheme(th);
    fillRounded(ctx, fe.Size(), pal().Window(), 0);
    layout(ctx);
    fe.SetCapture(seams.capture);
    fe.Present();
    if (seams.afterFrame) seams.afterFrame(*this, fe);
  }
  win = nullptr;
}

std::pair<int, std::string> Wizard::state() const {
  std::lock_guard<std::mutex> lk(mu);
  return {step_, errMsg_};
}

void Wizard::run(std::function<Error()> step, std::function<void()> followUp) {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (step_ == kStepBusy) return;
    step_ = kStepBusy;
    errMsg_.clear();
  }
  // The task before this one has ended its step; all it may still do is ask for a redraw.
  wait();
  task_ = std::thread([this, step = std::move(step), followUp = std::move(followUp)] {
    Error e = step();
    if (!e && followUp) followUp();
    std::function<void()> again;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (e) {
        step_ = kStepIdle;
        errMsg_ = capitalize(ShortenPaths(e.Message())) + ".";
      } else {
        step_ = kStepDone;
      }
      again = redraw;
    }
    again();
  });
}

void Wizard::close() {
  closing_ = true;
  if (win) win->Close();
}

void Wizard::watchStep(const Ctx& ctx) {
  if (state().first != kStepBusy) {
    busySince_.reset();
    overdue_ = false;
    return;
  }
  const TimePoint now = ctx.Now();
  if (!busySince_) busySince_ = now;
  const TimePoint due = *busySince_ + stepLimit;
  if (now >= due) {
    overdue_ = true;
  } else if (ctx.frame) {
    ctx.frame->RequestRedrawAt(due);
  }
}

Dims Wizard::page(const Ctx& ctx, const std::string& subtitle, const Widget& content, const std::string& footer) {
  // Before the page, as its status line shows it; after it, for a step the page started.
  watchStep(ctx);
  const std::vector<Widget> items{
      [&](const Ctx& c) { return brandHeader(c, th, subtitle); },
      [&](const Ctx& c) { return card(c, content); },
      [&](const Ctx& c) {
        // An empty footer takes no room beyond its insets.
        if (footer.empty()) return Dims{{c.cs.min.x, 0}, 0};
        return label(th, pal().Muted(), footer, 12)(c);
      },
  };
  const int n = int(items.size());
  const Dims d = List(
      ctx, list, n,
      [&](const Ctx& c, int i) {
        Inset in{i == 0 ? 16.0f : 6.0f, 16, i == n - 1 ? 16.0f : 6.0f, 16};
        return in.Layout(c, items[size_t(i)]);
      },
      th.fg);
  watchStep(ctx);
  return d;
}

Label Wizard::title(const std::string& t) const {
  Label l = label(th, pal().Text(), t, 16);
  l.font.weight = Weight::SemiBold;
  return l;
}

Label Wizard::text(const std::string& t) const { return label(th, pal().Muted(), t, 13); }

Label Wizard::overline(const std::string& t) const { return label(th, pal().Muted(), Utf8ToUpper(t), 11); }

Label Wizard::mono(const std::string& t) const {
  Label l = label(th, pal().Text(), t, 15);
  l.font = FontSpec{kMono, Weight::Normal};
  l.maxLines = 1;
  return l;
}

Dims Wizard::check(const Ctx& ctx, Bool& b, const std::string& t) const {
  return checkBox(ctx, th, b, t, 14, 20, pal().Accent(), pal().Text());
}

Dims Wizard::status(const Ctx& ctx, const std::string& busyText) const {
  auto [step, err] = state();
  if (step == kStepBusy) return text(overdue_ ? kStillRunning : busyText)(ctx);
  if (!err.empty()) return label(th, pal().Bad(), err, 13)(ctx);
  return {{0, 0}, 0};
}

Dims Wizard::doneLine(const Ctx& ctx, const std::string& t) const {
  return Row(Align::Middle).Layout(ctx, {Rigid([](const Ctx& c) { return dot(c, pal().Good()); }), Rigid(hspace(8)),
                                         Flexed(1, title(t))});
}

void Wizard::copy(const Ctx& ctx, const std::string& key, const std::string& value) {
  if (ctx.frame) ctx.frame->WriteClipboard(value);
  copied_ = key;
  copiedTil_ = ctx.Now() + std::chrono::milliseconds(1500);
  // The button turns back to "Copy" by itself, without further input.
  if (ctx.frame) ctx.frame->RequestRedrawAt(copiedTil_);
}

std::string Wizard::copyLabel(const Ctx& ctx, const std::string& key) const {
  return copied_ == key && ctx.Now() < copiedTil_ ? "Copied" : "Copy";
}

}  // namespace qm::ui
