#include "ui/session/session_window.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>

#include "base/tasks.h"
#include "clip/syncer.h"
#include "ui/kit/frame.h"
#include "ui/session/keymap.h"
#include "ui/session/preview_store.h"

namespace qm::ui {

namespace {

using namespace std::chrono_literals;

// The toolkit's scroll amount for one notch of the wheel (what the host counts a notch as), and
// the most it takes per event and axis.
constexpr float kNotch = 120;
constexpr float kScrollLimit = 1048576;
// How often a refused keyboard grab is tried again while capture holds.
constexpr auto kGrabRetry = 1s;

unsigned buttonBit(int code) {
  switch (code) {
    case GLFW_MOUSE_BUTTON_LEFT: return 1;
    case GLFW_MOUSE_BUTTON_RIGHT: return 2;
    case GLFW_MOUSE_BUTTON_MIDDLE: return 4;
  }
  return 0;
}

}  // namespace

void SessionWin::updateCapture(TimePoint now) {
  const bool c = focused && !ended && s && s->Info().first.AllowInput;
  capture.store(c);
  if (!sinkActive_) {
    hookedOK = false;
    return;
  }
  if (c && !grabbed_ && (!grabRefused_ || now >= retryAt_)) {
    grabbed_ = hook.hold(handle_, true);
    grabRefused_ = !grabbed_;
    retryAt_ = now + kGrabRetry;
  } else if (!c) {
    if (grabbed_) hook.hold(handle_, false);
    grabbed_ = false;
    grabRefused_ = false;  // the next capture tries again
  }
  // While the grab is refused the window's own key events serve, through the key map.
  hookedOK = !grabRefused_;
}

void SessionWin::configure(bool isFocused, bool isFullscreen, TimePoint now) {
  if (isFullscreen != fullscreen) {
    // A change of mode may remap the window, which ends a grab on it: hold the keyboard again.
    if (grabbed_) {
      grabbed_ = hook.hold(handle_, true);
      grabRefused_ = !grabbed_;
    }
    // Without a window manager nobody else gives the window the keyboard back.
    if (ops.focus) ops.focus();
  }
  focused = isFocused;
  fullscreen = isFullscreen;
  // Keys held on the other computer would stay down there while this one types elsewhere.
  if (!focused && s) s->ReleaseKeys();
  updateCapture(now);
}

void SessionWin::platformEvent(unsigned long handle) {
  if (unhook) {
    if (grabbed_) hook.hold(handle_, false);
    unhook();
    unhook = nullptr;
  }
  hookedOK = sinkActive_ = grabbed_ = grabRefused_ = false;
  handle_ = handle;
  if (handle == 0 || !hook.registerSink) return;
  auto [unregister, active] = hook.registerSink(
      handle, [this](uint16_t vk, uint16_t scan, bool down, bool ext) { return onKey(vk, scan, down, ext); });
  unhook = std::move(unregister);
  sinkActive_ = hookedOK = active;
}

bool SessionWin::onKey(uint16_t vk, uint16_t scan, bool down, bool extended) {
  if (!capture.load()) return false;
  if (!paste || !paste->key(vk, down)) s->Key(vk, scan, down, extended);
  return true;
}

Dims SessionWin::layout(const Ctx& ctx) {
  if (!ended && s->Done().Closed()) ended = true;
  // Tab, Space, Enter and Escape reach the other computer while its picture shows; once the
  // session has ended they work the window's own buttons.
  if (ctx.frame && ctx.drawing()) ctx.frame->SetKeyboardNavigation(ended);
  updateCapture(ctx.Now());
  if (capture.load() && grabRefused_ && ctx.frame) ctx.frame->RequestRedrawAt(retryAt_);
  syncTheme(th);
  const Point size = ctx.cs.max;
  toolbarClicks();
  picDamage_.reset();
  now_.size = size;
  now_.bg = uint32_t(th.bg.r) << 16 | uint32_t(th.bg.g) << 8 | th.bg.b;
  now_.picture = {};
  auto at = [](const Ctx& c, Point sz) { return Rect{c.origin, {c.origin.x + sz.x, c.origin.y + sz.y}}; };
  Column().Layout(ctx, {
                           Rigid([&](const Ctx& c) {
                             Dims d = toolbar(c);
                             if (c.drawing()) now_.bar = at(c, d.size);
                             return d;
                           }),
                           Rigid([&](const Ctx& c) {
                             Dims d;
                             if (files && parts.files) d = fileStripLayout(c, *files, {th, *parts.files, paste.get(), title, ended});
                             if (c.drawing()) now_.strip = at(c, d.size);
                             return d;
                           }),
                           Flexed(1, [&](const Ctx& c) {
                             if (c.drawing()) now_.area = at(c, c.cs.max);
                             // Black behind the picture only where the picture does not cover.
                             return ended ? endedNotice(c) : screen(c);
                           }),
                       });
  return {size, 0};
}

void SessionWin::limitDamage(FrameEvent& fe) {
  const Frame* f = fe.Context().frame;
  now_.input = false;
  now_.py = py_;
  if (f) {
    // Pointer moves over the picture, from the picture, change nothing but the picture's own
    // input; any other input may change how a widget looks.
    const auto inArea = [&](float y) { return y >= float(now_.area.min.y); };
    for (const InputEvent& e : f->Events()) {
      if (e.type != InputEvent::MouseMove || !inArea(e.y) || !inArea(shown_.py)) now_.input = true;
    }
    if (f->InputThisFrame()) now_.input = true;
  }
  const bool whole = shown_.input || now_.input || now_.size != shown_.size || now_.bar != shown_.bar ||
                     now_.strip != shown_.strip || now_.area != shown_.area || now_.picture != shown_.picture ||
                     now_.bg != shown_.bg || ended || !imgOp;
  if (!whole) {
    // One rectangle around what changed in the toolbar and the strip.
    Rect d;
    if (now_.barText != shown_.barText || now_.status != shown_.status) {
      d = d.Union(now_.bar);
    } else if (now_.statusText != shown_.statusText) {
      d = d.Union(now_.status);
    }
    d = d.Union(now_.strip);  // its rows show progress: small, and drawn while it shows
    fe.LimitDamage(d);
    // The picture's part the window may put straight from the image (else it joins the damage).
    if (picDamage_) fe.PutScaled(imgOp, now_.picture, *picDamage_);
  }
  shown_ = now_;
}

bool SessionWin::overPicture() const {
  return drawn.x > 0 && drawn.y > 0 && px_ >= float(drawnAt_.x) && py_ >= float(drawnAt_.y) &&
         px_ < float(drawnAt_.x + drawn.x) && py_ < float(drawnAt_.y + drawn.y);
}

void SessionWin::sendKey(const InputEvent& e) {
  // The keyboard's auto-repeat comes as a release and a press: only the press goes, as a key
  // held down repeats.
  if (e.repeat && !e.down) return;
  auto vk = vkFromName(keyName(e.code));
  if (!vk) return;
  if (paste && paste->key(vk->vk, e.down)) return;
  s->Key(vk->vk, 0, e.down, vk->ext);
}

void SessionWin::input(const Ctx& ctx) {
  if (!ctx.frame) return;
  for (const InputEvent& e : ctx.frame->Events()) {
    if (e.type == InputEvent::Key) {
      if (!hookedOK) sendKey(e);
      continue;
    }
    if (e.type == InputEvent::MouseMove) {
      px_ = e.x;
      py_ = e.y;
    } else if (e.type == InputEvent::Leave) {
      px_ = py_ = -1;
    }
    if (drawn.x == 0 || drawn.y == 0) continue;
    const float x = (px_ - float(drawnAt_.x)) / float(drawn.x);
    const float y = (py_ - float(drawnAt_.y)) / float(drawn.y);
    switch (e.type) {
      case InputEvent::MouseMove:
        // Over the picture, or dragging out of it.
        if (overPicture() || buttons != 0) s->MouseMove(x, y);
        break;
      case InputEvent::MouseButton: {
        const unsigned bit = buttonBit(e.code);
        if (bit == 0) break;
        // A press belongs to the picture when it lands on it; a release when its press did.
        if (e.down ? !overPicture() : !(buttons & bit)) break;
        if (e.down && ops.focus) ops.focus();
        const unsigned held = e.down ? (buttons | bit) : (buttons & ~bit);
        const unsigned changed = held ^ buttons;
        buttons = held;
        for (uint8_t b = 0; b < 3; b++) {
          if (changed & (1u << b)) s->MouseButton(b, (held & (1u << b)) != 0, x, y);
        }
        break;
      }
      case InputEvent::Scroll: {
        if (!overPicture()) break;
        // GLFW counts notches, positive up and left; the toolkit's amounts are positive down
        // and right.
        const float sx = std::clamp(-e.x * kNotch, -kScrollLimit, kScrollLimit);
        const float sy = std::clamp(-e.y * kNotch, -kScrollLimit, kScrollLimit);
        s->Wheel(int(std::trunc(sx)), int(std::trunc(-sy)));
        break;
      }
      default:
        break;
    }
  }
}

Dims SessionWin::screen(const Ctx& ctx) {
  const Point area = ctx.cs.max;
  if (!ctx.drawing()) return {area, 0};
  if (!imgOp) {
    // The window shows the session's own picture, lent under its lock: only what the frames
    // since changed is uploaded to the texture, and nothing is copied.
    imgOp = Image::Lent([ses = s](const std::function<void(const uint8_t*, Point)>& read) {
      ses->ReadPicture([&](const viewer::Picture& p) { read(p.Pix.data(), {p.W, p.H}); });
    });
  }
  bool whole = false;
  const uint64_t before = gen;
  viewer::Region size;
  gen = s->Changes(gen, &size, &changed_);
  if (gen != before) {
    whole = imgOp->Size() != Point{size.W, size.H};
    std::vector<Rect> rects;
    rects.reserve(changed_.size());
    for (const viewer::Region& r : changed_) rects.push_back({{r.X, r.Y}, {r.X + r.W, r.Y + r.H}});
    imgOp->Changed({size.W, size.H}, rects);
  }
  const Point pic = imgOp->Size();
  if (pic.x <= 0 || pic.y <= 0) {
    drawn = {};
    fillRounded(ctx, area, rgb(0x000000), 0);
    Center(ctx, label(th, pal().Faint(), "Waiting for the remote screen\xE2\x80\xA6", 14));
    return {area, 0};
  }
  const float scale = std::min(float(area.x) / float(pic.x), float(area.y) / float(pic.y));
  const int dw = int(float(pic.x) * scale + 0.5f);
  const int dh = int(float(pic.y) * scale + 0.5f);
  if (dw <= 0 || dh <= 0) return {area, 0};
  // The input since the last frame landed on the picture as it was drawn then.
  input(ctx);
  drawn = {dw, dh};
  const Point at{(area.x - dw) / 2, (area.y - dh) / 2};
  drawnAt_ = {ctx.origin.x + at.x, ctx.origin.y + at.y};
  now_.picture = {drawnAt_, {drawnAt_.x + dw, drawnAt_.y + dh}};
  if (gen != before) {
    // What changed, as drawn: scaled, and a pixel more each way for the filtering's reach.
    Rect d{{INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}};
    for (const viewer::Region& r : whole ? std::vector<viewer::Region>{{0, 0, pic.x, pic.y}} : changed_) {
      d.min.x = std::min(d.min.x, drawnAt_.x + int(std::floor(float(r.X) * scale)) - 2);
      d.min.y = std::min(d.min.y, drawnAt_.y + int(std::floor(float(r.Y) * scale)) - 2);
      d.max.x = std::max(d.max.x, drawnAt_.x + int(std::ceil(float(r.X + r.W) * scale)) + 2);
      d.max.y = std::max(d.max.y, drawnAt_.y + int(std::ceil(float(r.Y + r.H) * scale)) + 2);
    }
    if (d.max.x > d.min.x) {
      picDamage_ = d.Intersect(now_.picture);
    }
  }
  // The margins the picture leaves (it is centred: two bands at most).
  const Color black = rgb(0x000000);
  if (at.y > 0) {
    fillRounded(ctx, {area.x, at.y}, black, 0);
    Ctx below = ctx;
    below.origin.y += at.y + dh;
    fillRounded(below, {area.x, area.y - at.y - dh}, black, 0);
  }
  if (at.x > 0) {
    fillRounded(ctx, {at.x, area.y}, black, 0);
    Ctx right = ctx;
    right.origin.x += at.x + dw;
    fillRounded(right, {area.x - at.x - dw, area.y}, black, 0);
  }
  ctx.Draw([this](const Ctx& c) { return image(c, imgOp, drawn, true); }, Constraints::Exact(drawn), at);
  Node n;
  n.kind = "input";
  n.rect = {drawnAt_, {drawnAt_.x + dw, drawnAt_.y + dh}};
  n.role = "pointer";
  ctx.Record(n);
  if (ctx.frame && overPicture()) ctx.frame->SetCursor(Cursor::Crosshair);
  return {area, 0};
}

Dims SessionWin::endedNotice(const Ctx& ctx) {
  if (ctx.drawing() && btnEnded.Clicked() && ops.close) ops.close();
  fillRounded(ctx, ctx.cs.max, rgb(0x000000), 0);
  Error err = s->Err();
  const std::string msg = err ? capitalize(err.Message()) + "." : "You disconnected.";
  const Palette& p = pal();
  Center(ctx, [&](const Ctx& c) {
    Ctx box = c;
    box.cs.max.x = std::min(c.cs.max.x, c.Dp(420));
    return card(box, [&](const Ctx& in) {
      Label head = label(th, p.Text(), "Session ended", 16);
      head.font.weight = Weight::SemiBold;
      return Column().Layout(in, {Rigid(head), Rigid(vspace(6)), Rigid(label(th, p.Muted(), msg, 13)),
                                  Rigid(vspace(14)), Rigid(button(th, btnEnded, "Close window", kPrimary).Default())});
    });
  });
  return {ctx.cs.max, 0};
}

void keepPreview(viewer::Session& s, const std::string& id, PreviewStore* store,
                 const std::function<void(const std::string&)>& learn, const Signal& stop, Signal stopped,
                 std::chrono::nanoseconds first, std::chrono::nanoseconds every) {
  viewer::Picture pic;  // the keeper's own copy, apart from the window's
  uint64_t gen = 0;
  bool learned = false;
  auto step = [&] {
    if (!learned) {
      const std::string host = s.Info().first.Hostname;
      if (!host.empty()) {
        learned = true;
        if (learn) learn(host);
      }
    }
    const uint64_t g = s.Snapshot(&pic, gen);
    if (g != gen) {
      gen = g;
      if (store) (void)store->Save(id, pic);  // a failed save leaves the older picture; nothing to tell
      // Not held between saves (tens of seconds apart): the next one copies the picture anew.
      pic = viewer::Picture{};
    }
  };
  const TimePoint start = SteadyClock::now();
  const TimePoint once = start + first;
  bool oncePending = true;
  TimePoint tick = start + every;
  for (;;) {
    const TimePoint next = oncePending ? std::min(once, tick) : tick;
    if (stop.WaitUntil(next)) break;
    const TimePoint now = SteadyClock::now();
    if (now >= once) oncePending = false;
    while (tick <= now) tick += every;
    step();
  }
  step();
  stopped.Close();
}

void runSession(std::unique_ptr<viewer::Session> owned, const std::string& name, const std::string& id,
                std::shared_ptr<PreviewStore> previews, std::function<void(const std::string&)> learn, FileOps files,
                const SessionSeams& seams) {
  viewer::Session& s = *owned;
  WindowOptions o;
  o.title = name + " \xE2\x80\x94 Quillomar";
  o.widthDp = 1280;
  o.heightDp = 800;
  o.minWidthDp = 480;
  o.minHeightDp = 320;
  o.scale = seams.scale;
  o.clock = seams.clock;
  auto opened = Window::Open(o);
  if (!opened.ok()) {
    s.Close();  // nowhere to show it
    return;
  }
  std::unique_ptr<Window> win = std::move(*opened);

  auto w = std::make_unique<SessionWin>();
  w->s = &s;
  w->title = name;
  w->th = newTheme();
  w->parts = pasteParts(s);
  w->files = std::make_unique<FileStrip>(std::move(files));
  w->quality = 1;
  const std::function<void()> redraw = win->Redrawer();
  Window* wp = win.get();
  w->ops.close = [wp] { wp->Close(); };
  w->ops.setFullscreen = [wp](bool on) { wp->SetFullscreen(on); };
  w->ops.focus = [wp] { wp->Focus(); };
  w->ops.redraw = redraw;

  s.OnUpdate(redraw);
  auto unwatch = watchTheme(redraw);
  Signal quit, stop, stopped;
  Tasks tasks;
  // The end of the session shows even when nothing else changes.
  tasks.Go([&s, quit, redraw] {
    WaitAny({&s.Done(), &quit});
    redraw();
  });
  if (!tasks.Go([&] { keepPreview(s, id, previews.get(), learn, stop, stopped, seams.previewFirst, seams.previewEvery); })) {
    stopped.Close();
  }
  PasterSeams pasting;
  pasting.board = seams.board;
  w->paste = newPaster(*w->parts.keys, *w->parts.files, name, [sw = w.get()] { return sw->capture.load(); },
                       [&s] { return s.Info().first.Files; }, redraw, pasting);
  Paster* paste = w->paste.get();
  // Clipboard text going either way means the files placed on the other clipboard are gone.
  auto sync = clip::New(
      seams.board ? seams.board : &clip::System,
      [&s, paste](const std::string& text) {
        paste->remoteChanged();
        s.SendClipboard(text);
      },
      [sw = w.get()] { return sw->capture.load(); }, true, std::chrono::nanoseconds(0));
  s.OnClipboard([sy = sync.get(), paste](const std::string& text) {
    paste->remoteChanged();
    sy->Receive(text);
  });
  tasks.Go([&] { sync->Run(quit); });
  tasks.Go([&quit, paste] { paste->run(quit); });  // its virtual files go when it ends

  w->platformEvent(win->NativeHandle());
  bool configured = false;
  for (;;) {
    if (win->NextEvent() == Window::EventKind::Destroy) break;
    FrameEvent& fe = win->Frame();
    if (!configured || fe.Focused() != w->focused || fe.Fullscreen() != w->fullscreen) {
      configured = true;
      w->configure(fe.Focused(), fe.Fullscreen(), fe.Now());
    }
    w->layout(fe.Context());
    w->limitDamage(fe);
    fe.SetCapture(seams.capture);
    fe.Present();
    if (seams.afterFrame) seams.afterFrame(*w, fe);
  }

  quit.Close();
  s.OnClipboard(nullptr);
  stop.Close();
  stopped.Wait();  // the keeper saves a last picture first
  s.OnUpdate(nullptr);
  w->capture.store(false);
  w->platformEvent(0);  // the sink goes, and with it any hold on the keyboard
  s.Close();
  unwatch();
  tasks.Wait();
  win.reset();
}

}  // namespace qm::ui
